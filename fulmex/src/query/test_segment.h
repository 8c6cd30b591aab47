// Test segments built in memory through the real postings writer and term
// dictionary: one indexed text field "body" (field 0, with frequencies),
// "title" (field 1, not indexed) and "tag" (field 2, indexed, no norms).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fulmex/common/write.h"
#include "fulmex/ownedbytes/file_slice.h"
#include "fulmex/src/fieldnorm/fieldnorm_code.h"
#include "fulmex/src/postings/field_serializer.h"
#include "fulmex/src/query/segment_source.h"
#include "fulmex/src/schema/schema.h"

namespace fulmex::query::testing {

// These numbers are written by hand, not read back from the builder, so they have to stay in step
// with the order of the add calls in test_schema().
inline constexpr schema::Field kBody{0};
inline constexpr schema::Field kTitle{1};
inline constexpr schema::Field kTag{2};

// A refused field is reported through EXPECT_TRUE, which marks the running test as failed but does
// not stop it, so the schema is still built and returned.
inline schema::Schema test_schema() {
  schema::SchemaBuilder b;
  schema::TextFieldIndexing freqs;
  freqs.set_record(schema::IndexRecordOption::kWithFreqs);
  EXPECT_TRUE(b.add_text_field("body", schema::TextOptions().set_indexing(freqs)).ok());
  EXPECT_TRUE(b.add_text_field("title", schema::TextOptions()).ok());
  EXPECT_TRUE(b.add_u64_field("tag", schema::NumericOptions().set_indexed()).ok());
  return std::move(b).build();
}

inline schema::Term body_term(std::string_view text) { return schema::Term::from_field_text(kBody, text); }

struct Posting {
  uint32_t doc;
  uint32_t tf = 1;
};

// The documents of one term of the "body" field.
struct TermDocs {
  std::string text;
  std::vector<Posting> docs;
};

struct SegmentContents {
  // Neither the postings nor the deleted list is checked against this value here; test data has to
  // keep its document numbers below it.
  uint32_t max_doc = 0;
  std::vector<TermDocs> terms;  // in increasing text order
  // Fieldnorm ids of "body", one per document; none: no stored norms.
  std::optional<std::vector<uint8_t>> norms;
  // Tokens of "body" in the segment.
  uint64_t total_tokens = 0;
  // Deleted documents; empty: no alive set.
  std::vector<uint32_t> deleted;
};

class TestSegment final : public SegmentSource {
 public:
  // Builds everything up front, so later calls only hand out finished parts. `contents` is not
  // kept; just its max_doc is copied as a number.
  explicit TestSegment(const SegmentContents& contents) : max_doc_(contents.max_doc) {
    if (contents.norms) {
      // The same id bytes are used twice: opened here as the reader that queries see, and given to
      // the postings serializer in write_body().
      norms_ = fieldnorm::FieldNormReader::open(ownedbytes::FileSlice::from(*contents.norms)).value();
    }
    index_ = std::make_shared<InvertedIndex>(write_body(contents));
    if (!contents.deleted.empty()) {
      // Starts with every document alive and then clears the deleted ones: max_doc 5 with deleted
      // {1, 3} leaves 0, 2 and 4. The set is then serialized and reopened, because alive_ holds
      // the read-only type, which is opened from bytes.
      bitpacker::BitSet alive = bitpacker::BitSet::with_max_value_and_full(contents.max_doc);
      for (uint32_t d : contents.deleted) alive.remove(d);
      common::VecWriter w;
      EXPECT_TRUE(alive.serialize(w).ok());
      alive_ = bitpacker::ReadOnlyBitSet::open(ownedbytes::OwnedBytes(std::move(w).take())).value();
    }
  }

