#!/usr/bin/env python3
r"""The CPU time `tessary build` spends of its own while a producer works, per second of producer
time: with a producer that waits and uses no CPU (tests/fakes/slow_pyloom), all that tessary does
meanwhile is watch the producer for progress, once a second.

    python3 bench/stall_watch_cpu.py --tessary base=../base/build/tessary --tessary new=build/tessary \
        [--seconds 20] [--rounds 3]

Run it from the checkout: each PATH is taken from the folder the command runs in, so
`build/tessary` is this checkout's build and `../base/build/tessary` that of a second checkout
beside it, of the commit to compare (`git worktree add ../base <commit>`, then its
`scripts/build.sh`). For each tessary and round it starts a build of a one-file repository, waits until the producer
has started, reads tessary's own user and system time from /proc/<pid>/stat, waits --seconds, reads
it again and stops the build. It prints the median CPU milliseconds per second of producer time,
and the number of processes on the machine before and after (the cost of a watch that reads every
process grows with it).
"""

import argparse
import os
import signal
import statistics
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def own_cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15 of the line; the split starts at field 3 (state).
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def process_count():
    return sum(1 for name in os.listdir("/proc") if name.isdigit())


def one_round(tessary, seconds):
    with tempfile.TemporaryDirectory(prefix="tessary-stall-cpu-") as scratch:
        repo = os.path.join(scratch, "repo")
        os.makedirs(repo)
        with open(os.path.join(repo, "a.py"), "w") as f:
            f.write("def foo():\n    return 1\n")
        subprocess.run(["git", "init", "-q", repo], check=True)
        pids = os.path.join(scratch, "producer.pids")
        env = dict(os.environ)
        env["PATH"] = os.path.join(HERE, "tests", "fakes", "slow_pyloom") + os.pathsep + env.get("PATH", "")
        env["TESSARY_TEST_PRODUCER_PIDS"] = pids
        env["TESSARY_AUTOHEAL"] = "off"
        env["TESSARY_PRODUCER_STALL_SECS"] = str(seconds * 10)
        build = subprocess.Popen([tessary, "build", "--producer", "python", "--repo", repo], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 60
            while not os.path.exists(pids):
                if time.monotonic() > deadline or build.poll() is not None:
                    raise SystemExit("the producer did not start")
                time.sleep(0.05)
            time.sleep(1)
            before, t0 = own_cpu_seconds(build.pid), time.monotonic()
            time.sleep(seconds)
            after, t1 = own_cpu_seconds(build.pid), time.monotonic()
        finally:
            build.send_signal(signal.SIGTERM)
            build.wait()
        return (after - before) * 1000 / (t1 - t0)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tessary", action="append", required=True, help="LABEL=PATH, once per build")
    ap.add_argument("--seconds", type=int, default=20)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    builds = [tuple(t.split("=", 1)) for t in args.tessary]
    procs_before, load_before = process_count(), os.getloadavg()[0]
    results = {label: [] for label, _ in builds}
    for _ in range(args.rounds):
        for label, path in builds:
            results[label].append(one_round(os.path.abspath(path), args.seconds))
    print(f"processes on the machine: {procs_before} before, {process_count()} after; "
          f"load {load_before:.1f} before, {os.getloadavg()[0]:.1f} after")
    for label, values in results.items():
        print(f"{label:<10} CPU ms per second of producer time: median {statistics.median(values):.2f} "
              f"({', '.join(f'{v:.2f}' for v in values)})")


if __name__ == "__main__":
    main()
