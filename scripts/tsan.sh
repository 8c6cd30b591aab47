#!/usr/bin/env bash
# Builds the task pool's tests with ThreadSanitizer in a build directory of its
# own and runs them. Usage: scripts/tsan.sh [gtest arguments...]
#   BUILD_DIR  build directory (default: <repo>/build-tsan)
#   JOBS       parallel build jobs (default: 3)
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$repo/build-tsan}"
jobs="${JOBS:-3}"

# -Wno-tsan: Asio's fenced blocks use atomic_thread_fence, which the compiler
# flags under ThreadSanitizer; Asio's own locks still order its handlers.
cmake -S "$repo" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS=-fsanitize=thread -Wno-tsan" \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread \
  -DVORN_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target dwirl_test

export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}"
run=("$build/dwirl/dwirl_test" "$@")
# ThreadSanitizer cannot map its shadow memory under the wide address-space
# randomisation of recent kernels; run without it where that is allowed.
if command -v setarch >/dev/null && setarch "$(uname -m)" -R true 2>/dev/null; then
  run=(setarch "$(uname -m)" -R "${run[@]}")
fi
"${run[@]}"
