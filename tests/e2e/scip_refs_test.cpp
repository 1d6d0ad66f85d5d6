// scip_refs end to end: the real binary on real producer output in small git repositories.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "core/common.h"
#include "core/common_json.h"
#include "core/sqlite.h"
#include "index/build_heal.h"
#include "pipeline/cli.h"
#include "support/repo_template.h"
#include "support/scip_fixtures.h"
#include "support/test_util.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::run_tessary;
using testing::write_text;

const char* kCore =
    "class Client:\n"
    "    def send(self, msg):\n"
    "        return helper(msg)\n"
    "\n"
    "    def close(self):\n"
    "        self.send(\"bye\")\n"
    "\n"
    "\n"
    "def helper(x):\n"
    "    return x\n";

const char* kApp =
    "from core import Client, helper\n"
    "\n"
    "\n"
    "def run():\n"
    "    c = Client()\n"
    "    c.send(\"hi\")\n"
    "    helper(1)\n"
    "\n"
    "\n"
    "def main():\n"
    "    run()\n"
    "    run()\n";

// One scip-python run per test binary; each test copies the repository it may change.
class ScipRefs : public ::testing::Test {
protected:
    // The temporary directory has to exist before the template call, because pristine()
    // dereferences it both for the argument and inside the callback that fills the repository.
    static void SetUpTestSuite() {
        pristine_ = std::make_unique<TempDir>();
        // Indexed once for the same files, binaries and producer, then copied
        // (support/repo_template.h).
        testing::from_template(pristine(), "ScipRefs", {{"core.py", kCore}, {"app.py", kApp}},
                               testing::python_producer_files(), [] {
                                   const fs::path repo = pristine();
                                   testing::init_git_repo(repo);
                                   // The producer is told to write straight into the default slot,
                                   // so the folder is made first. A copy of the repository then
                                   // carries its index along, and queries with --repo find it
                                   // there.
                                   fs::create_directories(repo / ".tessary" / "scip");
                                   testing::run_scip_python(repo, repo / ".tessary" / "scip" / "index.scip");
                               });
    }
    // Valid only between SetUpTestSuite and TearDownTestSuite, since it reads through pristine_.
    // Tests that write must work on a copy, as the directory is shared by the whole suite.
    static fs::path pristine() { return testing::template_root(pristine_->path()).parent_path() / "demo"; }
    static void TearDownTestSuite() { pristine_.reset(); }

    // A copy of the indexed repository, stamped for its own path.
    fs::path fresh_repo() {
        // The copy keeps the folder name demo, which the tool prints in its stamp message. The
        // stamping is checked with EXPECT because ASSERT returns without a value and cannot be
        // used in a function that returns a path; a failed stamp is recorded and the test goes on.
        const fs::path repo = dir_.path() / "demo";
        fs::copy(pristine(), repo, fs::copy_options::recursive);
        auto r = run_tessary({"scip_refs", "--stamp-meta", "--repo", repo.string()});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return repo;
    }

    // The tests get the neighbouring files by appending to this whole name: .meta.json for the
    // stamp, .db for the derived database and .fndefs.db for the function spans.
    static fs::path slot(const fs::path& repo) { return repo / ".tessary" / "scip" / "index.scip"; }

    // Shared by the suite, whereas dir_ below is new for each test, because googletest builds a
    // fresh fixture object every time. Copies made under dir_ therefore cannot meet each other.
    static std::unique_ptr<TempDir> pristine_;
    TempDir dir_;
};
std::unique_ptr<TempDir> ScipRefs::pristine_;

std::string fail_line(const std::string& message) { return "[FAIL] " + message + "\n"; }

struct ErrorCase {
    std::vector<std::string> args;  // after "scip_refs"; "REPO" and "INDEX" stand for the indexed repository and its slot
    std::string message;
    int code = 2;
};

