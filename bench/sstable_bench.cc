// Sorted-string table write and stream speed on a fixed set of 1M sorted
// keys, beside plain zstd on the same block payloads (the cost floor of the
// compressed blocks).
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fulmex/common/write.h"
#include "fulmex/sstable/dictionary.h"
#include "fulmex/sstable/writer.h"

namespace {

using namespace fulmex::sstable;

// 1M distinct lowercase words of 4 to 14 letters, sorted.
const std::vector<std::string>& keys() {
  static const std::vector<std::string> k = [] {
    std::mt19937_64 rng(42);
    std::vector<std::string> out;
    out.reserve(1'100'000);
    for (size_t i = 0; i < 1'100'000; ++i) {
      std::string s;
      const size_t len = 4 + rng() % 11;
      for (size_t j = 0; j < len; ++j) s.push_back(static_cast<char>('a' + rng() % 26));
      out.push_back(std::move(s));
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    out.resize(1'000'000);
    return out;
  }();
  return k;
}

// The same keys packed back to back, as callers hold them (the columnar
// writer's terms lie in its arena): 10 MB instead of 1M string objects.
struct PackedKeys {
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> ends;
};

const PackedKeys& packed() {
  static const PackedKeys p = [] {
    PackedKeys out;
    for (const auto& k : keys()) {
      out.bytes.insert(out.bytes.end(), k.begin(), k.end());
      out.ends.push_back(static_cast<uint32_t>(out.bytes.size()));
    }
    return out;
  }();
  return p;
}

// A sink over memory that is reused from one run to the next, as a file's
// page cache would be: the figure is the table writer's, not page faults'.
class ReusedSink final : public fulmex::common::Write {
 public:
  fulmex::common::IoResult<size_t> write(std::span<const uint8_t> b) override {
    (void)write_all(b);
    return b.size();
  }
  fulmex::common::IoResult<void> write_all(std::span<const uint8_t> b) override {
    if (len_ + b.size() > mem_.size()) mem_.resize(2 * (len_ + b.size()));
    std::memcpy(mem_.data() + len_, b.data(), b.size());
    len_ += b.size();
    return {};
  }
  fulmex::common::IoResult<void> flush() override { return {}; }
  void reset() { len_ = 0; }
  std::vector<uint8_t> bytes() const { return {mem_.begin(), mem_.begin() + len_}; }

 private:
  std::vector<uint8_t> mem_;
  size_t len_ = 0;
};

void write_into(ReusedSink& out) {
  out.reset();
  VoidSSTableWriter w(out);
  const PackedKeys& p = packed();
  uint32_t start = 0;
  for (uint32_t end : p.ends) {
    (void)w.insert(std::span<const uint8_t>(p.bytes).subspan(start, end - start));
    start = end;
  }
  (void)std::move(w).finish();
}

std::vector<uint8_t> write_table() {
  fulmex::common::VecWriter out;
  {
    VoidSSTableWriter w(out);
    const PackedKeys& p = packed();
    uint32_t start = 0;
    for (uint32_t end : p.ends) {
      (void)w.insert(std::span<const uint8_t>(p.bytes).subspan(start, end - start));
      start = end;
    }
    (void)std::move(w).finish();
  }
  return std::move(out).take();
}

const std::vector<uint8_t>& table() {
  static const std::vector<uint8_t> t = write_table();
  return t;
}

// The plain payload of every block, and which ones the table compressed.
struct Payloads {
  std::vector<std::vector<uint8_t>> plain;
  std::vector<std::vector<uint8_t>> compressed;
  size_t total = 0;
};

const Payloads& payloads() {
  static const Payloads p = [] {
    Payloads out;
    const auto& t = table();
    size_t pos = 0;
    for (;;) {
      const uint32_t len = t[pos] | (t[pos + 1] << 8) | (t[pos + 2] << 16) | (t[pos + 3] << 24);
      if (len < 2) break;
      std::vector<uint8_t> body(t.begin() + pos + 5, t.begin() + pos + 4 + len);
      if (t[pos + 4] == 1) {
        std::vector<uint8_t> plain(ZSTD_getFrameContentSize(body.data(), body.size()));
        ZSTD_decompress(plain.data(), plain.size(), body.data(), body.size());
        out.compressed.push_back(body);
        body = plain;
      }
      out.total += body.size();
      out.plain.push_back(std::move(body));
      pos += 4 + len;
    }
    return out;
  }();
  return p;
}

void BM_SSTableWrite(benchmark::State& state) {
  packed();
  const size_t payload = payloads().total;
  ReusedSink sink;
  for (auto _ : state) write_into(sink);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys().size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload));
  state.counters["blocks"] = static_cast<double>(payloads().plain.size());
  state.counters["compressed_blocks"] = static_cast<double>(payloads().compressed.size());
  state.counters["table_bytes"] = static_cast<double>(table().size());
}
BENCHMARK(BM_SSTableWrite)->Unit(benchmark::kMillisecond);

void BM_SSTableStream(benchmark::State& state) {
  auto dict = VoidSSTable::open(fulmex::ownedbytes::FileSlice::from(table())).value();
  const size_t payload = payloads().total;
  for (auto _ : state) {
    auto s = dict.stream().value();
    size_t n = 0;
    while (s.advance()) n += s.key().size();
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys().size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload));
}
BENCHMARK(BM_SSTableStream)->Unit(benchmark::kMillisecond);

// zstd level 3 over every block payload: what writing spends at the least.
void BM_ZstdCompressPayloads(benchmark::State& state) {
  const auto& p = payloads();
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  std::vector<uint8_t> dst(ZSTD_compressBound(1 << 16));
  for (auto _ : state) {
    for (const auto& b : p.plain) {
      benchmark::DoNotOptimize(ZSTD_compressCCtx(cctx, dst.data(), dst.size(), b.data(), b.size(), 3));
    }
  }
  ZSTD_freeCCtx(cctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.total));
}
BENCHMARK(BM_ZstdCompressPayloads)->Unit(benchmark::kMillisecond);

// zstd decompression of the compressed blocks: what streaming spends on them.
void BM_ZstdDecompressBlocks(benchmark::State& state) {
  const auto& p = payloads();
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  std::vector<uint8_t> dst(1 << 16);
  size_t bytes = 0;
  for (const auto& c : p.compressed) bytes += ZSTD_getFrameContentSize(c.data(), c.size());
  for (auto _ : state) {
    for (const auto& c : p.compressed) {
      benchmark::DoNotOptimize(ZSTD_decompressDCtx(dctx, dst.data(), dst.size(), c.data(), c.size()));
    }
  }
  ZSTD_freeDCtx(dctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ZstdDecompressBlocks)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
