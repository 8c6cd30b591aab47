#!/usr/bin/env bash
# Builds the concurrency-relevant test binaries with ThreadSanitizer in a
# build directory of its own and runs each of them: the task pool (dwirl),
# the index engine's thread pool, segment bookkeeping and updater, delete queue,
# directory (locks, watcher), index writer, index writer concurrency checks
# readers, the segment merger, the global structured logger and the async
# kit the services run on (tasks, channels, locks, blocking pool).
#
# Usage: scripts/tsan.sh [gtest arguments...]
#   BUILD_DIR   build directory (default: <repo>/build-tsan)
#   JOBS        parallel build jobs (default: 3)
#   TSAN_TESTS  space-separated test targets to build and run (default: all
#               of the list below), e.g.
#               TSAN_TESTS="fulmex_index_writer_concurrency_test" scripts/tsan.sh
# Extra arguments go to every binary run, e.g. --gtest_filter=... or
# --gtest_repeat=5. Every binary runs even when an earlier one fails; the
# script exits non-zero when any of them failed (or did not build).
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$repo/build-tsan}"
jobs="${JOBS:-3}"

# target name -> binary path inside the build directory
declare -A binary=(
  [dwirl_test]=dwirl/dwirl_test
  [fulmex_directory_test]=fulmex/src/directory/fulmex_directory_test
  [fulmex_deletes_test]=fulmex/src/indexer/deletes/fulmex_deletes_test
  [fulmex_indexer_test]=fulmex/src/indexer/fulmex_indexer_test
  [fulmex_index_writer_test]=fulmex/src/indexer/index_writer/fulmex_index_writer_test
  [fulmex_index_writer_concurrency_test]=fulmex/src/indexer/index_writer/fulmex_index_writer_concurrency_test
  # The engine's thread pool and the work its workers offer to a helper.
  [fulmex_common_test]=fulmex/common/fulmex_common_test
  [fulmex_segment_writer_test]=fulmex/src/indexer/segment_writer/fulmex_segment_writer_test
  [fulmex_reader_test]=fulmex/src/reader/fulmex_reader_test
  [fulmex_merger_test]=fulmex/src/indexer/merger/fulmex_merger_test
  [log_wrappers_test]=components/log_wrappers/log_wrappers_test
  [vorn_async_test]=components/vorn_system/async/vorn_async_test
  [vorn_service_discovery_test]=components/vorn_service_discovery/election/vorn_service_discovery_test
  # Run on request only (TSAN_TESTS=vorn_fake_plax_test): Debian's gRPC and
  # protobuf are not instrumented, so every hand-off between gRPC's threads
  # reads as a race, and protobuf's map fields change layout under the
  # sanitizer (a crash unless -U__SANITIZE_THREAD__ is added).
  [vorn_fake_plax_test]=testing/fake_plax/vorn_fake_plax_test
  [vorn_shard_metrics_test]=components/vorn_shard/utils/metrics/vorn_shard_metrics_test
  [vorn_shard_frag_writer_test]=components/vorn_shard/writer/vorn_shard_frag_writer_test
  [dwirl_channel_test]=dwirl/dwirl_channel_test
  [vorn_shard_cdc_reader_test]=components/vorn_shard/cdc/vorn_shard_cdc_reader_test
  # On request: the uploader registers through gRPC with the fake meta
  # service, whose hand-offs the sanitizer cannot see (as for the fake above).
  [vorn_shard_frag_uploader_test]=components/vorn_shard/writer/vorn_shard_frag_uploader_test
  # On request too, for the same reason: the completion-queue tags it hands
  # to gRPC come back on gRPC's polling thread, unseen by the sanitizer.
  [plax_client_oracle_test]=components/plax_client/plax_client_oracle_test
  # The placement client's connection state, connector and whole client
  # talk to the fake over gRPC: on request, like the oracle's test. Its
  # retry loop runs without gRPC and is in the default list.
  [plax_client_shared_test]=components/plax_client/plax_client_shared_test
  [plax_client_connector_test]=components/plax_client/plax_client_connector_test
  [plax_client_rpc_test]=components/plax_client/plax_client_rpc_test
  [plax_client_request_test]=components/plax_client/plax_client_request_test
  # The feature gate's concurrent raises: no gRPC, in the default list.
  [plax_client_version_test]=components/plax_client/plax_client_version_test
  # On request, with its lock tests only (the sanitizer delivers SIGPROF at
  # its own points, with its own context, so the sampler cannot run under it):
  # TSAN_TESTS=vorn_status_profile_test scripts/tsan.sh \
  #   --gtest_filter='ProfileGuard*:PeriodicHeapProfile*:Symbolizer*:OneShotHeapDump*:ThreadNames*'
  [vorn_status_profile_test]=src/status_server/profile/vorn_status_profile_test
  # The CDC log's fragment writer loop: channels, ticker and select, no gRPC.
  [vorn_shard_cdc_log_frag_writer_test]=components/vorn_shard/writer/vorn_shard_cdc_log_frag_writer_test
  # On request: the shard pipeline end to end and its manager register
  # through gRPC with the fake meta service (as for the uploader above).
  [vorn_shard_writer_test]=components/vorn_shard/writer/vorn_shard_writer_test
  [vorn_shard_writer_manager_test]=components/vorn_shard/writer/vorn_shard_writer_manager_test
  # On request, without the CPU profile cases (no SIGPROF sampling under the
  # sanitizer): TSAN_TESTS=vorn_status_server_test scripts/tsan.sh \
  #   --gtest_filter='StatusQuery*:StatusServerLifecycle.Start*:StatusServerLifecycle.Dropped*:StatusRoutes.Raw*:StatusRoutes.Pipelined*:StatusRoutes.Http2*:StatusRoutes.Gzip*:StatusRoutes.Large*'
  [vorn_status_server_test]=src/status_server/vorn_status_server_test
  # The node's turns for its background tasks, and the tasks its stop ends.
  [vorn_worker_task_turns_test]=src/worker/vorn_worker_task_turns_test
  # run_blocking on the S3 client's file pool, its drops and the deaf wait.
  [vorn_common_s3_test]=components/vorn_common/vorn_common_s3_test
  # The process's end of its blocking work, in main's order.
  [worker_process_end_test]=src/bin/worker_node_server/worker_process_end_test
  [worker_process_end_bound_test]=src/bin/worker_node_server/worker_process_end_bound_test
)
default_tests="dwirl_test fulmex_directory_test fulmex_deletes_test fulmex_indexer_test
  fulmex_index_writer_test fulmex_index_writer_concurrency_test fulmex_reader_test fulmex_merger_test
  log_wrappers_test vorn_async_test"
