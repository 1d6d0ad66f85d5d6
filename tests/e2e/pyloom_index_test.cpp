// platform/pyloom-index: the adapter's own command line, apart from the index it produces (the
// build's end-to-end tests run it on real repositories).

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "index/engine/engine.h"
#include "support/test_util.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;

fs::path adapter() { return source_dir() / "platform" / "pyloom-index"; }

common::ProcessResult run_adapter(const fs::path& program, const std::vector<std::string>& args,
                                  const std::string& path = "/usr/bin:/bin", std::optional<fs::path> cwd = {}) {
    common::ProcessOptions o;
    o.cwd = cwd;
    o.env_set = {{"PATH", path}};
    o.env_unset = {"PYLOOM_SCIP_PYTHON", "PYLOOM_SYMBOLS"};
    auto r = common::run_process(program.string(), args, o);
    EXPECT_TRUE(r.has_value());
    return r ? *r : common::ProcessResult{};
}

TEST(PyloomIndex, VersionThroughASymlinkFindsTheProjectsScipPython) {
    TempDir tmp;
    fs::create_directories(tmp / "bin");
    fs::create_symlink(adapter(), tmp / "bin/pyloom-index");
    auto r = run_adapter(tmp / "bin/pyloom-index", {"--version"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "0.2.0 (scip-python 0.6.6)\n");
}

TEST(PyloomIndex, UsageErrorsAndAMissingScipPython) {
    const std::string kEverywhere =
        "pyloom-index: scip-python not found (tried $PYLOOM_SCIP_PYTHON, <project>/node_modules/.bin, PATH) — install it "
        "with: npm install --save-dev @sourcegraph/scip-python@0.6.6 (needs Node >= 18)\n";
    TempDir tmp;
    // A copy away from the project finds scip-python on PATH only.
    fs::create_directories(tmp / "bin");
    fs::copy_file(adapter(), tmp / "bin/pyloom-index");
    write_text(tmp / "repo/a.py", "x = 1\n");
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err_part;
    };
    const std::vector<Case> cases{
        {{"--repo", (tmp / "repo").string()}, 2, "--out is required"},
        {{"--out", (tmp / "o.scip").string()}, 2, "--repo is required"},
        {{"--repo", (tmp / "none").string(), "--out", (tmp / "o.scip").string()}, 2, "is not a directory"},
        {{"--repo", (tmp / "repo").string(), "--out", (tmp / "o.scip").string(), "--bogus"}, 2, "unrecognized argument"},
        {{"--version"}, 127, kEverywhere},
        {{"--repo", (tmp / "repo").string(), "--out", (tmp / "o.scip").string()}, 127, kEverywhere},
    };
    for (const auto& c : cases) {
        auto r = run_adapter(tmp / "bin/pyloom-index", c.args);
        EXPECT_EQ(r.exit_code, c.code) << c.err_part;
        EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(fs::exists(tmp / "o.scip"));

    // Named by PYLOOM_SCIP_PYTHON, scip-python is looked for there alone, and the message says so,
    // though the project's own copy is there to be found.
    for (const fs::path& program : {tmp / "bin/pyloom-index", adapter()})
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"--version"},
              std::vector<std::string>{"--repo", (tmp / "repo").string(), "--out", (tmp / "o.scip").string()}}) {
            common::ProcessOptions o;
            o.env_set = {{"PATH", "/usr/bin:/bin"}, {"PYLOOM_SCIP_PYTHON", (tmp / "none/scip-python").string()}};
            o.env_unset = {"PYLOOM_SYMBOLS"};
            auto r = common::run_process(program.string(), args, o);
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(r->exit_code, 127) << program;
            EXPECT_EQ(r->err, "pyloom-index: scip-python not found (tried only $PYLOOM_SCIP_PYTHON, which names " +
                                  (tmp / "none/scip-python").string() +
                                  ") — install it with: npm install --save-dev @sourcegraph/scip-python@0.6.6 (needs Node "
                                  ">= 18)\n")
                << program;
        }
    EXPECT_FALSE(fs::exists(tmp / "o.scip"));

    // Without its symbol pass the adapter refuses before scip-python runs.
    write_text(tmp / "npm/scip-python", "#!/bin/sh\nfor a; do case $a in *.tmp) echo partial > \"$a\";; esac; done\nexit 4\n");
    fs::permissions(tmp / "npm/scip-python", fs::perms::owner_all);
    auto missing = run_adapter(tmp / "bin/pyloom-index", {"--repo", (tmp / "repo").string(), "--out", "o.scip"},
                               (tmp / "npm").string() + ":/usr/bin:/bin", tmp.path());
    EXPECT_EQ(missing.exit_code, 127);
    EXPECT_NE(missing.err.find("pyloom-symbols not found"), std::string::npos) << missing.err;

    // A failing scip-python leaves no output, not even a partial one.
    auto r = run_adapter(tmp / "bin/pyloom-index", {"--repo", (tmp / "repo").string(), "--out", "o.scip"},
                         (tmp / "npm").string() + ":" + std::string(TESSARY_PLATFORM_DIR) + ":/usr/bin:/bin", tmp.path());
    EXPECT_EQ(r.exit_code, 4);
    EXPECT_NE(r.err.find("scip-python exited with status 4"), std::string::npos) << r.err;
    for (const auto& e : fs::directory_iterator(tmp.path())) EXPECT_NE(e.path().extension(), ".tmp");
    EXPECT_FALSE(fs::exists(tmp / "o.scip"));
}