// Each case is run against the shared repository itself, not a copy, so a case added here must be
// one that ends in an error before it writes anything.
TEST_F(ScipRefs, OptionErrors) {
    const std::string repo = pristine().string();
    // Several rows fix which rule wins or where a range ends. An abbreviation is accepted only if
    // it fits one option: --c fits both --callers and --closure, while --ind is reported under its
    // full name --index. Depth is rejected at 0 and at 10001, just outside 1 to 10000. Arguments
    // are taken from left to right, so -x before -h is an error, while the help test below shows
    // -h before -x printing the usage. Blanks after an index path are dropped before it is looked
    // up.
    const std::vector<ErrorCase> cases = {
        {{}, "需 --index（或 --repo 解析 in-repo 預設 slot）"},
        {{"--bogus"}, "unrecognized arguments: --bogus"},
        {{"--c", "x"}, "argument --c: ambiguous option"},
        {{"--=x"}, "argument --=x: ambiguous option"},
        {{"-x"}, "unrecognized arguments: -x"},
        {{"a", "b"}, "unrecognized arguments: b"},
        {{"--index"}, "argument --index: expected one argument"},
        {{"--ind", "-x"}, "argument --index: expected one argument"},
        {{"--index", "--"}, "argument --index: expected one argument"},
        {{"--callers=1"}, "ignored explicit argument '1'"},
        {{"--stamp-meta", "--build-cache"}, "--build-cache 與 --stamp-meta/--audit/查詢互斥"},
        {{"--build-cache", "q"}, "--build-cache 與 --stamp-meta/--audit/查詢互斥"},
        {{"--build-cache", "--closure"}, "--build-cache 與 --stamp-meta/--audit/查詢互斥"},
        {{"--stamp-meta", "--audit"}, "--stamp-meta 與 --audit/查詢互斥"},
        {{"--stamp-meta", "--callers"}, "--stamp-meta 與 --audit/查詢互斥"},
        {{"--stamp-meta"}, "--stamp-meta 需 --repo"},
        {{"q", "--audit"}, "--audit 與查詢字串互斥"},
        {{"", "--audit"}, "--audit 與查詢字串互斥"},
        {{"--audit"}, "--audit 需 --repo（graph_audit 目標）"},
        {{"--callers", "--closure", "q"}, "--callers 與 --closure 互斥"},
        {{"--callers", "--depth", "3", "q"}, "--depth 僅伴 --closure 使用"},
        {{"--build-cache", "--depth", "3"}, "--depth 僅伴 --closure 使用"},
        {{"--closure", "--depth", "0", "q"}, "--depth 需正整數（1-10000）：0"},
        {{"--closure", "--depth", "10001", "q"}, "--depth 需正整數（1-10000）：10001"},
        {{"--closure", "--depth", "-1", "q"}, "--depth 需正整數（1-10000）：-1"},
        {{"--closure", "--depth", "two", "q"}, "--depth 需正整數（1-10000）：two"},
        {{"--closure", "--depth=", "q"}, "--depth 需正整數（1-10000）："},
        {{"--index", "/nonexistent/index.scip", "q"}, "索引不在：/nonexistent/index.scip"},
        {{"--index", "/nonexistent/index.scip  ", "q"}, "索引不在：/nonexistent/index.scip"},
        {{"--audit", "--depth", "3", "--repo", "REPO"}, "--depth 僅伴 --closure 使用"},
        {{"--repo", "REPO"}, "需提供查詢或 --audit"},
        {{"--repo", "REPO", ""}, "需提供查詢或 --audit"},
        {{"-x", "-h"}, "unrecognized arguments: -x"},
        // The checks pass; the audit then looks for rust-analyzer, which the PATH below lacks.
        {{"--audit", "--repo", "REPO", "--index", "INDEX"},
         "graph_audit 環境錯誤：[FAIL] rust-analyzer 不在 PATH——rustup component add rust-analyzer"},
        {{"--audit", "--closure", "--depth", "3", "--repo", "REPO", "--index", "INDEX"},
         "graph_audit 環境錯誤：[FAIL] rust-analyzer 不在 PATH——rustup component add rust-analyzer"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"scip_refs"};
        // A placeholder is replaced only when it is the whole argument; a longer argument that
        // merely contains the word is passed on unchanged.
        for (const auto& a : c.args) args.push_back(a == "REPO" ? repo : a == "INDEX" ? slot(repo).string() : a);
        common::ProcessOptions no_tools;
        no_tools.env_set = {{"PATH", "/usr/bin:/bin"}};
        auto r = run_tessary(args, no_tools);
        EXPECT_EQ(r.exit_code, c.code) << ::testing::PrintToString(c.args);
        // Standard error is compared whole, so an extra warning ahead of the failure line fails
        // the case just as a wrong message does.
        EXPECT_EQ(r.err, fail_line(c.message)) << ::testing::PrintToString(c.args);
        EXPECT_EQ(r.out, "") << ::testing::PrintToString(c.args);
    }
    // Only reachable inside the program: the entry without even its own word.
    EXPECT_EQ(cli::run({}).err, fail_line("需提供子命令 scip_refs"));
}

