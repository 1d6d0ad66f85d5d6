// The tool layer without a repository: argument decoding, the argument lists and refusals each
// tool builds, the published schemas and catalogue, the cap and an entry that throws.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "mcp/tool_exec.h"
#include "mcp/tool_schemas.h"
#include "support/test_util.h"

namespace tessary::mcp_server {
namespace {

namespace fs = std::filesystem;

// Records the lists handed to the entry and answers a fixed output.
struct Recorder {
    std::vector<std::vector<std::string>> calls;
    ToolOutput answer{"ok\n", "", 0};
    TessaryToolLayer layer() {
        return TessaryToolLayer([this](const std::vector<std::string>& args) {
            calls.push_back(args);
            return answer;
        });
    }
};

ordered_json args_of(std::string_view text) { return ordered_json::parse(text); }

TEST(ToolParams, DecodeErrorsAndAcceptedForms) {
    struct Case {
        std::string tool, arguments;
        std::string error;  // empty: the record reads and the entry runs
    };
    const std::vector<Case> cases = {
        {"refs", "{}", "missing field `symbol`"},
        {"callers", R"({"symbol":"a"})", "missing field `repo_root`"},
        {"refs", R"({"Symbol":"a","repo_root":"/r"})", "missing field `symbol`"},
        {"refs", R"({"symbol":1,"repo_root":"/r"})", "invalid type: integer `1`, expected a string"},
        {"refs", R"({"symbol":null,"repo_root":"/r"})", "invalid type: null, expected a string"},
        // A wrong type is reported before a missing field, the first in object order.
        {"refs", R"({"repo_root":2.5,"symbol":true})", "invalid type: floating point `2.5`, expected a string"},
        {"refs", R"({"symbol":["a"],"repo_root":"/r"})", "invalid type: sequence, expected a string"},
        {"refs", R"({"symbol":{},"repo_root":"/r"})", "invalid type: map, expected a string"},
        {"refs", R"({"symbol":"a\"b\\c\n","repo_root":7})", "invalid type: integer `7`, expected a string"},
        {"refs", R"({"symbol":"","repo_root":"/r","extra":[1],"depth":"x"})", ""},
        {"audit", "{}", "missing field `repo_root`"},
        {"closure", R"({"depth":"3"})", R"(invalid type: string "3", expected u32)"},
        {"closure", R"({"symbol":"a","repo_root":"/r","depth":4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {"closure", R"({"symbol":"a","repo_root":"/r","depth":4294967295})", ""},
        {"closure", R"({"symbol":"a","repo_root":"/r","depth":null})", ""},
        {"closure", R"({"symbol":"a","repo_root":"/r","depth":3.0})", "invalid type: floating point `3`, expected u32"},
        {"list_flows", R"({"repo_root":"/r","limit":-1})", "invalid value: integer `-1`, expected u64"},
        {"list_flows", R"({"repo_root":"/r","limit":2.5})", "invalid type: floating point `2.5`, expected u64"},
        {"list_flows", R"({"repo_root":"/r","limit":1e3})", "invalid type: floating point `1000`, expected u64"},
        {"list_flows", R"({"repo_root":"/r","limit":18446744073709551615})", ""},
        {"list_flows", R"({"repo_root":"/r","limit":0})", ""},
        {"impact_radius", R"({"repo_root":"/r","files":null})", "invalid type: null, expected a sequence"},
        {"impact_radius", R"({"repo_root":"/r","files":"a.py"})", R"(invalid type: string "a.py", expected a sequence)"},
        {"impact_radius", R"({"repo_root":"/r","files":["a.py",3]})", "invalid type: integer `3`, expected a string"},
        {"impact_radius", R"({"repo_root":"/r","max_depth":-5})", "invalid value: integer `-5`, expected u64"},
        {"get_minimal_context", R"({"repo_root":"/r","task":null})", "invalid type: null, expected a string"},
        {"get_minimal_context", R"({"repo_root":"/r"})", ""},
        {"hub_nodes", R"({"repo_root":"/r","use_union":"true"})", R"(invalid type: string "true", expected a boolean)"},
        {"bridge_nodes", R"({"repo_root":"/r","use_union":null})", ""},
        {"list_communities", R"({"repo_root":"/r","use_union":1})", "invalid type: integer `1`, expected a boolean"},
        {"list_communities", R"({"repo_root":"/r","detail_level":false})",
         "invalid type: boolean `false`, expected a string"},
        {"architecture_overview", R"({"limit":{}})", "invalid type: map, expected u64"},
        {"detect_changes", R"({"files":[]})", "missing field `repo_root`"},
        {"affected_flows", R"({"repo_root":"/r","files":[[]]})", "invalid type: sequence, expected a string"},
        {"get_review_context", R"({"repo_root":"/r","max_depth":true})", "invalid type: boolean `true`, expected u64"},
        {"semantic_search", R"({"repo_root":"/r"})", "missing field `query`"},
        {"semantic_search", R"({"query":"q"})", "missing field `repo_root`"},
        {"document_symbols", R"({"repo_root":"/r"})", "missing field `file`"},
        {"get_community", R"({"repo_root":"/r"})", "missing field `community_name`"},
        {"get_community", R"({"repo_root":"/r","community_name":"x","include_members":"yes"})",
         R"(invalid type: string "yes", expected a boolean)"},
        {"build", R"({"repo_root":"/r","producer":3})", "invalid type: integer `3`, expected a string"},
        {"build", R"({"repo_root":"/r","json":"false"})", R"(invalid type: string "false", expected a boolean)"},
        {"snapshot", R"({"label":"x"})", "missing field `repo_root`"},
        {"snapshot", R"({"repo_root":"/r","out_dir":1})", "invalid type: integer `1`, expected a string"},
        {"delta_tour", R"({"repo_root":"/r","snapshot_a":"/a"})", "missing field `snapshot_b`"},
        {"delta_tour", R"({"repo_root":"/r"})", "missing field `snapshot_a`"},
        {"delta_tour", R"({"repo_root":"/r","snapshot_a":"/a","snapshot_b":"/b","ep":7})",
         "invalid type: integer `7`, expected a string"},
        {"project", R"({"repo_root":"/r"})", "missing field `plan`"},
        {"project", R"({"repo_root":"/r","plan":"/p.toml","json":0})", "invalid type: integer `0`, expected a boolean"},
    };
    for (const auto& c : cases) {
        Recorder rec;
        const auto answer = rec.layer().call_tool(c.tool, args_of(c.arguments), {});
        SCOPED_TRACE(c.tool + " " + c.arguments);
        if (c.error.empty()) {
            // /r does not exist, which the symbol and graph tools leave to the entry.
            EXPECT_TRUE(answer.has_value()) << answer.error().message;
            EXPECT_EQ(rec.calls.size(), 1u);
        } else {
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(answer.error().code, kInvalidParams);
            EXPECT_EQ(answer.error().message, "failed to deserialize parameters: " + c.error);
            EXPECT_TRUE(rec.calls.empty());
        }
    }
    // A request text that repeats a key keeps the later value.
    Recorder rec;
    ASSERT_TRUE(rec.layer().call_tool("audit", args_of(R"({"repo_root":"/x","repo_root":"/y"})"), {}));
    EXPECT_EQ(rec.calls.at(0), (std::vector<std::string>{"scip_refs", "--audit", "--repo", "/y"}));
}

TEST(ToolArgs, ArgumentListsHandedToTheEntries) {
    testing::TempDir tmp;
    const std::string R = tmp.path().string();
    struct Case {
        std::string tool, arguments;
        std::vector<std::string> argv;
    };
    const auto a = [&](std::string text) { return fmt::format(fmt::runtime(text), R, R); };
    const std::vector<Case> cases = {
        {"refs", a(R"({{"symbol":"Foo","repo_root":"{}"}})"), {"scip_refs", "--repo", R, "--", "Foo"}},
        // Option-like symbols stay query texts instead of rewriting the stamp or the cache.
        {"refs", a(R"({{"symbol":"--stamp-meta","repo_root":"{}"}})"), {"scip_refs", "--repo", R, "--", "--stamp-meta"}},
        {"callers", a(R"({{"symbol":"--build-cache","repo_root":"{}"}})"),
         {"scip_refs", "--callers", "--repo", R, "--", "--build-cache"}},
        {"closure", a(R"({{"symbol":"-h","repo_root":"{}"}})"), {"scip_refs", "--closure", "--repo", R, "--", "-h"}},
        {"closure", a(R"({{"symbol":"f","repo_root":"{}","depth":3}})"),
         {"scip_refs", "--closure", "--repo", R, "--depth", "3", "--", "f"}},
        {"audit", a(R"({{"repo_root":"{}"}})"), {"scip_refs", "--audit", "--repo", R}},
        {"impact_radius", a(R"({{"repo_root":"{}","files":["a.py","b/c.rs"],"max_depth":3}})"),
         {"graph_query", "impact_radius", "--repo", R, "--files", "a.py,b/c.rs", "--depth", "3"}},
        {"impact_radius", a(R"({{"repo_root":"{}","files":[]}})"), {"graph_query", "impact_radius", "--repo", R}},
        {"detect_changes", a(R"({{"repo_root":"{}","files":["-x.py"]}})"),
         {"graph_query", "detect_changes", "--repo", R, "--files", "-x.py"}},
        {"affected_flows", a(R"({{"repo_root":"{}","files":["a.py",""]}})"),
         {"graph_query", "affected_flows", "--repo", R, "--files", "a.py,"}},
        {"hub_nodes", a(R"({{"repo_root":"{}"}})"), {"graph_query", "hub", "--repo", R, "--limit", "10"}},
        {"bridge_nodes", a(R"({{"repo_root":"{}","limit":0}})"), {"graph_query", "bridge", "--repo", R, "--limit", "0"}},
        {"list_communities", a(R"({{"repo_root":"{}"}})"),
         {"graph_query", "communities", "--repo", R, "--detail-level", "minimal"}},
        {"list_communities", a(R"({{"repo_root":"{}","detail_level":"standard","algorithm":"leiden"}})"),
         {"graph_query", "communities", "--repo", R, "--leiden"}},
        {"list_communities", a(R"({{"repo_root":"{}","detail_level":"Standard","algorithm":"directory"}})"),
         {"graph_query", "communities", "--repo", R, "--detail-level", "minimal"}},
        {"architecture_overview", a(R"({{"repo_root":"{}","limit":5}})"),
         {"graph_query", "arch_overview", "--repo", R, "--max-results", "5", "--detail-level", "minimal"}},
        {"architecture_overview", a(R"({{"repo_root":"{}","detail_level":"standard"}})"),
         {"graph_query", "arch_overview", "--repo", R}},
        {"list_flows", a(R"({{"repo_root":"{}"}})"), {"graph_query", "flows", "--repo", R}},
        {"get_minimal_context", a(R"({{"repo_root":"{}","task":"","files":["a.py"]}})"),
         {"graph_query", "minimal_context", "--repo", R, "--files", "a.py"}},
        {"get_minimal_context", a(R"({{"repo_root":"{}","files":["a.py"],"task":"--leiden"}})"),
         {"graph_query", "minimal_context", "--repo", R, "--task", "--leiden", "--files", "a.py"}},
        {"get_review_context", a(R"({{"repo_root":"{}","files":["a.py"],"max_depth":1}})"),
         {"graph_query", "review_context", "--repo", R, "--files", "a.py", "--depth", "1"}},
        {"semantic_search", a(R"({{"repo_root":"{}","query":"--union"}})"),
         {"graph_query", "search", "--repo", R, "--query", "--union", "--limit", "20"}},
        {"document_symbols", a(R"({{"repo_root":"{}","file":"a.py"}})"),
         {"graph_query", "symbols", "--repo", R, "--query", "a.py"}},
        {"build", a(R"({{"repo_root":"{}","producer":"python","json":true}})"),
         {"build", "--repo", R, "--producer", "python", "--json"}},
        {"build", a(R"({{"repo_root":"{}","producer":null,"json":false}})"), {"build", "--repo", R}},
        {"snapshot", a(R"({{"repo_root":"{}","label":""}})"), {"snapshot", "--repo", R, "--label="}},
        {"snapshot", a(R"({{"repo_root":"{}","label":"--out-dir=/tmp","out_dir":"{}/snaps"}})"),
         {"snapshot", "--repo", R, "--label=--out-dir=/tmp", "--out-dir", R + "/snaps"}},
        {"delta_tour", a(R"({{"repo_root":"{}","snapshot_a":"/s/a.json","snapshot_b":"/s/b.json"}})"),
         {"delta_tour", "/s/a.json", "/s/b.json", "--repo", R, "--out-dir", R + "/.tours/delta"}},
        {"delta_tour",
         a(R"({{"repo_root":"{}/","snapshot_a":"/a","snapshot_b":"/b","ep":"-e","task":"","out_dir":"{}/t"}})"),
         {"delta_tour", "/a", "/b", "--repo", R + "/", "--out-dir", R + "/t", "--ep=-e", "--task="}},
        {"project", a(R"({{"repo_root":"{}","plan":"/plans/p.toml","json":true}})"),
         {"project", "--repo", R, "--plan", "/plans/p.toml", "--json"}},
    };
    for (const auto& c : cases) {
        Recorder rec;
        SCOPED_TRACE(c.tool + " " + c.arguments);
        const auto answer = rec.layer().call_tool(c.tool, args_of(c.arguments), {});
        ASSERT_TRUE(answer.has_value()) << answer.error().message;
        ASSERT_EQ(rec.calls.size(), 1u);
        EXPECT_EQ(fmt::format("{}", fmt::join(rec.calls[0], " | ")), fmt::format("{}", fmt::join(c.argv, " | ")));
    }
}

TEST(ToolArgs, RefusalsRunNothing) {
    testing::TempDir tmp;
    const std::string R = tmp.path().string();
    fs::create_directories(tmp / "elsewhere");
    fs::create_directories(tmp / "repo/.tours");
    fs::create_directory_symlink(tmp / "elsewhere", tmp / "repo/.tours/delta");
    const std::string repo = (tmp / "repo").string();
    struct Case {
        std::string tool, arguments, message;
    };
    const auto a = [&](std::string text) { return fmt::format(fmt::runtime(text), repo, R); };
    const std::vector<Case> cases = {
        {"build", a(R"({{"repo_root":"{0}","producer":"Python"}})"), "producer 須為 rust、python 或 typescript，收到：Python"},
        {"build", a(R"({{"repo_root":"{0}","producer":"rust "}})"), "producer 須為 rust、python 或 typescript，收到：rust "},
        {"list_communities", a(R"({{"repo_root":"{0}","algorithm":"Leiden"}})"), "algorithm 須為 directory|leiden，收到：Leiden"},
        {"architecture_overview", a(R"({{"repo_root":"{0}","detail_level":"full"}})"),
         "detail_level 須為 minimal|standard，收到：full"},
        {"impact_radius", a(R"({{"repo_root":"{0}","files":["a.py","b,c.py","d,e.py"]}})"),
         "files 元素含逗號（comma-join argv 編碼限制）：b,c.py"},
        {"get_minimal_context", a(R"({{"repo_root":"{0}","files":["x,y"]}})"), "files 元素含逗號（comma-join argv 編碼限制）：x,y"},
        {"get_review_context", a(R"({{"repo_root":"{0}","files":[","]}})"), "files 元素含逗號（comma-join argv 編碼限制）：,"},
        {"detect_changes", a(R"({{"repo_root":"{0}","files":["a,"]}})"), "files 元素含逗號（comma-join argv 編碼限制）：a,"},
        // Relative paths would resolve against the server's own working folder.
        {"refs", R"({"symbol":"f","repo_root":"repo"})", "repo_root 須為絕對路徑，收到：repo"},
        {"audit", R"({"repo_root":""})", "repo_root 須為絕對路徑，收到："},
        {"hub_nodes", R"({"repo_root":"./r"})", "repo_root 須為絕對路徑，收到：./r"},
        {"get_community", R"({"repo_root":"-r","community_name":"x"})", "repo_root 須為絕對路徑，收到：-r"},
        {"build", R"({"repo_root":"~/r"})", "repo_root 須為絕對路徑，收到：~/r"},
        {"project", a(R"({{"repo_root":"{0}","plan":"plan.toml"}})"), "plan 須為絕對路徑，收到：plan.toml"},
        {"project", R"({"repo_root":"r","plan":"/p.toml"})", "repo_root 須為絕對路徑，收到：r"},
        {"delta_tour", a(R"({{"repo_root":"{0}","snapshot_a":"a.json","snapshot_b":"/b"}})"), "snapshot_a 須為絕對路徑，收到：a.json"},
        {"delta_tour", a(R"({{"repo_root":"{0}","snapshot_a":"/a","snapshot_b":"--help"}})"),
         "snapshot_b 須為絕對路徑，收到：--help"},
        // Output folders must lie in the repository: the tour command prunes what it finds there.
        {"delta_tour", a(R"({{"repo_root":"{0}","snapshot_a":"/a","snapshot_b":"/b","out_dir":"{1}/elsewhere"}})"),
         fmt::format("out_dir 須位於 repo_root（{}）之內，收到：{}/elsewhere", repo, R)},
        {"delta_tour", a(R"({{"repo_root":"{0}","snapshot_a":"/a","snapshot_b":"/b","out_dir":"{0}/../elsewhere"}})"),
         fmt::format("out_dir 須位於 repo_root（{}）之內，收到：{}/../elsewhere", repo, repo)},
        {"delta_tour", a(R"({{"repo_root":"{0}","snapshot_a":"/a","snapshot_b":"/b","out_dir":"{0}x"}})"),
         fmt::format("out_dir 須位於 repo_root（{}）之內，收到：{}x", repo, repo)},
        // The default folder through a link that leads out of the repository.
        {"delta_tour", a(R"({{"repo_root":"{0}","snapshot_a":"/a","snapshot_b":"/b"}})"),
         fmt::format("out_dir 須位於 repo_root（{}）之內，收到：{}/.tours/delta", repo, repo)},
        {"delta_tour", a(R"({{"repo_root":"{0}","snapshot_a":"/a","snapshot_b":"/b","out_dir":"t"}})"), "out_dir 須為絕對路徑，收到：t"},
        {"snapshot", a(R"({{"repo_root":"{0}","out_dir":"/"}})"), fmt::format("out_dir 須位於 repo_root（{}）之內，收到：/", repo)},
        {"snapshot", a(R"({{"repo_root":"{0}","out_dir":"{0}/.tours/delta/x"}})"),
         fmt::format("out_dir 須位於 repo_root（{}）之內，收到：{}/.tours/delta/x", repo, repo)},
        {"snapshot", a(R"({{"repo_root":"{1}/missing","out_dir":"{1}/missing/s"}})"),
         fmt::format("repo_root 無法解析：{}/missing（No such file or directory）", R)},
    };
    for (const auto& c : cases) {
        Recorder rec;
        SCOPED_TRACE(c.tool + " " + c.arguments);
        const auto answer = rec.layer().call_tool(c.tool, args_of(c.arguments), {});
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().code, kInvalidParams);
        EXPECT_EQ(answer.error().message, c.message);
        EXPECT_TRUE(rec.calls.empty());
    }
    Recorder rec;
    const auto unknown = rec.layer().call_tool("graph_query", args_of("{}"), {});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().code, kInvalidParams);
}

