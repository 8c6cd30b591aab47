/*
 * Converts the index metadata between its in-memory form and JSON, and loads and saves it through
 * a Directory. Reading goes from bytes through a UTF-8 check and the record tables below to an
 * UntrackedIndexMeta, whose track then registers each segment and yields an IndexMeta. Writing
 * goes the other way, from tracked segments back to their plain records. The writer and the record
 * tables name the same members and have to be changed together, or saved metadata would no longer
 * load.
 */
#include "fulmex/src/index/index_meta.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/never_destroyed.h"
#include "fulmex/src/error/debug_text.h"
#include "fulmex/src/schema/schema_json.h"
#include "json/error.h"
#include "json/record.h"
#include "json/value_readers.h"
#include "json/writer.h"
#include "text/utf8.h"

namespace fulmex::index {

namespace json = vorn::json;
using vorn::base::Result;

namespace {

spdlog::logger& updater_log() {
  static spdlog::logger& log = vorn::base::log::target("fulmex::indexer::segment_updater");
  return log;
}

spdlog::logger& index_log() {
  static spdlog::logger& log = vorn::base::log::target("fulmex::index::index");
  return log;
}

void write_segment(json::Writer& w, const InnerSegmentMetaRecord& s) {
  w.begin_object();
  w.key("segment_id").string(s.segment_id.uuid_string());
  w.key("max_doc").u64(s.max_doc);
  // A segment without deletes gets an explicit null here, unlike the index payload, which is left
  // out when absent.
  w.key("deletes");
  if (s.deletes) {
    w.begin_object()
        .key("num_deleted_docs").u64(s.deletes->num_deleted_docs)
        .key("opstamp").u64(s.deletes->opstamp)
        .end_object();
  } else {
    w.null();
  }
  w.end_object();
}

// Reads a string first and then parses it as a UUID, so a well-formed string that is no UUID still
// becomes a reader error quoting the text found.
Result<SegmentId> read_segment_id(json::Reader& r) {
  VORN_ASSIGN_OR_RETURN(std::string text, r.read_string("a UUID string"));
  std::optional<SegmentId> id = SegmentId::parse_uuid(text);
  if (!id) {
    return r.error_at_last(json::invalid_value_message(json::found_string(text), "a UUID string"));
  }
  return *id;
}

// Built on first use and never destroyed, as are the two tables below; each table can therefore
// refer to the one before it without depending on static initialization order.
const json::Record<DeleteMeta>& delete_meta_record() {
  static const auto& record = vorn::base::never_destroyed(json::Record<DeleteMeta>("DeleteMeta")
                                 .required("num_deleted_docs", &DeleteMeta::num_deleted_docs,
                                           json::as_int<uint32_t>)
                                 .required("opstamp", &DeleteMeta::opstamp, json::as_int<uint64_t>));
  return record;
}

const json::Record<InnerSegmentMetaRecord>& segment_record() {
  static const auto& record =
      vorn::base::never_destroyed(json::Record<InnerSegmentMetaRecord>("InnerSegmentMeta")
          .required("segment_id", &InnerSegmentMetaRecord::segment_id, read_segment_id)
          .required("max_doc", &InnerSegmentMetaRecord::max_doc, json::as_int<uint32_t>)
          .optional("deletes", &InnerSegmentMetaRecord::deletes, delete_meta_record()));
  return record;
}

// The top-level table, which nests segment_record, which in turn nests delete_meta_record.
// index_settings is registered with a default and payload as optional; the other members are
// required.
const json::Record<UntrackedIndexMeta>& index_meta_record() {
  static const auto& record =
      vorn::base::never_destroyed(json::Record<UntrackedIndexMeta>("UntrackedIndexMeta")
          .required("segments", &UntrackedIndexMeta::segments, json::AsList(segment_record()))
          .defaulted("index_settings", &UntrackedIndexMeta::index_settings, read_index_settings)
          .required("schema", &UntrackedIndexMeta::schema, schema::read_schema_json)
          .required("opstamp", &UntrackedIndexMeta::opstamp, json::as_int<uint64_t>)
          .optional("payload", &UntrackedIndexMeta::payload, json::as_string));
  return record;
}

}  // namespace

// Copies the plain members and replaces each segment record by the tracked SegmentMeta the
// registry returns, keeping the order of the file. The parsed value is left unchanged, so it can
// be tracked again in another registry.
IndexMeta UntrackedIndexMeta::track(SegmentMetaRegistry& registry) const {
  IndexMeta meta{index_settings, {}, schema, opstamp, payload};
  meta.segments.reserve(segments.size());
  for (const InnerSegmentMetaRecord& record : segments) {
    meta.segments.push_back(registry.track(record));
  }
  return meta;
}

// Member order follows the order of the calls here and not that of the struct: settings, segments,
// schema, opstamp, then payload.
std::string index_meta_to_pretty_json(const IndexMeta& meta) {
  json::Writer w(json::Style::kPretty);
  w.begin_object();
  w.key("index_settings");
  write_index_settings(w, meta.index_settings);
  w.key("segments").begin_array();
  for (const SegmentMeta& segment : meta.segments) write_segment(w, segment.record());
  w.end_array();
  w.key("schema");
  schema::write_schema_json(meta.schema, w);
  w.key("opstamp").u64(meta.opstamp);
  if (meta.payload) w.key("payload").string(*meta.payload);
  w.end_object();
  return std::move(w).take();
}

Result<UntrackedIndexMeta> parse_index_meta(std::string_view text) {
  return json::parse_document(text, index_meta_record());
}

fulmex::Result<void> save_metas(const IndexMeta& meta, const directory::Directory& dir) {
  updater_log().info("save metas");
  std::string text = index_meta_to_pretty_json(meta);
  text.push_back('\n');
  // Syncing before the replacement makes the directory entries of new segment files durable before
  // a meta.json that names them can appear. In the reverse order, a crash could leave a commit
  // pointing at files that are gone.
  if (auto synced = dir.sync_directory(); !synced.ok()) return FulmexError(synced.error());
  if (auto written = dir.atomic_write(std::filesystem::path(kMetaFilepath),
                                      std::span<const uint8_t>(
                                          reinterpret_cast<const uint8_t*>(text.data()), text.size()));
      !written.ok()) {
    return FulmexError(written.error());
  }
  // The level is tested first because the argument serializes the whole metadata a second time,
  // without the final line feed.
  if (updater_log().should_log(spdlog::level::debug)) {
    updater_log().debug("Saved metas {}", debug_quoted(index_meta_to_pretty_json(meta)));
  }
  return {};
}

fulmex::Result<void> save_new_metas(const schema::Schema& schema, const IndexSettings& settings,
                                    const directory::Directory& dir) {
  IndexMeta meta{settings, {}, schema, 0, std::nullopt};
  VORN_RETURN_IF_ERROR(save_metas(meta, dir));
  // The sync inside save_metas runs before the file is replaced, so it does not cover the new
  // meta.json entry itself; this second one does.
  if (auto synced = dir.sync_directory(); !synced.ok()) return FulmexError(synced.error());
  return {};
}

// Returns at the first failure, and segments are tracked only after the whole text has parsed, so
// a failed load leaves the registry untouched.
fulmex::Result<IndexMeta> load_metas(const directory::Directory& dir, SegmentMetaRegistry& registry) {
  auto bytes = dir.atomic_read(std::filesystem::path(kMetaFilepath));
  if (!bytes.ok()) return FulmexError(std::move(bytes).error());
  // A view into bytes, not a copy, so bytes has to outlive the parsing and the error text built
  // below.
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // Checked before parsing, so the parser and the error message that quotes the content see only
  // valid UTF-8.
  if (!vorn::system::text::is_valid_utf8(text)) {
    index_log().error("Meta data is not valid utf8.");
    return FulmexError(DataCorruption::in_file(std::filesystem::path(kMetaFilepath),
                                               "Meta file does not contain valid utf8 file."));
  }
  Result<UntrackedIndexMeta> parsed = parse_index_meta(text);
  if (!parsed.ok()) {
    // The error carries the parser's message and the full quoted content, so its length grows with
    // the file.
    return FulmexError(DataCorruption::in_file(
        std::filesystem::path(kMetaFilepath),
        fmt::format("Meta file cannot be deserialized. {}. Content: {}",
                    json_error_debug(parsed.error()), debug_quoted(text))));
  }
  return parsed->track(registry);
}

}  // namespace fulmex::index