// Each self-heal outcome as the query shows it on standard error, ahead of everything else.
TEST(ScipRefsHeal, OutcomeLines) {
    using H = build::HealOutcome;
    // This note ends with its own newline and "bare note" does not. The expected texts join them
    // as they are, so heal_lines must neither add a line break nor trim one.
    const std::string note = "[WARN] note\n";
    // Seconds are rounded to one decimal, so 2.34 reads 2.3s and 0.96 reads 1.0s. A healed outcome
    // with 0 nodes takes another wording, which says the graph was not rebuilt and leaves out both
    // the time and the count.
    const std::vector<std::pair<H, std::string>> cases = {
        {H{H::Fresh{}}, ""},
        {H{H::Healed{{note, "bare note"}, 2.34, 17}}, "[OK] index healed（2.3s，17 nodes）——查詢以重建後索引作答\n" + note + "bare note"},
        {H{H::Healed{{note}, 0.96, 3}}, "[OK] index healed（1.0s，3 nodes）——查詢以重建後索引作答\n" + note},
        {H{H::Healed{{note}, 4.0, 0}}, "[OK] index healed（半成功——graph 未重建，見下方 WARN）——查詢以重建後索引作答\n" + note},
        {H{H::PeerHealed{}}, "[OK] index healed（同 slot 併發 heal，等待後重用）——查詢以重建後索引作答\n"},
        {H{H::ServedStale{{note, "[WARN] second\n"}}}, note + "[WARN] second\n"},
        {H{H::Failed{"boom"}}, "[WARN] 索引過期檢查失敗（boom）——本次查詢以現存索引作答\n"},
    };
    // On a mismatch the index of the variant's alternative is printed, which tells the outcomes
    // apart without a printer for each type.
    for (const auto& [outcome, expected] : cases) EXPECT_EQ(cli::heal_lines(outcome), expected) << outcome.value.index();
}

TEST_F(ScipRefs, HelpAndAcceptedForms) {
    // The first element spells out its type because the compiler cannot deduce a list type from
    // nested braces alone; the others follow it. The loop variable is a copy, since the subcommand
    // is put in front of it.
    for (std::vector<std::string> args : {std::vector<std::string>{"-h"}, {"--help"}, {"--he"}, {"--help=x"}, {"q", "-h", "-x"}}) {
        args.insert(args.begin(), "scip_refs");
        auto r = run_tessary(args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out,
                  "usage: scip_refs [-h] [--index INDEX] [--audit] [--repo REPO]\n"
                  "                 [--stamp-meta] [--build-cache]\n"
                  "                 [--callers | --closure [--depth N]] [query]\n");
        EXPECT_EQ(r.err, "");
    }
    // The length counts the newlines: the three lines above are 62, 48 and 61 bytes, which makes
    // 171. A change to the usage text has to change this number as well.
    EXPECT_EQ(cli::kUsage.size(), 171u);

    const std::string repo = pristine().string();
    const std::string index = slot(repo).string();
    struct Accepted {
        std::vector<std::string> args;
        std::string first_answer_line;
        int code;
    };
    // These are spellings that could be mistaken for errors. A dash followed by a digit is a
    // query, and so is anything after a bare double dash. A unique abbreviation such as --de or
    // --clo works, +3 is read and printed as 3, and a closure without --depth uses 2. A name that
    // is not found exits with 1, which keeps it apart from the 2 of a usage error.
    const std::vector<Accepted> cases = {
        {{"-5", "--index", index}, "[WARN] 查無 DEF：-5", 1},
        {{"--index", index, "--", "-x"}, "[WARN] 查無 DEF：-x", 1},
        {{"--cal", "helper", "--index", index}, "[OK] helper：2 callers（2 sites）", 0},
        {{"--de", "3", "--clo", "helper", "--index", index}, "[OK] closure：helper（depth=3）", 0},
        {{"--closure", "--depth", "+3", "helper", "--index", index}, "[OK] closure：helper（depth=3）", 0},
        {{"--closure", "--depth=10000", "helper", "--index", index}, "[OK] closure：helper（depth=10000）", 0},
        {{"--closure", "helper", "--index", index}, "[OK] closure：helper（depth=2）", 0},
        {{"--index=" + index, "--callers", "nothing"}, "[WARN] 查無 DEF：nothing", 1},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"scip_refs"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = run_tessary(args);
        EXPECT_EQ(r.exit_code, c.code) << ::testing::PrintToString(c.args) << r.err;
        // Without a stamp or --repo there is no provenance line: the answer starts at once.
        EXPECT_EQ(r.out.substr(0, r.out.find('\n')), c.first_answer_line) << ::testing::PrintToString(c.args);
    }
}