// Started by a relative path through a chain of relative and absolute links, the adapter finds
// pyloom-symbols beside a link in the middle of the chain, the lister beside the real script, and
// writes its output (given with trailing parts to trim) where the caller meant.
TEST(PyloomIndex, HelpersAreFoundAlongTheChainOfLinks) {
    TempDir tmp;
    fs::create_directories(tmp / "start/bin");
    fs::create_directories(tmp / "mid");
    fs::create_symlink("../../mid/pyloom-index", tmp / "start/bin/pyloom-index");
    fs::create_symlink(adapter(), tmp / "mid/pyloom-index");
    const fs::path log = tmp / "ran.log";
    // scip-python and the symbol pass as recorders that write what the next step needs.
    write_text(tmp / "npm/scip-python",
               "#!/bin/sh\necho \"scip-python $*\" >> '" + log.string() +
                   "'\nwhile [ $# -gt 0 ]; do [ \"$1\" = --output ] && echo index > \"$2\"; shift; done\n");
    write_text(tmp / "mid/pyloom-symbols",
               "#!/bin/sh\necho \"pyloom-symbols $*\" >> '" + log.string() +
                   "'\nwhile [ $# -gt 0 ]; do [ \"$1\" = --out ] && echo renamed > \"$2\"; shift; done\n");
    for (const char* p : {"npm/scip-python", "mid/pyloom-symbols"}) fs::permissions(tmp / p, fs::perms::owner_all);
    write_text(tmp / "repo/a.py", "x = 1\n");
    fs::create_directories(tmp / "out");

    common::ProcessOptions o;
    o.cwd = tmp / "start";
    o.env_set = {{"PATH", "/usr/bin:/bin"}, {"PYLOOM_SCIP_PYTHON", (tmp / "npm/scip-python").string()},
                 {"XDG_CACHE_HOME", (tmp / "cache").string()}};
    o.env_unset = {"PYLOOM_SYMBOLS"};
    auto r = common::run_process("/bin/sh", {"bin/pyloom-index", "--repo", "../repo", "--out", "../out//o.scip"}, o);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->exit_code, 0) << r->err;
    EXPECT_EQ(read_text(tmp / "out/o.scip"), "renamed\n");
    const std::string ran = read_text(log);
    // The lister beside the real script handed over the interpreter's packages.
    const auto env = ran.find(" --environment ");
    ASSERT_NE(env, std::string::npos) << ran;
    EXPECT_NE(ran.find("/out/.o.scip.pyloom-", env), std::string::npos) << ran;
    EXPECT_NE(ran.find("pyloom-symbols --repo " + fs::canonical(tmp / "repo").string()), std::string::npos) << ran;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(tmp / "out"))
        if (e.path().filename() != "o.scip") left.push_back(e.path().string());
    EXPECT_EQ(left, std::vector<std::string>{}) << "no temporary stays behind";
}

// Every global symbol of the index, the external ones included.
std::set<std::string> symbols_of(const fs::path& index_path) {
    auto loaded = engine::load_index(index_path);
    EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error());
    std::set<std::string> out;
    if (!loaded) return out;
    for (const auto& d : loaded->index().documents())
        for (const auto& o : d.occurrences())
            if (!o.symbol().starts_with("local ")) out.insert(o.symbol());
    return out;
}

// The adapter's index names the repository's own project and version, whatever scip-python was
// told, and every module reads "`module`/".
TEST(PyloomIndex, SymbolsCarryTheRepositorysIdentity) {
    TempDir tmp;
    const fs::path repo = tmp / "repo";
    write_text(repo / "pkg/__init__.py", "");
    write_text(repo / "pkg/util.py", "def helper(x):\n    return x\n");
    write_text(repo / "app.py", "from pkg.util import helper\n\n\ndef main():\n    return helper('a')\n");
    write_text(repo / "pyproject.toml", "[project]\nname = \"shopcore\"\nversion = \"1.4.2\"\n");
    auto r = run_adapter(fs::path(TESSARY_PLATFORM_DIR) / "pyloom-index",
                         {"--repo", repo.string(), "--out", (tmp / "out.scip").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto symbols = symbols_of(tmp / "out.scip");
    EXPECT_TRUE(symbols.contains("pyrefly python shopcore 1.4.2 `pkg.util`/helper()."));
    EXPECT_TRUE(symbols.contains("pyrefly python shopcore 1.4.2 `app`/main()."));
    for (const auto& s : symbols) EXPECT_TRUE(s.starts_with("pyrefly python shopcore 1.4.2 `")) << s;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(tmp.path()))
        if (e.path().filename() != "out.scip" && e.path().filename() != "repo") left.push_back(e.path().string());
    EXPECT_EQ(left, std::vector<std::string>{}) << "no temporary stays behind";
}

// The version comes from scip-python's own package.json when the real script sits beside one,
// and from the program otherwise.
TEST(PyloomIndex, VersionReadsTheProducersManifestOrAsksTheProgram) {
    TempDir tmp;
    fs::create_directories(tmp / "bin");
    fs::copy_file(adapter(), tmp / "bin/pyloom-index");
    const std::string asked = "#!/bin/sh\n[ \"$1\" = --version ] && echo 7.7.7-asked\n";
    struct Case {
        std::string name;
        std::string manifest;  // empty: none
        std::string version;
    };
    const std::vector<Case> cases{
        {"its own manifest", "{\n  \"name\": \"@sourcegraph/scip-python\",\n  \"dependencies\": {\n    \"version\": \"0\"\n  },\n  \"version\": \"9.1.2\"\n}\n",
         "9.1.2"},
        {"no manifest", "", "7.7.7-asked"},
        {"another package's", "{\n  \"name\": \"left-pad\",\n  \"version\": \"1.0.0\"\n}\n", "7.7.7-asked"},
        {"no top-level version", "{\n  \"name\": \"@sourcegraph/scip-python\",\n  \"x\": {\n    \"version\": \"3\"\n  }\n}\n",
         "7.7.7-asked"},
    };
    for (const auto& c : cases) {
        const fs::path pkg = tmp / c.name / "lib";
        write_text(pkg / "index.js", asked);
        fs::permissions(pkg / "index.js", fs::perms::owner_all);
        if (!c.manifest.empty()) write_text(pkg / "package.json", c.manifest);
        fs::create_directories(tmp / c.name / "bin");
        fs::create_symlink("../lib/index.js", tmp / c.name / "bin/scip-python");
        auto r = run_adapter(tmp / "bin/pyloom-index", {"--version"}, (tmp / c.name / "bin").string() + ":/usr/bin:/bin");
        EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, "0.2.0 (scip-python " + c.version + ")\n") << c.name;
    }
}

