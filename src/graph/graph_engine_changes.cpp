#include "graph/graph_engine_changes.h"

#include <re2/re2.h>

#include <charconv>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "core/common.h"
#include "core/process.h"

namespace tessary::graph_engine {

namespace {

const RE2& safe_ref_re() {
    static const RE2 re(std::string(SAFE_REF), RE2::Quiet);
    return re;
}

const RE2& hunk_re() {
    static const RE2 re(R"(^@@ .+? \+(\d+)(?:,(\d+))? @@)", RE2::Quiet);
    return re;
}

// The old side's line count, which together with the new side's tells where the hunk body ends.
const RE2& hunk_old_re() {
    static const RE2 re(R"(^@@ -\d+(?:,(\d+))? )", RE2::Quiet);
    return re;
}

std::optional<std::int64_t> read_decimal(std::string_view text) {
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
}

// git's C-style quoting of a path that holds a quote, a backslash or a control character (and,
// unless core.quotePath is off, any byte above 0x7f). `text` starts at the opening quote.
std::optional<std::string> unquote_c_style(std::string_view text) {
    if (text.size() < 2 || text.front() != '"') return std::nullopt;
    std::string out;
    for (std::size_t i = 1; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            if (i + 1 != text.size()) return std::nullopt;
            return out;
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i >= text.size()) return std::nullopt;
        switch (char e = text[i]) {
            case 'a': out += '\a'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'v': out += '\v'; break;
            case '\\': out += '\\'; break;
            case '"': out += '"'; break;
            default: {
                if (e < '0' || e > '3' || i + 2 >= text.size()) return std::nullopt;
                int v = e - '0';
                for (int k = 1; k <= 2; ++k) {
                    char d = text[i + k];
                    if (d < '0' || d > '7') return std::nullopt;
                    v = v * 8 + (d - '0');
                }
                out += static_cast<char>(v);
                i += 2;
            }
        }
    }
    return std::nullopt;
}

// The new path of a "+++ " header line, or nothing when the line names no "b/" path (a deleted
// file's "/dev/null", or not a header at all). git ends the path with a TAB when it holds a blank.
std::optional<std::string> new_side_path(std::string_view line) {
    constexpr std::string_view kHeader = "+++ ";
    if (!line.starts_with(kHeader)) return std::nullopt;
    std::string_view rest = line.substr(kHeader.size());
    if (rest.ends_with('\t')) rest.remove_suffix(1);
    std::string path;
    if (rest.starts_with('"')) {
        auto unquoted = unquote_c_style(rest);
        if (!unquoted) return std::nullopt;
        path = std::move(*unquoted);
    } else {
        path = std::string(rest);
    }
    if (!path.starts_with("b/") || path.size() == 2) return std::nullopt;
    return path.substr(2);
}

std::int64_t last_line(std::int64_t first, std::int64_t count) {
    if (count == 0) return first;
    std::int64_t last = 0;
    if (__builtin_add_overflow(first, count - 1, &last)) return std::numeric_limits<std::int64_t>::max();
    return last;
}

}  // namespace

bool is_safe_ref(std::string_view ref) {
    return !ref.starts_with('-') && RE2::FullMatch(ref, safe_ref_re());
}

ChangedRanges parse_unified_diff(std::string_view diff) {
    ChangedRanges ranges;
    std::vector<LineRange>* current = nullptr;
    // Lines still owed to the body of the current hunk: an added line that reads like a file
    // header ("+++ b/...") is content, not the start of another file.
    std::int64_t old_left = 0;
    std::int64_t new_left = 0;

    std::size_t pos = 0;
    while (pos < diff.size()) {
        std::size_t nl = diff.find('\n', pos);
        std::string_view line = diff.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? diff.size() : nl + 1;
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

        if ((old_left > 0 || new_left > 0) && !line.empty()) {
            char c = line.front();
            if (c == '+' || c == '-' || c == ' ' || c == '\\') {
                if (c == '+' || c == ' ') --new_left;
                if (c == '-' || c == ' ') --old_left;
                continue;
            }
        }
        old_left = new_left = 0;

        if (auto path = new_side_path(line)) {
            current = &ranges[*path];
            continue;
        }
        std::string first_text, count_text;
        re2::StringPiece input(line.data(), line.size());
        if (RE2::PartialMatch(input, hunk_re(), &first_text, &count_text)) {
            std::int64_t first = read_decimal(first_text).value_or(0);
            std::int64_t count = read_decimal(count_text).value_or(1);
            if (current) current->emplace_back(first, last_line(first, count));
            new_left = count;
            std::string old_count_text;
            if (RE2::PartialMatch(input, hunk_old_re(), &old_count_text))
                old_left = read_decimal(old_count_text).value_or(1);
        }
    }
    return ranges;
}

std::expected<ChangedRanges, std::string> diff_ranges(const std::string& repo, const std::string& base) {
    if (!is_safe_ref(base)) return std::unexpected(fmt::format("Invalid git ref rejected: {}", base));
    // One diff form whatever the configuration says: no external or text-converting diff
    // drivers, no colour, the standard prefixes, unquoted non-ASCII paths, and paths relative
    // to `repo` even when it lies below the top of its work tree.
    auto run = common::run_process("git", {"-c", "core.quotePath=false", "-C", repo, "diff", "--no-ext-diff",
                                           "--no-color", "--no-textconv", "--src-prefix=a/", "--dst-prefix=b/",
                                           "--relative", "--unified=0", base, "--"});
    if (!run) return std::unexpected(fmt::format("git diff 執行失敗：{}", run.error()));
    if (!run->success())
        return std::unexpected(fmt::format("git diff 失敗：{}", common::trim_end(common::lossy_utf8(run->err))));
    return parse_unified_diff(common::lossy_utf8(run->out));
}

ChangedRanges absolute_ranges(const ChangedRanges& relative, const std::string& repo) {
    const std::filesystem::path root = common::resolve(repo);
    ChangedRanges out;
    for (const auto& [path, list] : relative) out.emplace(common::path_text(root / path), list);
    return out;
}

}  // namespace tessary::graph_engine