default_tests+=" fulmex_common_test fulmex_segment_writer_test"  # offered work and the finalize helper
default_tests+=" vorn_service_discovery_test"  # the leader observer's getters and watch task
default_tests+=" vorn_shard_metrics_test vorn_shard_frag_writer_test"  # first use of the metrics, the finalize task
default_tests+=" dwirl_channel_test"  # the timestamp oracle's one-shot, channel, watch and timeout
default_tests+=" vorn_shard_cdc_reader_test"  # the reader task, its aborts and the S3 client's cancellation
default_tests+=" plax_client_request_test"  # the placement client's retry loop and its pauses
default_tests+=" plax_client_version_test"  # concurrent store heartbeats raising the feature gate
default_tests+=" vorn_shard_cdc_log_frag_writer_test"  # the fragment writer's loop, ticks and hand-over
default_tests+=" vorn_worker_task_turns_test"  # task turns, the stop's abort and wait for compactions
default_tests+=" vorn_common_s3_test worker_process_end_test worker_process_end_bound_test"  # the S3 client's file pool and the process's end
read -r -a tests <<<"$(echo ${TSAN_TESTS:-$default_tests})"
for t in "${tests[@]}"; do
  if [[ -z "${binary[$t]:-}" ]]; then
    echo "tsan.sh: unknown test target '$t' (known: ${!binary[*]})" >&2
    exit 2
  fi
done

# -Wno-tsan: Asio's fenced blocks use atomic_thread_fence, which the compiler
# flags under ThreadSanitizer; Asio's own locks still order its handlers.
# -Wno-maybe-uninitialized: with the instrumentation g++ 12 inlines
# differently and takes the moved-from payload of a std::optional (the
# segment manager's alive set) for uninitialized; the default build keeps
# the warning.
cmake -S "$repo" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS=-fsanitize=thread -Wno-tsan -Wno-maybe-uninitialized" \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread \
  -DVORN_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target "${tests[@]}"

# Asio releases the last reference of a type-erased executor (an
# any_io_executor holding a strand) after a release decrement and an acquire
# fence; ThreadSanitizer does not model fences and reports the delete as a
# race with the other thread's decrement. Only that frame is suppressed.
# Debian's gRPC, protobuf, absl and upb are not instrumented: a message
# handed between gRPC's threads (parsed on one, read in the reactor on
# another) is ordered by their own uninstrumented locks, so every such
# hand-off reads as a race. Reports with a frame in those libraries are left
# out; a race between two accesses of our own code still counts.
supp="$build/tsan.supp"
cat >"$supp" <<'SUPP'
race:boost::asio::execution::detail::shared_target_executor::~shared_target_executor
called_from_lib:libgrpc.so
called_from_lib:libgrpc++.so
called_from_lib:libgpr.so
race:^grpc::
race:grpc_event_engine
race:^absl::
race:libabsl_
race:libupb.so
race:google::protobuf::MessageLite::ParseFromZeroCopyStream
SUPP
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1} suppressions=$supp"
# ThreadSanitizer cannot map its shadow memory under the wide address-space
# randomisation of recent kernels; run without it where that is allowed.
prefix=()
if command -v setarch >/dev/null && setarch "$(uname -m)" -R true 2>/dev/null; then
  prefix=(setarch "$(uname -m)" -R)
fi

failed=()
for t in "${tests[@]}"; do
  echo "=== tsan: $t"
  if ! "${prefix[@]}" "$build/${binary[$t]}" "$@"; then
    failed+=("$t")
  fi
done
if ((${#failed[@]} > 0)); then
  echo "tsan.sh: failed: ${failed[*]}" >&2
  exit 1
fi
echo "tsan.sh: all ${#tests[@]} binaries passed"
