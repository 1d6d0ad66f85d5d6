/*
 * Migrates a folder of tour files to a newer form: steps gain a regex that locates their source
 * line, numbered references in descriptions become links, and loose square brackets turn
 * full-width. `run` loads the tours, builds one number-to-key map from their titles, and passes
 * each document through `upgrade_tour`, which edits the JSON in place. Without --apply the edits
 * stay in memory and only the report comes out. With it, `apply` renders those same documents and
 * the manifest, writes them under the manifest lock, and the corpus is then validated. A single
 * LineCache serves the upgrades and that validation.
 */
#include "tour/tour_upgrade.h"

#include <algorithm>
#include <charconv>
#include <span>
#include <variant>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/argparse.h"
#include "core/common.h"
#include "tour/tour_manifest.h"
#include "tour/tour_validate.h"

namespace tessary::tour_upgrade {

namespace fs = std::filesystem;

namespace {

// Matches "[3 - Parsing]" or "[03-Parsing]": group 1 is the one or two digit number, group 2 the
// text up to the closing bracket. The doubled braces are fmt's escape for a literal {1,2}.
const RE2& crossref() {
    static const RE2 re(fmt::format(R"(\[({}{{1,2}}){}*-{}*([^\]]+)\])", tour::kDigit, tour::kSpace, tour::kSpace),
                        RE2::Quiet);
    return re;
}

// Excludes both brackets from the inside, so in "[a [b] c]" only the inner "[b]" matches.
const RE2& bracket() {
    static const RE2 re(R"(\[([^\]\[]+)\])", RE2::Quiet);
    return re;
}

// Both pieces carry their own parentheses, because `decl_tick` hands them back as its two
// captures, keyword then name. Adding a group before them would shift what `build_step_pattern`
// reads.
constexpr std::string_view kKeywords = "(struct|enum|trait|fn|impl|class|def)";
constexpr std::string_view kName = "([A-Za-z_][A-Za-z0-9_]*)";

// Recognises a source line that opens with a declaration, after optional indentation and the
// modifiers pub, async and unsafe in that order. It is used as a yes or no test, so its captures
// go unread.
const RE2& decl_line() {
    static const RE2 re(fmt::format("^{0}*(?:pub{0}+)?(?:async{0}+)?(?:unsafe{0}+)?{1}{0}+{2}", tour::kSpace,
                                    kKeywords, kName),
                        RE2::Quiet);
    return re;
}

// Finds a declaration quoted in prose, such as `pub fn load`, where the opening backtick takes the
// place of the line start.
const RE2& decl_tick() {
    static const RE2 re(fmt::format("`(?:pub{0}+)?(?:async{0}+)?{1}{0}+{2}", tour::kSpace, kKeywords, kName),
                        RE2::Quiet);
    return re;
}

// Backslash-escapes regex punctuation so the text matches literally: "run(x)" becomes "run\(x\)".
// The bytes of multi-byte characters are not in the list and pass through unchanged.
std::string escape_meta(std::string_view text) {
    static constexpr std::string_view kMeta = "#$&()*+-.?[\\]^{|}~";
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (kMeta.find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

// The declaration of `keyword name` at the start of a line, the name ending at a word end.
std::string declaration_pattern(std::string_view keyword, std::string_view name) {
    // Written without \b: RE2's \b knows only ASCII word characters.
    return fmt::format("^[ \\t]*(?:pub{0}+)?(?:async{0}+)?(?:unsafe{0}+)?{1}{0}+{2}(?:$|[^{3}])", tour::kSpace,
                       keyword, escape_meta(name), tour::kWordChar.substr(1, tour::kWordChar.size() - 2));
}

// The whole input has to be digits that fit the type. Empty text, trailing characters and overflow
// all give nullopt, while leading zeros are fine: "03" is 3.
template <typename Int>
std::optional<Int> parse_decimal(std::string_view digits) {
    Int v{};
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return v;
}

std::string_view sv(const re2::StringPiece& p) { return {p.data(), p.size()}; }

}  // namespace

// Anchors the whole trimmed line but leaves the indentation open, so a re-indented line still
// matches. "    fn run() {" gives ^[ \t]*fn run\(\) \{[ \t]*$.
std::string line_pattern(std::string_view line) {
    return fmt::format("^[ \\t]*{}[ \\t]*$", escape_meta(tour::trim_ws(line)));
}

void set_step_desc(Json& step, std::string text) {
    if (step.is_object()) step["description"] = std::move(text);
}

std::optional<std::string> build_step_pattern(const Json& step, const fs::path& repo) {
    tour::LineCache cache(repo);
    return build_step_pattern(step, repo, cache);
}

// Tries two sources in turn: the line the step points at if it is a declaration, otherwise
// declarations quoted in the description. It returns nullopt rather than a doubtful pattern, and
// `upgrade_tour` counts that as skipped.
std::optional<std::string> build_step_pattern(const Json& step, const fs::path& repo, tour::LineCache& cache) {
    if (!step.is_object()) return std::nullopt;
    auto file = step.find("file");
    const auto line = tour::line_of(step);
    if (file == step.end() || !file->is_string() || !line) return std::nullopt;
    const auto source = cache.get(repo / file->get_ref<const std::string&>());
    if (!source) return std::nullopt;
    const auto& lines = source->lines;
    // Step lines count from 1. The lower bound is tested first, so the cast to unsigned never sees
    // a negative number.
    if (*line < 1 || static_cast<std::uint64_t>(*line) > lines.size()) return std::nullopt;
    const auto index = static_cast<std::size_t>(*line - 1);
    const std::string_view stated = lines[index];

    if (RE2::PartialMatch(stated, decl_line())) {
        std::string p = line_pattern(stated);
        // The pattern has to hit the stated line and no other. When the same declaration text
        // occurs twice in the file the step gets no pattern, and the description is not consulted.
        const auto found = tour_validate::hits(lines, p);
        if (found.size() == 1 && found.front() == index) return p;
        return std::nullopt;
    }

    const std::string_view desc = tour::text_of(step, "description");
    re2::StringPiece input(desc.data(), desc.size());
    std::string keyword, name;
    // Each match is consumed from `input`, so the quoted declarations are tried in the order they
    // are written until one settles on a line.
    while (RE2::FindAndConsume(&input, decl_tick(), &keyword, &name)) {
        auto re = tour::compile(declaration_pattern(keyword, name));
        if (!re) continue;
        std::optional<std::size_t> only;
        std::size_t near = 0;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const auto d = static_cast<__int128>(i) + 1 - static_cast<__int128>(*line);
            if (d < -1 || d > 1 || !RE2::PartialMatch(lines[i], *re)) continue;
            ++near;
            only = i;
        }
        // Two matches among the neighbours are as useless as none, and the next quoted declaration
        // gets its turn. The result is built from the real source line, not from the looser search
        // pattern.
        if (near == 1) return line_pattern(lines[*only]);
    }
    return std::nullopt;
}

// Rewrites "[3 - Parsing]" to "[Parsing][K#1]", where K is what `numbers` holds for 3, and returns
// the new text with the count of rewrites. Text between matches is copied as it stands.
std::pair<std::string, std::size_t> revive_crossrefs(std::string_view text, const NumberMap& numbers) {
    std::string out;
    std::size_t revived = 0, pos = 0;
    re2::StringPiece groups[3];
    while (pos <= text.size() &&
           crossref().Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED, groups, 3)) {
        const std::size_t start = static_cast<std::size_t>(groups[0].data() - text.data());
        const std::size_t end = start + groups[0].size();
        out.append(text.substr(pos, start - pos));
        const auto number = parse_decimal<std::int64_t>(sv(groups[1])).value_or(0);
        auto hit = numbers.find(number);
        // A "]" or "#" inside the key would break the link form, so such a reference stays as
        // written, like one whose number is unknown.
        if (hit == numbers.end() || hit->second.find_first_of("]#") != std::string::npos) {
            out.append(sv(groups[0]));
        } else {
            out += fmt::format("[{}][{}#1]", sv(groups[2]), hit->second);
            ++revived;
        }
        pos = end;
    }
    out.append(text.substr(std::min(pos, text.size())));
    return {std::move(out), revived};
}

// Turns "see [x] now" into "see ［x］ now" and returns the count. Link forms survive through their
// neighbours: in "[x][K#1]" the first pair is followed by "[" and the second preceded by "]". A
// pair touching either end of the text is kept too. Neighbours are read from the original text,
// not from the output.
std::pair<std::string, std::size_t> sanitize_brackets(std::string_view text) {
    std::string out;
    std::size_t replaced = 0, pos = 0;
    re2::StringPiece groups[2];
    while (pos <= text.size() &&
           bracket().Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED, groups, 2)) {
        const std::size_t start = static_cast<std::size_t>(groups[0].data() - text.data());
        const std::size_t end = start + groups[0].size();
        out.append(text.substr(pos, start - pos));
        // The neighbours are ASCII when they matter, so one byte tells them apart from any
        // multi-byte character.
        const bool keep = start == 0 || std::string_view("]([").find(text[start - 1]) != std::string_view::npos ||
                          end == text.size() || std::string_view("](").find(text[end]) != std::string_view::npos;
        if (keep) {
            out.append(sv(groups[0]));
        } else {
            out += "［";
            out.append(sv(groups[1]));
            out += "］";
            ++replaced;
        }
        pos = end;
    }
    out.append(text.substr(std::min(pos, text.size())));
    return {std::move(out), replaced};
}

