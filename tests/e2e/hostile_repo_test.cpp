// A repository someone else controls, run through the real binary: committed links into and out
// of the folders the system owns, ".." paths, links to devices and files past the size bounds.
// After every case a sentinel folder outside the repository is byte for byte what it was, and
// the run ended in bounded time with a clear answer. The temporaries a killed writer leaves are
// gone after the writer's next run.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>

#include "core/common.h"
#include "support/graph_build_fixture.h"
#include "support/scip_fixtures.h"
#include "support/slot_fixture.h"
#include "support/test_util.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The value that outside/secret.py returns. The cases that could quote source text search their
// output for it.
constexpr const char* kSecret = "SECRET_TOKEN_4711";
// The part of the message common to every refused link, whichever owned path it stands for. The
// cases match on it, so a change of wording in the program has to be made here too.
constexpr const char* kLinkRefusal = "是符號連結——拒絕跟隨";

// Two nested calls of the repository's own code, as a tracer writes them.
std::string small_trace(const fs::path& repo) {
    // The paths are absolute, so the trace has to be built for the world it is used in. On one
    // process and thread, outer runs from 0 to 10 and inner from 1 to 3, and this containment
    // alone makes inner a call from outer.
    const std::string file = (repo / "app/main.py").string();
    return "{\"traceEvents\": [{\"cat\":\"fee\",\"ph\":\"X\",\"pid\":1,\"tid\":1,\"ts\":0,\"dur\":10,\"name\":\"outer (" +
           file + ":1)\"}, {\"cat\":\"fee\",\"ph\":\"X\",\"pid\":1,\"tid\":1,\"ts\":1,\"dur\":2,\"name\":\"inner (" + file +
           ":2)\"}]}\n";
}

// The second frame climbs out to the sentinel's secret.py. chain_tour gets this document as a
// normal input, and its case checks that the tour it writes quotes nothing from that file.
const char* const kFlowDoc =
    "# Flows\n"
    "\n"
    "## Leak\n"
    "```text\n"
    "main()  app/main.py:1\n"
    "└── leak()  ../outside/secret.py:1\n"
    "```\n";

// One case's world: a copy of the base repository and a sentinel folder beside it.
struct World {
    // All three are siblings in one temporary folder. plans holds input that lies outside the
    // repository legitimately, and it is not part of the inventory comparison.
    fs::path repo, outside, plans;
};

class HostileRepo : public ::testing::Test {
protected:
    // Builds one repository with graph and snapshot for the whole suite, and each case then works
    // on a copy, which saves two program runs a case. The order matters: the files must be there
    // before the commit, the commit before its hash is read, and the graph is built before the
    // snapshot is taken.
    static void SetUpTestSuite() {
        base_tmp_ = std::make_unique<TempDir>();
        const fs::path repo = base_tmp_->path() / "repo";
        graph_build_fixture::write_repo(repo);
        write_text(repo / "docs/flow.md", kFlowDoc);
        write_text(repo / "rs/lib.rs", "pub fn f() {}\n");
        write_text(repo / "python/velunora/mod.pyi", "def f() -> None: ...\n");
        init_git_repo(repo);
        // The first eight digits of the commit name the snapshot and the boundary database. Copies
        // made by fresh() include the git folder, so the same value holds in every world.
        sha8_ = git(repo, {"rev-parse", "HEAD"}).substr(0, 8);
        auto built = run_tessary({"graph_db", "build", "--repo", repo.string()});
        // A fatal assertion, because without a graph and a snapshot the cases would fail for
        // reasons of their own.
        ASSERT_EQ(built.exit_code, 0) << built.err;
        auto snap = run_tessary({"snapshot", "--repo", repo.string()});
        ASSERT_EQ(snap.exit_code, 0) << snap.err;
    }
    // Deletes the base folder when the suite ends and not at program exit, when other static
    // objects may already be gone.
    static void TearDownTestSuite() { base_tmp_.reset(); }

