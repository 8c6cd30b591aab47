// Debug forms of the configuration records. The credentials are replaced
// whole, not shortened, so that not even their length reaches a log.
#include <fmt/format.h>

#include "vorn_shard/config/worker_node_config.h"
#include "text/debug_str.h"

namespace vorn::shard::config {

namespace {

using system::text::debug_quote;

std::string duration_text(const ReadableDuration& d) {
  return fmt::format("{}.{:09}s", d.secs(), d.subsec_nanos());
}

}  // namespace

// The asterisks are part of the format string and neither key is passed as an argument. A new
// secret field must be masked here the same way.
std::string debug_string(const S3Config& c) {
  return fmt::format(
      "S3Config {{ endpoint: {}, region: {}, access_key: \"***\", secret_key: \"***\", use_path_style: {} }}",
      debug_quote(c.endpoint), debug_quote(c.region), c.use_path_style);
}

// Sizes print as whole byte counts whatever unit the file used, so '128MiB' shows as 134217728B.
std::string debug_string(const FragWriterConfig& c) {
  return fmt::format(
      "FragWriterConfig {{ local_data_path: {}, index_num_threads: {}, index_mem_budget: {}B, "
      "index_flush_interval: {}, index_flush_size_limit: {}B }}",
      debug_quote(c.local_data_path), c.index_num_threads, c.index_mem_budget.bytes(),
      duration_text(c.index_flush_interval), c.index_flush_size_limit.bytes());
}

std::string debug_string(const WorkerServerConfig& c) {
  return fmt::format(
      "WorkerServerConfig {{ grpc_address: {}, status_addr: {}, heartbeat_interval: {}, "
      "cdc_s3_flush_interval: {}, plax_addr: {} }}",
      debug_quote(c.grpc_address), debug_quote(c.status_addr), duration_text(c.heartbeat_interval),
      duration_text(c.cdc_s3_flush_interval), debug_quote(c.plax_addr));
}

// Nests the section overloads, so the S3 part arrives here already masked.
std::string debug_string(const WorkerNodeConfig& c) {
  return fmt::format("WorkerNodeConfig {{ s3: {}, frag_writer: {}, server: {} }}", debug_string(c.s3),
                     debug_string(c.frag_writer), debug_string(c.server));
}

// The stream operators all go through debug_string, which keeps the masking in streamed logs and
// in test failure output.
std::ostream& operator<<(std::ostream& os, const S3Config& c) { return os << debug_string(c); }
std::ostream& operator<<(std::ostream& os, const FragWriterConfig& c) { return os << debug_string(c); }
std::ostream& operator<<(std::ostream& os, const WorkerServerConfig& c) { return os << debug_string(c); }
std::ostream& operator<<(std::ostream& os, const WorkerNodeConfig& c) { return os << debug_string(c); }

}  // namespace vorn::shard::config