  uint32_t max_doc() const override { return max_doc_; }
  // Null means that nothing is deleted. Otherwise the pointer refers into this object and is valid
  // only while the segment lives.
  const bitpacker::ReadOnlyBitSet* alive_bitset() const override { return alive_ ? &*alive_ : nullptr; }
  Result<std::shared_ptr<const InvertedIndex>> inverted_index(schema::Field field) const override {
    // Checked before the field, so the switch makes the call fail for every field. It also reaches
    // TestSearcher's token and document frequency sums, which go through this method.
    if (fail_inverted_index) return FulmexError::internal_error("inverted index refused");
    if (field == kBody) return std::shared_ptr<const InvertedIndex>(index_);
    // Any field other than "body" gets a newly built index without terms, even "tag", which the
    // schema marks as indexed.
    return std::make_shared<const InvertedIndex>(empty_index());
  }
  Result<std::optional<fieldnorm::FieldNormReader>> fieldnorm_reader(schema::Field field) const override {
    // Counts calls for every field, including those that return no reader. The counter is mutable
    // because this method is const.
    ++fieldnorm_reads;
    if (field == kBody) return norms_;
    return std::optional<fieldnorm::FieldNormReader>();
  }

  bool fail_inverted_index = false;
  mutable int fieldnorm_reads = 0;

 private:
  // Borrows the ids from the SegmentContents being written, so it must not outlive write_body().
  // fieldnorm_id() does not check for null; write_body() passes this object to the serializer only
  // when ids is set.
  struct Norms final : postings::FieldNormLookup {
    const std::vector<uint8_t>* ids = nullptr;
    uint32_t num_docs() const override { return ids ? static_cast<uint32_t>(ids->size()) : 0; }
    uint8_t fieldnorm_id(uint32_t doc) const override { return (*ids)[doc]; }
    uint32_t id_to_fieldnorm(uint8_t id) const override { return fieldnorm::id_to_fieldnorm(id); }
  };
  // Forwards the serializer's terms to a real dictionary builder.
  struct DictionarySink final : postings::TermDictionarySink {
    // write_body() calls none of the methods below itself; they are there for the field serializer
    // to call while terms are written and closed.
    termdict::TermDictionaryBuilder builder;
    explicit DictionarySink(termdict::TermDictionaryBuilder b) : builder(std::move(b)) {}
    common::IoResult<void> insert_key(std::span<const uint8_t> t) override { return builder.insert_key(t); }
    common::IoResult<void> insert_value(const termdict::TermInfo& i) override { return builder.insert_value(i); }
    common::IoResult<void> finish() override { return builder.finish(); }
  };

  // Opens a postings reader on a bare eight-byte header with no postings after it and pairs it
  // with the empty dictionary, so looking up a term finds nothing.
  static InvertedIndex empty_index() {
    common::VecWriter header;
    const uint8_t zero[8] = {};
    EXPECT_TRUE(header.write_all(zero).ok());
    auto postings = postings::InvertedIndexReader::open(ownedbytes::FileSlice::from(std::move(header).take()),
                                                        ownedbytes::FileSlice::empty(),
                                                        schema::IndexRecordOption::kBasic);
    return InvertedIndex(termdict::TermDictionary::empty(), std::move(postings).value());
  }