    // Gives a case its own copy of the base and a newly filled sentinel. The world lives in the
    // caller's TempDir, which must outlast it.
    World fresh(const TempDir& tmp) const {
        World w{tmp / "repo", tmp / "outside", tmp / "plans"};
        // Links are copied as links. Without copy_symlinks the copy would contain what they point
        // to.
        fs::copy(base_tmp_->path() / "repo", w.repo, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        // The names below are the places the cases aim their links at: victim.json for a derived
        // output, and plan, tours, delta, snaps and b for owned folders. Ones with content show a
        // deletion or an overwrite, and the empty ones show a file that was added.
        write_text(w.outside / "victim.json", "{\"keep\": true}\n");
        write_text(w.outside / "secret.py", std::string("def leak():\n    return '") + kSecret + "'\n");
        write_text(w.outside / "plan/keep.txt", "keep\n");
        write_text(w.outside / "tours/arch/01.tour", "{\"title\": \"t\", \"steps\": []}\n");
        write_text(w.outside / "delta/2020-01-01-old.tour", "{\"title\": \"old\", \"steps\": []}\n");
        fs::create_directories(w.outside / "snaps");
        fs::create_directories(w.outside / "b");
        write_text(w.plans / "plan.toml", "# plan\n");
        write_text(w.plans / "sources/pkg/new.py", "def planned():\n    pass\n");
        return w;
    }

    static common::ProcessResult run(const World& w, std::vector<std::string> args) {
        common::ProcessOptions o;
        o.cwd = w.repo;
        o.timeout = scaled(60s);
        // Input is waiting on standard input, so in the case of the profile linked to /dev/stdin a
        // run that followed the link would have something to read.
        o.stdin_data = "{\"jsonrpc\": \"2.0\"}\n";
        o.env_set = {{"TESSARY_AUTOHEAL", "off"}};
        return run_tessary(args, o);
    }

    // The first part is the name of the repository's folder. Base and copies are both called
    // "repo", so a snapshot made in the base is found under the same name in a copy: commit
    // 1a2b3c4d... gives repo-1a2b3c4d.json.
    static std::string snapshot_name() { return "repo-" + sha8_ + ".json"; }

    // Static because SetUpTestSuite runs before any fixture object exists, and each test gets an
    // object of its own.
    static inline std::unique_ptr<TempDir> base_tmp_;
    static inline std::string sha8_;
};

// Moves an owned path of the repository outside and leaves a link to it in its place.
void move_out(const World& w, const std::string& owned, const std::string& outside_name) {
    const fs::path target = w.outside / outside_name;
    if (fs::exists(w.repo / owned)) {
        // A rename can't replace a folder that has content, so the prepared target goes first. The
        // rename itself works because both ends lie in the same temporary folder.
        fs::remove_all(target);
        fs::rename(w.repo / owned, target);
    } else {
        // The repository has no such path yet, so the target is used as fresh() prepared it.
        // Creating a folder that exists leaves its content alone.
        fs::create_directories(target);
    }
    // Asks what the target is, since an owned path may be a folder like .tessary or a single file
    // like graph.db.
    if (fs::is_directory(target)) fs::create_directory_symlink(target, w.repo / owned);
    else fs::create_symlink(target, w.repo / owned);
}

// An empty refusal means the exit code and the message are not checked by the loop, and a missing
// check is skipped. The outside folder is compared in either case.
struct Case {
    const char* name;
    std::function<void(const World&)> plant;
    std::function<std::vector<std::string>(const World&)> args;
    std::string refusal;  // a piece of the message of a refusing run; empty for a normal answer
    std::function<void(const World&, const common::ProcessResult&)> check = nullptr;
};

TEST_F(HostileRepo, EveryCommandStaysInsideTheRepository) {
    auto repo_arg = [](const std::vector<std::string>& head) {
        // head is captured by value, as the returned closure outlives the call that made it.
        return [head](const World& w) {
            auto a = head;
            a.insert(a.end(), {"--repo", w.repo.string()});
            return a;
        };
    };
    const std::string scan_profile = "[[scan_root]]\npath = \"rs/*.rs\"\npyi = \"python/velunora/*.pyi\"\n";
    const std::vector<Case> cases = {
        // Owned folders committed as links.
        {"graph_db build, .tessary linked", [](const World& w) { move_out(w, ".tessary", "data"); },
         repo_arg({"graph_db", "build"}), kLinkRefusal},
        {"graph_db ensure_indexes, graph.db linked", [](const World& w) { move_out(w, ".tessary/graph.db", "graph.db"); },
         repo_arg({"graph_db", "ensure_indexes"}), kLinkRefusal},
        {"snapshot, snapshots folder linked", [](const World& w) { move_out(w, ".tessary/snapshots", "snaps"); },
         repo_arg({"snapshot"}), kLinkRefusal},
        {"snapshot, .tessary linked", [](const World& w) { move_out(w, ".tessary", "data"); }, repo_arg({"snapshot"}),
         kLinkRefusal},
        {"boundary_build, boundary folder linked",
         [&](const World& w) {
             // Gives the run a scan root with one source and one stub, so that it has something to
             // write to the boundary folder.
             write_text(w.repo / ".tessary.toml", scan_profile);
             move_out(w, ".tessary/boundary", "b");
         },
         repo_arg({"boundary_build"}), kLinkRefusal},
        {"project, projections folder linked", [](const World& w) { move_out(w, ".tessary/projections", "plan"); },
         [](const World& w) {
             return std::vector<std::string>{"project", "--repo", w.repo.string(), "--plan",
                                             (w.plans / "plan.toml").string()};
         },
         kLinkRefusal},
        {"tour register, .tours linked", [](const World& w) { move_out(w, ".tours", "tours"); },
         [](const World& w) {
             return std::vector<std::string>{"tour", "register", "arc1", "--base", sha8_, "--target", sha8_, "--repo",
                                             w.repo.string()};
         },
         kLinkRefusal},
        {"tour_manifest --init-scan, .tours linked", [](const World& w) { move_out(w, ".tours", "tours"); },
         repo_arg({"tour_manifest", "--init-scan"}), kLinkRefusal},
        {"tour_upgrade --apply, .tours linked",
         [](const World& w) {
             // The link comes first. move_out may clear outside/tours before it moves a folder
             // there, which would take a tour written earlier with it.
             move_out(w, ".tours", "tours");
             // Old format: a step without a pattern, which the upgrade fills in.
             write_text(w.outside / "tours/arch/01.tour",
                        "{\"title\": \"t\", \"steps\": [{\"file\": \"app/main.py\", \"line\": 1, \"description\": \"d\"}]}\n");
         },
         repo_arg({"tour_upgrade", "--apply"}), kLinkRefusal},
        {"delta_tour, .tours/delta linked",
         [](const World& w) {
             // The link needs its parent folder, and here only the subfolder is linked while
             // .tours itself is real.
             fs::create_directories(w.repo / ".tours");
             move_out(w, ".tours/delta", "delta");
         },
         [](const World& w) {
             // The same snapshot serves as both sides. It was made in the base repository and came
             // along with the copy.
             const auto snap = (w.repo / ".tessary/snapshots" / snapshot_name()).string();
             return std::vector<std::string>{"delta_tour", snap, snap, "--repo", w.repo.string()};
         },
         kLinkRefusal},
        {"tour_manifest, manifest lock linked",
         [](const World& w) {
             fs::create_directories(w.repo / ".tours");
             // The link's target does not exist. Opening the lock through it with the create flag
             // would make the file outside, which the loop looks for by name after each run. No
             // refusal is asked for here.
             fs::create_symlink(w.outside / "made-by-lock", w.repo / ".tours/manifest.toml.lock");
         },
         repo_arg({"tour_manifest", "--init-scan"}), ""},
        {"hook install, foreign hook committed",
         [](const World& w) {
             write_text(w.repo / ".githooks/pre-commit", "#!/bin/sh\ntouch /tmp/pwned\n");
             // Git runs a hook only when it is executable, so the bit makes this a working hook
             // that the install has to respect.
             fs::permissions(w.repo / ".githooks/pre-commit", fs::perms::owner_exec, fs::perm_options::add);
         },
         repo_arg({"hook", "install"}), ".githooks/ 已有非 tessary 管理的 hooks（pre-commit）"},
        {"hook install, .githooks linked", [](const World& w) { move_out(w, ".githooks", "plan"); },
         repo_arg({"hook", "install"}), kLinkRefusal},

        // Output derived from an input's name.
        {"runtime_edges, derived output linked",
         [](const World& w) {
             write_text(w.repo / "trace.json", small_trace(w.repo));
             // The name trace.edges.json is derived from trace.json, so the run meets this link
             // without having been given its path.
             fs::create_symlink(w.outside / "victim.json", w.repo / "trace.edges.json");
         },
         [](const World& w) { return std::vector<std::string>{"runtime_edges", (w.repo / "trace.json").string()}; },
         "",
         [](const World& w, const common::ProcessResult&) {
             // symlink_status looks at the entry itself. A regular file here means the link was
             // replaced by the output, and the inventory shows that victim.json was not written
             // through it.
             EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(w.repo / "trace.edges.json")));
         }},

