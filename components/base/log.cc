/*
 * Keeps one process-wide registry of named spdlog loggers and sets their levels from a list of
 * directives, each a target prefix with a level. A logger gets its level when first requested;
 * each later change of the list re-resolves the existing loggers under the exclusive lock, so
 * references handed out earlier follow the new filter. The loggers share one distributing sink,
 * and replacing what lies beneath it redirects them all.
 */
#include "base/log.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace vorn::base::log {
namespace {

struct Directive {
  std::string target;  // empty: the default level
  spdlog::level::level_enum level;
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  return std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v",
                                                     spdlog::pattern_time_type::utc);
}

struct State {
  // Shared for the lookups every log call site makes, exclusive for changes.
  std::shared_mutex mu;
  std::vector<Directive> directives{{"", spdlog::level::info}};
  // The transparent comparator lets a string_view be looked up without building a string. Entries
  // are never erased, which keeps the references returned by target() valid.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sink = [] {
    auto dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
    dist->add_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    dist->set_formatter(make_formatter());
    return dist;
  }();
};

State& state() {
  static State* s = new State();  // never destroyed: loggers outlive static teardown
  return *s;
}

// Matches whole "::" segments, not bare text: "vorn" covers "vorn" and "vorn::base" but not
// "vornado". An empty prefix covers everything.
bool covers(std::string_view prefix, std::string_view target) {
  if (prefix.empty()) return true;
  if (target.size() < prefix.size() || target.substr(0, prefix.size()) != prefix) return false;
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

// The longest covering directive wins. With "" at info, "vorn" at warn and "vorn::base" at debug,
// "vorn::base::log" resolves to debug, "vorn::meta" to warn and "other" to info.
spdlog::level::level_enum resolve(const std::vector<Directive>& ds, std::string_view target) {
  spdlog::level::level_enum level = spdlog::level::off;
  size_t best = 0;
  bool found = false;
  for (const auto& d : ds) {
    if (!covers(d.target, target)) continue;
    // On equal length the later directive wins, so "vorn=info,vorn=debug" ends at debug.
    if (!found || d.target.size() >= best) {
      best = d.target.size();
      level = d.level;
      found = true;
    }
  }
  // Names that no directive covers get info, not off: a filter of just "vorn=debug" leaves the
  // other targets at info.
  return found ? level : spdlog::level::info;
}

bool parse_level(std::string_view word, spdlog::level::level_enum* out) {
  static const std::pair<std::string_view, spdlog::level::level_enum> kWords[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},
      {"info", spdlog::level::info},   {"warn", spdlog::level::warn},
      {"error", spdlog::level::err},   {"off", spdlog::level::off},
  };
  for (const auto& [w, l] : kWords) {
    if (word.size() != w.size()) continue;
    bool eq = true;
    for (size_t i = 0; i < w.size(); ++i) {
      char c = word[i];
      // Folds ASCII upper case, so "WARN" matches. "warning" does not, because lengths were
      // compared first.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != w[i]) { eq = false; break; }
    }
    if (eq) { *out = l; return true; }
  }
  return false;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The caller must hold the exclusive lock, since this walks both the directives and the logger
// map.
void relevel_locked(State& s) {
  for (auto& [name, logger] : s.loggers) logger->set_level(resolve(s.directives, name));
}

}  // namespace

void init_from_env() {
  const char* v = std::getenv(kFilterEnvVar);
  // A variable that is set but empty counts as unset.
  set_filter(v && *v ? v : "info");
}

void set_filter(std::string_view text) {
  std::vector<Directive> ds;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view part = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (part.empty()) continue;
    spdlog::level::level_enum level;
    size_t eq = part.find('=');
    // Without "=", a level word sets the default and any other word names a target.
    // "warn,vorn::base=debug,fulmex" gives default warn, vorn::base at debug and fulmex at trace.
    if (eq == std::string_view::npos) {
      if (parse_level(part, &level)) ds.push_back({"", level});
      // A bare target without a level turns everything on for it.
      else ds.push_back({std::string(part), spdlog::level::trace});
      continue;
    }
    // An unknown level drops this one directive and parsing goes on. An empty target, as in
    // "=warn", sets the default level.
    if (parse_level(trim(part.substr(eq + 1)), &level)) {
      ds.push_back({std::string(trim(part.substr(0, eq))), level});
    }
  }
  auto& s = state();
  std::lock_guard lock(s.mu);
  // Replaces the whole list, including entries added by set_target_level and set_target_default.
  s.directives = std::move(ds);
  relevel_locked(s);
}

void set_target_level(std::string_view target, spdlog::level::level_enum level) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  // Removes only entries with exactly this name; a longer one such as "vorn::base" still overrides
  // a new level for "vorn".
  std::erase_if(s.directives, [&](const Directive& d) { return d.target == target; });
  s.directives.push_back({std::string(target), level});
  relevel_locked(s);
}

void set_target_default(std::string_view target, spdlog::level::level_enum level) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  // Only a directive for the same name prevents the default. A broader one does not: after the
  // filter "vorn=debug", a default of warn for "vorn::base" is added and wins there by length.
  if (std::any_of(s.directives.begin(), s.directives.end(), [&](const Directive& d) { return d.target == target; })) {
    return;
  }
  s.directives.push_back({std::string(target), level});
  relevel_locked(s);
}

spdlog::logger& target(std::string_view name) {
  auto& s = state();
  {
    std::shared_lock lock(s.mu);
    auto it = s.loggers.find(name);
    if (it != s.loggers.end()) return *it->second;
  }
  std::lock_guard lock(s.mu);
  // Searched again because another thread may have added the logger between the release of the
  // shared lock and the grant of the exclusive one.
  auto it = s.loggers.find(name);
  if (it == s.loggers.end()) {
    auto logger = std::make_shared<spdlog::logger>(std::string(name), s.sink);
    logger->set_level(resolve(s.directives, name));
    it = s.loggers.emplace(std::string(name), std::move(logger)).first;
  }
  return *it->second;
}

// Resolves from the directives alone, so asking for a level does not create a logger.
spdlog::level::level_enum level_of(std::string_view name) {
  auto& s = state();
  std::shared_lock lock(s.mu);
  return resolve(s.directives, name);
}

void set_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  // A null sink restores output to stderr.
  if (!sink) sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  s.sink->set_sinks({std::move(sink)});
  // The distributing sink passes its formatter on to the sinks it holds at that moment, so this
  // must follow set_sinks or the new sink would keep its own format.
  s.sink->set_formatter(make_formatter());
}

// Needs no lock: the sink pointer is set once at construction and never reassigned, and the sink
// has its own mutex.
void flush() { state().sink->flush(); }

}  // namespace vorn::base::log