Counts upgrade_tour(Json& doc, const fs::path& repo, const NumberMap& numbers) {
    tour::LineCache cache(repo);
    return upgrade_tour(doc, repo, numbers, cache);
}

// Runs three passes over the steps and returns the counts; a document without a steps array is
// left alone with zero counts. Crossrefs must be revived before brackets are sanitised, since a
// full-width "［3 - Parsing］" would no longer match. Bracket replacements do not appear in the
// counts.
Counts upgrade_tour(Json& doc, const fs::path& repo, const NumberMap& numbers, tour::LineCache& cache) {
    Counts c;
    if (!doc.is_object()) return c;
    auto it = doc.find("steps");
    if (it == doc.end() || !it->is_array()) return c;
    Json& steps = *it;
    for (Json& step : steps) {
        // A step that already has a pattern keeps it and counts as neither added nor skipped.
        if (!tour::text_of(step, "pattern").empty()) continue;
        if (auto p = build_step_pattern(step, repo, cache)) {
            // Indexing is fine here because `build_step_pattern` yields a pattern only for an
            // object.
            step["pattern"] = std::move(*p);
            ++c.added;
        } else {
            ++c.skipped;
        }
    }
    for (Json& step : steps) {
        auto [text, n] = revive_crossrefs(tour::text_of(step, "description"), numbers);
        if (n == 0) continue;
        set_step_desc(step, std::move(text));
        c.crossrefs += n;
    }
    for (Json& step : steps) {
        auto [text, n] = sanitize_brackets(tour::text_of(step, "description"));
        if (n > 0) set_step_desc(step, std::move(text));
    }
    return c;
}

