#!/usr/bin/env bash
# Sets the machine up, builds everything, runs every test with ctest. Every
# fuzz target is built with the tests and replays its seeds as a test
# ("<target>_replay"); fuzzing itself is scripts/fuzz.sh, a second (clang)
# build, run here only when FUZZ_SECONDS is set; clang checks the fuzz
# targets' sources every time (scripts/fuzz.sh --compile-only).
#
#   scripts/test.sh                 # RelWithDebInfo build in build/default
#   scripts/test.sh asan            # ASan + UBSan build in build/asan
#   scripts/test.sh -R Json         # arguments after the preset go to ctest
#   scripts/test.sh asan -R Json    # (the preset is "default" when none is
#                                   # named first)
#   FUZZ_SECONDS=3 scripts/test.sh  # then every fuzz target for 3 s
#
# The presets are those of CMakePresets.json (default, debug, asan).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
preset=default
presets="$(sed -n 's/.*"name": *"\([^"]*\)".*/\1/p' "$root/CMakePresets.json" | sort -u | tr '\n' ' ')"
if [ $# -gt 0 ]; then
  case " $presets " in
    *" $1 "*) preset="$1" && shift ;;
    *)
      # Every ctest argument is an option or an option's value, so a first
      # word that is neither a preset nor an option is a misspelt preset:
      # said now, not after the build.
      case "$1" in
        -*) ;;
        *) echo "test.sh: $1 is not a preset (${presets% }) nor a ctest option" >&2 && exit 2 ;;
      esac
      ;;
  esac
fi

"$root/scripts/setup.sh"
cd "$root"
"$root/scripts/check_layers.sh"
"$root/scripts/check_coroutines.sh"
# Every relative link and file path of README.md and docs/ resolves.
"$root/scripts/check_links.sh"
# The fuzz targets are clang's to build, and the replay targets below build
# them with g++ only: clang's front end over their sources keeps the fuzz
# build from breaking unseen.
FUZZ_JOBS="$(nproc)" "$root/scripts/fuzz.sh" --compile-only
# Benchmarks are built on request (docs/benchmarks.md): they measure, they
# test nothing, and building them took a tenth of this command.
cmake --preset "$preset" -DVORN_BUILD_BENCH="${VORN_BUILD_BENCH:-OFF}"
cmake --build --preset "$preset"
# Long stress runs carry the label "long" and run only on request.
ctest --preset "$preset" --label-exclude long -j "$(nproc)" "$@"
# Fuzzing on request: the clang build it needs cost a third of this command.
if [ $# -eq 0 ] && [ -n "${FUZZ_SECONDS:-}" ]; then
  FUZZ_SECONDS="$FUZZ_SECONDS" FUZZ_JOBS="$(nproc)" "$root/scripts/fuzz.sh"
fi
