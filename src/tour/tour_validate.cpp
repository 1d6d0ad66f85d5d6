/*
 * Checks the tours of a corpus against the repository and turns the findings into one text report
 * with an exit code. run reads the arguments and hands over to validate, which walks the corpus
 * through iter_tours, builds a title index and a path map, and takes each tour through the link,
 * file and anchor checks. Warnings are appended to a shared report string as they arise, while
 * failures travel back as lists, follow the warnings in the report and decide the exit code. One
 * line cache serves the anchor checks of a whole run.
 */
#include "tour/tour_validate.h"

#include <algorithm>
#include <charconv>
#include <span>
#include <variant>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/argparse.h"
#include "core/common.h"
#include "core/common_json.h"
#include "core/pcre.h"
#include "tour/tour_manifest.h"

namespace tessary::tour_validate {

namespace fs = std::filesystem;

namespace {

// Group 1 is the link text and group 2 the target, which must begin with "." and ends at the first
// ")". "[a](./src/x.cpp)" yields "./src/x.cpp", while "[a](src/x.cpp)" does not match at all.
const RE2& file_ref() {
    static const RE2 re(R"(\[([^\]]+)\]\((\.[^\)]+)\))", RE2::Quiet);
    return re;
}

// The "^" keeps a number further along in the title from counting: "01 - Parser" and "#01 -
// Parser" fit, "Parser - 01" does not.
const RE2& ts_key_re() {
    static const RE2 re(fmt::format("^#?{}+{}-", tour::kDigit, tour::kSpace), RE2::Quiet);
    return re;
}

// The tour-link pattern needs look-ahead, which RE2 lacks.
class TourRefPattern {
public:
    // "[see][Parser#3]" gives label "see", target "Parser" and step "3"; "[Parser]" gives a target
    // alone and "[#3]" a step alone. The first look-ahead refuses blank brackets such as "[ ]",
    // and the last one refuses the text part of a Markdown link, because a "(" follows it.
    TourRefPattern() {
        static constexpr std::string_view kPattern = R"((?:\[([^\]]+)\])?\[(?=\s*[^\]\s])([^\]#]+)?(?:#(\d+))?\](?!\())";
        int err = 0;
        PCRE2_SIZE offset = 0;
        // PCRE2_MATCH_INVALID_UTF lets a description with broken UTF-8 be searched instead of
        // failing the match. PCRE2_UCP widens \d and \s to Unicode, so a step group may hold
        // digits other than 0 to 9. If compiling fails, code_ stays null and all() finds nothing.
        code_ = common::pcre_library().compile(reinterpret_cast<PCRE2_SPTR>(kPattern.data()), kPattern.size(),
                                               PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &offset, nullptr);
    }
    ~TourRefPattern() {
        if (code_) common::pcre_library().code_free(code_);
    }
    // The object owns code_ and frees it in its destructor; a copy would free the same pattern
    // twice.
    TourRefPattern(const TourRefPattern&) = delete;
    TourRefPattern& operator=(const TourRefPattern&) = delete;

