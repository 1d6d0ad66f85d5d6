#!/usr/bin/env python3
"""What `tessary build` and `tessary graph_db build` cost beside the producer alone, for one or
more builds of tessary side by side.

    python3 bench/build_time.py --repo REPO --tessary old=/path/to/tessary --tessary new=build/tessary \
        [--rounds 5] [--node-modules node_modules] [--platform build/platform]

REPO is a git repository of one language: TypeScript/JavaScript (the producer alone is
`scip-typescript index --cwd REPO` with the repository's tsconfig.json or jsconfig.json, else with
a configuration of the options the build derives, over the repository's JavaScript/TypeScript
files) or Python (`pyloom-index --repo REPO`). Each round runs the producer alone, then
each tessary's `build` and `graph_db build`, interleaved so that a change of the machine's load
falls on all of them; it prints the median, lowest and highest wall time of each, the median CPU
time (user and system, children included), and the load average before and after.
"""

import argparse
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def timed(argv, env, cwd=None):
    """Wall seconds and CPU seconds (user + system, of the process and every child it waited for)."""
    cpu_before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    done = subprocess.run(argv, env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    took = time.monotonic() - start
    cpu_after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if done.returncode != 0:
        sys.exit(f"{' '.join(argv)} failed ({done.returncode}): {done.stderr[-2000:]}")
    cpu = (cpu_after.ru_utime - cpu_before.ru_utime) + (cpu_after.ru_stime - cpu_before.ru_stime)
    return took, cpu


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repo", required=True)
    ap.add_argument("--tessary", action="append", required=True, help="LABEL=PATH, once per build")
    ap.add_argument("--rounds", type=int, default=5)
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap.add_argument("--node-modules", default=os.path.join(here, "node_modules"))
    ap.add_argument("--platform", default=os.path.join(here, "build", "platform"))
    args = ap.parse_args()

    repo = os.path.abspath(args.repo)
    builds = [tuple(t.split("=", 1)) for t in args.tessary]
    env = dict(os.environ)
    env["PATH"] = os.pathsep.join([os.path.abspath(args.platform), os.path.join(os.path.abspath(args.node_modules), ".bin"),
                                   env.get("PATH", "")])
    env["TESSARY_AUTOHEAL"] = "off"
    python = any(f.endswith(".py") for f in subprocess.run(["git", "-C", repo, "ls-files"], capture_output=True,
                                                            text=True, check=True).stdout.split())
    scratch = tempfile.mkdtemp(prefix="tessary-build-time-")
    out = os.path.join(scratch, "alone.scip")
    if python:
        producer = ["pyloom-index", "--repo", repo, "--out", out]
    elif any(os.path.isfile(os.path.join(repo, n)) for n in ("tsconfig.json", "jsconfig.json")):
        producer = ["scip-typescript", "index", "--cwd", repo, "--no-progress-bar", "--output", out]
    else:
        # The options the build's own derived configuration gives the producer, over the same files:
        # --infer-tsconfig indexes no JavaScript at all.
        files = [os.path.join(repo, f) for f in subprocess.run(["git", "-C", repo, "ls-files"], capture_output=True,
                                                               text=True, check=True).stdout.split()
                 if f.endswith((".ts", ".tsx", ".mts", ".cts", ".js", ".jsx", ".mjs", ".cjs"))]
        config = os.path.join(scratch, "tsconfig.json")
        with open(config, "w") as f:
            json.dump({"compilerOptions": {"allowJs": True, "checkJs": False, "module": "ESNext",
                                           "moduleResolution": "Bundler", "target": "ES2022", "jsx": "preserve",
                                           "noEmit": True}, "files": files}, f)
        producer = ["scip-typescript", "index", "--cwd", repo, config, "--no-progress-bar", "--output", out]

    times = {"producer alone": []}
    for label, _ in builds:
        times[f"{label}: tessary build"] = []
        times[f"{label}: graph_db build"] = []
    load_before = os.getloadavg()
    try:
        for _ in range(args.rounds):
            times["producer alone"].append(timed(producer, env))
            for label, binary in builds:
                times[f"{label}: tessary build"].append(timed([binary, "build", "--repo", repo], env))
                times[f"{label}: graph_db build"].append(timed([binary, "graph_db", "build", "--repo", repo], env))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    load_after = os.getloadavg()

    print(f"{repo}: {args.rounds} rounds, interleaved; load average {load_before[0]:.1f} before, {load_after[0]:.1f} after")
    # CPU time moves far less with the load than wall time does; both are printed.
    print(f"{'run':40} {'median s':>9} {'lowest':>8} {'highest':>8} {'CPU s':>8}")
    for name, values in times.items():
        walls = [w for w, _ in values]
        cpus = [c for _, c in values]
        print(f"{name:40} {statistics.median(walls):9.2f} {min(walls):8.2f} {max(walls):8.2f} {statistics.median(cpus):8.2f}")


if __name__ == "__main__":
    main()
