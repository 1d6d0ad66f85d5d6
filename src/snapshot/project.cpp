// The projection pipeline: plan checks, the slot, the overlay tool, its report, the projected
// index and the two query faces.

#include "snapshot/project.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <toml++/toml.h>

#include "core/argparse.h"
#include "core/common.h"
#include "core/exit_status.h"
#include "core/fsutil.h"
#include "core/repo_fs.h"
#include "core/language.h"
#include "core/process.h"
#include "index/build.h"

namespace tessary::project {

namespace {

namespace fs = std::filesystem;

// run drops the last character when it prints this text for an empty argument list, so the string
// must keep ending in exactly one newline.
constexpr std::string_view kHelp =
    "usage: tessary project --repo <repo> --plan <plan.toml> [--json]\n"
    "  --repo REPO     repo whose real index anchors the projection\n"
    "  --plan PLAN     projection plan (planned sources live in <plan dir>/sources/;\n"
    "                  Python .py only — JS/TS planned sources are rejected)\n"
    "  --json          machine-readable report\n";

constexpr std::string_view kOverlayHint =
    "安裝：uv tool install pyloom（Python producer 套件 pyloom，含 pyloom-overlay）——或在 pyloom 原始碼目錄建置後將"
    "其所在目錄加入 PATH";

// Built once on first use and shared by concurrent calls, since initialisation of a function-local
// static is thread-safe. An option whose second field is nullopt, here --json, is a flag that
// takes no value.
const argparse::ArgSpec& spec() {
    static const argparse::ArgSpec s{
        {{"--repo", "REPO", std::nullopt}, {"--plan", "PLAN", std::nullopt}, {"--json", std::nullopt, std::nullopt}},
        {}};
    return s;
}

// The code travels with the text up to run: 2 marks a request that cannot be served as given (bad
// plan, no index, overlay tool absent or failing) and ends as ToolOutput::fail.
Failure usage(std::string text) { return Failure{std::move(text), 2}; }
// Code 1 marks a failure while working on the slot, the report or the indexes; run turns it into
// ToolOutput::crash.
Failure runtime(std::string text) { return Failure{std::move(text), 1}; }

// The name becomes a directory under .tessary/projections, so separators and dots are refused:
// "..", "a/b" and "plan.v2" all fail. Because no slot can contain a dot, a slot directory can't
// collide with a lock file such as ".plan.lock" beside it.
bool valid_slot_name(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Reads an array of tables holding `module` and `name`. A missing key or one that is not an array
// gives an empty list, and an item lacking either string is dropped without an error, so the
// result can be shorter than the array.
std::vector<Entry> entries(const toml::table& top, std::string_view key) {
    std::vector<Entry> out;
    const toml::array* arr = top[key].as_array();
    if (!arr) return out;
    for (const toml::node& item : *arr) {
        const toml::table* t = item.as_table();
        if (!t) continue;
        auto module = (*t)["module"].value<std::string>();
        auto name = (*t)["name"].value<std::string>();
        if (module && name && (*t)["module"].is_string() && (*t)["name"].is_string())
            out.push_back(Entry{std::move(*module), std::move(*name)});
    }
    return out;
}

// The fallback covers both a missing key and a value of another type; a string that is present but
// empty is returned as it is.
std::string text_or(const toml::table& t, std::string_view key, std::string fallback) {
    if (const auto* s = t[key].as_string()) return s->get();
    return fallback;
}

// Two runs of one plan would share its slot: one would wipe the overlay the other still reads,
// and their concatenations could splice a projected index that answers wrongly. A run therefore
// holds the slot alone: a mutex per slot inside this process (the server runs tool calls
// concurrently) and an exclusive lock on a file beside the slot against other processes. A held
// slot is not waited for.
class SlotLock {
public:
    static std::expected<SlotLock, std::string> acquire(const fs::path& root, const fs::path& projections,
                                                        const std::string& stem) {
        std::error_code ec;
        // The directory has to exist before the lock file can be created in it.
        if (auto made = common::make_owned_dirs(root, projections); !made) return std::unexpected(made.error());
        const fs::path lock_path = projections / ("." + stem + ".lock");
        // The mutex is keyed by the resolved path, so two spellings of one repository, say through
        // a link or with "..", meet at the same mutex. If resolving fails, the absolute path
        // stands in.
        fs::path key = fs::weakly_canonical(lock_path, ec);
        if (ec) key = fs::absolute(lock_path, ec);
        std::shared_ptr<std::mutex> mu;
        {
            // The registry keeps its entries for the life of the process, so a later run of the
            // same plan finds the same mutex. registry_mu guards only the lookup and is released
            // before the slot mutex is tried, so runs on different slots don't hold each other up.
            static std::mutex registry_mu;
            static std::map<std::string, std::shared_ptr<std::mutex>> registry;
            std::lock_guard g(registry_mu);
            auto& slot = registry[key.string()];
            if (!slot) slot = std::make_shared<std::mutex>();
            mu = slot;
        }
        const std::string busy = fmt::format(
            "projection slot {} 正被另一個 project 執行佔用——同一 plan 不可並行投影，待其結束後重跑",
            common::path_text(projections / stem));
        // From here each early return also gives the mutex back, because `held` unlocks it on
        // destruction.
        std::unique_lock held(*mu, std::try_to_lock);
        if (!held.owns_lock()) return std::unexpected(busy);
        // O_NOFOLLOW makes the open fail if the lock path itself is a link. O_CLOEXEC keeps the
        // descriptor out of the overlay process; an inherited copy would keep the flock alive for
        // as long as that child ran, even after this side closed its own.
        const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
        if (fd < 0) return std::unexpected(fmt::format("slot 鎖檔 {} 開啟失敗：{}", common::path_text(lock_path),
                                                       std::strerror(errno)));
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            // Saved first because close may overwrite errno, and the value decides between "slot
            // is busy" and a real locking error.
            const int e = errno;
            ::close(fd);
            if (e == EWOULDBLOCK) return std::unexpected(busy);
            return std::unexpected(fmt::format("slot 鎖檔 {} 上鎖失敗：{}", common::path_text(lock_path), std::strerror(e)));
        }
        return SlotLock(fd, std::move(mu), std::move(held));
    }

    // The source is left with -1 so that its destructor closes nothing; otherwise moving the lock
    // out of acquire would drop the file lock at once.
    SlotLock(SlotLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)), mu_(std::move(o.mu_)), held_(std::move(o.held_)) {}
    SlotLock& operator=(SlotLock&&) = delete;
    ~SlotLock() {
        if (fd_ >= 0) ::close(fd_);  // releases the file lock before the mutex
    }

private:
    SlotLock(int fd, std::shared_ptr<std::mutex> mu, std::unique_lock<std::mutex> held)
        : fd_(fd), mu_(std::move(mu)), held_(std::move(held)) {}
    // The open descriptor carries the flock, or -1 once moved from. The lock file itself is left
    // on disk after release.
    int fd_;
    std::shared_ptr<std::mutex> mu_;  // declared before held_: outlives the unlock
    std::unique_lock<std::mutex> held_;
};

// The first four blank-separated parts of a symbol, joined by one blank.
std::string symbol_head(std::string_view symbol) {
    std::vector<std::string_view> parts;
    std::size_t at = 0;
    // "pyrefly python demo 1.0 rest" yields "pyrefly python demo 1.0". A symbol with fewer parts
    // is returned whole, and two blanks in a row count as an empty part between them.
    while (parts.size() < 4 && at <= symbol.size()) {
        const auto sp = symbol.find(' ', at);
        parts.push_back(symbol.substr(at, sp == std::string_view::npos ? std::string_view::npos : sp - at));
        if (sp == std::string_view::npos) break;
        at = sp + 1;
    }
    return fmt::format("{}", fmt::join(parts, " "));
}

// The real index's project must be the plan's: symbols are the join key of the two faces.
std::expected<void, Failure> check_identity(const QueryFace& real, const Report& report) {
    // These views point into `report`, which must outlive the loop. Touched names are tried before
    // claim targets.
    std::vector<std::string_view> names;
    for (const auto& t : report.touched) names.push_back(t.name);
    for (const auto& c : report.claims) names.push_back(c.to_name);
    // The closing blank makes the version match whole: without it, version "1.2" would also accept
    // symbols of "1.20".
    const std::string prefix = fmt::format("pyrefly python {} {} ", report.project, report.version);
    for (auto name : names) {
        const auto defs = engine::find_defs(real.index, engine::Query::parse(name));
        // A name the real index doesn't define, for example one that exists only in the plan, says
        // nothing about identity, so the next one is tried.
        if (defs.empty()) continue;
        const std::string& symbol = defs.begin()->first;
        // The first name with a definition settles the check, by its first symbol alone; later
        // names are not compared.
        if (symbol.starts_with(prefix)) return {};
        return std::unexpected(usage(fmt::format(
            "plan [meta] project/version 與真實 index 前綴不符：plan=\"{} {}\"、index=\"{}\"——project/version "
            "必須等於目標 repo 的 pyproject identity（symbol ID 是 join 鍵，不符則投影邊全部靜默不歸因）\n",
            report.project, report.version, symbol_head(symbol))));
    }
    // With no name found in the real index there is nothing to compare, and the plan passes.
    return {};
}

}  // namespace