    std::vector<TourRefMatch> all(std::string_view text) const {
        std::vector<TourRefMatch> out;
        if (!code_) return out;
        // Sized from the pattern, so there is room for the three groups and a successful match
        // never returns 0. One block serves the whole loop and is overwritten by each match.
        pcre2_match_data* md = common::pcre_library().match_data_create_from_pattern(code_, nullptr);
        if (!md) return out;
        const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
        PCRE2_SIZE at = 0;
        while (at <= text.size()) {
            const int rc = common::pcre_library().match(code_, subject, text.size(), at, 0, md, nullptr);
            if (rc < 0) break;  // no further match, or the engine gave up: keep what was found
            const PCRE2_SIZE* ov = common::pcre_library().get_ovector_pointer(md);
            // rc is one more than the highest group that took part, so a group from rc up has no
            // value, and a skipped lower one is marked PCRE2_UNSET. For "[Parser]" rc is 3: group
            // 1 is unset, group 2 is "Parser" and group 3 lies beyond rc.
            auto group = [&](int g) -> std::optional<std::string> {
                if (g >= rc || ov[2 * g] == PCRE2_UNSET) return std::nullopt;
                return std::string(text.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
            };
            out.push_back({group(1), group(2), group(3)});
            // The next search starts where this match ended, so matches do not overlap. The extra
            // byte after an empty match keeps the loop moving forward.
            at = ov[1] > ov[0] ? ov[1] : ov[1] + 1;
        }
        // Both ways out of the loop, its bound and the break, arrive here; a return from inside
        // the loop would leak the block.
        common::pcre_library().match_data_free(md);
        return out;
    }

private:
    pcre2_code* code_ = nullptr;
};

// Built on first use and then shared. Match data is made anew in each call of all(), so nothing
// carries over from one text to the next.
const TourRefPattern& tour_ref() {
    static const TourRefPattern p;
    return p;
}

// FindAndConsume moves input past each match, which is what ends the loop; input is just a view,
// so the caller's text stays untouched.
std::size_t count_file_links(std::string_view text) {
    std::size_t n = 0;
    re2::StringPiece input(text.data(), text.size());
    while (RE2::FindAndConsume(&input, file_ref())) ++n;
    return n;
}

// Every text these lines quote comes from the tours and the manifest, files of the repository.
std::string step_tag(std::string_view tour_path, std::size_t n) {
    return fmt::format("{} 步{}", common::terminal_safe(tour_path), n);
}

}  // namespace

// A title without the number prefix comes back unchanged, not even trimmed. For "01 - Parser -
// details" the first "-" is at index 3, the rest is " Parser - details", the cut leaves " Parser "
// and trimming gives "Parser".
std::string ts_key(std::string_view title) {
    if (!RE2::PartialMatch(title, ts_key_re())) return std::string(title);
    // The pattern guarantees a "-"; the key runs from it to the next one or to the end.
    const auto first = title.find('-');
    std::string_view rest = title.substr(first + 1);
    // Without a second "-" find returns npos, and substr then keeps the whole rest.
    rest = rest.substr(0, rest.find('-'));
    return std::string(tour::trim_ws(rest));
}

// Tours with the same key gather in one list instead of replacing each other. check_links relies
// on this: a list longer than one marks the key as ambiguous.
KeyIndex key_index(const std::vector<TourEntry>& tours) {
    KeyIndex index;
    for (const auto& t : tours) index[ts_key(tour::text_of(t.doc, "title"))].push_back(t.path);
    return index;
}

std::vector<TourRefMatch> tour_refs(std::string_view text) { return tour_ref().all(text); }

// The null pointer in the first capture position makes RE2 drop the link text, so target receives
// group 2.
std::vector<std::string> file_link_targets(std::string_view text) {
    std::vector<std::string> out;
    re2::StringPiece input(text.data(), text.size());
    std::string target;
    while (RE2::FindAndConsume(&input, file_ref(), static_cast<void*>(nullptr), &target)) out.push_back(target);
    return out;
}

// The match is unanchored: a pattern without "^" and "$" hits a line that merely contains it.
std::vector<std::size_t> hits(const std::vector<std::string_view>& lines, const std::string& pattern) {
    std::vector<std::size_t> out;
    auto re = tour::compile(pattern);
    if (!re) return out;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (RE2::PartialMatch(lines[i], *re)) out.push_back(i);
    return out;
}

// A link resolves when its trimmed target names exactly one tour. Otherwise the form decides:
// "[x]" may be ordinary bracketed text and gives a warning, while "[a][x]" or "[x#2]" is clearly
// meant as a link and fails.
LinkCheck check_links(std::string_view tour_path, const Json& doc, const KeyIndex& index, const TourMap& tours,
                      std::string& report) {
    LinkCheck result;
    const auto steps = tour::steps_of(doc);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const std::size_t n = i + 1;
        for (const auto& m : tour_refs(tour::text_of(steps[i], "description"))) {
            const std::string key(tour::trim_ws(m.target.value_or("")));
            auto hit = index.find(key);
            if (hit != index.end() && hit->second.size() == 1) {
                // Counted before the step is looked at, so a link whose step is out of range
                // appears both in the links total and among the failures.
                ++result.resolved;
                if (!m.step) continue;
                std::uint64_t wanted = 0;
                const std::string& digits = *m.step;
                auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), wanted);
                if (ec != std::errc() || end != digits.data() + digits.size()) continue;
                // Stays 0 when the tour is indexed but absent from the path map; any step from 1
                // up is then out of range.
                std::size_t available = 0;
                if (auto named = tours.find(hit->second.front()); named != tours.end())
                    available = tour::steps_of(*named->second).size();
                // Steps are numbered from 1, so the count is also the last valid number: with 5
                // steps, #5 passes and #6 fails.
                if (wanted > available)
                    result.fails.push_back(fmt::format("[FAIL] {} 步號越界: {}#{}", step_tag(tour_path, n),
                                                       common::terminal_safe(tour::first_chars(key, 40)),
                                                       common::terminal_safe(digits)));
            } else if (!m.label && !m.step) {
                report += fmt::format("[WARN] {} 單括號非 link 文字: [{}]\n", step_tag(tour_path, n),
                                      common::terminal_safe(tour::first_chars(key, 36)));
            } else {
                result.fails.push_back(fmt::format("[FAIL] {} tour link 無/歧義目標: {}", step_tag(tour_path, n),
                                                   common::terminal_safe(tour::first_chars(key, 40))));
            }
        }
    }
    return result;
}

