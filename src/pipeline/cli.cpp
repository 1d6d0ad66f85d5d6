/*
 * Answers queries about symbols from a code index: definitions with references, direct callers, or
 * the closure of callers; it also audits an index, stamps it and builds its derived databases. A
 * run checks its arguments, settles on an index, refreshes a default slot where allowed, and then
 * hands over to one mode. Queries read the face the cache opens and turn to the full protobuf
 * index when a database lookup fails or may lack the name. Warnings gather in one error text that
 * travels by reference and is moved into the final output, so nothing may be appended to it after
 * that.
 */
#include "pipeline/cli.h"

#include <sys/stat.h>

#include <cstdlib>
#include <variant>

#include <fmt/format.h>

#include "core/common.h"
#include "index/build.h"
#include "index/build_heal.h"
#include "index/cache.h"
#include "index/callers.h"
#include "index/engine/engine_no_def.h"
#include "index/engine/engine_provenance.h"
#include "index/engine/engine_stamp.h"
#include "index/fndefs.h"
#include "index/complete/py_constructions.h"
#include "index/sidecar_migrate.h"
#include "pipeline/build_cmd.h"
#include "pipeline/cli_audit.h"

namespace tessary::cli {

namespace fs = std::filesystem;

namespace {

// Used only to look for an old slot when the default index is missing. The tilde means nothing to
// the file system, so the path goes through expand_home first.
constexpr std::string_view kRetiredRoot = "~/.zorvex/tessary";

// The text promises that this query goes on with a full protobuf parse, so use it only where that
// parse follows. The closure, which skips a symbol instead, words its own warning.
std::string fallback_warning(std::string_view message) {
    return fmt::format("[WARN] 衍生 db 查詢失敗——本次查詢改走 protobuf 全量解析：{}\n", message);
}

// Nothing is put between the lines, so each must bring its own line break.
void append_lines(std::string& err, const std::vector<std::string>& lines) {
    for (const auto& l : lines) err += l;
}

// stat follows symbolic links, so a dangling link counts as absent, and so does a path that cannot
// be reached for lack of permission.
bool path_exists(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// The first `n` characters (not bytes) of `text`.
std::string first_chars(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t chars = 0; i < text.size() && chars < n; ++chars) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The high bits of the lead byte give the length: 0xE5 shifted right by four is 0xE, so
        // three bytes. A stray continuation byte or an impossible lead counts as one character of
        // one byte, which keeps the loop moving.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        // A character cut off by the end of the text takes just the bytes that are left, so i
        // never passes the size.
        i += std::min(len, text.size() - i);
    }
    return std::string(text.substr(0, i));
}

// The last component of a path text as it was typed: trailing separators and "." components are
// not components, and ".." or the root has no name.
std::string last_component(std::string_view text) {
    // Each pass strips one ending, as they can alternate: "/srv/app/./" becomes "/srv/app/.", then
    // "/srv/app", whose name is "app". A lone "/" is left as it is, and the text after its slash
    // is empty.
    while (true) {
        if (text.size() > 1 && text.ends_with('/')) text.remove_suffix(1);
        else if (text.ends_with("/.")) text.remove_suffix(2);
        else break;
    }
    auto slash = text.rfind('/');
    std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
    if (name == "." || name == ".." || name == "/") return {};
    return std::string(name);
}

// Joins one lambda per alternative into a single visitor. std::visit wants a call for every
// alternative, so a new kind of heal outcome does not compile in heal_lines until it has a case
// there.
template <class... Ts>
struct overloaded : Ts... {
    using Ts::operator()...;
};

}  // namespace

