// Logging facade: one named spdlog logger per log target.
//
// A log target is a module path such as "vorn_shard::writer::frag_uploader" or
// "fulmex::indexer::segment_updater". The level of a target comes from the
// filter: comma-separated directives "level" (the default) or
// "target=level"; a target takes the level of the longest directive that is a
// whole-segment prefix of it ("fulmex" covers "fulmex::indexer", not
// "fulmexfoo"). The filter is read from the environment variable VORN_LOG by
// `init_from_env`; unset means "info".
//
// Every logger writes to one shared sink (standard error by default), in the
// format "time level target message". Loggers are created on first use and
// live until process exit; the returned reference stays valid forever.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace vorn::base::log {

inline constexpr const char* kFilterEnvVar = "VORN_LOG";

// Reads VORN_LOG (or "info" when unset or empty) and applies it as the filter.
void init_from_env();

// Replaces the filter. Unknown level words are ignored, as are empty directives.
void set_filter(std::string_view directives);

// Pins `target` to `level`, replacing any directive for exactly that target;
// a directive for a longer path below it still applies to that path.
void set_target_level(std::string_view target, spdlog::level::level_enum level);

// Sets `target` to `level` only where the filter has no directive naming
// exactly that target: a level the user wrote for the target wins over this
// built-in default. As with the directives, a longer path below `target`
// that has a directive of its own keeps it.
void set_target_default(std::string_view target, spdlog::level::level_enum level);

// The logger of a target, made on first use. Thread-safe; lookups of an
// existing logger take only a shared lock, so call sites may ask every time.
spdlog::logger& target(std::string_view name);

// The level a target currently resolves to (for tests and diagnostics).
spdlog::level::level_enum level_of(std::string_view name);

// Sends every logger's output to `sink` instead of standard error (tests use
// this to capture lines); nullptr restores standard error.
void set_sink(std::shared_ptr<spdlog::sinks::sink> sink);

// Writes out whatever the shared sink still holds (a process that ends
// without running its destructors calls this last).
void flush();

}  // namespace vorn::base::log
