# Sourced by the tests of the scripts (run_config_test.sh,
# run_ports_test.sh): a work folder that goes at exit, with the background
# process whose pid is in $holder (a port held for the test) stopped first.
#
#   source "$root/scripts/script_test_lib.sh"
#   start_work run-config          # $work = /tmp/vorn-run-config.XXXXXX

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
