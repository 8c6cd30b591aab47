#!/usr/bin/env bash
# Runs test binaries many times, several copies at once, to shake out tests
# that hold on an idle machine only. The tests are chosen as ctest chooses
# them (a name regex, or all unit tests); each binary runs its chosen cases in
# one process, and the copies of one binary run side by side.
#
#   scripts/stress.sh                                # unit tests, 10 passes, 8 at once
#   scripts/stress.sh -c 6,7 -n 20 -R 'PlaxStreams'  # on CPUs 6 and 7 only
#   scripts/stress.sh --asan -n 50 -R 'MetaService|FakeMeta' -t 3600
#
# Options:
#   -R REGEX    ctest's test name regex (default: every test labelled "unit")
#   -L LABEL    ctest's label regex (default "unit" when no -R is given)
#   -n PASSES   runs of each binary (default 10)
#   -j COPIES   test processes at once (default 8)
#   -c CPUS     pin every run to these CPUs (taskset list, e.g. "6,7")
#   -t SECONDS  bound on the whole run: no run starts after it (default none)
#   -T SECONDS  bound on one run of one binary (default 900)
#   -o DIR      where the logs go (default build/stress/<build>-<time>)
#   --asan      the ASan + UBSan build (build/asan) instead of build/default
#   --by-pass   every binary once, then every binary again, and so on (for a
#               bounded run over many binaries: no binary starts its second
#               run before every one has started its first); by default a
#               binary's copies run side by side
#
# The build must exist: scripts/test.sh makes build/default; the ASan build
# is made by `scripts/test.sh asan`, or without running the suite by
#   cmake --preset asan -DVORN_BUILD_BENCH=OFF && cmake --build --preset asan
# Logs of passing runs are removed; a failing run's log stays in DIR as
# <binary>.<pass>.log and its failing cases are printed at the end. Exits 1
# when any run failed, 2 on bad usage; runs that the bound left out are
# counted and printed, and do not fail the script.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
regex="" label="" passes=10 copies=8 cpus="" bound="" run_bound=900 out="" preset=default by_pass=false

usage() { sed -n '2,32p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    -R) regex="$2"; shift 2 ;;
    -L) label="$2"; shift 2 ;;
    -n) passes="$2"; shift 2 ;;
    -j) copies="$2"; shift 2 ;;
    -c) cpus="$2"; shift 2 ;;
    -t) bound="$2"; shift 2 ;;
    -T) run_bound="$2"; shift 2 ;;
    -o) out="$2"; shift 2 ;;
    --asan) preset=asan; shift ;;
    --by-pass) by_pass=true; shift ;;
    -h|--help) usage ;;
    *) echo "stress.sh: unknown argument $1" >&2; usage ;;
  esac
done
[ -n "$regex" ] || [ -n "$label" ] || label=unit

build="$root/build/$preset"
if [ ! -f "$build/CTestTestfile.cmake" ]; then
  if [ "$preset" = asan ]; then
    echo "stress.sh: no build in $build: make it first with" \
      "\`cmake --preset asan -DVORN_BUILD_BENCH=OFF && cmake --build --preset asan\`" >&2
  else
    echo "stress.sh: no build in $build: make it first with \`scripts/test.sh\`" >&2
  fi
  exit 2
fi
out="${out:-$root/build/stress/$preset-$(date -u +%Y%m%dT%H%M%S)}"
mkdir -p "$out"

# One line per binary: binary, working directory, then "gtest" and the
# filter of its chosen cases, or "plain" and the arguments of a test that is
# not a gtest case. ctest is asked for the list, so its discovery decides
# what a test is.
select=(--test-dir "$build" -N --show-only=json-v1)
[ -z "$regex" ] || select+=(-R "$regex")
[ -z "$label" ] || select+=(-L "$label")
ctest "${select[@]}" | python3 -c '
import json, shlex, sys
tests = json.load(sys.stdin)["tests"]
binaries = {}
for t in tests:
    cmd = t.get("command") or []
    if not cmd:
        continue
    cwd = next((p["value"] for p in t.get("properties", []) if p["name"] == "WORKING_DIRECTORY"), ".")
    case = next((a[len("--gtest_filter="):] for a in cmd[1:] if a.startswith("--gtest_filter=")), None)
    if case is None:
        # Not a test case of a gtest binary (a script, a seed replay): its
        # own command, as ctest runs it.
        binaries[shlex.join(cmd)] = {"binary": cmd[0], "cwd": cwd, "mode": "plain", "arg": shlex.join(cmd[1:])}
        continue
    entry = binaries.setdefault(cmd[0], {"binary": cmd[0], "cwd": cwd, "mode": "gtest", "cases": []})
    entry["cases"].append(case)
