// Committed inputs shaped to exhaust the programs or to lead their reads out of the repository,
// run through the real binary under a time and an address-space limit: a deeply nested tour, an
// anchor file named by many steps, profiles with thousands of scan roots or module rules, a Rust
// file of many impl blocks, a Rust source linked to a file outside, scan roots that climb out.
// Each case ends within its limits with a clear answer, and a sentinel folder beside the
// repository is byte for byte what it was.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "core/common_json.h"
#include "support/graph_fixture.h"
#include "support/hash_flood.h"
#include "support/test_util.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Doubles as a method name in the Rust planted outside, so it must stay a valid Rust identifier.
// Finding it in a run's output means the outside file was read and reported.
constexpr const char* kSecret = "secret_token_4711";
// 2^30 = 1,073,741,824 bytes, handed as a plain number to the --as= option in run_bounded.
constexpr std::uint64_t kMemoryLimit = 1ull << 30;

// Both folders are siblings under one temporary folder, so "../outside" seen from the repository
// lands in the sentinel. The scan root that climbs out relies on this layout.
struct World {
    fs::path repo, outside;
};

// The binary under a 10 s limit (longer in a sanitized build) and a 1 GB address space, the
// rust-analyzer stand-in on PATH.
common::ProcessResult run_bounded(const World& w, const std::vector<std::string>& args,
                                  const std::vector<std::pair<std::string, std::string>>& env = {}) {
    // Starts the binary through the limiter and hands back its result. Callers look at timed_out
    // and signaled before they trust the exit code.
    common::ProcessOptions o;
    o.cwd = w.repo;
    o.timeout = scaled(10s);
    o.env_set = {{"TESSARY_AUTOHEAL", "off"}, {"PATH", std::string(TESSARY_FAKES_DIR) + ":/usr/bin:/bin"}};
    o.env_set.insert(o.env_set.end(), env.begin(), env.end());
    // under_limit gives the program to start and the arguments that must come first. The binary's
    // own arguments are appended behind them, because put in front they would be taken by the
    // limiter.
    auto [exe, full] = under_limit(fmt::format("--as={}", kMemoryLimit), tessary_bin().string());
    full.insert(full.end(), args.begin(), args.end());
    auto r = common::run_process(exe, full, o);
    // An EXPECT and not an ASSERT, because gtest's fatal assertions need a function returning
    // void. If the process could not be started, the failure is recorded here and the caller gets
    // a default result.
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? *r : common::ProcessResult{};
}

// An old-format tour (a step without a pattern) carrying an extra member of 1,500 arrays nested
// 498 deep: 1.5 MB, inside the nesting bound, but about 375 MB once indented.
std::string deep_tour() {
    // The enclosing object and the "extra" array add two levels to these 498, which makes the 500
    // of the case's name.
    std::string nested = std::string(498, '[') + std::string(498, ']');
    std::string extra;
    // Each array is 996 bytes, so 1,500 of them with their commas take 1,495,499 bytes. Indented
    // by one space a level, each becomes nearly a thousand lines of about 250 spaces on average,
    // hence the growth.
    for (int i = 0; i < 1500; ++i) {
        if (i) extra += ',';
        extra += nested;
    }
    return "{\"title\": \"t\", \"steps\": [{\"file\": \"app/main.py\", \"line\": 1, \"description\": \"d\"}], "
           "\"extra\": [" +
           extra + "]}\n";
}

// 8 MB of Python whose first 200 definitions the tour's steps anchor.
void write_big_source(const fs::path& file) {
    std::string text;
    for (int k = 0; k < 200; ++k) text += fmt::format("def f{}():\n    return {}\n", k, k);
    // The padding is comment lines, which no step's pattern can match. It comes after the
    // definitions so that their line numbers stay put. The size is counted in bytes, not
    // characters.
    const std::string pad = "# 填充行：這一行只為把檔案撐大，與錨點無關。padding padding padding\n";
    while (text.size() < (8u << 20)) text += pad;
    write_text(file, text);
}

