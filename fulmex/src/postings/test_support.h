// Test helpers: a recording term dictionary, a table field-norm lookup and a
// driver that writes terms through a FieldSerializer into memory.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fulmex/common/write.h"
#include "fulmex/src/postings/field_serializer.h"
#include "fulmex/src/postings/fieldnorm_lookup.h"

namespace fulmex::postings::testing {

// Keeps what the serializer hands over in arrival order, so keys[i] and infos[i] belong together
// as long as each key is followed by its value.
struct RecordingDictionary final : TermDictionarySink {
  std::vector<std::string> keys;
  std::vector<TermInfo> infos;
  bool finished = false;
  common::IoResult<void> insert_key(std::span<const uint8_t> term) override {
    std::string k(term.begin(), term.end());
    // std::string compares chars as unsigned bytes, so 0xFF sorts after 'a'. Equal keys are
    // refused too.
    if (!keys.empty() && k <= keys.back()) {
      return common::IoError(common::IoError::Kind::kOther, "out of order");
    }
    keys.push_back(std::move(k));
    return {};
  }
  common::IoResult<void> insert_value(const TermInfo& info) override {
    infos.push_back(info);
    return {};
  }
  common::IoResult<void> finish() override {
    finished = true;
    return {};
  }
};

// Ids from a function of the doc; id_to_fieldnorm from another.
struct TableFieldNorms final : FieldNormLookup {
  uint32_t docs = 0;
  // Unless a test replaces these, each document has id 0 and each id stands for a length equal to
  // itself.
  std::function<uint8_t(uint32_t)> id_of = [](uint32_t) { return uint8_t{0}; };
  std::function<uint32_t(uint8_t)> norm_of = [](uint8_t id) { return uint32_t{id}; };
  uint32_t num_docs() const override { return docs; }
  uint8_t fieldnorm_id(uint32_t doc) const override { return id_of(doc); }
  uint32_t id_to_fieldnorm(uint8_t id) const override { return norm_of(id); }
};

// The deltas are gaps between positions: {3, 2} reads back as positions 3 and 5 at offset 0.
struct Doc {
  uint32_t id;
  uint32_t tf;
  std::vector<uint32_t> deltas;
};

// Terms must be listed in strictly ascending key order, or RecordingDictionary refuses them.
struct TermContents {
  std::string key;
  bool record_freqs;
  std::vector<Doc> docs;
};

struct WrittenField {
  std::vector<uint8_t> postings;   // with its 8-byte header
  std::vector<uint8_t> positions;
  RecordingDictionary dict;
};

// Returns void because ASSERT_TRUE needs it. A failed assertion leaves only this function, with
// out.postings and out.positions not yet filled, so a caller that reads them should check for
// fatal failures first. The dictionary inside `out` is written to directly while the terms are
// serialized.
inline void write_field(IndexRecordOption option, uint64_t total_tokens, const FieldNormLookup* norms,
                        const std::vector<TermContents>& terms, WrittenField& out) {
  common::VecWriter postings, positions;
  auto fs = FieldSerializer::create(option, total_tokens, norms, postings, &positions, out.dict);
  ASSERT_TRUE(fs.ok());
  for (const TermContents& t : terms) {
    ASSERT_TRUE(fs->new_term({reinterpret_cast<const uint8_t*>(t.key.data()), t.key.size()},
                             static_cast<uint32_t>(t.docs.size()), t.record_freqs)
                    .ok());
    for (const Doc& d : t.docs) fs->write_doc(d.id, d.tf, d.deltas);
    ASSERT_TRUE(fs->close_term().ok());
  }
  ASSERT_TRUE(fs->close().ok());
  out.postings = postings.bytes();
  out.positions = positions.bytes();
}

}  // namespace fulmex::postings::testing