// The installed packages scip-python is given come from the interpreter, are listed once per state
// of its site folders, and are listed again when a package changes or the kept list is unusable;
// the adapter hands over the kept list.
TEST(PyloomIndex, InstalledPackagesAreListedOnceAndAgainWhenTheyChange) {
    TempDir tmp;
    const fs::path site = tmp / "site";
    // Another folder on the interpreter's path, where the system installs packages of its own
    // while the test runs.
    const fs::path system = tmp / "system";
    const std::string python_path = site.string() + ":" + system.string();
    auto install = [&](const std::string& version) {
        const fs::path info = site / ("fakepkg-" + version + ".dist-info");
        write_text(info / "METADATA", "Metadata-Version: 2.1\nName: fakepkg\nVersion: " + version + "\n");
        write_text(info / "RECORD", "fakepkg/__init__.py,,\nfakepkg-" + version + ".dist-info/METADATA,,\n");
    };
    write_text(site / "fakepkg/__init__.py", "def hello():\n    return 1\n");
    fs::create_directories(system);
    install("1.2.3");
    write_text(tmp / "repo/app.py", "from fakepkg import hello\n\n\ndef main():\n    return hello()\n");
    const fs::path cache = tmp / "cache";
    auto index = [&](const fs::path& cache_home) {
        common::ProcessOptions o;
        o.env_set = {{"PATH", "/usr/bin:/bin"}, {"PYTHONPATH", python_path}, {"XDG_CACHE_HOME", cache_home.string()}};
        o.env_unset = {"PYLOOM_SCIP_PYTHON", "PYLOOM_SYMBOLS"};
        auto r = common::run_process((fs::path(TESSARY_PLATFORM_DIR) / "pyloom-index").string(),
                                     {"--repo", (tmp / "repo").string(), "--out", (tmp / "out/o.scip").string()}, o);
        EXPECT_TRUE(r.has_value());
        if (!r) return std::string{};
        EXPECT_EQ(r->exit_code, 0) << r->err;
        std::string version;
        for (const auto& s : symbols_of(tmp / "out/o.scip"))
            if (s.ends_with("`fakepkg`/hello().")) version = s;
        std::vector<fs::path> left;
        for (const auto& e : fs::directory_iterator(tmp / "out"))
            if (e.path().filename() != "o.scip") left.push_back(e.path());
        EXPECT_EQ(left, std::vector<fs::path>{}) << "no temporary stays behind";
        return version;
    };
    // The lister alone, as the adapter runs it: the version of fakepkg in the list it hands over.
    auto list = [&](const std::string& cache_root) {
        common::ProcessOptions o;
        o.cwd = "/";
        o.env_set = {{"PYTHONPATH", python_path}};
        const fs::path out = tmp / "out/listed.json";
        auto r = common::run_process("/usr/bin/python3",
                                     {(source_dir() / "platform/pyloom_environment.py").string(), out.string(), cache_root}, o);
        EXPECT_TRUE(r && r->success()) << (r ? r->err : r.error());
        if (!r) return std::string{};
        EXPECT_EQ(r->out, out.string() + "\n");
        std::string version;
        for (const auto& d : nlohmann::json::parse(read_text(out)))
            if (d["name"] == "fakepkg") version = d["version"];
        fs::remove(out);
        return version;
    };
    auto kept = [&] {
        std::vector<fs::path> out;
        if (fs::exists(cache / "pyloom"))
            for (const auto& e : fs::directory_iterator(cache / "pyloom")) out.push_back(e.path());
        return out;
    };
    // A step on the kept list that holds only while the interpreter's state stands: a package the
    // system installs meanwhile makes a new list and removes the old one, rightly, and the step is
    // taken again on the new list. The first try of each step meets such an install; a list made
    // again while the state stands is no such change, and fails the step.
    int installs = 0;
    auto on_kept_list = [&](const std::string& what, const std::function<void(const fs::path&)>& step) {
        for (int tries = 0; tries < 4; ++tries) {
            const std::vector<fs::path> before = kept();
            if (before.size() != 1u) break;
            step(before[0]);
            if (kept() == before) return;
        }
        ADD_FAILURE() << what << ": a new list at every try, though the interpreter's state changed once";
    };
    auto install_meanwhile = [&](int tries) {
        if (tries == 0) write_text(system / ("debian-" + std::to_string(++installs) + ".py"), "");
    };
    fs::create_directories(tmp / "out");
    EXPECT_EQ(list((cache / "pyloom").string()), "1.2.3");
    ASSERT_EQ(kept().size(), 1u);
    const fs::path first = kept()[0];

    // An upgrade replaces the dist-info folder: a new list, and the old one goes.
    fs::remove_all(site / "fakepkg-1.2.3.dist-info");
    install("1.3.0");
    EXPECT_EQ(list((cache / "pyloom").string()), "1.3.0");
    ASSERT_EQ(kept().size(), 1u);
    EXPECT_NE(kept()[0], first);

    // The adapter hands scip-python the kept list as it stands (a version only the list names
    // shows that it was read, not made again) and leaves it alone.
    int tries = 0;
    std::string indexed;
    on_kept_list("the adapter", [&](const fs::path& listed) {
        write_text(listed, "[{\"name\": \"fakepkg\", \"version\": \"9.9.9\", \"files\": [\"fakepkg/__init__.py\"]}]");
        const auto written = fs::last_write_time(listed);
        install_meanwhile(tries++);
        indexed = index(cache);
        if (fs::exists(listed)) {
            EXPECT_EQ(fs::last_write_time(listed), written);
        }
    });
    EXPECT_EQ(indexed, "pyrefly python fakepkg 9.9.9 `fakepkg`/hello().");
    EXPECT_GE(tries, 2) << "the install meanwhile made a new list";

    // A damaged list is made again; without a cache, or with one that cannot be written, the list
    // is still handed over.
    tries = 0;
    on_kept_list("the lister", [&](const fs::path& listed) {
        write_text(listed, "[{\"name\": ");
        install_meanwhile(tries++);
        EXPECT_EQ(list((cache / "pyloom").string()), "1.3.0");
        if (fs::exists(listed)) {
            EXPECT_TRUE(nlohmann::json::accept(read_text(listed)));
        }
    });
    EXPECT_GE(tries, 2);
    write_text(tmp / "not-a-folder", "");
    EXPECT_EQ(list((tmp / "not-a-folder/pyloom").string()), "1.3.0");
    EXPECT_EQ(list(""), "1.3.0");
}