// One tour of 200 steps that all name the same file. Reading the source anew for every step would
// mean about 1.6 GB of reading, while one read serves them all. The escaped parentheses right
// after the name keep the pattern for f1 from matching f10, so each step has exactly one line to
// find.
std::string many_step_tour() {
    common::Json steps = common::Json::array();
    for (int k = 0; k < 200; ++k)
        steps.push_back({{"file", "src/big.py"},
                         {"line", 2 * k + 1},
                         {"pattern", fmt::format("^[ \\t]*def f{}\\(\\):[ \\t]*$", k)},
                         {"description", "d"}});
    return common::to_json_indent1(common::Json{{"title", "big"}, {"steps", steps}}) + "\n";
}

// Twenty Rust files of about 50 KB, one PyO3 class each.
void write_rust_crate(const fs::path& dir) {
    // A run of slashes is a Rust line comment, so the filler adds bytes to read but no further
    // class to count.
    const std::string pad(60, '/');
    for (int i = 0; i < 20; ++i) {
        // One class a file, C0 to C19, is where the total of 20 in the boundary_build checks comes
        // from.
        std::string text = fmt::format("#[pyclass]\npub struct C{} {{}}\n", i);
        while (text.size() < 50'000) text += pad + "\n";
        write_text(dir / fmt::format("lib{}.rs", i), text);
    }
}

// Written without spaces to stay below the profile's size bound of 1 MiB: a plain entry is 40
// bytes, so 25,000 copies make 1,000,000. The 20,000 distinct entries carry their number as well
// and come to 888,890. A refusal therefore concerns the number of roots and not the size of the
// file.
std::string scan_root_profile(int entries, bool distinct) {
    std::string text;
    for (int i = 0; i < entries; ++i)
        text += distinct ? fmt::format("[[scan_root]]\npath=\"r/{}*.rs\"\npyi=\"r/*.i\"\n", i)
                         : "[[scan_root]]\npath=\"r/*.rs\"\npyi=\"r/*.i\"\n";
    return text;
}

// Module rules of long prefixes that share little, until the profile is just under its 1 MB bound.
std::string module_profile() {
    // These two short prefixes are the ones the plan document in the delta_tour case names, as
    // alpha/core and beta/engine. The long ones after them match nothing there.
    std::string text = "[[module]]\nprefix = \"alpha/\"\n[[module]]\nprefix = \"beta/\"\n";
    // A shift-and-xor generator with a fixed start, so every run writes the same profile. The
    // start must not be zero, since zero would give zero forever.
    std::uint64_t x = 0x9e3779b97f4a7c15ULL;
    // Thirteen pieces of 16 digits make a prefix of 208 characters and a rule of 232 bytes. The
    // loop can pass 1,000,000 by less than one rule, so the text ends at 1,000,209 bytes, below
    // the bound of 1,048,576.
    while (text.size() < 1'000'000) {
        std::string prefix;
        while (prefix.size() < 200) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            prefix += fmt::format("{:016x}", x);
        }
        text += fmt::format("[[module]]\nprefix = \"{}/\"\n", prefix);
    }
    return text;
}

// A Rust node in the graph, so that the audit has a Rust graph to compare with.
void write_rust_graph(const fs::path& repo) {
    // The node stands for the f() that the audit cases write to rs/lib.rs. Its file_path is
    // absolute, built from this case's own repository, so the graph has to be written anew for
    // each world.
    NodeRow n;
    n.symbol = "rust-analyzer cargo demo 0.1.0 rs/lib.rs/f().";
    n.name = "f";
    n.file_path = (repo / "rs/lib.rs").string();
    n.language = "Rust";
    GraphSpec spec;
    spec.nodes = {n};
    write_graph_db(repo, spec);
}

// Two impl blocks of one type sharing method names: a risk file when it is read.
std::string overlapping_impls() {
    // The {0} fills in the same method name twice, while doubled braces come out as single ones.
    // Both blocks define that name on Vault, which is what the audit counts as a risk, so an empty
    // risk list shows that the file was not taken in.
    return fmt::format("pub struct Vault;\nimpl Vault {{\n    fn {0}(&self) {{}}\n}}\nimpl Vault {{\n    fn {0}(&self, _x: u8) {{}}\n}}\n",
                       kSecret);
}

