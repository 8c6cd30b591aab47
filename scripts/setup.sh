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
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
want_peers=1
want_fuzz=0
for arg in "$@"; do
  case "$arg" in
    --no-peers) want_peers=0 ;;
    --fuzz) want_fuzz=1 ;;
    *) echo "setup.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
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
    *:) echo "setup.sh: scripts/packages.txt:$line_no: unknown group $first" >&2; exit 2 ;;
    *) packages+=("$first") ;;
  esac
done <"$root/scripts/packages.txt"
missing=()
for p in "${packages[@]}"; do
  status="$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)"
  [ "$status" = "install ok installed" ] || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get update -q
  as_root apt-get install -y -q --no-install-recommends "${missing[@]}"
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
