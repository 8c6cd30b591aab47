/*
 * Turns documents into an in-memory term table, norms and columns, and writes them out as one
 * segment. `add_document` feeds the fast-field columns, then groups the values by field and
 * subscribes their terms through one postings writer per field, then stores the document. The
 * postings writers share the arenas of `ctx_`, and one scratch term carries each key. `finalize`
 * writes the norms first, because the postings are written with readers over the finished norm
 * file. `write_postings` then sorts the terms and writes them field by field, while the fast
 * fields may be serialized on another thread.
 */
#include "fulmex/src/indexer/segment_writer/segment_writer.h"

#include <algorithm>
#include <bit>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "fulmex/common/byte_sort.h"
#include "fulmex/common/compiler.h"
#include "fulmex/common/offered_job.h"
#include "fulmex/common/populating_allocator.h"
#include "fulmex/src/core/json_utils/json_indexer.h"
#include "fulmex/src/error/debug_text.h"
#include "fulmex/src/fieldnorm/fieldnorm_reader.h"
#include "fulmex/src/tokenizer/pre_tokenized_stream.h"

namespace fulmex::indexer::segment_writer {
namespace {

using schema::FieldKind;

// The target is looked up on the first call and the reference kept. Initialization of a
// function-local static is thread-safe, which matters because the fast-field job in `finalize` may
// log from a helper thread.
spdlog::logger& logger() {
  static spdlog::logger& log = vorn::base::log::target("fulmex::indexer::segment_writer");
  return log;
}

// Gives every field a writer, even one that is not indexed, so that the vector built from it can
// be addressed by field id. Only text and JSON fields can ask for more than document ids, through
// their `record` option.
std::unique_ptr<postings::PostingsWriter> postings_writer_for(const schema::FieldType& type) {
  using postings::RecorderKind;
  auto kind_of = [](const std::optional<schema::TextFieldIndexing>& indexing) {
    return indexing ? postings::recorder_kind_for(indexing->record) : RecorderKind::kDoc;
  };
  switch (type.kind()) {
    case FieldKind::kStr:
      return postings::make_specialized_postings_writer(kind_of(type.text_options()->indexing));
    case FieldKind::kJsonObject:
      return postings::make_json_postings_writer(kind_of(type.json_object_options()->indexing));
    default:
      return postings::make_specialized_postings_writer(RecorderKind::kDoc);
  }
}

// The analyzer name of a field: its indexing tokenizer for indexed text and
// JSON fields, "default" for every other field.
std::string_view tokenizer_name_of(const schema::FieldType& type) {
  if (const auto* t = type.text_options(); t && t->indexing) return t->indexing->tokenizer;
  if (const auto* j = type.json_object_options(); j && j->indexing) return j->indexing->tokenizer;
  return "default";
}

}  // namespace

// Tries the sizes from large to small and returns the first that fits. For 15,000,000 bytes a
// third is 5,000,000, and 8 * 2^19 = 4,194,304 is below it, so the answer is 524,288. The
// comparison is strict and the division rounds down: 24,578 / 3 gives 8,192, which equals 8 * 2^10
// and fails, while 24,579 / 3 gives 8,193 and passes. Dividing the budget instead of multiplying
// the slots by 3 also keeps the largest budgets from overflowing.
std::optional<size_t> compute_initial_table_size(uint64_t budget) {
  const uint64_t third = budget / 3;
  for (int k = 19; k >= 10; --k) {
    const uint64_t slots = uint64_t{1} << k;
    if (8 * slots < third) return static_cast<size_t>(slots);
  }
  return std::nullopt;
}

Result<SegmentWriter> SegmentWriter::for_segment(uint64_t memory_budget, index::Segment segment) {
  // The schema and both tokenizer managers are taken now because `segment` is moved into the
  // serializer below.
  const schema::Schema schema = segment.schema();
  const tokenizer::TokenizerManager tokenizers = segment.index().tokenizers();
  const tokenizer::TokenizerManager fast_field_tokenizers = segment.index().fast_field_tokenizers();
  const std::optional<size_t> table_size = compute_initial_table_size(memory_budget);
  // Checked before the serializer exists, so a budget that is too small is refused without
  // creating any file.
  if (!table_size) {
    return FulmexError::invalid_argument(
        fmt::format("per thread memory budget (={}) is too small. Raise the memory budget or lower the "
                    "number of threads.",
                    memory_budget));
  }
  VORN_ASSIGN_OR_RETURN(SegmentSerializer serializer, SegmentSerializer::for_segment(std::move(segment)));

  std::vector<std::unique_ptr<postings::PostingsWriter>> postings_writers;
  std::vector<tokenizer::TextAnalyzer> analyzers;
  postings_writers.reserve(schema.num_fields());
  analyzers.reserve(schema.num_fields());
  for (const schema::FieldEntry& entry : schema.fields()) {
    postings_writers.push_back(postings_writer_for(entry.field_type()));
  }
  // An analyzer is fetched for numeric and other untokenized fields too, under the name "default".
  // This keeps the vector aligned with field ids, and it means that "default" must be registered
  // as soon as the schema has such a field.
  for (const schema::FieldEntry& entry : schema.fields()) {
    std::optional<tokenizer::TextAnalyzer> analyzer = tokenizers.get(tokenizer_name_of(entry.field_type()));
    if (!analyzer) return FulmexError::schema_error("Error getting tokenizer for field: " + entry.name());
    analyzers.push_back(std::move(*analyzer));
  }
  VORN_ASSIGN_OR_RETURN(fastfield::FastFieldsWriter fast_fields,
                        fastfield::FastFieldsWriter::from_schema_and_tokenizer_manager(schema, fast_field_tokenizers));

  SegmentWriter w(std::move(serializer), *table_size, std::move(fast_fields), schema);
  w.postings_writers_ = std::move(postings_writers);
  w.text_analyzers_ = std::move(analyzers);
  w.opstamps_.reserve(1000);
  return w;
}

Result<void> SegmentWriter::add_document(AddOperation op) { return add_document(op.opstamp, op.document); }

// The document's id is `max_doc_`, which grows only after the last step succeeded. The opstamp is
// pushed first, so a failure on the way leaves one opstamp more than there are documents, and
// perhaps columns or terms of the failed document.
Result<void> SegmentWriter::add_document(uint64_t opstamp, const document::CompactDoc& doc) {
  opstamps_.push_back(opstamp);
  VORN_RETURN_IF_ERROR(fast_fields_.add_document(doc));
  VORN_RETURN_IF_ERROR(index_document(max_doc_, doc));
  if (auto r = serializer_.store_writer().store_document(doc, schema_); !r.ok()) {
    return FulmexError(std::move(r).error());
  }
  ++max_doc_;
  return {};
}

uint64_t SegmentWriter::mem_usage() const {
  return ctx_->mem_usage() + norms_writer_.mem_usage() + fast_fields_.mem_usage() + serializer_.mem_usage();
}

// Not open to interprocedural analysis: g++ takes a function whose only
// effect is a prefetch for one without effects and drops its calls.
FULMEX_NO_IPA void SegmentWriter::prefetch_document(const document::CompactDoc& doc) {
  fast_fields_.prefetch_document(doc);
  for (size_t i = 0; i < doc.num_field_values(); ++i) {
    const std::optional<std::span<const uint8_t>> bytes = doc.value_at(i).bytes_if_bytes();
    if (!bytes) continue;
    const schema::Field field = doc.field_at(i);
    // A hint has no way to report an error, so an id outside the schema is passed over here.
    if (field.field_id() >= schema_.num_fields()) continue;
    const schema::FieldEntry& entry = schema_.get_field_entry(field);
    // The other field kinds get no term hint.
    if (!entry.is_indexed() || entry.field_type().kind() != FieldKind::kBytes) continue;
    // The key `index_field` builds for the value.
    prefetch_term_.truncate_value_bytes();
    // Field, type and bytes must be set just as `index_field` sets them: a different key would
    // hash to another slot and the fetch would be wasted. The separate `prefetch_term_` leaves
    // `scratch_term_` untouched.
    prefetch_term_.set_field_and_type(field, schema::term_type_of(FieldKind::kBytes));
    prefetch_term_.append_bytes(*bytes);
    ctx_->term_table.prefetch(stacker::SharedArenaHashMap::hash_of(prefetch_term_.serialized_term()));
  }
}

Result<void> SegmentWriter::index_document(uint32_t doc, const document::CompactDoc& document) {
  // Fields in ascending id order, the values of one field in document order.
  value_order_.resize(document.num_field_values());
  for (size_t i = 0; i < value_order_.size(); ++i) value_order_[i] = i;
  // A stable insertion sort: documents hold a few values, mostly already in
  // field order, and std::stable_sort would take a scratch buffer from the
  // heap for every document.
  for (size_t i = 1; i < value_order_.size(); ++i) {
    // Traced for values of fields 1, 0, 1, 0: the order starts as 0 1 2 3, becomes 1 0 2 3 when
    // value 1 moves ahead, stays so for value 2, and ends as 1 3 0 2.
    const size_t moving = value_order_[i];
    const schema::Field f = document.field_at(moving);
    size_t j = i;
    // The strict comparison stops at an equal field, which keeps the values of one field in
    // document order. Text positions depend on that order.
    while (j > 0 && f < document.field_at(value_order_[j - 1])) {
      value_order_[j] = value_order_[j - 1];
      --j;
    }
    value_order_[j] = moving;
  }
  size_t start = 0;
  // Each run of equal fields is handed over whole, so `index_field` runs once per field and
  // document. It needs all the values at once, because token positions continue from value to
  // value and the norm covers them together.
  while (start < value_order_.size()) {
    const schema::Field field = document.field_at(value_order_[start]);
    size_t end = start + 1;
    while (end < value_order_.size() && document.field_at(value_order_[end]) == field) ++end;
    // The span views `value_order_`, which must not be resized while `index_field` is using it.
    const std::span<const size_t> run(value_order_.data() + start, end - start);
    VORN_RETURN_IF_ERROR(index_field(doc, field, document, run));
    start = end;
  }
  return {};
}

Result<void> SegmentWriter::index_field(uint32_t doc, schema::Field field, const document::CompactDoc& document,
                                        std::span<const size_t> positions) {
  const schema::FieldEntry& entry = schema_.get_field_entry(field);
  // An unindexed field leaves here without a term or a norm.
  if (!entry.is_indexed()) return {};
  const schema::FieldType& type = entry.field_type();
  const FieldKind kind = type.kind();
  postings::PostingsWriter& writer = *postings_writers_[field.field_id()];
  postings::IndexingContext& ctx = *ctx_;
  // The term still holds the key of the previous field, so its value bytes are dropped before the
  // new field and type are set.
  scratch_term_.truncate_value_bytes();
  scratch_term_.set_field_and_type(field, schema::term_type_of(kind));

  auto wrong_kind = [&]() {
    return FulmexError::schema_error(fmt::format("Expected a {} for field {}",
                                                 schema::type_name(schema::term_type_of(kind)),
                                                 debug_quoted(entry.name())));
  };
  // One term at position 0 holding `value` as 8 big-endian bytes.
  auto subscribe_u64 = [&](uint64_t value) -> Result<void> {
    scratch_term_.truncate_value_bytes();
    uint8_t be[8];
    // The highest byte goes first, so comparing the bytes gives the same order as comparing the
    // numbers. For example, 258 becomes 00 00 00 00 00 00 01 02, which sorts after 255 with its
    // last bytes 00 FF.
    for (int i = 0; i < 8; ++i) be[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
    scratch_term_.append_bytes(be);
    return writer.subscribe(doc, 0, scratch_term_, ctx);
  };
  auto subscribe_bytes = [&](std::span<const uint8_t> bytes) -> Result<void> {
    // Without this the bytes would be appended to those of the field's previous value.
    scratch_term_.truncate_value_bytes();
    scratch_term_.append_bytes(bytes);
    return writer.subscribe(doc, 0, scratch_term_, ctx);
  };

  switch (kind) {
    case FieldKind::kStr: {
      // One state serves all the values of the field in this document, so positions and the token
      // count carry on. The values "a b" and "c" give the positions 0, 1 and 3 and a count of 3.
      postings::PositionState state;
      tokenizer::TextAnalyzer& analyzer = text_analyzers_[field.field_id()];
      for (size_t i : positions) {
        document::ReferenceValue value = document.value_at(i).as_value();
        const document::ReferenceValueLeaf* leaf = value.as_leaf();
        if (leaf == nullptr) continue;
        if (auto text = leaf->as_str()) {
          VORN_RETURN_IF_ERROR(writer.index_text(doc, analyzer.token_stream(*text), scratch_term_, ctx, state));
        } else if (const auto* pre = leaf->as_pre_tok_str()) {
          tokenizer::PreTokenizedStream stream(*pre);
          VORN_RETURN_IF_ERROR(writer.index_text(doc, stream, scratch_term_, ctx, state));
        }
        // Any other kind on a text field is not indexed, and is no error.
      }
      // The norm is the token count over all values. It is 0 when the field had only values of
      // other kinds.
      if (type.has_fieldnorms()) norms_writer_.record(doc, field, state.token_count);
      return {};
    }
    case FieldKind::kJsonObject: {
      // Cleared once per document and not per value: a new document starts its positions afresh,
      // while several values of the field in one document share the positions kept for each path.
      json_path_positions_.clear();
      tokenizer::TextAnalyzer& analyzer = text_analyzers_[field.field_id()];
      const bool expand_dots = type.json_object_options()->expand_dots_enabled;
      for (size_t i : positions) {
        // The path belongs to a single value, so the one left by the previous value must go.
        json_path_.clear();
        json_path_.set_expand_dots(expand_dots);
        VORN_RETURN_IF_ERROR(core::json_utils::index_json_value(
            doc, document.value_at(i), analyzer, scratch_term_, json_path_,
            core::json_utils::JsonIndexingTarget{writer, ctx, json_paths_, json_path_positions_}));
      }
      return {};
    }
    case FieldKind::kFacet: {
      for (size_t i : positions) {
        document::ReferenceValue value = document.value_at(i).as_value();
        const document::ReferenceValueLeaf* leaf = value.as_leaf();
        std::optional<std::string_view> facet = leaf ? leaf->as_facet() : std::nullopt;
        // Unlike text fields, a facet field rejects a value of another kind. Facets indexed before
        // the bad value stay in the term table.
        if (!facet) return wrong_kind();
        // Each facet gets its own state, so nothing carries over between values, and no norm is
        // recorded for the field.
        postings::PositionState state;
        VORN_RETURN_IF_ERROR(
            writer.index_text(doc, facet_tokenizer_.token_stream(*facet), scratch_term_, ctx, state));
      }
      return {};
    }
    default:
      break;
  }

  // Typed single-term fields: one term per value at position 0.
  for (size_t i : positions) {
    document::ReferenceValue value = document.value_at(i).as_value();
    const document::ReferenceValueLeaf* leaf = value.as_leaf();
    // An array or object has no leaf and counts as a wrong kind here, whereas the text branch
    // skips it.
    if (leaf == nullptr) return wrong_kind();
    switch (kind) {
      case FieldKind::kU64: {
        auto v = leaf->as_u64();
        if (!v) return wrong_kind();
        VORN_RETURN_IF_ERROR(subscribe_u64(*v));
        break;
      }
      case FieldKind::kI64: {
        auto v = leaf->as_i64();
        if (!v) return wrong_kind();
        VORN_RETURN_IF_ERROR(subscribe_u64(schema::i64_to_u64(*v)));
        break;
      }
      case FieldKind::kF64: {
        auto v = leaf->as_f64();
        if (!v) return wrong_kind();
        // The mapping keeps 0.0 and -0.0 apart, as two terms with -0.0 first.
        VORN_RETURN_IF_ERROR(subscribe_u64(schema::f64_to_u64(*v)));
        break;
      }
      case FieldKind::kBool: {
        auto v = leaf->as_bool();
        if (!v) return wrong_kind();
        VORN_RETURN_IF_ERROR(subscribe_u64(*v ? 1 : 0));
        break;
      }
      case FieldKind::kDate: {
        // Truncation goes toward zero: -1,500,000,000 ns is indexed as -1 s and 1,900,000,000 ns
        // as 1 s. The term still holds a nanosecond count, just one that is a multiple of a
        // second.
        auto v = leaf->as_date();
        if (!v) return wrong_kind();
        // Terms hold whole seconds whatever the fast column keeps.
        VORN_RETURN_IF_ERROR(subscribe_u64(schema::i64_to_u64(v->truncate(schema::DateTimePrecision::kSeconds).into_timestamp_nanos())));
        break;
      }
      case FieldKind::kBytes: {
        auto v = leaf->as_bytes();
        if (!v) return wrong_kind();
        VORN_RETURN_IF_ERROR(subscribe_bytes(*v));
        break;
      }
      case FieldKind::kIpAddr: {
        auto v = leaf->as_ip_addr();
        if (!v) return wrong_kind();
        VORN_RETURN_IF_ERROR(subscribe_bytes(v->octets));
        break;
      }
      default:
        break;
    }
  }
  // Each value gave exactly one term, since a bad value has already returned, so the number of
  // values is the field's length. Duplicate values count each time.
  if (type.has_fieldnorms()) norms_writer_.record(doc, field, static_cast<uint32_t>(positions.size()));
  return {};
}

// Consumes the writer: norms, columns, serializer and opstamps are moved out along the way, and
// nothing may be called on it afterwards. The norm file has to be complete before `write_postings`
// starts, and the serializer may be closed only after both the postings and the fast fields are
// done.
Result<SegmentWriter::DocOpstamps> SegmentWriter::finalize(common::WorkerPool* helper) && {
  // Norms are recorded only for documents that have a value in the field. Padding gives the rest a
  // norm of 0, including those after the last recorded one, so each normed field covers all
  // `max_doc_` documents.
  norms_writer_.pad_to_max_doc(max_doc_);
  logger().debug("remap-and-write");
  // Taken out of the serializer so that this one file can be finished and read back while the
  // others are still open.
  std::optional<fieldnorm::FieldNormsSerializer> fieldnorms = serializer_.extract_fieldnorms_serializer();
  if (!fieldnorms) return FulmexError::internal_error("the field-norm serializer was taken twice");
  if (auto r = norms_writer_.serialize(std::move(*fieldnorms)); !r.ok()) return FulmexError(std::move(r).error());

  auto fieldnorm_file = serializer_.segment().open_read(index::SegmentFileKind::kFieldNormFile);
  if (!fieldnorm_file.ok()) return FulmexError(std::move(fieldnorm_file).error());
  VORN_ASSIGN_OR_RETURN(fieldnorm::FieldNormReaders readers, fieldnorm::FieldNormReaders::open(*fieldnorm_file));
  // The fast fields go to their own file and read only their own columns.
  std::optional<Result<void>> fast_fields_written;
  common::OfferedJob fast_fields = common::OfferedJob::offer(helper, [&] {
    logger().debug("fastfield-serialize");
    fast_fields_written.emplace(std::move(fast_fields_).serialize(serializer_.fast_field_write()));
  });
  // The result is held back instead of returned on error, because the job refers to this writer
  // and to locals of this function. `finish` has to come before any return.
  Result<void> postings_written = write_postings(readers);
  fast_fields.finish();
  // When both parts fail, the postings error is the one reported.
  VORN_RETURN_IF_ERROR(std::move(postings_written));
  VORN_RETURN_IF_ERROR(std::move(*fast_fields_written));
  logger().debug("serializer-close");
  VORN_RETURN_IF_ERROR(std::move(serializer_).close());
  return std::move(opstamps_);
}

// Works in three passes: collect a sort key for each term in the table, sort the keys, and expand
// them into term entries. Each run of entries of one field is then written by that field's
// postings writer. A malformed key ends the work before anything of the postings is written.
Result<void> SegmentWriter::write_postings(const fieldnorm::FieldNormReaders& fieldnorm_readers) {
  // Term keys hold unordered path ids. This vector maps them to ordered ids, the ones that `paths`
  // is indexed by.
  const std::vector<uint32_t> ordered_path_ids = json_paths_.unordered_id_to_ordered_id();
  const std::vector<std::string> paths = json_paths_.ordered_id_to_path();

  // Terms are written in the order of (field, path id, bytes). The table
  // walk takes one compact sort key per term (see byte_sort.h) holding the
  // address of the term's entry; the term list is built from the entries in
  // sorted order, with the entries a few terms ahead asked for early.
  using stacker::SharedArenaHashMap;
  const stacker::MemoryArena& table_arena = ctx_->term_table.arena();
  auto is_json = [&](uint32_t field) { return schema_.fields()[field].field_type().kind() == FieldKind::kJsonObject; };
  auto term_bytes = [&](const SharedArenaHashMap::Entry& e, uint32_t field) {
    // The sort group already holds the field and the path, so only the bytes after them remain:
    // the leaf for JSON, the part after the header for the others.
    return e.key.subspan(is_json(field) ? schema::Term::kJsonLeafOffset : schema::Term::kHeaderLen);
  };
  std::vector<common::ByteSortKey, common::PopulatingAllocator<common::ByteSortKey>> keys;
  // The table's length is the exact number of keys, so the vector does not regrow during the walk.
  keys.reserve(ctx_->term_table.len());
  std::optional<FulmexError> bad_key;
  ctx_->term_table.for_each([&](const stacker::ArenaHashMap::Entry& e) {
    // The callback has no means of ending the walk, so after the first bad key the remaining calls
    // return at once and the first error is kept.
    if (bad_key) return;
    // The length is checked before the field id is read from the header, and the field id before
    // `is_json` uses it as an index. The order of these checks matters.
    if (e.key.size() < schema::Term::kHeaderLen) {
      bad_key = FulmexError::internal_error("a term key shorter than its header");
      return;
    }
    const uint32_t field = schema::Term::field_id_of(e.key);
    if (field >= schema_.num_fields()) {
      bad_key = FulmexError::internal_error(fmt::format("a term of field {} outside the schema", field));
      return;
    }
    uint32_t path_id = 0;
    if (is_json(field)) {
      const std::optional<uint32_t> unordered = schema::Term::json_path_id_of(e.key);
      if (!unordered || *unordered >= ordered_path_ids.size()) {
        bad_key = FulmexError::internal_error("a JSON term without a known path");
        return;
      }
      path_id = ordered_path_ids[*unordered];
    }
    // The field sits in the upper 32 bits of the group and the path id in the lower, so comparing
    // one number orders by field and then by path. Field 2 with path 5 gives 2 * 2^32 + 5 =
    // 8,589,934,597. Fields other than JSON use path 0.
    keys.push_back(common::byte_sort_key((uint64_t{field} << 32) | path_id, term_bytes(e, field),
                                         SharedArenaHashMap::entry_addr(e).raw()));
  });
  if (bad_key) return *bad_key;
  // The callback finds a term's full bytes again from its address, for keys that the short prefix
  // cannot tell apart.
  common::sort_keys(keys, [&](const common::ByteSortKey& k) {
    return term_bytes(SharedArenaHashMap::entry_at(stacker::Addr::from_raw(k.index), table_arena),
                      static_cast<uint32_t>(k.group >> 32));
  });
  std::vector<postings::TermEntry, common::PopulatingAllocator<postings::TermEntry>> entries;
  entries.reserve(keys.size());
  constexpr size_t kAhead = 8;
  for (size_t i = 0; i < keys.size(); ++i) {
    // The bound leaves the last eight entries without a fetch ahead: with 10 keys, only i = 0 and
    // i = 1 ask for one, for the keys 8 and 9.
    if (i + kAhead < keys.size()) __builtin_prefetch(table_arena.ptr(stacker::Addr::from_raw(keys[i + kAhead].index)));
    const common::ByteSortKey& k = keys[i];
    const SharedArenaHashMap::Entry e = SharedArenaHashMap::entry_at(stacker::Addr::from_raw(k.index), table_arena);
    postings::TermEntry t;
    t.field = static_cast<uint32_t>(k.group >> 32);
    t.path_id = static_cast<uint32_t>(k.group);
    // This is a view into the table's arena and not a copy, so the term table must stay unchanged
    // until the last field is serialized.
    t.bytes = term_bytes(e, t.field);
    t.recorder_addr = e.value_addr;
    entries.push_back(t);
  }
  // Swapping with an empty vector gives the memory back before the postings are written; `clear`
  // would keep the capacity.
  decltype(keys)().swap(keys);

  size_t start = 0;
  // Only fields with at least one term are visited, so a field without terms gets no section. The
  // sort guarantees that the entries of one field lie next to each other.
  while (start < entries.size()) {
    const uint32_t field_id = entries[start].field;
    size_t end = start;
    while (end < entries.size() && entries[end].field == field_id) ++end;
    const schema::Field field(field_id);
    postings::PostingsWriter& writer = *postings_writers_[field_id];
    // Holds no reader when the field has no norms; that empty value is passed on to the field
    // serializer as it is.
    auto reader = fieldnorm_readers.get_field(field);
    if (!reader.ok()) return FulmexError(std::move(reader).error());
    auto field_serializer =
        serializer_.inverted_index_serializer().new_field(field, writer.total_num_tokens(), std::move(*reader));
    if (!field_serializer.ok()) return FulmexError(std::move(field_serializer).error());
    const std::span<const postings::TermEntry> run(entries.data() + start, end - start);
    if (auto r = writer.serialize(run, paths, *ctx_, (*field_serializer)->serializer()); !r.ok()) {
      return FulmexError(std::move(r).error());
    }
    // Each field is closed before the next one is started on the same inverted-index serializer.
    if (auto r = (*field_serializer)->serializer().close(); !r.ok()) return FulmexError(std::move(r).error());
    start = end;
  }
  return {};
}

}  // namespace fulmex::indexer::segment_writer
