#!/usr/bin/env bash
# Sets the machine up, builds everything and runs every test with ctest.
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
cmake --preset "$preset"
cmake --build --preset "$preset"
# Long stress runs and fuzzers carry the label "long" and run only on request.
ctest --preset "$preset" --label-exclude long -j "$(nproc)" "$@"