// Targets are resolved from the repository root, not from the folder of the tour that holds the
// link.
FailList check_files(std::string_view tour_path, const Json& doc, const fs::path& repo) {
    FailList fails;
    const auto steps = tour::steps_of(doc);
    for (std::size_t i = 0; i < steps.size(); ++i)
        for (const auto& target : file_link_targets(tour::text_of(steps[i], "description")))
            if (!tour::exists(repo / target))
                fails.push_back(fmt::format("[FAIL] {} file link 路徑不存在: {}", step_tag(tour_path, i + 1),
                                            common::terminal_safe(target)));
    return fails;
}

FailList check_anchors(std::string_view tour_path, const Json& doc, const fs::path& repo, std::string& report) {
    tour::LineCache cache(repo);
    return check_anchors(tour_path, doc, repo, report, cache);
}

// An anchor is a step's file, line and pattern together. A match on the stated line is silent, a
// match elsewhere gives a warning naming the nearest line, and no match or a missing file is a
// failure.
FailList check_anchors(std::string_view tour_path, const Json& doc, const fs::path& repo, std::string& report,
                       tour::LineCache& cache) {
    static const std::vector<std::string_view> kUnreadable{std::string_view()};
    FailList fails;
    const auto steps = tour::steps_of(doc);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Json& step = steps[i];
        const std::string_view file = tour::text_of(step, "file");
        const std::string pattern(tour::text_of(step, "pattern"));
        const auto line = tour::line_of(step);
        // A step lacking one of the three parts has no anchor to verify and passes without a
        // message.
        if (!line || file.empty() || pattern.empty()) continue;
        const std::string tag = step_tag(tour_path, i + 1);
        const fs::path target = repo / file;
        if (!tour::exists(target)) {
            fails.push_back(fmt::format("[FAIL] {} 錨檔不存在: {}", tag, common::terminal_safe(file)));
            continue;
        }
        // An unreadable file counts as one empty line.
        const auto source = cache.get(target);
        const auto& lines = source ? source->lines : kUnreadable;
        auto re = tour::compile(pattern);
        if (re && *line >= 1 && static_cast<std::uint64_t>(*line) <= lines.size() &&
            RE2::PartialMatch(lines[static_cast<std::size_t>(*line - 1)], *re))
            continue;
        const auto found = hits(lines, pattern);
        if (found.empty()) {
            fails.push_back(
                fmt::format("[FAIL] {} pattern 未命中（unverified）: {}:{}", tag, common::terminal_safe(file), *line));
            continue;
        }
        // The nearest hit, the earlier one on a tie (the hits ascend).
        auto distance = [&](std::size_t h) {
            const __int128 d = static_cast<__int128>(h) + 1 - static_cast<__int128>(*line);
            return d < 0 ? -d : d;
        };
        std::size_t best = found.front();
        for (std::size_t h : found)
            if (distance(h) < distance(best)) best = h;
        report += fmt::format("[WARN] {} 錨 corrected: {} L{}->L{}\n", tag, common::terminal_safe(file), *line, best + 1);
    }
    return fails;
}

