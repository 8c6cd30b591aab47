#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian 12 machine:
# the Debian packages of scripts/packages.txt and the npm test peers.
# Idempotent: packages already present are not reinstalled, and the npm test
# peers are reinstalled only when testing/peers/package-lock.json changed.
#
#   scripts/setup.sh            # packages and test peers
#   scripts/setup.sh --no-peers # packages only (enough to build and run)
#   scripts/setup.sh --fuzz     # also the "fuzz:" packages (clang and its
#                               # fuzzing runtimes, for scripts/fuzz.sh)
#   scripts/setup.sh --bench    # also the "bench:" packages (the texts of
#                               # bench/make_index_corpus.sh)
#
# Some packages bring a system service (etcd-server the machine's own etcd,
# on 127.0.0.1:2379, the local stack's placement port; prometheus its
# server): the project wants their programs only, and the tests and the
# local stack start their own. While it installs, a unit (service, socket,
# timer or path) the install brings does not start (a policy-rc.d of its
# own, unless the machine has one already), and afterwards the units of
# every package the install brought in, named here or pulled in by one
# that is, are disabled and stopped. A unit whose name the machine knew
# before the install (a unit file in systemd's folders, an init script no
# removed package left, a unit the running systemd has loaded) is never
# stopped or disabled, nor kept from what Debian does to it during the
# install, even when a package of the install brings a unit of the same
# name: an operator's own etcd.service, for an etcd from elsewhere, keeps
# running.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# The machine's root for the files setup writes or looks at outside apt
# (policy-rc.d, the unit folders, whether systemd runs): the tests point it
# at a folder of their own.
sysroot="${VORN_SETUP_SYSROOT:-}"
want_peers=1
want_fuzz=0
want_bench=0
for arg in "$@"; do
  case "$arg" in
    --no-peers) want_peers=0 ;;
    --fuzz) want_fuzz=1 ;;
    --bench) want_bench=1 ;;
    *) echo "setup.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    echo "setup.sh: installing packages needs root: run it as root, or where sudo is" >&2
    exit 1
  fi
}

# --- Debian packages -------------------------------------------------------
# Node.js comes from Debian unless the machine already has one.
want_node=0
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  want_node=1
fi
packages=()
line_no=0
while IFS= read -r line || [ -n "$line" ]; do
  line_no=$((line_no + 1))
  line="${line%%#*}"
  first="" second="" rest=""
  read -r first second rest <<<"$line" || true
  [ -n "$first" ] || continue
  # A plain line holds one word; a group's line its "GROUP:" and one word.
  case "$first" in *:) grouped=1 ;; *) grouped=0 ;; esac
  if [ -n "$rest" ] || { [ "$grouped" -eq 1 ] && [ -z "$second" ]; } || { [ "$grouped" -eq 0 ] && [ -n "$second" ]; }; then
    echo "setup.sh: scripts/packages.txt:$line_no: expected one package, or \"GROUP: package\": $line" >&2
    exit 2
  fi
  case "$first" in
    node:) [ "$want_node" -eq 0 ] || packages+=("$second") ;;
    fuzz:) [ "$want_fuzz" -eq 0 ] || packages+=("$second") ;;
    bench:) [ "$want_bench" -eq 0 ] || packages+=("$second") ;;
    *:) echo "setup.sh: scripts/packages.txt:$line_no: unknown group $first" >&2; exit 2 ;;
    *) packages+=("$first") ;;
  esac
done <"$root/scripts/packages.txt"
missing=()
for p in "${packages[@]}"; do
  status="$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)"
  [ "$status" = "install ok installed" ] || missing+=("$p")
done

# --- services the install brings --------------------------------------------
policy="$sysroot/usr/sbin/policy-rc.d"
policy_mark="# written by scripts/setup.sh for its install (pid $$)"
policy_text=""
systemd_runs=0
[ -d "$sysroot/run/systemd/system" ] && systemd_runs=1