  // Writes the terms through the field serializer, which sends postings to one buffer and terms to
  // the other through the sink, then reopens both buffers as readers. Queries therefore run on
  // really encoded data.
  static InvertedIndex write_body(const SegmentContents& contents) {
    const auto option = schema::IndexRecordOption::kWithFreqs;
    // Declared before the sink and the serializer, which write into these buffers, so the buffers
    // are destroyed after them.
    common::VecWriter postings_out, dict_out;
    DictionarySink sink(termdict::TermDictionaryBuilder::create(dict_out).value());
    Norms norms;
    norms.ids = contents.norms ? &*contents.norms : nullptr;
    // The token total comes from the contents and is not summed from the postings, so a test can
    // choose it independently of the frequencies it lists.
    auto fs = postings::FieldSerializer::create(option, contents.total_tokens, contents.norms ? &norms : nullptr,
                                                postings_out, nullptr, sink);
    EXPECT_TRUE(fs.ok());
    for (const TermDocs& t : contents.terms) {
      // The key is the text's bytes alone, without a field id, which is the form doc_freq() looks
      // up through value_bytes().
      std::span<const uint8_t> key(reinterpret_cast<const uint8_t*>(t.text.data()), t.text.size());
      // The document count is announced before any document is written, so it is taken from the
      // list's size and always equals the number of write_doc() calls that follow.
      EXPECT_TRUE(fs->new_term(key, static_cast<uint32_t>(t.docs.size()), true).ok());
      for (const Posting& p : t.docs) fs->write_doc(p.doc, p.tf, {});
      EXPECT_TRUE(fs->close_term().ok());
    }
    // Must come before the buffers are taken below; the serializer may still have output to write
    // until it is closed.
    EXPECT_TRUE(fs->close().ok());
    auto terms = termdict::TermDictionary::open(ownedbytes::FileSlice::from(std::move(dict_out).take()));
    EXPECT_TRUE(terms.ok());
    // Has to be opened with the same record option the postings were written with, or the bytes
    // would be decoded in the wrong layout.
    auto reader = postings::InvertedIndexReader::open(
        ownedbytes::FileSlice::from(std::move(postings_out).take()), ownedbytes::FileSlice::empty(), option);
    EXPECT_TRUE(reader.ok());
    return InvertedIndex(std::move(terms).value(), std::move(reader).value());
  }

  uint32_t max_doc_;
  std::optional<fieldnorm::FieldNormReader> norms_;
  std::shared_ptr<const InvertedIndex> index_;
  std::optional<bitpacker::ReadOnlyBitSet> alive_;
};

// Statistics summed over the segments, as a searcher gives them.
class TestSearcher final : public SearcherSource {
 public:
  explicit TestSearcher(std::vector<SegmentContents> all_contents) : schema_(test_schema()) {
    for (const SegmentContents& s : all_contents) segments_.push_back(std::make_unique<TestSegment>(s));
  }

  const schema::Schema& schema() const override { return schema_; }
  size_t num_segments() const override { return segments_.size(); }
  const SegmentSource& segment_reader(size_t i) const override { return *segments_[i]; }
  // Mutable access for tests, for example to set fail_inverted_index or reset fieldnorm_reads;
  // segment_reader() gives only a const view.
  TestSegment& segment(size_t i) { return *segments_[i]; }

  Result<uint64_t> total_num_tokens(schema::Field field) const override {
    uint64_t n = 0;
    for (const auto& s : segments_) {
      // One failing segment ends the whole sum with its error; no partial total is returned.
      VORN_ASSIGN_OR_RETURN(auto index, s->inverted_index(field));
      n += index->total_num_tokens();
    }
    return n;
  }
  Result<uint64_t> total_num_docs() const override {
    uint64_t n = 0;
    // Adds max_doc, so deleted documents still count: segments of 10 documents with 2 deleted and
    // of 5 with none give 15.
    for (const auto& s : segments_) n += s->max_doc();
    return n;
  }
  Result<uint64_t> doc_freq(const schema::Term& term) const override {
    uint64_t n = 0;
    for (const auto& s : segments_) {
      VORN_ASSIGN_OR_RETURN(auto index, s->inverted_index(term.field()));
      // A segment without the term adds nothing. The stored frequency ignores deletions, so a term
      // written for 3 documents counts 3 even if one of them is deleted.
      if (auto info = index->get_term_info(term.value_bytes())) n += info->doc_freq;
    }
    return n;
  }

 private:
  schema::Schema schema_;
  std::vector<std::unique_ptr<TestSegment>> segments_;
};

// Documents 0, step, 2 step, ... below `n * step`, each with `tf`.
inline std::vector<Posting> every(uint32_t step, uint32_t n, uint32_t tf = 1) {
  std::vector<Posting> docs;
  // every(3, 4) gives documents 0, 3, 6 and 9, all below 4 * 3 = 12. A step of 0 would repeat
  // document 0.
  for (uint32_t i = 0; i < n; ++i) docs.push_back({i * step, tf});
  return docs;
}

}  // namespace fulmex::query::testing
