// The worker node's configuration: one TOML file with the sections `s3`,
// `frag_writer` and `server`, read once at start and never changed.
//
// The records are plain values that own their text; copy them freely. The
// credentials in `S3Config` never appear in a debug form or an error report.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "base/result.h"
#include "vorn_system/readable/readable_duration.h"
#include "vorn_system/readable/readable_size.h"

namespace vorn::shard::config {

using system::readable::ReadableDuration;
using system::readable::ReadableSize;

// Section `s3`: the object store the fragments go to.
struct S3Config {
  std::string endpoint = "http://127.0.0.1:9000";
  std::string region = "us-east-1";
  std::string access_key;  // required
  std::string secret_key;  // required
  bool use_path_style = true;

  friend bool operator==(const S3Config&, const S3Config&) = default;
};

// Section `frag_writer`: how fragments are built.
struct FragWriterConfig {
  // Required; never empty, without NUL bytes, and never the root folder:
  // it is wiped at start.
  std::string local_data_path;
  // 1 to 1,024: the index writers divide their memory budget by it.
  std::uint64_t index_num_threads = 1;
  // Shared by each index writer's threads: index_mem_budget /
  // index_num_threads (rounded down) is from 15,000,000 to 4,293,967,294
  // bytes, the index writer's limits.
  ReadableSize index_mem_budget = ReadableSize::mib(128);
  ReadableDuration index_flush_interval = ReadableDuration::from_secs(3);  // above zero
  ReadableSize index_flush_size_limit = ReadableSize::mib(32);

  friend bool operator==(const FragWriterConfig&, const FragWriterConfig&) = default;
};

// Section `server`: the worker's own endpoints and its peers.
struct WorkerServerConfig {
  std::string grpc_address = "http://127.0.0.1:8510";
  std::string status_addr = "http://127.0.0.1:8511";  // empty: no status server
  ReadableDuration heartbeat_interval;                 // required, above zero
  ReadableDuration cdc_s3_flush_interval = ReadableDuration::from_secs(5);  // above zero
  std::string plax_addr = "http://127.0.0.1:2379";

  friend bool operator==(const WorkerServerConfig&, const WorkerServerConfig&) = default;
};

struct WorkerNodeConfig {
  S3Config s3;
  FragWriterConfig frag_writer;
  WorkerServerConfig server;

  // Reads the file at `path` and maps it (see `load_from_string`). A file
  // that cannot be read fails with the operating system's text and error
  // number, without the path. Synchronous; writes no log line.
  static base::Result<WorkerNodeConfig> load(std::string_view path);

  // Maps a configuration text: valid UTF-8 (an initial byte-order mark is
  // skipped), TOML 1.0, keys taken in file order, unknown keys and sections
  // ignored, absent keys defaulted, absent required keys and sections,
  // values of the wrong kind and values that can only be mistakes (negative
  // sizes, zero intervals, see docs/formats/configuration.md) refused. Every error has kind kInvalidInput and
  // a message that is either "stream did not contain valid UTF-8" or the
  // positioned report (error_report.h) with the first problem in file order.
  static base::Result<WorkerNodeConfig> load_from_string(std::string_view text);

  friend bool operator==(const WorkerNodeConfig&, const WorkerNodeConfig&) = default;
};

// Debug forms for logs, one line each; both credentials are shown as "***".
std::string debug_string(const S3Config& c);
std::string debug_string(const FragWriterConfig& c);
std::string debug_string(const WorkerServerConfig& c);
std::string debug_string(const WorkerNodeConfig& c);

// The debug forms above, so that test failures and streams never print a
// credential either.
std::ostream& operator<<(std::ostream& os, const S3Config& c);
std::ostream& operator<<(std::ostream& os, const FragWriterConfig& c);
std::ostream& operator<<(std::ostream& os, const WorkerServerConfig& c);
std::ostream& operator<<(std::ostream& os, const WorkerNodeConfig& c);

}  // namespace vorn::shard::config

// `fmt::format("{}", config)` gives the debug form.
template <typename T>
  requires(std::is_same_v<T, vorn::shard::config::S3Config> ||
           std::is_same_v<T, vorn::shard::config::FragWriterConfig> ||
           std::is_same_v<T, vorn::shard::config::WorkerServerConfig> ||
           std::is_same_v<T, vorn::shard::config::WorkerNodeConfig>)
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
  auto format(const T& c, fmt::format_context& ctx) const -> decltype(ctx.out()) {
    return fmt::formatter<std::string_view>::format(vorn::shard::config::debug_string(c), ctx);
  }
};
