/*
 * Converts both ways between a fragment's relative file names and its FragMeta message. Encoding
 * sorts each name into the deleted set, the index meta file or a segment's suffix list, then
 * accepts a segment only if its suffixes match the component table exactly. Decoding checks each
 * segment id and delete suffix before building names from them. Both directions use the same
 * suffix table, and the encoder relies on its byte order. A failure in either gives an
 * invalid-input error and no partial result.
 */
#include "vorn_shard/utils/s3/frag_meta.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "vorn_shard/utils/s3/frag_files.h"
#include "text/debug_str.h"

namespace vorn::shard::utils::s3 {

using base::Error;
using base::ErrorKind;
using base::Result;

namespace {

// Compares the whole suffix, so ".fast" passes and ".fast.tmp" does not.
bool is_component_suffix(std::string_view s) {
  return std::find(std::begin(kSegmentSuffixes), std::end(kSegmentSuffixes), s) !=
         std::end(kSegmentSuffixes);
}

bool is_seg_id_text(std::string_view s) {
  return s.size() == 32 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_del_suffix(std::string_view s) {
  // Six is the length of the shortest valid form, as in ".7.del". The check also keeps the
  // subtraction on the next line from wrapping around.
  if (s.size() < 6 || s.front() != '.' || !s.ends_with(".del")) return false;
  // Drops the leading dot and the four characters of ".del": ".42.del" has 7 characters, so 7 - 5
  // = 2 are taken from position 1, giving "42".
  std::string_view digits = s.substr(1, s.size() - 5);
  return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Result<::vorn::FragMeta> encode_frag_meta(std::string_view local_frag_path, std::string_view frag_path,
                                          const std::vector<std::string>& relative_fnames,
                                          std::uint64_t data_size, HandleStat handle_stat) {
  // Grouping by id means a segment's files need not stand next to each other in the input.
  std::map<std::string, std::vector<std::string>> suffixes_of;
  bool has_deleted_set = false;
  bool has_meta = false;
  for (const std::string& name : relative_fnames) {
    if (name == "deleted_set") {
      has_deleted_set = true;
      continue;
    }
    if (name == "index/meta.json") {
      has_meta = true;
      continue;
    }
    if (!name.starts_with("index/")) {
      return Error(ErrorKind::kInvalidInput,
                   fmt::format("Unknown file={}, local_frag_path={}, relative_fnames={}", name,
                               local_frag_path, format_fnames(relative_fnames)));
    }
    std::string_view file = name;
    // The "index/" check above guarantees a slash, so rfind cannot miss here.
    file.remove_prefix(file.rfind('/') + 1);
    // The split is at the first dot because a delete suffix holds two: "{id}.42.del" must give
    // ".42.del", not ".del".
    const std::size_t dot = file.find('.');
    if (dot == std::string_view::npos) {
      return Error(ErrorKind::kInvalidInput, fmt::format("split '.' failed, str={}, fname={}", file, name));
    }
    std::string seg_id(file.substr(0, dot));
    std::string suffix(file.substr(dot));
    if (!is_component_suffix(suffix) && !suffix.ends_with(".del")) {
      return Error(ErrorKind::kInvalidInput,
                   fmt::format("Unknown file={}, seg_id={}, suffix={}, local_frag_path={}, relative_fnames={}",
                               name, seg_id, suffix, local_frag_path, format_fnames(relative_fnames)));
    }
    suffixes_of[std::move(seg_id)].push_back(std::move(suffix));
  }
  // Tested only after the loop, since the meta file may come anywhere in the list. An unknown name
  // is therefore reported ahead of a missing meta file.
  if (!has_meta) {
    return Error(ErrorKind::kInvalidInput,
                 fmt::format("Missing index/meta.json, local_frag_path={}, relative_fnames={}",
                             local_frag_path, format_fnames(relative_fnames)));
  }

  ::vorn::FragMeta meta;
  meta.set_format_version(1);
  meta.set_frag_path(std::string(frag_path));
  meta.set_has_deleted_set(has_deleted_set);
  auto* prop = meta.mutable_property();
  prop->set_size(data_size);
  prop->set_count(handle_stat.count);
  prop->set_min_handle(handle_stat.min_handle.bytes());
  prop->set_mid_handle(handle_stat.mid_handle.bytes());
  prop->set_max_handle(handle_stat.max_handle.bytes());

  for (auto& [seg_id, suffixes] : suffixes_of) {
    // The input order of the suffixes is arbitrary, while the comparison below goes position by
    // position against a table in byte order.
    std::sort(suffixes.begin(), suffixes.end());
    std::string del_suffix;
    // A delete suffix starts with "." and a digit, so it sorts first.
    if (!suffixes.empty() && suffixes.front().ends_with(".del")) {
      del_suffix = std::move(suffixes.front());
      // With the delete suffix taken out, what remains must line up with the table from its first
      // entry.
      suffixes.erase(suffixes.begin());
    }
    // The four-iterator form compares lengths too, so a missing component, a repeated one and a
    // second delete file all fail. Given ".1.del" and ".2.del", the first is taken out above and
    // the second is left in front of ".fast", where it breaks the match.
    if (!std::equal(suffixes.begin(), suffixes.end(), std::begin(kSegmentSuffixes), std::end(kSegmentSuffixes))) {
      return Error(ErrorKind::kInvalidInput,
                   fmt::format("Missing seg files for seg_id={}, local_frag_path={}, relative_filenames={}",
                               seg_id, local_frag_path, format_fnames(relative_fnames)));
    }
    auto* seg = meta.add_segs();
    seg->set_seg_id(seg_id);
    // Stays empty when the segment has no delete file, which is how decoding recognises that case.
    seg->set_del_suffix(std::move(del_suffix));
  }
  return meta;
}

Result<std::vector<std::string>> decode_frag_meta(const ::vorn::FragMeta& meta) {
  // Listed unconditionally: encoding refuses a fragment without this file, so the message carries
  // no flag for it.
  std::vector<std::string> out = {"index/meta.json"};
  if (meta.has_deleted_set()) out.emplace_back("deleted_set");
  for (const auto& seg : meta.segs()) {
    if (!is_seg_id_text(seg.seg_id())) {
      return Error(ErrorKind::kInvalidInput,
                   fmt::format("Invalid seg_id={} in FragMeta of frag_path={}: not 32 lowercase hex digits",
                               system::text::debug_quote(seg.seg_id()), meta.frag_path()));
    }
    if (!seg.del_suffix().empty() && !is_del_suffix(seg.del_suffix())) {
      // Doubled braces are fmt's escape for literal ones, so the text ends in "not
      // .{opstamp}.del".
      return Error(ErrorKind::kInvalidInput,
                   fmt::format("Invalid del_suffix={} of seg_id={} in FragMeta of frag_path={}: not .{{opstamp}}.del",
                               system::text::debug_quote(seg.del_suffix()), seg.seg_id(), meta.frag_path()));
    }
    const std::string base = "index/" + seg.seg_id();
    // A segment adds seven names with a delete file and six without.
    if (!seg.del_suffix().empty()) out.push_back(base + seg.del_suffix());
    for (std::string_view s : kSegmentSuffixes) out.push_back(base + std::string(s));
  }
  return out;
}

}  // namespace vorn::shard::utils::s3
