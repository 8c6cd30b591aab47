#include "vorn_shard/config/record_mapping.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "fulmex/src/indexer/index_writer/index_writer.h"
#include "vorn_shard/config/error_report.h"
#include "vorn_system/readable/toml_value.h"

namespace vorn::shard::config {

namespace {

namespace readable = system::readable;

constexpr std::int64_t kMaxIndexThreads = 1024;

// True for an absolute path that names "/" once "." and ".." parts are
// taken away ("/", "//", "/./", "/tmp/.."), without asking the file system.
bool names_root_folder(std::string_view path) {
  if (!path.starts_with('/')) return false;
  std::size_t depth = 0;
  std::size_t pos = 0;
  while (pos < path.size()) {
    const std::size_t slash = std::min(path.find('/', pos), path.size());
    const std::string_view part = path.substr(pos, slash - pos);
    if (part == "..") {
      if (depth > 0) --depth;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    pos = slash + 1;
  }
  return depth == 0;
}

class Mapper {
 public:
  Mapper(const SourceText& src, const SecretMask& mask) : src_(src), mask_(mask) {}

  // `error` (a bare message) positioned at `node`.
  base::Error at(const toml::node& node, const base::Error& error) const {
    return at_region(node.source(), error.message());
  }

  // A required key absent from `section`: reported at the section's header,
  // its inline table, or its first dotted key, whichever made it.
  base::Error missing(const toml::node& section, std::string_view field) const {
    return at_region(section.source(), fmt::format("missing field `{}`", field));
  }

  // A required section absent from the document: reported at line 1, column 1.
  base::Error missing_section(std::string_view name) const {
    const toml::source_position start{1, 1};
    return at_region(toml::source_region{start, start, nullptr}, fmt::format("missing field `{}`", name));
  }

  base::Result<std::string> text(const toml::node& v, bool secret = false) const {
    if (const auto* s = v.as_string()) return s->get();
    return at(v, readable::invalid_type(v, "a string", secret));
  }

  base::Result<bool> boolean(const toml::node& v) const {
    if (const auto* b = v.as_boolean()) return b->get();
    return at(v, readable::invalid_type(v, "a boolean"));
  }

  base::Result<std::uint64_t> thread_count(const toml::node& v) const {
    constexpr std::string_view kType = "u64";
    const auto* i = v.as_integer();
    if (!i) return at(v, readable::invalid_type(v, kType));
    if (i->get() < 0) return at(v, readable::invalid_value(v, kType));
    // Refused here rather than in the index writer, which divides by it.
    if (i->get() == 0) return at(v, readable::invalid_value(v, "a positive number of indexing threads"));
    // Each thread takes a share of the memory budget and a stack; beyond
    // this the number can only be a slip of the keyboard.
    if (i->get() > kMaxIndexThreads) {
      return at(v, readable::invalid_value(v, fmt::format("at most {} for `index_num_threads`", kMaxIndexThreads)));
    }
    return static_cast<std::uint64_t>(i->get());
  }

  // An interval that a loop waits between rounds: zero would make it spin.
  base::Result<ReadableDuration> interval(const toml::node& v, std::string_view key) const {
    VORN_ASSIGN_OR_RETURN(const ReadableDuration d, duration(v));
    if (d == ReadableDuration()) {
      return at(v, readable::invalid_value(v, fmt::format("a duration above zero for `{}`", key)));
    }
    return d;
  }

  // The heartbeat's pause, which the loop keeps in whole milliseconds: a
  // span above zero but below one would still become no pause at all, and
  // heartbeats would follow each other back to back.
  base::Result<ReadableDuration> millis_interval(const toml::node& v, std::string_view key) const {
    VORN_ASSIGN_OR_RETURN(const ReadableDuration d, interval(v, key));
    if (d.as_millis() == 0) {
      return at(v, readable::invalid_value(v, fmt::format("a duration of at least 1ms for `{}`", key)));
    }
    return d;
  }

  // The folder the worker wipes and recreates at start, so a path that
  // cannot name a folder of its own is refused before anything is deleted.
  base::Result<std::string> data_folder(const toml::node& v) const {
    VORN_ASSIGN_OR_RETURN(std::string path, text(v));
    const auto refuse = [&](std::string_view expected) { return at(v, readable::invalid_value(v, expected)); };
    if (path.empty()) return refuse("a folder path for `local_data_path`");
    if (path.find('\0') != std::string::npos) return refuse("a folder path without NUL bytes for `local_data_path`");
    if (names_root_folder(path)) {
      return refuse("a folder other than the root for `local_data_path`, which is wiped at start");
    }
    return path;
  }

  base::Result<ReadableSize> size(const toml::node& v) const {
    auto r = readable::read_toml_size(v);
    if (!r.ok()) return at(v, r.error());
    return r;
  }

  base::Result<ReadableDuration> duration(const toml::node& v) const {
    auto r = readable::read_toml_duration(v);
    if (!r.ok()) return at(v, r.error());
    return r;
  }

  // The section's table, or the invalid-type error naming `record`.
  base::Result<const toml::table*> section(const toml::node& v, std::string_view record) const {
    if (const auto* t = v.as_table()) return t;
    return at(v, readable::invalid_type(v, fmt::format("struct {}", record)));
  }

 private:
  base::Error at_region(const toml::source_region& region, std::string_view message) const {
    return base::Error(base::ErrorKind::kInvalidInput, positioned_report(src_, mask_, region, message));
  }

  const SourceText& src_;
  const SecretMask& mask_;
};

// toml++ keeps a table's keys sorted by name; the file order is the order of
// their first appearance.
std::vector<std::pair<std::string_view, const toml::node*>> in_file_order(const toml::table& table) {
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (const auto& [key, node] : table) entries.emplace_back(&key, &node);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.first->source().begin < b.first->source().begin;
  });
  std::vector<std::pair<std::string_view, const toml::node*>> out;
  out.reserve(entries.size());
  for (const auto& [key, node] : entries) out.emplace_back(key->str(), node);
  return out;
}

template <typename T, typename U>
base::Status assign(T& field, base::Result<U> value) {
  if (!value.ok()) return std::move(value).error();
  field = std::move(value).value();
  return {};
}

template <typename Visit>
base::Status for_each_key(const toml::table& table, Visit&& visit) {
  for (const auto& [key, node] : in_file_order(table)) VORN_RETURN_IF_ERROR(visit(key, *node));
  return {};
}

base::Result<S3Config> map_s3(const toml::node& node, const Mapper& m) {
  VORN_ASSIGN_OR_RETURN(const toml::table* table, m.section(node, "S3Config"));
  S3Config out;
  std::optional<std::string> access_key, secret_key;
  VORN_RETURN_IF_ERROR(for_each_key(*table, [&](std::string_view key, const toml::node& v) -> base::Status {
    if (key == "endpoint") return assign(out.endpoint, m.text(v));
    if (key == "region") return assign(out.region, m.text(v));
    if (key == "access_key") return assign(access_key, m.text(v, /*secret=*/true));
    if (key == "secret_key") return assign(secret_key, m.text(v, /*secret=*/true));
    if (key == "use_path_style") return assign(out.use_path_style, m.boolean(v));
    return {};
  }));
  if (!access_key) return m.missing(node, "access_key");
  if (!secret_key) return m.missing(node, "secret_key");
  out.access_key = std::move(*access_key);
  out.secret_key = std::move(*secret_key);
  return out;
}

// Every index writer the node opens (a fragment's, a compaction's dedup and
// merge, an import's) gets `index_mem_budget` and `index_num_threads` as they
// stand, and the engine refuses a share per thread outside its arena limits.
// A pair it refuses would let the node start and report itself running while
// every AddShard, compaction and import fails, so it is refused here, by the
// engine's own rule: the budget divided by the threads, rounded down.
// Reported at the budget when the file gives it, else at the thread count
// (the defaults pass, so one of the two is written whenever this fails).
base::Status check_budget_per_thread(const FragWriterConfig& c, const toml::node& section,
                                     const toml::node* budget, const toml::node* threads, const Mapper& m) {
  namespace iw = fulmex::indexer::index_writer;
  const toml::node& where = budget ? *budget : threads ? *threads : section;
  const auto refuse = [&](const std::string& message) {
    return m.at(where, base::Error(base::ErrorKind::kInvalidInput, message));
  };
  // The thread count's own check refuses 0 at its value; this keeps the
  // division safe for a record built by other means.
  if (c.index_num_threads == 0) return refuse("invalid value: `index_num_threads` = 0, expected at least 1");
  const std::uint64_t per_thread = c.index_mem_budget.bytes() / c.index_num_threads;
  std::string expected;
  if (per_thread < iw::MEMORY_BUDGET_MIN) {
    expected = fmt::format("at least {}", iw::MEMORY_BUDGET_MIN);
  } else if (per_thread >= iw::MEMORY_BUDGET_MAX) {
    expected = fmt::format("at most {}", iw::MEMORY_BUDGET_MAX - 1);
  } else {
    return {};
  }
  return refuse(fmt::format(
      "invalid value: `index_mem_budget` = {} bytes over `index_num_threads` = {} is {} bytes per indexing thread, "
      "expected {} bytes per thread, the index writer's limit",
      c.index_mem_budget.bytes(), c.index_num_threads, per_thread, expected));
}

base::Result<FragWriterConfig> map_frag_writer(const toml::node& node, const Mapper& m) {
  VORN_ASSIGN_OR_RETURN(const toml::table* table, m.section(node, "FragWriterConfig"));
  FragWriterConfig out;
  std::optional<std::string> local_data_path;
  const toml::node* budget = nullptr;
  const toml::node* threads = nullptr;
  VORN_RETURN_IF_ERROR(for_each_key(*table, [&](std::string_view key, const toml::node& v) -> base::Status {
    if (key == "local_data_path") return assign(local_data_path, m.data_folder(v));
    if (key == "index_num_threads") {
      threads = &v;
      return assign(out.index_num_threads, m.thread_count(v));
    }
    if (key == "index_mem_budget") {
      budget = &v;
      return assign(out.index_mem_budget, m.size(v));
    }
    if (key == "index_flush_interval") return assign(out.index_flush_interval, m.interval(v, key));
    if (key == "index_flush_size_limit") return assign(out.index_flush_size_limit, m.size(v));
    return {};
  }));
  if (!local_data_path) return m.missing(node, "local_data_path");
  VORN_RETURN_IF_ERROR(check_budget_per_thread(out, node, budget, threads, m));
  out.local_data_path = std::move(*local_data_path);
  return out;
}

base::Result<WorkerServerConfig> map_server(const toml::node& node, const Mapper& m) {
  VORN_ASSIGN_OR_RETURN(const toml::table* table, m.section(node, "WorkerServerConfig"));
  WorkerServerConfig out;
  std::optional<ReadableDuration> heartbeat_interval;
  VORN_RETURN_IF_ERROR(for_each_key(*table, [&](std::string_view key, const toml::node& v) -> base::Status {
    if (key == "grpc_address") return assign(out.grpc_address, m.text(v));
    if (key == "status_addr") return assign(out.status_addr, m.text(v));
    if (key == "heartbeat_interval") return assign(heartbeat_interval, m.millis_interval(v, key));
    if (key == "cdc_s3_flush_interval") return assign(out.cdc_s3_flush_interval, m.interval(v, key));
    if (key == "plax_addr") return assign(out.plax_addr, m.text(v));
    return {};
  }));
  if (!heartbeat_interval) return m.missing(node, "heartbeat_interval");
  out.heartbeat_interval = *heartbeat_interval;
  return out;
}

}  // namespace

base::Result<WorkerNodeConfig> map_document(const toml::table& root, const SourceText& src,
                                            const SecretMask& mask) {
  const Mapper m(src, mask);
  std::optional<S3Config> s3;
  std::optional<FragWriterConfig> frag_writer;
  std::optional<WorkerServerConfig> server;
  VORN_RETURN_IF_ERROR(for_each_key(root, [&](std::string_view key, const toml::node& v) -> base::Status {
    if (key == "s3") return assign(s3, map_s3(v, m));
    if (key == "frag_writer") return assign(frag_writer, map_frag_writer(v, m));
    if (key == "server") return assign(server, map_server(v, m));
    return {};
  }));
  if (!s3) return m.missing_section("s3");
  if (!frag_writer) return m.missing_section("frag_writer");
  if (!server) return m.missing_section("server");
  return WorkerNodeConfig{std::move(*s3), std::move(*frag_writer), std::move(*server)};
}

}  // namespace vorn::shard::config