// The repository here is an empty folder, so there is neither a slot nor a data directory. The
// failure line shows the slot under the resolved path but repeats the --repo value as it was
// typed, which is why the two are built separately below.
TEST_F(ScipRefs, MissingSlotNamesTheRetiredOne) {
    const fs::path repo = dir_.path() / "demo";
    fs::create_directories(repo);
    const fs::path home = dir_.path() / "home";
    const std::string expected_slot = (engine::resolve_repo(repo.string()) / ".tessary/scip/index.scip").string();
    const std::string first = "預設索引不在：" + expected_slot + "（--repo " + repo.string() + " → in-repo slot）——先跑 `tessary build --repo <repo>`";

    common::ProcessOptions opts;
    // HOME points into the test's own directory, so an old slot on the machine running the test
    // cannot change the message. The folder does not exist yet, which gives the first run nothing
    // to detect.
    opts.env_set = {{"HOME", home.string()}};
    auto r = run_tessary({"scip_refs", "q", "--repo", repo.string()}, opts);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, fail_line(first));

    // The old slot is filed under the repository's folder name, demo. Its content is no real
    // index: being there is enough to add the hint, and the exit code stays 2 because the old file
    // is not used for the answer.
    const fs::path old = home / ".zorvex/tessary/scip/demo/index.scip";
    fs::create_directories(old.parent_path());
    write_text(old, "x");
    r = run_tessary({"scip_refs", "q", "--repo", repo.string()}, opts);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, fail_line(first + "\n  偵測到舊 home slot（" + old.string() + "）——先跑 tessary sidecar_migrate --repo " +
                               repo.string()));
    EXPECT_FALSE(fs::exists(repo / ".tessary"));  // a query never creates the slot
}

