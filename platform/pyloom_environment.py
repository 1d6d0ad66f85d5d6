"""The installed Python distributions as scip-python's --environment file takes them.

    python3 pyloom_environment.py [--repo ROOT] OUT [CACHE_ROOT]

Left to itself, scip-python asks pip3 for the interpreter's packages and then python3 for their
files on every run, which costs more than indexing a small repository. This lists the same
(name, version, the .py/.pyi files of each distribution on the interpreter's sys.path) and keeps
the list in CACHE_ROOT (none when empty; when not given, $XDG_CACHE_HOME/pyloom or
~/.cache/pyloom if that is an absolute path) under a key of the interpreter, its sys.path and the
change time of each folder on it, so installing, upgrading or removing a package makes a new
list. The list is handed over at OUT (a link to the kept one, or written there when there is no
usable cache), whose path is printed.

With --repo, a distribution that provides a top-level package or module the repository at ROOT
provides too (an installed copy of the library being worked on) is left out of the list handed
over, so that scip-python takes the repository's own files for its imports of itself; the kept
list stays whole, as it serves every repository.
"""
import hashlib, json, os, stat, sys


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


def load(path):
    """The list kept at path, or None when it is not one."""
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
        return data if isinstance(data, list) else None
    except Exception:
        return None


def own_top_levels(root):
    """The modules and packages at the repository's root, by the names an import gives them. A
    link is passed over: nothing of the repository is followed out of it."""
    names = set()
    try:
        entries = list(os.scandir(root))
    except OSError:
        return names
    for e in entries:
        try:
            if e.is_file(follow_symlinks=False):
                stem, dot, ext = e.name.rpartition(".")
                if dot and ext in ("py", "pyi") and stem.isidentifier():
                    names.add(stem)
            elif e.is_dir(follow_symlinks=False) and e.name.isidentifier():
                for init in ("__init__.py", "__init__.pyi"):
                    try:
                        if stat.S_ISREG(os.lstat(os.path.join(e.path, init)).st_mode):
                            names.add(e.name)
                            break
                    except OSError:
                        pass
        except OSError:
            continue
    return names


def provides(dist, names):
    """Whether a listed distribution's files hold a top-level package or module among names."""
    files = dist.get("files") if isinstance(dist, dict) else None
    for f in files if isinstance(files, list) else ():
        if not isinstance(f, str):
            continue
        head, slash, _ = f.partition("/")
        if not slash:
            head = head.rpartition(".")[0]
        if head in names:
            return True
    return False


def without_own(data, root):
    """The listed distributions less those that provide what the repository provides; None when
    none does."""
    names = own_top_levels(root) if root else set()
    if not names:
        return None
    kept = [d for d in data if not provides(d, names)]
    return kept if len(kept) < len(data) else None


def default_cache_root():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.environ.get("HOME") or "", ".cache")
    return os.path.join(base, "pyloom") if os.path.isabs(base) else ""


args = sys.argv[1:]
repo = ""
if args[:1] == ["--repo"]:
    repo, args = args[1], args[2:]
fallback = args[0]
cache_root = args[1] if len(args) > 1 else default_cache_root()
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
        data = load(cached)
        if data is None:
            data = listing()
            write(cached, data)
            for old in os.listdir(cache_root):
                if old.startswith("env-%s-" % who) and old.endswith(".json") and old != os.path.basename(cached):
                    try:
                        os.unlink(os.path.join(cache_root, old))
                    except OSError:
                        pass
        trimmed = without_own(data, repo)
        if trimmed is not None:
            write(fallback, trimmed)
        else:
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
data = listing()
trimmed = without_own(data, repo)
write(fallback, data if trimmed is None else trimmed)
print(fallback)
