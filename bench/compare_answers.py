#!/usr/bin/env python3
"""Byte comparison of two tessary builds' graph_query answers on a graph_bench graph.

usage: compare_answers.py OLD_BIN NEW_BIN REPO [OP ...]

REPO is a graph folder that graph_bench generated (graph-<n>n-<e>e-<f>f); the operations and
their file lists are those of graph_bench. The detect_changes answers of NEW are compared with
OLD's after moving OLD's "affected_flows" member last, the one order the two may differ in.
Standard output, standard error and the exit status are compared; the answers are written to a
temporary folder, never held whole by this script except for detect_changes.
"""
import os
import re
import subprocess
import sys
import tempfile

old_bin, new_bin, repo = sys.argv[1], sys.argv[2], os.path.abspath(sys.argv[3])
wanted = sys.argv[4:]
m = re.search(r"graph-(\d+)n-(\d+)e-(\d+)f$", repo)
files = min(int(m.group(3)), int(m.group(1)))


def rel_file(f):
    return f"pkg{f % 50}/mod{f}.py"


def file_list(count, absolute):
    step = files // min(count, files)
    out = []
    for f in range(min(count, files)):
        rel = rel_file((f * step + (1 if absolute else 0)) % files)
        out.append(os.path.join(repo, rel) if absolute else rel)
    return ",".join(out)


OPS = [
    ("impact_radius", ["impact_radius", "--files", file_list(20, False)]),
    ("hub", ["hub"]),
    ("bridge", ["bridge"]),
    ("flows", ["flows"]),
    ("flows_all", ["flows", "--limit", "100000000"]),
    ("communities", ["communities"]),
    ("arch_overview", ["arch_overview"]),
    ("detect_changes_20", ["detect_changes", "--files", file_list(20, True)]),
    ("detect_changes_200", ["detect_changes", "--files", file_list(200, True)]),
    ("affected_flows_20", ["affected_flows", "--files", file_list(20, True)]),
    ("review_context_20", ["review_context", "--files", file_list(20, True)]),
    ("review_context_200", ["review_context", "--files", file_list(200, True)]),
    ("minimal_context_20", ["minimal_context", "--files", file_list(20, True)]),
    ("minimal_context_200", ["minimal_context", "--files", file_list(200, True)]),
]

TOP_KEY = re.compile(rb'^ "([a-z_]+)": ', re.M)


def flows_last(text):
    """The detect_changes answer with its top-level "affected_flows" member moved last."""
    head_end = text.index(b"{\n") + 2
    marks = list(TOP_KEY.finditer(text, head_end))
    close = text.rindex(b"\n}")
    parts = []
    for i, mk in enumerate(marks):
        end = marks[i + 1].start() if i + 1 < len(marks) else close
        seg = text[mk.start():end]
        if seg.endswith(b",\n"):
            seg = seg[:-2]
        elif seg.endswith(b","):
            seg = seg[:-1]
        parts.append((mk.group(1), seg))
    flows = [p for p in parts if p[0] == b"affected_flows"]
    rest = [p for p in parts if p[0] != b"affected_flows"]
    return text[:head_end] + b",\n".join(s for _, s in rest + flows) + text[close:]


def run(binary, args, out_path):
    with open(out_path, "wb") as out:
        r = subprocess.run([binary, "graph_query", args[0], "--repo", repo] + args[1:], stdout=out,
                           stderr=subprocess.PIPE)
    return r.returncode, r.stderr


def same_files(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(1 << 20), fb.read(1 << 20)
            if x != y:
                return False
            if not x:
                return True


bad = 0
with tempfile.TemporaryDirectory() as tmp:
    for label, args in OPS:
        if wanted and not any(w in label for w in wanted):
            continue
        a, b = os.path.join(tmp, "old"), os.path.join(tmp, "new")
        code_a, err_a = run(old_bin, args, a)
        code_b, err_b = run(new_bin, args, b)
        if args[0] == "detect_changes" and code_a == 0:
            with open(a, "rb") as f:
                moved = flows_last(f.read())
            with open(a, "wb") as f:
                f.write(moved)
        same = code_a == code_b and err_a == err_b and same_files(a, b)
        size = os.path.getsize(b)
        print(f"{label:24s} {'same' if same else 'DIFFERENT'}  exit {code_a}/{code_b}  {size} bytes", flush=True)
        bad += not same
sys.exit(1 if bad else 0)