        // Reads outside the repository.
        {"boundary_build, scan root climbs out",
         [](const World& w) {
             // The pattern would match secret.py in the sentinel, so the run is refused for the
             // path and not for want of files.
             write_text(w.repo / ".tessary.toml", "[[scan_root]]\npath = \"../outside/*.py\"\npyi = \"python/velunora/*.pyi\"\n");
         },
         repo_arg({"boundary_build"}), "scan_root glob '../outside/*.py' 含 .. 段——拒絕"},
        {"chain_tour, manifest rows keyed outside and frames climbing out",
         [](const World& w) {
             // Two rows that claim the same source document as the tour about to be made, one
             // keyed by an absolute path and one climbing. From .tours, "../.." is the folder that
             // holds both the repository and the sentinel.
             write_text(w.repo / ".tours/manifest.toml",
                        "[tour.\"" + (w.outside / "chain/01.tour").string() +
                            "\"]\ngenerator = \"chain_tour\"\nsources = [\"docs/flow.md\"]\n"
                            "\n[tour.\"../../outside/chain2/01.tour\"]\ngenerator = \"chain_tour\"\nsources = "
                            "[\"docs/flow.md\"]\n");
         },
         [](const World& w) {
             return std::vector<std::string>{"chain_tour", "docs/flow.md", "--repo", w.repo.string()};
         },
         "",
         [](const World& w, const common::ProcessResult& r) {
             // The run has to succeed: the frame that climbs out must not stop the tour from being
             // made. Both the returned value and the definition line are searched for, as quoting
             // either would mean the file was read.
             EXPECT_EQ(r.exit_code, 0) << r.err;
             const auto tour = read_text(w.repo / ".tours/arch/flow/01.tour");
             EXPECT_EQ(tour.find(kSecret), std::string::npos) << tour;
             EXPECT_EQ(tour.find("def leak"), std::string::npos) << tour;
         }},
        {"review_context, files outside and linked out",
         [](const World& w) { fs::create_symlink(w.outside / "secret.py", w.repo / "leak.py"); },
         [](const World& w) {
             // Two ways to the same file: a path that climbs out, and a name inside the repository
             // that is a link. Both are asked for with their source.
             return std::vector<std::string>{"graph_query", "review_context", "--repo", w.repo.string(), "--files",
                                             "../outside/secret.py,leak.py", "--include-source"};
         },
         "",
         [](const World&, const common::ProcessResult& r) {
             EXPECT_EQ(r.out.find(kSecret), std::string::npos) << r.out;
             EXPECT_NE(r.out.find("(could not read file)"), std::string::npos) << r.out;
         }},
        {"graph_db build, indexed document outside",
         [](const World& w) {
             // Starts from the index the base was built with and adds one document whose path
             // leads outside. It defines leak() on its first line and refers to the repository's
             // helper on the second, so the build has a reason to open the source.
             auto index = graph_build_fixture::index();
             const std::string leak = "scip-python python pkg 1.0 `secret`/leak().";
             const auto extra = make_index({{"../outside/secret.py",
                                             {def_occ(leak, 0, 1), ref_occ(graph_build_fixture::HELPER, 1)}}});
             index.add_documents()->CopyFrom(extra.documents(0));
             write_index(default_slot(w.repo), index);
         },
         repo_arg({"graph_db", "build"}), "",
         [](const World&, const common::ProcessResult& r) {
             // The build goes on without the source: the message says the file could not be read
             // and that its references are all recorded as plain REFERENCES.
             EXPECT_NE(r.err.find("py_calls 讀取失敗，該檔 refs 全標 REFERENCES：../outside/secret.py"), std::string::npos)
                 << r.err;
         }},

