"""The installed Python distributions as scip-python's --environment file takes them.

    python3 pyloom_environment.py [--repo ROOT] [--own NAMES] OUT [CACHE_ROOT]

Left to itself, scip-python asks pip3 for the interpreter's packages and then python3 for their
files on every run, which costs more than indexing a small repository. This lists the same
(name, version, the .py/.pyi files of each distribution on the interpreter's sys.path) and keeps
the list in CACHE_ROOT (none when empty; when not given, $XDG_CACHE_HOME/pyloom or
~/.cache/pyloom if that is an absolute path) under a key of the interpreter, its sys.path and the
change time of each folder on it, so installing, upgrading or removing a package makes a new
list. The list is handed over at OUT (a link to the kept one, or written there when there is no
usable cache), whose path is printed.

With --repo, the repository's own distribution is left out of the list handed over, so that
scip-python takes the repository's own files for its imports of itself; the kept list stays
whole, as it serves every repository. Its own: a distribution installed from it (metadata inside
it, or a direct_url.json naming it or a folder of it), and one whose every provided name (from its
RECORD, installed-files.txt, the SOURCES.txt files present, top_level.txt; without any, its own
name) is one the repository provides (see own_names). One that provides other names too stays,
less its files of the repository's names. --own writes the repository's names, a JSON list, for
the producer's import resolution.
"""
import hashlib, json, os, re, stat, sys

# The list's entries hold more than scip-python reads (what each distribution provides, where it
# lies); a list kept by an earlier form of this lister lacks them, and is not taken.
LIST_FORM = 2
MODULE_SUFFIXES = (".py", ".pyi", ".so", ".pyd")
# The repository's own files that say where its packages lie are read up to this size.
CONFIG_LIMIT = 1 << 20
# A metadata file of an installed distribution that this lister reads itself.
META_LIMIT = 8 << 20


