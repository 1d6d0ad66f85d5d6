// A neighbour of a build acts on what the build makes in ".tessary/scip/" at the moment each
// producer run starts: a stand-in in front of the real producer (tests/fakes/neighbour_hook.sh)
// hands the test the run's arguments and waits until the test has made the neighbour's move. The
// neighbour renames the stage, a run folder, ".tessary/scip" or ".tessary" aside and puts folders
// and links of its own at their names. Nothing outside the repository is written or created, no
// good file is left out and no index of the neighbour's is published. Another account that owns or
// can write ".tessary" or ".tessary/scip" is refused before any producer runs.

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "core/common.h"
#include "core/process.h"
#include "index/engine/engine.h"
#include "support/producer_killers.h"
#include "support/slot_fixture.h"
#include "support/test_util.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kGoodDocs = {"app.py", "pkg/__init__.py", "pkg/sub/__init__.py", "pkg/util.py",
                                            "web/main.ts", "web/math.ts"};

// The repository's sources: TypeScript alone, or both languages; with `killer`, a file scip-python
// cannot index, so that the Python leg also runs over a tree that stands for the repository (a
// search of a few runs).
enum class Sources { TypeScript, Both, BothWithKiller };

std::vector<std::string> good_docs(Sources sources) {
    if (sources != Sources::TypeScript) return kGoodDocs;
    return {"web/main.ts", "web/math.ts"};
}

void write_repository(const fs::path& repo, Sources sources) {
    const bool killer = sources == Sources::BothWithKiller;
    if (sources != Sources::TypeScript) {
        write_text(repo / "app.py", "from pkg.util import helper\n\n\ndef main():\n    return helper(2)\n");
        write_text(repo / "pkg/__init__.py", "");
        write_text(repo / "pkg/util.py", "def helper(x):\n    return x + 1\n");
        write_text(repo / "pkg/sub/__init__.py", "");
    }
    if (killer) write_text(repo / "pkg/sub/lam.py", lambda_killer());
    write_text(repo / "web/math.ts", "export function add(a: number, b: number): number {\n  return a + b;\n}\n");
    write_text(repo / "web/main.ts", "import { add } from './math';\nexport function total() {\n  return add(1, 2);\n}\n");
    write_text(repo / ".gitignore", ".tessary/\n");
}

// What lies outside the repository that a build must neither write nor add to: a file of the
// builder's, a folder, and Python sources that no index of the repository may hold.
void write_outside(const fs::path& outside) {
    write_text(outside / "victim.scip", "precious");
    write_text(outside / "folder/inside.txt", "precious");
    write_text(outside / "pysrc/pkg/__init__.py", "");
    write_text(outside / "pysrc/pkg/util.py", "def leaked_from_outside(x):\n    return x\n");
    write_text(outside / "pysrc/app.py", "def leaked_app():\n    return 1\n");
}

// The test's end of the stand-in's FIFOs in `dir`: each producer run's arguments go to `act`, and
// the run starts once it returns.
class Hook {
public:
    using Act = std::function<void(const std::vector<std::string>& args)>;
    Hook(const fs::path& dir, Act act) : dir_(dir), act_(std::move(act)) {
        fs::create_directories(dir_);
        for (const char* name : {"asked", "done"}) {
            const fs::path fifo = dir_ / name;
            EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;
            // The builder may be another account.
            ::chmod(fifo.c_str(), 0666);
        }
        thread_ = std::thread([this] { loop(); });
    }
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;
    ~Hook() { stop(); }
    // Ends the wait for a next run: an empty message.
    void stop() {
        if (!thread_.joinable()) return;
        std::ofstream(dir_ / "asked") << "\n";
        thread_.join();
    }
    int runs() const { return runs_; }

private:
    void loop() {
        for (;;) {
            std::string text;
            {
                std::ifstream in(dir_ / "asked");
                text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            }
            std::vector<std::string> args;
            for (std::size_t at = 0; at < text.size();) {
                const auto end = text.find('\n', at);
                if (end == at || end == std::string::npos) break;
                args.push_back(text.substr(at, end - at));
                at = end + 1;
            }
            if (args.empty()) return;
            ++runs_;
            act_(args);
            std::ofstream(dir_ / "done") << "go\n";
        }
    }

    fs::path dir_;
    Act act_;
    int runs_ = 0;
    std::thread thread_;
};