namespace {

// Fixed text, not generated from the option spec in `run`, so a change to the options has to be
// made in both places.
constexpr std::string_view kUsage =
    "usage: tour_upgrade [-h] [--repo REPO] [--tours-dir TOURS_DIR] [--apply]\n"
    "\n"
    "tour corpus 舊格式遷移（預設 dry-run）\n"
    "\n"
    "options:\n"
    "  -h, --help            show this help message and exit\n"
    "  --repo REPO\n"
    "  --tours-dir TOURS_DIR\n"
    "  --apply               實際寫檔（預設 dry-run）\n";

// Maps the leading number of a title to its key: "#03 - Parsing" is stored under 3, the same value
// a "[3 - ...]" reference parses to. Titles without such a prefix are left out, and on a repeated
// number the later tour wins.
NumberMap number_map(const std::vector<tour_validate::TourEntry>& tours) {
    // Compiled per run, unlike the fixed patterns.
    const RE2 title_number(fmt::format("^#?0*({}+){}-", tour::kDigit, tour::kSpace), RE2::Quiet);
    NumberMap numbers;
    for (const auto& t : tours) {
        const std::string_view title = tour::text_of(t.doc, "title");
        std::string digits;
        if (!RE2::PartialMatch(title, title_number, &digits)) continue;
        if (auto n = parse_decimal<std::int64_t>(digits)) numbers[*n] = tour_validate::ts_key(title);
    }
    return numbers;
}

// Writes the upgraded tours and their manifest rows. Everything that can fail before a file
// changes (the manifest's load and rendering, the temporaries) is done first, so a failure
// leaves the corpus as it was.
std::expected<std::string, std::string> apply(const fs::path& repo, std::string_view corpus_dir,
                                              const std::vector<tour_validate::TourEntry>& tours) {
    const fs::path manifest_path = tour::corpus_root(repo, corpus_dir) / tour::kManifestName;
    // The lock needs a name: an unnamed temporary would release it at the end of this statement,
    // before the manifest is loaded.
    const auto lock = tour_manifest::Lock::acquire(manifest_path);
    // Only the commit is taken and the warning is dropped, so rows are anchored to "unknown" when
    // HEAD cannot be read.
    const std::string head = tour_manifest::git_head(repo).first;
    auto manifest = tour_manifest::load(manifest_path);
    if (!manifest) return std::unexpected(manifest.error());
    if (!manifest->version) manifest->version = tour_manifest::Value(std::int64_t{1});
    for (const auto& t : tours)
        tour_manifest::upsert(*manifest, tour_validate::manifest_key(t.path, corpus_dir), "manual", {}, head);
    // A value the manifest cannot express ends the run here, before any file is handed over for
    // writing.
    auto manifest_text = tour_manifest::render(*manifest);
    if (!manifest_text) return std::unexpected(manifest_text.error());

    std::vector<tour::FileWrite> writes;
    writes.reserve(tours.size() + 1);
    for (const auto& t : tours) {
        auto text = tour::render(t.doc, t.file, "\n");
        if (!text) return std::unexpected(text.error());
        writes.push_back({t.file, std::move(*text)});
    }
    writes.push_back({manifest_path, std::move(*manifest_text)});
    if (auto w = tour::write_files(writes); !w) return std::unexpected(w.error());
    return fmt::format("[OK] manifest 寫入: {}（{} rows, generator=manual=curated）\n",
                       common::terminal_safe(common::path_text(manifest_path)), tours.size());
}

}  // namespace

