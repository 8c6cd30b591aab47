#!/usr/bin/env bash
# scripts/setup.sh against scripts/packages.txt, with stand-ins for dpkg-query,
# apt-get and systemctl: which packages it installs on a machine that has none
# of them, with and without a Node.js of its own, with and without --fuzz and
# --bench; that it installs nothing where everything is there; that a
# malformed line of the list stops it with the line named, before anything is
# installed; and what becomes of the units (services, sockets, timers, paths)
# of the packages the install brings, named in the list or pulled in, and of
# those that were there before (of packages, or the machine's own by a name
# a new package brings too), with and without systemd and a policy-rc.d of
# the machine's own.
#
#   scripts/setup_test.sh
#
# Exit status 0: passed; anything else: failed. Nothing is installed, no npm
# peer is touched (--no-peers throughout), and the machine's own files and
# services are not looked at: setup works on a folder of the test
# (VORN_SETUP_SYSROOT) and only the stand-ins are on its PATH.
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="$(mktemp -d /tmp/vorn-setup-test.XXXXXX)"
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*"
  echo "---- output"
  cat "$work/out" 2>/dev/null
  exit 1
}

# A PATH of what setup.sh may use, so that the machine's own node, npm and
# systemctl are not seen: the stand-ins, and links to the few tools it runs.
sys="$work/sys"
mkdir -p "$sys"
for tool in dirname id grep sed sort cat head chmod rm sh; do
  ln -s "$(command -v "$tool")" "$sys/$tool"
done

# The machine the stand-ins act on, $m (setup's VORN_SETUP_SYSROOT): a
# package is installed when it is a line of $work/installed ("P"; "P
# config-files" when it was removed with its configuration kept);
# $work/pkgs/P.units names the units package P ships, P.conffiles the files
# it keeps when removed so (its init script: /etc/init.d/NAME, on the
# machine as $m/etc/init.d/NAME while P is there), P.depends the packages
# its install pulls in, P.restarts the units already on the machine that its
# install restarts (as an upgraded library's does; a line a call, which is
# refused whole when one of its units is), and P.fail makes its install
# fail, P.kill setup's end by a signal then; $work/pkgs/list.fail makes
# the next listing of the installed packages fail. A unit U is on the machine with
# $m/lib/systemd/system/U (or a file of U in another unit folder), enabled with
# a link in $m/$wants, running with $m/run/active/U, and loaded by systemd
# without a unit file (a transient unit) with $m/run/loaded/U; systemd runs
# when $m/run/systemd/system is there. A package removed with its
# configuration kept leaves its units masked as deb-systemd-helper does: a
# link to /dev/null in $m/etc/systemd/system and a note in $masked.
m="$work/m"
wants="etc/systemd/system/multi-user.target.wants"
masked="var/lib/systemd/deb-systemd-helper-masked"
mkdir -p "$work/pkgs" "$m"
export STAND_IN_WORK="$work" STAND_IN_ROOT="$m" STAND_IN_WANTS="$wants" STAND_IN_MASKED="$masked" STAND_IN_PATH="$PATH"

# dpkg-query: -W -f=FORMAT shows a package (the ${Package}, ${binary:Package},
# ${Status} and ${db:Status-Status} of FORMAT), or every package known when
# none is named; -L lists a package's files (of one removed with its
# configuration kept, its conffiles only); -S FILE... names the packages of
# each file ("P, Q: FILE"), with status 1 when one is no package's.
cat >"$sys/dpkg-query" <<'EOF'
#!/bin/sh
PATH="$STAND_IN_PATH"
w="$STAND_IN_WORK" fmt="" p=""
if [ "$1" = -S ]; then
  shift
  rc=0
  for f in "$@"; do
    owners=""
    while read -r q _; do
      ! grep -qx -- "$f" "$w/pkgs/$q.conffiles" 2>/dev/null || owners="${owners:+$owners, }$q"
    done <"$w/installed"
    if [ -n "$owners" ]; then echo "$owners: $f"; else echo "dpkg-query: no path found matching pattern $f" >&2 && rc=1; fi
  done
  exit "$rc"