// Returns the lines instead of printing them, so that run can put them ahead of the query's own
// warnings. A slot that was already fresh yields an empty text.
std::string heal_lines(const build::HealOutcome& outcome) {
    std::string err;
    std::visit(overloaded{
                   [](const build::HealOutcome::Fresh&) {},
                   [&](const build::HealOutcome::Healed& h) {
                       // A node count of zero is read as a graph that was not rebuilt. That
                       // wording sends the reader to a warning further down, so the outcome's own
                       // lines must follow this one.
                       const std::string how = h.nodes != 0 ? fmt::format("{:.1f}s，{} nodes", h.seconds, h.nodes)
                                                            : std::string("半成功——graph 未重建，見下方 WARN");
                       err += fmt::format("[OK] index healed（{}）——查詢以重建後索引作答\n", how);
                       append_lines(err, h.lines);
                   },
                   [&](const build::HealOutcome::PeerHealed&) {
                       err += "[OK] index healed（同 slot 併發 heal，等待後重用）——查詢以重建後索引作答\n";
                   },
                   [&](const build::HealOutcome::ServedStale& s) { append_lines(err, s.lines); },
                   [&](const build::HealOutcome::Failed& f) {
                       err += fmt::format("[WARN] 索引過期檢查失敗（{}）——本次查詢以現存索引作答\n", f.message);
                   },
               },
               outcome.value);
    return err;
}

namespace {

// Takes the message alone; a mode that has warnings to hand on builds its ToolOutput itself.
ToolOutput failure(std::string_view message) { return ToolOutput::fail(message); }

// Knows the failure by its wording, so these two phrases must match the messages that carry them.
// If they drift apart, run no longer rebuilds a default slot that does not decode.
bool is_undecodable_failure(std::string_view err) {
    return err.find("索引解析失敗") != std::string_view::npos || err.find("索引 0 文檔") != std::string_view::npos;
}

// The reference rows of `symbols` from wherever the oracle reads them; only the database can fail.
std::expected<std::vector<scip_edges::EdgeRow>, std::string> rows_of(const RowsOracle& oracle,
                                                                     const engine::SymbolSet& symbols) {
    if (const auto* p = std::get_if<RowsOracle::Protobuf>(&oracle.kind)) return engine::refs_rows(p->index, symbols);
    return cache::sqlite_refs_rows(std::get<RowsOracle::Sqlite>(oracle.kind).db, symbols);
}

// Lets the search for function spans use an index that is already in memory; null means the rows
// come from the database. The pointer leads into the oracle, so it must not be used once the
// oracle has been moved.
const engine::LoadedIndex* loaded_of(const RowsOracle& rows) {
    if (const auto* p = std::get_if<RowsOracle::Protobuf>(&rows.kind)) return &p->index;
    return nullptr;
}

// A bare name the definitions database cannot hold when a plain value bears it.
bool plain_value_query(const engine::Query& query) {
    const auto* bare = std::get_if<engine::Query::Bare>(&query.form);
    return bare != nullptr && !bare->name.empty();
}

engine::SymbolSet keys_of(const engine::DefsMap& defs) {
    engine::SymbolSet out;
    for (const auto& [s, _] : defs) out.insert(s);
    return out;
}

}  // namespace

// Looks up the definitions again instead of taking those the database gave, so that definitions
// and references come from one source.
std::expected<DefsRefs, std::string> protobuf_answers(const fs::path& index, const engine::Query& query) {
    auto loaded = engine::load_index(index);
    if (!loaded) return std::unexpected(loaded.error());
    DefsRefs out;
    out.defs = engine::find_defs(*loaded, query);
    out.refs = engine::find_refs(*loaded, keys_of(out.defs));
    return out;
}

