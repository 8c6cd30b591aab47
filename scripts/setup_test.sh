#!/usr/bin/env bash
# scripts/setup.sh against scripts/packages.txt, with stand-ins for dpkg-query
# and apt-get: which packages it installs on a machine that has none of them,
# with and without a Node.js of its own, with and without --fuzz; that it
# installs nothing where everything is there; and that a malformed line of the
# list stops it with the line named, before anything is installed.
#
#   scripts/setup_test.sh
#
# Exit status 0: passed; anything else: failed. Nothing is installed, no npm
# peer is touched (--no-peers throughout).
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

# A PATH of what setup.sh may use, so that the machine's own node and npm
# are not seen: the stand-ins, and links to the few tools it runs.
sys="$work/sys"
mkdir -p "$sys"
for tool in dirname id grep; do
  ln -s "$(command -v "$tool")" "$sys/$tool"
done
# dpkg-query: a package is installed when it is listed in $work/installed.
cat >"$sys/dpkg-query" <<EOF
#!/bin/sh
eval p=\\\${\$#}
if grep -qx -- "\$p" "$work/installed" 2>/dev/null; then printf 'install ok installed'; exit 0; fi
exit 1
EOF
# apt-get: "install" records its packages, one a line.
cat >"$sys/apt-get" <<EOF
#!/bin/bash
[ "\$1" = update ] && exit 0
shift
for a in "\$@"; do case "\$a" in -*) ;; *) echo "\$a" >>"$work/apt" ;; esac; done
EOF
printf '#!/bin/bash\nexec "$@"\n' >"$sys/sudo"
node_dir="$work/node"
mkdir -p "$node_dir"
printf '#!/bin/sh\nexit 0\n' >"$node_dir/node"
cp "$node_dir/node" "$node_dir/npm"
chmod +x "$sys"/* "$node_dir"/*

# The list as its own comment describes it, read independently of setup.sh:
# plain lines, and each group's lines.
plain="$(sed 's/#.*//' "$root/scripts/packages.txt" | awk 'NF == 1 && $1 !~ /:$/ { print $1 }')"
group() { sed 's/#.*//' "$root/scripts/packages.txt" | awk -v g="$1:" 'NF == 2 && $1 == g { print $2 }'; }
node_pkgs="$(group node)"
fuzz_pkgs="$(group fuzz)"
[[ -n "$plain" && "$node_pkgs" == $'nodejs\nnpm' && "$fuzz_pkgs" == $'clang\nlibclang-rt-dev\nllvm' ]] ||
  fail "packages.txt does not hold the plain list, node: nodejs npm and fuzz: clang libclang-rt-dev llvm"

# setup.sh of tree $1 with PATH $2 and the options after them; status in
# $status, installed packages (sorted) in $installed.
run() {
  local tree="$1" path="$2"
  shift 2
  rm -f "$work/apt"
  status=0
  PATH="$path" "$BASH" "$tree/scripts/setup.sh" --no-peers "$@" >"$work/out" 2>&1 || status=$?
  installed="$(sort "$work/apt" 2>/dev/null)"
}

# Node.js absent or present, --fuzz or not, on a machine with no package.
cases=(
  "no-node|"
  "node|"
  "no-node|--fuzz"
  "node|--fuzz"
)
: >"$work/installed"
for c in "${cases[@]}"; do
  node="${c%%|*}"
  opts="${c#*|}"
  path="$sys"
  want="$plain"
  if [[ "$node" == node ]]; then path="$node_dir:$sys"; else want+=$'\n'"$node_pkgs"; fi
  [[ -z "$opts" ]] || want+=$'\n'"$fuzz_pkgs"
  want="$(sort <<<"$want")"
  # shellcheck disable=SC2086
  run "$root" "$path" $opts
  [[ "$status" -eq 0 ]] || fail "$c: status $status"
  [[ "$installed" == "$want" ]] || fail "$c: installed $(tr '\n' ' ' <<<"$installed"), not $(tr '\n' ' ' <<<"$want")"
done

# Everything there: nothing to install.
printf '%s\n' "$plain" "$node_pkgs" "$fuzz_pkgs" >"$work/installed"
run "$root" "$sys" --fuzz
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
echo "PASS"