// With corpus_dir "tours", "tours/a.tour" becomes "a.tour". A path that does not lie below the
// corpus folder is returned as it came.
std::string manifest_key(std::string_view tour_path, std::string_view corpus_dir) {
    const std::string d = common::lossy_utf8(corpus_dir);
    if (d == ".") return std::string(tour_path);
    if (auto rest = common::path_remainder(fs::path(std::string(tour_path)), fs::path(d)))
        return tour::slash_text(*rest);
    return std::string(tour_path);
}

// A missing manifest is just a warning, but one that cannot be loaded is a failure and ends the
// check. Rows without a tour file fail, while tours without a row only warn.
FailList check_manifest(const fs::path& repo, std::string_view corpus_dir, const std::vector<TourEntry>& tours,
                        std::string& report) {
    FailList fails;
    const fs::path root = tour::corpus_root(repo, corpus_dir);
    const fs::path path = root / tour::kManifestName;
    if (!tour::exists(path)) {
        report += fmt::format("[WARN] 無 manifest（{}）——source 存在性未驗\n", common::terminal_safe(path.native()));
        return fails;
    }
    auto loaded = tour_manifest::load(path);
    if (!loaded) return {loaded.error()};
    const auto& rows = loaded->tours;
    // Row keys are relative to the corpus root, the form manifest_key produces; the sources
    // further down are relative to the repository.
    for (const auto& [key, row] : rows)
        if (!tour::exists(root / key)) fails.push_back(fmt::format("[FAIL] manifest 列的 tour 檔不存在: {}", common::terminal_safe(key)));
    for (const auto& t : tours)
        if (!rows.contains(manifest_key(t.path, corpus_dir)))
            report += fmt::format("[WARN] {} 不在 manifest（derived/curated 未申報）\n", common::terminal_safe(t.path));
    for (const auto& [key, row] : rows) {
        auto it = row.find("sources");
        if (it == row.end()) continue;
        // A "sources" value that is not a list is passed over, as are list items that are not
        // text.
        const tour_manifest::List* sources = it->second.list();
        if (!sources) continue;
        for (const auto& s : *sources)
            if (const std::string* text = s.text(); text && !tour::exists(repo / *text))
                fails.push_back(fmt::format("[FAIL] {} manifest source 不存在: {}", common::terminal_safe(key),
                                            common::terminal_safe(*text)));
    }
    return fails;
}

std::expected<std::vector<TourEntry>, std::string> iter_tours(const fs::path& repo, std::string_view corpus_dir,
                                                              bool include_all) {
    const fs::path root = tour::corpus_root(repo, corpus_dir);
    auto files = tour_manifest::glob_tours(root);
    // Sorting fixes the order of the report and decides which faulty tour is the one that stops
    // the walk.
    std::sort(files.begin(), files.end());
    std::vector<TourEntry> out;
    for (const auto& file : files) {
        auto rel = common::path_remainder(file, root);
        if (!rel) continue;
        // Tested before the file is read, so a malformed tour in a passed-over folder cannot stop
        // the narrower walk.
        if (!include_all && tour::lies_in_passed_over_dir(*rel)) continue;
        auto text = tour::read_utf8_or_error(file);
        if (!text) return std::unexpected(fmt::format("{} 讀取失敗：{}", common::path_text(file), text.error()));
        // Checked on the raw text, so that nesting beyond the limit ends in a message before the
        // parser sees it.
        if (!common::json_depth_within(*text))
            return std::unexpected(fmt::format("{} 讀取失敗：{}", common::path_text(file), common::json_too_deep_message()));
        Json doc;
        try {
            doc = common::parse_json(*text);
        } catch (const Json::exception& e) {
            return std::unexpected(fmt::format("JSON parse: {}", common::terminal_safe(e.what())));
        }
        out.push_back({tour::tour_path_text(file, repo), std::move(doc), file});
    }
    return out;
}

ToolOutput validate(const fs::path& repo, std::string_view corpus_dir, bool manifest) {
    tour::LineCache cache(repo);
    return validate(repo, corpus_dir, manifest, cache);
}

