"""The installed Python distributions as scip-python's --environment file takes them.

    python3 pyloom_environment.py OUT [CACHE_ROOT]

Left to itself, scip-python asks pip3 for the interpreter's packages and then python3 for their
files on every run, which costs more than indexing a small repository. This lists the same
(name, version, the .py/.pyi files of each distribution on the interpreter's sys.path) and keeps
the list in CACHE_ROOT (none when empty; when not given, $XDG_CACHE_HOME/pyloom or
~/.cache/pyloom if that is an absolute path) under a key of the interpreter, its sys.path and the
change time of each folder on it, so installing, upgrading or removing a package makes a new
list. The list is handed over at OUT (a link to the kept one, or written there when there is no
usable cache), whose path is printed.
"""
import hashlib, json, os, sys


def listing():
    import importlib.metadata  # only when there is no kept list: its import costs more than the rest

    out = []
    for d in importlib.metadata.distributions():
        try:
            name = d.metadata["Name"]
            if not name:
                continue
            files = []
            for f in d.files or ():
                s = str(f)
                if s.startswith("..") or "__pycache__" in s or not s.endswith((".py", ".pyi")):
                    continue
                files.append(s)
            out.append({"name": name, "version": d.version or "", "files": files})
        except Exception:
            continue
    return out


def write(path, data):
    part = path + ".%d.part" % os.getpid()
    try:
        with open(part, "w", encoding="utf-8") as f:
            json.dump(data, f)
        os.replace(part, path)
    except BaseException:
        try:
            os.unlink(part)
        except OSError:
            pass
        raise


def usable(path):
    try:
        with open(path, encoding="utf-8") as f:
            return isinstance(json.load(f), list)
    except Exception:
        return False


def default_cache_root():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.environ.get("HOME") or "", ".cache")
    return os.path.join(base, "pyloom") if os.path.isabs(base) else ""


fallback = sys.argv[1]
cache_root = sys.argv[2] if len(sys.argv) > 2 else default_cache_root()
who = hashlib.sha256(repr((os.path.realpath(sys.executable), sys.version, sys.path)).encode()).hexdigest()[:24]
marks = []
for p in sys.path:
    try:
        st = os.stat(p or ".")
        marks.append((p, st.st_dev, st.st_ino, st.st_mtime_ns, st.st_ctime_ns))
    except OSError:
        marks.append((p, None))
when = hashlib.sha256(repr(marks).encode()).hexdigest()[:24]
if cache_root:
    try:
        os.makedirs(cache_root, mode=0o700, exist_ok=True)
        cached = os.path.join(cache_root, "env-%s-%s.json" % (who, when))
        if not usable(cached):
            write(cached, listing())
            for old in os.listdir(cache_root):
                if old.startswith("env-%s-" % who) and old.endswith(".json") and old != os.path.basename(cached):
                    try:
                        os.unlink(os.path.join(cache_root, old))
                    except OSError:
                        pass
        # scip-python reads its own link to the list, which a run of another state of the
        # interpreter cannot take away by replacing the cached one.
        try:
            os.link(cached, fallback)
        except OSError:
            import shutil
            shutil.copyfile(cached, fallback)
        print(fallback)
        sys.exit(0)
    except Exception:
        pass
write(fallback, listing())
print(fallback)
