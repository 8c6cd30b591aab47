#!/usr/bin/env bash
# scripts/run.sh CONFIG typed from another folder than the repository's: the
# path is taken from where the user stands, and so are the relative paths
# inside the file (the worker runs there). The worker of the test build loads
# the file and stops at its first peer, an etcd address that refuses
# connections; a file that is not there, or a second one, ends run.sh with
# status 2 before any setup or build.
#
#   scripts/run_config_test.sh BUILD_DIR   # worker_node_server built there
#
# run.sh runs from a copy of the scripts whose build folder is BUILD_DIR and
# whose setup.sh and cmake are stand-ins that record the call and succeed, so
# the first-run path (setup, configure, build, then the worker) is the one
# taken, and nothing is installed or built. Exit status 0: passed; 77:
# skipped (the worker is not built); anything else: failed. Bounded throughout.
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:?usage: run_config_test.sh BUILD_DIR}" && pwd)"
worker_bin="$build/src/bin/worker_node_server/worker_node_server"

if [[ ! -x "$worker_bin" ]]; then
  echo "SKIP: build worker_node_server in $build first"
  exit 77
fi

source "$root/scripts/script_test_lib.sh"
start_work run-config

fail() {
  echo "FAIL: $*"
  echo "---- run.sh's output"
  cat "$work/out" 2>/dev/null
  echo "---- calls"
  cat "$work/calls" 2>/dev/null
  exit 1
}

# The copy: run.sh itself, stand-ins for setup.sh and cmake, the test build
# as its build folder.
tree="$work/tree"
mkdir -p "$tree/scripts" "$tree/build" "$work/bin"
cp "$root/scripts/run.sh" "$tree/scripts/"
ln -s "$build" "$tree/build/default"
printf '#!/bin/sh\necho "setup.sh $* (in $PWD)" >>"%s/calls"\n' "$work" >"$tree/scripts/setup.sh"
printf '#!/bin/sh\necho "cmake $* (in $PWD)" >>"%s/calls"\n' "$work" >"$work/bin/cmake"
chmod +x "$tree/scripts/setup.sh" "$work/bin/cmake"

# A port bound on 127.0.0.1 and never listened on: connections to it are
# refused, and no other test's server can be handed it meanwhile (at most
# 120 s). Its number goes into $work/port.
perl -MSocket -e '
  socket(my $s, PF_INET, SOCK_STREAM, 0) or die "socket: $!";
  bind($s, pack_sockaddr_in(0, inet_aton("127.0.0.1"))) or die "bind: $!";
  my ($port) = unpack_sockaddr_in(getsockname($s));
  open(my $f, ">", "$ARGV[0].tmp") or die; print $f "$port\n"; close $f;
  rename("$ARGV[0].tmp", $ARGV[0]) or die;
  sleep 120;' "$work/port" &
holder=$!
for ((i = 0; i < 100; i++)); do
  [[ -s "$work/port" ]] && break
  kill -0 "$holder" 2>/dev/null || fail "could not bind a port"
  sleep 0.1
done
port="$(cat "$work/port" 2>/dev/null)"
[[ -n "$port" ]] || fail "no port bound within 10 s"

# The user's folder, with the file in a subfolder of it; its data folder is
# relative too.
here="$work/elsewhere"
mkdir -p "$here/conf"
cat >"$here/conf/relative.toml" <<EOF
[s3]
endpoint = "http://127.0.0.1:9"
access_key = "AK"
secret_key = "SK"
[frag_writer]
local_data_path = "data"
index_mem_budget = "64MiB"
[server]
grpc_address = "http://127.0.0.1:1"
status_addr = ""
heartbeat_interval = "1s"
plax_addr = "http://127.0.0.1:$port"
EOF

# run.sh from the user's folder, output (both streams) into $work/out.
run() {
  rm -f "$work/calls"
  status=0
  (cd "$here" && PATH="$work/bin:$PATH" timeout -k 5 120 bash "$tree/scripts/run.sh" "$@") \
    >"$work/out" 2>&1 || status=$?
}

# 1. The first-run path: setup and build in the repository, then the worker
# in the user's folder on the file named from there.
run conf/relative.toml
[[ "$status" -eq 1 ]] || fail "run.sh conf/relative.toml ended with status $status, not the worker's 1"
grep -q "Config path=conf/relative.toml" "$work/out" || fail "the worker was not given conf/relative.toml"
grep -q "Error: failed to connect to etcd at 127.0.0.1:$port: " "$work/out" ||
  fail "the worker did not stop at the file's etcd address 127.0.0.1:$port"
[[ -d "$here/data" ]] || fail "the file's data folder \"data\" is not in the user's folder"
[[ ! -e "$tree/data" ]] || fail "the file's data folder was made in the repository"
expected="setup.sh --no-peers (in $here)
cmake --preset default (in $tree)
cmake --build --preset default --target worker_node_server (in $tree)"
[[ "$(cat "$work/calls" 2>/dev/null)" == "$expected" ]] || fail "setup and build were not called as expected"

# 2. The same from a build folder: no setup, no build.
rm -rf "$here/data"
run --build-dir "$build" conf/relative.toml
[[ "$status" -eq 1 ]] || fail "run.sh --build-dir ... conf/relative.toml ended with status $status"
grep -q "Error: failed to connect to etcd at 127.0.0.1:$port: " "$work/out" || fail "--build-dir: the file was not loaded"
[[ -d "$here/data" ]] || fail "--build-dir: the data folder is not in the user's folder"
[[ ! -e "$work/calls" ]] || fail "--build-dir ran setup or build"

# 3. What run.sh refuses itself, before any setup or build.
cases=(
  "run.sh: no configuration file relative.toml (in $here)|relative.toml"
  "run.sh: one configuration file at most (given: conf/relative.toml conf/relative.toml)|conf/relative.toml conf/relative.toml"
)
for c in "${cases[@]}"; do
  want="${c%%|*}"
  read -r -a args <<<"${c#*|}"
  run "${args[@]}"
  [[ "$status" -eq 2 ]] || fail "run.sh ${args[*]} ended with status $status, not 2"
  [[ "$(cat "$work/out")" == "$want" ]] || fail "run.sh ${args[*]} did not say: $want"
  [[ ! -e "$work/calls" ]] || fail "run.sh ${args[*]} went on to setup or build"
done
echo "PASS"
