// `SegmentReader`: read access to one committed segment: per field its
// inverted index, its field norms, the fast fields, the document-store file
// and the set of documents still alive.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "fulmex/bitpacker/bit_set.h"
#include "fulmex/ownedbytes/file_slice.h"
#include "fulmex/src/directory/composite_file.h"
#include "fulmex/src/error/fulmex_error.h"
#include "fulmex/src/fieldnorm/fieldnorm_reader.h"
#include "fulmex/src/index/index.h"
#include "fulmex/src/index/segment_id.h"
#include "fulmex/src/query/inverted_index.h"
#include "fulmex/src/query/segment_source.h"
#include "fulmex/src/reader/alive_bitset.h"
#include "fulmex/src/reader/fast_field_readers.h"
#include "fulmex/src/schema/field.h"
#include "fulmex/src/schema/schema.h"

namespace fulmex::reader {

// The alive documents of a segment in increasing order; holds what it walks,
// so it stays valid on its own. Copies walk on independently.
class AliveDocIds {
 public:
  // The next alive document, or nothing at the end.
  std::optional<uint32_t> next();

 private:
  friend class SegmentReader;
  explicit AliveDocIds(uint32_t max_doc) : end_(max_doc) {}
  explicit AliveDocIds(AliveBitSet set)
      : set_(std::make_shared<const AliveBitSet>(std::move(set))),
        it_(set_->bitset().begin()),
        end_(set_->num_bits()) {}

  // Shared so that the iterator's pointer into it survives copies and moves.
  std::shared_ptr<const AliveBitSet> set_;
  bitpacker::ReadOnlyBitSet::Iterator it_;
  uint32_t next_ = 0;  // without a set: the next document
  uint32_t end_;
};

// Immutable after opening except for its inverted-index cache, which is
// thread-safe; a reader is shared by every thread searching its segment.
// Copies are cheap and share everything, the cache included. The files stay
// readable for as long as a copy (or a slice taken from it) lives.
class SegmentReader final : public query::SegmentSource {
 public:
  // Opens the segment's ".term", ".store", ".idx", ".pos" (optional), ".fast"
  // and ".fieldnorm" files, in this order, then its delete file when its
  // meta records deleted documents; the first failure is returned: a file
  // that cannot be opened is OpenReadError (a missing ".pos" is not: its
  // fields then fail on first use), a file whose content is damaged is
  // IoError whose text begins with the file's name. `custom_alive_set`, when
  // given, must cover max_doc documents; the reader's alive set is then its
  // intersection with the segment's own.
  static Result<SegmentReader> open_with_custom_alive_set(const index::Segment& segment,
                                                          std::optional<AliveBitSet> custom_alive_set);
  static Result<SegmentReader> open(const index::Segment& segment) {
    return open_with_custom_alive_set(segment, std::nullopt);
  }

  // The field's inverted index, built on first use and then cached. A field
  // the schema does not index gives an empty, uncached index and logs a
  // warning; an indexed field without postings in this segment gives an
  // empty, uncached index with the field's record option. A field with
  // postings but no term-dictionary or positions section is DataCorruption;
  // a damaged dictionary or token count is IoError. Precondition: `field`
  // belongs to the schema.
  Result<std::shared_ptr<const query::InvertedIndex>> inverted_index(schema::Field field) const override;

  // The field's norms, read into memory. A field without norms in this
  // segment is SchemaError; a read failure IoError.
  Result<fieldnorm::FieldNormReader> get_fieldnorms_reader(schema::Field field) const;
  // As get_fieldnorms_reader, with a field without norms giving none.
  Result<std::optional<fieldnorm::FieldNormReader>> fieldnorm_reader(schema::Field field) const override;

  uint32_t max_doc() const override { return max_doc_; }
  // The alive documents' set; null without deletes. Valid while this reader
  // lives.
  const bitpacker::ReadOnlyBitSet* alive_bitset() const override {
    return alive_ ? &alive_->bitset() : nullptr;
  }
  const std::optional<AliveBitSet>& alive_set() const { return alive_; }
  uint32_t num_docs() const { return num_docs_; }
  uint32_t num_deleted_docs() const { return max_doc_ - num_docs_; }
  bool has_deletes() const { return num_deleted_docs() > 0; }
  bool is_deleted(uint32_t doc) const { return alive_ && alive_->is_deleted(doc); }
  // The alive documents in increasing order (0 .. max_doc-1 without deletes).
  AliveDocIds doc_ids_alive() const;

  index::SegmentId segment_id() const { return segment_id_; }
  std::optional<uint64_t> delete_opstamp() const { return delete_opstamp_; }
  const schema::Schema& schema() const { return schema_; }
  const FastFieldReaders& fast_fields() const { return fast_fields_; }
  const fieldnorm::FieldNormReaders& fieldnorm_readers() const { return fieldnorm_readers_; }
  // The ".store" body, for opening a StoreReader.
  const ownedbytes::FileSlice& store_file() const { return store_file_; }

 private:
  struct InvertedIndexCache;
  struct Parts;

  explicit SegmentReader(Parts parts);

  index::SegmentId segment_id_;
  std::optional<uint64_t> delete_opstamp_;
  uint32_t max_doc_;
  uint32_t num_docs_;
  schema::Schema schema_;
  directory::CompositeFile termdict_composite_;
  directory::CompositeFile postings_composite_;
  directory::CompositeFile positions_composite_;
  FastFieldReaders fast_fields_;
  fieldnorm::FieldNormReaders fieldnorm_readers_;
  ownedbytes::FileSlice store_file_;
  std::optional<AliveBitSet> alive_;
  std::shared_ptr<InvertedIndexCache> cache_;
};

}  // namespace fulmex::reader