fi
for a in "$@"; do
  case "$a" in -f=*) fmt="${a#-f=}" ;; -*) ;; *) p="$a" ;; esac
done
show() { # package state
  if [ "$2" = installed ]; then st="install ok installed"; else st="deinstall ok $2"; fi
  printf '%s' "$fmt" | sed -e "s/\${db:Status-Status}/$2/g" -e "s/\${binary:Package}/$1/g" -e "s/\${Package}/$1/g" \
    -e "s/\${Status}/$st/g" -e 's/\\n/\n/g'
}
if [ -z "$p" ]; then
  if [ -e "$w/pkgs/list.fail" ]; then
    rm -f "$w/pkgs/list.fail"
    echo "dpkg-query: error: cannot read the status database" >&2
    exit 2
  fi
  while read -r q state; do show "$q" "${state:-installed}"; done <"$w/installed"
  exit 0
fi
there=""
while read -r q state; do [ "$q" != "$p" ] || there="${state:-installed}"; done <"$w/installed"
[ -n "$there" ] || exit 1
if [ "$1" = -L ]; then
  [ ! -e "$w/pkgs/$p.conffiles" ] || cat "$w/pkgs/$p.conffiles"
  [ "$there" = installed ] || exit 0
  echo "/usr/share/doc/$p/copyright"
  [ ! -e "$w/pkgs/$p.units" ] ||
    while read -r u; do echo "/lib/systemd/system/$u"; done <"$w/pkgs/$p.units"
else
  show "$p" "$there"
fi
EOF
# apt-get: "install" records its packages, one a line, installs first what
# each pulls in that is not installed, and configures each as its
# maintainer scripts do: its conffiles are put on the machine, and a unit is
# unmasked (only where deb-systemd-helper masked it), enabled, then started
# through deb-systemd-invoke (systemd runs; it asks policy-rc.d with the
# unit's name) or invoke-rc.d (an init script; asked with --quiet and the
# script's name), neither of which acts when policy-rc.d says 101.
cat >"$sys/apt-get" <<'EOF'
#!/bin/bash
PATH="$STAND_IN_PATH"
m="$STAND_IN_ROOT" w="$STAND_IN_WORK"
[ "$1" = update ] && exit 0
shift
allowed() { # unit action
  local rc=0 policy="$m/usr/sbin/policy-rc.d"
  [ -x "$policy" ] || return 0
  if [ -d "$m/run/systemd/system" ]; then "$policy" "$1" "$2" || rc=$?; else "$policy" --quiet "${1%.service}" "$2" || rc=$?; fi
  [ "$rc" -ne 101 ]
}
configure() { # package
  local u units all
  sed -i "/^$1 /d" "$w/installed"
  echo "$1" >>"$w/installed"
  [ ! -e "$w/pkgs/$1.conffiles" ] || while read -r u; do
    mkdir -p "$m${u%/*}" && touch "$m$u"
  done <"$w/pkgs/$1.conffiles"
  [ ! -e "$w/pkgs/$1.units" ] || while read -r u; do
    mkdir -p "$m/lib/systemd/system" "$m/$STAND_IN_WANTS" "$m/run/active"
    if [ -L "$m/etc/systemd/system/$u" ] && [ -e "$m/$STAND_IN_MASKED/$u" ]; then
      rm -f "$m/etc/systemd/system/$u" "$m/$STAND_IN_MASKED/$u"
    fi
    touch "$m/lib/systemd/system/$u"
    ln -sf "/lib/systemd/system/$u" "$m/$STAND_IN_WANTS/$u"
    if allowed "$u" start; then touch "$m/run/active/$u" && echo "$u" >>"$w/started"; fi
  done <"$w/pkgs/$1.units"
  [ ! -e "$w/pkgs/$1.restarts" ] || while read -r -a units; do
    all=1
    for u in "${units[@]}"; do allowed "$u" restart || all=0; done
    [ "$all" -eq 0 ] || printf '%s\n' "${units[@]}" >>"$w/restarted"
  done <"$w/pkgs/$1.restarts"
}
for a in "$@"; do
  case "$a" in -*) continue ;; esac
  [ ! -e "$w/pkgs/$a.depends" ] || while read -r d; do
    grep -qx -- "$d" "$w/installed" || configure "$d"
  done <"$w/pkgs/$a.depends"
  [ -e "$w/pkgs/$a.fail" ] && { echo "E: $a: post-installation script failed" >&2; exit 100; }
  # Ctrl-C or a kill of setup itself while this package installs.
  [ -e "$w/pkgs/$a.kill" ] && { kill -TERM "$PPID"; exit 100; }
  echo "$a" >>"$w/apt"
  configure "$a"
