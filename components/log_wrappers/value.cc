/*
 * Turns bytes into log text as a process-wide redaction mode directs: bare hex, a lone `?`, or hex
 * between angle quotes. `to_string` reads the mode once per call, so a concurrent change cannot
 * mix two forms in one result.
 */
#include "log_wrappers/value.h"

#include <atomic>

namespace log_wrappers {
namespace {

std::atomic<uint8_t> g_redact{0};

void append_hex_upper(std::string& out, std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
}

}  // namespace

// Relaxed order is enough, as the mode publishes no other data.
uint8_t redact_info_log() { return g_redact.load(std::memory_order_relaxed); }
void set_redact_info_log(uint8_t mode) { g_redact.store(mode, std::memory_order_relaxed); }

std::string to_string(const Value& v) {
  std::string out;
  switch (redact_info_log()) {
    case 0:
      out.reserve(v.bytes.size() * 2);
      append_hex_upper(out, v.bytes);
      break;
    case 1:
      out = "?";
      break;
    default:
      out = "\u2039";
      append_hex_upper(out, v.bytes);
      out += "\u203A";
  }
  return out;
}

}  // namespace log_wrappers
