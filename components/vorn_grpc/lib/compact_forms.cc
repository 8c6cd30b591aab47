/*
 * Writes the short log records of three message types, each framed by a RecordWriter that appends
 * straight to the caller's string. append_compact_form_if_any picks the overload from the runtime
 * type. The fragment form nests the property form, and sends its segments back through
 * append_debug_string, which asks append_compact_form_if_any again and falls to the generic form
 * for them.
 */
#include "vorn_grpc/lib/compact_forms.h"

#include "codec/hex.h"
#include "vorn_grpc/lib/debug_form.h"
#include "vorn_grpc/lib/record_writer.h"

namespace vorn::grpc {
namespace {

std::string hex_range(const std::string& from, const std::string& to) {
  return codec::hex_lower(from) + ".." + codec::hex_lower(to);
}

}  // namespace

void append_compact_form(std::string& out, const vorn::FragProperty& property) {
  RecordWriter record(out, "FragProp");
  record.text("c/s", std::to_string(property.count()) + "/" + std::to_string(property.size()));
  record.text("range", hex_range(property.min_handle(), property.max_handle()));
  record.text("mid", codec::hex_lower(property.mid_handle()));
}

void append_compact_form(std::string& out, const vorn::ShardManifestHeader& header) {
  RecordWriter record(out, "SMH");
  record.raw("epoch", std::to_string(header.epoch()));
  record.raw("shard_id", std::to_string(header.shard_id()));
  record.text("range", hex_range(header.start_key(), header.end_key()));
}

void append_compact_form(std::string& out, const vorn::FragMeta& frag) {
  RecordWriter record(out, "Frag");
  record.text("h", std::to_string(frag.format_version()) + "," +
                       (frag.has_deleted_set() ? "true" : "false"));
  record.text("P", frag.frag_path());
  // `segs` is the output buffer itself, not a separate string, so the list must be complete before
  // begin_field("prop") writes the next separator.
  std::string& segs = record.begin_field("segs");
  segs.push_back('[');
  for (int i = 0; i < frag.segs_size(); ++i) {
    if (i > 0) segs.append(", ");
    append_debug_string(segs, frag.segs(i));
  }
  segs.push_back(']');
  if (frag.has_property()) append_compact_form(record.begin_field("prop"), frag.property());
}

bool append_compact_form_if_any(std::string& out, const google::protobuf::Message& message) {
  using google::protobuf::DynamicCastToGenerated;
  // The cast yields null for any other type, including a dynamic message that merely has the same
  // type name; such a message gets the generic form.
  if (const auto* frag = DynamicCastToGenerated<vorn::FragMeta>(&message)) {
    append_compact_form(out, *frag);
    return true;
  }
  if (const auto* property = DynamicCastToGenerated<vorn::FragProperty>(&message)) {
    append_compact_form(out, *property);
    return true;
  }
  if (const auto* header = DynamicCastToGenerated<vorn::ShardManifestHeader>(&message)) {
    append_compact_form(out, *header);
    return true;
  }
  return false;
}

}  // namespace vorn::grpc
