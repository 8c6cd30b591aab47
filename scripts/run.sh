#!/usr/bin/env bash
# Sets the machine up, builds the worker node and runs it.
#
#   scripts/run.sh                 # the whole node on this machine: the local
#                                  # peers (etcd, s3rver, placement, meta service
#                                  # feeding one demo shard), then the worker on
#                                  # ci/test-worker.toml; Ctrl-C stops both
#   scripts/run.sh config.toml     # the worker alone on that configuration
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

if [[ $# -gt 0 ]]; then
  config="$1"
  "$root/scripts/setup.sh" --no-peers
  cd "$root"
  cmake --preset default
  cmake --build --preset default --target worker_node_server
  exec "$root/build/default/src/bin/worker_node_server/worker_node_server" --config "$config"
fi

bin="$root/build/default"
stack_bin="$bin/testing/local_stack/vorn_local_stack"
worker_bin="$bin/src/bin/worker_node_server/worker_node_server"
config="$root/ci/test-worker.toml"

# A port someone holds is named before the slow steps, when the stack was built once.
if [[ -x "$stack_bin" ]]; then
  "$stack_bin" --check-ports
fi

"$root/scripts/setup.sh"
cd "$root"
cmake --preset default
cmake --build --preset default --target worker_node_server vorn_local_stack

run_dir="$(mktemp -d /tmp/vorn-run.XXXXXX)"
stack_pid=""
worker_pid=""

# True once process `pid` (a child of this shell) has ended, waiting at most
# `seconds`; the child is reaped.
ended_within() {
  local pid="$1" seconds="$2" i
  for ((i = 0; i < seconds * 5; i++)); do
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid" 2>/dev/null || true
      return 0
    fi
    sleep 0.2
  done
  return 1
}

# The worker first (SIGINT, its orderly stop), then the stack; each by its pid,
# each wait bounded, SIGKILL past the bound.
cleanup() {
  local code=$?
  trap - INT TERM EXIT
  if [[ -n "$worker_pid" ]] && kill -0 "$worker_pid" 2>/dev/null; then
    echo "run.sh: stopping the worker (pid $worker_pid)" >&2
    kill -INT "$worker_pid" 2>/dev/null || true
    if ! ended_within "$worker_pid" 60; then
      echo "run.sh: the worker did not stop within 60 s: killing it" >&2
      kill -KILL "$worker_pid" 2>/dev/null || true
      ended_within "$worker_pid" 10 || true
    fi
  fi
  if [[ -n "$stack_pid" ]]; then
    if kill -0 "$stack_pid" 2>/dev/null; then
      echo "run.sh: stopping the local stack (pid $stack_pid)" >&2
      kill -INT "$stack_pid" 2>/dev/null || true
      if ! ended_within "$stack_pid" 30; then
        echo "run.sh: the local stack did not stop within 30 s: killing it" >&2
        kill -KILL "$stack_pid" 2>/dev/null || true
        ended_within "$stack_pid" 10 || true
      fi
    fi
    # The stack leads its own process group: whatever of it is left (only
    # after a kill) goes with the group, named by the stack's pid.
    kill -KILL -- "-$stack_pid" 2>/dev/null || true
  fi
  rm -rf "$run_dir"
  exit "$code"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Own sessions: Ctrl-C reaches this script alone, which then stops the worker
# before the peers it needs.
setsid "$stack_bin" --demo --dir "$run_dir/stack" --ready-file "$run_dir/ready" &
stack_pid=$!
for ((i = 0; i < 600; i++)); do
  [[ -e "$run_dir/ready" ]] && break
  if ! kill -0 "$stack_pid" 2>/dev/null; then
    status=0
    wait "$stack_pid" || status=$?
    stack_pid=""
    exit "$status"
  fi
  sleep 0.1
done
if [[ ! -e "$run_dir/ready" ]]; then
  echo "run.sh: the local stack was not ready within 60 s" >&2
  exit 1
fi

setsid "$worker_bin" --config "$config" &
worker_pid=$!
echo "run.sh: worker pid $worker_pid, local stack pid $stack_pid; Ctrl-C stops both" >&2

status=0
wait -n "$stack_pid" "$worker_pid" || status=$?
echo "run.sh: a process ended by itself (status $status)" >&2
exit "$status"