// The documents follow from the records' fields by fixed rules; derive each one and compare it
// with what the catalogue publishes, key order included.
TEST(ToolSchemas, PublishedDocumentsFollowTheRecords) {
    enum Kind { text, text_opt, text_def, list, flag_opt, u32_opt, u64_opt };
    struct Prop {
        std::string key;
        Kind kind;
        std::string description = {};
    };
    const std::string use_union_desc =
        "Deprecated (v1+ S4): union edges materialize at `graph_db build`\ntime \u2014 queries are always full-graph "
        "now; the flag is a no-op.";
    EXPECT_EQ(use_union_desc.size(), 129u);  // 127 characters, the dash three bytes
    const Prop use_union{"use_union", flag_opt, use_union_desc};
    const std::vector<std::pair<Record, std::vector<Prop>>> records = {
        {Record::refs, {{"symbol", text}, {"repo_root", text}}},
        {Record::closure, {{"symbol", text}, {"repo_root", text}, {"depth", u32_opt}}},
        {Record::audit, {{"repo_root", text}}},
        {Record::gq_union, {{"repo_root", text}, {"files", list}, {"max_depth", u64_opt}, use_union}},
        {Record::gq_files_only, {{"repo_root", text}, {"files", list}}},
        {Record::gq_union_limit, {{"repo_root", text}, {"limit", u64_opt}, use_union}},
        {Record::gq_communities,
         {{"repo_root", text},
          {"algorithm", text_opt},
          use_union,
          {"detail_level", text_opt, "\"minimal\" (default): summary fields only; \"standard\": member lists."}}},
        {Record::gq_arch_overview, {{"repo_root", text}, {"limit", u64_opt}, {"detail_level", text_opt}}},
        {Record::gq_detail, {{"repo_root", text}, {"limit", u64_opt, "flows cap (default 50; QGX list_flows parity)"}}},
        {Record::gq_task, {{"repo_root", text}, {"task", text_def}, {"files", list}}},
        {Record::gq_files, {{"repo_root", text}, {"files", list}, {"max_depth", u64_opt}}},
        {Record::gq_search, {{"repo_root", text}, {"query", text}, {"limit", u64_opt}}},
        {Record::gq_document_symbols, {{"repo_root", text}, {"file", text}}},
        {Record::gq_community,
         {{"repo_root", text},
          {"community_name", text, "partial community name (from list_communities)"},
          {"include_members", flag_opt, "include the member list (default false \u2014 QGX parity)"}}},
        {Record::build, {{"repo_root", text}, {"producer", text_opt}, {"json", flag_opt}}},
        {Record::snapshot, {{"repo_root", text}, {"label", text_opt}, {"out_dir", text_opt}}},
        {Record::delta_tour,
         {{"repo_root", text},
          {"snapshot_a", text},
          {"snapshot_b", text},
          {"ep", text_opt},
          {"task", text_opt},
          {"out_dir", text_opt}}},
        {Record::project, {{"repo_root", text}, {"plan", text}, {"json", flag_opt}}},
    };
    ASSERT_EQ(records.size(), kRecordCount);
    for (const auto& [record, props] : records) {
        ordered_json required = ordered_json::array(), properties = ordered_json::object();
        for (const auto& p : props) {
            ordered_json s = ordered_json::object();
            if (!p.description.empty()) s["description"] = p.description;
            const auto nullable = [](std::string t) { return ordered_json::array({t, "null"}); };
            switch (p.kind) {
                case text: s["type"] = "string"; required.push_back(p.key); break;
                case text_def: s["type"] = "string"; s["default"] = ""; break;
                case text_opt: s["type"] = nullable("string"); s["default"] = nullptr; break;
                case list:
                    s["type"] = "array";
                    s["items"] = {{"type", "string"}};
                    s["default"] = ordered_json::array();
                    break;
                case flag_opt: s["type"] = nullable("boolean"); s["default"] = nullptr; break;
                case u32_opt:  // closure's depth alone carries no default
                    s["type"] = nullable("integer");
                    s["format"] = "uint32";
                    s["minimum"] = 0;
                    break;
                case u64_opt:
                    s["type"] = nullable("integer");
                    s["format"] = "uint";
                    s["minimum"] = 0;
                    s["default"] = nullptr;
                    break;
            }
            properties[p.key] = s;
        }
        ordered_json doc = ordered_json::object();
        doc["$schema"] = "https://json-schema.org/draft/2020-12/schema";
        doc["required"] = required;
        if (record == Record::gq_arch_overview) {
            doc["properties"] = properties;
            doc["type"] = "object";
        } else {
            doc["type"] = "object";
            doc["properties"] = properties;
        }
        EXPECT_EQ(input_schema_for(record).dump(), doc.dump()) << record_name(record);
        EXPECT_TRUE(check_input_schema(input_schema_for(record)));
    }
    EXPECT_EQ(check_input_schema(args_of(R"({"properties":{}})")).error(),
              "Schema is missing 'type' field. MCP specification requires inputSchema to have root type 'object'.");
    EXPECT_EQ(check_input_schema(args_of(R"({"type":"array"})")).error(),
              "MCP specification requires tool inputSchema to have root type 'object', but found 'array'.");
    EXPECT_EQ(check_input_schema(args_of(R"({"type":["object"]})")).error(),
              "Schema 'type' field has unexpected format: [\"object\"]. Expected \"object\".");
}

