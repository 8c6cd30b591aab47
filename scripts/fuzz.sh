#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) in their own build
# directory and runs each for a bounded time. Fails when a target does not
# build or a fuzzer finds a crash, a leak or a broken invariant.
#
#   scripts/fuzz.sh                  # every target, 60 s each
#   FUZZ_SECONDS=300 scripts/fuzz.sh fulmex_fst_fuzz
#   scripts/fuzz.sh --compile-only   # clang checks every target's sources
#
# --compile-only is the test command's guard on the clang build: it runs
# clang's front end (-fsyntax-only, so every error and warning the build
# would stop on) over every source of ours that any fuzz target in the build
# needs (not protoc's output), without code generation or linking, and stops
# on the first diagnostic or on a fuzz target this script does not list.
# What it leaves out (code generation and the link) is what the test build's
# g++ replay targets do with the same sources and libraries.
#
# Environment: FUZZ_SECONDS (per target, default 60), FUZZ_BUILD_DIR
# (default build/fuzz), FUZZ_JOBS (build parallelism, default 3).
# Findings are written to $FUZZ_BUILD_DIR/<target>-crash-*; the corpus each
# target grows is kept in $FUZZ_BUILD_DIR/fuzz-corpus/<target>.
set -euo pipefail

compile_only=false
if [ "${1:-}" = --compile-only ]; then
  compile_only=true
  shift
fi
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$root/build/fuzz}"
seconds="${FUZZ_SECONDS:-60}"
jobs="${FUZZ_JOBS:-3}"

# Every target and the committed seed folder it starts from (relative to the
# repository root). The test build replays the same folders.
declare -A seed_folder=(
  [fulmex_fst_fuzz]=fulmex/fulmex-fst/fuzz/seeds/fulmex_fst_fuzz
  [fulmex_fst_build_fuzz]=fulmex/fulmex-fst/fuzz/seeds/fulmex_fst_build_fuzz
  [fulmex_termdict_fuzz]=fulmex/src/termdict/fuzz_seeds
  [fulmex_sstable_fuzz]=fulmex/sstable/fuzz/seeds
  [fulmex_columnar_fuzz]=fulmex/columnar/fuzz/seeds
  [fulmex_index_meta_fuzz]=fulmex/src/index/fuzz/seeds
  [fulmex_managed_paths_fuzz]=fulmex/src/directory/fuzz/seeds
  [vorn_shard_config_fuzz]=components/vorn_shard/config/testdata
  [vorn_grpc_decode_fuzz]=components/vorn_grpc/codec/fuzz/seeds
  [vorn_json_table_info_fuzz]=components/vorn_grpc/zedo_types/fuzz/seeds
  [vorn_common_s3_xml_fuzz]=components/vorn_common/fuzz/seeds
  [vorn_shard_frag_meta_fuzz]=components/vorn_shard/utils/s3/fuzz/seeds
  [vorn_shard_backend_url_fuzz]=components/vorn_shard/backend/fuzz/seeds
  [vorn_shard_deleted_set_fuzz]=components/vorn_shard/utils/deleted_set/fuzz/seeds
  [vorn_shard_cdc_record_fuzz]=components/vorn_shard/cdc/fuzz/seeds
  [zedo_row_fuzz]=components/zedo_query_datatype/fuzz/seeds/row
  [zedo_datum_fuzz]=components/zedo_query_datatype/fuzz/seeds/datum
  [zedo_json_fuzz]=components/zedo_query_datatype/fuzz/seeds/json
  [zedo_decimal_fuzz]=components/zedo_query_datatype/fuzz/seeds/decimal
  [vorn_import_records_fuzz]=components/vorn_import/fuzz/seeds
  [plax_get_members_response_fuzz]=components/proto_wire/fuzz/seeds/plax_get_members_response_fuzz
  [plax_tso_response_fuzz]=components/proto_wire/fuzz/seeds/plax_tso_response_fuzz
  [plax_region_heartbeat_response_fuzz]=components/proto_wire/fuzz/seeds/plax_region_heartbeat_response_fuzz
  [plax_report_buckets_response_fuzz]=components/proto_wire/fuzz/seeds/plax_report_buckets_response_fuzz
  [plax_token_buckets_response_fuzz]=components/proto_wire/fuzz/seeds/plax_token_buckets_response_fuzz
  [plax_unary_answers_fuzz]=components/proto_wire/fuzz/seeds/plax_unary_answers_fuzz
)
all_targets=(fulmex_fst_fuzz fulmex_fst_build_fuzz fulmex_termdict_fuzz fulmex_sstable_fuzz
  fulmex_columnar_fuzz fulmex_index_meta_fuzz fulmex_managed_paths_fuzz vorn_shard_config_fuzz
  vorn_grpc_decode_fuzz vorn_json_table_info_fuzz vorn_common_s3_xml_fuzz vorn_shard_frag_meta_fuzz
  vorn_shard_backend_url_fuzz)
