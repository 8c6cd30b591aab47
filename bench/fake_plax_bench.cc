// Tso against the in-process fake placement service over loopback gRPC.
//   BM_TsoRoundTrip: one request in flight; reports the median round trip
//     ("p50_us") besides the mean.
//   BM_TsoEightInFlight: eight requests in flight; items/s = answers/s.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "plax_proto/plaxpb.pb.h"
#include "testing/fake_plax/fake_plax.h"
#include "testing/fake_plax/plax_codec.h"
#include "testing/fake_plax/raw_stream.h"

namespace vorn::testing {
namespace {

std::string one_timestamp_request() {
  plaxpb::TsoRequest r;
  r.mutable_header()->set_cluster_id(1);
  r.set_count(1);
  return plax_codec::encode(r);
}

void BM_TsoRoundTrip(benchmark::State& state) {
  auto fake = FakePlax::start();
  if (!fake.ok()) {
    state.SkipWithError("the fake did not start");
    return;
  }
  RawStream tso(local_channel((*fake)->port()), std::string(kTsoPath));
  const std::string request = one_timestamp_request();
  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!tso.write(request) || !tso.read()) {
      state.SkipWithError("the Tso stream broke");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  if (!micros.empty()) {
    std::nth_element(micros.begin(), micros.begin() + micros.size() / 2, micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
  }
}
BENCHMARK(BM_TsoRoundTrip)->UseRealTime();

// Keeps `kInFlight` requests outstanding on one Tso stream: a read always
// pending, and a new request written for every answer read (writes queue
// behind the one in flight, as gRPC allows only one).
void BM_TsoEightInFlight(benchmark::State& state) {
  constexpr int kInFlight = 8;
  auto fake = FakePlax::start();
  if (!fake.ok()) {
    state.SkipWithError("the fake did not start");
    return;
  }
  ::grpc::CompletionQueue cq;
  ::grpc::ClientContext context;
  ::grpc::GenericStub stub(local_channel((*fake)->port()));
  auto call = stub.PrepareCall(&context, std::string(kTsoPath), &cq);
  const ::grpc::ByteBuffer request = plax_codec::to_buffer(one_timestamp_request());
  ::grpc::ByteBuffer answer;
  enum : intptr_t { kStart = 1, kRead, kWrite, kFinish };
  void* tag = nullptr;
  bool ok = false;
  call->StartCall(reinterpret_cast<void*>(kStart));
  if (!cq.Next(&tag, &ok) || !ok) {
    state.SkipWithError("the Tso stream did not start");
    return;
  }
  int unwritten = kInFlight - 1;
  bool writing = true;
  call->Write(request, reinterpret_cast<void*>(kWrite));
  call->Read(&answer, reinterpret_cast<void*>(kRead));
  for (auto _ : state) {
    bool answered = false;
    while (!answered) {
      if (!cq.Next(&tag, &ok) || !ok) {
        state.SkipWithError("the Tso stream broke");
        break;
      }
      if (reinterpret_cast<intptr_t>(tag) == kRead) {
        answered = true;
        ++unwritten;
        call->Read(&answer, reinterpret_cast<void*>(kRead));
      } else {
        writing = false;
      }
      if (!writing && unwritten > 0) {
        --unwritten;
        writing = true;
        call->Write(request, reinterpret_cast<void*>(kWrite));
      }
    }
    if (!answered) break;
  }
  state.SetItemsProcessed(state.iterations());
  context.TryCancel();
  ::grpc::Status status;
  call->Finish(&status, reinterpret_cast<void*>(kFinish));
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
}
BENCHMARK(BM_TsoEightInFlight)->UseRealTime();

}  // namespace
}  // namespace vorn::testing

BENCHMARK_MAIN();