ToolOutput run(const std::vector<std::string>& args) {
    if (args.empty()) return ToolOutput::fail("需提供子命令 tour_upgrade");
    static const argparse::ArgSpec spec{{{"--repo", "REPO", std::nullopt},
                                         {"--tours-dir", "TOURS_DIR", std::nullopt},
                                         {"--apply", std::nullopt, std::nullopt}},
                                        {}};
    // The first argument is the subcommand's own name, so parsing starts at the second.
    auto outcome = argparse::parse(spec, std::span<const std::string>(args).subspan(1));
    if (std::holds_alternative<argparse::Help>(outcome)) return ToolOutput::ok(std::string(kUsage));
    if (auto* e = std::get_if<argparse::Error>(&outcome)) return ToolOutput::fail(e->message);
    const auto& parsed = std::get<argparse::Parsed>(outcome);
    const fs::path repo = argparse::repo_root(parsed.options);
    const std::string corpus_dir = parsed.value("--tours-dir").value_or(std::string(tour::kCorpusDir));
    const bool do_apply = parsed.has("--apply");

    auto walked = tour_validate::iter_tours(repo, corpus_dir, false);
    if (!walked) return ToolOutput::crash(walked.error());
    auto& tours = *walked;
    if (tours.empty())
        return ToolOutput::crash(
            fmt::format("{} 無 .tour", common::terminal_safe(common::path_text(tour::corpus_root(repo, corpus_dir)))));

    // Built from all tours before the first is upgraded, so a reference can point to a tour that
    // comes later in the list.
    const NumberMap numbers = number_map(tours);
    tour::LineCache cache(repo);
    Counts total;
    std::string lines;
    for (auto& t : tours) {
        const Counts c = upgrade_tour(t.doc, repo, numbers, cache);
        total.added += c.added;
        total.skipped += c.skipped;
        total.crossrefs += c.crossrefs;
        lines += fmt::format("  {}: pattern +{} skip {} crossref {}\n", common::terminal_safe(t.path), c.added, c.skipped,
                             c.crossrefs);
    }
    std::string report = fmt::format("[OK] tour_upgrade {}: {} tours | pattern +{} skip {} | crossref {}\n",
                                     do_apply ? "APPLY" : "DRY-RUN", tours.size(), total.added, total.skipped,
                                     total.crossrefs);
    report += lines;
    // A dry run has done the same work on the documents in memory, so its counts are those an
    // apply would report for the same input.
    if (!do_apply) return ToolOutput::ok(std::move(report));

    auto written = apply(repo, corpus_dir, tours);
    if (!written) return ToolOutput::crash(written.error());
    report += *written;
    // Validation gets the folder rather than the documents in memory, and its code becomes the
    // result of the run. An apply can therefore write every file and still end with a failing
    // code.
    ToolOutput checked = tour_validate::validate(repo, corpus_dir, true, cache);
    return {report + checked.out, {}, checked.code};
}

}  // namespace tessary::tour_upgrade