// An installed copy of the repository's own package, of another version and laid out otherwise,
// beside another installed package: the repository's imports of itself are answered by its own
// files, as they are with no copy installed, and the other package keeps its name.
TEST(PyloomIndex, TheRepositorysOwnPackageComesBeforeAnInstalledCopy) {
    TempDir tmp;
    const fs::path repo = tmp / "repo", site = tmp / "site";
    const std::string misc =
        "__all__ = [\"make_list_of_ints\", \"arbitrary_element\"]\n\n\n"
        "def make_list_of_ints(x):\n    return [int(i) for i in x]\n\n\n"
        "def arbitrary_element(it):\n    return next(iter(it))\n";
    write_text(repo / "pyproject.toml", "[project]\nname = \"pkg\"\nversion = \"3.0\"\n");
    write_text(repo / "pkg/__init__.py", "from pkg import utils\nfrom pkg.utils import *\n");
    write_text(repo / "pkg/utils/__init__.py", "from pkg.utils.misc import *\n");
    write_text(repo / "pkg/utils/misc.py", misc);
    write_text(repo / "pkg/alg.py",
               "import pkg as nx\nimport pkg.utils\nfrom pkg.utils.misc import make_list_of_ints\nfrom other import thing\n\n\n"
               "def degree(deg):\n    return nx.utils.arbitrary_element(deg), pkg.utils.arbitrary_element(deg)\n\n\n"
               "def ints(deg):\n    return make_list_of_ints(deg), thing()\n");
    write_text(repo / "tool.py", "from pkg.alg import degree\n\n\ndef main():\n    return degree([1])\n");
    // The copy: its functions in another order, and a module more.
    write_text(site / "pkg/__init__.py", "from pkg import utils\nfrom pkg.utils import *\n");
    write_text(site / "pkg/utils/__init__.py", "from pkg.utils.misc import *\n");
    write_text(site / "pkg/utils/misc.py",
               "__all__ = [\"arbitrary_element\", \"make_list_of_ints\"]\n\n\n"
               "def arbitrary_element(it):\n    return next(iter(it))\n\n\n"
               "def make_list_of_ints(x):\n    return [int(i) for i in x]\n");
    write_text(site / "pkg/old.py", "def gone():\n    pass\n");
    write_text(site / "pkg-2.0.dist-info/METADATA", "Metadata-Version: 2.1\nName: pkg\nVersion: 2.0\n");
    write_text(site / "pkg-2.0.dist-info/RECORD",
               "pkg/__init__.py,,\npkg/utils/__init__.py,,\npkg/utils/misc.py,,\npkg/old.py,,\npkg-2.0.dist-info/METADATA,,\n"
               "pkg-2.0.dist-info/RECORD,,\n");
    write_text(site / "other.py", "def thing():\n    return 1\n");
    write_text(site / "other-1.5.dist-info/METADATA", "Metadata-Version: 2.1\nName: other\nVersion: 1.5\n");
    write_text(site / "other-1.5.dist-info/RECORD", "other.py,,\nother-1.5.dist-info/METADATA,,\n");
    auto index = [&](const std::string& python_path, const std::string& name) {
        common::ProcessOptions o;
        o.env_set = {{"PATH", "/usr/bin:/bin"}, {"PYTHONPATH", python_path}, {"XDG_CACHE_HOME", (tmp / "cache").string()}};
        o.env_unset = {"PYLOOM_SCIP_PYTHON", "PYLOOM_SYMBOLS"};
        auto r = common::run_process((fs::path(TESSARY_PLATFORM_DIR) / "pyloom-index").string(),
                                     {"--repo", repo.string(), "--out", (tmp / name).string()}, o);
        EXPECT_TRUE(r.has_value());
        if (r) {
            EXPECT_EQ(r->exit_code, 0) << r->err;
        }
        return symbols_of(tmp / name);
    };
    // Only the other package installed: the answers to compare with.
    const fs::path other_only = tmp / "other-only";
    fs::create_directories(other_only / "other-1.5.dist-info");
    fs::copy_file(site / "other.py", other_only / "other.py");
    for (const char* f : {"METADATA", "RECORD"})
        fs::copy_file(site / "other-1.5.dist-info" / f, other_only / "other-1.5.dist-info" / f);
    const auto alone = index(other_only.string(), "alone.scip");
    const std::string own = "pyrefly python pkg 3.0 ";
    for (const std::string s : {"`pkg.utils.misc`/arbitrary_element().", "`pkg.utils.misc`/make_list_of_ints().",
                                "`pkg.utils`/__init__:", "`pkg`/__init__:", "`pkg.alg`/degree()."})
        EXPECT_TRUE(alone.contains(own + s)) << s;
    EXPECT_TRUE(alone.contains("pyrefly python other 1.5 `other`/thing().")) << ::testing::PrintToString(alone);

    const auto beside = index(site.string(), "beside.scip");
    EXPECT_EQ(beside, alone);
    for (const auto& s : beside) EXPECT_EQ(s.find("pkg 2.0"), std::string::npos) << s;
}

