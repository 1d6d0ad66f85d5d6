#!/usr/bin/env python3
"""Checks that the folders of src/ form layers: reads every `#include "..."` that names a file
under src/, draws the folder graph (a subfolder such as src/index/engine counts as its top
folder), and fails on any cycle, on a source file past 1,000 lines, or on two modules of a one-way
folder (ONE_WAY) that include each other, directly or through others of that folder. Prints the layers, lowest
first, each folder with the folders it includes.

    python3 scripts/layers.py [SRC_DIR]
"""

import os
import re
import sys

MAX_LINES = 1000
# Folders whose modules (a .h/.cpp pair) must include one another one way only.
ONE_WAY = ("index/complete",)
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def folder_graph(src):
    edges = {}
    witness = {}
    long_files = []
    for dirpath, _, files in os.walk(src):
        rel_dir = os.path.relpath(dirpath, src)
        if rel_dir == ".":
            continue
        top = rel_dir.split(os.sep)[0]
        edges.setdefault(top, set())
        for name in sorted(files):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(dirpath, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                lines = f.readlines()
            if len(lines) > MAX_LINES:
                long_files.append((os.path.relpath(path, src), len(lines)))
            for line in lines:
                m = INCLUDE.match(line)
                if not m or not os.path.isfile(os.path.join(src, m.group(1))):
                    continue
                target = m.group(1).split("/")[0]
                if target != top:
                    edges[top].add(target)
                    witness.setdefault((top, target), f"{os.path.relpath(path, src)} -> {m.group(1)}")
    return edges, witness, long_files


def module_cycles(src, folder):
    """Groups of modules of `folder` that reach one another through its includes."""
    base = os.path.join(src, folder)
    if not os.path.isdir(base):
        return []
    graph = {}
    for name in sorted(os.listdir(base)):
        if not name.endswith((".h", ".cpp")):
            continue
        mod = os.path.splitext(name)[0]
        graph.setdefault(mod, set())
        with open(os.path.join(base, name), encoding="utf-8", errors="replace") as f:
            for line in f:
                m = INCLUDE.match(line)
                if m and os.path.dirname(m.group(1)) == folder:
                    target = os.path.splitext(os.path.basename(m.group(1)))[0]
                    if target != mod:
                        graph[mod].add(target)

    def reach(start):
        seen, stack = set(), [start]
        while stack:
            for t in graph.get(stack.pop(), ()):
                if t not in seen:
                    seen.add(t)
                    stack.append(t)
        return seen

    reached = {m: reach(m) for m in graph}
    groups = {frozenset([m] + [t for t in reached[m] if m in reached.get(t, ())]) for m in graph if m in reached[m]}
    return sorted(sorted(g) for g in groups)


def layers_of(edges):
    """Folders by height: a folder stands one layer above the highest folder it includes."""
    height = {}
    remaining = set(edges)
    while remaining:
        ready = sorted(f for f in remaining if all(t in height for t in edges[f] if t != f))
        if not ready:
            return height, remaining
        for f in ready:
            height[f] = 1 + max((height[t] for t in edges[f]), default=-1)
        remaining -= set(ready)
    return height, set()


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    edges, witness, long_files = folder_graph(src)
    height, stuck = layers_of(edges)
    failed = False
    for level in range(max(height.values(), default=-1) + 1):
        names = sorted(f for f, h in height.items() if h == level)
        print(f"layer {level}: " + ", ".join(f"{f} -> {{{', '.join(sorted(edges[f]))}}}" for f in names))
    if stuck:
        failed = True
        print("cycle among: " + ", ".join(sorted(stuck)))
        for a in sorted(stuck):
            for b in sorted(edges[a] & stuck):
                print(f"  {a} -> {b}: {witness[(a, b)]}")
    for folder in ONE_WAY:
        for group in module_cycles(src, folder):
            failed = True
            print(f"modules of {folder} include each other: " + ", ".join(group))
    for path, count in long_files:
        failed = True
        print(f"too long: {path} has {count} lines (at most {MAX_LINES})")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
