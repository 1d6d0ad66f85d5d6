#!/usr/bin/env python3
"""Recall and precision of the graph's CALLS edges on a Python code base, against Python's own
parser (`ast`) for the call sites and jedi for what each site calls.

usage: py_recall.py --tessary BIN --repo REPO [--no-build] [--missed N]

REPO must be a git repository (the files are `git ls-files` *.py). The program builds it with
`tessary build` (unless --no-build; the Python producer must be on PATH), finds every call site of
those files with `ast`, asks jedi (`goto`, imports followed) where the called name is defined, keeps
the sites whose target is a function, method or class of the same files, and matches each one with
a CALLS edge of REPO/.tessary/graph.db by (file, line, declaration file, declaration line). It
prints recall per site kind and per caller kind, the calls of a function by itself and the sites
outside any function (counted apart: the graph keeps no self edge and no edge without a caller
function), the precision of the CALLS edges (an
edge no resolved site explains is listed), and the first missed sites with what the graph holds
there. Exit 1 when a recall of a kind is below 95% or the precision is below 100%.

jedi is not a dependency of tessary: install it for this program only (Debian: python3-jedi).
"""

import argparse
import ast
import collections
import os
import sqlite3
import subprocess
import sys

try:
    import jedi
except ImportError:
    sys.exit("py_recall: jedi is missing (apt-get install python3-jedi)")

# One kind per site, the first that applies, in this order.
KINDS = ("overload", "alias", "super", "class", "init", "private", "method", "plain")


def char_column(line_text: bytes, byte_col: int) -> int:
    # ast counts UTF-8 bytes, jedi counts characters.
    return len(line_text[:byte_col].decode("utf-8", "replace"))


def overload_groups(tree):
    """Line of every def of a name defined more than once in one scope (an @overload group, a
    property's accessors, a def in each branch of an `if` or a `try`) -> (line of the scope's first
    def of that name, where the graph's one node for the name begins; whether the name has
    @overload stubs)."""

    def is_overload(d):
        return (isinstance(d, ast.Name) and d.id == "overload") or (
            isinstance(d, ast.Attribute) and d.attr == "overload")

    def defs_of(stmts, into):
        for n in stmts:
            if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef)):
                into[n.name].append(n)
            elif isinstance(n, ast.If):
                defs_of(n.body, into)
                defs_of(n.orelse, into)
            elif isinstance(n, ast.Try):
                defs_of(n.body, into)
                for h in n.handlers:
                    defs_of(h.body, into)
                defs_of(n.orelse, into)
                defs_of(n.finalbody, into)

    out = {}
    scopes = [tree] + [n for n in ast.walk(tree) if isinstance(n, (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef))]
    for scope in scopes:
        by_name = collections.defaultdict(list)
        defs_of(getattr(scope, "body", []), by_name)
        for defs in by_name.values():
            if len(defs) < 2:
                continue
            stubs = any(is_overload(x) for d in defs for x in d.decorator_list)
            first = min(def_line(d) for d in defs)
            for d in defs:
                out[def_line(d)] = (first, stubs)
    return out


def own_inits(tree):
    """Line of every class that defines its own `__init__` -> line of that `__init__`."""
    out = {}
    for n in ast.walk(tree):
        if isinstance(n, ast.ClassDef):
            for d in n.body:
                if isinstance(d, (ast.FunctionDef, ast.AsyncFunctionDef)) and d.name == "__init__":
                    out[def_line(n)] = def_line(d)
    return out


def def_line(node):
    # The line of the name: "def" and "class" open the line of their name.
    return node.lineno


