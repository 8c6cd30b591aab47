# Sourced by the tests of the scripts (run_config_test.sh,
# run_ports_test.sh) and by the self-tests of the checks (check_layers.sh,
# check_links.sh): a work folder that goes at exit, with the background
# process whose pid is in $holder (a port held for the test) stopped first;
# and a check's bad files, one at a time.
#
#   source "$root/scripts/script_test_lib.sh"
#   start_work run-config          # $work = /tmp/vorn-run-config.XXXXXX
#   expect_each_to_fail "$tmp" "${cases[@]}"

start_work() {
  work="$(mktemp -d "/tmp/vorn-$1.XXXXXX")"
  holder=""
  trap finish_work EXIT
}

finish_work() {
  local code=$?
  [[ -n "$holder" ]] && kill "$holder" 2>/dev/null && wait "$holder" 2>/dev/null
  rm -rf "$work"
  exit "$code"
}

# Puts one bad file at a time into the tree $1 and runs the sourcing
# script's `check_tree` on it: each case, "path|content|what the failure must
# name" (content as printf %b takes it), must fail and name its last part.
# The file goes again after its case. Says which case did not hold; returns
# 1 when one did not.
expect_each_to_fail() {
  local tree="$1" c path text want out failed=0
  shift
  for c in "$@"; do
    path="${c%%|*}"
    text="${c#*|}"
    want="${text#*|}"
    text="${text%%|*}"
    mkdir -p "$(dirname "$tree/$path")"
    printf '%b\n' "$text" >"$tree/$path"
    if out="$(check_tree "$tree" 2>&1)"; then
      echo "self-test: $path passed but must fail: $text" >&2
      failed=1
    elif ! grep -qF -- "$want" <<<"$out"; then
      echo "self-test: $path failed without naming it; wanted: $want" >&2
      echo "$out" >&2
      failed=1
    fi
    rm -f "$tree/$path"
  done
  return "$failed"
}
