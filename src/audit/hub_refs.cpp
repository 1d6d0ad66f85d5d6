// `hub_refs`: resolves a symbol in graph.db, counts its call edges per directory and adds the
// dynamic-dispatch hazards of Python targets.

#include "audit/hub_refs.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <initializer_list>
#include <span>
#include <system_error>
#include <tuple>
#include <variant>

#include "core/argparse.h"
#include "core/command_scope.h"
#include "core/common.h"
#include "core/fsutil.h"
#include "core/language.h"
#include "graph/graph_db.h"
#include "graph/symbol_parent.h"
#include "index/engine/engine.h"

namespace tessary::hub_refs {

namespace fs = std::filesystem;

namespace {

// The help text is fixed, with the scan threshold written out by hand, while hazard_stage compares
// against hazard::RG_TRIGGER_PROD. A change of that constant, or of the options in spec(), has to
// be carried over here as well.
constexpr std::string_view kUsage =
    "usage: hub_refs [-h] [--repo REPO] [--direction {callers,callees}]\n"
    "                [--top TOP] [--hazard] [--json] symbol\n"
    "\n"
    "hub-refs 聚合器——QGX callers_of/callees_of 按檔聚合＋test/prod 切分。\n"
    "\n"
    "positional arguments:\n"
    "  symbol                qualified name 或裸名（自動解析）\n"
    "\n"
    "options:\n"
    "  -h, --help            show this help message and exit\n"
    "  --repo REPO           repo 根（QGX cwd）\n"
    "  --direction DIRECTION\n"
    "                        refs 方向\n"
    "  --top TOP             每欄最多列 N 目錄\n"
    "  --hazard              強制全規則 hazard 掃描（常規為觸發式：static_prod ≤ RG_TRIGGER_PROD=2 才掃）；\n"
    "                        動態 hazard 語義僅 Python——JS/TS 目標回 unsupported-js-ts（非「零危害」）\n"
    "  --json                機器可讀輸出（hazard_findings 欄）\n";

// Closes every text report, whatever its counts: calls through an instance attribute in another
// file are missing from the graph, so a low count is no proof that a symbol is unused. The JSON
// form leaves it out.
constexpr std::string_view kFooter =
    "[WARN] 註腳：QGX（Tree-sitter）缺 instance-attr 邊（R2）——跨檔 self._x.method() 呼叫不在本清單；邊真相用 LSP "
    "findReferences\n";

const argparse::ArgSpec& spec() {
    // Built once, on the first call. An entry with a value name takes an argument, one without is
    // a plain flag. Help is absent because the parser answers it by itself.
    static const argparse::ArgSpec s{{{"--repo", "REPO", std::nullopt},
                                      {"--direction", "DIRECTION", std::nullopt},
                                      {"--top", "TOP", std::nullopt},
                                      {"--hazard", std::nullopt, std::nullopt},
                                      {"--json", std::nullopt, std::nullopt}},
                                     {"symbol"}};
    return s;
}

// The resolution speaks to the user at once, before any answer exists.
void warn(std::string_view text) { common::warn(std::string(text) + "\n"); }

ToolOutput missing_graph(std::string_view repo) {
    return ToolOutput::crash(
        fmt::format("graph.db 不存在（.tessary/graph.db）——先跑 {}", graph_db::graph_build_hint(repo)));
}

// Passes on the lookup's warnings even when it yields no path, so the user sees them ahead of the
// missing_graph error that callers return for an empty result.
std::optional<fs::path> graph_or_warn(std::string_view repo) {
    auto consumer = graph_db::consumer_db(repo);
    for (const auto& w : consumer.warnings) warn(w);
    return consumer.path;
}

std::string nodes_failed(std::string_view err, const fs::path& graph) {
    return fmt::format("graph.db 讀 nodes 失敗（{}）：{}——非自有格式？重跑 `tessary graph_db build --repo <repo>`", err,
                       common::path_text(graph));
}

// One row of the nodes table. node_rows fills the fields by column position, so every SELECT
// handed to it must list symbol, qname and file_path in that order.
struct Candidate {
    std::string symbol;
    std::string qname;
    std::string file_path;
};

// Binds the parameters to ?1, ?2 and so on in list order, then steps until the statement reports
// no further row. An error halfway discards the rows already read, so a caller never mistakes a
// partial list for a full one.
std::expected<std::vector<Candidate>, std::string> node_rows(common::Db& db, std::string_view sql,
                                                             std::initializer_list<std::string_view> params) {
    auto st = db.prepare(sql);
    if (!st) return std::unexpected(st.error());
    int i = 1;
    for (auto p : params) st->bind(i++, p);
    std::vector<Candidate> rows;
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        rows.push_back({st->text(0), st->text(1), st->text(2)});
    }
    return rows;
}

// Gives nothing for a non-object, a missing key or a value that is not a string, which lets the
// loops over results skip a malformed row instead of throwing.
std::optional<std::string> text_field(const Json& result, const char* key) {
    if (!result.is_object()) return std::nullopt;
    auto it = result.find(key);
    if (it == result.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The set is sorted, so the same languages give the same text, such as "JavaScript, Python".
// Python among them means the name exists on both sides, and the message then adds that the target
// is ambiguous.
std::string js_ts_warning(std::string_view symbol, const std::set<std::string>& languages) {
    std::string joined;
    for (const auto& l : languages) {
        if (!joined.empty()) joined += ", ";
        joined += l;
    }
    return fmt::format(
        "[WARN] hazard 動態層僅支援 Python 語義——目標 {} 語言為 {}{}；靜態 caller 聚合仍有效，動態 hazard 覆蓋不成立（非「零危害」）",
        symbol, joined, languages.contains("Python") ? "（同名 Python 符號存在——ambiguous 目標，保守處理）" : "");
}

bool is_js_ts_target(std::string_view target, const std::set<std::string>& languages) {
    // Takes the part before "::" as a possible file: "src/a.ts::Foo" gives "src/a.ts". Without
    // "::" the whole target is the head.
    const std::string_view head = target.substr(0, target.find("::"));
    // Only a head with a slash is tried as a path, so a dotted bare name is not mistaken for a
    // file name. Other targets are left to the languages found in the graph and to the symbol's
    // prefix.
    if (head.find('/') != std::string_view::npos) {
        const auto face = language::LanguageFace::from_path(fs::path(head));
        if (face && (*face == language::LanguageFace::JavaScript || *face == language::LanguageFace::TypeScript))
            return true;
    }
    return languages.contains("JavaScript") || languages.contains("TypeScript") || target.starts_with("scip-typescript ");
}

// Renders the report for people. The totals in the first line cover every counted reference, while
// the directory lists below may have been cut by --top, so the listed numbers can add up to less.
std::string text_output(std::string_view direction, std::string_view target, const AggResult& agg, std::uint64_t omitted,
                        const std::vector<hazard::HazardFinding>& findings, const std::optional<std::string>& warning) {
    // Names, folders and evidence lines come from graph.db and the repository's files.
    using common::terminal_safe;
    std::string out = fmt::format("[OK] {} of {}: {} prod / {} test refs（omitted {}，excluded {}，outside {}）\n", direction,
                                  terminal_safe(target), agg.total_prod, agg.total_test, omitted, agg.excluded, agg.outside);
    out += "prod:\n";
    for (const auto& [dir, n] : agg.prod) out += fmt::format("  {} ({})\n", terminal_safe(dir), n);
    out += "test:\n";
    for (const auto& [dir, n] : agg.test) out += fmt::format("  {} ({})\n", terminal_safe(dir), n);
    if (!findings.empty()) {
        out += fmt::format("⚠ {} dynamic hazards:\n", findings.size());
        for (const auto& f : findings) {
            out += fmt::format("  [{}] {}\n", f.kind, terminal_safe(f.summary));
            // At most three evidence lines are shown for a finding, though the count in the
            // heading covers all findings; json_payload hands over the evidence in full.
            for (std::size_t i = 0; i < f.evidence.size() && i < 3; ++i)
                out += fmt::format("      {}\n", terminal_safe(f.evidence[i]));
        }
    }
    if (warning) out += *warning + "\n";
    out += kFooter;
    return out;
}

}  // namespace

// ---- Resolution and the reference query --------------------------------------------------------

std::expected<std::string, ToolOutput> resolve_qualified(std::string_view symbol, std::string_view repo) {
    // Turns what the user typed into exactly one node symbol. The lookups run from narrow to wide,
    // each only if the one before found nothing, and the rows then pass the repository and profile
    // filter before they are counted.
    const auto graph = graph_or_warn(repo);
    if (!graph) return std::unexpected(missing_graph(repo));
    // A graph built for another commit still answers; the user is only told about it.
    if (auto stale = graph_db::stale_head_warn(*graph, repo)) warn(*stale);

    auto loaded = profile::load_profile(fs::path(repo));
    if (!loaded) return std::unexpected(ToolOutput::crash(loaded.error()));
    // Null when the repository has no profile. The pointer reaches into `loaded`, which therefore
    // has to live as long as `prof` is used.
    const profile::Profile* prof = *loaded ? &**loaded : nullptr;
    // Taken before the database is opened and compared again after the last read. A graph
    // rewritten in between ends the command instead of giving an answer mixed from two builds.
    auto mtime = common::db_mtime_ns(*graph);
    if (!mtime) return std::unexpected(ToolOutput::crash(mtime.error()));
    auto db = common::connect_ro(*graph);
    if (!db) return std::unexpected(ToolOutput::crash(db.error()));

    std::expected<std::vector<Candidate>, std::string> rows;
    // Splits at the last dot, so "Draft.size" looks for the name "size" under the parent "Draft".
    // Input without a dot is compared with qname, symbol and plain name alike.
    if (const auto dot = symbol.rfind('.'); dot != std::string_view::npos) {
        rows = node_rows(*db, "SELECT symbol, qname, file_path FROM nodes WHERE name = ?1 AND parent_name = ?2",
                         {symbol.substr(dot + 1), symbol.substr(0, dot)});
    } else {
        rows = node_rows(*db, "SELECT symbol, qname, file_path FROM nodes WHERE qname = ?1 OR symbol = ?1 OR name = ?1",
                         {symbol});
    }
    if (!rows) return std::unexpected(ToolOutput::crash(nodes_failed(rows.error(), *graph)));
    const bool qualified = symbol.find("::") != std::string_view::npos;
    // The split above also cuts a file-qualified name: "/r/a.py::Draft.size" became "size" under
    // "/r/a.py::Draft", which is no class name. This retry compares the uncut text with qname and
    // symbol.
    if (rows->empty() && qualified) {
        auto second = common::connect_ro(*graph);
        if (!second) return std::unexpected(ToolOutput::crash(nodes_failed(second.error(), *graph)));
        rows = node_rows(*second, "SELECT symbol, qname, file_path FROM nodes WHERE qname = ?1 OR symbol = ?1", {symbol});
        if (!rows) return std::unexpected(ToolOutput::crash(nodes_failed(rows.error(), *graph)));
    }
    // A file-qualified name, or a graph whose parent_name is empty: a method's own symbol names
    // its class.
    if (rows->empty() && hazard::symbol_tail(symbol).find('.') != std::string_view::npos) {
        auto nodes = hazard::descriptor_nodes(*db, symbol, repo);
        if (!nodes) return std::unexpected(ToolOutput::crash(nodes_failed(nodes.error(), *graph)));
        // The nodes found this way join the same list, so the filter and the ambiguity check below
        // treat them like rows of the earlier queries.
        for (auto& n : *nodes) rows->push_back({std::move(n.symbol), std::move(n.qname), std::move(n.file_path)});
    }
    if (auto same = common::assert_db_unchanged(*graph, *mtime); !same)
        return std::unexpected(ToolOutput::crash(same.error()));

    // Rows outside the repository or excluded by the profile drop out before counting. A name with
    // two matches, one of them in an excluded folder, therefore resolves to the other one instead
    // of being called ambiguous.
    std::vector<Candidate> kept;
    for (auto& row : *rows) {
        auto rel = common::repo_relative(fs::path(row.file_path), fs::path(repo));
        if (rel && !profile::is_excluded(*rel, prof)) kept.push_back(std::move(row));
    }
    // Returns the symbol, not the qname, because the edges in refs_query are matched by symbol and
    // methods of one file can share a qname.
    if (kept.size() == 1) return kept[0].symbol;
    if (kept.empty()) {
        // A qualified name that names no node is a mistake: answering it as a target would
        // report no references at all.
        if (!qualified && symbol.find('.') == std::string_view::npos && hazard::fs_resolve_class_file(symbol, repo, prof))
            return std::string(symbol);
        return std::unexpected(ToolOutput{
            "", fmt::format("symbol not found: {}——試完整 qualified name（<abs>::Class.method）\n", symbol), 1});
    }
    // The headline gives the full number of matches, but no more than ten are listed.
    std::string out = fmt::format("[FAIL] '{}' 匹配 {} 個 node（用 qualified_name 重跑）：\n", symbol, kept.size());
    for (std::size_t i = 0; i < kept.size() && i < 10; ++i) {
        // Methods of one name in one file share a qname; the class tells them apart, in the form
        // this command takes back.
        const auto parent = graph_db::enclosing_type_name(kept[i].symbol);
        // For a method of Draft with the qname "/r/a.py::size" this prints "/r/a.py::Draft.size".
        // The search for a dot starts two characters after the separator's position, past "::", so
        // the dot in "a.py" does not count as a class prefix.
        const auto sep = kept[i].qname.rfind("::");
        // A nested one's qname already names its class ("…::enable.Draft.size").
        if (parent && sep != std::string::npos && kept[i].qname.find('.', sep + 2) == std::string::npos)
            out += fmt::format("  {}::{}.{}\n", common::terminal_safe(kept[i].qname.substr(0, sep)),
                               common::terminal_safe(*parent), common::terminal_safe(kept[i].qname.substr(sep + 2)));
        else
            out += fmt::format("  {}\n", common::terminal_safe(kept[i].qname));
    }
    return std::unexpected(ToolOutput{std::move(out), fmt::format("ambiguous symbol: {}\n", symbol), 1});
}

// Returns one result per call site, not per caller, so a function that calls the target on three
// lines counts three times. Every query name other than "callers_of" is answered as callees.
std::expected<Json, std::string> refs_query(const fs::path& graph, std::string_view query_name, std::string_view target) {
    auto db = common::connect_ro(graph);
    if (!db) return std::unexpected(db.error());
    const auto failed = [&](const std::string& err) {
        return std::unexpected(fmt::format("refs 查詢失敗（{}）：{}", err, common::path_text(graph)));
    };
    // The `new` sites of a class that declares a constructor are calls of the constructor; they
    // count among the class's callers. A Python call of a class is an edge to the class and one to
    // its `__init__` on the same line: one site, in either direction.
    const bool callers = query_name == "callers_of";
    const auto ctor = callers ? engine::constructor_symbol(target) : std::nullopt;
    // DISTINCT over caller, file and line merges the edge to a class and the edge to its
    // constructor into one site. The left joins keep edges whose other end has no node; those fall
    // back to the file of the call and count as non-test. For callees, the reported file is where
    // the called symbol is defined, if known.
    auto st = db->prepare(
        callers
            ? "SELECT COALESCE(n.file_path, e.file_path), COALESCE(n.is_test, 0) FROM (SELECT DISTINCT caller_symbol, "
              "file_path, line FROM edges WHERE callee_symbol IN (?1, ?2) AND kind = 'CALLS') e LEFT JOIN nodes n ON "
              "n.symbol = e.caller_symbol"
            : "SELECT COALESCE(n.file_path, e.file_path), COALESCE(n.is_test, 0), e.callee_symbol, e.file_path, e.line "
              "FROM edges e LEFT JOIN nodes n ON n.symbol = e.callee_symbol WHERE e.caller_symbol = ?1 AND e.kind = 'CALLS'");
    if (!st) return failed(st.error());
    st->bind(1, target);
    // Without a constructor the target is bound twice, so the same statement serves both cases and
    // the second parameter adds no matches.
    if (callers) st->bind(2, ctor ? std::string_view(*ctor) : target);
    // Callee rows are held back until the query is done, because the edge to a constructor may
    // arrive before the edge to its class. The site's file and line serve only this pairing and do
    // not reach the results.
    struct Callee {
        std::string file_path;
        bool is_test = false;
        std::string symbol, site_file;
        std::int64_t line = 0;
    };
    std::vector<Callee> callees;
    common::HeldJson results = common::Json::array();
    for (;;) {
        auto row = st->step();
        if (!row) return failed(row.error());
        if (!*row) break;
        if (callers) results.push_back(Json{{"file_path", st->text(0)}, {"is_test", st->int64(1) != 0}});
        else callees.push_back(Callee{st->text(0), st->int64(1) != 0, st->text(2), st->text(3), st->int64(4)});
    }
    // A constructor called where its class is: the class's edge stands for the site.
    std::set<std::tuple<std::string_view, std::int64_t, std::string>> constructed;
    for (const Callee& c : callees)
        if (auto init = engine::constructor_symbol(c.symbol)) constructed.emplace(c.site_file, c.line, std::move(*init));
    for (const Callee& c : callees)
        if (!constructed.contains(std::make_tuple(std::string_view(c.site_file), c.line, c.symbol)))
            results.push_back(Json{{"file_path", c.file_path}, {"is_test", c.is_test}});
    // The target in the reply is the resolved symbol; run() reads it back to show what was really
    // looked up.
    return Json{{"status", "ok"}, {"target", std::string(target)}, {"results", std::move(results)}, {"results_omitted", 0}, {"summary", ""}};
}

// A reply without a status counts as failed, the same as one with another value.
bool require_ok(const Json& reply) {
    auto it = reply.find("status");
    return it != reply.end() && *it == "ok";
}

// Resolves first and queries second, since the query needs an exact symbol. Any direction other
// than "callers" means callees here, so the caller has to check the word beforehand. The graph is
// located again because resolve_qualified hands back only the symbol.
std::expected<Json, ToolOutput> resolve_symbol(std::string_view symbol, std::string_view repo, std::string_view direction) {
    const std::string_view query_name = direction == "callers" ? "callers_of" : "callees_of";
    auto target = resolve_qualified(symbol, repo);
    if (!target) return std::unexpected(std::move(target.error()));
    const auto graph = graph_or_warn(repo);
    if (!graph) return std::unexpected(missing_graph(repo));
    auto reply = refs_query(*graph, query_name, *target);
    if (!reply) return std::unexpected(ToolOutput::crash(reply.error()));
    // Every reply built here is "ok"; the check guards the reply's shape for the steps after it.
    if (!require_ok(*reply)) return std::unexpected(ToolOutput::crash(fmt::format("refs 查詢回覆非 ok：{}", symbol)));
    return std::move(*reply);
}

// Reduces the rows to a sorted set of repository-relative files, so many calls from one file give
// one entry. Rows without a file, outside the root or excluded by the profile are left out,
// without being counted as aggregate does.
std::set<std::string> caller_files_of(const Json& results, std::string_view repo, const profile::Profile* profile) {
    const fs::path root = common::resolve(fs::path(repo));
    std::set<std::string> files;
    if (!results.is_array()) return files;
    for (const auto& r : results) {
        auto file = text_field(r, "file_path");
        if (!file) continue;
        auto rest = common::path_remainder(fs::path(*file), root);
        if (!rest) continue;
        std::string rel = common::lossy_utf8(rest->native());
        if (!profile::is_excluded(rel, profile)) files.insert(std::move(rel));
    }
    return files;
}

// ---- Aggregation and the hazard stage ----------------------------------------------------------

std::expected<AggResult, std::string> aggregate(const Json& results, std::string_view repo, std::uint64_t top) {
    const fs::path root = common::resolve(fs::path(repo));
    auto loaded = profile::load_profile(root);
    if (!loaded) return std::unexpected(loaded.error());
    const profile::Profile* prof = *loaded ? &**loaded : nullptr;
    AggResult agg;
    OrderedCounter prod, test;
    if (results.is_array()) {
        for (const auto& r : results) {
            auto file = text_field(r, "file_path");
            // A row without a file enters no counter at all, not even `outside`.
            if (!file || file->empty()) continue;
            auto rest = common::path_remainder(fs::path(*file), root);
            // The order of the checks decides the bucket: a file outside the root has no relative
            // path to test against the profile, so it is counted as outside and never as excluded.
            // Neither kind reaches the prod and test totals.
            if (!rest) {
                ++agg.outside;
                continue;
            }
            const std::string rel = common::lossy_utf8(rest->native());
            if (profile::is_excluded(rel, prof)) {
                ++agg.excluded;
                continue;
            }
            // "src/audit/x.cpp" is counted under "src/audit", and a file directly in the root,
            // such as "setup.py", under the empty name.
            const auto slash = rel.rfind('/');
            const std::string_view dir = slash == std::string::npos ? std::string_view{} : std::string_view(rel).substr(0, slash);
            auto flag = r.find("is_test");
            // Either the graph's flag or a leading "tests/" makes a reference a test. A nested
            // folder such as "pkg/tests/" depends on the flag alone.
            const bool is_test = (flag != r.end() && flag->is_boolean() && flag->get<bool>()) || rel.starts_with("tests/");
            (is_test ? test : prod).bump(dir);
        }
    }
    // `top` limits only the lists; the totals come from the counters themselves, and hazard_stage
    // needs them uncut to compare with its threshold.
    agg.prod = prod.most_common_counted(top);
    agg.test = test.most_common_counted(top);
    agg.total_prod = prod.total();
    agg.total_test = test.total();
    return agg;
}

std::expected<HazardStage, std::string> hazard_stage(std::string_view symbol, std::string_view repo,
                                                     std::string_view direction, std::uint64_t total_prod,
                                                     const Json& results, bool force) {
    auto loaded = profile::load_profile(fs::path(repo));
    if (!loaded) return std::unexpected(loaded.error());
    const profile::Profile* prof = *loaded ? &**loaded : nullptr;
    // Gives the reference below something lasting to bind to when there is no profile.
    static const std::vector<profile::HazardRegistry> kNone;
    const auto& registries = prof ? prof->hazard_registries : kNone;
    auto facts = hazard::symbol_facts(symbol, repo, prof);
    if (!facts) return std::unexpected(facts.error());

    const bool callers = direction == "callers";
    HazardStage stage;
    // Few production callers in the graph is the case where dynamic dispatch may hide the real
    // ones, so the full scan starts there by itself. With the threshold of 2 named in the usage
    // text, two references trigger it and three do not. For callees the count says nothing about
    // who uses the symbol, so only `force` starts it.
    if (force || (callers && total_prod <= hazard::RG_TRIGGER_PROD)) {
        const auto rg = hazard::make_rg_runner(common::resolve(fs::path(repo)));
        // Left unset for callees, because their result rows name the files of the called symbols
        // and not of callers. A null pointer then tells the scan that no caller list exists, which
        // differs from an empty list.
        std::optional<std::set<std::string>> files;
        if (callers) files = caller_files_of(results, repo, prof);
        auto found = hazard::full_findings(*facts, registries, rg, files ? &*files : nullptr, prof, hazard::method_name(symbol));
        if (!found) return std::unexpected(found.error());
        stage.findings = std::move(*found);
        stage.level = "full";
    } else {
        stage.findings = hazard::resident_findings(*facts, registries);
        stage.level = "resident";
    }
    // The gate weighs a count of callers, so it stays empty in the other direction.
    if (callers) stage.gate = hazard::hazard_gate_warning(total_prod, stage.findings, hazard::RG_TRIGGER_PROD);
    return stage;
}

Json json_payload(std::string_view symbol, std::string_view target, std::string_view direction, const AggResult& agg,
                  const std::vector<hazard::HazardFinding>& findings, std::uint64_t omitted, std::string_view level,
                  bool supported, const std::optional<std::string>& gate) {
    // Writes each list as [directory, count] pairs in an array, for example ["src/audit", 3],
    // which keeps the ranking that an object keyed by directory need not keep.
    const auto pairs = [](const std::vector<std::pair<std::string, std::uint64_t>>& list) {
        common::HeldJson a = common::Json::array();
        for (const auto& [dir, n] : list) a.push_back(Json::array({dir, n}));
        return a;
    };
    common::HeldJson found = common::Json::array();
    for (const auto& f : findings) {
        common::HeldJson detail = common::Json::object();
        for (const auto& [k, v] : f.detail) detail[k] = v;
        found.push_back(Json{{"kind", f.kind}, {"count", f.count}, {"summary", f.summary}, {"evidence", f.evidence},
                             {"detail", std::move(detail)}});
    }
    common::HeldJson payload = common::Json::object();
    payload["symbol"] = std::string(symbol);
    payload["target"] = std::string(target);
    payload["direction"] = std::string(direction);
    payload["results_omitted"] = omitted;
    payload["aggregate"] = Json{{"prod", pairs(agg.prod)},          {"test", pairs(agg.test)},
                                {"total_prod", agg.total_prod},     {"total_test", agg.total_test},
                                {"excluded", agg.excluded},         {"outside", agg.outside}};
    payload["hazard_findings"] = std::move(found);
    payload["hazard_level"] = std::string(level);
    payload["hazard_supported"] = supported;
    // The key is present in every payload, with null for no warning, so a reader need not test for
    // its absence.
    payload["hazard_gate"] = gate ? Json(*gate) : Json(nullptr);
    return payload;
}

// ---- The command -------------------------------------------------------------------------------

ToolOutput run(const std::vector<std::string>& args) {
    if (args.empty()) return ToolOutput::fail("需提供子命令 hub_refs");
    // The first argument is the subcommand's own name and is skipped.
    const auto outcome = argparse::parse(spec(), std::span(args).subspan(1));
    if (std::holds_alternative<argparse::Help>(outcome)) return ToolOutput::ok(std::string(kUsage));
    if (const auto* err = std::get_if<argparse::Error>(&outcome)) return ToolOutput::fail(err->message);
    const auto& parsed = std::get<argparse::Parsed>(outcome);

    std::string repo;
    if (auto r = parsed.value("--repo")) {
        repo = common::absolute_repo_text(*r);
    } else {
        repo = common::working_repo().string();
    }
    const std::string direction = parsed.value("--direction").value_or("callers");
    // Checked here because the steps below treat every word but "callers" as callees, and a typing
    // error would otherwise get the wrong answer.
    if (direction != "callers" && direction != "callees")
        return ToolOutput::fail(
            fmt::format("argument --direction: invalid choice: '{}' (choose from 'callers', 'callees')", direction));
    const std::string top_text = parsed.value("--top").value_or("20");
    // "--top -5" passes the parser, which lets negative numbers through as values, and is turned
    // down here. Zero is accepted.
    const auto top = argparse::parse_count(top_text);
    if (!top) return ToolOutput::fail(fmt::format("argument --top: invalid int value: '{}'", top_text));
    const bool force = parsed.has("--hazard");
    // The parser reports a missing positional as an error, so the element exists at this point.
    const std::string& symbol = parsed.positionals.at(0);

    auto reply = resolve_symbol(symbol, repo, direction);
    if (!reply) return std::move(reply.error());
    static const Json kNoResults = Json::array();
    auto res_it = reply->find("results");
    // A reference into `reply`, which has to stay alive and unmoved until the hazard stage has
    // read the rows.
    const Json& results = res_it != reply->end() ? *res_it : kNoResults;
    auto agg = aggregate(results, repo, *top);
    if (!agg) return ToolOutput::crash(agg.error());

    std::string target(symbol);
    if (auto t = reply->find("target"); t != reply->end() && t->is_string()) target = t->get<std::string>();
    std::uint64_t omitted = 0;
    // The sign is tested before the conversion, since a negative number read as unsigned would
    // turn into a huge count.
    if (auto o = reply->find("results_omitted"); o != reply->end() && o->is_number_integer() && *o >= 0)
        omitted = o->get<std::uint64_t>();

    auto languages = graph_db::symbol_languages(repo, symbol);
    // A failed language lookup does not end the command; the set stays empty and the target's path
    // or prefix alone decides.
    const std::set<std::string> langs = languages ? std::move(*languages) : std::set<std::string>{};

    HazardStage stage;
    bool supported = true;
    // Tested before `force`, so --hazard does not start a Python scan on a JavaScript or
    // TypeScript target. The reference counts are still reported, with a warning in place of
    // findings.
    if (is_js_ts_target(target, langs)) {
        supported = false;
        stage.level = "unsupported-js-ts";
        stage.gate = js_ts_warning(symbol, langs);
    } else if (direction == "callees" && !force) {
        // Callees without --hazard skip the stage altogether: the level reads "resident", but the
        // findings stay empty.
        stage.level = "resident";
    } else {
        auto s = hazard_stage(symbol, repo, direction, agg->total_prod, results, force);
        if (!s) return ToolOutput::crash(s.error());
        stage = std::move(*s);
    }

    if (parsed.has("--json"))
        return ToolOutput::ok(common::to_json_py_compact(json_payload(symbol, target, direction, *agg, stage.findings, omitted,
                                                                      stage.level, supported, stage.gate)) +
                              "\n");
    return ToolOutput::ok(text_output(direction, target, *agg, omitted, stage.findings, stage.gate));
}

}  // namespace tessary::hub_refs