class Sites(ast.NodeVisitor):
    """Every call site with its enclosing function."""

    def __init__(self):
        self.stack = []  # (kind, def node)
        self.sites = []  # (call node, caller kind, caller def or None)

    def _def(self, node, kind):
        for d in node.decorator_list:
            self.visit(d)
        for d in node.args.defaults + node.args.kw_defaults:
            if d is not None:
                self.visit(d)
        self.stack.append((kind, node))
        for n in node.body:
            self.visit(n)
        self.stack.pop()

    def visit_FunctionDef(self, node):
        if any(k in ("function", "method", "nested") for k, _ in self.stack):
            kind = "nested"
        elif self.stack and self.stack[-1][0] == "class":
            kind = "method"
        else:
            kind = "function"
        self._def(node, kind)

    visit_AsyncFunctionDef = visit_FunctionDef

    def visit_ClassDef(self, node):
        for d in node.decorator_list + node.bases:
            self.visit(d)
        self.stack.append(("class", node))
        for n in node.body:
            self.visit(n)
        self.stack.pop()

    def visit_Call(self, node):
        caller = None
        for kind, d in reversed(self.stack):
            if kind != "class":
                caller = (kind, d)
                break
        self.sites.append((node, caller[0] if caller else "top", caller[1] if caller else None))
        self.generic_visit(node)