// Only a TOML syntax error fails here. Missing or wrongly typed fields fall back to defaults, so
// an empty text parses to a report with graph_rev "unstamped" and empty lists.
std::expected<Report, std::string> parse_report(std::string_view text) {
    toml::table top;
    try {
        top = toml::parse(text);
    } catch (const toml::parse_error& err) {
        const auto& at = err.source().begin;
        return std::unexpected(fmt::format("{} (line {}, column {})", err.description(), at.line, at.column));
    }
    Report r;
    r.graph_rev = text_or(top, "graph_rev", "unstamped");
    r.project = text_or(top, "project", "");
    r.version = text_or(top, "version", "");
    r.touched = entries(top, "touched");
    r.symbols = entries(top, "symbols");
    if (const toml::array* claims = top["claims"].as_array()) {
        for (const toml::node& item : *claims) {
            const toml::table* t = item.as_table();
            if (!t) continue;
            // Unlike touched and symbols, a claim with missing fields is kept, with empty strings
            // in their place.
            Claim c{text_or(*t, "to_module", ""), text_or(*t, "to_name", ""), std::nullopt};
            if (const auto* note = (*t)["note"].as_string()) c.note = note->get();
            r.claims.push_back(std::move(c));
        }
    }
    // A negative or non-integer count is ignored and leaves the field's default; the sign test
    // also keeps the cast from wrapping to a huge number.
    if (const auto* minted = top["minted_edges"].as_integer(); minted && minted->get() >= 0)
        r.minted_edges = static_cast<std::uint64_t>(minted->get());
    if (const toml::array* files = top["overlay_files"].as_array())
        for (const toml::node& item : *files)
            if (const auto* s = item.as_string()) r.overlay_files.insert(s->get());
    return r;
}