// Each way a copy of the repository's own package is installed, beside another distribution: the
// index equals the one made with the other distribution alone, which keeps its name.
// - Debian's python3-<name>: an egg-info folder with top_level.txt (empty lines and a name with a
//   leading underscore in it) and no list of files, or an egg-info file, which says only its name;
// - a src/ layout, or the root package-dir setup.cfg names, with the copy's RECORD;
// - a namespace folder above the package in src/, installed as a namespace distribution;
// - a develop install: the repository's src/ on the interpreter's path, its egg-info there, and a
//   dist-info in the site folder naming the repository (the site folder's copy left from before);
// - a repository with tests/ at its root, beside a distribution that ships a tests/ package with
//   its own: that distribution stays.
TEST(PyloomIndex, AnInstalledCopyOfTheRepositorysPackageChangesNoAnswerWhateverItsLayout) {
    using Files = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::string name;
        std::string root;  // where the repository keeps its package ("" at its root)
        std::string pkg;   // the package's dotted name
        Files repo_extra;  // more files of the repository
        Files copy_meta;   // the installed copy's metadata, "{v}" the copy's version
        Files other_extra; // more files of the other distribution (its RECORD lists them)
        std::string on_path = "";  // a folder of the repository on the interpreter's path beside the copy
    };
    const std::string record = "{p}/__init__.py,,\n{p}/core.py,,\n{p}/old.py,,\n";
    const std::vector<Case> cases{
        {"debian egg-info folder", "", "pkg", {{"_pkg_c.py", "def fast():\n    pass\n"}},
         {{"pkg-2.0.egg-info/PKG-INFO", "Metadata-Version: 1.2\nName: pkg\nVersion: 2.0\n"},
          {"pkg-2.0.egg-info/top_level.txt", "\npkg\n\n_pkg_c\n"}, {"_pkg_c.py", "def fast():\n    pass\n"}}, {}},
        {"egg-info file", "", "pkg", {}, {{"pkg-2.0.egg-info", "Metadata-Version: 1.1\nName: pkg\nVersion: 2.0\n"}}, {}},
        {"src layout", "src/", "pkg", {},
         {{"pkg-2.0.dist-info/METADATA", "Metadata-Version: 2.1\nName: pkg\nVersion: 2.0\n"},
          {"pkg-2.0.dist-info/RECORD", record + "pkg-2.0.dist-info/METADATA,,\n"}}, {}},
        {"package-dir lib", "lib/", "pkg", {{"setup.cfg", "[options]\npackage_dir =\n    =lib\n"}},
         {{"pkg-2.0.dist-info/METADATA", "Metadata-Version: 2.1\nName: pkg\nVersion: 2.0\n"},
          {"pkg-2.0.dist-info/RECORD", record + "pkg-2.0.dist-info/METADATA,,\n"}}, {}},
        {"namespace above the package", "src/", "ns.pkg", {},
         {{"ns_pkg-2.0.dist-info/METADATA", "Metadata-Version: 2.1\nName: ns-pkg\nVersion: 2.0\n"},
          {"ns_pkg-2.0.dist-info/RECORD", "ns/pkg/__init__.py,,\nns/pkg/core.py,,\nns/pkg/old.py,,\n"}}, {}},
        {"develop install", "src/", "pkg",
         {{"src/pkg.egg-info/PKG-INFO", "Metadata-Version: 2.1\nName: pkg\nVersion: 3.0\n"},
          {"src/pkg.egg-info/top_level.txt", "pkg\n"}},
         {{"pkg-3.0.dist-info/METADATA", "Metadata-Version: 2.1\nName: pkg\nVersion: 3.0\n"},
          {"pkg-3.0.dist-info/RECORD", "__editable__.pkg-3.0.pth,,\npkg-3.0.dist-info/METADATA,,\n"},
          {"pkg-3.0.dist-info/direct_url.json", "{\"url\": \"file://{repo}\", \"dir_info\": {\"editable\": true}}"},
          {"__editable__.pkg-3.0.pth", "{repo}/src\n"}},
         {}, "src"},
        {"tests beside another package", "", "pkg",
         {{"tests/__init__.py", ""}, {"tests/test_core.py", "from pkg.core import make\n\n\ndef test_make():\n    make(1)\n"},
          {"setup.py", ""}, {"conftest.py", ""}},
         {{"pkg-2.0.dist-info/METADATA", "Metadata-Version: 2.1\nName: pkg\nVersion: 2.0\n"},
          {"pkg-2.0.dist-info/RECORD", record}},
         {{"tests/__init__.py", ""}, {"tests/test_other.py", "def test_thing():\n    pass\n"}}},
    };
    auto sub = [](std::string text, const std::string& from, const std::string& to) {
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
        return text;
    };
    for (const auto& c : cases) {
        TempDir tmp;
        const fs::path repo = tmp / "repo";
        const std::string dir = sub(c.pkg, ".", "/");
        write_text(repo / "pyproject.toml", "[project]\nname = \"pkg\"\nversion = \"3.0\"\n");
        write_text(repo / (c.root + dir) / "__init__.py", "from " + c.pkg + ".core import make, run\n");
        write_text(repo / (c.root + dir) / "core.py",
                   "def make(x):\n    return [x]\n\n\ndef run(x):\n    return make(x)\n\n\ndef fresh():\n    return run(1)\n");
        write_text(repo / (c.root + dir) / "cli.py",
                   "import " + c.pkg + "\nimport " + c.pkg + ".core\nfrom " + c.pkg + ".core import make\nfrom other import thing\n\n\n"
                   "def main():\n    " + c.pkg + ".make(1)\n    " + c.pkg + ".core.run(2)\n    make(3)\n    " + c.pkg +
                       ".core.fresh()\n    return thing()\n");
        for (const auto& [path, text] : c.repo_extra) write_text(repo / path, text);
        // The other distribution, alone and in the site folder beside the copy.
        auto install_other = [&](const fs::path& site) {
            std::string rec = "other/__init__.py,,\nother-1.5.dist-info/METADATA,,\n";
            write_text(site / "other/__init__.py", "def thing():\n    return 1\n");
            for (const auto& [path, text] : c.other_extra) {
                write_text(site / path, text);
                rec += path + ",,\n";
            }
            write_text(site / "other-1.5.dist-info/METADATA", "Metadata-Version: 2.1\nName: other\nVersion: 1.5\n");
            write_text(site / "other-1.5.dist-info/RECORD", rec);
        };
        const fs::path alone_site = tmp / "alone", site = tmp / "site";
        install_other(alone_site);
        install_other(site);
        // The copy: an older version, a function fewer and a module more.
        write_text(site / dir / "__init__.py", "from " + c.pkg + ".core import make, run\n");
        write_text(site / dir / "core.py", "def run(x):\n    return make(x)\n\n\ndef make(x):\n    return [x]\n");
        write_text(site / dir / "old.py", "def gone():\n    pass\n");
        for (const auto& [path, text] : c.copy_meta)
            write_text(site / path, sub(sub(text, "{p}", dir), "{repo}", fs::canonical(repo).string()));
        auto index = [&](const std::string& python_path, const std::string& name) {
            common::ProcessOptions o;
            o.env_set = {{"PATH", "/usr/bin:/bin"}, {"PYTHONPATH", python_path},
                         {"XDG_CACHE_HOME", (tmp / "cache").string()}};
            o.env_unset = {"PYLOOM_SCIP_PYTHON", "PYLOOM_SYMBOLS"};
            auto r = common::run_process((fs::path(TESSARY_PLATFORM_DIR) / "pyloom-index").string(),
                                         {"--repo", repo.string(), "--out", (tmp / name).string()}, o);
            EXPECT_TRUE(r.has_value());
            if (r) {
                EXPECT_EQ(r->exit_code, 0) << c.name << ": " << r->err;
            }
            return symbols_of(tmp / name);
        };
        const auto alone = index(alone_site.string(), "alone.scip");
        const std::string module = "`" + c.root.substr(0, c.root.empty() ? 0 : c.root.size() - 1) +
                                   (c.root.empty() ? "" : ".") + c.pkg + ".core`/";
        for (const std::string s : {"make().", "run().", "fresh()."})
            EXPECT_TRUE(alone.contains("pyrefly python pkg 3.0 " + module + s)) << c.name << ": " << s;
        EXPECT_TRUE(alone.contains("pyrefly python other 1.5 `other`/thing().")) << c.name;
        const auto beside = index(c.on_path.empty() ? site.string() : site.string() + ":" + (repo / c.on_path).string(),
                                  "beside.scip");
        EXPECT_EQ(beside, alone) << c.name;
        for (const auto& s : beside) EXPECT_EQ(s.find(" 2.0 "), std::string::npos) << c.name << ": " << s;
    }
}

