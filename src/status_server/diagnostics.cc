/*
 * Builds the answers of the diagnostic routes; symbol lookup is the only one with real work. A
 * lookup body is split at "+", each piece is parsed to an address, and the address is resolved
 * through one process-wide symbolizer. That symbolizer is created at most once, by the warm-up or
 * the first lookup that needs it, and is used only under its mutex.
 */
#include "status_server/diagnostics.h"

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/log.h"
#include "status_server/profile/symbolizer.h"
#include "text/utf8.h"

namespace vorn::status_server {

namespace {

spdlog::logger& log() { return base::log::target("vorn::status_server"); }

// Without `with_length` no length header is added here; the HTTP/1.1 writer then sets it from the
// body size.
Response text_response(std::string body, bool with_length) {
  Response r = make_response(200, std::move(body));
  r.headers.push_back(Header{"Content-Type", "text/plain"});
  r.headers.push_back(Header{"X-Content-Type-Options", "nosniff"});
  if (with_length) r.headers.push_back(Header{"Content-Length", std::to_string(r.body.size())});
  return r;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The process's symbolizer, made on first lookup and shared under one lock:
// its file handles are not safe for two threads at once.
struct SharedSymbolizer {
  std::mutex mu;
  std::unique_ptr<profile::Symbolizer> symbolizer;
  bool tried = false;
};

SharedSymbolizer& shared_symbolizer() {
  // Never destroyed, so a lookup still running at process exit finds the mutex intact.
  static SharedSymbolizer* s = new SharedSymbolizer();
  return *s;
}

// The symbolizer, built on first use. Precondition: `shared.mu` held.
profile::Symbolizer* symbolizer_locked(SharedSymbolizer& shared) {
  if (!shared.tried) {
    // Set before the attempt, so a failure is final: one warning is logged, and later calls get
    // null without trying again.
    shared.tried = true;
    auto made = profile::Symbolizer::for_current_process();
    if (made.ok()) {
      shared.symbolizer = std::move(made).value();
    } else {
      log().warn("symbol lookup is unavailable: {}", made.error().to_string());
    }
  }
  return shared.symbolizer.get();
}

}  // namespace

void warm_up_symbolizer() {
  SharedSymbolizer& shared = shared_symbolizer();
  std::lock_guard<std::mutex> lock(shared.mu);
  (void)symbolizer_locked(shared);
}

Response get_cmdline(const std::string& cmdline) { return text_response(cmdline, false); }

Response get_symbol_count() { return text_response("num_symbols: 1\n", true); }

std::optional<uint64_t> parse_symbol_address(std::string_view piece) {
  while (piece.starts_with("0x")) piece.remove_prefix(2);
  if (piece.starts_with("+")) piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : piece) {
    int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    // Another digit would shift set bits out. Leading zeros cost nothing, but a 17th significant
    // digit is refused. For "0x1f", v goes from 1 to 1 * 16 + 15 = 31.
    if (v > (UINT64_MAX >> 4)) return std::nullopt;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  return v;
}

std::optional<Response> get_symbol(const std::string& body) {
  if (!system::text::is_valid_utf8(body)) return std::nullopt;
  std::string out;
  SharedSymbolizer& shared = shared_symbolizer();
  std::string_view rest = body;
  for (;;) {
    size_t plus = rest.find('+');
    std::string_view piece = rest.substr(0, plus);
    // A piece that does not parse counts as address 0, and both are skipped without an output
    // line. The answer can thus have fewer lines than the body has pieces.
    uint64_t addr = parse_symbol_address(piece).value_or(0);
    if (addr == 0) {
      log().info("invalid addr={}", addr);
    } else {
      std::vector<std::string> names;
      {
        // Taken per address, so a long body lets other lookups in between. The names are copied
        // out before the lock is released.
        std::lock_guard<std::mutex> lock(shared.mu);
        if (profile::Symbolizer* sym = symbolizer_locked(shared)) {
          for (const profile::SymbolFrame& f : sym->frames(static_cast<uintptr_t>(addr))) {
            names.push_back(f.function.empty() ? std::string("<unknown>") : f.function);
          }
          if (names.empty()) {
            auto name = sym->function_name(static_cast<uintptr_t>(addr));
            if (name) names.push_back(name->empty() ? std::string("<unknown>") : *name);
          }
        }
      }
      if (names.empty()) {
        log().info("can't resolve mapped addr={:#x}", addr);
        out += fmt::format("{:#x} ??\n", addr);
      } else {
        // Several names share one line, such as "0x1f a--b".
        out += fmt::format("{:#x} ", addr);
        for (size_t i = 0; i < names.size(); ++i) {
          if (i > 0) out += "--";
          out += names[i];
        }
        out += "\n";
      }
    }
    // The last piece has no "+" after it. An empty body is one empty piece and gives a 200 with an
    // empty text.
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  return text_response(std::move(out), true);
}

std::string get_malloc_stats() { return std::string(); }

Response compact_range_operator() {
  return make_response(404, "This operative command only applies for meta service node");
}

}  // namespace vorn::status_server
