// Text that a repository stores for the system to read back — graph.db's metadata and names, the
// index stamp — printed by the real binary: no control character reaches the terminal, a head
// that names no commit counts as unknown (the graph is stale), and a stamp whose head is no
// commit is not taken for HEAD when the graph is built.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "core/common.h"
#include "core/common_json.h"
#include "index/engine/engine_stamp.h"
#include "support/built_repo.h"
#include "support/slot_fixture.h"
#include "support/test_util.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;
using common::Json;

// A terminal title, a screen clear, a line of its own and a C1 control sequence introducer.
const std::string kHostile = "\x1b]0;owned\x07\x1b[2J\r\n[OK] graph fresh \xc2\x9b" "31m";
constexpr std::string_view kForged = "\n[OK] graph fresh";

// A C1 control sequence introducer and a right-to-left override, as a file name may hold them.
const std::string kInvisible = "\xc2\x9b" "1m\xe2\x80\xae" "yp.";

// Where a text holds a raw control character other than the line feeds that end its lines
// (C0, DEL, a C1 control or a bidirectional embedding, override or isolate in UTF-8), or npos.
std::size_t raw_control(std::string_view text) {
    auto at = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = at(i);
        if ((c < 0x20 && c != '\n') || c == 0x7f) return i;
        if (c == 0xC2 && at(i + 1) >= 0x80 && at(i + 1) <= 0x9F) return i;
        if (c == 0xE2 && at(i + 1) == 0x80 && at(i + 2) >= 0xAA && at(i + 2) <= 0xAE) return i;
        if (c == 0xE2 && at(i + 1) == 0x81 && at(i + 2) >= 0xA6 && at(i + 2) <= 0xA9) return i;
    }
    return std::string_view::npos;
}

void set_metadata(const fs::path& repo, const std::string& key, const std::string& value) {
    auto db = common::Db::open_rw(repo / ".tessary/graph.db");
    ASSERT_TRUE(db) << db.error();
    auto st = db->prepare("UPDATE metadata SET value = ?1 WHERE key = ?2");
    ASSERT_TRUE(st) << st.error();
    st->bind(1, std::string_view(value)).bind(2, std::string_view(key));
    ASSERT_TRUE(st->run());
}

std::string metadata(const fs::path& repo, const std::string& key) {
    auto db = common::connect_ro(repo / ".tessary/graph.db");
    EXPECT_TRUE(db) << db.error();
    if (!db) return {};
    auto st = db->prepare("SELECT value FROM metadata WHERE key = ?1");
    EXPECT_TRUE(st) << st.error();
    st->bind(1, std::string_view(key));
    auto row = st->step();
    return row && *row ? st->text(0) : std::string();
}

void edit_stamp(const fs::path& repo, const std::function<void(Json&)>& edit) {
    const fs::path meta = engine::meta_path(default_slot(repo));
    Json stamp = Json::parse(read_text(meta));
    edit(stamp);
    write_text(meta, stamp.dump(2) + "\n");
}

class StoredText : public BuiltRepoTest<StoredText> {
public:
    static RepoFiles files() {
        return {{"pkg/mod.py", "def helper(v):\n    return v + 1\n\n\ndef caller(v):\n    return helper(v)\n"}};
    }

protected:
    // A copy of the built repository for one case, its own graph (of the copy's paths) and stamp
    // to spoil.
    fs::path copy(const TempDir& tmp) const {
        const fs::path repo = common::resolve(tmp.path()) / "repo";
        fs::copy(root_, repo, fs::copy_options::recursive);
        auto graph = run_tessary({"graph_db", "build", "--repo", repo.string()});
        EXPECT_EQ(graph.exit_code, 0) << graph.err;
        return repo;
    }
    static common::ProcessResult tessary(const fs::path& repo, std::vector<std::string> args) {
        args.insert(args.end(), {"--repo", repo.string()});
        auto o = producers();
        o.env_set.emplace_back("TESSARY_AUTOHEAL", "off");
        return run_tessary(args, o);
    }
    static void expect_safe(const common::ProcessResult& r) {
        const std::string all = r.out + r.err;
        const auto at = raw_control(all);
        EXPECT_EQ(at, std::string_view::npos) << "raw control at " << at << " in: " << common::debug_quote(all);
        EXPECT_EQ(all.find(kForged), std::string::npos) << all;
    }
};