done
EOF
# systemctl: disable [--now], stop and list-units (every unit running or
# loaded, each "U loaded active running U"), each call recorded; without a
# running systemd only what needs no manager works (disable).
cat >"$sys/systemctl" <<'EOF'
#!/bin/bash
PATH="$STAND_IN_PATH"
m="$STAND_IN_ROOT"
echo "$*" >>"$STAND_IN_WORK/systemctl"
now=0 verb="" units=()
for a in "$@"; do
  case "$a" in
    --now) now=1 ;;
    --quiet | --all | --full | --plain | --no-legend | --no-pager) ;;
    -*) echo "systemctl stand-in: unknown option $a" >&2; exit 1 ;;
    *) if [ -z "$verb" ]; then verb="$a"; else units+=("$a"); fi ;;
  esac
done
if [ ! -d "$m/run/systemd/system" ] && { [ "$verb" != disable ] || [ "$now" -eq 1 ]; }; then
  echo "System has not been booted with systemd as init system (PID 1). Can't operate." >&2
  exit 1
fi
if [ "$verb" = list-units ]; then
  { ls "$m/run/active"; ls "$m/run/loaded"; } 2>/dev/null | sort -u | while read -r u; do
    echo "$u loaded active running $u"
  done
  exit 0
fi
for u in "${units[@]}"; do
  case "$verb" in
    disable) rm -f "$m/$STAND_IN_WANTS/$u"; [ "$now" -eq 0 ] || rm -f "$m/run/active/$u" ;;
    stop) rm -f "$m/run/active/$u" ;;
    *) echo "systemctl stand-in: unknown command $verb" >&2; exit 1 ;;
  esac
done
EOF
printf '#!/bin/bash\nexec "$@"\n' >"$sys/sudo"
node_dir="$work/node"
mkdir -p "$node_dir"
printf '#!/bin/sh\nexit 0\n' >"$node_dir/node"
cp "$node_dir/node" "$node_dir/npm"
chmod +x "$sys"/{dpkg-query,apt-get,systemctl,sudo} "$node_dir"/*

# The list as its own comment describes it, read independently of setup.sh:
# plain lines, and each group's lines. The tests' HTTP client and the port
# message's ss are plain lines: a minimal Debian has neither.
plain="$(sed 's/#.*//' "$root/scripts/packages.txt" | awk 'NF == 1 && $1 !~ /:$/ { print $1 }')"
group() { sed 's/#.*//' "$root/scripts/packages.txt" | awk -v g="$1:" 'NF == 2 && $1 == g { print $2 }'; }
node_pkgs="$(group node)"
fuzz_pkgs="$(group fuzz)"
bench_pkgs="$(group bench)"
[[ -n "$plain" && "$node_pkgs" == $'nodejs\nnpm' && "$fuzz_pkgs" == $'clang\nlibclang-rt-dev\nllvm' &&
  "$bench_pkgs" == $'linux-doc\nwordnet-base' ]] ||
  fail "packages.txt does not hold the plain list, node: nodejs npm, fuzz: clang libclang-rt-dev llvm" \
    "and bench: linux-doc wordnet-base"
