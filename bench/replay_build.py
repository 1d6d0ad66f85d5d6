#!/usr/bin/env python3
r"""The instructions `tessary build` executes itself, with the producer's work taken out: the
producers' output is saved once, then replayed by stand-ins that only copy it, and each named
tessary builds the repository under valgrind (cachegrind, no cache simulation, children not
traced), so that the count is that of tessary's own process and all of its threads.

    python3 bench/replay_build.py --repo REPO --tessary base=../base/build/tessary \
        --tessary new=build/tessary [--family python|typescript] [--rounds 1] [--wall 3] \
        [--tool cachegrind|callgrind] [--keep DIR]

Run it from the checkout: each PATH is taken from the folder the command runs in, so
`build/tessary` is this checkout's build and `../base/build/tessary` that of a second checkout
beside it, of the commit to compare (`git worktree add ../base <commit>`, then its
`scripts/build.sh`). REPO is a git repository of Python or TypeScript/JavaScript sources (the family is the one its
files show when --family is not given). The real producers (the build's platform/ folder for
pyloom-index, node_modules/.bin for scip-typescript) run once, through a recording stand-in,
with the first tessary; every later build, of every tessary, gets the same saved index and
version line. Instruction counts do not move with the machine's load; wall times (median of
--wall runs without valgrind, 0 to skip) are printed beside them for reference, with the median
of those runs' peak resident size, minor page faults, user and system seconds (GNU time's, the
build's children included: the replaying stand-in and git are small beside it). --keep DIR keeps
each counted run's valgrind output there as LABEL.out (LABEL-N.out past the first round), for
cg_diff/cg_annotate (or callgrind_annotate with --tool callgrind) between two builds.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

# The stand-ins: the first records what the real producer wrote (REPLAY_REAL names it), later
# ones copy it back. Both producers' command lines name their output after "--out" (pyloom-index)
# or "--output" (scip-typescript).
STAND_IN = r'''#!/bin/sh
saved="$REPLAY_DIR/$(basename "$0")"
if [ "$1" = "--version" ]; then
    if [ -n "$REPLAY_REAL" ]; then "$REPLAY_REAL" --version | tee "$saved.version"; exit; fi
    cat "$saved.version"; exit
fi
out=""
prev=""
for a in "$@"; do
    case "$prev" in --out|--output) out="$a" ;; esac
    prev="$a"
done
if [ -n "$REPLAY_REAL" ]; then
    "$REPLAY_REAL" "$@" || exit $?
    cp -- "$out" "$saved.scip"
    exit 0
fi
cp -- "$saved.scip" "$out"
'''


def family_of(repo):
    files = subprocess.run(["git", "-C", repo, "ls-files"], capture_output=True, text=True, check=True).stdout.split()
    if any(f.endswith(".py") for f in files):
        return "python"
    return "typescript"


def run(argv, env, valgrind=None, tool="cachegrind", peak=None):
    if peak:
        # GNU time writes the largest resident size of the build (its children included) in KiB,
        # the minor page faults, and the user and system seconds.
        argv = ["/usr/bin/time", "-f", "%M %R %U %S", "-o", peak] + argv
    if valgrind:
        # The guard the runner forks beside each producer is a copy of tessary: silent, so that the
        # count is the program's own.
        options = (["--cache-sim=no", "--cachegrind-out-file=" + valgrind] if tool == "cachegrind"
                   else ["--callgrind-out-file=" + valgrind])
        argv = ["valgrind", "--tool=" + tool, "--trace-children=no", "--child-silent-after-fork=yes"] + options + argv
    start = time.monotonic()
    done = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    took = time.monotonic() - start
    if done.returncode != 0 or not done.stdout.startswith("[OK] build"):
        sys.exit(f"{' '.join(argv)} failed ({done.returncode}): {done.stderr[-3000:]}")
    refs = None
    if valgrind:
        counts = re.findall(r"(?:I\s+refs|Collected)\s*:\s+([\d,]+)", done.stderr)
        if not counts:
            sys.exit("valgrind printed no instruction count:\n" + done.stderr[-3000:])
        refs = int(counts[-1].replace(",", ""))
    if peak:
        with open(peak) as f:
            kib, faults, user, system = f.read().split()[-4:]
            return took, (int(kib), int(faults), float(user), float(system))
    return took, refs


def main():
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--repo", required=True)
    ap.add_argument("--tessary", action="append", required=True, help="LABEL=PATH, once per build")
    ap.add_argument("--family", choices=["python", "typescript"])
    ap.add_argument("--rounds", type=int, default=1, help="valgrind runs per tessary (0: none)")
    ap.add_argument("--wall", type=int, default=3, help="runs without valgrind per tessary, for wall time")
    ap.add_argument("--node-modules", default=os.path.join(here, "node_modules"))
    ap.add_argument("--platform", default=os.path.join(here, "build", "platform"))
    ap.add_argument("--tool", choices=["cachegrind", "callgrind"], default="cachegrind")
    ap.add_argument("--keep", help="folder that keeps each counted run's valgrind output")
    args = ap.parse_args()
    if shutil.which("valgrind") is None:
        sys.exit("valgrind is needed: apt-get install valgrind")

    builds = [tuple(t.split("=", 1)) for t in args.tessary]
    family = args.family or family_of(args.repo)
    producer = "pyloom-index" if family == "python" else "scip-typescript"
    real_dirs = [os.path.abspath(args.platform), os.path.join(os.path.abspath(args.node_modules), ".bin")]
    real = next((os.path.join(d, producer) for d in real_dirs if os.access(os.path.join(d, producer), os.X_OK)), None)
    if real is None:
        sys.exit(f"{producer} not found in {real_dirs}")

    scratch = tempfile.mkdtemp(prefix="tessary-replay-")
    try:
        repo = os.path.join(scratch, "repo")
        shutil.copytree(args.repo, repo, symlinks=True, ignore=shutil.ignore_patterns(".tessary"))
        stand_ins = os.path.join(scratch, "bin")
        saved = os.path.join(scratch, "saved")
        os.makedirs(stand_ins)
        os.makedirs(saved)
        stand_in = os.path.join(stand_ins, producer)
        with open(stand_in, "w") as f:
            f.write(STAND_IN)
        os.chmod(stand_in, 0o755)

        env = dict(os.environ)
        # The stand-in is found first both on PATH and where the TypeScript leg looks for Node
        # tools; the real producer's own helpers (node, pyloom-symbols) stay on PATH behind it.
        env["PATH"] = os.pathsep.join([stand_ins] + real_dirs + [env.get("PATH", "")])
        env["TESSARY_NODE_BIN_DIR"] = stand_ins
        env["TESSARY_AUTOHEAL"] = "off"
        env["REPLAY_DIR"] = saved
        argv = ["build", "--producer", family, "--repo", repo]

        record = dict(env, REPLAY_REAL=real)
        run([os.path.abspath(builds[0][1])] + argv, record)
        env.pop("REPLAY_REAL", None)
        index_mb = os.path.getsize(os.path.join(saved, producer + ".scip")) / 1e6

        load_before = os.getloadavg()[0]
        rows = []
        for label, path in builds:
            tessary = os.path.abspath(path)
            run([tessary] + argv, env)  # warm: the identity cache and the page cache
            refs = []
            for i in range(args.rounds):
                out = os.path.join(scratch, f"cg-{label}-{i}.out")
                refs.append(run([tessary] + argv, env, valgrind=out, tool=args.tool)[1])
                if args.keep:
                    os.makedirs(args.keep, exist_ok=True)
                    shutil.copy(out, os.path.join(args.keep, f"{label}.out" if i == 0 else f"{label}-{i}.out"))
            timed = [run([tessary] + argv, env, peak=os.path.join(scratch, "peak")) for _ in range(args.wall)]
            walls = [t[0] for t in timed]
            usage = [statistics.median(t[1][k] for t in timed) if timed else None for k in range(4)]
            rows.append((label, statistics.median(refs) if refs else None,
                         statistics.median(walls) if walls else None, *usage))
        load_after = os.getloadavg()[0]

        print(f"repo {args.repo} ({family}, saved index {index_mb:.1f} MB), load {load_before:.1f} before, "
              f"{load_after:.1f} after")
        print(f"{'tessary':<12} {'instructions':>16} {'ratio':>7} {'wall ms':>9} {'peak MB':>8} {'ratio':>7}"
              f" {'minor faults':>12} {'user s':>7} {'sys s':>7}")
        first, first_peak = rows[0][1], rows[0][3]
        for label, refs, wall, peak, faults, user, system in rows:
            refs_text = f"{refs:>16,.0f} {refs / first:>7.3f}" if refs is not None and first else f"{'-':>16} {'-':>7}"
            wall_text = f"{wall * 1000:.0f}" if wall is not None else "-"
            peak_text = f"{peak / 1024:>8.1f} {peak / first_peak:>7.3f}" if peak is not None else f"{'-':>8} {'-':>7}"
            usage_text = f" {faults:>12,.0f} {user:>7.2f} {system:>7.2f}" if faults is not None else ""
            print(f"{label:<12} {refs_text} {wall_text:>9} {peak_text}{usage_text}")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