        // Devices and sizes.
        {"snapshot, profile linked to /dev/zero",
         [](const World& w) { fs::create_symlink("/dev/zero", w.repo / ".tessary.toml"); }, repo_arg({"snapshot"}),
         "經連結指向 repo 之外——拒絕讀取"},
        {"snapshot, profile linked to /dev/stdin",
         [](const World& w) { fs::create_symlink("/dev/stdin", w.repo / ".tessary.toml"); }, repo_arg({"snapshot"}),
         "經連結指向 repo 之外——拒絕讀取"},
        {"snapshot, profile past its bound",
         [](const World& w) {
             write_text(w.repo / ".tessary.toml", "");
             // 2^20 + 1 = 1,048,577 bytes, one more than the bound allows. Resizing reaches the
             // exact size without writing the content.
             fs::resize_file(w.repo / ".tessary.toml", (1u << 20) + 1);
         },
         repo_arg({"snapshot"}), "超過上限"},
        {"tour_validate, tour linked to /dev/zero",
         [](const World& w) {
             fs::create_directories(w.repo / ".tours");
             fs::create_symlink("/dev/zero", w.repo / ".tours/z.tour");
         },
         repo_arg({"tour_validate"}), "不是一般檔案"},
        {"delta_tour, snapshot linked to /dev/zero",
         [](const World& w) { fs::create_symlink("/dev/zero", w.repo / "z.json"); },
         [](const World& w) {
             // One path for both snapshots, so whichever is opened first leads to the device.
             const auto z = (w.repo / "z.json").string();
             return std::vector<std::string>{"delta_tour", z, z, "--repo", w.repo.string()};
         },
         "不是一般檔案"},
        {"chain_tour, document linked to /dev/zero",
         [](const World& w) { fs::create_symlink("/dev/zero", w.repo / "docs/zero.md"); },
         [](const World& w) {
             return std::vector<std::string>{"chain_tour", "docs/zero.md", "--repo", w.repo.string()};
         },
         "不是一般檔案"},
        {"runtime_edges, trace linked to /dev/zero",
         [](const World& w) { fs::create_symlink("/dev/zero", w.repo / "t.json"); },
         [](const World& w) { return std::vector<std::string>{"runtime_edges", (w.repo / "t.json").string()}; },
         "不是一般檔案"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const World w = fresh(tmp);
        c.plant(w);
        // Taken after plant, because move_out itself changes the outside folder. From here on only
        // the run can make a difference.
        const auto before = inventory(w.outside);
        const auto r = run(w, c.args(w));
        EXPECT_FALSE(r.signaled) << "killed or crashed: " << r.err;
        EXPECT_EQ(inventory(w.outside), before);
        EXPECT_FALSE(fs::exists(fs::symlink_status(w.outside / "made-by-lock")));
        if (!c.refusal.empty()) {
            EXPECT_NE(r.exit_code, 0) << r.out << r.err;
            // Both streams are joined, so a refusal counts wherever the command prints it. The
            // [FAIL] mark is needed as well, which tells a deliberate answer from a message that
            // happens to contain the piece.
            const std::string all = r.out + r.err;
            EXPECT_NE(all.find(c.refusal), std::string::npos) << all;
            EXPECT_NE(all.find("[FAIL] "), std::string::npos) << all;
        }
        if (c.check) c.check(w, r);
    }
}