for p in curl iproute2 etcd-server; do
  grep -qx -- "$p" <<<"$plain" || fail "packages.txt has no plain line $p"
done

# setup.sh of tree $1 with PATH $2 and the options after them; status in
# $status, installed packages (sorted) in $installed.
run() {
  local tree="$1" path="$2"
  shift 2
  rm -f "$work/apt"
  status=0
  # (Braced: a setup ended by a signal is not reported on this test's output.)
  { PATH="$path" VORN_SETUP_SYSROOT="$m" "$BASH" "$tree/scripts/setup.sh" --no-peers "$@" >"$work/out" 2>&1 ||
    status=$?; } 2>/dev/null
  installed="$(sort "$work/apt" 2>/dev/null)"
}

# Node.js absent or present, --fuzz and --bench or not, on a machine with no
# package.
cases=(
  "no-node|"
  "node|"
  "no-node|--fuzz"
  "node|--fuzz"
  "node|--bench"
  "no-node|--bench --fuzz"
)
: >"$work/installed"
for c in "${cases[@]}"; do
  node="${c%%|*}"
  opts="${c#*|}"
  path="$sys"
  want="$plain"
  if [[ "$node" == node ]]; then path="$node_dir:$sys"; else want+=$'\n'"$node_pkgs"; fi
  [[ "$opts" != *--fuzz* ]] || want+=$'\n'"$fuzz_pkgs"
  [[ "$opts" != *--bench* ]] || want+=$'\n'"$bench_pkgs"
  want="$(sort <<<"$want")"
  : >"$work/installed"
  # shellcheck disable=SC2086
  run "$root" "$path" $opts
  [[ "$status" -eq 0 ]] || fail "$c: status $status"
  [[ "$installed" == "$want" ]] || fail "$c: installed $(tr '\n' ' ' <<<"$installed"), not $(tr '\n' ' ' <<<"$want")"
done

# Everything there: nothing to install.
printf '%s\n' "$plain" "$node_pkgs" "$fuzz_pkgs" "$bench_pkgs" >"$work/installed"
run "$root" "$sys" --fuzz --bench
[[ "$status" -eq 0 && -z "$installed" ]] || fail "with every package installed: status $status, installed $installed"

# Malformed lists: the line (the third) is named, nothing is installed.
tree="$work/tree"
mkdir -p "$tree/scripts"
cp "$root/scripts/setup.sh" "$tree/scripts/"
: >"$work/installed"
bad=(
  "cmake ninja-build|expected one package, or \"GROUP: package\": cmake ninja-build"
  "node:|expected one package, or \"GROUP: package\": node:"
  "fuzz: clang llvm|expected one package, or \"GROUP: package\": fuzz: clang llvm"
  "tools: gdb|unknown group tools:"
)
for b in "${bad[@]}"; do
  line="${b%%|*}"
  printf '# a comment\ncmake\n%s\n' "$line" >"$tree/scripts/packages.txt"
  run "$tree" "$node_dir:$sys"
  [[ "$status" -eq 2 ]] || fail "\"$line\": status $status, not 2"
  [[ "$(cat "$work/out")" == "setup.sh: scripts/packages.txt:3: ${b#*|}" ]] || fail "\"$line\": not named as line 3"
  [[ -z "$installed" ]] || fail "\"$line\": installed $installed"
done

