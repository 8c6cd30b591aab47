#!/usr/bin/env bash
# Sets the machine up, builds everything, runs every test with ctest. Every
# fuzz target is built with the tests and replays its seeds as a test
# ("<target>_replay"); fuzzing itself is scripts/fuzz.sh, a second (clang)
# build, run here only when FUZZ_SECONDS is set; clang checks the fuzz
# targets' sources every time (scripts/fuzz.sh --compile-only).
#
#   scripts/test.sh                 # RelWithDebInfo build in build/default
#   scripts/test.sh asan            # ASan + UBSan build in build/asan
#   scripts/test.sh default -R Json # extra arguments go to ctest
#   FUZZ_SECONDS=3 scripts/test.sh  # then every fuzz target for 3 s
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
preset="${1:-default}"
if [ $# -gt 0 ]; then shift; fi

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