all_targets+=(plax_get_members_response_fuzz plax_tso_response_fuzz
  plax_region_heartbeat_response_fuzz plax_report_buckets_response_fuzz plax_token_buckets_response_fuzz
  plax_unary_answers_fuzz)
all_targets+=(zedo_row_fuzz zedo_datum_fuzz zedo_json_fuzz zedo_decimal_fuzz)
all_targets+=(vorn_import_records_fuzz)
all_targets+=(vorn_shard_deleted_set_fuzz)
all_targets+=(vorn_shard_cdc_record_fuzz)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")
for t in "${targets[@]}"; do
  [ -n "${seed_folder[$t]:-}" ] || { echo "fuzz.sh: unknown target $t" >&2; exit 2; }
done

# The build machine's packages, with clang, its libFuzzer and sanitizer
# runtimes and the symbolizer for readable stack traces: the "fuzz:" lines
# of packages.txt, which the normal build does not need.
"$root/scripts/setup.sh" --no-peers --fuzz

# Tests and benchmarks are left out: only the fuzz targets and the libraries
# they link are built. -O1 with line tables is what sanitizers are meant to
# run at: it halves the build and keeps every frame of a report readable.
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" \
  -DVORN_FUZZ=ON -DVORN_SANITIZE=ON -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_BENCH=OFF >/dev/null

if $compile_only; then
  # Every fuzz target the build defines must be listed above, or it would
  # be neither checked nor run.
  mapfile -t defined < <(ninja -C "$build" -t targets all |
    sed -n 's|^\([^:]*_fuzz\): CXX_EXECUTABLE_LINKER__.*|\1|p' | xargs -n1 basename | sort -u)
  for t in "${defined[@]}"; do
    [ -n "${seed_folder[$t]:-}" ] || { echo "fuzz.sh: the build defines $t, which this script does not list" >&2; exit 1; }
  done
  # What must exist before a target's sources compile (the generated
  # protobuf sources) first: ninja's order-only step of each target.
  ninja -C "$build" -j "$jobs" "${defined[@]/#/cmake_object_order_depends_target_}" >/dev/null
  started=$(date +%s)
  # Sources generated into the build folder (protoc's) are left out: they
  # are not ours to keep building under clang, and took a ninth of the check.
  ninja -C "$build" -t commands "${defined[@]}" | grep -e ' -c ' | grep -v -e " -c $build/[^ ]*/gen/" |
    sort -u >"$build/compile-only.commands"
  echo "fuzz: clang checks the $(wc -l <"$build/compile-only.commands") sources of ${#defined[@]} fuzz targets"
  if ! (cd "$build" && tr '\n' '\0' <compile-only.commands |
      xargs -0 -P "$jobs" -I{} bash -c '{} -fsyntax-only || exit 255'); then
    echo "fuzz: clang does not build every fuzz target (diagnostics above)" >&2
    exit 1
  fi
  echo "fuzz: clang takes every fuzz target's sources ($(( $(date +%s) - started ))s)"
  exit 0
fi

cmake --build "$build" -j "$jobs" --target "${targets[@]}"

# Seeds: small valid inputs of each format, so the fuzzer starts inside it.
seed_dir="$build/fuzz-seeds"
rm -rf "$seed_dir"
for t in "${all_targets[@]}"; do
  mkdir -p "$seed_dir/$t"
  if [ "${seed_folder[$t]}" != - ]; then cp "$root/${seed_folder[$t]}/"* "$seed_dir/$t/"; fi
done
# The sample configuration too, and the configuration target's own seeds
# (the folder above holds the tests' files).
cp "$root/ci/test-worker.toml" "$root/components/vorn_shard/config/fuzz/seeds/"* "$seed_dir/vorn_shard_config_fuzz/"

# A crash, a sanitizer report, a leak, a timeout or an out-of-memory stops the
# target's run with a non-zero status and leaves the input behind.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
failed=()
for t in "${targets[@]}"; do
  bin="$(find "$build" -type f -name "$t" -perm -u+x | head -n1)"
  corpus="$build/fuzz-corpus/$t"
  mkdir -p "$corpus"
  echo "== $t for ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build/$t-" "$corpus" "$seed_dir/$t"; then
    echo "$t found a failure; see $build/$t-*"
    failed+=("$t")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failures in ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} targets ran ${seconds}s each without a finding"