TEST(ToolCatalogue, ListsTwentyOneToolsByName) {
    const ordered_json tools = TessaryToolLayer().list_tools();
    std::vector<std::string> names;
    for (const auto& t : tools) {
        names.push_back(t["name"]);
        std::vector<std::string> keys;
        for (auto it = t.begin(); it != t.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "inputSchema"}));
        const std::string desc = t["description"];
        EXPECT_FALSE(desc.empty() || desc.back() == '\n' || desc.back() == ' ') << names.back();
    }
    EXPECT_EQ(names, (std::vector<std::string>{
                         "affected_flows", "architecture_overview", "audit", "bridge_nodes", "build", "callers",
                         "closure", "delta_tour", "detect_changes", "document_symbols", "get_community",
                         "get_minimal_context", "get_review_context", "hub_nodes", "impact_radius", "list_communities",
                         "list_flows", "project", "refs", "semantic_search", "snapshot"}));
    const auto entry = [&](std::string_view name) { return TessaryToolLayer().get_tool(name); };
    EXPECT_TRUE(entry("nope").is_null());
    EXPECT_EQ(entry("refs")["inputSchema"], entry("callers")["inputSchema"]);
    EXPECT_EQ(entry("detect_changes")["inputSchema"], entry("affected_flows")["inputSchema"]);
    EXPECT_EQ(entry("hub_nodes")["inputSchema"], entry("bridge_nodes")["inputSchema"]);
    EXPECT_NE(entry("refs")["inputSchema"], entry("closure")["inputSchema"]);
    const std::string audit = entry("audit")["description"];
    EXPECT_NE(audit.find("graph_audit gaps \u00d7 SCIP refs"), std::string::npos);
    EXPECT_NE(audit.find("Rust-only oracle \u2014 partial"), std::string::npos);
    const std::vector<std::pair<std::string, std::string>> ends = {
        {"build", "`tessary build --repo <repo>`"},
        {"snapshot", "`tessary snapshot --repo <repo>`"},
        {"delta_tour", "`tessary delta_tour <a> <b> --repo <repo>`"},
        {"project", "`tessary project --repo <repo> --plan <plan.toml>`"},
    };
    for (const auto& [name, end] : ends) EXPECT_TRUE(std::string(entry(name)["description"]).ends_with(end)) << name;
    EXPECT_EQ(std::string(entry("refs")["description"]),
              "Symbol truth query (refs/defs, trait disambiguation) over the repo's SCIP index");
    EXPECT_EQ(std::string(entry("get_community")["description"]),
              "Single-community drill-down by partial name; include_members=false by default (QGX get_community "
              "parity)");
}

