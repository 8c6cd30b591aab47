#!/usr/bin/env bash
# scripts/run.sh on a machine where one of the whole node's ports is taken:
# it must end with status 2 and the port's name before any setup or build
# step, both in this tree (built) and in a fresh copy of the scripts with
# nothing built, as on a first run. Every port of its list is held in turn (a
# listener on 127.0.0.1), and the local stack of the test build must name each
# the same way, so the two lists cannot drift apart. When what holds a port
# is a system service (the machine's own etcd on 2379), run.sh also names the
# service and how to stop it; ss is a stand-in that reports the held port as
# that service's, as the real one does on a machine with systemd.
#
#   scripts/run_ports_test.sh BUILD_DIR   # the stack built there
#
# The setup and build tools are stand-ins that record a call and fail, so a
# run.sh that went on would install and build nothing. Exit status 0:
# passed; 77: skipped (a port is taken already, or the stack is not built);
# anything else: failed. Bounded throughout.
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:?usage: run_ports_test.sh BUILD_DIR}" && pwd)"
stack_bin="$build/testing/local_stack/vorn_local_stack"

if [[ ! -x "$stack_bin" ]]; then
  echo "SKIP: build vorn_local_stack in $build first"
  exit 77
fi
if ! "$stack_bin" --check-ports; then
  echo "SKIP: a port of the local stack is taken (another run.sh, or a test holding it)"
  exit 77
fi

source "$root/scripts/script_test_lib.sh"
start_work run-ports

fail() {
  echo "FAIL: $*"
  exit 1
}

# The port list as run.sh has it.
eval "$(sed -n '/^stack_ports=(/,/^)/p' "$root/scripts/run.sh")"
declare -p stack_ports >/dev/null 2>&1 || fail "run.sh lists no ports (stack_ports)"
[[ ${#stack_ports[@]} -eq 7 ]] || fail "run.sh lists ${#stack_ports[@]} ports, the local stack 7"

# Stand-ins for every tool setup.sh and the build would call first.
fake="$work/bin"
mkdir -p "$fake"
for tool in cmake ninja apt-get sudo dpkg-query npm node; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\nexit 97\n' "$tool" "$work" >"$fake/$tool"
  chmod +x "$fake/$tool"
done
# ss: the listeners of "sport = :PORT" as $work/ss.PORT has them, in the shape
# of `ss -Hltnpe`; none for a port without that file.
printf '#!/bin/bash\nfor a in "$@"; do\n  case "$a" in "sport = :"*) cat "%s/ss.${a#sport = :}" 2>/dev/null ;; esac\ndone\n' \
  "$work" >"$fake/ss"
chmod +x "$fake/ss"

# A listener on 127.0.0.1:$1 until killed (at most 120 s); its pid in $holder.
hold() {
  rm -f "$work/held"
  perl -MSocket -e '
    socket(my $s, PF_INET, SOCK_STREAM, 0) or die "socket: $!";
    setsockopt($s, SOL_SOCKET, SO_REUSEADDR, 1);
    bind($s, pack_sockaddr_in($ARGV[0], inet_aton("127.0.0.1"))) or die "bind $ARGV[0]: $!";
    listen($s, 5) or die "listen: $!";
    open(my $f, ">", $ARGV[1]) or die; close $f;
    sleep 120;' "$1" "$work/held" &
  holder=$!
  for ((i = 0; i < 100; i++)); do
    [[ -e "$work/held" ]] && return 0
    kill -0 "$holder" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# A fresh clone as far as run.sh can tell: its scripts, no build folder.
fresh="$work/fresh"
mkdir -p "$fresh/scripts" "$fresh/ci"
cp "$root/scripts/run.sh" "$root/scripts/setup.sh" "$root/scripts/packages.txt" "$fresh/scripts/"
cp "$root/ci/test-worker.toml" "$fresh/ci/"

mkdir -p "$work/elsewhere"
# run.sh of both trees with the port held: status 2, $1 on standard error,
# nothing else done.
expect_run() {
  local tree status what
  for tree in "$root" "$fresh"; do
    status=0
    (cd "$work/elsewhere" && PATH="$fake:$PATH" timeout -k 5 60 bash "$tree/scripts/run.sh") \
      >"$work/out" 2>"$work/err" || status=$?
    what="run.sh of $tree with port $port held"
    [[ "$status" -eq 2 ]] || fail "$what ended with status $status: $(cat "$work/err")"
    [[ "$(cat "$work/err")" == "$1" ]] || fail "$what said: $(cat "$work/err")"
    [[ ! -s "$work/out" ]] || fail "$what wrote: $(cat "$work/out")"
    [[ ! -e "$work/calls" ]] || fail "$what went on to setup or build: $(cat "$work/calls")"
    [[ ! -e "$fresh/build" ]] || fail "$what made a build folder"
  done
}

session=/user.slice/user-1000.slice/session-2.scope
for entry in "${stack_ports[@]}"; do
  port="${entry%%:*}"
  name="${entry#*:}"
  want="port $port ($name) is already in use: stop what holds it (\`ss -ltnp\`)"
  hold "$port" || fail "could not hold port $port"

  # Held by a process of a user's session, not a service: the port alone.
  echo "LISTEN 0 5 127.0.0.1:$port 0.0.0.0:* users:((\"perl\",pid=$holder,fd=3)) ino:1 sk:1 cgroup:$session <->" \
    >"$work/ss.$port"
  expect_run "$want"

  # Held by the machine's etcd: the port, then the service and how to stop
  # it, once; with its pid where ss shows it (another user's, to root only);
  # the system's service, not a user's own.
  if [[ "$port" == 2379 ]]; then
    etcd="cgroup:/system.slice/etcd.service"
    user_service="cgroup:/user.slice/user-1000.slice/user@1000.service/app.slice/etcd.service"
    services=(
      # the listeners on 127.0.0.1 and ::1|what names the service
      "users:((\"etcd\",pid=$holder,fd=7)) ino:2 sk:2 $etcd <->|users:((\"etcd\",pid=$holder,fd=8)) ino:3 sk:3 $etcd <->| (pid $holder)"
      "uid:108 ino:2 sk:2 $etcd <->|uid:108 ino:3 sk:3 $etcd <->|"
      "users:((\"etcd\",pid=1,fd=7)) uid:1000 ino:2 sk:2 $user_service <->|users:((\"etcd\",pid=$holder,fd=7)) ino:3 sk:3 $etcd/payload <->| (pid $holder)"
    )
    for s in "${services[@]}"; do
      IFS='|' read -r v4 v6 pid_part <<<"$s"
      printf 'LISTEN 0 5 127.0.0.1:%s 0.0.0.0:* %s\nLISTEN 0 5 [::1]:%s [::]:* %s\n' "$port" "$v4" "$port" "$v6" \
        >"$work/ss.$port"
      expect_run "$want"$'\n'"port $port is held by the system service etcd.service$pid_part: stop it with \`systemctl stop etcd.service\`, or for good with \`systemctl disable --now etcd.service\` (as root)"
    done
  fi
  rm -f "$work/ss.$port"

  status=0
  timeout -k 5 30 "$stack_bin" --check-ports >"$work/out" 2>"$work/err" || status=$?
  [[ "$status" -eq 2 && "$(cat "$work/err")" == "$want" ]] ||
    fail "the local stack with port $port held: status $status, $(cat "$work/err") (run.sh's list and the stack's differ)"

  kill "$holder" 2>/dev/null
  wait "$holder" 2>/dev/null
  holder=""
done
"$stack_bin" --check-ports || fail "a port is still held"
echo "PASS"