def main():
    ap = argparse.ArgumentParser(description="CALLS recall of tessary's graph on a Python code base")
    ap.add_argument("--tessary", required=True)
    ap.add_argument("--repo", required=True)
    ap.add_argument("--no-build", action="store_true")
    ap.add_argument("--missed", type=int, default=8, help="missed sites printed per kind")
    args = ap.parse_args()
    repo = os.path.realpath(args.repo)

    if not args.no_build:
        b = subprocess.run([args.tessary, "build", "--repo", repo], capture_output=True, text=True)
        if b.returncode != 0:
            sys.exit("py_recall: tessary build failed: " + b.stderr + b.stdout)

    listed = subprocess.run(["git", "-C", repo, "ls-files", "-z"], capture_output=True, check=True).stdout
    files = [f.decode() for f in listed.split(b"\0") if f.endswith(b".py")]
    own = {os.path.join(repo, f): f for f in files}
    project = jedi.Project(repo, added_sys_path=[repo], load_unsafe_extensions=False, smart_sys_path=False)

    # (file, line, target file, target line) -> (kind, caller kind, text)
    sites = {}
    self_calls = top_sites = unresolved = 0
    self_keys, top_keys = set(), set()
    parsed = {}
    for rel in files:
        with open(os.path.join(repo, rel), "rb") as fh:
            raw = fh.read()
        try:
            parsed[rel] = (raw, ast.parse(raw, filename=rel))
        except SyntaxError:
            continue
    overloads = {rel: overload_groups(tree) for rel, (_, tree) in parsed.items()}
    inits = {rel: own_inits(tree) for rel, (_, tree) in parsed.items()}
    for rel, (raw, tree) in parsed.items():
        path = os.path.join(repo, rel)
        lines = raw.split(b"\n")
        visitor = Sites()
        visitor.visit(tree)
        script = jedi.Script(raw.decode("utf-8", "replace"), path=path, project=project)
        for call, caller_kind, caller_def in visitor.sites:
            func = call.func
            if isinstance(func, ast.Name):
                line, col, called = func.lineno, func.col_offset, func.id
            elif isinstance(func, ast.Attribute):
                line, called = func.end_lineno, func.attr
                col = func.end_col_offset - len(func.attr.encode())
            else:
                continue
            try:
                found = script.goto(line, char_column(lines[line - 1], col), follow_imports=True)
            except Exception:
                found = []
            targets = [d for d in found if d.module_path and str(d.module_path) in own and d.type in ("function", "class")]
            if not targets:
                unresolved += 1
                continue
            d = targets[0]
            target_file = own[str(d.module_path)]
            target_line = d.line
            kind = None
            group = overloads.get(target_file, {}).get(target_line)
            if group is not None:
                target_line = group[0]
                if group[1]:
                    kind = "overload"
            key = (rel, line, target_file, target_line)
            if caller_def is not None and target_file == rel and target_line == def_line(caller_def):
                self_calls += 1
                self_keys.add(key)
                continue
            if caller_kind == "top":
                top_sites += 1
                top_keys.add(key)
                # A class called outside any function (a default argument) runs its __init__ there too.
                init_line = inits.get(target_file, {}).get(target_line) if d.type == "class" else None
                if init_line is not None:
                    top_keys.add((rel, line, target_file, init_line))
                continue
            if kind is None:
                if called != d.name:
                    kind = "alias"
                elif isinstance(func, ast.Attribute) and isinstance(func.value, ast.Call) and \
                        isinstance(func.value.func, ast.Name) and func.value.func.id == "super":
                    kind = "super"
                elif d.type == "class":
                    kind = "class"
                elif d.name.startswith("_") and not d.name.endswith("__"):
                    kind = "private"
                elif isinstance(func, ast.Attribute):
                    kind = "method"
                else:
                    kind = "plain"
            text = f"{rel}:{line} {ast.unparse(func)}() → {d.name} {target_file}:{target_line}"
            sites.setdefault(key, (kind, caller_kind, text))
            # Calling a class runs its own __init__: the site is a call of that too.
            init_line = inits.get(target_file, {}).get(target_line) if d.type == "class" else None
            if init_line is not None:
                init_key = (rel, line, target_file, init_line)
                if target_file == rel and init_line == def_line(caller_def):
                    self_calls += 1
                    self_keys.add(init_key)
                else:
                    sites.setdefault(init_key, ("init", caller_kind, f"{text} (its __init__ at {init_line})"))

    db = sqlite3.connect(f"file:{os.path.join(repo, '.tessary', 'graph.db')}?mode=ro", uri=True)
    prefix = repo + "/"

    def relative(p):
        return p[len(prefix):] if p.startswith(prefix) else p

    edges = collections.defaultdict(set)  # key -> edge kinds
    calls = {}
    for ef, el, nf, nl, kind, callee in db.execute(
            "SELECT e.file_path, e.line, n.file_path, n.line_start, e.kind, e.callee_symbol FROM edges e "
            "JOIN nodes n ON n.symbol = e.callee_symbol"):
        key = (relative(ef), el, relative(nf), nl)
        edges[key].add(kind)
        if kind == "CALLS":
            calls[key] = callee

    by_kind = collections.defaultdict(lambda: [0, 0, []])
    by_caller = collections.defaultdict(lambda: [0, 0])
    for key, (kind, caller_kind, text) in sorted(sites.items()):
        hit = "CALLS" in edges.get(key, ())
        for tally in (by_kind[kind], by_caller[caller_kind]):
            tally[0] += 1
            tally[1] += hit
        if not hit:
            held = "/".join(sorted(edges.get(key, ()))) or "no edge"
            by_kind[kind][2].append(f"{text}  [{held}]")

    ok = True
    print("recall by site kind (sites inside a function)")
    for kind in KINDS:
        if kind not in by_kind:
            continue
        total, found, _ = by_kind[kind]
        print(f"  {kind:<10} {found:>6} / {total:<6} {100.0 * found / total:6.1f}%")
        ok &= found >= 0.95 * total
    total = sum(t[0] for t in by_kind.values())
    found = sum(t[1] for t in by_kind.values())
    if total:
        print(f"  {'all':<10} {found:>6} / {total:<6} {100.0 * found / total:6.1f}%")
    print("recall by caller kind")
    for kind, (t, f) in sorted(by_caller.items()):
        print(f"  {kind:<10} {f:>6} / {t:<6} {100.0 * f / t:6.1f}%")
    recursion_calls = sum(1 for k in self_keys if "CALLS" in edges.get(k, ()))
    top_calls = sum(1 for k in top_keys if "CALLS" in edges.get(k, ()))
    print(f"recursion (a function calling itself): {self_calls} sites, counted apart ({recursion_calls} with a CALLS edge)")
    print(f"sites outside any function: {top_sites}, counted apart ({top_calls} with a CALLS edge)")
    print(f"call sites jedi resolves to nothing of the repository: {unresolved}")
    explained = set(sites) | self_keys | top_keys
    false = sorted(k for k in calls if k not in explained)
    precision = 100.0 * (len(calls) - len(false)) / len(calls) if calls else 100.0
    print(f"CALLS edges: {len(calls)}; unexplained by a resolved site: {len(false)} (precision {precision:.1f}%)")
    for k in false[:args.missed * 3]:
        print(f"  unexplained: {k[0]}:{k[1]} → {calls[k]}")
    for kind in KINDS:
        for text in by_kind.get(kind, [0, 0, []])[2][:args.missed]:
            print(f"  missed {kind}: {text}")
    if false:
        ok = False
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
