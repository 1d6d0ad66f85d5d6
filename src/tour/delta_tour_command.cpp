// The `delta_tour` subcommand: two snapshot files in, one dated delta-review tour out, and the
// clean-up of the output folder's expired dated tours.

#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>
#include <ctime>
#include <span>

#include "core/argparse.h"
#include "core/command_scope.h"
#include "core/common.h"
#include "core/fsutil.h"
#include "core/profile.h"
#include "core/repo_fs.h"
#include "snapshot/transition.h"
#include "tour/delta_tour.h"
#include "tour/tour.h"

namespace tessary::delta_tour {

namespace fs = std::filesystem;

namespace {

// Printed for -h only. The options are listed a second time in the ArgSpec inside run, and nothing
// ties the two together, so an option added or renamed there has to be changed here too.
constexpr std::string_view kUsage =
    "usage: delta_tour [-h] [--ep EP] [--repo REPO] [--task TASK]\n"
    "                 [--out-dir OUT_DIR] snapshot_a snapshot_b\n"
    "\n"
    "delta-review tour——transition diff＋git hunk 錨 → CodeTour `.tour`。\n"
    "\n"
    "positional arguments:\n"
    "  snapshot_a            before snapshot（S2 schema）\n"
    "  snapshot_b            after snapshot（S2 schema）\n"
    "\n"
    "options:\n"
    "  -h, --help            show this help message and exit\n"
    "  --ep EP               EP markdown（宣稱對照＋總覽步錨點）\n"
    "  --repo REPO           repo 根（before/after commit 需在此 git 歷史內）\n"
    "  --task TASK           任務身分（檔名 <date>-<task>.tour 與 title；建議 ASCII "
    "kebab-case——panel 檔名慣例，原樣使用；預設 --ep stem kebab 化，無 --ep 時 review）\n"
    "  --out-dir OUT_DIR     輸出目錄（預設 .tours/delta/）\n";

// The whole text must be one decimal integer that fits 64 bits; trailing characters, empty text
// and overflow all give nullopt. from_chars accepts a leading '-' but not a '+', hence the strip.
std::optional<std::int64_t> parse_i64(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

bool is_file_name_safe(std::string_view text) {
    // The length 3 is spelled out because a view built from the bare literal would end at its NUL
    // and leave that byte out of the set.
    return text.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Gives the day number counted from 1970-01-01, so that two dates can be subtracted. Worked
// through for 1970-01-01: y = 1969, era = 4, yoe = 369, doy = 306, doe = 135080, and 584388 +
// 135080 - 719468 = 0.
std::optional<std::int64_t> iso_to_days(std::string_view text) {
    std::int64_t parts[3];
    std::size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        if (start > text.size()) return std::nullopt;
        const std::size_t dash = text.find('-', start);
        const std::size_t end = dash == std::string_view::npos ? text.size() : dash;
        auto v = parse_i64(text.substr(start, end - start));
        if (!v) return std::nullopt;
        parts[i] = *v;
        // One past the end marks that no dash followed, so a text with too few fields fails on the
        // next round: "2024-05" leaves start at 8 with size 7. After a trailing dash start equals
        // the size, and the empty field is refused by parse_i64 instead.
        start = dash == std::string_view::npos ? text.size() + 1 : dash + 1;
    }
    const auto [year, month, day] = parts;
    // Years are counted from March, which puts the leap day at the very end of a year; January and
    // February therefore belong to the year before.
    const std::int64_t y = month <= 2 ? year - 1 : year;
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t yoe = y - 400 * era;
    // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: 0 for March,
    // 31 for April, 61 for May.
    const std::int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const std::int64_t doe = 365 * yoe + yoe / 4 - yoe / 100 + doy;
    return 146097 * era + doe - 719468;
}

std::string local_today() {
    std::time_t now = std::time(nullptr);
    // std::time reports failure as -1; the date then falls back to the epoch.
    if (now < 0) now = 0;
    std::tm tm{};
    ::localtime_r(&now, &tm);
    return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Each run of characters other than ASCII letters and digits becomes one dash, outer dashes go,
// and the rest is lowercased: "Fix_Login  v2" gives "fix-login-v2". Letters outside ASCII count as
// separators, so a text made only of them comes out empty, and run then falls back to "review".
std::string kebab(std::string_view text) {
    static const RE2 re("[^A-Za-z0-9]+");
    std::string out(text);
    RE2::GlobalReplace(&out, re, "-");
    const auto first = out.find_first_not_of('-');
    if (first == std::string::npos) return {};
    out = out.substr(first, out.find_last_not_of('-') - first + 1);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Age is taken from the date in the file name, not from the file's timestamps. A file exactly
// max_age_days old stays: with 7 days and today 2024-05-10, 2024-05-03 is kept and 2024-05-02
// goes. A folder that can't be listed counts as nothing removed.
std::size_t cleanup_expired(const fs::path& dir, std::int64_t max_age_days, std::string_view today) {
    static const RE2 date_re("^(\\d{4}-\\d{2}-\\d{2})-");
    std::error_code ec;
    auto listed = common::list_dir(dir);
    if (!listed) return 0;
    std::vector<fs::path> entries;
    // Only the dated tours themselves: a link among them is not followed to its target.
    for (auto& entry : *listed) entries.push_back(std::move(entry.path));
    std::sort(entries.begin(), entries.end());
    const auto t = iso_to_days(today);
    std::size_t removed = 0;
    for (const auto& p : entries) {
        // symlink_status looks at the entry itself, so a link is not a regular file here and is
        // passed over even when its target is a tour.
        if (fs::symlink_status(p, ec).type() != fs::file_type::regular || p.extension() != ".tour") continue;
        std::string date;
        if (!RE2::PartialMatch(common::lossy_utf8(p.filename().native()), date_re, &date)) continue;
        const auto f = iso_to_days(date);
        // If either date can't be read, the file is kept; an unreadable `today` therefore removes
        // nothing at all.
        if (!t || !f || *t - *f <= max_age_days) continue;
        if (fs::remove(p, ec) && !ec) ++removed;
    }
    return removed;
}

// args[0] is the subcommand's own name. Argument errors end in fail, later ones in crash. Both
// snapshots, the profile and the claims are read and the tour is built before the output folder is
// created, so bad input leaves no folder behind; expired tours are cleaned only once the new one
// is written.
ToolOutput run(const std::vector<std::string>& args) {
    if (args.empty()) return ToolOutput::fail("需提供子命令 delta_tour");
    static const argparse::ArgSpec spec{{{"--ep", "EP", std::nullopt},
                                         {"--repo", "REPO", std::nullopt},
                                         {"--task", "TASK", std::nullopt},
                                         {"--out-dir", "OUT_DIR", std::nullopt}},
                                        {"snapshot_a", "snapshot_b"}};
    auto outcome = argparse::parse(spec, std::span<const std::string>(args).subspan(1));
    if (std::holds_alternative<argparse::Help>(outcome)) return ToolOutput::ok(std::string(kUsage));
    if (auto* e = std::get_if<argparse::Error>(&outcome)) return ToolOutput::fail(e->message);
    const auto& parsed = std::get<argparse::Parsed>(outcome);

    std::string repo;
    if (auto r = parsed.value("--repo")) {
        repo = common::absolute_repo_text(*r);
    } else {
        repo = common::working_repo().string();
    }
    const std::optional<std::string> ep = parsed.value("--ep");
    std::string task;
    if (auto t = parsed.value("--task")) {
        if (t->empty()) return ToolOutput::crash("--task 不得為空字串");
        // The task names the output file: a separator would put it outside the output folder.
        if (!is_file_name_safe(*t))
            return ToolOutput::crash(fmt::format("--task 不得含路徑分隔符或 NUL（作檔名用）：{}", debug_quote(*t)));
        task = *t;
    } else if (ep) {
        // The stem is repaired first because RE2 reads its input as UTF-8 while a file name may
        // hold other bytes. "docs/My Plan.md" gives "my-plan".
        task = kebab(common::lossy_utf8(fs::path(*ep).stem().native()));
    }
    if (task.empty()) task = "review";
    const fs::path out_dir = parsed.value("--out-dir").value_or(".tours/delta");

    auto before = transition::load_snapshot(parsed.positionals[0]);
    if (!before) return ToolOutput::crash(before.error());
    auto after = transition::load_snapshot(parsed.positionals[1]);
    if (!after) return ToolOutput::crash(after.error());
    auto prof = profile::load_profile(repo);
    if (!prof) return ToolOutput::crash(prof.error());
    // A repo without a profile is not an error: p stays null, and the warning about it appears
    // only when --ep asks for claims.
    const profile::Profile* p = *prof ? &**prof : nullptr;

    std::string out, err;
    std::optional<std::set<std::string>> claims;
    if (ep) {
        if (p == nullptr)
            out += "[WARN] claims 恆 NONE——--repo 未指到含 .tessary.toml 的 repo，宣稱對照不生效（--repo 預設 cwd）\n";
        auto c = transition::extract_ep_claims(*ep, p, fs::path(repo));
        if (!c) return ToolOutput::crash(c.error());
        claims = std::move(*c);
    }
    const auto summary = transition::summarize(*before, *after);
    const auto value = transition::render_json_value(*before, *after, summary, claims, p);

    auto doc = build_tour(value, repo, ep, task, err);
    if (!doc) return ToolOutput::crash(doc.error());

    // The folder is made, written and cleaned without following a link (".tours/delta" committed
    // as a link would otherwise send the tour, and the clean-up's deletions, elsewhere).
    std::error_code ec;
    // A relative folder is owned by the current directory, against which the later write and
    // clean-up resolve it as well; for an absolute one the repo is the owner root.
    const fs::path owner_root = out_dir.is_relative() ? fs::current_path(ec) : fs::path(repo);
    if (auto made = common::make_owned_dirs(owner_root, out_dir); !made)
        return ToolOutput::crash(fmt::format("{} 建立失敗：{}", common::path_text(out_dir), made.error()));
    // Made from its text: a path appended to in place is left broken when memory runs out half
    // way (its teardown then faults), where a path made anew is simply not made.
    std::string file_text = out_dir.native();
    // Empty text gets no slash, since that would turn the bare file name into a path under the
    // root.
    if (!file_text.empty() && file_text.back() != '/') file_text += '/';
    file_text += fmt::format("{}-{}.tour", local_today(), task);
    const fs::path file(std::move(file_text));
    auto text = tour::render(*doc, file);
    if (!text) return ToolOutput::crash(text.error());
    const tour::FileWrite write{file, std::move(*text)};
    if (auto w = tour::write_files(std::span(&write, 1)); !w) return ToolOutput::crash(w.error());

    out += fmt::format("[OK] delta tour: {} steps -> {}\n", (*doc)["steps"].size(), common::terminal_safe(common::path_text(file)));
    // The tour just written is at most a day old even if midnight passes between the two
    // local_today calls, so the clean-up can't remove it.
    if (auto n = cleanup_expired(out_dir, 7, local_today()); n > 0)
        out += fmt::format("[OK] cleaned {} expired delta tours（>7 天）\n", n);
    out += "[LOG] CodeTour 擴充載入 .tours/ 走讀（vanilla 或 fork 皆可）\n";
    return ToolOutput::ok(std::move(out), std::move(err));
}

}  // namespace tessary::delta_tour