// Takes one of three routes: an opened protobuf index answers directly, a database answers with
// both of its lookups, and a failed lookup or a bare name without definitions goes to
// protobuf_answers. Only a failed lookup adds the fallback warning.
std::expected<DefsRefs, std::string> query_defs_refs(const fs::path& index, const engine::Query& query, std::string& err) {
    auto opened = cache::open_face(index);
    if (!opened) return std::unexpected(opened.error());
    append_lines(err, opened->warnings);
    const cache::Face& face = opened->face;
    if (const auto* p = std::get_if<cache::Face::Protobuf>(&face.kind)) {
        DefsRefs out;
        out.defs = engine::find_defs(p->index, query);
        out.refs = engine::find_refs(p->index, keys_of(out.defs));
        return out;
    }
    const common::Db& db = std::get<cache::Face::Sqlite>(face.kind).db;
    auto defs = cache::sqlite_defs(db, query);
    if (!defs) {
        err += fallback_warning(defs.error());
        return protobuf_answers(index, query);
    }
    // The database keeps callable symbols only: a bare name it lacks may be a plain value.
    if (defs->empty() && plain_value_query(query)) return protobuf_answers(index, query);
    // Definitions already found are dropped if this second lookup fails, as the fallback starts
    // over.
    auto refs = cache::sqlite_refs(db, keys_of(*defs));
    if (!refs) {
        err += fallback_warning(refs.error());
        return protobuf_answers(index, query);
    }
    return DefsRefs{std::move(*defs), std::move(*refs)};
}

// The first half shared by callers_mode and closure_mode. It finds the definitions and keeps the
// source they came from, so that later row lookups read the same one, and adds the function spans
// used to attribute rows to callers. The result is a failure, a finding that nothing is defined,
// or a complete context.
CallersFront callers_front(const fs::path& index, std::optional<std::string_view> repo, std::string_view query_text,
                           std::string& err) {
    auto src = engine::source_line(index, repo);
    append_lines(err, src.warnings);
    const engine::Query query = engine::Query::parse(query_text);

    auto opened = cache::open_face(index);
    if (!opened) return FrontFailure{opened.error()};
    append_lines(err, opened->warnings);

    engine::DefsMap defs;
    // Each branch below either sets this or returns, so it holds a value by the time the spans are
    // read.
    std::optional<RowsOracle> rows;
    if (auto* p = std::get_if<cache::Face::Protobuf>(&opened->face.kind)) {
        defs = engine::find_defs(p->index, query);
        // The definitions are searched first because this moves the index out of the opened face.
        rows = RowsOracle{RowsOracle::Protobuf{std::move(p->index)}};
    } else {
        auto& db = std::get<cache::Face::Sqlite>(opened->face.kind).db;
        auto found = cache::sqlite_defs(db, query);
        if (found && found->empty() && plain_value_query(query)) {
            // From here on the rows come from the protobuf index, so the database is closed before
            // the whole index is loaded. No warning is given, since no lookup failed.
            db.close();
            auto loaded = engine::load_index(index);
            if (!loaded) return FrontFailure{loaded.error()};
            defs = engine::find_defs(*loaded, query);
            rows = RowsOracle{RowsOracle::Protobuf{std::move(*loaded)}};
        } else if (found) {
            defs = std::move(*found);
            rows = RowsOracle{RowsOracle::Sqlite{std::move(db)}};
        } else {
            err += fallback_warning(found.error());
            db.close();
            auto loaded = engine::load_index(index);
            if (!loaded) return FrontFailure{loaded.error()};
            defs = engine::find_defs(*loaded, query);
            rows = RowsOracle{RowsOracle::Protobuf{std::move(*loaded)}};
        }
    }
    // A name without definitions is no failure: the provenance line goes along, so that the answer
    // can still say which index was asked.
    if (defs.empty()) return NoDefinitions{std::move(src.line)};

    // Must run before the return below, which moves the rows away while loaded_of points into
    // them.
    auto spans = fndefs::spans_source(index, loaded_of(*rows));
    if (!spans) return FrontFailure{spans.error()};
    append_lines(err, spans->warnings);
    return CallersContext{std::move(src.line), std::move(*rows), std::move(defs), std::move(spans->by_file)};
}

