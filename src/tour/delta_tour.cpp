// Delta-review tours: git facts of a commit range and the assembly of the tour document.

#include "tour/delta_tour.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "core/common.h"
#include "core/process.h"
#include "core/profile.h"
#include "tour/tour.h"

namespace tessary::delta_tour {

namespace fs = std::filesystem;

namespace {

// Diff options that keep user configuration (external diff drivers, colour) away from the text
// the parsers read.
const std::vector<std::string> kDiffGuards{"--no-ext-diff", "--no-color"};

// Captures where a hunk starts on the new side: "@@ -10,2 +12,3 @@" gives 12. The (?m) lets ^
// match at every line of the diff.
const RE2& hunk_re() {
    static const RE2 re(fmt::format("(?m)^@@ -{0}+(?:,{0}+)? \\+({0}+)", tour::kDigit));
    return re;
}

// The keyword must be the first word of the line and end there or at a character that cannot
// continue a name, so "def" does not match "define" and "func" does not match "function".
const RE2& decl_re() {
    static const RE2 re(fmt::format(
        "^{0}*(?:async{0}+def|def|class|fn|struct|enum|impl|trait|mod|func|type|interface)(?:$|[^\\pL\\pM\\pN\\p{{Pc}}])",
        tour::kSpace));
    return re;
}

// Splits git's -z output: "M\0a.py\0" gives "M" and "a.py". Empty pieces are dropped, so every
// piece has a first character, which range_status reads without checking.
std::vector<std::string> nul_pieces(std::string_view bytes) {
    const std::string text = common::lossy_utf8(bytes);
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t nul = text.find('\0', start);
        const std::size_t end = nul == std::string::npos ? text.size() : nul;
        if (end > start) out.emplace_back(text.substr(start, end - start));
        if (nul == std::string::npos) break;
        start = nul + 1;
    }
    return out;
}

// Puts the guards right after the subcommand, so `head` must not be empty. Callers end `head` with
// --end-of-options, which leaves the commits and paths of `tail` behind it.
std::vector<std::string> with_guards(std::vector<std::string> head, std::initializer_list<std::string> tail) {
    head.insert(head.begin() + 1, kDiffGuards.begin(), kDiffGuards.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

std::optional<std::int64_t> parse_i64(std::string_view s) {
    // from_chars does not accept a plus sign, so one is removed by hand. The whole text must then
    // be a number in range; a lone "+" and an overflowing value both give nothing.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

// The file's lines at a commit, or none when git cannot show it as UTF-8 text.
std::optional<std::string> show_at(const std::string& repo, const std::string& after, const std::string& path) {
    auto r = common::run_git({"-C", repo, "show", "--end-of-options", after + ":" + path});
    if (!r || !r->success()) return std::nullopt;
    // The lossy conversion equals its input only when nothing had to be replaced, which makes this
    // a test for valid UTF-8.
    if (common::lossy_utf8(r->out) != r->out) return std::nullopt;
    return std::move(r->out);
}

}  // namespace

// Accepts hexadecimal ids from a 7-digit abbreviation up to the 64 digits of a SHA-256 id. Branch
// names and forms such as HEAD~1 are refused.
bool is_commit_id(std::string_view text) {
    if (text.size() < 7 || text.size() > 64) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}


std::string list_form(const std::vector<std::string>& args) {
    std::string out = "[";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) out += ", ";
        out += debug_quote(args[i]);
    }
    return out + "]";
}

// Returns standard output as raw bytes, NULs included, so callers convert it themselves. A git
// that could not be run and a git that reported failure give different messages; the second
// carries git's own error text.
std::expected<std::string, std::string> git_bytes(const std::string& repo, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"-C", repo};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = common::run_git(argv);
    if (!r) return std::unexpected(fmt::format("git {} 執行失敗：{}", list_form(args), r.error()));
    if (!r->success())
        return std::unexpected(fmt::format("git {} 失敗：{}", list_form(args),
                                           common::trim_end(common::lossy_utf8(r->err))));
    return std::move(r->out);
}

