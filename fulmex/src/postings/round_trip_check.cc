/*
 * Builds random terms from one seeded generator, writes them as a field, opens the written bytes
 * again and compares what the reader returns with the model in memory. Data runs from random_docs
 * through write_model into a WrittenField, whose two byte buffers feed the reader while its
 * dictionary's infos tell where each term lies. The infos are matched to the model terms by index,
 * so the terms must already be in key order when they are written. All draws share the generator,
 * so adding or moving one changes the data that follows for a given seed.
 */
#include "fulmex/src/postings/round_trip_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "fulmex/ownedbytes/file_slice.h"
#include "fulmex/src/postings/inverted_index_reader.h"
#include "fulmex/src/postings/test_support.h"

namespace fulmex::postings {
namespace {

using O = IndexRecordOption;

struct ModelDoc {
  uint32_t id;
  std::vector<uint32_t> positions;  // ascending, tf = size (at least 1)
};

// When record_freqs is false the docs still carry positions, but these are neither written nor
// expected back.
struct ModelTerm {
  std::string key;
  bool record_freqs;
  std::vector<ModelDoc> docs;
};

// Ids strictly increase because both gap ranges start at 1; n = 0 gives a term without documents.
std::vector<ModelDoc> random_docs(std::mt19937& rng, size_t n, uint32_t max_tf) {
  std::vector<ModelDoc> docs;
  uint32_t id = std::uniform_int_distribution<uint32_t>(0, 3)(rng);
  std::uniform_int_distribution<uint32_t> gap_small(1, 3), gap_big(1, 100000), pick(0, 9);
  std::uniform_int_distribution<uint32_t> tf_dist(1, max_tf);
  for (size_t i = 0; i < n; ++i) {
    ModelDoc d{id, {}};
    // About one document in ten draws its frequency from the full range up to max_tf. The rest get
    // 1 to 3, even if max_tf is smaller: a pick of 7 gives 1 + 7 % 3 = 2.
    const uint32_t tf = pick(rng) == 0 ? tf_dist(rng) : 1 + pick(rng) % 3;
    uint32_t pos = std::uniform_int_distribution<uint32_t>(0, 50)(rng);
    for (uint32_t k = 0; k < tf; ++k) {
      d.positions.push_back(pos);
      pos += std::uniform_int_distribution<uint32_t>(1, 20)(rng);
    }
    docs.push_back(std::move(d));
    id += pick(rng) == 0 ? gap_big(rng) : gap_small(rng);
  }
  return docs;
}

void write_model(O option, const std::vector<ModelTerm>& terms, testing::WrittenField& w) {
  std::vector<testing::TermContents> all_contents;
  for (const ModelTerm& t : terms) {
    testing::TermContents s{t.key, t.record_freqs, {}};
    const bool freqs = t.record_freqs && schema::has_freqs(option);
    for (const ModelDoc& d : t.docs) {
      std::vector<uint32_t> deltas;
      if (freqs && schema::has_positions(option)) {
        // Deltas restart from 0 in each document, so the first is the position itself: 4, 9, 11
        // becomes 4, 5, 2.
        uint32_t prev = 0;
        for (uint32_t p : d.positions) {
          deltas.push_back(p - prev);
          prev = p;
        }
      }
      s.docs.push_back({d.id, freqs ? static_cast<uint32_t>(d.positions.size()) : 0, deltas});
    }
    all_contents.push_back(std::move(s));
  }
  testing::write_field(option, 12345, nullptr, all_contents, w);
}

}  // namespace

// Writes, for every record option, two terms (with and without
// frequencies) per document count, and checks every read against the model.
void check_round_trip(uint32_t seed, const std::vector<size_t>& counts, uint32_t max_tf) {
  std::mt19937 rng(seed);
  for (O option : {O::kBasic, O::kWithFreqs, O::kWithFreqsAndPositions}) {
    std::vector<ModelTerm> terms;
    for (size_t c = 0; c < counts.size(); ++c) {
      for (bool freqs : {true, false}) {
        std::string key = "t" + std::to_string(c) + (freqs ? "f" : "n");
        terms.push_back({key, freqs, random_docs(rng, counts[c], max_tf)});
      }
    }
    // Keys compare as text, so with more than ten counts "t10f" comes before "t1f" and creation
    // order no longer serves.
    std::sort(terms.begin(), terms.end(), [](auto& a, auto& b) { return a.key < b.key; });
    testing::WrittenField w;
    write_model(option, terms, w);
    auto reader = InvertedIndexReader::open(ownedbytes::FileSlice::from(w.postings),
                                            ownedbytes::FileSlice::from(w.positions), option);
    ASSERT_TRUE(reader.ok());
    EXPECT_EQ(reader->total_num_tokens(), 12345u);
    ASSERT_EQ(w.dict.infos.size(), terms.size());
    for (size_t t = 0; t < terms.size(); ++t) {
      const ModelTerm& m = terms[t];
      const bool has_freqs = m.record_freqs && schema::has_freqs(option);
      const bool has_pos = has_freqs && schema::has_positions(option);
      SCOPED_TRACE(std::string("option ") + std::to_string(int(option)) + " term " + m.key);
      for (O requested : {O::kBasic, O::kWithFreqs, O::kWithFreqsAndPositions}) {
        SCOPED_TRACE("requested " + std::to_string(int(requested)));
        // A read gives only what is both stored and requested; without frequencies, each document
        // must report a frequency of 1.
        const bool read_freqs = has_freqs && schema::has_freqs(requested);
        const bool read_pos = has_pos && schema::has_positions(requested);
        auto p = reader->read_postings_from_terminfo(w.dict.infos[t], requested);
        ASSERT_TRUE(p.ok()) << p.error().to_string();
        EXPECT_EQ(p->doc_freq(), m.docs.size());
        std::vector<uint32_t> got_pos;
        for (const ModelDoc& d : m.docs) {
          ASSERT_EQ(p->doc(), d.id);
          EXPECT_EQ(p->term_freq(), read_freqs ? d.positions.size() : 1u);
          got_pos.clear();
          // The call appends, hence the clear before it, and must succeed with nothing added where
          // positions are not available.
          ASSERT_TRUE(p->append_positions_with_offset(0, got_pos).ok());
          if (read_pos) {
            ASSERT_EQ(got_pos, d.positions);
          } else {
            ASSERT_TRUE(got_pos.empty());
          }
          p->advance();
        }
        EXPECT_EQ(p->doc(), END_OF_DOCS);
        EXPECT_EQ(p->advance(), END_OF_DOCS);
      }
      // Seeks at increasing random targets, with positions read after some.
      auto p = reader->read_postings_from_terminfo(w.dict.infos[t], O::kWithFreqsAndPositions);
      ASSERT_TRUE(p.ok());
      const uint32_t last = m.docs.empty() ? 10 : m.docs.back().id + 10;
      uint32_t target = 0;
      std::vector<uint32_t> got_pos;
      for (int step = 0; step < 40; ++step) {
        // Steps average slightly over last / 40, so 40 of them tend to end near or past the last
        // document. With last = 200 a step is 0 to 11; a step of 0 repeats the previous target.
        target += std::uniform_int_distribution<uint32_t>(0, last / 20 + 1)(rng);
        auto it = std::lower_bound(m.docs.begin(), m.docs.end(), target,
                                   [](const ModelDoc& d, uint32_t v) { return d.id < v; });
        const uint32_t before = p->doc();
        // A seek to a target at or before the current document must not move.
        const uint32_t expected = before >= target ? before : (it == m.docs.end() ? END_OF_DOCS : it->id);
        ASSERT_EQ(p->seek(target), expected) << "target " << target;
        // Reading positions only on every third step makes later reads follow seeks whose
        // positions were left unread.
        if (expected != END_OF_DOCS && has_pos && step % 3 == 0) {
          auto d = std::find_if(m.docs.begin(), m.docs.end(), [&](auto& x) { return x.id == expected; });
          got_pos.clear();
          ASSERT_TRUE(p->append_positions_with_offset(0, got_pos).ok());
          ASSERT_EQ(got_pos, d->positions);
        }
      }
      EXPECT_EQ(p->seek(END_OF_DOCS), END_OF_DOCS);
    }
  }
}

}  // namespace fulmex::postings
