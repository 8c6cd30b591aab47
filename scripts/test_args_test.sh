#!/usr/bin/env bash
# scripts/test.sh's arguments: a first one that names a preset of
# CMakePresets.json picks the build, everything else goes to ctest (so
# `test.sh -R Foo` runs the default build's tests matching Foo), and a first
# word that is neither a preset nor an option stops it with status 2 before
# setup or any build.
#
#   scripts/test_args_test.sh
#
# test.sh runs from a copy of the tree whose setup.sh, checks and fuzz.sh are
# stand-ins, with cmake and ctest stand-ins first on the PATH: each records
# its call and succeeds, so nothing is installed or built. Exit status 0:
# passed; anything else: failed.
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/script_test_lib.sh"
start_work test-args

fail() {
  echo "FAIL: $*"
  echo "---- test.sh's output"
  cat "$work/out" 2>/dev/null
  echo "---- calls"
  cat "$work/calls" 2>/dev/null
  exit 1
}

tree="$work/tree"
mkdir -p "$tree/scripts" "$work/bin"
cp "$root/scripts/test.sh" "$tree/scripts/"
cp "$root/CMakePresets.json" "$tree/"
for s in scripts/setup.sh scripts/check_layers.sh scripts/check_coroutines.sh scripts/check_links.sh \
  scripts/fuzz.sh bin/cmake bin/ctest; do
  case "$s" in scripts/*) f="$tree/$s" ;; *) f="$work/$s" ;; esac
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "${s##*/}" "$work" >"$f"
  chmod +x "$f"
done
jobs="$(nproc)"

# arguments|status|preset|what ctest is given after its fixed arguments
# (for status 2: what the message names).
cases=(
  "|0|default|"
  "asan|0|asan|"
  "debug|0|debug|"
  "-R Foo|0|default| -R Foo"
  "default -R ReadableSize|0|default| -R ReadableSize"
  "asan -R Json -j 2|0|asan| -R Json -j 2"
  # A preset's name as an option's value is the option's.
  "-R asan|0|default| -R asan"
  "asna -R Foo|2||asna is not a preset (asan debug default)"
  "Foo|2||Foo is not a preset"
)
for c in "${cases[@]}"; do
  IFS='|' read -r args want_status want_preset want_ctest <<<"$c"
  : >"$work/calls"
  status=0
  # shellcheck disable=SC2086 # the case's words are test.sh's arguments
  env -u VORN_BUILD_BENCH -u FUZZ_SECONDS PATH="$work/bin:$PATH" bash "$tree/scripts/test.sh" $args >"$work/out" 2>&1 || status=$?
  [[ "$status" -eq "$want_status" ]] || fail "\"$args\": status $status, not $want_status"
  if [[ "$want_status" -ne 0 ]]; then
    grep -qF -- "test.sh: $want_ctest" "$work/out" || fail "\"$args\": does not say: $want_ctest"
    [[ ! -s "$work/calls" ]] || fail "\"$args\": ran $(head -n 1 "$work/calls") before it stopped"
    continue
  fi
  grep -qx "setup.sh " "$work/calls" || fail "\"$args\": setup.sh was not run (alone)"
  grep -qx "cmake --preset $want_preset -DVORN_BUILD_BENCH=OFF" "$work/calls" ||
    fail "\"$args\": not configured with preset $want_preset"
  grep -qx "cmake --build --preset $want_preset" "$work/calls" || fail "\"$args\": not built with preset $want_preset"
  grep -qxF "ctest --preset $want_preset --label-exclude long -j $jobs$want_ctest" "$work/calls" ||
    fail "\"$args\": ctest not given --preset $want_preset --label-exclude long -j $jobs$want_ctest"
done
echo "PASS"
