/*
 * Turns a built graph database into a JSON sidecar tied to the HEAD commit: the files that take
 * part in edges, and the edges that cross from one module to another. Control goes from run, which
 * settles the arguments and the repository, to build_snapshot, which checks the database against
 * git and gathers the data, and then to Snapshot::write. A graph older than HEAD is still
 * exported, with the reason recorded in the metadata; a database found changed during the export
 * is refused. Failures travel back as std::expected text, and run turns them into the tool's
 * result.
 */
#include "snapshot/snapshot.h"

#include <sys/stat.h>

#include <chrono>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/argparse.h"
#include "core/command_scope.h"
#include "core/common.h"
#include "core/common_time.h"
#include "core/fsutil.h"
#include "core/git_head.h"
#include "core/process.h"
#include "core/repo_fs.h"
#include "graph/graph_db.h"
#include "index/engine/engine.h"

namespace tessary::snapshot {

namespace fs = std::filesystem;
using common::Json;

namespace {

constexpr std::string_view kTool = "tessary.snapshot";

constexpr std::string_view kHelp =
    "usage: snapshot [-h] [--repo REPO] [--label LABEL]\n"
    "                [--out-dir OUT_DIR]\n"
    "\n"
    "弧 snapshot——參與檔案集（全 kind）＋module-edge 集導出為 commit 錨定 sidecar。\n"
    "\n"
    "options:\n"
    "  -h, --help         show this help message and exit\n"
    "  --repo REPO        repo 根（含 .tessary/graph.db）\n"
    "  --label LABEL      EP/弧標籤（記入 _meta）\n"
    "  --out-dir OUT_DIR\n";

const argparse::ArgSpec& spec() {
    static const argparse::ArgSpec s{{
        {"--repo", "REPO", std::nullopt},
        {"--label", "LABEL", std::nullopt},
        {"--out-dir", "OUT_DIR", std::nullopt},
    }, {}};
    return s;
}

// Steps by UTF-8 lead byte, so a cut never splits a well-formed character: "弧abc" with n = 2 keeps
// the three-byte character and "a", four bytes in all. A byte that cannot lead a sequence counts
// as one character.
std::string first_chars(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t chars = 0; i < text.size() && chars < n; ++chars) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        // The clamp keeps i inside the text when the last sequence is cut short: a lone 0xE5 at
        // the end advances by 1, not 3.
        i += std::min(len, text.size() - i);
    }
    return std::string(text.substr(0, i));
}

std::string git_err(const common::ProcessResult& r) { return std::string(common::trim_end(common::lossy_utf8(r.err))); }

using MetaMap = std::map<std::string, std::string, std::less<>>;

// Loads the whole table or nothing: one failed step or one non-text cell fails the read, and every
// such message ends with the rebuild command. If a key appears twice, the later row wins.
std::expected<MetaMap, std::string> read_metadata(common::Db& db, const fs::path& path) {
    auto fail = [&](const std::string& e) {
        return std::unexpected(fmt::format("graph.db metadata 讀取失敗（{}）：{}——重跑 `tessary graph_db build --repo <repo>`",
                                           e, common::path_text(path)));
    };
    auto stmt = db.prepare("SELECT key, value FROM metadata");
    if (!stmt) return fail(stmt.error());
    MetaMap meta;
    while (true) {
        auto row = stmt->step();
        if (!row) return fail(row.error());
        // An error and the end of the rows arrive differently: the first as a missing value,
        // tested above, the second as a false one.
        if (!*row) break;
        if (sqlite3_column_type(stmt->raw(), 0) != SQLITE_TEXT || sqlite3_column_type(stmt->raw(), 1) != SQLITE_TEXT)
            return fail("key/value 非文字");
        meta[stmt->text(0)] = stmt->text(1);
    }
    return meta;
}

// An empty value counts as absent, so the retry in build_snapshot and the choice of evidence in
// detect_stale both pass over it.
bool has_nonempty(const MetaMap& m, std::string_view key) {
    auto it = m.find(key);
    return it != m.end() && !it->second.empty();
}