for e in binaries.values():
    arg = ":".join(e["cases"]) if e["mode"] == "gtest" else e["arg"]
    print(e["binary"], e["cwd"], e["mode"], arg, sep="\t")
' >"$out/binaries.tsv"
nbin="$(wc -l <"$out/binaries.tsv")"
[ "$nbin" -gt 0 ] || { echo "stress.sh: no test matches" >&2; exit 2; }

deadline=""
[ -z "$bound" ] || deadline=$(( $(date +%s) + bound ))
pin=()
[ -z "$cpus" ] || pin=(taskset -c "$cpus")

# The copies of one binary come one after another in the list, so with
# COPIES slots they run side by side: the load a test meets is its own.
jobs="$out/jobs.tsv"
: >"$jobs"
if $by_pass; then
  for ((p = 1; p <= passes; p++)); do
    while IFS=$'\t' read -r binary cwd mode arg; do printf '%s\t%s\t%s\t%s\t%s\n' "$binary" "$cwd" "$mode" "$arg" "$p" >>"$jobs"; done <"$out/binaries.tsv"
  done
else
  while IFS=$'\t' read -r binary cwd mode arg; do
    for ((p = 1; p <= passes; p++)); do printf '%s\t%s\t%s\t%s\t%s\n' "$binary" "$cwd" "$mode" "$arg" "$p" >>"$jobs"; done
  done <"$out/binaries.tsv"
fi

# One run, the job on line $1: writes "pass", "fail" or "skip" with its
# name into the results.
run_one() {
  local binary cwd mode arg pass name log status
  IFS=$'\t' read -r binary cwd mode arg pass < <(sed -n "${1}p" "$OUT/jobs.tsv")
  name="$(basename "$binary").$pass"
  log="$OUT/$name.log"
  if [ -n "$DEADLINE" ] && [ "$(date +%s)" -ge "$DEADLINE" ]; then
    echo "skip $name" >>"$OUT/results"
    return 0
  fi
  status=0
  if [ "$mode" = gtest ]; then
    (cd "$cwd" && exec ${PIN} timeout -k 10 "$RUN_BOUND" "$binary" --gtest_filter="$arg") >"$log" 2>&1 || status=$?
  else
    (cd "$cwd" && eval "exec ${PIN} timeout -k 10 \"\$RUN_BOUND\" \"\$binary\" $arg") >"$log" 2>&1 || status=$?
  fi
  if [ "$status" -eq 0 ]; then
    rm -f "$log"
    echo "pass $name" >>"$OUT/results"
  else
    echo "fail $name $status" >>"$OUT/results"
  fi
}
export -f run_one
export OUT="$out" DEADLINE="$deadline" RUN_BOUND="$run_bound" PIN="${pin[*]}"

started=$(date +%s)
: >"$out/results"
echo "stress: $nbin binaries x $passes passes, $copies at once${cpus:+, on CPUs $cpus}, build $preset; logs in $out"
seq 1 "$(wc -l <"$jobs")" | xargs -P "$copies" -n 1 bash -c 'run_one "$1"' _
elapsed=$(( $(date +%s) - started ))

npass=$(grep -c '^pass ' "$out/results" || true)
nfail=$(grep -c '^fail ' "$out/results" || true)
nskip=$(grep -c '^skip ' "$out/results" || true)
if [ "$nfail" -gt 0 ]; then
  echo "stress: failing runs (log, status, failing cases):"
  grep '^fail ' "$out/results" | while read -r _ name status; do
    cases="$( (grep -o '^\[  FAILED  \] [^ ,]*' "$out/$name.log" || true) | awk '{print $4}' | sort -u | tr '\n' ' ')"
    if [ -z "$cases" ]; then
      cases="(no failed case; last case started: $( (grep -o '^\[ RUN      \] .*' "$out/$name.log" || true) | tail -n1 | cut -c14-))"
    fi
    [ "$status" != 124 ] || cases="$cases (past the run's bound, -T)"
    echo "  $out/$name.log  status $status  $cases"
  done
fi
echo "stress: $npass passed, $nfail failed, $nskip skipped by the bound, in ${elapsed}s"
[ "$nfail" -eq 0 ]
