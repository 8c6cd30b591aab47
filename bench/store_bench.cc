// Document store throughput against the bare LZ4 codec on the same blocks:
// writing (records into blocks, compression, skip index) and reading back
// every record with iter_raw. Fixed workload: 20,000 records of 40 to 400
// bytes of word-like text, 16 KiB blocks.
#include <lz4.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fulmex/ownedbytes/file_slice.h"
#include "fulmex/src/store/store_reader.h"
#include "fulmex/src/store/store_writer.h"

namespace {

using fulmex::index::Compressor;
using fulmex::store::StoreReader;
using fulmex::store::StoreWriter;
using Bytes = std::vector<uint8_t>;

// Given to the store writer as its block size, and used to size the raw LZ4 output buffer before
// any block has been seen.
constexpr uint64_t kBlockSize = 16384;

// Built once, on the first call, and shared afterwards by reference. The fixed seed gives the same
// records on each run, so results of different runs can be compared.
const std::vector<Bytes>& records() {
  static const std::vector<Bytes> r = [] {
    std::mt19937 rng(42);
    const char* words[] = {"handle", "shard", "fragment", "index", "row", "value", "meta",
                           "zedo", "segment", "store", "block", "term", "the", "of", "and"};
    std::vector<Bytes> out;
    for (int i = 0; i < 20000; ++i) {
      std::string s;
      // A target from 40 (remainder 0) to 400 (remainder 360). The loop below appends whole words,
      // so a record may end a few bytes beyond it: at 39 of 40 bytes, "fragment " still goes in
      // and makes 48.
      const size_t len = 40 + rng() % 361;
      while (s.size() < len) {
        s += words[rng() % 15];
        s += ' ';
        // About one word in four is followed by a number with no space after it, so the number
        // runs into the next word, as in "shard 4711index ".
        if (rng() % 4 == 0) s += std::to_string(rng() % 100000);
      }
      out.emplace_back(s.begin(), s.end());
    }
    return out;
  }();
  return r;
}

// Counts record bytes only. The benchmarks here all report throughput against this sum, which
// keeps the codec and store figures on one scale.
uint64_t total_bytes() {
  uint64_t n = 0;
  for (const Bytes& r : records()) n += r.size();
  return n;
}

// Keeps the file in memory.
class MemoryFile final : public fulmex::common::TerminatingWrite {
 public:
  // Borrows the vector, so the vector must outlive the writer that owns this object.
  explicit MemoryFile(Bytes* out) : out_(out) {}
  fulmex::common::IoResult<size_t> write(std::span<const uint8_t> b) override {
    // Appends the whole span, so a short write does not occur and callers have nothing to retry.
    out_->insert(out_->end(), b.begin(), b.end());
    return b.size();
  }
  fulmex::common::IoResult<void> flush() override { return {}; }
  fulmex::common::IoResult<void> terminate_ref() override { return {}; }

 private:
  Bytes* out_;
};

// Writes all the records through a new store writer and returns the finished bytes. The writer
// holds a pointer to the local vector, so it is closed before the vector is returned; output
// arriving later would miss the result.
Bytes write_store(Compressor c, bool dedicated) {
  Bytes file;
  // Records average about 220 bytes, so 20,000 of them take some 4.4 MB; reserving 8 MiB up front
  // keeps vector regrowth out of the timings.
  file.reserve(8 << 20);
  auto writer = StoreWriter::create(std::make_unique<MemoryFile>(&file), c, kBlockSize, dedicated);
  for (const Bytes& r : records()) (void)writer->store_raw_document(r);
  (void)std::move(*writer).close();
  return file;
}

// The uncompressed blocks the store writer builds from the records.
const std::vector<Bytes>& plain_blocks() {
  static const std::vector<Bytes> blocks = [] {
    // Writing with no compressor and reading the blocks back gives the exact input that the codec
    // benchmarks need, cut at the store's own block boundaries.
    auto reader = StoreReader::open(fulmex::ownedbytes::FileSlice::from(write_store(Compressor::kNone, false)), 0);
    std::vector<Bytes> out;
    auto cursor = reader->skip_index().checkpoints();
    while (auto cp = cursor.next()) {
      auto b = reader->read_block(*cp).value();
      // Copied, because the list outlives the reader, which is destroyed when this lambda returns.
      out.emplace_back(b.as_span().begin(), b.as_span().end());
    }
    return out;
  }();
  return blocks;
}

void BM_RawLz4Compress(benchmark::State& state) {
  Bytes buf(LZ4_compressBound(static_cast<int>(kBlockSize * 2)) + 4);
  for (auto _ : state) {
    for (const Bytes& b : plain_blocks()) {
      // Covers a block of more than twice kBlockSize. With at least LZ4_compressBound bytes of
      // room, LZ4_compress_default cannot fail for lack of space.
      if (buf.size() < static_cast<size_t>(LZ4_compressBound(static_cast<int>(b.size())))) {
        buf.resize(LZ4_compressBound(static_cast<int>(b.size())));
      }
      int n = LZ4_compress_default(reinterpret_cast<const char*>(b.data()),
                                   reinterpret_cast<char*>(buf.data()), static_cast<int>(b.size()),
                                   static_cast<int>(buf.size()));
      benchmark::DoNotOptimize(n);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes()));
}
BENCHMARK(BM_RawLz4Compress)->Unit(benchmark::kMillisecond);

void BM_StoreWrite(benchmark::State& state) {
  const bool dedicated = state.range(0) != 0;
  for (auto _ : state) {
    Bytes file = write_store(Compressor::kLz4, dedicated);
    benchmark::DoNotOptimize(file.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes()));
}
// Wall time is used because CPU time is measured on the benchmark thread by default and would
// leave out work done on a dedicated thread.
BENCHMARK(BM_StoreWrite)->Arg(0)->Arg(1)->ArgName("dedicated_thread")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawLz4Decompress(benchmark::State& state) {
  // Compression is done once, ahead of the timed loop, so only decoding is measured.
  std::vector<Bytes> compressed;
  for (const Bytes& b : plain_blocks()) {
    Bytes c(LZ4_compressBound(static_cast<int>(b.size())));
    // The vector starts at the worst-case bound and shrinks to the size LZ4 returns. That exact
    // size matters: the decoder takes it as the input length.
    c.resize(LZ4_compress_default(reinterpret_cast<const char*>(b.data()),
                                  reinterpret_cast<char*>(c.data()), static_cast<int>(b.size()),
                                  static_cast<int>(c.size())));
    compressed.push_back(std::move(c));
  }
  for (auto _ : state) {
    for (size_t i = 0; i < compressed.size(); ++i) {
      // A fresh buffer per block, as a reader must hand each block out.
      Bytes out(plain_blocks()[i].size());
      int n = LZ4_decompress_safe(reinterpret_cast<const char*>(compressed[i].data()),
                                  reinterpret_cast<char*>(out.data()),
                                  static_cast<int>(compressed[i].size()), static_cast<int>(out.size()));
      benchmark::DoNotOptimize(n);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes()));
}
BENCHMARK(BM_RawLz4Decompress)->Unit(benchmark::kMillisecond);

void BM_StoreIterRaw(benchmark::State& state) {
  // The store is written and opened once; each iteration then walks all the records with a new
  // iterator over the same reader.
  auto reader = StoreReader::open(fulmex::ownedbytes::FileSlice::from(write_store(Compressor::kLz4, false)), 1);
  for (auto _ : state) {
    auto it = reader->iter_raw();
    uint64_t sum = 0;
    while (auto doc = it.next()) sum += doc->value().len();
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes()));
}
BENCHMARK(BM_StoreIterRaw)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