// Unlike has_nonempty, this keeps an empty value as empty text; only a missing key becomes null.
Json opt_text(const MetaMap& m, std::string_view key) {
    auto it = m.find(key);
    return it == m.end() ? Json(nullptr) : Json(it->second);
}

}  // namespace

// The match is exact and case-sensitive. Edges of other kinds still contribute their files to the
// export, but never a module edge.
bool is_structural(std::string_view kind) { return kind == "CALLS" || kind == "INHERITS" || kind == "IMPORTS_FROM"; }

// Built from the metadata alone: repo "app" and commit "0123456789ab" give "app-01234567.json". A
// missing or non-text field contributes nothing to the name rather than failing.
std::string Snapshot::default_path() const {
    auto text_of = [&](const char* key) -> std::string {
        auto it = meta.find(key);
        return it != meta.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    return fmt::format("{}-{}.json", text_of("repo"), first_chars(text_of("commit"), 8));
}

// Fixes the layout of the sidecar: "_meta", then "files" as an array of paths, then "module_edges"
// as an array of [source, target, kind] triples. Returns the path of the published file.
std::expected<fs::path, std::string> Snapshot::write(const fs::path& out_dir) const {
    if (auto made = common::make_owned_dirs(out_dir); !made)
        return std::unexpected(fmt::format("{} 建立失敗：{}", common::path_text(out_dir), made.error()));
    const fs::path path = out_dir / default_path();
    // Held, and joined without copies: a tree cut short where memory ran out must go without it.
    common::HeldJson doc = Json::object();
    common::HeldJson part = static_cast<const Json&>(meta);
    common::put_json(doc, "_meta", part);
    part = Json(files);
    common::put_json(doc, "files", part);
    common::HeldJson edges = Json::array();
    for (const auto& [s, t, k] : module_edges) {
        common::HeldJson edge = Json::array({s, t, k});
        edges.push_back(std::move(edge));
    }
    common::put_json(doc, "module_edges", edges);
    // A unique temporary and a rename: a reader, or the earlier snapshot of this commit, never
    // sees half a file, and two writers at once cannot interleave.
    if (auto r = common::publish_file(path, common::to_json_indent1(doc)); !r)
        return std::unexpected(fmt::format("{} 寫入失敗：{}", common::path_text(path), r.error()));
    return path;
}

// The node table is asked first; a symbol it lacks is read as a path up to its first "::", so
// "src/a.cpp::f" gives "src/a.cpp", and one without "::" is taken whole. An empty result makes
// export_module_edges drop the edge.
std::optional<std::string> endpoint_rel(std::string_view symbol,
                                        const std::map<std::string, std::string, std::less<>>& node_files,
                                        const fs::path& root) {
    if (auto it = node_files.find(symbol); it != node_files.end()) return common::repo_relative(it->second, root);
    const auto sep = symbol.find("::");
    const std::string_view path = sep == std::string_view::npos ? symbol : symbol.substr(0, sep);
    return common::repo_relative(fs::path(std::string(path)), root);
}

// Works in two passes: nodes become a symbol-to-file map, then each edge is resolved through it.
// The sets remove repeats and leave the output sorted, so it does not depend on row order. A null
// profile means none was loaded for the repository.
std::expected<EdgeExport, std::string> export_module_edges(common::Db& db, std::string_view repo,
                                                           const profile::Profile* profile) {
    const fs::path root = common::resolve(fs::path(repo));
    std::map<std::string, std::string, std::less<>> node_files;
    {
        auto stmt = db.prepare("SELECT symbol, file_path FROM nodes");
        if (!stmt) return std::unexpected(fmt::format("nodes 查詢失敗：{}", stmt.error()));
        while (true) {
            auto row = stmt->step();
            if (!row) return std::unexpected(fmt::format("nodes 讀取失敗：{}", row.error()));
            if (!*row) break;
            if (sqlite3_column_type(stmt->raw(), 0) != SQLITE_TEXT || sqlite3_column_type(stmt->raw(), 1) != SQLITE_TEXT)
                return std::unexpected(fmt::format("nodes 讀取失敗：{}", "symbol/file_path 非文字"));
            // If a symbol has several rows, the last one read decides its file.
            node_files.insert_or_assign(stmt->text(0), stmt->text(1));
        }
    }

    EdgeExport out;
    std::set<std::string> files;
    std::set<ModuleEdge> module_edges;
    {
        auto stmt = db.prepare("SELECT kind, caller_symbol, callee_symbol FROM edges");
        if (!stmt) return std::unexpected(fmt::format("edges 查詢失敗：{}", stmt.error()));
        while (true) {
            auto row = stmt->step();
            if (!row) return std::unexpected(fmt::format("edges 讀取失敗：{}", row.error()));
            if (!*row) break;
            for (int c = 0; c < 3; ++c)
                if (sqlite3_column_type(stmt->raw(), c) != SQLITE_TEXT)
                    return std::unexpected(fmt::format("edges 讀取失敗：{}", "kind/caller/callee 非文字"));
            const std::string kind = stmt->text(0);
            const bool structural = is_structural(kind);
            // Counted before the endpoints are resolved, so run can tell a graph with no
            // structural edges from one whose structural edges were all dropped.
            if (structural) ++out.structural_edges;
            auto src = endpoint_rel(stmt->text_view(1), node_files, root);
            auto dst = endpoint_rel(stmt->text_view(2), node_files, root);
            // Both ends must resolve and survive the profile's exclusions; an edge with one bad
            // end adds neither file.
            if (!src || !dst) continue;
            if (profile::is_excluded(*src, profile) || profile::is_excluded(*dst, profile)) continue;
            // Files are recorded before the structural test, so a file joined only by other kinds
            // of edge is still listed.
            files.insert(*src);
            files.insert(*dst);
            if (!structural) continue;
            std::string sm = profile::module_of(*src, profile), tm = profile::module_of(*dst, profile);
            // Edges inside one module say nothing about module structure and are left out;
            // repeated crossings of the same kind collapse into one entry.
            if (sm != tm) module_edges.emplace(std::move(sm), std::move(tm), kind);
        }
    }
    {
        auto stmt = db.prepare("SELECT COUNT(*) FROM edges");
        if (!stmt) return std::unexpected(fmt::format("edges 計數失敗：{}", stmt.error()));
        auto row = stmt->step();
        // COUNT(*) yields a row even for an empty table, so a missing row is treated as a failure,
        // not as zero.
        if (!row || !*row) return std::unexpected(fmt::format("edges 計數失敗：{}", row ? db.errmsg() : row.error()));
        // Covers every row, including the edges dropped above. It reaches the metadata, where run
        // reads it to explain an empty snapshot.
        out.raw_edges = stmt->int64(0);
    }
    out.files.assign(files.begin(), files.end());
    out.module_edges.assign(module_edges.begin(), module_edges.end());
    return out;
}

// Weighs the evidence in order: the recorded commit, then last_updated, then the database file's
// time. The first usable one decides alone, so a graph built at another commit is stale even if
// last_updated is later than HEAD. No value means no sign of staleness was found.
std::optional<std::string> detect_stale(const MetaMap& meta, const std::optional<std::string>& head,
                                        std::int64_t head_epoch, std::string_view head_time,
                                        const std::optional<std::pair<std::int64_t, std::string>>& db_mtime) {
    if (has_nonempty(meta, "git_head_sha")) {
        const std::string& sha = meta.find("git_head_sha")->second;
        // A value that names no commit is an unknown build commit: stale, and never printed.
        if (head && sha == *head && common::is_object_name(sha)) return std::nullopt;
        return fmt::format("graph sha {} != HEAD {}", common::is_object_name(sha) ? first_chars(sha, 8) : "?",
                           head && !head->empty() ? common::terminal_safe(*head) : "?");
    }
    if (has_nonempty(meta, "last_updated")) {
        const std::string& lu = meta.find("last_updated")->second;
        if (auto t = common::parse_iso_to_epoch(lu)) {
            // The comparison is strict: a graph updated at epoch 1000 for a commit made at 1000 is
            // not stale.
            if (*t < head_epoch)
                return fmt::format("graph last_updated {} < HEAD commit {}", common::terminal_safe(lu),
                                   common::terminal_safe(head_time));
            // Returning here keeps the file time from overruling a readable last_updated; only one
            // that cannot be parsed falls through to it.
            return std::nullopt;
        }
    }
    if (db_mtime && db_mtime->first < head_epoch)
        return fmt::format("graph mtime {} < HEAD commit {}", db_mtime->second, head_time);
    return std::nullopt;
}

// Has a side effect: the data folder's ignore file is written before the path is returned, so call
// it only once there is a snapshot to store. The "snapshots" folder itself is left to
// Snapshot::write.
std::expected<fs::path, std::string> default_out_dir(std::string_view repo) {
    const fs::path root = engine::resolve_repo(repo);
    const fs::path data = root / ".tessary";
    if (auto r = engine::write_data_dir_gitignore(data); !r) return std::unexpected(r.error());
    return data / "snapshots";
}

// Warnings from the database lookup are appended to err before any failure can return, so the
// caller can print them ahead of the error. Nothing here writes the sidecar.
std::expected<Snapshot, std::string> build_snapshot(std::string_view repo, const std::optional<std::string>& label,
                                                    std::string& err) {
    const fs::path root = common::resolve(fs::path(repo));
    const std::string root_text = common::path_text(root);

    auto found = graph_db::consumer_db(root_text);
    for (const auto& w : found.warnings) err += w + "\n";
    if (!found.path)
        return std::unexpected(
            fmt::format("graph.db 不存在（.tessary/graph.db）——先跑 {}", graph_db::graph_build_hint(root_text)));
    const fs::path db_path = *found.path;

    {
        // Given a subfolder, git would answer for the enclosing repository and the snapshot would
        // carry that one's commit. The paths are compared as plain text, which is why root is
        // resolved first.
        auto top = common::run_git({"-C", root_text, "rev-parse", "--show-toplevel"});
        if (!top) return std::unexpected(fmt::format("git rev-parse --show-toplevel 執行失敗：{}", top.error()));
        if (!top->success()) return std::unexpected(fmt::format("git rev-parse --show-toplevel 失敗：{}", git_err(*top)));
        const std::string level(common::trim(common::lossy_utf8(top->out)));
        if (level != root_text)
            return std::unexpected(fmt::format(
                "--repo 指到 {} 但 git root 是 {}——commit 錨定會錯植外層 repo；--repo 須指 repo 根", root_text, level));
    }

    MetaMap meta;
    // Two attempts at most: the first incomplete read waits a second, the second one fails. Either
    // git_head_sha or last_updated is enough to go on, and a failure to open or read returns at
    // once without a retry.
    for (int attempt = 0;; ++attempt) {
        auto db = common::connect_ro(db_path);
        if (!db) return std::unexpected(db.error());
        auto m = read_metadata(*db, db_path);
        if (!m) return std::unexpected(m.error());
        if (has_nonempty(*m, "git_head_sha") || has_nonempty(*m, "last_updated")) {
            meta = std::move(*m);
            break;
        }
        if (attempt == 1)
            return std::unexpected(fmt::format("metadata 不完整（build 進行中？）：{}——稍後重跑或 `tessary graph_db build --repo <repo>`",
                                               common::path_text(db_path)));
        // Closed before the wait, so this connection is not held open while a build writes; the
        // next attempt opens a new one.
        db->close();
        // A build may be writing the graph right now; give it a moment.
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }

    auto head = common::git_rev_parse_head(root);
    if (!head) return std::unexpected(head.error());

    std::string head_time;
    {
        // %cI prints the committer date in strict ISO 8601 form, which is parsed below into the
        // epoch that detect_stale compares.
        auto log = common::run_git({"-C", root_text, "log", "-1", "--format=%cI"});
        if (!log) return std::unexpected(fmt::format("git log 執行失敗：{}", log.error()));
        if (!log->success()) return std::unexpected(fmt::format("git log -1 --format=%cI 失敗：{}", git_err(*log)));
        head_time = std::string(common::trim(common::lossy_utf8(log->out)));
    }
    auto head_epoch = common::parse_iso_to_epoch(head_time);
    if (!head_epoch) return std::unexpected(fmt::format("HEAD commit time 解析失敗：{}", head_time));

    struct stat st;
    if (::stat(db_path.c_str(), &st) != 0)
        return std::unexpected(fmt::format("stat 失敗 {}: {}", common::path_text(db_path), std::strerror(errno)));
    // An out-of-range nanosecond part becomes zero; it affects only the printed time, since
    // staleness compares whole seconds.
    const std::int64_t nanos = st.st_mtim.tv_nsec >= 0 && st.st_mtim.tv_nsec <= 0xFFFFFFFFLL ? st.st_mtim.tv_nsec : 0;
    const std::pair<std::int64_t, std::string> mtime{st.st_mtim.tv_sec,
                                                     common::local_epoch_to_iso_auto(st.st_mtim.tv_sec, nanos)};
    // The verdict is data, not an error: it goes into the header as "stale" and the export carries
    // on.
    auto stale = detect_stale(meta, *head, *head_epoch, head_time, mtime);

    // Taken before the export and checked after it, so that one snapshot does not mix rows from
    // two builds. Keep both the profile load and the export between the two calls.
    auto start_ns = common::db_mtime_ns(db_path);
    if (!start_ns) return std::unexpected(start_ns.error());
    auto prof = profile::load_profile(root);
    if (!prof) return std::unexpected(prof.error());

    // Starts as an error only because the type needs a value before the block assigns the real
    // one. The block ends the connection before the unchanged check runs.
    std::expected<EdgeExport, std::string> exported = std::unexpected(std::string());
    {
        auto db = common::connect_ro(db_path);
        if (!db) return std::unexpected(db.error());
        exported = export_module_edges(*db, root_text, *prof ? &**prof : nullptr);
    }
    if (!exported) return std::unexpected(exported.error());
    if (auto r = common::assert_db_unchanged(db_path, *start_ns); !r) return std::unexpected(r.error());

    // default_path needs "repo" and "commit" in this header. Neither is set below, so both have to
    // come from make_meta.
    auto header = common::make_meta(kTool, root, *head, {});
    if (!header) return std::unexpected(header.error());
    const common::JsonRelease release_header(*header);
    (*header)["label"] = label ? Json(*label) : Json(nullptr);
    (*header)["stale"] = stale ? Json(*stale) : Json(nullptr);
    (*header)["qgx_last_updated"] = opt_text(meta, "last_updated");
    (*header)["qgx_last_build_type"] = opt_text(meta, "last_build_type");
    (*header)["qgx_raw_edges"] = exported->raw_edges;
    (*header)["files_face"] = "all-kinds";

    Snapshot snap;
    snap.meta = std::move(*header);
    snap.files = std::move(exported->files);
    snap.module_edges = std::move(exported->module_edges);
    // Kept beside the metadata because write does not output it; it serves the warnings in run.
    snap.structural_edges = exported->structural_edges;
    return snap;
}

// The first argument is the subcommand and is skipped without being compared. Bad options exit
// with 2 and a refused snapshot with 1, while a failure to prepare the folder or write the file
// goes through ToolOutput::crash. A stale or empty snapshot only warns and still exits with 0.
ToolOutput run(const std::vector<std::string>& args) {
    if (args.empty()) return ToolOutput::fail("需提供子命令 snapshot");
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    auto outcome = argparse::parse(spec(), rest);
    if (std::holds_alternative<argparse::Help>(outcome)) return ToolOutput::ok(std::string(kHelp));
    if (auto* e = std::get_if<argparse::Error>(&outcome)) return ToolOutput{{}, msg_line("FAIL", e->message), 2};
    const auto& parsed = std::get<argparse::Parsed>(outcome);

    std::string repo;
    // An explicit --repo is not lifted to the git root, so a subfolder given here is refused by
    // build_snapshot. Only the default is moved up to the checkout's top.
    if (auto r = parsed.value("--repo")) {
        repo = common::absolute_repo_text(*r);
    } else {
        // Run from a folder inside the repository, the snapshot is the repository's: the whole
        // checkout is confined before git is asked where it begins.
        repo = common::path_text(common::working_repo(true));
        // A failure here is not reported: repo keeps the working folder, and build_snapshot runs
        // the same query and gives the message.
        auto top = common::run_git({"-C", repo, "rev-parse", "--show-toplevel"});
        if (top && top->success()) {
            const std::string level(common::trim(common::lossy_utf8(top->out)));
            if (!level.empty()) repo = level;
        }
    }

    std::string err;
    auto snap = build_snapshot(repo, parsed.value("--label"), err);
    if (!snap) return ToolOutput{{}, err + msg_line("FAIL", snap.error()), 1};

    // The data folder is made only for a snapshot that is written: a refused one leaves nothing.
    fs::path out_dir;
    // An explicit folder bypasses default_out_dir, so this branch does not write the data folder's
    // ignore file.
    if (auto o = parsed.value("--out-dir")) {
        out_dir = *o;
    } else {
        auto d = default_out_dir(repo);
        if (!d) return ToolOutput::crash(d.error());
        out_dir = *d;
    }
    auto written = snap->write(out_dir);
    if (!written) return ToolOutput::crash(written.error());

    std::string out;
    if (auto s = snap->meta.find("stale"); s != snap->meta.end() && s->is_string())
        out += fmt::format("[WARN] graph stale: {}——先 `tessary build --repo <repo>` 再 snapshot\n",
                           s->get<std::string>());
    if (snap->files.empty()) {
        std::int64_t raw = 0;
        // The JSON integer may be stored signed or unsigned, so both are read; a missing count, or
        // one above INT64_MAX, becomes 0.
        if (auto r = snap->meta.find("qgx_raw_edges"); r != snap->meta.end() && r->is_number_integer()) {
            if (r->is_number_unsigned()) {
                const auto u = r->get<std::uint64_t>();
                raw = u <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(u) : 0;
            } else {
                raw = r->get<std::int64_t>();
            }
        }
        const std::uint64_t s = snap->structural_edges;
        // Three causes are told apart by the two counts. With raw = 120 and s = 0, no edge was
        // structural; with raw = 0, the graph holds no edges; with raw = 120 and s = 40,
        // structural edges exist but all were dropped by the root or the profile.
        if (raw >= 1 && s == 0)
            out += fmt::format(
                "[WARN] snapshot 空集合（0 files，db raw {} 邊）——結構 kind 匹配 0 邊、raw 全數非結構 kind 且無法解析進 repo root "
                "或被 profile 排除；下游 diff 會誤報無結構變化\n",
                raw);
        else if (raw == 0)
            out += "[WARN] snapshot 空集合（0 files，db 零邊——空 build？）——先 `tessary graph_db build --repo <repo>`；下游 "
                   "diff（delta_tour）會誤報無結構變化\n";
        else
            out += fmt::format(
                "[WARN] snapshot 空集合（0 files，db raw {} 邊）——結構 kind 匹配 {} 邊但全數無法解析進 repo root 或被 profile "
                "排除：graph.db 與 --repo 不同 root？下游 diff（delta_tour）會誤報無結構變化\n",
                raw, s);
    }
    // The file is named after the checkout's own folder.
    const std::string shown = common::terminal_safe(common::path_text(*written));
    out += fmt::format("[OK] snapshot: {} files, {} module edges -> {}\n", snap->files.size(), snap->module_edges.size(),
                       shown);
    out += fmt::format("[LOG] rg '\"module_edges\"' {} | head\n", shown);
    return ToolOutput{std::move(out), {}, 0};
}

}  // namespace tessary::snapshot
