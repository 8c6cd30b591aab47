#!/usr/bin/env bash
# Sets the machine up, builds the worker node and runs it.
#
#   scripts/run.sh                 # the whole node on this machine: the local
#                                  # peers (etcd, s3rver, placement, meta service
#                                  # feeding one demo shard), then the worker on
#                                  # ci/test-worker.toml; Ctrl-C stops both
#   scripts/run.sh config.toml     # the worker alone on that configuration, a
#                                  # path taken from where you stand; it runs in
#                                  # that folder, so the file's relative paths
#                                  # are taken from there too
#   scripts/run.sh --build-dir DIR [config.toml]
#                                  # the same from binaries already built in
#                                  # DIR: no setup, no build (the tests)
#
# For the whole node, its ports are checked first of all, before any setup or
# build: a taken one ends the script with status 2 and its name. The worker
# alone (a configuration file given) checks none: the file names its ports.
#
# Behind a pipe (`scripts/run.sh 2>&1 | tee run.log`), Ctrl-C ends the pipe's
# reader too; the stop still runs to its end: this script ignores SIGPIPE
# (and so do the worker and the stack it starts, which then keep logging into
# nothing rather than die halfway through their stop) and writes its own
# lines only while someone reads them.
set -euo pipefail
trap '' PIPE

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# Where the user stands: a configuration path is taken from here, and the
# worker alone runs here.
here="$PWD"

built=""
if [[ "${1:-}" == "--build-dir" ]]; then
  if [[ $# -lt 2 ]]; then
    echo "run.sh: --build-dir needs a folder" >&2
    exit 2
  fi
  built="$(cd "$2" && pwd)"
  shift 2
fi

if [[ $# -gt 1 ]]; then
  echo "run.sh: one configuration file at most (given: $*)" >&2
  exit 2
fi

if [[ $# -gt 0 ]]; then
  config="$1"
  # Named before the slow steps; the worker itself reports what is wrong
  # inside the file.
  if [[ ! -f "$config" ]]; then
    echo "run.sh: no configuration file $config (in $here)" >&2
    exit 2
  fi
  if [[ -z "$built" ]]; then
    "$root/scripts/setup.sh" --no-peers
    cd "$root"
    cmake --preset default
    cmake --build --preset default --target worker_node_server
    cd "$here"
  fi
  exec "${built:-$root/build/default}/src/bin/worker_node_server/worker_node_server" --config "$config"
fi

# The local stack's fixed ports and their names, as vorn_local_stack names
# them (demo_ports in testing/local_stack); the test run_sh_names_a_taken_port
# holds each in turn and checks that both name it alike.
stack_ports=(
  "9000:S3 server"
  "2379:placement service"
  "23790:etcd"
  "23800:etcd peer"
  "8520:meta service"
  "8510:worker gRPC"
  "8511:worker status"
)

# The system service that listens on port $1, when there is one, and how to
# stop it: a package's own (the machine's etcd on 2379) keeps the port from
# one boot to the next. ss gives the socket's cgroup (cgroup v2; it sees
# that of any user's socket) or else the listening process, whose cgroup
# /proc has; the system manager's services sit under /system.slice.
name_port_service() {
  local port="$1" line pid cgroup unit part parts
  command -v ss >/dev/null 2>&1 || return 0
  while IFS= read -r line; do
    pid="" cgroup=""
    [[ "$line" =~ pid=([0-9]+) ]] && pid="${BASH_REMATCH[1]}"
    [[ "$line" =~ \ cgroup:([^ ]+) ]] && cgroup="${BASH_REMATCH[1]}"
    if [[ -z "$cgroup" && -n "$pid" ]]; then
      cgroup="$(grep -o -m 1 ':/system\.slice/.*' "/proc/$pid/cgroup" 2>/dev/null || true)"
      cgroup="${cgroup#:}"
    fi
    [[ "$cgroup" == /system.slice/* ]] || continue
    unit=""
    IFS=/ read -r -a parts <<<"$cgroup"
    for part in "${parts[@]}"; do
      if [[ "$part" == *.service ]]; then unit="$part"; break; fi
    done
    [[ -n "$unit" ]] || continue
    echo "port $port is held by the system service $unit${pid:+ (pid $pid)}: stop it with" \
      "\`systemctl stop $unit\`, or for good with \`systemctl disable --now $unit\` (as root)" >&2
    return 0
  done < <(ss -Hltnpe "sport = :$port" 2>/dev/null || true)
}

# Status 2 and the port's name when one of them is taken, and the system
# service that holds it if that is what does. A bind on 127.0.0.1 as the
# stack's own check makes it (SO_REUSEADDR, so that a TIME_WAIT of the last
# run holds nothing), by perl, which every Debian has: the stack's binary
# may not be built yet.
check_ports() {
  local taken status=0
  taken="$(perl -MSocket -MErrno=EADDRINUSE -e '
    for (@ARGV) {
      my ($port, $name) = split /:/, $_, 2;
      socket(my $s, PF_INET, SOCK_STREAM, 0) or next;
      setsockopt($s, SOL_SOCKET, SO_REUSEADDR, 1);
      next if bind($s, pack_sockaddr_in($port, inet_aton("127.0.0.1")));
      if ($! == EADDRINUSE) {
        print STDERR "port $port ($name) is already in use: stop what holds it (`ss -ltnp`)\n";
        print "$port\n";
        exit 2;
      }
    }' "${stack_ports[@]}")" || status=$?
  if [[ "$status" -ne 0 && -n "$taken" ]]; then
    name_port_service "$taken"
  fi
  return "$status"
}
check_ports || exit

bin="${built:-$root/build/default}"
stack_bin="$bin/testing/local_stack/vorn_local_stack"
worker_bin="$bin/src/bin/worker_node_server/worker_node_server"
config="$root/ci/test-worker.toml"

cd "$root"
if [[ -z "$built" ]]; then
  "$root/scripts/setup.sh"
  cmake --preset default
  cmake --build --preset default --target worker_node_server vorn_local_stack
fi

run_dir="$(mktemp -d /tmp/vorn-run.XXXXXX)"
stack_pid=""
worker_pid=""

# A line on standard error, dropped when nobody reads it any more (the pipe's
# reader ended with the same Ctrl-C): the stop must not end on a write.
say() {
  printf 'run.sh: %s\n' "$*" >&2 || true
}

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
  set +e
  # A second Ctrl-C (or SIGTERM) must not cut the stop short either.
  trap '' INT TERM
  trap - EXIT
  if [[ -n "$worker_pid" ]] && kill -0 "$worker_pid" 2>/dev/null; then
    say "stopping the worker (pid $worker_pid)"
    kill -INT "$worker_pid" 2>/dev/null || true
    if ! ended_within "$worker_pid" 60; then
      say "the worker did not stop within 60 s: killing it"
      kill -KILL "$worker_pid" 2>/dev/null || true
      ended_within "$worker_pid" 10 || true
    fi
  fi
  if [[ -n "$stack_pid" ]]; then
    if kill -0 "$stack_pid" 2>/dev/null; then
      say "stopping the local stack (pid $stack_pid)"
      kill -INT "$stack_pid" 2>/dev/null || true
      if ! ended_within "$stack_pid" 30; then
        say "the local stack did not stop within 30 s: killing it"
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
  say "the local stack was not ready within 60 s"
  exit 1
fi

setsid "$worker_bin" --config "$config" &
worker_pid=$!
say "worker pid $worker_pid, local stack pid $stack_pid; Ctrl-C stops both"

status=0
wait -n "$stack_pid" "$worker_pid" || status=$?
say "a process ended by itself (status $status)"
exit "$status"
