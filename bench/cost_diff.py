#!/usr/bin/env python3
"""Where two counted builds differ: the functions whose instruction counts moved most between
two valgrind outputs of replay_build.py --keep (callgrind or cachegrind, either build), each
function's own instructions (with --inclusive, for callgrind outputs, its callees' too).

    python3 bench/cost_diff.py OLD.out NEW.out [--top 25] [--inclusive]
    python3 bench/cost_diff.py NEW.out --only 'js_ts_corpus::too_deep' --inclusive

Functions are matched by name (file and object dropped, so that two binaries compare). With
--only, the summed count of the functions whose name holds the text is printed for each file:
what one step of a build costs (a pass, the nesting pre-scan).
"""

import argparse
import re
import subprocess
import sys

LINE = re.compile(r"^\s*([\d,]+)\s+(?:\([^)]*\)\s+)?(\S.*?)(?:\s+\[[^\]]*\])?\s*$")
# The source file in front of a function's name ("src/core/common.cpp:tessary::common::f", "???:g").
FILE = re.compile(r"^(?:\?\?\?|[^:]*\.(?:c|cc|cpp|cxx|h|hpp|hh|S|s|inc|tcc)|[^:]*/[^:]*):(?=[^:])")


def counts(path, inclusive):
    with open(path, "rb") as f:
        head = f.read(4096).decode("latin-1")
    if "creator: callgrind" in head or "events: Ir" in head and "fl=" in head:
        argv = ["callgrind_annotate", "--threshold=100", "--auto=no"]
        if inclusive:
            argv.append("--inclusive=yes")
    else:
        if inclusive:
            sys.exit(f"{path}: --inclusive needs a callgrind output")
        argv = ["cg_annotate", "--threshold=0", "--auto=no"]
    text = subprocess.run(argv + [path], capture_output=True, text=True, check=True).stdout
    total, out = None, {}
    for line in text.splitlines():
        m = LINE.match(line)
        if not m:
            continue
        n = int(m.group(1).replace(",", ""))
        name = m.group(2).strip()
        if "PROGRAM TOTALS" in name:
            total = n
            continue
        name = FILE.sub("", name)
        out[name] = out.get(name, 0) + n
    return total, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("files", nargs="+")
    ap.add_argument("--top", type=int, default=25)
    ap.add_argument("--inclusive", action="store_true")
    ap.add_argument("--only", help="sum the functions whose name holds this text")
    args = ap.parse_args()
    loaded = [(f, *counts(f, args.inclusive)) for f in args.files]
    if args.only:
        for f, total, fns in loaded:
            part = sum(n for name, n in fns.items() if args.only in name)
            print(f"{f}: total {total:,}, {args.only} {part:,} ({100 * part / total:.2f}%)")
        return
    if len(loaded) != 2:
        sys.exit("two files to compare, or --only")
    (a, ta, fa), (b, tb, fb) = loaded
    print(f"total {ta:,} -> {tb:,} ({tb - ta:+,}, {100 * (tb - ta) / ta:+.2f}%)")
    rows = sorted(((fb.get(k, 0) - fa.get(k, 0), k) for k in set(fa) | set(fb)), key=lambda r: -abs(r[0]))
    for d, k in rows[: args.top]:
        print(f"{d:+16,} {fa.get(k, 0):>16,} {fb.get(k, 0):>16,}  {k[:120]}")


if __name__ == "__main__":
    main()
