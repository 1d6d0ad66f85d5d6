#!/usr/bin/env python3
"""Mutation loop over a small valid graph.db, each input read by the real binary in one command.

    scripts/fuzz_graph_db.py TESSARY SEED_REPO OUT_DIR SECONDS WORKER

SEED_REPO is a copy of demo/shop, committed and built with `tessary build` (the queries name its
files and symbols). Each input is the seed's graph.db with bytes changed (bits, whole bytes, the
row id of a b-tree cell) or rows changed through SQLite (ids, symbols, kinds, texts, `extra`);
it runs a `graph_query` operation, `graph_audit`, `hub_refs` or `snapshot` on it. A run that ends
on a signal, a status other than 0, 1 or 2, a sanitizer report, an uncaught exception or a
command stopped by one is kept in OUT_DIR/crashers (the database and the standard error), one per
kind of failure. WORKER numbers the loop's scratch repository and seeds its random choices.
"""
import os, random, shutil, subprocess, sys, time, hashlib, json

binary, seed_repo, out_dir, seconds, worker = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4]), int(sys.argv[5])
rng = random.Random(worker * 7919 + int(time.time()))
seed = open(os.path.join(seed_repo, ".tessary", "graph.db"), "rb").read()
repo = os.path.join(out_dir, f"w{worker}")
if os.path.exists(repo):
    shutil.rmtree(repo)
shutil.copytree(seed_repo, repo, symlinks=True)
db = os.path.join(repo, ".tessary", "graph.db")
crash_dir = os.path.join(out_dir, "crashers")
os.makedirs(crash_dir, exist_ok=True)
OPS = [["hub"], ["bridge"], ["impact_radius", "--files", "py/orders.py"], ["search", "--query", "order"],
       ["communities"], ["arch_overview"], ["flows"], ["affected_flows", "--files", "py/orders.py"],
       ["review_context", "--files", "py/orders.py"], ["minimal_context", "--task", "cart total"],
       ["symbols", "--query", "cart"], ["detect_changes"]]
OPS = [["graph_query", *o] for o in OPS] + [["graph_audit", "--all", "--json"], ["graph_audit"],
       ["hub_refs", "Cart"], ["hub_refs", "--direction", "callees", "--hazard", "--json", "place_order"],
       ["snapshot", "--label", "fz", "--out-dir", os.path.join(out_dir, f"snap{worker}")]]
