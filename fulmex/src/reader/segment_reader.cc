/*
 * Opens the files of a segment into one reader and builds the inverted index of a field when it is
 * first asked for. Opening parses the files, puts the file name on parsing errors, settles which
 * documents are alive and passes the results to the private constructor in one Parts value.
 * inverted_index() later cuts the field's sections out of three composite files and keeps the
 * result in a cache that copies of the reader share. Damage to a whole file therefore shows on
 * opening, while a missing or short section shows on the first use of its field.
 */
#include "fulmex/src/reader/segment_reader.h"

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "base/log.h"
#include "fulmex/src/error/debug_text.h"
#include "fulmex/src/postings/inverted_index_serializer.h"

namespace fulmex::reader {
namespace {

using common::IoError;
using index::SegmentFileKind;

constexpr std::string_view kLogTarget = "fulmex::index::segment_reader";

// Segment files come from object storage, so a damaged one must be named in
// the error: the I/O error keeps its kind and gains the file's name.
FulmexError in_file(const std::string& file, const IoError& e) {
  return FulmexError(IoError(e.kind(), file + ": " + e.to_string()));
}

// Composite and columnar parsing failures are reported as I/O errors; the
// composite reader's own DataCorruption for an offset outside the file is
// one of them.
FulmexError in_file(const std::string& file, const FulmexError& e) {
  if (const IoError* io = e.io_error()) return in_file(file, *io);
  if (const DataCorruption* dc = e.data_corruption()) {
    return in_file(file, IoError(IoError::Kind::kInvalidData, dc->comment));
  }
  // Other kinds of error pass through unchanged, without the file's name.
  return e;
}

// The open error is passed on without in_file(): it stays an OpenReadError and is not turned into
// an IoError.
Result<ownedbytes::FileSlice> open_file(const index::Segment& segment, SegmentFileKind kind) {
  auto file = segment.open_read(kind);
  if (!file.ok()) return FulmexError(std::move(file).error());
  return std::move(file).value();
}

Result<directory::CompositeFile> open_composite(const index::Segment& segment, SegmentFileKind kind) {
  VORN_ASSIGN_OR_RETURN(ownedbytes::FileSlice body, open_file(segment, kind));
  Result<directory::CompositeFile> composite = directory::CompositeFile::open(body);
  // Reached for a file that opened but does not parse; a file that could not be opened has already
  // returned above.
  if (!composite.ok()) return in_file(segment.meta().relative_path(kind), composite.error());
  return std::move(composite).value();
}

// Stands in for a field that has nothing to read in this segment, so callers get an index with no
// terms instead of a null pointer. `option` is what its record_option() will report.
std::shared_ptr<const query::InvertedIndex> empty_inverted_index(schema::IndexRecordOption option) {
  // An empty postings section has no header to read, so this cannot fail.
  auto postings = postings::InvertedIndexReader::open(ownedbytes::FileSlice::empty(),
                                                      ownedbytes::FileSlice::empty(), option);
  return std::make_shared<const query::InvertedIndex>(termdict::TermDictionary::empty(),
                                                      std::move(postings).value());
}

}  // namespace

// Without a set this counts from 0 to end_ - 1; with one it follows the iterator over the alive
// bits. Neither position moves once the end is reached, so further calls keep giving nothing.
std::optional<uint32_t> AliveDocIds::next() {
  if (!set_) {
    if (next_ >= end_) return std::nullopt;
    return next_++;
  }
  // Must come before the dereference below: a set with no alive documents is at its end from the
  // start.
  if (it_ == set_->bitset().end()) return std::nullopt;
  const uint32_t doc = *it_;
  // The bit set already ignores spare bits past its bit count; the bound
  // here keeps that promise local.
  if (doc >= end_) return std::nullopt;
  ++it_;
  return doc;
}

// Maps field ids to built indexes. It is held through a shared_ptr, so copies of a reader use one
// map and one lock, and the reader stays copyable although a mutex is not.
struct SegmentReader::InvertedIndexCache {
  mutable std::shared_mutex mu;
  std::unordered_map<uint32_t, std::shared_ptr<const query::InvertedIndex>> readers;
};

// What opening gathers, so that the constructor has nothing left that can fail. It is filled by
// position in open_with_custom_alive_set(): a change of order here must be made there too.
struct SegmentReader::Parts {
  index::SegmentId segment_id;
  std::optional<uint64_t> delete_opstamp;
  uint32_t max_doc;
  schema::Schema schema;
  directory::CompositeFile termdict;
  directory::CompositeFile postings;
  directory::CompositeFile positions;
  FastFieldReaders fast_fields;
  fieldnorm::FieldNormReaders fieldnorms;
  ownedbytes::FileSlice store_file;
  std::optional<AliveBitSet> alive;
};

// num_docs_ looks at p.alive, which is moved away further down. This holds because members are
// initialised in the order the class declares them, and num_docs_ comes before alive_.
SegmentReader::SegmentReader(Parts p)
    : segment_id_(p.segment_id),
      delete_opstamp_(p.delete_opstamp),
      max_doc_(p.max_doc),
      num_docs_(p.alive ? p.alive->num_alive_docs() : p.max_doc),
      schema_(std::move(p.schema)),
      termdict_composite_(std::move(p.termdict)),
      postings_composite_(std::move(p.postings)),
      positions_composite_(std::move(p.positions)),
      fast_fields_(std::move(p.fast_fields)),
      fieldnorm_readers_(std::move(p.fieldnorms)),
      store_file_(std::move(p.store_file)),
      alive_(std::move(p.alive)),
      cache_(std::make_shared<InvertedIndexCache>()) {}

Result<SegmentReader> SegmentReader::open_with_custom_alive_set(const index::Segment& segment,
                                                               std::optional<AliveBitSet> custom_alive_set) {
  const index::SegmentMeta& meta = segment.meta();
  VORN_ASSIGN_OR_RETURN(directory::CompositeFile termdict, open_composite(segment, SegmentFileKind::kTermFile));
  // Sliced but not parsed: a damaged store shows when a StoreReader is opened on it, not here.
  VORN_ASSIGN_OR_RETURN(ownedbytes::FileSlice store_file, open_file(segment, SegmentFileKind::kStoreFile));
  VORN_ASSIGN_OR_RETURN(directory::CompositeFile postings, open_composite(segment, SegmentFileKind::kIdxFile));

  // Positions are optional: a segment without them opens, and only fields
  // that need them fail, on first use.
  directory::CompositeFile positions;
  // Only a failure to open the file is tolerated, and `positions` then stays a composite without
  // sections. A file that is there but does not parse still fails the opening.
  if (auto pos_file = segment.open_read(SegmentFileKind::kPosFile); pos_file.ok()) {
    Result<directory::CompositeFile> parsed = directory::CompositeFile::open(*pos_file);
    if (!parsed.ok()) return in_file(meta.relative_path(SegmentFileKind::kPosFile), parsed.error());
    positions = std::move(parsed).value();
  }

  schema::Schema schema = segment.schema();

  VORN_ASSIGN_OR_RETURN(ownedbytes::FileSlice fast_file, open_file(segment, SegmentFileKind::kFastFile));
  common::IoResult<FastFieldReaders> fast_fields = FastFieldReaders::open(fast_file, schema);
  if (!fast_fields.ok()) return in_file(meta.relative_path(SegmentFileKind::kFastFile), fast_fields.error());

  VORN_ASSIGN_OR_RETURN(ownedbytes::FileSlice fieldnorm_file, open_file(segment, SegmentFileKind::kFieldNormFile));
  Result<fieldnorm::FieldNormReaders> fieldnorms = fieldnorm::FieldNormReaders::open(fieldnorm_file);
  if (!fieldnorms.ok()) return in_file(meta.relative_path(SegmentFileKind::kFieldNormFile), fieldnorms.error());

  std::optional<AliveBitSet> own_alive;
  // The count decides, not the presence of a delete opstamp: a delete record with 0 deleted
  // documents has no file to read.
  if (meta.num_deleted_docs() > 0) {
    const std::string del_name = meta.relative_path(SegmentFileKind::kDelFile);
    VORN_ASSIGN_OR_RETURN(ownedbytes::FileSlice del_file, open_file(segment, SegmentFileKind::kDelFile));
    common::IoResult<ownedbytes::OwnedBytes> bytes = del_file.read_bytes();
    if (!bytes.ok()) return in_file(del_name, bytes.error());
    common::IoResult<AliveBitSet> alive = AliveBitSet::open(std::move(bytes).value());
    if (!alive.ok()) return in_file(del_name, alive.error());
    // A set of another size would mark the wrong documents alive (and
    // cannot be intersected): the file does not belong to this segment.
    if (alive->num_bits() != meta.max_doc()) {
      return in_file(del_name, IoError(IoError::Kind::kInvalidData,
                                       fmt::format("the delete file covers {} documents but the segment has {}",
                                                   alive->num_bits(), meta.max_doc())));
    }
    own_alive = std::move(alive).value();
  }

  std::optional<AliveBitSet> alive;
  // A document must be in both sets to stay alive. Of 5 documents, with 1 and 3 deleted by the
  // segment and 0 and 1 left out of the custom set, 2 and 4 remain.
  if (own_alive && custom_alive_set) {
    alive = intersect_alive_bitsets(*own_alive, *custom_alive_set);
  } else if (own_alive) {
    alive = std::move(own_alive);
  } else {
    // Also the case with neither set: `alive` stays empty, which stands for no deletes and makes
    // num_docs equal max_doc.
    alive = std::move(custom_alive_set);
  }

  return SegmentReader(Parts{meta.id(), meta.delete_opstamp(), meta.max_doc(), std::move(schema),
                             std::move(termdict), std::move(postings), std::move(positions),
                             std::move(fast_fields).value(), std::move(fieldnorms).value(),
                             std::move(store_file), std::move(alive)});
}

// Tries the cache, then the two cases that give an empty index, then the sections. Only an index
// that was fully built is cached, so a failing field is tried again, and fails again, on each
// call.
Result<std::shared_ptr<const query::InvertedIndex>> SegmentReader::inverted_index(schema::Field field) const {
  {
    // Shared, so threads that find the field do not wait for each other. The block ends the lock
    // before the exclusive one is taken below; a thread that asked for that while still holding
    // this one would deadlock.
    std::shared_lock lock(cache_->mu);
    if (auto it = cache_->readers.find(field.field_id()); it != cache_->readers.end()) return it->second;
  }
  const schema::FieldEntry& entry = schema_.get_field_entry(field);
  if (!entry.is_indexed()) {
    vorn::base::log::target(kLogTarget).warn("Field {} does not seem indexed.", debug_quoted(entry.name()));
    return empty_inverted_index(schema::IndexRecordOption::kBasic);
  }
  const schema::IndexRecordOption option = postings::record_option_of(entry.field_type());

  // Looked up first because its absence is a normal state. Once postings exist, a missing section
  // in the other two composites is a contradiction.
  std::optional<ownedbytes::FileSlice> postings_section = postings_composite_.open_read(field.field_id());
  if (!postings_section) return empty_inverted_index(option);

  std::optional<ownedbytes::FileSlice> termdict_section = termdict_composite_.open_read(field.field_id());
  if (!termdict_section) {
    return FulmexError(DataCorruption::comment_only(fmt::format(
        "Failed to open field {}'s term dictionary in the composite file. Has the schema been modified?",
        debug_quoted(entry.name()))));
  }
  // Asked for whatever `option` is: without a positions file, a field that has postings fails
  // here.
  std::optional<ownedbytes::FileSlice> positions_section = positions_composite_.open_read(field.field_id());
  if (!positions_section) {
    return FulmexError(DataCorruption::comment_only(fmt::format(
        "Failed to open field {}'s positions in the composite file. Has the schema been modified?",
        debug_quoted(entry.name()))));
  }

  VORN_ASSIGN_OR_RETURN(termdict::TermDictionary terms, lift_io(termdict::TermDictionary::open(*termdict_section)));
  // The section must at least hold its 8-byte token count; one of 3 bytes ends here.
  if (postings_section->len() < 8) {
    return FulmexError(IoError(IoError::Kind::kUnexpectedEof, "failed to fill whole buffer"));
  }
  // max_doc_ goes along so that postings naming a document the segment does not have can be
  // refused when they are read.
  VORN_ASSIGN_OR_RETURN(postings::InvertedIndexReader postings,
                        lift_io(postings::InvertedIndexReader::open(*postings_section, *positions_section, option,
                                                                    max_doc_)));
  auto reader = std::make_shared<const query::InvertedIndex>(std::move(terms), std::move(postings));

  // Built without the lock: two threads may build the same field at once;
  // the later insert wins and each caller keeps the one it built.
  std::unique_lock lock(cache_->mu);
  // Both indexes come from the same unchanging sections, so either will do; the one replaced lives
  // on for as long as its caller holds it.
  cache_->readers[field.field_id()] = reader;
  return reader;
}

// Turns "no norms" into an error for callers that cannot go on without them; fieldnorm_reader()
// leaves that choice open.
Result<fieldnorm::FieldNormReader> SegmentReader::get_fieldnorms_reader(schema::Field field) const {
  VORN_ASSIGN_OR_RETURN(std::optional<fieldnorm::FieldNormReader> reader, fieldnorm_reader(field));
  if (!reader) {
    return FulmexError::schema_error(fmt::format(
        "Field norm not found for field {}. Was the field set to record norm during indexing?",
        debug_quoted(schema_.get_field_name(field))));
  }
  return std::move(*reader);
}

Result<std::optional<fieldnorm::FieldNormReader>> SegmentReader::fieldnorm_reader(schema::Field field) const {
  return lift_io(fieldnorm_readers_.get_field(field));
}

AliveDocIds SegmentReader::doc_ids_alive() const {
  // The set is copied into the walker, which is why the walker may outlive this reader.
  if (alive_) return AliveDocIds(*alive_);
  return AliveDocIds(max_doc_);
}

}  // namespace fulmex::reader