// The repository's configuration is read as untrusted text: package roots it names outside the
// repository (a step up, an absolute path, a link out of it) add nothing of what lies there, and a
// pyproject.toml or setup.cfg that does not parse gives nothing and fails nothing. The installed
// package that lies outside keeps its name.
TEST(PyloomIndex, PackageRootsTheConfigurationNamesAreReadOnlyWithinTheRepository) {
    TempDir tmp;
    const fs::path outside = tmp / "outside", site = tmp / "site";
    write_text(outside / "evil/__init__.py", "def f():\n    return 1\n");
    write_text(site / "evil/__init__.py", "def f():\n    return 1\n");
    write_text(site / "evil-1.0.dist-info/METADATA", "Metadata-Version: 2.1\nName: evil\nVersion: 1.0\n");
    write_text(site / "evil-1.0.dist-info/RECORD", "evil/__init__.py,,\n");
    const std::string abs = outside.string();
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> set_up;
    };
    const std::vector<Case> cases{
        {"roots outside",
         [&](const fs::path& repo) {
             write_text(repo / "pyproject.toml",
                        "[project]\nname = \"app\"\n[tool.setuptools]\npackage-dir = {\"\" = \"../outside\", \"evil\" = \"" + abs +
                            "/evil\", \"x\" = \"linked/evil\"}\n[tool.setuptools.packages.find]\nwhere = [\"..\", \"" + abs +
                            "\", \"linked\", \"src/../../outside\", 7]\n[tool.poetry]\npackages = [{include = \"evil\", from = "
                            "\"../outside\"}]\n");
             write_text(repo / "setup.cfg", "[options]\npackage_dir =\n    =../outside\n    evil = linked/evil\n"
                                            "[options.packages.find]\nwhere = linked " + abs + "\n");
             fs::create_symlink("../outside", repo / "linked");
         }},
        {"unreadable configuration",
         [&](const fs::path& repo) {
             write_text(repo / "pyproject.toml", "[tool.setuptools\npackage-dir = {\"\" = \"../outside\"\n");
             write_text(repo / "setup.cfg", "[options\npackage_dir = %(x\n    =../outside\n");
         }},
    };
    for (const auto& c : cases) {
        const fs::path repo = tmp / c.name;
        write_text(repo / "app.py", "from evil import f\n\n\ndef main():\n    return f()\n");
        c.set_up(repo);
        common::ProcessOptions o;
        o.env_set = {{"PATH", "/usr/bin:/bin"}, {"PYTHONPATH", site.string()}, {"XDG_CACHE_HOME", (tmp / "cache").string()}};
        o.env_unset = {"PYLOOM_SCIP_PYTHON", "PYLOOM_SYMBOLS"};
        o.timeout = scaled(std::chrono::milliseconds(120000));
        auto r = common::run_process((fs::path(TESSARY_PLATFORM_DIR) / "pyloom-index").string(),
                                     {"--repo", repo.string(), "--out", (tmp / "out.scip").string()}, o);
        ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
        ASSERT_EQ(r->exit_code, 0) << c.name << ": " << r->err;
        EXPECT_TRUE(symbols_of(tmp / "out.scip").contains("pyrefly python evil 1.0 `evil`/f().")) << c.name;
    }
}

