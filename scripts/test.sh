#!/usr/bin/env bash
# Sets the machine up, builds everything, runs every test with ctest, then
# runs every fuzz target for a few seconds (scripts/fuzz.sh).
#
#   scripts/test.sh                 # RelWithDebInfo build in build/default
#   scripts/test.sh asan            # ASan + UBSan build in build/asan
#   scripts/test.sh default -R Json # extra arguments go to ctest
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
preset="${1:-default}"
if [ $# -gt 0 ]; then shift; fi

"$root/scripts/setup.sh"
cd "$root"
"$root/scripts/check_layers.sh"
"$root/scripts/check_coroutines.sh"
# Benchmarks are built on request (README, "Benchmarks"): they measure, they
# test nothing, and building them took a tenth of this command.
cmake --preset "$preset" -DVORN_BUILD_BENCH="${VORN_BUILD_BENCH:-OFF}"
cmake --build --preset "$preset"
# Long stress runs carry the label "long" and run only on request.
ctest --preset "$preset" --label-exclude long -j "$(nproc)" "$@"
# Every fuzz target is built (clang, build/fuzz) and run for a few seconds,
# so none can stop building or start crashing unseen; a run of chosen tests
# (extra ctest arguments) leaves them out. Longer runs: scripts/fuzz.sh.
if [ $# -eq 0 ]; then
  FUZZ_SECONDS="${FUZZ_SECONDS:-3}" FUZZ_JOBS="$(nproc)" "$root/scripts/fuzz.sh"
fi