namespace {

// The common handling of the front's two outcomes that are not a context.
std::optional<ToolOutput> front_answer(CallersFront& front, std::string_view query, std::string& err) {
    // An empty return means that the front holds a context, so the std::get in both modes cannot
    // throw. When a value comes back, err may already have been moved from, and the caller has to
    // return at once.
    if (auto* f = std::get_if<FrontFailure>(&front)) return failure(f->message);
    if (auto* n = std::get_if<NoDefinitions>(&front)) {
        auto answer = engine::no_def_lines(n->provenance, query);
        return ToolOutput{std::move(answer.text), std::move(err), answer.code};
    }
    return std::nullopt;
}

}  // namespace

// The callers of a Python `__init__` include the calls of its class, read from the same rows; the
// call sites are found in the repository's files, so without a repository there are none.
void add_constructions(std::vector<scip_edges::EdgeRow>& rows, const engine::SymbolSet& symbols,
                       std::optional<std::string_view> repo, const RowsOracle& oracle) {
    if (!repo) return;
    const auto classes = py_constructions::classes_of_initializers(symbols);
    // Most queries for ordinary functions would gain nothing from a scan of the repository, so it
    // is left out when no class is concerned.
    if (classes.empty()) return;
    auto more = py_constructions::construction_rows(common::resolve(fs::path(*repo)), classes, [&](const std::string& cls) {
        auto found = rows_of(oracle, engine::SymbolSet{cls});
        // A class whose rows cannot be read adds nothing, and the rows already collected stand.
        return found ? std::move(*found) : std::vector<scip_edges::EdgeRow>{};
    });
    rows.insert(rows.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

ToolOutput callers_mode(const fs::path& index, std::optional<std::string_view> repo, std::string_view query,
                        std::string& err) {
    auto front = callers_front(index, repo, query, err);
    if (auto done = front_answer(front, query, err)) return std::move(*done);
    auto& ctx = std::get<CallersContext>(front);
    const engine::SymbolSet symbols = keys_of(ctx.defs);

    std::vector<scip_edges::EdgeRow> rows;
    if (auto found = rows_of(ctx.rows, symbols)) {
        rows = std::move(*found);
    } else {
        // Only the rows are read again from the protobuf index; the definitions and spans of the
        // front stay in use.
        err += fallback_warning(found.error());
        auto loaded = engine::load_index(index);
        if (!loaded) return failure(loaded.error());
        rows = engine::refs_rows(*loaded, symbols);
    }
    // The construction rows have to be in place before the attribution, which sees only the rows
    // it is given.
    add_constructions(rows, symbols, repo, ctx.rows);
    const auto result = callers::attribute(rows, ctx.spans);
    auto rendered = callers::format_callers(query, result, ctx.provenance);
    return ToolOutput{std::move(rendered.text), std::move(err), rendered.code};
}

ToolOutput closure_mode(const fs::path& index, std::optional<std::string_view> repo, std::string_view query,
                        std::uint64_t depth, std::string& err) {
    auto front = callers_front(index, repo, query, err);
    if (auto done = front_answer(front, query, err)) return std::move(*done);
    auto& ctx = std::get<CallersContext>(front);

    std::vector<std::string> seeds;
    for (const auto& [s, _] : ctx.defs) seeds.push_back(s);

    std::uint64_t failures = 0;
    std::string first_failure;
    // Answers for one symbol per call, with the row source and spans of the front. A failed lookup
    // counts as a symbol without callers, so one bad read does not end the whole closure.
    auto callers_of = [&](const std::string& symbol) -> callers::CallersResult {
        const engine::SymbolSet one{symbol};
        auto rows = rows_of(ctx.rows, one);
        if (!rows) {
            // Keeps the first message and counts them all: three failed lookups give one warning
            // with the number 3 and the first error as the example.
            if (failures++ == 0) first_failure = rows.error();
            return {};
        }
        add_constructions(*rows, one, repo, ctx.rows);
        return callers::attribute(*rows, ctx.spans);
    };
    const auto result = callers::closure(seeds, callers_of, depth);
    if (failures != 0)
        err += fmt::format("[WARN] 衍生 db 查詢失敗——closure 層級擴展跳過 {} 符號（首例：{}）\n", failures, first_failure);
    auto rendered = callers::format_closure(query, depth, result, ctx.provenance);
    return ToolOutput{std::move(rendered.text), std::move(err), rendered.code};
}

// Needs no query and does no healing. The success line names the repository by its last path
// component as typed, and the head by its first seven characters.
ToolOutput stamp_meta_mode(const fs::path& index, std::string_view repo) {
    auto head = engine::stamp_meta_core(repo, index, build::producer_roots(), std::nullopt, std::nullopt);
    if (head) {
        return ToolOutput::ok(msg_line("OK", fmt::format("meta stamped：{}（{} @ {}）", engine::meta_path(index).string(),
                                                         last_component(repo), first_chars(*head, 7))));
    }
    // A repository head that cannot be read has an exit code of its own, 2, which sets it apart
    // from the other stamping errors.
    if (head.error().kind == engine::StampError::Head)
        return ToolOutput{{}, head.error().message + msg_line("FAIL", "取不到 repo HEAD——meta 未 stamp"), 2};
    return failure(head.error().display());
}

ToolOutput build_cache_mode(const fs::path& index, std::string& err) {
    const fs::path db = cache::sqlite_path(index);
    // Read once and given to both databases, so that they carry the same head. The index, too, is
    // loaded once and serves both builds.
    const std::string head = engine::stamped_head(index);
    auto loaded = engine::load_index(index);
    if (!loaded) return failure(loaded.error());

    auto counts = cache::build_db(*loaded, db, head);
    if (!counts)
        return failure(fmt::format("衍生 db 構建失敗：{}：{}", db.string(), common::trim_end(counts.error())));
    const fs::path spans_db = fndefs::fndefs_path(index);
    // Built after the main database; if this step fails, nothing here takes the first one back.
    auto spans = fndefs::build_sidecar(*loaded, spans_db, head);
    if (!spans)
        return failure(fmt::format("fn_defs sidecar 構建失敗：{}：{}", spans_db.string(), common::trim_end(spans.error())));

    // Standard output carries just the line about the cache; what concerns the sidecar and the
    // filtered documents goes to the error text.
    append_lines(err, spans->warnings);
    err += msg_line("OK", fmt::format("fn_defs sidecar built：{}（{} spans）", spans_db.string(), spans->spans));
    if (counts->filtered_docs > 0)
        err += msg_line("WARN", fmt::format("{} docs fully filtered by ingest gate（variable-only——fn/class tail 已保留；B8 列冊）",
                                            counts->filtered_docs));
    return ToolOutput{msg_line("OK", fmt::format("cache built：{}（{} symbols/{} occurrences）", db.string(),
                                                 counts->symbols, counts->occurrences)),
                      std::move(err), 0};
}

// The order of the steps matters: the index must exist before anything is written beside it, the
// stamp and cache modes leave before a query is asked for, and healing comes before the first read
// of a query or an audit.
ToolOutput run(const std::vector<std::string>& args) {
    auto parsed = parse_args(args);
    if (std::holds_alternative<ArgsHelp>(parsed)) return ToolOutput::ok(std::string(kUsage));
    if (auto* e = std::get_if<ArgsError>(&parsed)) return failure(e->message);
    const ScipRefsArgs& a = std::get<ScipRefsArgs>(parsed);

    std::uint64_t depth = kDefaultDepth;
    if (auto e = cross_check(a, depth)) return failure(*e);

    fs::path index;
    // Governs the hint about a missing index, the ignore file and the healing; an index named by
    // --index gets none of these. After the choice below, a default slot also implies that a.repo
    // is set.
    const bool default_slot = !a.index;
    if (a.index) {
        index = *a.index;
    } else if (!a.repo) {
        return failure("需 --index（或 --repo 解析 in-repo 預設 slot）");
    } else {
        index = engine::default_index_path(*a.repo);
    }

    if (!path_exists(index)) {
        if (!default_slot) return failure(common::trim_end(fmt::format("索引不在：{}", *a.index)));
        std::string message = fmt::format("預設索引不在：{}（--repo {} → in-repo slot）——先跑 `tessary build --repo <repo>`",
                                          index.string(), *a.repo);
        // Only adds a hint to the message; the old slot is neither read for the answer nor moved
        // here.
        if (auto old = sidecar_migrate::old_slot_index(engine::expand_home(kRetiredRoot), *a.repo))
            message += fmt::format("\n  偵測到舊 home slot（{}）——先跑 tessary sidecar_migrate --repo {}", old->string(), *a.repo);
        return failure(common::trim_end(message));
    }

    if (default_slot && (a.stamp_meta || a.build_cache)) {
        // For an index at a/b/c this is a; for b/c it is empty, and no ignore file is written.
        const fs::path data_dir = index.parent_path().parent_path();
        if (!data_dir.empty()) {
            if (auto r = engine::write_data_dir_gitignore(data_dir); !r)
                return ToolOutput::crash(fmt::format("資料目錄自帶 ignore 失敗：{}", r.error()));
        }
    }

    std::string err;
    if (a.stamp_meta) return stamp_meta_mode(index, *a.repo);
    if (a.build_cache) return build_cache_mode(index, err);
    // An empty query text counts as no query.
    if (!a.audit && (!a.query || a.query->empty())) return failure("需提供查詢或 --audit");

    const char* autoheal = std::getenv("TESSARY_AUTOHEAL");
    // Only the exact value "off" turns healing off; an unset variable or "OFF" leaves it on.
    const bool heals = default_slot && !(autoheal && std::string_view(autoheal) == "off");
    // Whatever the heal meets, the query then answers from the index on disk.
    if (heals) err += heal_lines(build::ensure_fresh(*a.repo, build::producer_roots(), build::graph_step()));

    std::optional<std::string_view> repo;
    // A view into the parsed arguments, which live until run returns.
    if (a.repo) repo = *a.repo;
    if (a.audit) {
        auto src = engine::source_line(index, repo);
        append_lines(err, src.warnings);
        return audit_mode(index, *a.repo, src.line, std::move(err));
    }
    // Takes the error text by value, so each attempt starts from the lines run has gathered
    // itself. After a rebuild, the warnings of the failed attempt are therefore not repeated.
    auto answer = [&](std::string err_so_far) -> ToolOutput {
        if (a.callers) return callers_mode(index, repo, *a.query, err_so_far);
        if (a.closure) return closure_mode(index, repo, *a.query, depth, err_so_far);
        auto src = engine::source_line(index, repo);
        append_lines(err_so_far, src.warnings);
        auto answers = query_defs_refs(index, engine::Query::parse(*a.query), err_so_far);
        if (!answers) return failure(answers.error());
        std::optional<std::string_view> header;
        if (src.line) header = *src.line;
        auto report = engine::report(answers->defs, answers->refs, header, *a.query);
        // A query that finds no definition exits with 1, though its report is still printed.
        return ToolOutput{std::move(report.text), std::move(err_so_far), report.no_def ? 1 : 0};
    };
    ToolOutput out = answer(err);
    // A slot whose stamp still matches the tree can hold bytes that do not decode; the default
    // slot is rebuilt once before the query gives up on it.
    if (heals && out.code != 0 && is_undecodable_failure(out.err)) {
        // ensure_fresh would trust a stamp that matches, so the rebuild is asked for directly.
        err += heal_lines(build::heal_now(*a.repo, build::producer_roots(), build::graph_step()));
        // This second answer is returned whatever it says, so one run rebuilds here at most once.
        out = answer(err);
    }
    return out;
}

}  // namespace tessary::cli