std::expected<QueryFace, std::string> load_query_face(const fs::path& index_path) {
    auto loaded = engine::load_index(index_path);
    if (!loaded) return std::unexpected(loaded.error());
    QueryFace face{std::move(*loaded), {}};
    // Spans are computed from the index after it has moved into the face, not from the emptied
    // `loaded`.
    face.spans = engine::fn_spans(face.index).by_file;
    return face;
}

// Walks the tree and appends bare file names without their directories, enough for judging the
// language by name. Equal names from different folders appear twice, and on failure `names` keeps
// what was gathered so far.
std::expected<void, std::string> collect_source_files(const fs::path& dir, std::vector<std::string>& names) {
    auto listed = common::list_dir(dir);
    if (!listed) return std::unexpected(listed.error().message());
    for (const auto& entry : *listed) {
        std::error_code type_ec;
        // An entry whose type can't be read counts as a file, so its name still reaches the
        // language check.
        if (fs::is_directory(entry.path, type_ec)) {
            if (auto r = collect_source_files(entry.path, names); !r) return r;
        } else {
            names.push_back(common::path_text(entry.path.filename()));
        }
    }
    return {};
}

// Works in a fixed order: checks that write nothing, then the slot lock, then wiping and refilling
// the slot, then loading both indexes and evaluating. A new input check belongs before the lock,
// so that a refused request leaves the previous projection in place.
std::expected<std::string, Failure> project_repo(std::string_view repo, std::string_view plan,
                                                 const std::vector<fs::path>& tool_roots, bool json) {
    const fs::path real_index = engine::default_index_path(repo);
    struct stat st{};
    if (::stat(real_index.c_str(), &st) != 0)
        return std::unexpected(usage(fmt::format("真實 index 不存在（{}）——先跑 tessary build --repo {}\n",
                                                 common::path_text(real_index), repo)));

    std::error_code ec;
    const fs::path canonical_plan = fs::canonical(fs::path(plan), ec);
    if (ec) return std::unexpected(usage(fmt::format("plan {} 無效：{}", plan, ec.message())));
    // The stem comes from the resolved path, so a link to a plan uses the slot of the file it
    // points at. Plans with equal stems in different folders share one slot, and the later run
    // replaces the earlier one's files.
    const std::string stem = canonical_plan.stem().string();
    if (stem.empty() || common::lossy_utf8(stem) != stem) return std::unexpected(usage("plan 檔名無 stem"));
    if (!valid_slot_name(stem))
        return std::unexpected(usage(fmt::format(
            "plan 檔名 stem 非法：{}（僅 A-Za-z0-9_-，作為 projection slot 目錄名）", stem)));

    fs::path plan_dir = canonical_plan.parent_path();
    if (plan_dir.empty()) plan_dir = ".";
    const fs::path sources = plan_dir / "sources";
    if (!fs::is_directory(sources, ec))
        return std::unexpected(usage(fmt::format("planned sources 目錄不存在：{}（plan 同層 sources/ 放假想 .py）",
                                                 common::path_text(sources))));
    std::vector<std::string> names;
    if (auto r = collect_source_files(sources, names); !r)
        return std::unexpected(usage(fmt::format("讀 {} 失敗：{}", common::path_text(sources), r.error())));
    std::vector<std::string_view> js_ts;
    for (const auto& n : names) {
        const auto lang = language::LanguageFace::from_path(fs::path(n));
        if (lang && (*lang == language::LanguageFace::JavaScript || *lang == language::LanguageFace::TypeScript))
            js_ts.push_back(n);
    }
    if (!js_ts.empty()) {
        // Caps the message at three names: five offending files still list only the first three.
        js_ts.resize(std::min<std::size_t>(js_ts.size(), 3));
        return std::unexpected(usage(fmt::format(
            "project overlay 目前僅支援 Python/pyrefly 符號鑄造——planned sources 含 JS/TS 檔（{}）；本弧新增的是 JS/TS "
            "實圖攝取，非 JS/TS 假想投影（計畫中來源請僅 .py）",
            fmt::join(js_ts, "、"))));
    }

    const fs::path root(std::string{repo});
    const fs::path projections = root / ".tessary" / "projections";
    const fs::path slot = projections / stem;
    // Nothing is read, deleted or written through a link the repository may have committed.
    for (const auto& owned : {real_index, slot})
        if (auto ok = common::check_owned(root, owned); !ok) return std::unexpected(usage(ok.error()));
    // Held in a local until the function returns, so it covers the wipe, the overlay run, the
    // concatenation, both loads and evaluate.
    auto lock = SlotLock::acquire(root, projections, stem);
    if (!lock) return std::unexpected(runtime(lock.error()));

    // Starting from an empty slot means a report or overlay found later can't be left over from an
    // earlier run. The lock file lies beside the slot, so the wipe doesn't remove it while it is
    // held.
    if (auto gone = common::remove_owned(root, slot); !gone)
        return std::unexpected(runtime(fmt::format("清 slot 失敗：{}", gone.error())));
    if (auto made = common::make_owned_dirs(root, slot); !made)
        return std::unexpected(runtime(fmt::format("建 slot 失敗：{}", made.error())));

    auto tool = common::resolve_tool("pyloom-overlay", common::sort_tool_dirs(root, tool_roots), kOverlayHint);
    if (!tool) return std::unexpected(usage(tool.error() + "\n"));
    const fs::path overlay = slot / "overlay.scip";
    const fs::path report_path = slot / "overlay-report.toml";
    common::ProcessOptions options;
    options.env_set.emplace_back("PATH", common::system_path_value(root));
    auto ran = common::run_process(tool->string(), {"--plan", canonical_plan.string(), "--sources", sources.string(),
                                                    "--out", overlay.string(), "--report", report_path.string()},
                                   options);
    if (!ran)
        return std::unexpected(usage(fmt::format("spawn {} 失敗：{}", common::path_text(*tool), ran.error())));
    // The tool's own stderr is passed on, as it is the only account of why the plan was rejected.
    if (!ran->success())
        return std::unexpected(usage(fmt::format("pyloom-overlay 失敗（{}）：\n{}", common::describe_exit(*ran),
                                                 common::lossy_utf8(ran->err))));

    auto report_text = common::read_regular_file(report_path, common::kManifestLimit);
    if (!report_text) return std::unexpected(runtime(fmt::format("讀 report 失敗：{}", report_text.error())));
    auto report = parse_report(*report_text);
    if (!report) return std::unexpected(runtime(fmt::format("overlay report parse 失敗：{}", report.error())));

    const fs::path projected_index = slot / "index.scip";
    // The overlay is joined to a copy, so the repository's real index stays unchanged and can
    // serve as the baseline face below.
    fs::copy_file(real_index, projected_index, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(runtime(fmt::format("複製真實 index 失敗：{}", ec.message())));
    if (auto c = build::concat_scip(projected_index, overlay); !c) return std::unexpected(runtime(c.error()));

    auto real = load_query_face(real_index);
    if (!real) return std::unexpected(runtime(real.error()));
    auto projected = load_query_face(projected_index);
    if (!projected) return std::unexpected(runtime(projected.error()));

    // Must come before evaluate: with a different project or version the overlay's symbols would
    // not join with the real ones, and the result would lack edges without any error.
    if (auto id = check_identity(*real, *report); !id) return std::unexpected(id.error());
    return evaluate(*real, *projected, *report, slot, real_index, json);
}

ToolOutput run(const std::vector<std::string>& args) {
    if (args.empty()) return ToolOutput::fail(kHelp.substr(0, kHelp.size() - 1));
    // The first argument is the command word itself and is skipped; the emptiness test above makes
    // subspan(1) valid.
    const auto outcome = argparse::parse(spec(), std::span(args).subspan(1));
    if (std::holds_alternative<argparse::Help>(outcome)) return ToolOutput::ok(std::string(kHelp));
    if (const auto* err = std::get_if<argparse::Error>(&outcome)) return ToolOutput::fail(err->message);
    const auto& parsed = std::get<argparse::Parsed>(outcome);
    const bool json = parsed.has("--json");
    auto repo = argparse::required(parsed.options, "--repo");
    if (!repo) return ToolOutput::fail(repo.error());
    auto plan = argparse::required(parsed.options, "--plan");
    if (!plan) return ToolOutput::fail(plan.error());
    auto result = project_repo(common::absolute_repo_text(*repo), *plan, build::producer_roots(), json);
    if (!result) {
        const std::string message = fmt::format("project: {}", result.error().text);
        // Only code 1 becomes a crash; usage failures, code 2, are reported the same way as
        // argument errors.
        return result.error().code == 1 ? ToolOutput::crash(message) : ToolOutput::fail(message);
    }
    return ToolOutput::ok(std::move(*result));
}

}  // namespace tessary::project