TEST(ToolExec, UseUnionNoteCapAndThrowingEntry) {
    Recorder rec;
    const auto layer = rec.layer();
    const std::string note = std::string(kUseUnionNote);
    EXPECT_EQ(note.size(), 119u);
    // The note comes first; the query's own answer is capped on its own.
    rec.answer = ToolOutput{std::string(kTextCap, 'x') + "y", "", 0};
    auto noted = layer.call_tool("hub_nodes", args_of(R"({"repo_root":"/r","use_union":true})"), {});
    ASSERT_TRUE(noted);
    ASSERT_EQ(noted->at("content").size(), 2u);
    EXPECT_EQ(noted->at("content")[0]["text"], note);
    const std::string capped = noted->at("content")[1]["text"];
    EXPECT_TRUE(capped.starts_with(std::string(kTextCap, 'x') + "\n[TRUNCATED] output exceeded 1048576 bytes"));
    rec.answer = ToolOutput{"[OK] graph_query hub\n{}\n", "", 0};
    for (auto args : {R"({"repo_root":"/r","use_union":false})", R"({"repo_root":"/r"})"}) {
        auto plain = layer.call_tool("bridge_nodes", args_of(args), {});
        ASSERT_TRUE(plain);
        EXPECT_EQ(plain->at("content").size(), 1u);
    }
    // An error answer carries no note.
    rec.answer = ToolOutput{"", "[FAIL] graph.db 不在\n", 2};
    auto failed = layer.call_tool("list_communities", args_of(R"({"repo_root":"/r","use_union":true})"), {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, kInternalError);
    EXPECT_EQ(failed.error().message, "工具退出碼 2：[STDERR]\n[FAIL] graph.db 不在");

    int calls = 0;
    const TessaryToolLayer throwing([&](const std::vector<std::string>& args) -> ToolOutput {
        if (++calls == 1) throw std::runtime_error("index decode blew up");
        return ToolOutput{args.at(1) + "\n", "", 0};
    });
    auto panic = throwing.call_tool("list_flows", args_of(R"({"repo_root":"/r"})"), {});
    ASSERT_FALSE(panic);
    EXPECT_EQ(panic.error().code, kInternalError);
    EXPECT_EQ(panic.error().message, "lib panic：index decode blew up——已隔離為單請求錯誤");
    auto next = throwing.call_tool("list_flows", args_of(R"({"repo_root":"/r"})"), {});
    ASSERT_TRUE(next);
    EXPECT_EQ(next->at("content")[0]["text"], "flows\n");
}

}  // namespace
}  // namespace tessary::mcp_server
