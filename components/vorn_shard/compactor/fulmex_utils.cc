/*
 * Assembles an output index by editing JSON and linking files, without opening an index through
 * the engine. The inputs' metas are parsed and merged into a copy of the first, then written with
 * sorted keys; after that the remaining index files are hard-linked. Metas come first, so an
 * unreadable or malformed meta.json ends the call before any link is made. The output's index
 * folder must exist beforehand. The first error returns at once, and whatever was written or
 * linked until then stays in place.
 */
#include "vorn_shard/compactor/fulmex_utils.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "json/writer.h"
#include "vorn_shard/utils/s3/frag_files.h"
#include "vorn_shard/utils/schema/frag_index.h"

namespace vorn::shard::compactor::fulmex_utils {

namespace fs = std::filesystem;
using base::Error;
using base::ErrorKind;
using json::Value;

namespace {

// Gives filesystem error codes the I/O kind and a text that carries the system's number.
Error io_error(const std::error_code& ec) {
  return Error(ErrorKind::kIo, fmt::format("{} (os error {})", ec.message(), ec.value()));
}

// fread returns 0 at the end of the file and on failure alike, so ferror has to tell the two
// apart. An empty file gives an empty string, not an error.
base::Result<std::string> read_whole_file(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return Error::from_errno(errno);
  std::string text;
  char buf[8192];
  size_t got = 0;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, got);
  const bool failed = std::ferror(f) != 0;
  // Saved before fclose, which may overwrite errno.
  const int err = errno;
  std::fclose(f);
  if (failed) return Error::from_errno(err);
  return text;
}

// A copy of `v` whose objects list their members in ascending byte order of
// the keys, at every depth (the engine reads members by name, but stored
// files should not depend on the order of the inputs' writers).
Value sorted_copy(const Value& v) {
  // Arrays keep their order, so the segment entries stay in input order; only what lies inside the
  // elements is sorted.
  if (const auto* a = v.as_array()) {
    Value::Array out;
    out.reserve(a->size());
    for (const auto& e : *a) out.push_back(sorted_copy(e));
    return Value(std::move(out));
  }
  if (const auto* o = v.as_object()) {
    Value::Object out;
    out.reserve(o->size());
    for (const auto& [k, e] : *o) out.emplace_back(k, sorted_copy(e));
    // Being stable, the sort leaves members with equal keys in the order they were read.
    std::stable_sort(out.begin(), out.end(),
                     [](const Value::Member& x, const Value::Member& y) { return x.first < y.first; });
    return Value(std::move(out));
  }
  return v;
}

// Returns a pointer into `v`, so appending through it changes the tree itself. Null covers three
// cases: `v` is no object, it has no "segments" member, or that member is no array. With a
// repeated key the first one decides.
Value::Array* segments_of(Value& v) {
  auto* o = v.as_object();
  if (o == nullptr) return nullptr;
  for (auto& [k, e] : *o) {
    if (k == "segments") return e.as_array();
  }
  return nullptr;
}

}  // namespace

base::Result<Value> read_index_meta(const std::string& frag_folder) {
  const std::string path = utils::schema::frag_index_meta_path(frag_folder);
  auto text = read_whole_file(path);
  if (!text.ok()) return std::move(text).error().context(fmt::format("Failed to read {}", path));
  auto value = json::parse(*text);
  if (!value.ok()) {
    return std::move(value).error().context(fmt::format("Failed to parse {}, content={}", path, *text));
  }
  return std::move(value).value();
}

base::Result<Value> combine_index_metas(std::vector<std::pair<std::string, Value>> metas) {
  // This also guards the metas.front() calls below against an empty vector.
  if (metas.size() < 2) {
    return Error(ErrorKind::kInvalidInput, fmt::format("Expected at least 2 meta JSONs, got {}", metas.size()));
  }
  // A copy, so the first meta is still whole for the error message. `segments` points into
  // `combined`, which therefore has to stay in place until the last append.
  Value combined = metas.front().second;
  Value::Array* segments = segments_of(combined);
  if (segments == nullptr) {
    return Error(ErrorKind::kInvalidInput,
                 fmt::format("Invalid meta.json format:'segments' field missing or not an array={}, frag_path={}",
                             json::to_json(metas.front().second), metas.front().first));
  }
  // This pass only counts, for a single reserve, and skips metas without a segments array; the
  // next loop reports those. Metas with 1, 1 and 0 segments give more = 1 and a capacity of at
  // least 2.
  size_t more = 0;
  for (size_t i = 1; i < metas.size(); ++i) {
    if (auto* s = segments_of(metas[i].second)) more += s->size();
  }
  segments->reserve(segments->size() + more);
  for (size_t i = 1; i < metas.size(); ++i) {
    Value::Array* later = segments_of(metas[i].second);
    if (later == nullptr) {
      return Error(ErrorKind::kInvalidInput,
                   fmt::format("Invalid meta.json format: 'segments' field missing or not an array, meta={}, "
                               "frag_path={}",
                               json::to_json(metas[i].second), metas[i].first));
    }
    // The entries can be moved out because `metas` was passed by value. Nothing checks for
    // repeated segments.
    for (auto& seg : *later) segments->push_back(std::move(seg));
  }
  return combined;
}