TEST_F(StoredText, AGraphHeadThatNamesNoCommitIsUnknownAndPrintedEscaped) {
    TempDir tmp;
    const fs::path repo = copy(tmp);
    set_metadata(repo, "git_head_sha", kHostile);
    const std::string stale = "[WARN] graph.db 建於 ?，repo HEAD 已前移至 ";

    auto query = tessary(repo, {"graph_query", "search", "--query", "helper"});
    EXPECT_EQ(query.exit_code, 0) << query.err;
    expect_safe(query);
    EXPECT_NE(query.err.find(stale), std::string::npos) << query.err;

    auto hub = tessary(repo, {"hub_refs", "helper"});
    EXPECT_EQ(hub.exit_code, 0) << hub.err;
    expect_safe(hub);
    EXPECT_NE(hub.err.find(stale), std::string::npos) << hub.err;

    auto snap = tessary(repo, {"snapshot", "--out-dir", (tmp / "snaps").string()});
    EXPECT_EQ(snap.exit_code, 0) << snap.err;
    expect_safe(snap);
    EXPECT_NE(snap.out.find("[WARN] graph stale: graph sha ? != HEAD "), std::string::npos) << snap.out;
    ASSERT_EQ(std::distance(fs::directory_iterator(tmp / "snaps"), fs::directory_iterator()), 1);
    const Json written = Json::parse(read_text(fs::directory_iterator(tmp / "snaps")->path()));
    EXPECT_TRUE(written["_meta"]["stale"].is_string()) << written["_meta"].dump();

    // A head of the right length in capitals is no object name git writes either.
    const std::string head = std::string(common::trim(git(repo, {"rev-parse", "HEAD"})));
    std::string upper = head;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    set_metadata(repo, "git_head_sha", upper);
    EXPECT_NE(tessary(repo, {"graph_query", "search", "--query", "helper"}).err.find(stale), std::string::npos);
    set_metadata(repo, "git_head_sha", head);
    EXPECT_EQ(tessary(repo, {"graph_query", "search", "--query", "helper"}).err.find("graph.db 建於"), std::string::npos);
}

TEST_F(StoredText, AStampHeadThatNamesNoCommitIsKeptAsUnknownWhenTheGraphIsBuilt) {
    TempDir tmp;
    const fs::path repo = copy(tmp);
    edit_stamp(repo, [](Json& s) { s["head"] = kHostile; });

    auto built = tessary(repo, {"graph_db", "build"});
    EXPECT_EQ(built.exit_code, 0) << built.err;
    expect_safe(built);
    EXPECT_NE(built.err.find("[WARN] index 建於 ?，repo HEAD 已前移至 "), std::string::npos) << built.err;
    const std::string head = std::string(common::trim(git(repo, {"rev-parse", "HEAD"})));
    EXPECT_NE(metadata(repo, "git_head_sha"), head) << "the stamp's unknown commit must not become HEAD";

    auto query = tessary(repo, {"graph_query", "search", "--query", "helper"});
    expect_safe(query);
    EXPECT_NE(query.err.find("[WARN] graph.db 建於 ?"), std::string::npos) << query.err;

    // The provenance line of a symbol query quotes the stamp too.
    auto refs = tessary(repo, {"scip_refs", "helper"});
    EXPECT_EQ(refs.exit_code, 0) << refs.err;
    expect_safe(refs);
    EXPECT_NE(refs.out.find("[SRC] scip index @ \\u{1b}]0;ow"), std::string::npos) << refs.out;
}

TEST_F(StoredText, StampFieldsAndGraphNamesReachNoTerminalRaw) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
        std::vector<std::string> args;
        std::string expected;  // a piece the answer holds, escaped
    };
    const std::vector<Case> cases = {
        {"stamp repo in the provenance warning", [](const fs::path& r) { edit_stamp(r, [](Json& s) { s["repo"] = kHostile; }); },
         {"scip_refs", "helper"}, "[WARN] stamp 的 repo（\\u{1b}]0;owned\\u{7}"},
        {"stamp time in the provenance line",
         [](const fs::path& r) { edit_stamp(r, [](Json& s) { s["stamped_at"] = "\x1b[2J\n[OK]\x07"; }); },
         {"scip_refs", "helper"}, "（\\u{1b}[2J\\n[OK]\\u{7}）"},
        {"stamp that is no JSON",
         [](const fs::path& r) { write_text(engine::meta_path(default_slot(r)), "{\"head\": \x1b[2J\n[OK] fresh"); },
         {"freshness"}, "[WARN] index meta 損壞（[SRC] 缺 index 版本）："},
        {"names of ambiguous nodes",
         [](const fs::path& r) {
             auto db = common::Db::open_rw(r / ".tessary/graph.db");
             ASSERT_TRUE(db) << db.error();
             auto st = db->prepare("UPDATE nodes SET name = 'dup', qname = ?1 || name WHERE kind = 'Function'");
             ASSERT_TRUE(st) << st.error();
             st->bind(1, std::string_view(kHostile));
             ASSERT_TRUE(st->run());
         },
         {"hub_refs", "dup"}, "\\u{1b}]0;owned\\u{7}\\u{1b}[2J\\r\\n[OK] graph fresh \\u{9b}31m"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path repo = copy(tmp);
        c.plant(repo);
        auto r = tessary(repo, c.args);
        EXPECT_FALSE(r.signaled) << r.err;
        expect_safe(r);
        EXPECT_NE((r.out + r.err).find(c.expected), std::string::npos) << r.out << r.err;
    }
}

