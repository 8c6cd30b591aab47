#!/usr/bin/env bash
# scripts/run.sh behind a pipe, stopped as a terminal's Ctrl-C stops it: one
# SIGINT to the process group that holds the script and the pipe's reader.
# The reader ends at once; the script must still stop the worker and the
# local stack, leaving no process of theirs and no listener on their ports.
#
#   scripts/run_stop_test.sh BUILD_DIR   # binaries already built there
#
# Exit status 0: passed; 77: skipped (a port of the stack is taken, or the
# binaries are missing); anything else: failed. Bounded throughout.
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:?usage: run_stop_test.sh BUILD_DIR}" && pwd)"
stack_bin="$build/testing/local_stack/vorn_local_stack"
worker_bin="$build/src/bin/worker_node_server/worker_node_server"

if [[ ! -x "$stack_bin" || ! -x "$worker_bin" ]]; then
  echo "SKIP: build vorn_local_stack and worker_node_server in $build first"
  exit 77
fi
if ! "$stack_bin" --check-ports; then
  echo "SKIP: a port of the local stack is taken (another run.sh, or a test holding it)"
  exit 77
fi

work="$(mktemp -d /tmp/vorn-run-stop.XXXXXX)"
log="$work/run.log"
leader=""
worker_pid=""
stack_pid=""

# Processes of session `sid`, one "pid comm" per line.
session_members() {
  ps -e -o sid=,pid=,comm= | awk -v sid="$1" '$1 == sid { print $2, $3 }'
}

fail() {
  echo "FAIL: $*"
  echo "---- run.log (tail)"
  tail -n 60 "$log" 2>/dev/null
  exit 1
}

# Whatever a failed run left behind goes: first by run.sh's own stop (the
# only one that knows every pid), then each group by its own leader.
finish() {
  local code=$?
  if [[ -n "$leader" ]] && kill -0 "$leader" 2>/dev/null; then
    kill -INT -- "-$leader" 2>/dev/null
    for ((i = 0; i < 750; i++)); do
      kill -0 "$leader" 2>/dev/null || break
      sleep 0.2
    done
  fi
  for g in "$leader" "$worker_pid" "$stack_pid"; do
    [[ -n "$g" ]] && kill -KILL -- "-$g" 2>/dev/null
  done
  rm -rf "$work"
  exit "$code"
}
trap finish EXIT

# Its own session, so the group signal below reaches nothing else, and
# SIGINT at its default: a shell starts its background jobs with SIGINT
# ignored, and a script cannot trap a signal it was started ignoring.
setsid env --default-signal=INT bash -c '"$0" --build-dir "$1" 2>&1 | cat >"$2"' \
  "$root/scripts/run.sh" "$build" "$log" &
leader=$!

# The stack first (etcd, s3rver, the fakes), then the worker's start.
for ((i = 0; i < 1500; i++)); do
  grep -q "Running..." "$log" 2>/dev/null && break
  kill -0 "$leader" 2>/dev/null || fail "run.sh ended before the worker ran"
  sleep 0.2
done
grep -q "Running..." "$log" || fail "the worker did not run within 300 s"
pids="$(grep -o 'worker pid [0-9]*, local stack pid [0-9]*' "$log" | head -n 1)"
worker_pid="$(awk '{ print $3 }' <<<"${pids//,/}")"
stack_pid="$(awk '{ print $7 }' <<<"${pids//,/}")"
[[ -n "$worker_pid" && -n "$stack_pid" ]] || fail "run.sh named no pids"
[[ "$(ps -o sid= -p "$leader" | tr -d ' ')" == "$leader" ]] || fail "run.sh is not in a session of its own"

kill -INT -- "-$leader"

# The worker's orderly stop (up to 60 s) and the stack's (up to 30 s).
for ((i = 0; i < 750; i++)); do
  kill -0 "$leader" 2>/dev/null || break
  sleep 0.2
done
kill -0 "$leader" 2>/dev/null && fail "run.sh did not end within 150 s of the interrupt"
wait "$leader" 2>/dev/null

left=""
for sid in "$leader" "$worker_pid" "$stack_pid"; do
  left+="$(session_members "$sid")"
done
[[ -z "$left" ]] || fail "processes left behind: $left"
"$stack_bin" --check-ports || fail "a port of the stack is still held"
echo "PASS"
