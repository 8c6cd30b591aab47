#!/usr/bin/env python3
"""Compares index_bench binaries by interleaved runs pinned to one core.

  bench/index_bench_compare.py [--runs N] [--core C] [--threads T] <corpus> <binary>...

Each round runs every binary once, in turn, so a change of load hits all of
them alike; prints the load average and, per binary, the median input MB/s
and the median CPU seconds (user + system, less disturbed by other work on
the machine than wall time). The corpus comes from bench/make_index_corpus.sh.
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--core", default="1")
    ap.add_argument("--threads", default="1")
    ap.add_argument("--budget", default="134217728")
    ap.add_argument("corpus")
    ap.add_argument("binaries", nargs="+")
    args = ap.parse_args()
    mbps = {b: [] for b in args.binaries}
    cpu = {b: [] for b in args.binaries}
    with tempfile.TemporaryDirectory(prefix="index-bench-") as tmp:
        folder = os.path.join(tmp, "index")
        for _ in range(args.runs):
            for b in args.binaries:
                shutil.rmtree(folder, ignore_errors=True)
                before = os.times()
                out = subprocess.run(["taskset", "-c", args.core, b, args.corpus, folder, args.threads, args.budget],
                                     capture_output=True, text=True, timeout=600)
                after = os.times()
                m = re.search(r"input_mb_per_s=([\d.]+)", out.stdout)
                if out.returncode != 0 or not m:
                    sys.exit(f"{b} failed ({out.returncode}): {out.stderr[-500:]}")
                mbps[b].append(float(m.group(1)))
                cpu[b].append((after.children_user - before.children_user) +
                              (after.children_system - before.children_system))
    with open("/proc/loadavg") as f:
        print("load", f.read().strip())
    for b in args.binaries:
        print(f"{b}: median {statistics.median(mbps[b]):.2f} MB/s {mbps[b]} "
              f"cpu median {statistics.median(cpu[b]):.3f} s")


if __name__ == "__main__":
    main()
