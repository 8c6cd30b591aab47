// The 128-value block packer (scalar and vector code, several widths) and
// postings reading: a full scan of one term's documents with frequencies,
// cursor by cursor and block by block, and a run of seeks. Fixed workloads:
// 64 random blocks per width; a term of 1,000,000 documents with gaps 1..8
// and frequencies 1..4.
#include <benchmark/benchmark.h>

#include <array>
#include <random>
#include <vector>

#include "fulmex/common/write.h"
#include "fulmex/ownedbytes/file_slice.h"
#include "fulmex/src/postings/block_packer.h"
#include "fulmex/src/postings/field_serializer.h"
#include "fulmex/src/postings/inverted_index_reader.h"

namespace {

using namespace fulmex::postings;

// Blocks per set. Each timed iteration walks all of them, so one iteration covers 64 * 128 = 8,192
// values.
constexpr size_t kBlocks = 64;

// The same blocks in raw and packed form. Block b starts at b * kBlockLen in values and at b *
// packed_block_len(width) in bytes, and both benchmarks rely on that spacing.
struct PackedSet {
  std::vector<uint32_t> values;
  std::vector<uint8_t> bytes;
};

// Seeds the generator with the width, so the scalar and vector runs of one width work on identical
// values.
PackedSet make_set(uint32_t width) {
  std::mt19937 rng(width);
  PackedSet s;
  s.values.resize(kBlocks * kBlockLen);
  // Largest value that fits the width: 7 for width 3, 4,294,967,295 for width 32. The shift is
  // done in 64 bits because shifting a 32-bit one by 32 is undefined.
  const uint64_t limit = width == 0 ? 0 : (uint64_t{1} << width) - 1;
  for (uint32_t& v : s.values) v = static_cast<uint32_t>(std::uniform_int_distribution<uint64_t>(0, limit)(rng));
  s.bytes.resize(kBlocks * packed_block_len(width));
  for (size_t b = 0; b < kBlocks; ++b) {
    // Packs with the scalar code whatever is measured later, so the vector unpacker reads the same
    // bytes as the scalar one.
    pack_block_with(PackerImpl::kScalar, s.values.data() + b * kBlockLen, width,
                    s.bytes.data() + b * packed_block_len(width));
  }
  return s;
}

// The vector variant is checked for support before any packing code of that kind runs, and is
// reported as skipped where the machine lacks it.
void BM_Unpack(benchmark::State& state, PackerImpl impl) {
  if (impl == PackerImpl::kVector && !vector_packer_available()) {
    state.SkipWithError("no vector unit");
    return;
  }
  const uint32_t width = static_cast<uint32_t>(state.range(0));
  const PackedSet s = make_set(width);
  std::array<uint32_t, kBlockLen> out{};
  for (auto _ : state) {
    for (size_t b = 0; b < kBlocks; ++b) {
      unpack_block_with(impl, s.bytes.data() + b * packed_block_len(width), width, out.data());
      // Marks the output as used. Each block overwrites the last one's result, so without this the
      // compiler could drop work whose result is never read.
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBlocks * kBlockLen));
}

void BM_Pack(benchmark::State& state, PackerImpl impl) {
  if (impl == PackerImpl::kVector && !vector_packer_available()) {
    state.SkipWithError("no vector unit");
    return;
  }
  const uint32_t width = static_cast<uint32_t>(state.range(0));
  const PackedSet s = make_set(width);
  // Holds one block, not the whole set: each pack overwrites the one before, which keeps the
  // output in the same small piece of memory.
  std::vector<uint8_t> out(packed_block_len(width) + 16);
  for (auto _ : state) {
    for (size_t b = 0; b < kBlocks; ++b) {
      pack_block_with(impl, s.values.data() + b * kBlockLen, width, out.data());
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBlocks * kBlockLen));
}

BENCHMARK_CAPTURE(BM_Unpack, scalar, PackerImpl::kScalar)->Arg(3)->Arg(8)->Arg(13)->Arg(21)->Arg(32);
BENCHMARK_CAPTURE(BM_Unpack, vector, PackerImpl::kVector)->Arg(3)->Arg(8)->Arg(13)->Arg(21)->Arg(32);
BENCHMARK_CAPTURE(BM_Pack, scalar, PackerImpl::kScalar)->Arg(3)->Arg(13)->Arg(32);
BENCHMARK_CAPTURE(BM_Pack, vector, PackerImpl::kVector)->Arg(3)->Arg(13)->Arg(32);

// Takes the dictionary's place when only postings matter. It drops the keys and keeps the latest
// TermInfo, which is enough because a single term is written; with several terms only the last
// could be found again.
struct NullDictionary final : TermDictionarySink {
  fulmex::common::IoResult<void> insert_key(std::span<const uint8_t>) override { return {}; }
  fulmex::common::IoResult<void> insert_value(const TermInfo& i) override {
    info = i;
    return {};
  }
  fulmex::common::IoResult<void> finish() override { return {}; }
  TermInfo info;
};

constexpr uint32_t kDocs = 1000000;

struct Field {
  std::vector<uint8_t> postings;
  TermInfo info;
  std::vector<uint32_t> docs;
};

// Builds the term once, on first use, and shares it among the three postings benchmarks. Each
// calls it before its timed loop, so the building isn't measured.
const Field& big_term() {
  static const Field f = [] {
    Field f;
    std::mt19937 rng(1);
    fulmex::common::VecWriter postings, positions;
    NullDictionary dict;
    auto fs = FieldSerializer::create(IndexRecordOption::kWithFreqs, 0, nullptr, postings, &positions, dict);
    const uint8_t key = 'k';
    (void)fs->new_term({&key, 1}, kDocs, true);
    uint32_t doc = 0;
    for (uint32_t i = 0; i < kDocs; ++i) {
      // A gap of at least 1 keeps the ids strictly rising. The first id lies in 1..8 and the last
      // is at most 8,000,000.
      doc += std::uniform_int_distribution<uint32_t>(1, 8)(rng);
      f.docs.push_back(doc);
      fs->write_doc(doc, std::uniform_int_distribution<uint32_t>(1, 4)(rng), {});
    }
    (void)fs->close();
    // Bytes and term info are taken only after close(), when the serializer has nothing more to
    // write. They move into the result because the writer and the dictionary are local.
    f.postings = postings.bytes();
    f.info = dict.info;
    return f;
  }();
  return f;
}

// The positions slice is empty because no scan here asks for positions.
InvertedIndexReader reader_of(const Field& f) {
  return InvertedIndexReader::open(fulmex::ownedbytes::FileSlice::from(f.postings),
                                   fulmex::ownedbytes::FileSlice::empty(), IndexRecordOption::kWithFreqs)
      .value();
}

void BM_PostingsFullScan(benchmark::State& state) {
  const Field& f = big_term();
  const InvertedIndexReader reader = reader_of(f);
  for (auto _ : state) {
    SegmentPostings p = reader.read_postings_from_terminfo(f.info, IndexRecordOption::kWithFreqs).value();
    uint64_t sum = 0;
    // A new cursor already stands on its first document, so the loop reads doc() before it
    // advances. Adding both id and frequency makes the scan use both: document 3 with frequency 2
    // adds 5.
    for (uint32_t d = p.doc(); d != END_OF_DOCS; d = p.advance()) sum += d + p.term_freq();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kDocs));
}
BENCHMARK(BM_PostingsFullScan)->Unit(benchmark::kMillisecond);