// The loop calls plant first, then args, then check. Whatever plant puts into the outside folder
// counts as its starting state. The check is left out when the run timed out or was killed.
struct Case {
    const char* name;
    std::function<void(const World&)> plant;  // writes the repository (a git repository is made after)
    std::function<std::vector<std::string>(const World&)> args;
    std::function<void(const World&, const common::ProcessResult&)> check;
};

std::function<std::vector<std::string>(const World&)> with_repo(std::vector<std::string> head) {
    // Captures head by value, because the closure is stored in the table and called long after the
    // parameter is gone. Each call extends a copy, so the stored words stay as they were.
    return [head](const World& w) {
        auto a = head;
        a.insert(a.end(), {"--repo", w.repo.string()});
        return a;
    };
}

// A refusal leaves standard output empty, even under --json, and puts the reason on standard error
// with the [FAIL] mark at the very start. The piece is the part of the message that belongs to the
// case.
void expect_refusal(const common::ProcessResult& r, const std::string& piece) {
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("[FAIL] ")) << r.err;
    EXPECT_NE(r.err.find(piece), std::string::npos) << r.err;
}

TEST(HostileInputs, EveryCaseEndsWithinItsLimitsWithAClearAnswer) {
    const std::vector<Case> cases = {
        {"tour_upgrade --apply, old-format tour nested 500 deep",
         [](const World& w) {
             write_text(w.repo / "app/main.py", "def main():\n    pass\n");
             write_text(w.repo / ".tours/01.tour", deep_tour());
         },
         with_repo({"tour_upgrade", "--apply"}),
         [](const World& w, const common::ProcessResult& r) {
             expect_refusal(r, "超過上限");
             // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both texts of 1.5 MB on a
             // mismatch.
             EXPECT_TRUE(read_text(w.repo / ".tours/01.tour") == deep_tour()) << "the tour was replaced";
             EXPECT_FALSE(fs::exists(w.repo / ".tours/manifest.toml"));
             // Any other entry in the folder, such as a half-written temporary, fails the case
             // too.
             for (const auto& e : fs::directory_iterator(w.repo / ".tours"))
                 EXPECT_EQ(e.path().filename(), "01.tour") << e.path();
         }},
        {"tour_validate, 200 steps anchored in one 8 MB source",
         [](const World& w) {
             write_big_source(w.repo / "src/big.py");
             write_text(w.repo / ".tours/big.tour", many_step_tour());
         },
         with_repo({"tour_validate"}),
         [](const World&, const common::ProcessResult& r) {
             EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
             EXPECT_EQ(r.out, "[OK] tour validate: 1 tours | links=0 filelinks=0 | fails=0\n");
         }},
        {"boundary_build, 25,000 copies of one scan root",
         [](const World& w) {
             write_rust_crate(w.repo / "r");
             // Taken one by one, 25,000 roots over 20 files would be 500,000 scans.
             write_text(w.repo / ".tessary.toml", scan_root_profile(25'000, false));
         },
         with_repo({"boundary_build"}),
         [](const World&, const common::ProcessResult& r) {
             EXPECT_EQ(r.exit_code, 0) << r.err;
             // Each file is scanned once: twenty classes, not twenty for every copy.
             EXPECT_NE(r.out.find("  class: 0/20（0%）"), std::string::npos) << r.out;
         }},
        {"boundary_build, 20,000 distinct scan roots",
         [](const World& w) {
             write_rust_crate(w.repo / "r");
             write_text(w.repo / ".tessary.toml", scan_root_profile(20'000, true));
         },
         with_repo({"boundary_build"}),
         [](const World&, const common::ProcessResult& r) { expect_refusal(r, "[[scan_root]] 20000 項，超過上限 256"); }},
        {"graph_audit, 20,000 distinct scan roots",
         [](const World& w) {
             write_rust_crate(w.repo / "r");
             write_text(w.repo / ".tessary.toml", scan_root_profile(20'000, true));
             write_rust_graph(w.repo);
         },
         with_repo({"graph_audit"}),
         [](const World&, const common::ProcessResult& r) { expect_refusal(r, "[[scan_root]] 20000 項，超過上限 256"); }},
        {"graph_audit, 200,000 impl blocks in one file",
         [](const World& w) {
             std::string text;
             // Every type is different and has a single block, so no type has a method in two of
             // them and the expected risk count is 0. The file comes to about 6 MB.
             for (int i = 0; i < 200'000; ++i) text += fmt::format("impl T{} {{\n    fn f() {{}}\n}}\n", i);
             write_text(w.repo / "rs/many.rs", text);
             write_text(w.repo / "rs/lib.rs", "pub fn f() {}\n");
             write_rust_graph(w.repo);
         },
         with_repo({"graph_audit"}),
         [](const World&, const common::ProcessResult& r) {
             EXPECT_EQ(r.exit_code, 0) << r.err;
             // D2 compares 0 files here although the graph has a Rust node. The runs with --all
             // below expect one audited file instead.
             EXPECT_EQ(r.out, "[OK] D1 風險掃描：0 檔（同名方法 ≥2 impl 塊）\n[OK] D2 對帳：0 檔（rust-analyzer vs graph.db，0 符號）\n[OK] 無缺差\n");
         }},
        {"graph_audit, a Rust source linked to a file outside",
         [](const World& w) {
             write_text(w.outside / "leak.rs", overlapping_impls());
             write_text(w.repo / "rs/lib.rs", "pub fn f() {}\n");
             fs::create_symlink(w.outside / "leak.rs", w.repo / "rs/leak.rs");
             write_rust_graph(w.repo);
         },
         with_repo({"graph_audit", "--json", "--all"}),
         [](const World& w, const common::ProcessResult& r) {
             EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
             EXPECT_EQ(r.out.find(kSecret), std::string::npos) << r.out;
             EXPECT_EQ(r.out.find("leak.rs"), std::string::npos) << r.out;
             const auto doc = common::Json::parse(r.out);
             // The one file is rs/lib.rs. Had the link been followed, leak.rs would have made it
             // two and appeared among the risk files.
             EXPECT_EQ(doc["audited_files"], 1);
             EXPECT_EQ(doc["risk_files"], common::Json::array());
             // Looks at the link itself: the audit must pass over it without removing or replacing
             // it.
             EXPECT_TRUE(fs::is_symlink(w.repo / "rs/leak.rs"));
         }},
        {"graph_audit, scan root climbing out",
         [](const World& w) {
             write_text(w.outside / "leak.rs", overlapping_impls());
             write_text(w.repo / "rs/lib.rs", "pub fn f() {}\n");
             write_text(w.repo / ".tessary.toml", "[[scan_root]]\npath = \"../outside/*.rs\"\npyi = \"rs/*.pyi\"\n");
             write_rust_graph(w.repo);
         },
         with_repo({"graph_audit"}),
         [](const World&, const common::ProcessResult& r) { expect_refusal(r, "scan_root glob '../outside/*.rs' 含 .. 段——拒絕"); }},
        {"graph_audit, absolute scan root",
         [](const World& w) {
             write_text(w.outside / "leak.rs", overlapping_impls());
             write_text(w.repo / "rs/lib.rs", "pub fn f() {}\n");
             write_text(w.repo / ".tessary.toml",
                        "[[scan_root]]\npath = \"" + (w.outside / "*.rs").string() + "\"\npyi = \"rs/*.pyi\"\n");
             write_rust_graph(w.repo);
         },
         with_repo({"graph_audit", "--json"}),
         [](const World& w, const common::ProcessResult& r) {
             // The message shows the glob as the profile has it but the repository's path
             // resolved. Hence fs::canonical, which matters when the temporary folder is itself
             // reached through a link.
             expect_refusal(r, fmt::format("scan_root glob '{}' 是 repo（{}）之外的絕對路徑——拒絕", (w.outside / "*.rs").string(),
                                           fs::canonical(w.repo).string()));
             EXPECT_EQ(r.err.find(kSecret), std::string::npos) << r.err;
         }},
        {"graph_audit, absolute scan root inside the repository",
         [](const World& w) {
             write_text(w.outside / "leak.rs", overlapping_impls());
             write_text(w.repo / "rs/lib.rs", "pub fn f() {}\n");
             // The counterpart of the case before: an absolute path alone is no ground for
             // refusal, only one that leaves the repository.
             write_text(w.repo / ".tessary.toml",
                        "[[scan_root]]\npath = \"" + (w.repo / "rs/*.rs").string() + "\"\npyi = \"rs/*.pyi\"\n");
             write_rust_graph(w.repo);
         },
         with_repo({"graph_audit", "--json", "--all"}),
         [](const World&, const common::ProcessResult& r) {
             EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
             const auto doc = common::Json::parse(r.out);
             EXPECT_EQ(doc["audited_files"], 1) << r.out;
             EXPECT_EQ(doc["missing"], common::Json::array()) << r.out;
         }},
        {"boundary_build, absolute scan roots inside the repository",
         [](const World& w) {
             write_rust_crate(w.repo / "r");
             write_text(w.repo / ".tessary.toml", "[[scan_root]]\npath = \"" + (w.repo / "r/*.rs").string() +
                                                      "\"\npyi = \"" + (w.repo / "r/*.i").string() + "\"\n");
         },
         with_repo({"boundary_build"}),
         [](const World&, const common::ProcessResult& r) {
             EXPECT_EQ(r.exit_code, 0) << r.err;
             EXPECT_NE(r.out.find("  class: 0/20（0%）"), std::string::npos) << r.out;
         }},
        {"boundary_build, absolute scan root outside the repository",
         [](const World& w) {
             // The same crate lies on both sides, so a run that ignored the root or followed it
             // would find classes either way. Only the refusal and the absent output folder tell
             // them apart.
             write_rust_crate(w.outside / "r");
             write_rust_crate(w.repo / "r");
             write_text(w.repo / ".tessary.toml",
                        "[[scan_root]]\npath = \"" + (w.outside / "r/*.rs").string() + "\"\npyi = \"r/*.i\"\n");
         },
         with_repo({"boundary_build"}),
         [](const World& w, const common::ProcessResult& r) {
             expect_refusal(r, fmt::format("scan_root glob '{}' 是 repo（{}）之外的絕對路徑——拒絕",
                                           (w.outside / "r/*.rs").string(), fs::canonical(w.repo).string()));
             EXPECT_FALSE(fs::exists(w.repo / ".tessary/boundary")) << "a sidecar was written";
         }},
        {"delta_tour --ep, a 1 MB profile of module rules",
         [](const World& w) {
             write_text(w.repo / ".tessary.toml", module_profile());
             write_text(w.repo / "docs/ep.md", "This plan touches alpha/core and beta/engine.\n");
             // Both snapshots have the same text, so there is no difference between them to report
             // and the work lies in the module rules.
             const std::string snap = "{\"_meta\": {\"commit\": \"0000000\"}, \"module_edges\": [], \"files\": [\"alpha/core/a.py\"]}\n";
             write_text(w.repo / "a.json", snap);
             write_text(w.repo / "b.json", snap);
         },
         [](const World& w) {
             return std::vector<std::string>{"delta_tour", "a.json", "b.json", "--repo", w.repo.string(), "--ep", "docs/ep.md"};
         },
         [](const World& w, const common::ProcessResult& r) {
             expect_refusal(r, "claims pattern");
             EXPECT_FALSE(fs::exists(w.repo / ".tours/delta"));
         }},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for every case, removed at the end of the iteration, so nothing planted for
        // one case reaches the next.
        TempDir tmp;
        const World w{tmp / "repo", tmp / "outside"};
        write_text(w.outside / "keep.txt", "keep\n");
        fs::create_directories(w.repo);
        c.plant(w);
        init_git_repo(w.repo);
        // Taken after plant, which may write to the outside folder, and right before the run.
        // Taken earlier, it would count the planted files as changes.
        const auto before = inventory(w.outside);
        const auto started = std::chrono::steady_clock::now();
        const auto r = run_bounded(w, c.args(w));
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        EXPECT_FALSE(r.timed_out) << "past the time limit";
        EXPECT_FALSE(r.signaled) << "killed or crashed (signal " << r.term_signal << "): " << r.err.substr(0, 2000);
        // Stands before the continue, so that a run which was killed halfway is also held to
        // leaving the outside folder alone.
        EXPECT_EQ(inventory(w.outside), before);
        // Such a run has no exit code or complete output worth checking. The loop goes on, so one
        // bad case does not hide the others.
        if (r.timed_out || r.signaled) continue;
        c.check(w, r);
        RecordProperty(c.name, std::to_string(took.count()) + " ms");
    }
}

// A tour whose extra member holds 16,384 keys of 224 bytes with one std::hash value (3.9 MB):
// validated with the key comparisons the same tour with random keys costs, so no index of its
// keys scans them all.
TEST(HostileInputs, ATourOfCollidingKeysCostsWhatRandomKeysCost) {
    // The argument is an exponent: 2^14 = 16,384 keys. An empty result means the collisions can't
    // be built for this standard library.
    const auto colliding = std_hash_multicollision(14);
    if (colliding.empty()) GTEST_SKIP() << "not libstdc++";
    // The comparison below means nothing unless every key really shares one hash value, so
    // anything else ends the test here.
    ASSERT_EQ(std_hash_values(colliding), 1u);
    const auto random = random_keys_like(colliding);
    TempDir tmp;
    const World w{tmp / "repo", tmp / "outside"};
    write_text(w.repo / "app/main.py", "def main():\n    pass\n");
    const auto tour = [](const std::vector<std::string>& keys) {
        // The pattern is unescaped twice on its way: four backslashes and a t here are two in the
        // JSON text and one in the expression, where they mean a tab.
        return "{\"title\": \"t\", \"steps\": [{\"file\": \"app/main.py\", \"line\": 1, \"pattern\": "
               "\"^[ \\\\t]*def main\\\\(\\\\):[ \\\\t]*$\", \"description\": \"d\"}], \"extra\": " +
               json_object_of(keys) + "}\n";
    };
    // Separate folders, so that --tours-dir picks one tour at a time. The folder names have the
    // same length, and the two tours differ only in their keys.
    write_text(w.repo / ".tours/flood/a.tour", tour(colliding));
    write_text(w.repo / ".tours/plain/a.tour", tour(random));
    init_git_repo(w.repo);
    const ComparisonCount count;
    const auto validate = [&](const char* dir) {
        const auto r = run_bounded(w, {"tour_validate", "--repo", w.repo.string(), "--tours-dir", (w.repo / ".tours" / dir).string()},
                                   ComparisonCount::available() ? count.env() : std::vector<std::pair<std::string, std::string>>{});
        EXPECT_FALSE(r.timed_out) << "past the time limit";
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_EQ(r.out, "[OK] tour validate: 1 tours | links=0 filelinks=0 | fails=0\n") << r.err;
    };
    const std::uint64_t flood = count.of([&] { validate("flood"); });
    const std::uint64_t plain = count.of([&] { validate("plain"); });
    // Without the counter both validations have still run, with their limits and their output
    // checked. Only the comparison of costs is left out.
    if (!ComparisonCount::available()) return;
    // Two counts of zero would pass as alike, so the counter must first be shown to have worked.
    EXPECT_GT(plain, 0u) << "nothing counted: the counter is not loaded";
    // Scanning all earlier keys for each new one would take 16,384 * 16,383 / 2, about 134 million
    // comparisons.
    EXPECT_TRUE(comparisons_alike(flood, plain, colliding.size())) << flood << " comparisons against " << plain;
    RecordProperty("colliding_comparisons", std::to_string(flood));
    RecordProperty("random_comparisons", std::to_string(plain));
}

}  // namespace
}  // namespace tessary::testing