std::expected<RangeStatus, std::string> range_status(const std::string& repo, const std::string& before,
                                                     const std::string& after) {
    auto out = git_bytes(repo, with_guards({"diff", "--name-status", "-z", "--end-of-options"}, {before, after}));
    if (!out) return std::unexpected(out.error());
    RangeStatus rs;
    // The three statuses exist even for an empty range, so a reader finds a list for each.
    rs.by_status = {{"A", {}}, {"M", {}}, {"D", {}}};
    const auto pieces = nul_pieces(*out);
    std::size_t i = 0;
    while (i < pieces.size()) {
        // Only the first letter counts, because renames and copies carry a similarity score, as in
        // R087.
        const char kind = pieces[i][0];
        const bool two = kind == 'R' || kind == 'C';
        // A status without all its paths at the end of the output is dropped.
        if (i + (two ? 2 : 1) >= pieces.size()) break;
        // Renames are keyed by the new path: "R100", "old.py", "new.py" stores old.py under new.py
        // and moves on by three pieces. A copy counts as an added file under its new path, and a
        // status other than these four letters counts as modified.
        if (kind == 'R') rs.renames[pieces[i + 2]] = pieces[i + 1];
        else if (kind == 'C') rs.by_status["A"].push_back(pieces[i + 2]);
        else if (kind == 'A') rs.by_status["A"].push_back(pieces[i + 1]);
        else if (kind == 'D') rs.by_status["D"].push_back(pieces[i + 1]);
        else rs.by_status["M"].push_back(pieces[i + 1]);
        i += two ? 3 : 2;
    }
    return rs;
}

// Maps each added or modified path to the line where its change begins, running one git diff per
// file. The first git failure ends the whole call with its error.
std::expected<std::map<std::string, std::int64_t, std::less<>>, std::string> first_change_lines(
    const std::string& repo, const std::string& before, const std::string& after) {
    // The AM filter leaves only records of one status and one path, which is what lets the loop
    // below step by two.
    auto list = git_bytes(
        repo, with_guards({"diff", "--name-status", "-z", "--diff-filter=AM", "--end-of-options"}, {before, after}));
    if (!list) return std::unexpected(list.error());
    const auto pieces = nul_pieces(*list);
    std::map<std::string, std::int64_t, std::less<>> lines;
    for (std::size_t i = 0; i + 1 < pieces.size(); i += 2) {
        const std::string& path = pieces[i + 1];
        // With no context lines the hunk header names the change itself; the usual context would
        // start the hunk up to three lines earlier. The "--" keeps the path from being read as a
        // revision.
        auto diff =
            git_bytes(repo, with_guards({"diff", "--unified=0", "--end-of-options"}, {before, after, "--", path}));
        if (!diff) return std::unexpected(diff.error());
        const std::string text = common::lossy_utf8(*diff);
        re2::StringPiece input(text), start;
        std::optional<std::int64_t> line;
        while (RE2::FindAndConsume(&input, hunk_re(), &start)) {
            auto v = parse_i64(std::string_view(start.data(), start.size()));
            // Deleting lines at the top of a file gives "+0,0", which is no line to anchor to, so
            // the next hunk is tried.
            if (v && *v > 0) {
                line = v;
                break;
            }
        }
        if (!line && !tour::trim_ws(text).empty()) line = 1;
        if (line) lines[path] = *line;
    }
    return lines;
}

// Subjects only enrich a step's description, so a failing git log gives an empty list and does not
// stop the tour.
std::vector<std::string> file_subjects(const std::string& repo, const std::string& before, const std::string& after,
                                       const std::string& path) {
    auto out = git_bytes(repo, {"log", "--format=%s", "--end-of-options", before + ".." + after, "--", path});
    std::vector<std::string> subjects;
    if (!out) return subjects;
    const std::string text = common::lossy_utf8(*out);
    for (auto line : tour::split_lines(text))
        if (!tour::trim_ws(line).empty()) subjects.emplace_back(line);
    return subjects;
}

