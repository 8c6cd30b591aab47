#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian 12 machine.
# Idempotent: packages already present are not reinstalled, and the npm test
# peers are reinstalled only when testing/peers/package-lock.json changed.
#
#   scripts/setup.sh            # packages and test peers
#   scripts/setup.sh --no-peers # packages only (enough to build and run)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
want_peers=1
for arg in "$@"; do
  case "$arg" in
    --no-peers) want_peers=0 ;;
    *) echo "setup.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# --- Debian packages -------------------------------------------------------
mapfile -t packages < <(grep -Ev '^[[:space:]]*(#|$)' "$root/scripts/packages.txt")
missing=()
for p in "${packages[@]}"; do
  status="$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)"
  [ "$status" = "install ok installed" ] || missing+=("$p")
done
# Node.js comes from Debian unless the machine already has one.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi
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