def read_limited(path, limit, dir_fd=None):
    """The text of a regular file, or None: a link, a special file, one larger than limit or one
    that cannot be read is not read (a fifo would hang, a link could lead anywhere)."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=dir_fd)
    except (OSError, ValueError):
        return None
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode) or st.st_size > limit:
            return None
        chunks, total = [], 0
        while True:
            b = os.read(fd, 1 << 16)
            if not b:
                break
            total += len(b)
            if total > limit:
                return None
            chunks.append(b)
        return b"".join(chunks).decode("utf-8", "replace")
    except OSError:
        return None
    finally:
        os.close(fd)


def dotted(parts):
    return ".".join(parts) if parts and all(p.isidentifier() for p in parts) else ""


def module_parts(rel):
    """The dotted parts of the module a file relative to a site folder holds, or None."""
    parts = rel.replace("\\", "/").split("/")
    if any(p in ("", ".", "..") for p in parts) or parts[0] == "__pycache__":
        return None
    last = parts[-1]
    if not last.endswith(MODULE_SUFFIXES):
        return None
    stem = last.partition(".")[0]
    return parts[:-1] + ([] if stem == "__init__" else [stem])


def provided_names(rels):
    """The names files of a distribution provide, by the names an import gives them: a module at
    the top, a regular package (its __init__ among the files), or, below folders without one
    (namespace folders), the first regular package or module down the path."""
    inits = set()
    mods = []
    for rel in rels:
        parts = module_parts(rel)
        if parts is None:
            continue
        if rel.rpartition("/")[2].partition(".")[0] == "__init__":
            inits.add(tuple(parts))
        mods.append(parts)
    names = set()
    for parts in mods:
        cut = len(parts)
        for i in range(1, len(parts) + 1):
            if tuple(parts[:i]) in inits:
                cut = i
                break
        name = dotted(parts[:cut])
        if name:
            names.add(name)
    return names


def egg_info_files(path):
    """The files an egg-info folder lists, relative to the folder holding it: installed-files.txt
    (relative to the egg-info itself), else those of SOURCES.txt (relative to the source tree)
    that stand in that folder."""
    site = os.path.dirname(path)
    text = read_limited(os.path.join(path, "installed-files.txt"), META_LIMIT)
    out = []
    if text is not None:
        for line in text.splitlines():
            rel = os.path.normpath(os.path.join(os.path.basename(path), line.strip()))
            if line.strip() and not rel.startswith("..") and not os.path.isabs(rel):
                out.append(rel)
        return out
    text = read_limited(os.path.join(path, "SOURCES.txt"), META_LIMIT)
    for line in (text or "").splitlines()[:100000]:
        rel = line.strip()
        if rel and not rel.startswith(("/", "..")):
            try:
                if stat.S_ISREG(os.lstat(os.path.join(site, rel)).st_mode):
                    out.append(rel)
            except (OSError, ValueError):
                pass
    return out


def installed_from(path):
    """The local folder a distribution was installed from, as its direct_url.json names it (a
    develop install too), or ""."""
    text = read_limited(os.path.join(path, "direct_url.json"), CONFIG_LIMIT)
    try:
        url = json.loads(text).get("url", "") if text else ""
    except Exception:
        return ""
    if not isinstance(url, str) or not url.startswith("file://"):
        return ""
    from urllib.parse import unquote, urlsplit
    p = unquote(urlsplit(url).path)
    return os.path.realpath(p) if os.path.isabs(p) else ""


def regular_metadata(path):
    """Whether what importlib would read of the distribution at path is made of regular files."""
    try:
        if not stat.S_ISDIR(os.lstat(path).st_mode):
            return stat.S_ISREG(os.lstat(path).st_mode)
        for name in ("METADATA", "PKG-INFO", "RECORD", "SOURCES.txt"):
            try:
                if not stat.S_ISREG(os.lstat(os.path.join(path, name)).st_mode):
                    return False
            except FileNotFoundError:
                pass
        return True
    except (OSError, ValueError):
        return False


def listing():
    import importlib.metadata  # only when there is no kept list: its import costs more than the rest

    out = []
    for d in importlib.metadata.distributions():
        try:
            at = str(getattr(d, "_path", "") or "")
            if at and not regular_metadata(at):
                continue
            name = d.metadata["Name"]
            if not name:
                continue
            listed = [str(f) for f in (d.files or ())]
            files = [s for s in listed
                     if not s.startswith("..") and "__pycache__" not in s and s.endswith((".py", ".pyi"))]
            entry = {"name": name, "version": d.version or "", "files": files}
            # What it provides, by the names an import gives them: its own list of files (an
            # egg-info's SOURCES.txt names the source tree's, not the installed ones), and
            # top_level.txt, which Debian's egg-info folders hold with no list of files at all.
            if at.endswith(".egg-info"):
                rels = egg_info_files(at) if os.path.isdir(at) else []
            else:
                rels = [s for s in listed if not s.startswith("..")]
            provides = provided_names(rels)
            top = read_limited(os.path.join(at, "top_level.txt"), CONFIG_LIMIT) if at else None
            for line in (top or "").splitlines():
                n = dotted(line.strip().replace("/", ".").split("."))
                if n:
                    provides.add(n)
            entry["provides"] = sorted(provides)
            if at:
                entry["at"] = os.path.realpath(at)
                src = installed_from(at)
                if src:
                    entry["from"] = src
            out.append(entry)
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


DIR_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
# Below a package root, folders without an __init__ (namespace folders) are looked through to
# this depth, and no more than this many folders are opened in all.
NAMESPACE_DEPTH = 4
FOLDER_BUDGET = 4096
ROOTS_LIMIT = 32


def open_beneath(root_fd, rel):
    """A descriptor of the folder rel names below root_fd, every step a folder and none a link;
    None for an absolute path, a step up, or anything else."""
    if not isinstance(rel, str) or rel.startswith("/") or "\0" in rel:
        return None
    parts = [p for p in rel.split("/") if p not in ("", ".")]
    if ".." in parts or len(parts) > 32:
        return None
    fd = os.dup(root_fd)
    for part in parts:
        try:
            step = os.open(part, DIR_FLAGS, dir_fd=fd)
        except (OSError, ValueError):
            os.close(fd)
            return None
        os.close(fd)
        fd = step
    return fd


def has_init(fd):
    for init in ("__init__.py", "__init__.pyi"):
        try:
            if stat.S_ISREG(os.stat(init, dir_fd=fd, follow_symlinks=False).st_mode):
                return True
        except (OSError, ValueError):
            pass
    return False


def scan_root(fd, prefix, depth, budget, names):
    """Adds to names the modules and regular packages in the folder at fd, under the dotted
    prefix; with depth left, the folders without an __init__ are looked through for them."""
    try:
        entries = list(os.scandir(fd))
    except OSError:
        return
    for e in entries:
        try:
            if e.is_file(follow_symlinks=False):
                stem, dot, ext = e.name.rpartition(".")
                if dot and ext in ("py", "pyi") and stem.isidentifier() and stem != "__init__":
                    names.add(prefix + stem)
            elif e.is_dir(follow_symlinks=False) and e.name.isidentifier() and e.name != "__pycache__":
                if budget[0] <= 0:
                    continue
                budget[0] -= 1
                try:
                    sub = os.open(e.name, DIR_FLAGS, dir_fd=fd)
                except OSError:
                    continue
                try:
                    if has_init(sub):
                        names.add(prefix + e.name)
                    elif depth > 0:
                        scan_root(sub, prefix + e.name + ".", depth - 1, budget, names)
                finally:
                    os.close(sub)
        except OSError:
            continue


def config_roots(root_fd):
    """The folders the repository's own configuration names as package roots, and the folders it
    maps single packages to: setuptools' package-dir and packages.find where (pyproject.toml or
    setup.cfg) and poetry's packages from. Nothing of either file is run, and a file that does
    not parse gives nothing."""
    roots, mapped = [], {}

    def text(v):
        return v if isinstance(v, str) else None

    doc = {}
    raw = read_limited("pyproject.toml", CONFIG_LIMIT, dir_fd=root_fd)
    if raw is not None:
        try:
            import tomllib
            doc = tomllib.loads(raw)
        except Exception:
            doc = {}
    tool = doc.get("tool") if isinstance(doc, dict) else None
    tool = tool if isinstance(tool, dict) else {}
    st = tool.get("setuptools")
    st = st if isinstance(st, dict) else {}
    pdir = st.get("package-dir", st.get("package_dir"))
    if isinstance(pdir, dict):
        for k, v in pdir.items():
            if text(v) is not None:
                if k == "":
                    roots.append(v)
                elif k.isidentifier():
                    mapped[k] = v
    pk = st.get("packages")
    find = pk.get("find") if isinstance(pk, dict) else None
    where = find.get("where") if isinstance(find, dict) else None
    for w in where if isinstance(where, list) else ():
        if text(w) is not None:
            roots.append(w)
    poetry = tool.get("poetry")
    pp = poetry.get("packages") if isinstance(poetry, dict) else None
    for p in pp if isinstance(pp, list) else ():
        if isinstance(p, dict) and text(p.get("from")) is not None:
            roots.append(p["from"])

    raw = read_limited("setup.cfg", CONFIG_LIMIT, dir_fd=root_fd)
    if raw is not None:
        try:
            import configparser
            cfg = configparser.RawConfigParser(strict=False)
            cfg.read_string(raw)
            for line in cfg.get("options", "package_dir", fallback="").splitlines():
                k, eq, v = line.partition("=")
                k, v = k.strip(), v.strip()
                if eq and k == "":
                    roots.append(v)
                elif eq and k.isidentifier():
                    mapped[k] = v
            for w in cfg.get("options.packages.find", "where", fallback="").split():
                roots.append(w)
        except Exception:
            pass
    return roots, mapped


def own_names(root):
    """The modules and packages the repository provides, by the names an import gives them: those
    at its root, the regular packages (and modules) below src/ and below the package roots its
    configuration names, looking through namespace folders there, and the packages it maps by
    name. Nothing of the repository is followed out of it: no link is taken, and a root named
    with a step up or as an absolute path is passed over."""
    names = set()
    try:
        root_fd = os.open(root, DIR_FLAGS & ~os.O_NOFOLLOW)
    except OSError:
        return names
    try:
        budget = [FOLDER_BUDGET]
        scan_root(root_fd, "", 0, budget, names)
        roots, mapped = config_roots(root_fd)
        seen = set()
        for rel in ["src"] + roots:
            key = "/".join(p for p in rel.split("/") if p not in ("", "."))
            if key in seen or len(seen) >= ROOTS_LIMIT:
                continue
            seen.add(key)
            fd = open_beneath(root_fd, rel)
            if fd is not None:
                try:
                    scan_root(fd, "", NAMESPACE_DEPTH, budget, names)
                finally:
                    os.close(fd)
        for name, rel in list(mapped.items())[:ROOTS_LIMIT]:
            fd = open_beneath(root_fd, rel)
            if fd is not None:
                try:
                    if has_init(fd):
                        names.add(name)
                finally:
                    os.close(fd)
    finally:
        os.close(root_fd)
    return names


def within(name, own):
    """Whether the dotted name is one of own or lies inside one of them."""
    parts = name.split(".")
    return any(".".join(parts[:i]) in own for i in range(1, len(parts) + 1))


def file_is_own(f, own):
    parts = module_parts(f) if isinstance(f, str) else None
    name = dotted(parts) if parts else ""
    return bool(name) and within(name, own)


def inside(path, root):
    return isinstance(path, str) and bool(path) and (path == root or path.startswith(root.rstrip("/") + "/"))


def without_own(data, root, own):
    """The listed distributions less the repository's own: one installed from the repository (its
    metadata inside it, or installed from a folder of it), and one whose every provided name is
    the repository's. A distribution that provides other names too stays, less its files of the
    repository's names. None when nothing changes."""
    if not root:
        return None
    real = os.path.realpath(root)
    kept, changed = [], False
    lowered = {n.lower() for n in own}
    for d in data:
        if not isinstance(d, dict):
            kept.append(d)
            continue
        if inside(d.get("at"), real) or inside(d.get("from"), real):
            changed = True
            continue
        files = d.get("files") if isinstance(d.get("files"), list) else []
        provides = d.get("provides")
        if isinstance(provides, list):
            provides = [n for n in provides if isinstance(n, str)]
        else:
            provides = sorted(provided_names([f for f in files if isinstance(f, str)]))
        if not provides:
            # Nothing says what it provides (an egg-info file, or a folder without
            # top_level.txt): scip-python takes it for the module named like it.
            guess = re.sub(r"[-_.]+", "_", str(d.get("name") or "")).lower()
            if guess.isidentifier() and guess in lowered:
                changed = True
                continue
            kept.append(d)
            continue
        if own and all(within(n, own) for n in provides):
            changed = True
            continue
        theirs = [f for f in files if not file_is_own(f, own)]
        if len(theirs) < len(files):
            d = dict(d)
            d["files"] = theirs
            changed = True
        kept.append(d)
    return kept if changed else None


def default_cache_root():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.environ.get("HOME") or "", ".cache")
    return os.path.join(base, "pyloom") if os.path.isabs(base) else ""


args = sys.argv[1:]
repo = ""
own_out = ""
while args[:1] in (["--repo"], ["--own"]) and len(args) > 1:
    if args[0] == "--repo":
        repo = args[1]
    else:
        own_out = args[1]
    args = args[2:]
fallback = args[0]
cache_root = args[1] if len(args) > 1 else default_cache_root()
try:
    own = own_names(repo) if repo else set()
except Exception:
    own = set()
if own_out:
    # The producer's import resolution reads them too: an installed copy of these names must not
    # answer the repository's imports of itself.
    try:
        write(own_out, sorted(own))
    except Exception:
        pass
who = hashlib.sha256(repr((os.path.realpath(sys.executable), sys.version, sys.path)).encode()).hexdigest()[:24]
marks = [LIST_FORM]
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
        trimmed = without_own(data, repo, own)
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
trimmed = without_own(data, repo, own)
write(fallback, data if trimmed is None else trimmed)
print(fallback)