TEST_F(ScipRefs, StampMetaWritesTheStamp) {
    // Copied by hand instead of through fresh_repo(), which would already have stamped it and
    // hidden the output checked here.
    const fs::path repo = dir_.path() / "demo";
    fs::copy(pristine(), repo, fs::copy_options::recursive);
    const std::string head(common::trim(testing::git(repo, {"rev-parse", "HEAD"})));
    // The slash at the end is deliberate: the path and the name demo in the message must come out
    // as if it were not there.
    auto r = run_tessary({"scip_refs", "--stamp-meta", "--repo", repo.string() + "/"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const fs::path meta = slot(repo).string() + ".meta.json";
    EXPECT_EQ(r.out, "[OK] meta stamped：" + meta.string() + "（demo @ " + head.substr(0, 7) + "）\n");
    EXPECT_EQ(r.err, "");

    const std::string text = testing::read_text(meta);
    // Exactly one newline ends the file. The second half of the condition rejects a blank line
    // after the closing brace.
    ASSERT_TRUE(text.ends_with("}\n") && !text.ends_with("\n\n"));
    EXPECT_TRUE(text.starts_with("{\n  \"repo\": ")) << text;
    const auto json = common::Json::parse(text);
    std::vector<std::string> keys;
    for (const auto& [k, _] : json.items()) keys.push_back(k);
    // The order is compared as well as the names, so the parsed object must keep the order of the
    // file. A sorted one would put head before repo.
    EXPECT_EQ(keys, (std::vector<std::string>{"repo", "head", "stamped_at", "tool", "producer", "selection", "index_format",
                                              "source_faces", "source_set_fingerprint", "source_identity",
                                              "identity_algo"}));
    EXPECT_EQ(json["index_format"], 2) << "the sources break lines only where git does";
    EXPECT_EQ(json["head"], head);
    EXPECT_EQ(json["tool"], "tessary.scip_refs");
    // Parsing and writing again with an indent of two must give the same bytes, which fixes the
    // layout of the whole file without spelling out values that change from run to run, such as
    // the time of the stamp.
    EXPECT_EQ(text, json.dump(2) + "\n");
    EXPECT_EQ(testing::read_text(repo / ".tessary/.gitignore"), "# Auto-generated by tessary — derived data, do not commit.\n*\n");

    // Outside git there is no head to stamp: git's warning, then the failure line.
    const fs::path plain = dir_.path() / "plain";
    fs::create_directories(plain / ".tessary/scip");
    // The index is put in place so that the missing commit is the only thing that can stop the
    // stamping.
    fs::copy_file(slot(repo), slot(plain));
    r = run_tessary({"scip_refs", "--stamp-meta", "--repo", plain.string()});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    // Git's own words stand between the two parts and differ between versions and languages, so
    // only the start and the end are compared.
    EXPECT_TRUE(r.err.starts_with("[WARN] git rev-parse 失敗——[SRC] 略過 repo HEAD：")) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n[FAIL] 取不到 repo HEAD——meta 未 stamp\n")) << r.err;
    EXPECT_FALSE(fs::exists(slot(plain).string() + ".meta.json"));
}

struct Query {
    std::vector<std::string> args;
    int code;
};

// The order matters: the test below picks answers by position, 0 for the plain helper query, 4 for
// the name that is not found, 5 for the callers and 7 for the closure of depth 3. Add new queries
// at the end.
const std::vector<Query> kQueries = {
    {{"helper"}, 0},           {{"Client"}, 0},          {{"Client.send"}, 0},       {{"run"}, 0},
    {{"nothing"}, 1},          {{"helper", "--callers"}, 0}, {{"Client.send", "--callers"}, 0},
    {{"helper", "--closure", "--depth", "3"}, 0},         {{"nothing", "--closure"}, 1},
};

TEST_F(ScipRefs, AnswersAreTheSameOnBothFaces) {
    const fs::path repo = fresh_repo();
    // Standard error must be empty on every call. That makes this more than a comparison of
    // answers: a rebuild or a fallback to the SCIP file, both of which print a warning, fails the
    // test even if the text is right.
    auto ask = [&](const Query& q) {
        std::vector<std::string> args{"scip_refs"};
        args.insert(args.end(), q.args.begin(), q.args.end());
        args.insert(args.end(), {"--repo", repo.string()});
        auto r = run_tessary(args);
        EXPECT_EQ(r.exit_code, q.code) << ::testing::PrintToString(q.args) << r.err;
        EXPECT_EQ(r.err, "") << ::testing::PrintToString(q.args);
        return r.out;
    };
    std::vector<std::string> before;
    // These answers must be collected before --build-cache runs. Afterwards the databases would be
    // answering both times and the comparison would prove nothing.
    for (const auto& q : kQueries) before.push_back(ask(q));

    const std::string head = std::string(common::trim(testing::git(repo, {"rev-parse", "HEAD"})));
    const std::string src = "[SRC] scip index @ " + head.substr(0, 7);
    EXPECT_TRUE(before[0].starts_with(src)) << before[0];
    // The provenance line carries the commit, which differs from run to run, so it is checked on
    // its own and cut off before the fixed text is compared.
    const std::string plain = before[0].substr(before[0].find('\n') + 1);
    EXPECT_EQ(plain,
              "[OK] core/helper().\n"
              "  DEF  core.py:9\n"
              "  refs: 3 處（跨檔）\n"
              "    app.py:1\n"
              "    app.py:7\n"
              "    core.py:3\n");
    EXPECT_TRUE(before[4].ends_with("\n[WARN] 查無 DEF：nothing\n"));
    const std::string callers = before[5].substr(before[5].find('\n') + 1);
    // The same three references, now grouped by the function around them. The import lies in no
    // function, so it is reported at item level and left out of both the 2 callers and the 2
    // sites.
    EXPECT_EQ(callers,
              "[OK] helper：2 callers（2 sites）\n"
              "  app/run().（1 處）\n"
              "    app.py:7\n"
              "  core/Client#send().（1 處）\n"
              "    core.py:3\n"
              "  item-level：1 處（未歸屬 fn——use/const/屬性層）\n"
              "    app.py:1\n");
    const std::string closure = before[7].substr(before[7].find('\n') + 1);
    // Depth 1 finds run and Client.send. Depth 2 finds main through run, and close through send;
    // send is also called by run, which was already visited, so that is the one cycle and run is
    // not counted again. Nothing calls main or close, so depth 3 is empty.
    EXPECT_EQ(closure,
              "[OK] closure：helper（depth=3）\n"
              "  depth 1：2 callers\n"
              "    app.py：1 符號\n"
              "    core.py：1 符號\n"
              "  depth 2：2 callers\n"
              "    app.py：1 符號\n"
              "    core.py：1 符號\n"
              "  depth 3：0 callers\n"
              "  cycles：1 處（frontier 重入已拜訪符號）\n");

    auto built = run_tessary({"scip_refs", "--build-cache", "--repo", repo.string()});
    ASSERT_EQ(built.exit_code, 0) << built.err;
    const fs::path db = slot(repo).string() + ".db";
    const fs::path spans = slot(repo).string() + ".fndefs.db";
    EXPECT_TRUE(built.out.starts_with("[OK] cache built：" + db.string() + "（")) << built.out;
    EXPECT_TRUE(built.out.ends_with(" occurrences）\n"));
    EXPECT_TRUE(built.err.starts_with("[OK] fn_defs sidecar built：" + spans.string() + "（5 spans）\n")) << built.err;
    // A leftover write-ahead log would mean that part of the database still lived outside the main
    // file.
    EXPECT_FALSE(fs::exists(db.string() + "-wal"));

    for (std::size_t i = 0; i < kQueries.size(); ++i) EXPECT_EQ(ask(kQueries[i]), before[i]) << ::testing::PrintToString(kQueries[i].args);

    // An index newer than its databases makes both stale; the reader rebuilds them and answers the same.
    const auto earlier = fs::last_write_time(slot(repo)) - std::chrono::seconds(5);
    // The databases are dated back and the index is left alone, so its content and stamp still
    // match and age is the only reason for the rebuild.
    fs::last_write_time(db, earlier);
    fs::last_write_time(spans, earlier);
    // A callers query is used because it needs the function spans too, so both files are found
    // stale in one run.
    auto r = run_tessary({"scip_refs", "helper", "--callers", "--repo", repo.string()});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, before[5]);
    EXPECT_EQ(r.err,
              "[WARN] 衍生 db 過期（db 比索引檔舊）——自動重建\n"
              "[OK] 衍生 db 重建完成\n"
              "[WARN] fn_defs sidecar 過期（sidecar 比索引檔舊）——自動重建\n"
              "[OK] fn_defs sidecar 重建完成（5 spans）\n");
    r = run_tessary({"scip_refs", "helper", "--callers", "--repo", repo.string()});
    EXPECT_EQ(r.err, "");  // rebuilt once, fresh since

    // A new stamp with another head makes them stale too.
    testing::commit_all(repo, "second");
    // The index file is the same as before; only the head in the stamp has moved away from the one
    // the database was built with. The plain query that follows reports just the main database,
    // not the spans.
    ASSERT_EQ(run_tessary({"scip_refs", "--stamp-meta", "--repo", repo.string()}).exit_code, 0);
    r = run_tessary({"scip_refs", "helper", "--repo", repo.string()});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "[WARN] 衍生 db 過期（sidecar head 變動（索引重生後重 stamp？））——自動重建\n[OK] 衍生 db 重建完成\n");
}