INTERESTING = [0, 1, 0x7f, 0x80, 0xff, 0xfe, 0x0d, 0x05, 0x02, 0x0a]
env = dict(os.environ, TESSARY_AUTOHEAL="off",
           ASAN_OPTIONS="detect_leaks=0:abort_on_error=0:allow_user_segv_handler=1",
           UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1")

import sqlite3, tempfile
SQL_MUTATIONS = [
    "UPDATE nodes SET id = {n} WHERE id = (SELECT id FROM nodes ORDER BY random() LIMIT 1)",
    "DELETE FROM nodes WHERE id = (SELECT id FROM nodes ORDER BY random() LIMIT 1)",
    "DELETE FROM edges WHERE id = (SELECT id FROM edges ORDER BY random() LIMIT 1)",
    "UPDATE flow_memberships SET node_id = {n} WHERE rowid = (SELECT rowid FROM flow_memberships ORDER BY random() LIMIT 1)",
    "UPDATE flows SET entry_point_id = {n} WHERE id = (SELECT id FROM flows ORDER BY random() LIMIT 1)",
    "UPDATE flows SET node_count = {n}, depth = {n}, file_count = {n}",
    "UPDATE flows SET path_json = '{j}' WHERE id = (SELECT id FROM flows ORDER BY random() LIMIT 1)",
    "UPDATE nodes SET community_id = {n} WHERE id = (SELECT id FROM nodes ORDER BY random() LIMIT 1)",
    "UPDATE communities SET id = {n}, parent_id = {n} WHERE id = (SELECT id FROM communities ORDER BY random() LIMIT 1)",
    "UPDATE communities SET size = {n}, level = {n}",
    "UPDATE edges SET caller_symbol = (SELECT symbol FROM nodes ORDER BY random() LIMIT 1) WHERE id = (SELECT id FROM edges ORDER BY random() LIMIT 1)",
    "UPDATE edges SET callee_symbol = '{t}' WHERE id = (SELECT id FROM edges ORDER BY random() LIMIT 1)",
    "UPDATE edges SET kind = '{k}' WHERE id = (SELECT id FROM edges ORDER BY random() LIMIT 1)",
    "INSERT INTO edges (kind, caller_symbol, callee_symbol, provenance, file_path, line, updated_at) SELECT '{k}', a.symbol, b.symbol, 'x', a.file_path, {n}, 0 FROM nodes a, nodes b ORDER BY random() LIMIT 3",
    "UPDATE edges SET id = {n} WHERE id = (SELECT id FROM edges ORDER BY random() LIMIT 1)",
    "UPDATE edges SET line = {n}, confidence = {f}",
    "UPDATE nodes SET line_start = {n}, line_end = {n} WHERE id = (SELECT id FROM nodes ORDER BY random() LIMIT 1)",
    "UPDATE nodes SET kind = '{k}' WHERE id = (SELECT id FROM nodes ORDER BY random() LIMIT 1)",
    "UPDATE nodes SET file_path = '{t}' WHERE id = (SELECT id FROM nodes ORDER BY random() LIMIT 1)",
    "UPDATE nodes SET name = '{t}', qname = '{t}' WHERE id = (SELECT id FROM nodes ORDER BY random() LIMIT 1)",
    "UPDATE nodes SET parent_name = '{t}' WHERE id = (SELECT id FROM nodes ORDER BY random() LIMIT 1)",
    "UPDATE nodes SET extra = '{j}' WHERE id = (SELECT id FROM nodes ORDER BY random() LIMIT 1)",
    "UPDATE nodes SET is_test = {n}",
    "UPDATE metadata SET value = '{t}' WHERE key = (SELECT key FROM metadata ORDER BY random() LIMIT 1)",
    "UPDATE metadata SET value = '{n}' WHERE key = (SELECT key FROM metadata ORDER BY random() LIMIT 1)",
]
def sql_mutate(data):
    fd, path = tempfile.mkstemp(dir=out_dir, suffix=".db")
    os.write(fd, data); os.close(fd)
    c = sqlite3.connect(path)
    for _ in range(rng.choice([1, 2, 3, 5])):
        t = rng.choice(SQL_MUTATIONS)
        text = t.format(n=rng.choice([-1, 0, 1, 2, 3, 7, 11, 12, 99, 2**31, -2**31, 2**63 - 1, -2**63]),
                        f=rng.choice([0.0, -1.0, 1e308, 0.5]),
                        t=rng.choice(["", "/", "x", "::", "a.b", "/etc/passwd", "..", "py/orders.py", "\\u0000", "é" * 50]),
                        k=rng.choice(["CALLS", "REFERENCES", "TESTED_BY", "IMPORTS", "File", "Function", "Class", "Test", "", "CONTAINS"]),
                        j=rng.choice(["", "{", "[]", "null", "{\"decorators\":[1]}", "[[[[[[[[[[[[", "{\"a\":{}}", "[{\"id\":5}]", "[1,2,3,999]", "[-1]"]))
        try:
            c.execute(text)
        except sqlite3.Error:
            break
    try:
        c.commit()
    except sqlite3.Error:
        pass
    c.close()
    out = open(path, "rb").read()
    os.remove(path)
    return out

def rowid_mutate(data):
    b = bytearray(data)
    ps = int.from_bytes(b[16:18], "big") or 65536
    leaves = [i for i in range(len(b) // ps) if b[i * ps + (100 if i == 0 else 0)] == 0x0D]
    if not leaves:
        return bytes(b)
    for _ in range(rng.choice([1, 1, 2])):
        pg = rng.choice(leaves)
        base = pg * ps
        h = base + (100 if pg == 0 else 0)
        cells = int.from_bytes(b[h + 3:h + 5], "big")
        if cells == 0:
            continue
        c = rng.randrange(cells)
        at = base + int.from_bytes(b[h + 8 + 2 * c:h + 10 + 2 * c], "big")
        if at >= len(b):
            continue
        while at < len(b) - 1 and b[at] & 0x80:
            at += 1
        at += 1
        if at < len(b) and not (b[at] & 0x80):
            b[at] = rng.choice([0, 1, 2, 5, 9, 30, 60, 100, 127, rng.randrange(128)])
    return bytes(b)

def mutate(data):
    if rng.random() < 0.3:
        data = rowid_mutate(data)
        if rng.random() < 0.8:
            return data
    if rng.random() < 0.5:
        data = sql_mutate(data)
        if rng.random() < 0.7:
            return data
    b = bytearray(data)
    for _ in range(rng.choice([1, 1, 2, 3, 5, 8])):
        pos = rng.randrange(100, len(b)) if rng.random() < 0.95 else rng.randrange(len(b))
        r = rng.random()
        if r < 0.4:
            b[pos] ^= 1 << rng.randrange(8)
        elif r < 0.7:
            b[pos] = rng.choice(INTERESTING)
        elif r < 0.85:
            b[pos] = rng.randrange(256)
        else:
            n = rng.randrange(1, 16)
            src = rng.randrange(len(b) - n)
            b[pos:pos + n] = b[src:src + n]
            del b[len(data):]
    return bytes(b)

runs = crashes = 0
codes = {}
seen = set()
end = time.time() + seconds
while time.time() < end:
    data = mutate(seed)
    for suffix in ("-wal", "-shm", "-journal"):
        try:
            os.remove(db + suffix)
        except FileNotFoundError:
            pass
    with open(db, "wb") as f:
        f.write(data)
    op = rng.choice(OPS)
    try:
        p = subprocess.run([binary, *op, "--repo", repo], env=env, capture_output=True, timeout=60)
        code, err = p.returncode, p.stderr.decode("utf-8", "replace")
    except subprocess.TimeoutExpired:
        code, err = "timeout", ""
    runs += 1
    codes[str(code)] = codes.get(str(code), 0) + 1
    bad = (code == "timeout" or code < 0 or code not in (0, 1, 2) or "Sanitizer" in err or "runtime error" in err
           or "terminate called" in err or "命令中止" in err)
    if bad:
        key = (op[1] if op[0] == "graph_query" else op[0], str(code), next((l for l in err.splitlines() if "ERROR" in l or "runtime error" in l or "terminate" in l or "FAIL" in l), "")[:120])
        if key not in seen:
            seen.add(key)
            crashes += 1
            h = hashlib.sha1(data).hexdigest()[:12]
            with open(os.path.join(crash_dir, f"{h}.db"), "wb") as f:
                f.write(data)
            with open(os.path.join(crash_dir, f"{h}.txt"), "w") as f:
                f.write(json.dumps({"op": op, "code": str(code)}) + "\n" + err[-6000:])
print(json.dumps({"worker": worker, "runs": runs, "distinct_crashes": crashes, "codes": codes}))
