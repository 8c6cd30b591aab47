#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in their own build directory and
# runs each for a bounded time.
#
#   scripts/fuzz.sh                  # every target, 60 s each
#   FUZZ_SECONDS=300 scripts/fuzz.sh fulmex_fst_fuzz
#
# Environment: FUZZ_SECONDS (per target, default 60), FUZZ_BUILD_DIR
# (default build/fuzz), FUZZ_JOBS (build parallelism, default 3).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$root/build/fuzz}"
seconds="${FUZZ_SECONDS:-60}"
jobs="${FUZZ_JOBS:-3}"
all_targets=(fulmex_fst_fuzz fulmex_fst_build_fuzz fulmex_termdict_fuzz fulmex_sstable_fuzz
  fulmex_columnar_fuzz)
targets=("$@")

# The build machine's packages, then clang for libFuzzer (not needed by the
# normal build, so not in the package list).
"$root/scripts/setup.sh" --no-peers
if ! command -v clang++ >/dev/null; then
  if [ "$(id -u)" -eq 0 ]; then apt-get install -y -q --no-install-recommends clang
  else sudo apt-get install -y -q --no-install-recommends clang; fi
fi

# Tests stay configured (some folders expect their test targets to exist)
# but only the fuzz targets are built.
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" \
  -DVORN_FUZZ=ON -DVORN_SANITIZE=ON -DVORN_BUILD_TESTS=ON -DVORN_BUILD_BENCH=OFF >/dev/null

if [ ${#targets[@]} -eq 0 ]; then
  # A target whose library is not part of the tree yet is skipped.
  known="$(cmake --build "$build" --target help)"
  for t in "${all_targets[@]}"; do
    if grep -q "^$t:" <<<"$known"; then targets+=("$t"); else echo "skipping $t (not configured)"; fi
  done
fi

cmake --build "$build" -j "$jobs" --target "${targets[@]}"

# Seeds: small valid inputs of each format, so the fuzzer starts inside it.
seed_dir="$build/fuzz-seeds"
mkdir -p "$seed_dir/fulmex_fst_fuzz" "$seed_dir/fulmex_fst_build_fuzz" "$seed_dir/fulmex_termdict_fuzz" \
  "$seed_dir/fulmex_sstable_fuzz" "$seed_dir/fulmex_columnar_fuzz"
hdr='\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00'
# Keys ab -> 3, ac -> 1.
printf "${hdr}"'\x00\x02\x00\x00\x63\x62\x11\x02\x01\x01\x11\x85\x02\x00\x00\x00\x00\x00\x00\x00\x1b\x00\x00\x00\x00\x00\x00\x00' \
  >"$seed_dir/fulmex_fst_fuzz/two_keys"
printf 'abc\nabd\nb\n\xff\n' >"$seed_dir/fulmex_fst_build_fuzz/keys"
# A dictionary without terms.
printf "${hdr}"'\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x12\x00\x00\x00\x00\x00\x00\x00''\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00''\x10\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x01\x00\x00\x00' \
  >"$seed_dir/fulmex_termdict_fuzz/empty"
# A table with the keys a and ab: one plain block, the terminator, the footer.
printf '\x05\x00\x00\x00\x00\x10\x61\x11\x62''\x00\x00\x00\x00''\x00\x00\x00\x00\x00\x00\x00\x00''\x0d\x00\x00\x00\x00\x00\x00\x00''\x02\x00\x00\x00\x00\x00\x00\x00''\x03\x00\x00\x00' \
  >"$seed_dir/fulmex_sstable_fuzz/two_keys"
# A columnar file of five rows with a column of every category, as the
# columnar writer wrote it.
cp "$root/fulmex/columnar/fuzz/seeds/"* "$seed_dir/fulmex_columnar_fuzz/"

status=0
for t in "${targets[@]}"; do
  bin="$(find "$build" -type f -name "$t" -perm -u+x | head -n1)"
  corpus="$build/fuzz-corpus/$t"
  mkdir -p "$corpus"
  echo "== $t for ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build/$t-" "$corpus" "$seed_dir/$t"; then
    echo "$t found a failure; see $build/$t-*"
    status=1
  fi
done
exit $status