// The neighbour's hands: this process, or another account through setpriv.
struct Hands {
    std::optional<unsigned> uid;
    bool run(const std::vector<std::string>& argv) const {
        std::vector<std::string> args = argv;
        std::string program = args.front();
        args.erase(args.begin());
        if (uid) {
            args.insert(args.begin(), {fmt::format("--reuid={}", *uid), fmt::format("--regid={}", *uid), "--clear-groups",
                                       program});
            program = "setpriv";
        }
        auto r = common::run_process(program, args);
        return r && r->success();
    }
    bool rename(const fs::path& from, const fs::path& to) const { return run({"mv", "-T", "--", from, to}); }
    bool mkdir(const fs::path& dir) const { return run({"mkdir", "-m", "777", "--", dir}); }
    bool link(const fs::path& target, const fs::path& at) const { return run({"ln", "-s", "--", target, at}); }
};

// What a producer run was handed, and where the build's folders are now.
struct RunSeen {
    fs::path repo, scip, stage, run;  // stage: at the name the build made it under
    bool tree = false;                // the run reads a tree that stands for the repository
};

std::optional<RunSeen> seen(const fs::path& repo, const std::vector<std::string>& args, std::string& stage_name) {
    RunSeen s{repo, repo / ".tessary/scip", {}, {}, false};
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--output" || args[i] == "--out") s.run = fs::path(args[i + 1]).parent_path();
        if (args[i] == "--tree") s.tree = true;
    }
    if (s.run.empty()) return std::nullopt;
    // A held folder's path names the descriptor: the system says where that folder is now.
    std::error_code ec;
    if (s.run.native().starts_with("/proc/")) s.run = fs::read_symlink(s.run, ec);
    if (stage_name.empty()) stage_name = s.run.parent_path().filename().string();
    s.stage = s.scip / stage_name;
    return s;
}

struct Move {
    const char* what;
    bool python_tree_only;  // acts on runs over a tree only
    // Acts on the first run only, of a repository of TypeScript alone (one producer run, that of
    // the producer that follows a link at its output's name): the folder it moves aside is where
    // the build writes its partials, by name, so a move between legs would take one away.
    bool once;
    // The neighbour's move; `k` numbers the names it puts things aside under.
    std::function<void(const Hands&, const RunSeen&, const fs::path& outside, int k)> act;
};

// The output's folder made again inside a folder of the neighbour's at the stage's name, with a
// link to the builder's file at the output's name: a producer that follows the name overwrites it.
void plant_stage(const Hands& h, const fs::path& stage, const fs::path& run, const fs::path& outside) {
    h.mkdir(stage);
    h.mkdir(stage / run.filename());
    h.link(outside / "victim.scip", stage / run.filename() / "index.scip");
}

const std::vector<Move>& moves() {
    static const std::vector<Move> all = {
        {"the stage swapped for a folder holding a link at the output's name", false, false,
         [](const Hands& h, const RunSeen& s, const fs::path& outside, int k) {
             h.rename(s.stage, s.scip / fmt::format("aside-{}", k));
             plant_stage(h, s.stage, s.run, outside);
         }},
        {"the stage swapped for a link to a folder outside", false, false,
         [](const Hands& h, const RunSeen& s, const fs::path& outside, int k) {
             h.rename(s.stage, s.scip / fmt::format("aside-{}", k));
             h.link(outside / "folder", s.stage);
         }},
        {"the run folder swapped for a link to a folder outside", false, false,
         [](const Hands& h, const RunSeen& s, const fs::path& outside, int k) {
             h.rename(s.run, s.run.parent_path() / fmt::format("aside-{}", k));
             h.link(outside / "folder", s.run);
         }},
        {".tessary/scip swapped for a folder holding the stage's names", false, true,
         [](const Hands& h, const RunSeen& s, const fs::path& outside, int k) {
             h.rename(s.scip, s.scip.parent_path() / fmt::format("scip-aside-{}", k));
             h.mkdir(s.scip);
             plant_stage(h, s.stage, s.run, outside);
         }},
        {".tessary swapped for a folder holding the stage's names", false, true,
         [](const Hands& h, const RunSeen& s, const fs::path& outside, int k) {
             h.rename(s.repo / ".tessary", s.repo / fmt::format(".tessary-aside-{}", k));
             h.mkdir(s.repo / ".tessary");
             h.mkdir(s.scip);
             plant_stage(h, s.stage, s.run, outside);
         }},
        {"the Python tree swapped for a link to sources outside", true, false,
         [](const Hands& h, const RunSeen& s, const fs::path& outside, int k) {
             h.rename(s.stage, s.scip / fmt::format("aside-{}", k));
             h.mkdir(s.stage);
             h.mkdir(s.stage / s.run.filename());
             h.link(outside / "pysrc", s.stage / "python-tree");
         }},
    };
    return all;
}