// Many readers meet the same stale databases at once: each may rebuild them, and none may see one
// half made (a file without its tables reads as "damaged" and is rebuilt again). Every reader
// answers as the SCIP file does and says only that it rebuilt them.
TEST_F(ScipRefs, ConcurrentReadersOfStaleDatabasesNeverSeeOneHalfMade) {
    const fs::path repo = fresh_repo();
    const std::vector<std::string> query{"scip_refs", "helper", "--callers", "--repo", repo.string()};
    // Taken before the databases are built, so the SCIP file itself sets the answer. The check
    // after it keeps twelve equal failures from passing as agreement.
    const std::string expected = run_tessary(query).out;
    ASSERT_NE(expected.find("[OK] helper：2 callers"), std::string::npos) << expected;
    ASSERT_EQ(run_tessary({"scip_refs", "--build-cache", "--repo", repo.string()}).exit_code, 0);
    const fs::path db = slot(repo).string() + ".db";
    const fs::path spans = slot(repo).string() + ".fndefs.db";
    // Whole lines, compared exactly. A reader that comes late may print none of them, but a
    // different reason for the rebuild, or a lock error, is not in the set and fails.
    const std::set<std::string> allowed = {
        "[WARN] 衍生 db 過期（db 比索引檔舊）——自動重建",
        "[OK] 衍生 db 重建完成",
        "[WARN] fn_defs sidecar 過期（sidecar 比索引檔舊）——自動重建",
        "[OK] fn_defs sidecar 重建完成（5 spans）",
    };
    constexpr int kReaders = 12;
    for (int round = 0; round < 3; ++round) {
        // Each round has to make the files stale again, because the readers of the round before
        // left them fresh.
        const auto earlier = fs::last_write_time(slot(repo)) - std::chrono::seconds(5);
        fs::last_write_time(db, earlier);
        fs::last_write_time(spans, earlier);
        // Sized before the threads start, so each one writes to its own element without a lock and
        // the vector never moves.
        std::vector<common::ProcessResult> results(kReaders);
        {
            // The inner block is what waits: std::jthread joins when it is destroyed, so all
            // results are written before the loop below reads them. The index i is captured by
            // value because the loop changes it while threads are running.
            std::vector<std::jthread> readers;
            for (int i = 0; i < kReaders; ++i) readers.emplace_back([&, i] { results[i] = run_tessary(query); });
        }
        int rebuilt = 0;
        for (const auto& r : results) {
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(r.out, expected) << r.err;
            std::string_view rest(r.err);
            while (!rest.empty()) {
                const auto nl = rest.find('\n');
                const std::string line(rest.substr(0, nl));
                EXPECT_TRUE(allowed.contains(line)) << "round " << round << ": " << line;
                if (line == "[OK] fn_defs sidecar 重建完成（5 spans）") ++rebuilt;
                // A last line without a newline is consumed whole; adding 1 to npos would wrap
                // round to 0 and the loop would never end.
                rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
            }
        }
        // The first reader found them stale; whoever rebuilt last left complete, fresh files.
        EXPECT_GE(rebuilt, 1) << "round " << round;
        auto after = run_tessary(query);
        EXPECT_EQ(after.out, expected);
        EXPECT_EQ(after.err, "") << "round " << round;
        std::set<std::string> leftovers;
        // A rebuild that lost the race must also clear away its temporary file, so no name
        // containing .tmp may remain beside the index.
        for (const auto& e : fs::directory_iterator(slot(repo).parent_path()))
            if (e.path().filename().string().find(".tmp") != std::string::npos) leftovers.insert(e.path().filename());
        EXPECT_EQ(leftovers, std::set<std::string>{}) << "round " << round;
    }
}