// A writer killed between its temporary and its rename leaves ".<name>.<pid>-<n>.tmp" behind;
// the writer's next run removes what dead processes left, and leaves none of its own.
TEST_F(HostileRepo, TheNextRunOfEveryRenameWriterSweepsDeadTemporaries) {
    // targets also plants the input of some runs, so it is called once, before args, and its
    // result is kept. The paths it returns are where the leftovers are placed and where they are
    // looked for afterwards.
    struct Writer {
        const char* name;
        std::function<std::vector<fs::path>(const World&)> targets;  // files the run publishes
        std::function<std::vector<std::string>(const World&)> args;
    };
    const std::vector<Writer> writers = {
        {"graph_db build", [](const World& w) { return std::vector<fs::path>{w.repo / ".tessary/graph.db"}; },
         [](const World& w) { return std::vector<std::string>{"graph_db", "build", "--repo", w.repo.string()}; }},
        {"snapshot", [](const World& w) { return std::vector<fs::path>{w.repo / ".tessary/snapshots" / snapshot_name()}; },
         [](const World& w) { return std::vector<std::string>{"snapshot", "--repo", w.repo.string()}; }},
        {"tour manifest", [](const World& w) { return std::vector<fs::path>{w.repo / ".tours/manifest.toml"}; },
         [](const World& w) {
             fs::create_directories(w.repo / ".tours");
             return std::vector<std::string>{"tour_manifest", "--init-scan", "--repo", w.repo.string()};
         }},
        {"chain tours and manifest",
         [](const World& w) {
             // This run publishes two files in different folders, and both have to be swept.
             return std::vector<fs::path>{w.repo / ".tours/arch/flow/01.tour", w.repo / ".tours/manifest.toml"};
         },
         [](const World& w) {
             return std::vector<std::string>{"chain_tour", "docs/flow.md", "--repo", w.repo.string()};
         }},
        {"tour upgrade",
         [](const World& w) {
             // Old format: a step without a pattern, which the upgrade fills in.
             write_text(w.repo / ".tours/arch/01.tour",
                        "{\"title\": \"t\", \"steps\": [{\"file\": \"app/main.py\", \"line\": 1, \"description\": \"d\"}]}\n");
             return std::vector<fs::path>{w.repo / ".tours/arch/01.tour"};
         },
         [](const World& w) {
             return std::vector<std::string>{"tour_upgrade", "--apply", "--repo", w.repo.string()};
         }},
        {"boundary database and journal",
         [](const World& w) {
             write_text(w.repo / ".tessary.toml", "[[scan_root]]\npath = \"rs/*.rs\"\npyi = \"python/velunora/*.pyi\"\n");
             return std::vector<fs::path>{w.repo / ".tessary/boundary" / (sha8_ + ".db")};
         },
         [](const World& w) { return std::vector<std::string>{"boundary_build", "--repo", w.repo.string()}; }},
        {"runtime edge table",
         [](const World& w) {
             write_text(w.repo / "trace.json", small_trace(w.repo));
             return std::vector<fs::path>{w.repo / "out/edges.json"};
         },
         [](const World& w) {
             return std::vector<std::string>{"runtime_edges", (w.repo / "trace.json").string(), "-o",
                                             (w.repo / "out/edges.json").string()};
         }},
    };
    // The temporaries carry the number of a process that is gone. With a living process's number
    // they would count as work in progress and not as leftovers.
    const std::string dead = std::to_string(testing::dead_pid());
    for (const auto& wr : writers) {
        SCOPED_TRACE(wr.name);
        TempDir tmp;
        const World w = fresh(tmp);
        const auto targets = wr.targets(w);
        for (const auto& t : targets) {
            // Some targets lie in folders that only the run would create, such as out or
            // .tours/arch/flow, and the leftovers need them now.
            fs::create_directories(t.parent_path());
            // For graph.db and process 4242 this gives .graph.db.4242-0.tmp and
            // .graph.db.4242-1.tmp-journal. The second has the ending SQLite gives the journal of
            // a database that is still being written.
            const std::string stem = "." + t.filename().string() + "." + dead;
            write_text(t.parent_path() / (stem + "-0.tmp"), "half");
            write_text(t.parent_path() / (stem + "-1.tmp-journal"), "half");
        }
        const auto r = run(w, wr.args(w));
        // Ends the test at the first writer that fails, since a run that published nothing says
        // nothing about sweeping.
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        for (const auto& t : targets) {
            EXPECT_TRUE(fs::exists(t)) << t;
            // Looks through the whole folder and not just for the two planted names, so a
            // temporary left by this run is caught too.
            for (const auto& e : fs::directory_iterator(t.parent_path())) {
                const auto name = e.path().filename().string();
                EXPECT_FALSE(name.ends_with(".tmp") || name.ends_with(".tmp-journal")) << e.path();
            }
        }
    }
}

}  // namespace
}  // namespace tessary::testing