// The symbol pass alone, on a hand-made index: where the identity comes from, and which symbols it
// leaves as they are.
TEST(PyloomIndex, SymbolPassIdentityAndUntouchedSymbols) {
    const fs::path pass = fs::path(TESSARY_PLATFORM_DIR) / "pyloom-symbols";
    struct Case {
        std::string name;
        std::string pyproject;  // empty: none
        std::string identity;
    };
    const std::vector<Case> cases{
        {"pep621", "[project]\nname = \"shopcore\"\nversion = \"1.4.2\"\n", "shopcore 1.4.2"},
        {"poetry", "[tool.poetry]\nname = \"legacy-app\"\nversion = \"0.9\"\n", "legacy-app 0.9"},
        {"dynamic version", "[project]\nname = \"dyn\"\ndynamic = [\"version\"]\n", "dyn 0"},
        {"blank in the version", "[project]\nname = \"sp\"\nversion = \"1 beta\"\n", "sp 1-beta"},
        {"no pyproject", "", "my-repo 0"},
        {"not TOML", "[project\n", "my-repo 0"},
    };
    const std::vector<std::pair<std::string, std::string>> symbols{
        {"scip-python python pyloom.local 0+pyloom app/main().", "pyrefly python {} `app`/main()."},
        {"scip-python python pyloom.local 0+pyloom `pkg.util`/Greeter#greet().(name)",
         "pyrefly python {} `pkg.util`/Greeter#greet().(name)"},
        {"scip-python python python-stdlib 3.11 builtins/len().", "pyrefly python python-stdlib 3.11 `builtins`/len()."},
        {"scip-python python odd  name 2.0 mod/f().", "pyrefly python odd  name 2.0 `mod`/f()."},
        {"local 4", "local 4"},
        {"rust-analyzer cargo x 1 y/z().", "rust-analyzer cargo x 1 y/z()."},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        const fs::path repo = tmp / "my repo";
        fs::create_directories(repo);
        if (!c.pyproject.empty()) write_text(repo / "pyproject.toml", c.pyproject);
        scip::Index index;
        auto* doc = index.add_documents();
        doc->set_relative_path("app.py");
        for (const auto& [in, _] : symbols) doc->add_occurrences()->set_symbol(in);
        auto* info = doc->add_symbols();
        info->set_symbol(symbols[0].first);
        info->set_enclosing_symbol(symbols[1].first);
        info->add_relationships()->set_symbol(symbols[2].first);
        index.add_external_symbols()->set_symbol(symbols[2].first);
        std::string bytes;
        ASSERT_TRUE(index.SerializeToString(&bytes));
        write_text(tmp / "in.scip", bytes);
        auto r = run_adapter(pass, {"--repo", repo.string(), "--from", "pyloom.local", "0+pyloom", "--in",
                                    (tmp / "in.scip").string(), "--out", (tmp / "out.scip").string()});
        ASSERT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
        scip::Index out;
        ASSERT_TRUE(out.ParseFromString(read_text(tmp / "out.scip"))) << c.name;
        const auto& d = out.documents(0);
        for (int i = 0; i < static_cast<int>(symbols.size()); ++i)
            EXPECT_EQ(d.occurrences(i).symbol(), fmt::format(fmt::runtime(symbols[i].second), c.identity)) << c.name;
        EXPECT_EQ(d.symbols(0).symbol(), d.occurrences(0).symbol()) << c.name;
        EXPECT_EQ(d.symbols(0).enclosing_symbol(), d.occurrences(1).symbol()) << c.name;
        EXPECT_EQ(d.symbols(0).relationships(0).symbol(), d.occurrences(2).symbol()) << c.name;
        EXPECT_EQ(out.external_symbols(0).symbol(), d.occurrences(2).symbol()) << c.name;
    }
    TempDir tmp;
    write_text(tmp / "in.scip", "not an index");
    auto r = run_adapter(pass, {"--repo", tmp.path().string(), "--from", "a", "b", "--in", (tmp / "in.scip").string(),
                                "--out", (tmp / "out.scip").string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("is not a SCIP index"), std::string::npos) << r.err;
}

// A pyproject.toml that is a pipe, or a link to a device, gives the identity a missing one gives:
// the pass neither waits for a writer nor reads without end.
TEST(PyloomIndex, SymbolPassTakesNoIdentityFromAPipeOrADevice) {
    const fs::path pass = fs::path(TESSARY_PLATFORM_DIR) / "pyloom-symbols";
    for (const std::string what : {"a pipe", "a link to a device"}) {
        TempDir tmp;
        const fs::path repo = tmp / "my repo";
        fs::create_directories(repo);
        if (what == "a pipe") ASSERT_EQ(::mkfifo((repo / "pyproject.toml").c_str(), 0600), 0);
        else fs::create_symlink("/dev/zero", repo / "pyproject.toml");
        scip::Index index;
        auto* doc = index.add_documents();
        doc->set_relative_path("app.py");
        doc->add_occurrences()->set_symbol("scip-python python pyloom.local 0+pyloom app/main().");
        std::string bytes;
        ASSERT_TRUE(index.SerializeToString(&bytes));
        write_text(tmp / "in.scip", bytes);
        common::ProcessOptions o;
        o.env_set = {{"PATH", "/usr/bin:/bin"}};
        o.timeout = scaled(std::chrono::milliseconds(30000));
        o.contain = true;
        // A device read without end would take the machine's memory before the limit.
        auto [program, args] = under_limit(fmt::format("--as={}", 1024ull << 20), pass.string());
        args.insert(args.end(), {"--repo", repo.string(), "--from", "pyloom.local", "0+pyloom", "--in",
                                 (tmp / "in.scip").string(), "--out", (tmp / "out.scip").string()});
        auto r = common::run_process(program, args, o);
        ASSERT_TRUE(r.has_value()) << what << ": " << r.error();
        ASSERT_FALSE(r->timed_out) << what << ": the pass hung";
        ASSERT_EQ(r->exit_code, 0) << what << ": " << r->err;
        scip::Index out;
        ASSERT_TRUE(out.ParseFromString(read_text(tmp / "out.scip"))) << what;
        EXPECT_EQ(out.documents(0).occurrences(0).symbol(), "pyrefly python my-repo 0 `app`/main().") << what;
    }
}

}  // namespace
}  // namespace tessary::testing