// A database that is fresh by its meta rows but cannot answer: the SCIP file answers instead, with
// the same text, and the fallback is said on standard error.
TEST_F(ScipRefs, FailingDatabaseFallsBackToTheIndex) {
    const fs::path repo = fresh_repo();
    const std::vector<std::vector<std::string>> queries = {{"helper"}, {"helper", "--callers"}, {"helper", "--closure"}};
    auto ask = [&](std::vector<std::string> q) {
        q.insert(q.begin(), "scip_refs");
        q.insert(q.end(), {"--repo", repo.string()});
        return run_tessary(q);
    };
    std::vector<std::string> before;
    for (const auto& q : queries) before.push_back(ask(q).out);
    ASSERT_EQ(run_tessary({"scip_refs", "--build-cache", "--repo", repo.string()}).exit_code, 0);
    {
        // The block closes this connection before any query runs. Dropping the table leaves the
        // meta rows as they were, and writing makes the file newer than the index, so the
        // freshness checks still pass and the failure appears only when the rows are read.
        auto db = common::Db::open_rw(slot(repo).string() + ".db");
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->exec("DROP TABLE occurrences"));
    }
    for (std::size_t i = 0; i < queries.size(); ++i) {
        auto r = ask(queries[i]);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, before[i]);
        // The same warning is expected for all three queries in turn, so falling back does not
        // repair the database.
        EXPECT_EQ(r.err, "[WARN] 衍生 db 查詢失敗——本次查詢改走 protobuf 全量解析：no such table: occurrences\n");
    }
}