void BM_BlockPostingsFullScan(benchmark::State& state) {
  const Field& f = big_term();
  const InvertedIndexReader reader = reader_of(f);
  for (auto _ : state) {
    BlockSegmentPostings b =
        reader.read_block_postings_from_terminfo(f.info, IndexRecordOption::kWithFreqs).value();
    uint64_t sum = 0;
    // An empty block marks the end. Only ids are summed here, so the result isn't comparable with
    // the sum of the cursor scan, which adds frequencies.
    while (!b.docs().empty()) {
      for (uint32_t d : b.docs()) sum += d;
      b.advance();
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kDocs));
}
BENCHMARK(BM_BlockPostingsFullScan)->Unit(benchmark::kMillisecond);

void BM_PostingsSeekEvery100th(benchmark::State& state) {
  const Field& f = big_term();
  const InvertedIndexReader reader = reader_of(f);
  for (auto _ : state) {
    SegmentPostings p = reader.read_postings_from_terminfo(f.info, IndexRecordOption::kBasic).value();
    uint64_t sum = 0;
    // Seeks to documents known to exist, at indexes 0, 100, up to 999,900. The targets rise within
    // a pass, and each pass opens new postings to begin again from the start.
    for (size_t i = 0; i < f.docs.size(); i += 100) sum += p.seek(f.docs[i]);
    benchmark::DoNotOptimize(sum);
  }
  // Items are seeks, 10,000 a pass, not the documents skipped over.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * (kDocs / 100)));
}
BENCHMARK(BM_PostingsSeekEvery100th)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