base::Result<std::string> render_index_meta(const Value& meta) {
  // The writer cannot fail on a tree read from JSON text (its strings are
  // valid UTF-8); the Result keeps the door open for trees built otherwise.
  json::Writer w(json::Style::kPretty);
  w.value(sorted_copy(meta));
  std::string text = std::move(w).take();
  // Any JSON value renders to at least one character, so an empty text means the writer failed.
  if (text.empty()) {
    return Error(ErrorKind::kInternal, fmt::format("pretty serialization failed, value={}", json::to_json(meta)));
  }
  return text;
}

base::Status write_index_meta(const std::string& frag_folder, const Value& meta) {
  // Rendering comes before fopen, whose "wb" mode truncates: a failed rendering leaves an existing
  // meta.json untouched.
  VORN_ASSIGN_OR_RETURN(std::string text, render_index_meta(meta));
  const std::string path = utils::schema::frag_index_meta_path(frag_folder);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return Error::from_errno(errno).context(fmt::format("Failed to write to {}", path));
  const bool wrote = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  const int err = errno;
  // stdio buffers, so a full disk may show only when fclose flushes; its result counts as part of
  // the write. The message then uses errno from fclose, or the value saved above if fwrite had
  // already failed.
  const bool closed = std::fclose(f) == 0;
  if (!wrote || !closed) {
    return Error::from_errno(wrote ? errno : err).context(fmt::format("Failed to write to {}", path));
  }
  return base::ok_status();
}

base::Status copy_one_index_data(const std::string& input_frag_folder, const std::string& output_index_folder) {
  const std::string input_index = utils::schema::frag_index_path(input_frag_folder);
  VORN_ASSIGN_OR_RETURN(auto files, utils::s3::list_all_files_in_relative(input_index));
  for (const auto& rel : files) {
    // Compares the whole relative path, so "sub/meta.json" is still linked. The top-level file is
    // left out because the output has its own; linking it would fail on the existing name or make
    // both fragments share one file.
    if (rel == "meta.json") continue;
    const std::string old_path = input_index + "/" + rel;
    const std::string new_path = output_index_folder + "/" + rel;
    std::error_code ec;
    // Needed only for nested paths; a directory that exists already is no error. If creation
    // fails, the link is skipped and the error is returned under the link message.
    if (rel.find('/') != std::string::npos) fs::create_directories(fs::path(new_path).parent_path(), ec);
    if (!ec) fs::create_hard_link(old_path, new_path, ec);
    if (ec) {
      return io_error(ec).context(
          fmt::format("Create hard link failed, old_path={}, new_path={}", old_path, new_path));
    }
  }
  return base::ok_status();
}

base::Status combine_frag_index_metas(const std::string& output_folder, const std::vector<std::string>& inputs) {
  std::vector<std::pair<std::string, Value>> metas;
  metas.reserve(inputs.size());
  for (const auto& in : inputs) {
    VORN_ASSIGN_OR_RETURN(Value v, read_index_meta(in));
    // The folder travels with its meta so that merge errors can name the input.
    metas.emplace_back(in, std::move(v));
  }
  VORN_ASSIGN_OR_RETURN(Value combined, combine_index_metas(std::move(metas)));
  return write_index_meta(output_folder, combined);
}

base::Status combine_frag_index_data(const std::string& output_folder, const std::vector<std::string>& inputs) {
  const std::string output_index = utils::schema::frag_index_path(output_folder);
  // All inputs link into one folder, so their file names must be distinct; a name used twice fails
  // at the second link.
  for (const auto& in : inputs) VORN_RETURN_IF_ERROR(copy_one_index_data(in, output_index));
  return base::ok_status();
}

base::Status combine_frag_indexes(const std::string& output_folder, const std::vector<std::string>& inputs) {
  // Fewer than two inputs are refused here, before any file is linked.
  VORN_RETURN_IF_ERROR(combine_frag_index_metas(output_folder, inputs));
  return combine_frag_index_data(output_folder, inputs);
}

}  // namespace vorn::shard::compactor::fulmex_utils