// A derived database whose reference rows are a view (SQL of the file's own, run on every read) is
// not read: it is rebuilt on the spot, and every mode answers as the SCIP file does.
TEST_F(ScipRefs, DerivedDatabaseWithAViewIsRebuilt) {
    const fs::path repo = fresh_repo();
    auto ask = [&](std::vector<std::string> q) {
        q.insert(q.begin(), "scip_refs");
        q.insert(q.end(), {"--repo", repo.string()});
        return run_tessary(q);
    };
    const std::string plain = ask({"helper"}).out;
    const std::string callers = ask({"helper", "--callers"}).out;
    const std::string closure = ask({"helper", "--closure"}).out;
    for (const auto& q : std::vector<std::vector<std::string>>{{"helper"}, {"helper", "--callers"}, {"helper", "--closure"}}) {
        // Built anew for each mode, because the query at the end of a round has already replaced
        // the altered database with a good one.
        ASSERT_EQ(run_tessary({"scip_refs", "--build-cache", "--repo", repo.string()}).exit_code, 0);
        {
            auto db = common::Db::open_rw(slot(repo).string() + ".db");
            ASSERT_TRUE(db);
            // The view takes the table's name and columns, so a reader that looked only at those
            // would accept it. Definition rows pass through, while any other row calls json() on a
            // symbol, which is not JSON, so reading its line would raise an error.
            ASSERT_TRUE(db->exec("ALTER TABLE occurrences RENAME TO occ_rows;"
                                 "CREATE VIEW occurrences AS SELECT seq, symbol, rel_path,"
                                 " CASE WHEN is_def = 1 THEN line ELSE json(symbol) END AS line, is_def, col FROM occ_rows;"));
        }
        auto r = ask(q);
        EXPECT_EQ(r.exit_code, 0);
        // The size is tested first because the plain query has no second element to look at.
        EXPECT_EQ(r.out, q.size() == 1 ? plain : q[1] == "--callers" ? callers : closure);
        EXPECT_TRUE(r.err.starts_with("[WARN] 衍生 db 過期（db 損壞：index.scip.db 內含 view「occurrences」——拒絕讀取：")) << r.err;
        EXPECT_TRUE(r.err.ends_with("[OK] 衍生 db 重建完成\n")) << r.err;
        // The rebuilt database answers without a warning.
        r = ask(q);
        EXPECT_EQ(r.err, "");
    }
}

// Here the index lies outside the repository and is named with --index, without a stamp, so the
// answers begin at once with no provenance line to cut off.
TEST(ScipRefsTypeScript, ClassesAndMethodsOnBothFaces) {
    TempDir dir;
    const fs::path repo = dir / "web";
    fs::create_directories(repo / "src");
    write_text(repo / "src/greeter.ts",
               "export class Greeter {\n"
               "  greet(name: string): string {\n"
               "    return shout(name);\n"
               "  }\n"
               "}\n"
               "\n"
               "function shout(s: string): string {\n"
               "  return s.toUpperCase();\n"
               "}\n"
               "\n"
               "export function main(): void {\n"
               "  new Greeter().greet(\"x\");\n"
               "}\n");
    write_text(repo / "tsconfig.json", R"({"compilerOptions": {"target": "es2020", "module": "commonjs"}, "include": ["src"]})");
    fs::create_directories(dir / "out");
    const fs::path index = testing::run_scip_typescript(repo, dir / "out" / "index.scip");

    const std::vector<std::vector<std::string>> queries = {
        {"Greeter"}, {"Greeter.greet"}, {"greet", "--callers"}, {"shout", "--closure"}};
    std::vector<std::string> before;
    for (auto q : queries) {
        q.insert(q.begin(), "scip_refs");
        q.insert(q.end(), {"--index", index.string()});
        auto r = run_tessary(q);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        before.push_back(r.out);
    }
    // SCIP puts backquotes around a name that holds characters beyond its simple identifiers, here
    // the dot in the file name. A method's symbol ends in "()." and a class's in "#".
    EXPECT_TRUE(before[0].starts_with("[OK] src/`greeter.ts`/Greeter#\n  DEF  src/greeter.ts:1\n")) << before[0];
    EXPECT_TRUE(before[1].starts_with("[OK] src/`greeter.ts`/Greeter#greet().\n  DEF  src/greeter.ts:2\n")) << before[1];
    EXPECT_TRUE(before[2].starts_with("[OK] greet：1 callers（1 sites）\n  src/`greeter.ts`/main().（1 處）\n")) << before[2];

    auto built = run_tessary({"scip_refs", "--build-cache", "--index", index.string()});
    ASSERT_EQ(built.exit_code, 0) << built.err;
    EXPECT_FALSE(fs::exists(dir / ".gitignore"));  // only the default slot gets the data directory's ignore file
    for (std::size_t i = 0; i < queries.size(); ++i) {
        auto q = queries[i];
        q.insert(q.begin(), "scip_refs");
        q.insert(q.end(), {"--index", index.string()});
        auto r = run_tessary(q);
        EXPECT_EQ(r.out, before[i]);
        EXPECT_EQ(r.err, "");
    }
}

}  // namespace
}  // namespace tessary