# The names of the units the machine has before the install, each a key of
# known_units, whole ("etcd.service"): a unit file or link in a folder
# systemd loads units from, an init script (systemd runs it as NAME.service)
# unless it is what a removed package left (removed_packages_files), and,
# while systemd runs, each unit it has loaded (a transient one, or one a
# generator made, has no file in those folders). Recorded before apt-get
# runs: what it brings along must not count as the machine's. The value is
# "boot" for a name that outlives a reboot, "runtime" for one only /run or
# the running systemd holds.
declare -A known_units=()
record_known_units() {
  local dir f name load listed
  local -a scripts=()
  local -A left=()
  for dir in etc/systemd/system run/systemd/system usr/local/lib/systemd/system lib/systemd/system \
    usr/lib/systemd/system; do
    for f in "$sysroot/$dir"/*.*; do
      [ -e "$f" ] || [ -L "$f" ] || continue
      # (The folders of a target's links are no units.)
      [ ! -d "$f" ] || continue
      name="${f##*/}"
      # deb-systemd-helper masks the units of a package it removes (keeping
      # a note of it) and unmasks them when the package comes back: such a
      # mask is the package's unit, not the machine's. A mask without the
      # note is the operator's.
      if [ "$dir" = etc/systemd/system ] && [ -L "$f" ] && [ "$f" -ef /dev/null ] &&
        [ -e "$sysroot/var/lib/systemd/deb-systemd-helper-masked/$name" ]; then
        continue
      fi
      if [ "$dir" = run/systemd/system ]; then add_known_unit "$name" runtime; else add_known_unit "$name" boot; fi
    done
  done
  for f in "$sysroot"/etc/init.d/*; do
    [ -e "$f" ] || continue
    scripts+=("/etc/init.d/${f##*/}")
  done
  while IFS= read -r f; do [ -z "$f" ] || left[$f]=1; done < <(removed_packages_files "${scripts[@]}")
  for f in "${scripts[@]}"; do
    [ -n "${left[$f]:-}" ] || add_known_unit "${f##*/}.service" boot
  done
  [ "$systemd_runs" -eq 1 ] || return 0
  if listed="$(systemctl list-units --all --full --plain --no-legend --no-pager 2>/dev/null)"; then
    # A unit only referenced ("not-found") or masked has no service of its
    # own to keep; a masked one with its link is counted above.
    while read -r name load _; do
      [ "$load" != loaded ] || add_known_unit "$name" runtime
    done <<<"$listed"
  else
    echo "setup: could not list the units systemd has loaded: one it knows without a unit file" \
      "(a transient unit, or one a generator made) would be taken as new if a package brings its name" >&2
  fi
}

# Of the files named, those that dpkg keeps only as the configuration of
# packages removed but not purged (state config-files), one a line. An init
# script is such a file: `apt remove etcd-server` leaves /etc/init.d/etcd,
# and it is the package's, whose unit of that name comes back when it is
# installed again. A file no package owns is the operator's. Should dpkg
# not answer, none is taken as left: counting a script as the machine's
# only leaves its unit alone.
removed_packages_files() {
  local listed line path p removed rc=0
  local -a owners=()
  [ "$#" -gt 0 ] || return 0
  # (Status 1: some file is no package's.)
  listed="$(dpkg-query -S "$@" 2>/dev/null)" || rc=$?
  if [ "$rc" -gt 1 ]; then
    echo "setup: could not ask dpkg which packages own the init scripts: each counts as the machine's own," \
      "one that a removed package left too" >&2
    return 0
  fi
  # "PACKAGE[, PACKAGE...]: PATH" (the lines of diversions aside).
  while IFS= read -r line; do
    case "$line" in "diversion by "* | "") continue ;; esac
    path="/${line#*: /}"
    IFS=', ' read -r -a owners <<<"${line%%: /*}"
    removed=1
    for p in "${owners[@]}"; do
      [ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null)" = config-files ] || removed=0
    done
    [ "$removed" -eq 0 ] || echo "$path"
  done <<<"$listed"
}

# A unit's name holds letters, digits and the marks : - _ . @ and \ (of
# systemd's escapes) only: anything else in a unit folder is no unit, and
# would not go into policy-rc.d's pattern quoted as it is.
add_known_unit() { # name boot|runtime
  case "$1" in *[!A-Za-z0-9:_.@\\-]* | .* | "") return 0 ;; esac
  [ "${known_units[$1]:-}" = boot ] || known_units[$1]="$2"
}

