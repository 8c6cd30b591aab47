// libFuzzer entry: opens arbitrary bytes as a transducer and walks it
// (lookups, bounded streams, a union).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fulmex/fulmex-fst/raw/fst.h"
#include "fulmex/fulmex-fst/raw/stream.h"
#include "fulmex/fulmex-fst/raw/union.h"

namespace {

using fulmex::fst::raw::Bound;
using fulmex::fst::raw::Fst;
using fulmex::fst::raw::StreamWithState;

// A damaged graph can hold very many paths; walks take at most this many.
constexpr size_t kMaxItems = 4096;

void walk(const Fst& fst, std::span<const uint8_t> probe) {
  (void)fst.get(probe);
  (void)fst.empty_final_output();
  const size_t half = probe.size() / 2;
  StreamWithState s(fst, Bound::included(probe.first(half)), Bound::excluded(probe.subspan(half)));
  for (size_t i = 0; i < kMaxItems && s.next(); ++i) {
  }
  std::vector<std::unique_ptr<fulmex::fst::raw::Streamer>> streams;
  streams.push_back(std::make_unique<StreamWithState>(fst));
  streams.push_back(std::make_unique<StreamWithState>(fst, Bound::excluded(probe)));
  fulmex::fst::raw::Union u(std::move(streams));
  for (size_t i = 0; i < kMaxItems && u.next(); ++i) {
  }
}

void open_and_walk(const uint8_t* data, size_t size) {
  auto fst = Fst::create(fulmex::ownedbytes::OwnedBytes(std::vector<uint8_t>(data, data + size)));
  if (!fst.ok()) return;
  walk(*fst, std::span<const uint8_t>(data, std::min<size_t>(size, 8)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  open_and_walk(data, size);
  return 0;
}