// Names and paths a graph stores, answered by every analysis as JSON and by the server: their C1
// and bidirectional controls travel as JSON escapes, every other character as it is.
TEST_F(StoredText, InvisibleControlsInGraphTextTravelEscaped) {
    TempDir tmp;
    const fs::path repo = copy(tmp);
    {
        auto db = common::Db::open_rw(repo / ".tessary/graph.db");
        ASSERT_TRUE(db) << db.error();
        for (const char* sql :
             {"UPDATE nodes SET symbol = symbol || ?1, qname = ?1 || qname, "
              "file_path = replace(file_path, '/pkg/', '/pkg' || ?1 || '/')",
              "UPDATE edges SET caller_symbol = caller_symbol || ?1, callee_symbol = callee_symbol || ?1, "
              "file_path = replace(file_path, '/pkg/', '/pkg' || ?1 || '/')"}) {
            auto st = db->prepare(sql);
            ASSERT_TRUE(st) << st.error();
            st->bind(1, std::string_view(kInvisible));
            ASSERT_TRUE(st->run());
        }
    }
    for (const char* op : {"search", "hub", "flows", "communities", "arch_overview"}) {
        SCOPED_TRACE(op);
        std::vector<std::string> args{"graph_query", op};
        if (std::string_view(op) == "search") args.insert(args.end(), {"--query", "helper"});
        auto r = tessary(repo, args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        expect_safe(r);
        EXPECT_NE(r.out.find("\\u009b1m\\u202eyp."), std::string::npos) << r.out;
    }

    common::ProcessOptions o = producers();
    o.env_set.emplace_back("TESSARY_AUTOHEAL", "off");
    o.stdin_data =
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
        "\n" +
        Json{{"jsonrpc", "2.0"},
             {"id", 1},
             {"method", "tools/call"},
             {"params", {{"name", "semantic_search"}, {"arguments", {{"query", "helper"}, {"repo_root", repo.string()}}}}}}
            .dump() +
        "\n";
    o.timeout = testing::scaled(std::chrono::seconds(120));
    auto mcp = common::run_process(TESSARY_MCP_BIN, {"--stdio"}, o);
    ASSERT_TRUE(mcp) << mcp.error();
    EXPECT_EQ(mcp->exit_code, 0) << mcp->err;
    EXPECT_EQ(raw_control(mcp->out), std::string_view::npos) << common::debug_quote(mcp->out);
    const auto answer = mcp->out.find("\"id\":1");
    ASSERT_NE(answer, std::string::npos) << mcp->out;
    EXPECT_NE(mcp->out.find("u009b1m", answer), std::string::npos) << mcp->out;
}

// The checkout's own folder name and a tour's file name, which the reports print.
TEST_F(StoredText, FolderAndFileNamesInReportsReachNoTerminalRaw) {
    TempDir tmp;
    const fs::path repo = common::resolve(tmp.path()) / ("co" + kInvisible);
    fs::copy(root_, repo, fs::copy_options::recursive);
    const std::string shown = "co\\u{9b}1m\\u{202e}yp.";

    auto graph = tessary(repo, {"graph_db", "build"});
    EXPECT_EQ(graph.exit_code, 0) << graph.err;
    expect_safe(graph);
    EXPECT_NE(graph.out.find(shown + "/.tessary/graph.db\n"), std::string::npos) << graph.out;

    auto snap = tessary(repo, {"snapshot", "--out-dir", (tmp / "snaps").string()});
    EXPECT_EQ(snap.exit_code, 0) << snap.err;
    expect_safe(snap);
    EXPECT_NE(snap.out.find(shown), std::string::npos) << snap.out;

    write_text(repo / ".tours/arch" / ("0" + kInvisible + "1.tour"),
               "{\"title\": \"t\", \"steps\": [{\"file\": \"pkg/mod.py\", \"line\": 1, \"description\": \"d\"}]}\n");
    auto upgrade = tessary(repo, {"tour_upgrade"});
    EXPECT_EQ(upgrade.exit_code, 0) << upgrade.err;
    expect_safe(upgrade);
    EXPECT_NE(upgrade.out.find("0\\u{9b}1m\\u{202e}yp.1.tour: pattern"), std::string::npos) << upgrade.out;
}

}  // namespace
}  // namespace tessary::testing