// Gives the 1-based line of the first declaration in the file at the after commit. Other file
// types, content that cannot be shown and files without a matching line all give 1.
std::int64_t new_file_anchor(const std::string& repo, const std::string& after, const std::string& path) {
    std::string lower = path;
    // Lowered only to compare extensions, so "Main.PY" counts as source; git still gets the path
    // as written. The unsigned char parameter keeps bytes above 127 from reaching tolower as
    // negative values.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static constexpr std::string_view kSource[] = {".py", ".rs", ".ts", ".tsx", ".js",
                                                   ".go", ".java", ".c", ".h", ".cpp"};
    if (std::none_of(std::begin(kSource), std::end(kSource), [&](std::string_view e) { return lower.ends_with(e); }))
        return 1;
    auto content = show_at(repo, after, path);
    if (!content) return 1;
    std::int64_t n = 0;
    for (auto line : tour::split_lines(*content)) {
        // Counted before the test, so the first line is number 1.
        ++n;
        if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), decl_re())) return n;
    }
    return 1;
}

// --- assembly ----------------------------------------------------------------------------------

namespace {

// A missing key, a value that is not a string and a non-object all give an empty string. For the
// commit ids this means the id check in build_tour reports them.
std::string text_field(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return {};
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Items that are not strings are skipped, and anything other than an array under the key gives an
// empty list.
std::vector<std::string> texts_of(const Json& obj, std::string_view key) {
    std::vector<std::string> out;
    if (!obj.is_object()) return out;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_array()) return out;
    for (const auto& v : *it)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

// No object check is needed: find on another JSON type returns end(), which counts as 0.
std::size_t list_len(const Json& obj, std::string_view key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_array() ? it->size() : 0;
}

std::string joined(const std::vector<std::string>& items) {
    if (items.empty()) return "無";
    return fmt::format("{}", fmt::join(items, ", "));
}

std::string short_commit(const std::string& c) { return std::string(tour::first_chars(c, 8)); }

// The pattern of one line of a file at the after commit; the file's lines are read once a call.
class Anchors {
public:
    Anchors(const std::string& repo, const std::string& after) : repo_(repo), after_(after) {}

    std::optional<std::string> pattern(const std::string& path, std::int64_t line) {
        auto it = cache_.find(path);
        // A failed read is stored as well, so git is asked only once for a file it cannot show.
        if (it == cache_.end()) it = cache_.emplace(path, show_at(repo_, after_, path)).first;
        if (!it->second) return std::nullopt;
        const auto lines = tour::split_lines(*it->second);
        if (line < 1 || static_cast<std::size_t>(line) > lines.size()) return std::nullopt;
        const std::string_view text = lines[static_cast<std::size_t>(line) - 1];
        // A blank line has no text to recognise it by, so no pattern is made.
        if (tour::trim_ws(text).empty()) return std::nullopt;
        return common::anchor_pattern(text);
    }

private:
    // References, not copies: both strings have to outlive the object, as the locals and
    // parameters of build_tour do.
    const std::string& repo_;
    const std::string& after_;
    std::map<std::string, std::optional<std::string>, std::less<>> cache_;
};

// The tour's trees are held while they are put together, and joined without copies: a tree cut
// short where memory ran out must go without needing memory (nlohmann's teardown needs some).
common::HeldJson make_step(const std::string& file, std::int64_t line, const std::string& title,
                           const std::string& description, const std::optional<std::string>& pattern) {
    common::HeldJson step = Json::object();
    step["file"] = file;
    step["line"] = line;
    step["title"] = title;
    step["description"] = description;
    // The key is left out when there is no pattern, so the step has its line number alone.
    if (pattern) step["pattern"] = *pattern;
    return step;
}

void put(Json& into, const char* key, Json value) {
    common::HeldJson held = std::move(value);
    common::put_json(into, key, held);
}

// The member `key` of the transition value, read in place (a copy cut short where memory ran out
// would go with nlohmann's teardown); null when there is none.
const Json& member_of(const Json& transition, const char* key) {
    // Static, so the returned reference stays valid after the call when the key is absent.
    static const Json kAbsent;
    const auto it = transition.find(key);
    return it != transition.end() ? *it : kAbsent;
}

// `dir` / `name` made from their texts: a path appended to in place is left broken when memory
// runs out half way (its teardown then faults), where a path made anew is simply not made.
fs::path joined_path(const std::string& dir, std::string_view name) {
    // Unlike the path operator /, an absolute `name` does not replace `dir` here; the caller tests
    // for an absolute path first. The slash is added only where one is missing, and an empty `dir`
    // gives the name alone.
    std::string text = dir;
    if (!text.empty() && text.back() != '/') text += '/';
    text += name;
    return fs::path(std::move(text));
}

// Tells whether a changed file gets into the tour. Paths excluded by the profile are left out, and
// so are those below .kanban/ and .tours/, so regenerated tours do not become steps of a new one.
bool kept(const std::string& path, const profile::Profile* prof) {
    return !profile::is_excluded(path, prof) && !path.starts_with(".kanban/") && !path.starts_with(".tours/");
}

}  // namespace

// Reads the commits from the transition, collects the git facts, decides how far the claims can be
// trusted, and then lays out the steps: an overview, one step per added, renamed or modified file,
// and one for all deletions. Text is appended to `warnings`, so what the caller already put there
// stays.
std::expected<common::HeldJson, std::string> build_tour(const Json& transition, const std::string& repo,
                                                        const std::optional<std::string>& ep, std::string_view task,
                                                        std::string& warnings) {
    auto loaded = profile::load_profile(repo);
    if (!loaded) return std::unexpected(loaded.error());
    // Points into `loaded`, which lives until the function returns; null when the repository has
    // no profile.
    const profile::Profile* prof = *loaded ? &**loaded : nullptr;

    const Json& meta = member_of(transition, "_meta");
    const std::string before = text_field(meta, "before");
    const std::string after = text_field(meta, "after");
    // Both ids come from the input document, so they are checked before any git command receives
    // them.
    for (const auto& [side, commit] : {std::pair{"before", &before}, std::pair{"after", &after}})
        if (!is_commit_id(*commit))
            return std::unexpected(fmt::format("{} commit 須為 7–64 位十六進位 object id（收到：{}）", side,
                                               debug_quote(*commit)));

    auto status = range_status(repo, before, after);
    if (!status) return std::unexpected(status.error());
    auto first_lines = first_change_lines(repo, before, after);
    if (!first_lines) return std::unexpected(first_lines.error());

    // The claim state.
    enum class Claims { compared, not_compared, no_ep } state = Claims::no_ep;
    std::string reason;
    const Json& claims = member_of(transition, "ep_claims");
    const auto hit = texts_of(claims, "claimed_and_changed");
    const auto unclaimed = texts_of(claims, "changed_not_claimed");
    const auto untouched = texts_of(claims, "claimed_not_changed");
    // Without the key no claims were supplied and the state stays no_ep; the key's presence leads
    // to one of the other two states.
    if (transition.contains("ep_claims")) {
        const bool none = claims.is_object() && claims.contains("claims_none") && claims["claims_none"] == true;
        if (none) {
            state = Claims::not_compared;
            reason = prof == nullptr ? "profile 未載入——--repo 未指到含 .tessary.toml 的 checkout"
                                     : "EP 內無 profile 前綴路徑 mention（相對路徑需可解析至前綴下）";
        } else if (hit.empty() && !unclaimed.empty()) {
            // Changed modules with not a single hit suggest that matching failed, so marking every
            // step as unclaimed would mislead. One unclaimed module is enough to get here; when
            // both lists are empty the state is compared.
            state = Claims::not_compared;
            reason = "宣稱對照 0 命中且有多個變更模組——matcher 異常訊號，整塊降級未比對";
            warnings += fmt::format("[WARN] {}（步驟不標 ✓/⚠——避免把抽取失效誤呈為「EP 沒提卻變了」）\n", reason);
        } else {
            state = Claims::compared;
        }
    }
    // Used in the texts of the two states without a comparison, where the reader gets the bare
    // list of changed modules to judge from.
    const std::string changed = joined(texts_of(transition, "changed_modules"));
    std::string claims_text;
    switch (state) {
        case Claims::compared:
            claims_text = fmt::format("**宣稱對照**——✓ 命中 ({})：{}；\n⚠ EP 沒提卻變了 ({})：{}；\n✗ 宣稱未動 ({})：{}。",
                                      hit.size(), joined(hit), unclaimed.size(), joined(unclaimed), untouched.size(),
                                      joined(untouched));
            break;
        case Claims::not_compared:
            claims_text = fmt::format("**EP 宣稱對照：未比對**——{}；本 tour 不對步驟標註 ✓/⚠。\n實際變動模組（供判讀）：{}",
                                      reason, changed);
            break;
        case Claims::no_ep:
            claims_text = fmt::format("**EP 宣稱**：NONE（未提供 --ep）。\n實際變動模組（供判讀）：{}", changed);
            break;
    }

    // The changed files.
    std::vector<std::string> added, renamed, modified, deleted;
    for (const auto& p : status->by_status["A"])
        if (kept(p, prof)) added.push_back(p);
    for (const auto& [p, old] : status->renames)
        if (kept(p, prof)) renamed.push_back(p);
    // A path that is also the target of a rename already has its step as renamed and must not get
    // a second one.
    for (const auto& p : status->by_status["M"])
        if (kept(p, prof) && !status->renames.contains(p)) modified.push_back(p);
    for (const auto& p : status->by_status["D"])
        if (kept(p, prof)) deleted.push_back(p);

    std::string warn_text;
    static constexpr std::pair<std::string_view, std::string_view> kWarnings[] = {
        {"degenerate_warning", "⚠️ 退化快照警示——{}\n\n"},
        {"files_face_warning", "⚠️ 跨面 files 警示——{}\n\n"},
        {"generation_warning", "⚠️ 跨 graph 世代警示——{}\n\n"}};
    // The forms vary at run time, which needs fmt::runtime. They are constants of this table, and
    // the document's text goes in only as an argument, so braces inside it are printed as they
    // are.
    for (const auto& [key, form] : kWarnings) {
        auto it = transition.find(key);
        if (it != transition.end() && it->is_string())
            warn_text += fmt::format(fmt::runtime(form), it->get<std::string>());
    }

    const std::string sb = short_commit(before), sa = short_commit(after);
    // The file counts come from the filtered lists and match the steps below; the two edge counts
    // come from the transition's own lists.
    const std::string overview = fmt::format(
        "{}before `{}` → after `{}`：+{}/−{} 模組邊、{} 新檔、{} 改名、{} 修改、{} 刪檔。\n\n{}\n\n"
        "之後每步一個變動檔（修改錨第一個 hunk、新檔錨第一個宣告行）。",
        warn_text, sb, sa, list_len(transition, "added"), list_len(transition, "removed"), added.size(),
        renamed.size(), modified.size(), deleted.size(), claims_text);

    Anchors anchors(repo, after);
    common::HeldJson steps = Json::array();

    std::string overview_file;
    bool overview_anchored = false;
    if (ep) {
        const fs::path joined_ep = fs::path(*ep).is_absolute() ? fs::path(*ep) : joined_path(repo, *ep);
        // Taken only when the file exists; otherwise the overview goes to the first added file,
        // then the first renamed one, then README.md.
        if (tour::exists(joined_ep)) overview_file = common::path_text(joined_ep);
    }
    if (overview_file.empty()) {
        // Marks a file known to be part of the after commit, which is where Anchors reads. The EP
        // file and README.md are not taken from the commit's list, so they get no pattern.
        if (!added.empty()) overview_file = added.front(), overview_anchored = true;
        else if (!renamed.empty()) overview_file = renamed.front(), overview_anchored = true;
        else overview_file = "README.md";
    }
    steps.push_back(make_step(overview_file, 1, fmt::format("弧總覽：{} → {}", sb, sa), overview,
                              overview_anchored ? anchors.pattern(overview_file, 1) : std::nullopt));

    struct ChangeEntry {
        std::string path;
        std::string_view kind;
        std::int64_t line;
    };
    std::vector<ChangeEntry> entries;
    for (const auto& p : added) entries.push_back({p, "＋新檔", new_file_anchor(repo, after, p)});
    // first_change_lines covers only added and modified files, so a renamed file is anchored at
    // its first declaration, like a new one.
    for (const auto& p : renamed) entries.push_back({p, "→改名", new_file_anchor(repo, after, p)});
    for (const auto& p : modified) {
        auto it = first_lines->find(p);
        // The fallback serves paths without an entry, such as a status counted as modified that
        // the AM filter leaves out.
        entries.push_back({p, "M修改", it != first_lines->end() ? it->second : 1});
    }

    const std::set<std::string> hit_set(hit.begin(), hit.end()), unclaimed_set(unclaimed.begin(), unclaimed.end());
    for (const auto& e : entries) {
        const std::string module = profile::module_of(e.path, prof);
        std::string_view mark;
        // The mark stays empty in the other states, and also for a module found in neither list;
        // both the description and the title then omit it.
        if (state == Claims::compared) {
            if (hit_set.contains(module)) mark = "✓宣稱命中";
            else if (unclaimed_set.contains(module)) mark = "⚠EP沒提卻變了";
        }
        const auto subjects = file_subjects(repo, before, after, e.path);
        std::string desc = fmt::format("{} · 模組 `{}`", e.path, module);
        if (!mark.empty()) desc += fmt::format(" · {}", mark);
        // at() finds its key, because entries of this kind were built from the keys of `renames`.
        if (e.kind == "→改名") desc += fmt::format("\n改名自 `{}`。", status->renames.at(e.path));
        if (!subjects.empty()) {
            // git log lists the newest commit first, so this is the latest subject in the range;
            // the total follows when there are several.
            desc += fmt::format("\ncommit: {}", subjects.front());
            if (subjects.size() > 1) desc += fmt::format("（range 內共 {} commits）", subjects.size());
        }
        if (e.line > 1) desc += fmt::format("\n\n錨：第 {} 行。", e.line);
        const auto slash = e.path.rfind('/');
        const std::string name = slash == std::string::npos ? e.path : e.path.substr(slash + 1);
        const std::string title =
            fmt::format("{} {}{}", e.kind, name, mark.empty() ? std::string() : fmt::format("（{}）", mark));
        steps.push_back(make_step(e.path, e.line, title, desc, anchors.pattern(e.path, e.line)));
    }

    // Deleted files cannot be opened at the after commit, so they share one closing step that
    // lists them. It is attached to the first deleted path and has no pattern.
    if (!deleted.empty()) {
        std::vector<std::string> items;
        for (const auto& p : deleted) items.push_back("- " + p);
        steps.push_back(make_step(deleted.front(), 1, fmt::format("−刪檔 ×{}（range 內彙總）", deleted.size()),
                                  fmt::format("本弧刪除 {} 檔——無法跳轉，僅清單：\n{}", deleted.size(),
                                              fmt::join(items, "\n")),
                                  std::nullopt));
    }

    common::HeldJson doc = Json::object();
    put(doc, "title", fmt::format("{} 變更導覽", task));
    put(doc, "description", overview);
    common::put_json(doc, "steps", steps);
    // The full id as given in the transition, not the shortened form shown in the texts.
    put(doc, "ref", after);
    return doc;
}

}  // namespace tessary::delta_tour
