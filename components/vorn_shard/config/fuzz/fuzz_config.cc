// Arbitrary bytes as a configuration text: loading gives a configuration or
// one of the two errors the loader promises, never anything else; and the
// error-report builder, given regions inside any valid text, always gives its
// five lines.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vorn_shard/config/error_report.h"
#include "vorn_shard/config/secret_mask.h"
#include "vorn_shard/config/source_text.h"
#include "vorn_shard/config/worker_node_config.h"

namespace {

using vorn::shard::config::SecretMask;
using vorn::shard::config::SourceText;
using vorn::shard::config::WorkerNodeConfig;

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

toml::source_position position_at(const SourceText& src, std::size_t offset) {
  const SourceText::Position p = src.position(offset);
  return {static_cast<toml::source_index>(p.line), static_cast<toml::source_index>(p.column)};
}

// The report for a region from `begin` to `end` (byte offsets) must keep its
// five-line shape whatever the text around it holds.
void check_report(const SourceText& src, const SecretMask& mask, std::size_t begin, std::size_t end) {
  const toml::source_region region{position_at(src, begin), position_at(src, end), nullptr};
  const std::string report = positioned_report(src, mask, region, "fuzzed");
  if (!report.starts_with("TOML parse error at line ") || !report.ends_with("\nfuzzed\n")) abort();
  if (std::count(report.begin(), report.end(), '\n') != 5) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto loaded = WorkerNodeConfig::load_from_string(text);
  if (loaded.ok()) {
    (void)debug_string(*loaded);
  } else {
    const vorn::base::Error& e = loaded.error();
    if (e.kind() != vorn::base::ErrorKind::kInvalidInput) abort();
    const std::string message = e.to_string();
    if (message == kNotUtf8) return 0;
    if (!message.starts_with("TOML parse error at line ")) abort();
  }

  // The report builder on its own, with the mask a text that did not parse
  // gets, at the start, the middle and the end of the text.
  const SourceText src(text);
  const SecretMask mask = SecretMask::from_syntax_scan(src);
  check_report(src, mask, 0, size);
  check_report(src, mask, size / 2, size / 2 + std::min<std::size_t>(size - size / 2, 7));
  check_report(src, mask, size, size);
  return 0;
}