# invoke-rc.d and deb-systemd-invoke ask policy-rc.d before they start,
# restart or stop a unit, and 101 refuses. Ours refuses only units new to
# the machine: those of known_units (of any type: service, socket, timer,
# path, mount...; an init script's too) are let through, as if the file
# were not there. deb-systemd-invoke gives up a whole call when one of its
# units is refused, so an upgrade's restart of a service and its socket is
# refused unless both are known. A policy-rc.d that is there
# already is the machine's own and stays as it is (what it lets start is
# stopped afterwards, below).
write_policy() {
  local known="" name
  local -A names=()
  if [ -e "$policy" ] || [ -L "$policy" ]; then
    return 0
  fi
  # A service goes by its name without ".service" (invoke-rc.d asks with
  # the init script's name, deb-systemd-invoke with the unit's), the other
  # types by their whole name, and an instance by its template's.
  for name in "${!known_units[@]}"; do
    case "$name" in *@?*.*) name="${name%%@*}@.${name##*.}" ;; esac
    names[${name%.service}]=1
  done
  for name in "${!names[@]}"; do
    known="${known:+$known|}'$name'"
  done
  policy_text="#!/bin/sh
$policy_mark
# and removed when it ends: a unit new to the machine does not start, the
# others are let through. An instance goes by its template's name.
while [ \"\${1#-}\" != \"\$1\" ]; do shift; done
case \"\$1\" in
  *.service) unit=\"\${1%.service}\" type=\"\" ;;
  *.*) unit=\"\${1%.*}\" type=\".\${1##*.}\" ;;
  *) unit=\"\$1\" type=\"\" ;;
esac
case \"\$unit\" in *@?*) unit=\"\${unit%%@*}@\" ;; esac
case \"\$unit\$type\" in
  ${known:-''}) exit 0 ;;
esac
exit 101"
  # noclobber: a policy-rc.d that turns up meanwhile is not overwritten.
  # shellcheck disable=SC2016 # the inner shell expands $1
  printf '%s\n' "$policy_text" | as_root sh -c 'set -C && cat >"$1" && chmod 755 "$1"' sh "$policy" 2>/dev/null ||
    policy_text=""
}

# One that an earlier setup left behind when it was killed goes, whether or
# not this run installs anything: it would keep the services of later
# installs from starting.
remove_stale_policy() {
  local old_pid
  [ -f "$policy" ] || return 0
  old_pid="$(sed -n 's/^# written by scripts\/setup.sh for its install (pid \([0-9][0-9]*\))$/\1/p' "$policy" 2>/dev/null | head -n 1)"
  if [ -n "$old_pid" ] && [ ! -d "/proc/$old_pid" ]; then
    echo "setup: removing $policy, left by a setup (pid $old_pid) that did not end"
    as_root rm -f "$policy"
  fi
}

# Ours only, and only while it holds what we wrote: a package of the install
# may have put its own there.
remove_policy() {
  [ -n "$policy_text" ] || return 0
  if [ "$(cat "$policy" 2>/dev/null)" = "$policy_text" ]; then
    as_root rm -f "$policy"
  fi
  policy_text=""
}

# The packages whose files are on the machine (installed, or left unpacked
# by an install that failed), one a line.
packages_present() {
  local state name
  dpkg-query -W -f='${db:Status-Status} ${binary:Package}\n' 2>/dev/null | while read -r state name; do
    case "$state" in not-installed | config-files | "") ;; *) echo "$name" ;; esac
  done
}

# The packages this run brought in, named or pulled in by one that is: those
# present now that were not before the install. Should either list fail,
# only the named ones: taking every present package as new would quiet the
# machine's own services.
brought_in() {
  local after p
  local -A was=()
  if [ -n "$present_before" ] && after="$(packages_present)" && [ -n "$after" ]; then
    while IFS= read -r p; do [ -z "$p" ] || was[$p]=1; done <<<"$present_before"
    while IFS= read -r p; do
      [ -n "$p" ] && [ -z "${was[$p]:-}" ] && echo "$p"
    done <<<"$after"
  else
    echo "setup: could not list the installed packages: only the units of ${missing[*]} are disabled," \
      "not those of the packages they pulled in" >&2
    printf '%s\n' "${missing[@]}"
  fi
  return 0
}