# --- system services ----------------------------------------------------------
# A list of three packages with units (a service and a socket, a service and a
# timer) or none, the second pulling in a package that is not in the list (a
# service and a path unit), and a library whose install restarts units that
# are on every machine here (running, enabled, of packages installed): a
# service, a service with its socket (in one call), a timer. Per case:
# systemd or not; the machine's policy-rc.d (none; its own that lets
# everything through, or refuses everything; one left by a setup that was
# killed; one of a setup still running); packages there already (with their
# units running and enabled), or removed with their configuration kept (their
# units masked, their init scripts left); a unit of the machine's own by the
# name of one a new package brings (a unit file, running and enabled, in a
# unit folder, or an init script, or a transient unit systemd has loaded,
# running); a package whose install fails, or during whose install setup is
# killed, or installed packages that cannot be listed before the install.
# Then: setup's status, the units that started during the install, those
# running and enabled after it beside the machine's own, whether the
# machine's units were restarted (as Debian would have without setup), and
# whether policy-rc.d is gone or as it was.
printf 'cmake\netcd-server\nprometheus\nlibssl-dev\n' >"$tree/scripts/packages.txt"
named="cmake etcd-server prometheus libssl-dev"
printf 'etcd.service\netcd.socket\n' >"$work/pkgs/etcd-server.units"
echo /etc/init.d/etcd >"$work/pkgs/etcd-server.conffiles"
printf 'prometheus.service\nprometheus-compact.timer\n' >"$work/pkgs/prometheus.units"
echo /etc/init.d/prometheus >"$work/pkgs/prometheus.conffiles"
echo example-agent >"$work/pkgs/prometheus.depends"
printf 'example-agent.service\nexample-agent.path\n' >"$work/pkgs/example-agent.units"
printf 'cron.service\nssh.service ssh.socket\nlogrotate.timer\n' >"$work/pkgs/libssl-dev.restarts"
own_units="cron.service logrotate.timer ssh.service ssh.socket"
echo cron.service >"$work/pkgs/cron.units"
printf 'ssh.service\nssh.socket\n' >"$work/pkgs/openssh-server.units"
echo logrotate.timer >"$work/pkgs/logrotate.units"
never_pid=$(($(cat /proc/sys/kernel/pid_max) + 1))
policy_text() {
  case "$1" in
    allow) printf '#!/bin/sh\nexit 0\n' ;;
    deny) printf '#!/bin/sh\nexit 101\n' ;;
    stale) printf '#!/bin/sh\n# written by scripts/setup.sh for its install (pid %s)\nexit 101\n' "$never_pid" ;;
    live) printf '#!/bin/sh\n# written by scripts/setup.sh for its install (pid %s)\nexit 101\n' "$$" ;;
  esac
}
# Sorted names of the units in folder $1 (units_in), or the words of its
# arguments sorted (sorted), on one line.
units_in() { (cd "$1" 2>/dev/null && ls) | sort | tr '\n' ' ' | sed 's/ $//'; }
sorted() { tr ' ' '\n' <<<"$*" | sed '/^$/d' | sort | tr '\n' ' ' | sed 's/ $//'; }
all_new="etcd.service etcd.socket example-agent.path example-agent.service prometheus-compact.timer prometheus.service"
services=(
  # name|systemd|policy|there before|failing|status|started|running|enabled|restarted|policy after
  "fresh machine|yes|none|||||||yes|gone"
  "own policy lets all start|yes|allow||||$all_new|||yes|kept"
  "own policy refuses all|yes|deny|||||||no|kept"
  "policy of a killed setup|yes|stale|||||||yes|gone"
  "policy of a running setup|yes|live|||||||no|kept"
  "etcd there and running|yes|none|etcd-server||||etcd.service etcd.socket|etcd.service etcd.socket|yes|gone"
  "the pulled-in package there and running|yes|none|example-agent||||example-agent.path example-agent.service|example-agent.path example-agent.service|yes|gone"
  "the pulled-in package removed, its configuration kept|yes|none|example-agent=config-files|||||||yes|gone"
  # The init script that etcd-server left is its own, not the machine's:
  # etcd.service does not start and is quieted. The operator's own
  # prometheus init script, of no package, keeps prometheus.service the
  # machine's.
  "etcd removed, its init script kept, beside the machine's own prometheus init script|yes|none|etcd-server=config-files etc/init.d/prometheus|||prometheus.service|prometheus.service|prometheus.service|yes|gone"
  "install fails after etcd and the pulled-in package|yes|none||prometheus.fail|100||||no|gone"
  "setup killed after etcd and the pulled-in package|yes|none||prometheus.kill|143||||no|gone"
  "no systemd|no|none|||||||yes|gone"
  # Only the named packages' units are known to be new then (not every
  # package there after it).
  "installed packages cannot be listed before the install|yes|none||list.fail||||example-agent.path example-agent.service|yes|gone"
  # An etcd of the operator's under the name the package's unit has: it is
  # let start (it runs already) and left running and enabled; the package's
  # socket, new, is quieted all the same.
  "the machine's own etcd.service in /etc|yes|none|etc/systemd/system/etcd.service|||etcd.service|etcd.service|etcd.service|yes|gone"
  "the machine's own etcd.service in /run|yes|none|run/systemd/system/etcd.service|||etcd.service|etcd.service|etcd.service|yes|gone"
  # Known until the next boot only: the package's unit, enabled by its
  # install, takes the name then.
  "the machine's own etcd.service, transient|yes|none|loaded:etcd.service|||etcd.service|etcd.service|etcd.service|yes|gone"
  "the machine's own etcd, an init script, no systemd|no|none|etc/init.d/etcd|||etcd.service|etcd.service|etcd.service|yes|gone"
  "the machine's own etcd.service in /etc, no systemd|no|none|etc/systemd/system/etcd.service|||etcd.service|etcd.service|etcd.service|yes|gone"
)
for c in "${services[@]}"; do
  IFS='|' read -r name systemd policy before failing want_status want_started want_running want_enabled want_restart \
    want_policy <<<"$c"
  rm -rf "$m" "$work/systemctl" "$work/started" "$work/restarted" "$work/pkgs"/*.fail "$work/pkgs"/*.kill
  mkdir -p "$m/lib/systemd/system" "$m/$wants" "$m/run/active" "$m/usr/sbin"
  : >"$work/installed"
  there="" foreign=" "
  for b in dpkg cron openssh-server logrotate $before; do
    case "$b" in
      etc/init.d/*) # an init script of the machine's own, running and enabled
        mkdir -p "$m/etc/init.d"
        touch "$m/$b" "$m/run/active/${b##*/}.service"
        ln -s "/$b" "$m/$wants/${b##*/}.service"
        foreign+="${b##*/}.service "
        continue
        ;;
      */*) # a unit file of the machine's own, running and enabled
        mkdir -p "$(dirname "$m/$b")"
        touch "$m/$b" "$m/run/active/${b##*/}"
        ln -s "/$b" "$m/$wants/${b##*/}"
        foreign+="${b##*/} "
        continue
        ;;
      loaded:*)
        mkdir -p "$m/run/loaded"
        touch "$m/run/loaded/${b#*:}" "$m/run/active/${b#*:}"
        foreign+="${b#*:} "
        continue
        ;;
      *=*)
        echo "${b%%=*} ${b#*=}" >>"$work/installed"
        [[ ! -e "$work/pkgs/${b%%=*}.units" ]] || while read -r u; do
          mkdir -p "$m/etc/systemd/system" "$m/$masked"
          ln -s /dev/null "$m/etc/systemd/system/$u"
          touch "$m/$masked/$u"
        done <"$work/pkgs/${b%%=*}.units"
        continue
        ;;
    esac
    echo "$b" >>"$work/installed"
    there+=" $b"
    [[ ! -e "$work/pkgs/$b.units" ]] || while read -r u; do
      touch "$m/lib/systemd/system/$u" "$m/run/active/$u"
      ln -s "/lib/systemd/system/$u" "$m/$wants/$u"
    done <"$work/pkgs/$b.units"
  done
  while read -r p _; do
    [[ ! -e "$work/pkgs/$p.conffiles" ]] || while read -r f; do
      mkdir -p "$m${f%/*}" && touch "$m$f"
    done <"$work/pkgs/$p.conffiles"
  done <"$work/installed"
  [[ "$systemd" == no ]] || mkdir -p "$m/run/systemd/system"
  if [[ "$policy" != none ]]; then
    policy_text "$policy" >"$m/usr/sbin/policy-rc.d"
    chmod 755 "$m/usr/sbin/policy-rc.d"
  fi
  [[ -z "$failing" ]] || touch "$work/pkgs/$failing"

  run "$tree" "$node_dir:$sys"
  [[ "$status" -eq "${want_status:-0}" ]] || fail "$name: status $status, not ${want_status:-0}"
  started="$(sort "$work/started" 2>/dev/null | tr '\n' ' ' | sed 's/ $//')"
  [[ "$started" == "$want_started" ]] || fail "$name: started during the install: $started, not $want_started"
  [[ "$(units_in "$m/run/active")" == "$(sorted "$own_units $want_running")" ]] ||
    fail "$name: running $(units_in "$m/run/active"), not $(sorted "$own_units $want_running")"
  [[ "$(units_in "$m/$wants")" == "$(sorted "$own_units $want_enabled")" ]] ||
    fail "$name: enabled $(units_in "$m/$wants"), not $(sorted "$own_units $want_enabled")"
  restarted="$(sorted "$(cat "$work/restarted" 2>/dev/null)")"
  case "$want_restart" in
    yes) [[ "$restarted" == "$own_units" ]] || fail "$name: restarted $restarted, not all of $own_units" ;;
    no) [[ -z "$restarted" ]] || fail "$name: restarted $restarted" ;;
  esac
  case "$want_policy" in
    gone) [[ ! -e "$m/usr/sbin/policy-rc.d" ]] || fail "$name: policy-rc.d left: $(cat "$m/usr/sbin/policy-rc.d")" ;;
    kept) [[ "$(cat "$m/usr/sbin/policy-rc.d")" == "$(policy_text "$policy")" ]] || fail "$name: policy-rc.d changed" ;;
  esac
  # Only the units of what this run brought in are named to systemctl (each
  # said so), and a socket, timer or path unit before any service, which it
  # would start again. One by a name the machine had is said to be left.
  ours=" "
  while read -r p _; do
    [[ " $there " != *" $p "* && -e "$work/pkgs/$p.units" ]] || continue
    [[ "$failing" != list.fail || " $named " == *" $p "* ]] || continue
    while read -r u; do
      if [[ "$foreign" == *" $u "* ]]; then
        grep -q "^setup: $u was on the machine before $p was installed: .* left as it is" "$work/out" ||
          fail "$name: does not say that $u, the machine's own, is left as it is"
        case "$before" in
          loaded:* | run/*) grep -q "^setup: $u .* until the next boot only" "$work/out" ||
            fail "$name: does not say that $u is known until the next boot only" ;;
        esac
        continue
      fi
      ours+="$u "
      grep -q "^setup: $u, the system service of $p, is disabled" "$work/out" ||
        fail "$name: does not say that $u of $p is disabled"
    done <"$work/pkgs/$p.units"
  done <"$work/installed"
  service_seen=0
  while read -r call; do
    [[ "$call" != list-units\ * ]] || continue
    [[ "$ours" == *" ${call##* } "* ]] || fail "$name: systemctl was asked: $call"
    case "$call" in
      *.service) service_seen=1 ;;
      *) [[ "$service_seen" -eq 0 ]] || fail "$name: systemctl was asked \"$call\" after a service" ;;
    esac
  done < <(cat "$work/systemctl" 2>/dev/null)
done

# Once set up, a run again installs nothing and leaves every service as it
# is; only a policy-rc.d that a killed setup left goes, so that it does not
# keep later installs' services from starting.
: >"$work/systemctl"
policy_text stale >"$m/usr/sbin/policy-rc.d"
run "$tree" "$node_dir:$sys"
[[ "$status" -eq 0 && -z "$installed" && ! -s "$work/systemctl" && ! -e "$m/usr/sbin/policy-rc.d" ]] ||
  fail "a second run: status $status, installed $installed, systemctl $(cat "$work/systemctl")," \
    "policy-rc.d $(cat "$m/usr/sbin/policy-rc.d" 2>/dev/null)"
echo "PASS"