ToolOutput validate(const fs::path& repo, std::string_view corpus_dir, bool manifest, tour::LineCache& cache) {
    auto walked = iter_tours(repo, corpus_dir, false);
    if (!walked) return {fmt::format("[FAIL] {}\n", walked.error()), {}, 1};
    const auto& tours = *walked;
    const fs::path root = tour::corpus_root(repo, corpus_dir);
    // The wider walk includes the passed-over folders. Its tours are not checked themselves; they
    // serve as link targets and tell an empty corpus from one holding nothing but passed-over
    // tours.
    auto all = iter_tours(repo, corpus_dir, true);

    if (tours.empty()) {
        const std::string shown = common::path_text(root);
        // A missing folder, or one whose tours are all passed over, is a warning with exit code 0.
        // A folder that exists but yields no tour at all is a failure.
        if (!tour::exists(root) || (all && !all->empty())) return {fmt::format("[WARN] {} 無 .tour\n", shown), {}, 0};
        return {fmt::format("[FAIL] {} 有 corpus 目錄但零 .tour 匹配——版面/副檔/路徑異常\n", shown), {}, 1};
    }

    const KeyIndex index = key_index(all ? *all : std::vector<TourEntry>{});
    // The map points into the documents held by walked, so tours must not be changed or moved
    // while it is in use.
    TourMap tour_map;
    for (const auto& t : tours) tour_map.emplace(t.path, &t.doc);

    std::string report;
    FailList fails;
    std::size_t links = 0, filelinks = 0;
    auto take = [&](FailList&& more) { std::move(more.begin(), more.end(), std::back_inserter(fails)); };
    for (const auto& t : tours) {
        auto linked = check_links(t.path, t.doc, index, tour_map, report);
        take(std::move(linked.fails));
        links += linked.resolved;
        filelinks += count_file_links(tour::text_of(t.doc, "description"));
        for (const Json& step : tour::steps_of(t.doc)) filelinks += count_file_links(tour::text_of(step, "description"));
        take(check_files(t.path, t.doc, repo));
        take(check_anchors(t.path, t.doc, repo, report, cache));
    }
    if (manifest) take(check_manifest(repo, corpus_dir, tours, report));

    for (const auto& f : fails) {
        report += f;
        report += '\n';
    }
    // Written whatever the outcome; the exit code depends on the failures alone, not on warnings.
    report += fmt::format("[OK] tour validate: {} tours | links={} filelinks={} | fails={}\n", tours.size(), links,
                          filelinks, fails.size());
    return {std::move(report), {}, fails.empty() ? 0 : 1};
}

namespace {

// Kept by hand beside the option table in run; an option added to one has to be added to the
// other.
constexpr std::string_view kUsage =
    "usage: tour_validate [-h] [--repo REPO] [--tours-dir TOURS_DIR]\n"
    "                     [--manifest]\n"
    "\n"
    "tour corpus 機械驗證（.tour 語言契約）\n"
    "\n"
    "options:\n"
    "  -h, --help            show this help message and exit\n"
    "  --repo REPO           repo 根\n"
    "  --tours-dir TOURS_DIR corpus 根（遞迴）\n"
    "  --manifest            驗 manifest source 存在性\n";

}  // namespace

ToolOutput run(const std::vector<std::string>& args) {
    // The first argument is the subcommand name, which subspan(1) skips below; that call needs at
    // least one element.
    if (args.empty()) return ToolOutput::fail("需提供子命令 tour_validate");
    static const argparse::ArgSpec spec{{{"--repo", "REPO", std::nullopt},
                                         {"--tours-dir", "TOURS_DIR", std::nullopt},
                                         {"--manifest", std::nullopt, std::nullopt}},
                                        {}};
    auto outcome = argparse::parse(spec, std::span<const std::string>(args).subspan(1));
    if (std::holds_alternative<argparse::Help>(outcome)) return ToolOutput::ok(std::string(kUsage));
    if (auto* e = std::get_if<argparse::Error>(&outcome)) return ToolOutput::fail(e->message);
    const auto& parsed = std::get<argparse::Parsed>(outcome);
    const std::string corpus_dir = parsed.value("--tours-dir").value_or(std::string(tour::kCorpusDir));
    return validate(argparse::repo_root(parsed.options), corpus_dir, parsed.has("--manifest"));
}

}  // namespace tessary::tour_validate