# The units (service, socket, timer, path) of packages this run brought in,
# disabled so that they do not start at boot, and stopped if they run (the
# machine's own policy-rc.d let them start). Packages installed earlier are
# left alone, and so is a unit of a new package whose name was known before
# (known_units): the one systemd runs by that name is the machine's, not the
# package's.
quiet_new_services() {
  local p path unit entry pass
  local -a found=()
  command -v systemctl >/dev/null 2>&1 || return 0
  for p in "$@"; do
    # A unit file of the package's own: not a template, an alias (a link)
    # or a link in a target's folder.
    while IFS= read -r path; do
      case "$path" in /lib/systemd/system/* | /usr/lib/systemd/system/*) ;; *) continue ;; esac
      unit="${path##*/}"
      case "$path" in */system/"$unit") ;; *) continue ;; esac
      case "$unit" in *@*) continue ;; *.service | *.socket | *.timer | *.path) ;; *) continue ;; esac
      [ ! -L "$sysroot$path" ] || continue
      case "${known_units[$unit]:-}" in
        boot)
          echo "setup: $unit was on the machine before $p was installed: it is the machine's own and" \
            "is left as it is, neither disabled nor stopped"
          continue
          ;;
        runtime)
          # What /run or the running systemd holds goes at the next boot,
          # and the package's unit, which its install enabled, takes the name.
          echo "setup: $unit was on the machine before $p was installed: it is the machine's own and" \
            "is left as it is, neither disabled nor stopped; it is known until the next boot only, when" \
            "the unit of $p takes its name (\`systemctl disable $unit\` keeps that from starting)"
          continue
          ;;
      esac
      found+=("$unit $p")
    done < <(dpkg-query -L "$p" 2>/dev/null || true)
  done
  # A socket, timer or path unit starts its service when it fires: stopped
  # after them, a service stays stopped.
  for pass in trigger service; do
    for entry in "${found[@]}"; do
      unit="${entry%% *}" p="${entry#* }"
      case "$pass:$unit" in trigger:*.service | service:*.socket | service:*.timer | service:*.path) continue ;; esac
      if [ "$systemd_runs" -eq 1 ]; then
        if as_root systemctl disable --now --quiet "$unit"; then
          echo "setup: $unit, the system service of $p, is disabled and not running: the project" \
            "uses the package's programs only (\`systemctl enable --now $unit\` brings it back)"
        else
          echo "setup: could not disable and stop $unit, the system service of $p" >&2
        fi
      elif as_root systemctl disable --quiet "$unit" 2>/dev/null; then
        echo "setup: $unit, the system service of $p, is disabled"
      fi
    done
  done
}

remove_stale_policy
if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    echo "setup: installing ${missing[*]}"
  else
    echo "setup: installing ${missing[*]} (as root, through sudo)"
  fi
  export DEBIAN_FRONTEND=noninteractive
  record_known_units
  as_root apt-get update -q
  present_before="$(packages_present)" || present_before=""
  # Also after a failed or interrupted install: what it did install may
  # have a service.
  installing=1
  finish_install() {
    local -a new=()
    [ "$installing" -eq 1 ] || return 0
    installing=0
    remove_policy
    mapfile -t new < <(brought_in)
    quiet_new_services "${new[@]}"
  }
  # bash runs the EXIT trap on a HUP, INT or TERM too.
  trap finish_install EXIT
  write_policy
  status=0
  as_root apt-get install -y -q --no-install-recommends "${missing[@]}" || status=$?
  finish_install
  [ "$status" -eq 0 ] || exit "$status"
fi

# --- npm test peers (S3-compatible server, Parquet reader) ------------------
if [ "$want_peers" -eq 1 ]; then
  peers="$root/.peers"
  stamp="$peers/.installed-lock"
  lock="$root/testing/peers/package-lock.json"
  if [ ! -f "$stamp" ] || ! cmp -s "$lock" "$stamp" || [ ! -d "$peers/node_modules" ]; then
    echo "setup: installing npm test peers into .peers/"
    mkdir -p "$peers"
    cp "$root/testing/peers/package.json" "$lock" "$peers/"
    (cd "$peers" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$lock" "$stamp"
  fi
fi
echo "setup: done"