common::ProcessOptions behind_hook(const fs::path& hook) {
    common::ProcessOptions env = producers();
    for (auto& [name, value] : env.env_set) {
        if (name == "PATH") value = (source_dir() / "tests/fakes/neighbour_hook").string() + ":" + value;
        if (name == "TESSARY_NODE_BIN_DIR") value = (source_dir() / "tests/fakes/neighbour_hook").string() + ":" + value;
    }
    env.env_set.emplace_back("TESSARY_TEST_HOOK", hook.string());
    env.env_set.emplace_back("TESSARY_TEST_REAL_PYLOOM", (fs::path(TESSARY_PLATFORM_DIR) / "pyloom-index").string());
    env.env_set.emplace_back("TESSARY_TEST_REAL_SCIP_TYPESCRIPT", (source_dir() / "node_modules/.bin/scip-typescript").string());
    return env;
}

std::set<std::string> entries_of(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// Every document path and symbol of the published index, one text.
std::string published(const fs::path& repo, std::vector<std::string>* docs) {
    auto loaded = engine::load_index(repo / ".tessary/scip/index.scip");
    if (!loaded) return {};
    std::string all;
    for (const auto& d : loaded->index().documents()) {
        docs->push_back(d.relative_path());
        for (const auto& o : d.occurrences()) all += o.symbol() + "\n";
    }
    std::sort(docs->begin(), docs->end());
    return all;
}

class NeighbourMovesE2E : public ::testing::TestWithParam<std::size_t> {};

std::string move_name(const ::testing::TestParamInfo<std::size_t>& info) {
    static const char* const names[] = {"StageSwappedForAFolder", "StageSwappedForALink", "RunFolderSwappedForALink",
                                        "ScipFolderSwapped",      "DataFolderSwapped",    "PythonTreeSwapped"};
    return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(PlantedLinks, NeighbourMovesE2E, ::testing::Range<std::size_t>(0, 6), move_name);

// One account: the neighbour is this user's own other process, or anything that can rename in a
// folder of this user's. Each producer run of a build is met by the move.
TEST_P(NeighbourMovesE2E, NothingOutsideIsWrittenAndNoGoodFileIsLost) {
    const Move& move = moves().at(GetParam());
    TempDir tmp;
    const fs::path repo = common::resolve(tmp.path()) / "repo";
    const fs::path outside = common::resolve(tmp.path()) / "outside";
    const Sources sources = move.python_tree_only ? Sources::BothWithKiller : move.once ? Sources::TypeScript : Sources::Both;
    write_repository(repo, sources);
    init_git_repo(repo);
    write_outside(outside);
    const auto before = inventory(outside);
    const fs::path hook_dir = tmp / "hook";
    fs::create_directories(hook_dir);
    const auto around = entries_of(tmp.path());

    std::string stage_name;
    int k = 0, moved = 0;
    Hook hook(hook_dir, [&](const std::vector<std::string>& args) {
        auto s = seen(repo, args, stage_name);
        if (!s || (move.python_tree_only && !s->tree) || (move.once && moved > 0)) return;
        move.act(Hands{}, *s, outside, k++);
        ++moved;
    });
    const auto r = run_tessary({"build", "--repo", repo.string()}, behind_hook(hook_dir));
    hook.stop();
    std::cout << "[ neighbour ] " << move.what << ": " << hook.runs() << " producer runs, " << moved
              << " met by the move; build exit " << r.exit_code << "\n";

    EXPECT_GT(moved, 0);
    EXPECT_EQ(inventory(outside), before);
    EXPECT_EQ(entries_of(tmp.path()), around);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    std::vector<std::string> docs;
    const std::string symbols = published(repo, &docs);
    EXPECT_EQ(docs, good_docs(sources)) << r.out;
    EXPECT_EQ(symbols.find("leaked"), std::string::npos);
}

// Two accounts: another account owns, or can write, the data folder of a repository the builder
// builds; at each producer run it swaps the stage for a folder of its own that leads the output
// to a file of the builder's outside the repository. The build is refused before any producer
// runs, with one line that says how to mend it; so is `freshness` of an index the other account
// put there.
TEST(PlantedLinksTwoAccounts, AnotherAccountsDataFolderIsRefusedWithHowToMendIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two throw-away accounts";
    const unsigned builder = 40000 + static_cast<unsigned>(::getpid() % 10000) * 2;
    const unsigned neighbour = builder + 1;
    const unsigned shared_group = builder + 20001;
    TempDir tmp;
    const fs::path base = common::resolve(tmp.path());
    fs::permissions(base, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    const Hands as_builder{builder};
    // Where the system's temporary folder cannot be reached by another account, nothing here can run.
    if (!as_builder.run({"test", "-x", base.string()}) || !as_builder.run({source_dir() / "node_modules/.bin/scip-typescript", "--version"}) ||
        !as_builder.run({tessary_bin().string(), "--version"}))
        GTEST_SKIP() << "another account cannot reach " << base << " or the built programs";

    struct Case {
        const char* what;
        std::function<void(const fs::path& repo)> arrange;
        std::string refused;  // the folder the line names, and why
        std::size_t move;     // of moves(): one the other account's rights allow
    };
    const auto give = [](const fs::path& p, unsigned uid, unsigned gid, fs::perms mode) {
        EXPECT_EQ(::chown(p.c_str(), uid, gid), 0) << p;
        fs::permissions(p, mode);
    };
    const fs::perms all = fs::perms::all;
    // Little-endian bytes of `v`, `n` of them.
    const auto le = [](unsigned v, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
        return out;
    };
    bool acl_set = true;
    const fs::perms group_writable = fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read | fs::perms::others_exec;
    const std::vector<Case> cases = {
        {".tessary/scip made by the other account",
         [&](const fs::path& repo) {
             fs::create_directories(repo / ".tessary/scip");
             give(repo / ".tessary", builder, builder, group_writable & ~fs::perms::group_write);
             give(repo / ".tessary/scip", neighbour, neighbour, all);
         },
         fmt::format("/.tessary/scip 屬於另一位使用者 uid {}——拒絕使用", neighbour), 0},
        {".tessary made by the other account",
         [&](const fs::path& repo) {
             fs::create_directories(repo / ".tessary");
             give(repo / ".tessary", neighbour, neighbour, all);
         },
         fmt::format("/.tessary 屬於另一位使用者 uid {}——拒絕使用", neighbour), 3},
        {".tessary/scip writable by a group the other account is in",
         [&](const fs::path& repo) {
             fs::create_directories(repo / ".tessary/scip");
             give(repo / ".tessary", builder, builder, group_writable & ~fs::perms::group_write);
             give(repo / ".tessary/scip", builder, shared_group, group_writable);
         },
         fmt::format("/.tessary/scip 可被其他使用者寫入（群組 gid {} 可寫，且該群組不只你一人）——拒絕使用", shared_group), 0},
        {".tessary/scip writable by every account",
         [&](const fs::path& repo) {
             fs::create_directories(repo / ".tessary/scip");
             give(repo / ".tessary", builder, builder, group_writable & ~fs::perms::group_write);
             give(repo / ".tessary/scip", builder, builder, all);
         },
         "/.tessary/scip 可被其他使用者寫入（所有使用者可寫）——拒絕使用", 0},
        {".tessary/scip writable by the other account through an ACL entry",
         [&](const fs::path& repo) {
             fs::create_directories(repo / ".tessary/scip");
             give(repo / ".tessary", builder, builder, group_writable & ~fs::perms::group_write);
             give(repo / ".tessary/scip", builder, builder, group_writable & ~fs::perms::group_write);
             // The kernel's form of "user::rwx user:<neighbour>:rwx group::r-x mask::rwx other::r-x".
             std::string acl = le(2, 4);
             const std::vector<std::tuple<unsigned, unsigned, unsigned>> entries = {
                 {1, 7, ~0u}, {2, 7, neighbour}, {4, 5, ~0u}, {16, 7, ~0u}, {32, 5, ~0u}};
             for (const auto& [tag, perm, id] : entries) acl += le(tag, 2) + le(perm, 2) + le(id, 4);
             acl_set = ::setxattr((repo / ".tessary/scip").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
         },
         fmt::format("/.tessary/scip 可被其他使用者寫入（ACL 准許 uid {} 寫入）——拒絕使用", neighbour), 0},
    };
    int k = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const fs::path repo = base / fmt::format("repo{}", i);
        const fs::path outside = base / fmt::format("outside{}", i);
        const fs::path home = base / fmt::format("home{}", i);
        write_repository(repo, Sources::Both);
        init_git_repo(repo);
        write_outside(outside);
        fs::create_directories(home);
        for (const fs::path& mine : {repo, outside, home}) {
            EXPECT_EQ(::chown(mine.c_str(), builder, builder), 0);
            for (const auto& e : fs::recursive_directory_iterator(mine)) EXPECT_EQ(::lchown(e.path().c_str(), builder, builder), 0);
        }
        c.arrange(repo);
        if (!acl_set) {
            std::cout << "[ skipped ] " << c.what << ": the file system keeps no ACL\n";
            continue;
        }
        const auto before = inventory(outside);
        const fs::path hook_dir = base / fmt::format("hook{}", i);
        fs::create_directories(hook_dir);

        std::string stage_name;
        int moved = 0;
        Hook hook(hook_dir, [&](const std::vector<std::string>& args) {
            auto s = seen(repo, args, stage_name);
            if (!s) return;
            moves().at(c.move).act(Hands{neighbour}, *s, outside, k++);
            ++moved;
        });
        common::ProcessOptions env = behind_hook(hook_dir);
        env.env_set.emplace_back("HOME", home.string());
        env.env_set.emplace_back("XDG_CACHE_HOME", (home / ".cache").string());
        auto built = common::run_process(
            "setpriv", {fmt::format("--reuid={}", builder), fmt::format("--regid={}", builder),
                        fmt::format("--groups={}", shared_group), tessary_bin().string(), "build", "--repo", repo.string()},
            env);
        hook.stop();
        ASSERT_TRUE(built) << built.error();
        EXPECT_EQ(moved, 0);
        EXPECT_EQ(inventory(outside), before);
        EXPECT_EQ(built->exit_code, 2) << built->out << built->err;
        EXPECT_EQ(built->err, "[FAIL] build: " + repo.string() + c.refused +
                                  "：他人可藉此改動 build 的暫存、producer 的產出與發佈的索引；" +
                                  (std::string(c.refused).find("屬於") != std::string::npos
                                       ? "請該使用者或 root 移除它（或 chown 給你）後重跑\n"
                                       : "執行 chmod go-w（有 ACL 時 setfacl -b）於該資料夾後重跑\n"))
            << built->out;
        EXPECT_FALSE(fs::exists(repo / ".tessary/scip/index.scip"));

        // An index the other account put in the slot is no answer either.
        fs::create_directories(repo / ".tessary/scip");
        write_doc_index(default_slot(repo), {"app.py"});
        // Whatever the umask: the builder sees the slot.
        fs::permissions(repo / ".tessary/scip", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read |
                                                     fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                        fs::perm_options::add);
        fs::permissions(default_slot(repo), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                        fs::perm_options::add);
        auto judged = common::run_process(
            "setpriv", {fmt::format("--reuid={}", builder), fmt::format("--regid={}", builder),
                        fmt::format("--groups={}", shared_group), tessary_bin().string(), "freshness", "--repo", repo.string()},
            env);
        ASSERT_TRUE(judged) << judged.error();
        EXPECT_EQ(judged->exit_code, 2) << judged->out;
        EXPECT_EQ(judged->err.substr(0, judged->err.find("：他人")), "[FAIL] freshness 檢查失敗（" + repo.string() + c.refused)
            << judged->err;
    }
}

// A user whose umask leaves folders writable by their own private group (Debian's 002) builds as
// before: that group is no other account.
TEST(PlantedLinksTwoAccounts, TheOwnersPrivateGroupWritingIsTheOwnersOwn) {
    // Only where this user's group is one of its own: known, with no other member, and no other
    // account's primary group.
    const struct group* own = ::getgrgid(::getegid());
    if (own == nullptr) GTEST_SKIP() << "this user's group is not in the group database";
    const struct passwd* me = ::getpwuid(::geteuid());
    for (char** m = own->gr_mem; *m != nullptr; ++m)
        if (me == nullptr || std::string(*m) != me->pw_name) GTEST_SKIP() << "this user's group has other members";
    ::setpwent();
    while (const struct passwd* pw = ::getpwent())
        if (pw->pw_gid == ::getegid() && pw->pw_uid != ::geteuid() && pw->pw_uid != 0) {
            ::endpwent();
            GTEST_SKIP() << "this user's group is another account's group too";
        }
    ::endpwent();
    TempDir tmp;
    const fs::path repo = common::resolve(tmp.path()) / "repo";
    write_text(repo / "a.py", "def a():\n    return 1\n");
    init_git_repo(repo);
    fs::create_directories(repo / ".tessary/scip");
    for (const fs::path& dir : {repo / ".tessary", repo / ".tessary/scip"}) {
        ASSERT_EQ(::chown(dir.c_str(), ::geteuid(), ::getegid()), 0);
        ASSERT_EQ(::chmod(dir.c_str(), 0775), 0);
    }
    const auto r = run_tessary({"build", "--repo", repo.string()}, producers());
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto judged = run_tessary({"freshness", "--repo", repo.string()});
    EXPECT_EQ(judged.out, "[OK] fresh——serves current-tree\n") << judged.err;
}

}  // namespace
}  // namespace tessary::testing
