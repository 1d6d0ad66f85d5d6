/*
 * Moves the positions in a SCIP index from the producer's line counting to LF counting. For each
 * document, to_git_lines reads the source, leaves early if it has no extra breaks, collects the
 * lines its ranges name, places them with one pass over the text, and rewrites the ranges. The
 * line map must be built from the original ranges before any is rewritten, because its keys are
 * producer lines.
 */
#include "index/git_lines.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/parallel.h"
#include "core/repo_fs.h"
#include "index/js_ts_corpus.h"

namespace tessary::git_lines {

namespace {

// U+2028 and U+2029 in UTF-8 are E2 80 A8 and E2 80 A9.
bool separator_at(std::string_view text, std::size_t i) {
    // The bound comes first, so a text cut off after E2 or E2 80 is not read past its end.
    return i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
           static_cast<unsigned char>(text[i + 1]) == 0x80 &&
           (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9);
}

bool lone_cr_at(std::string_view text, std::size_t i) {
    // A CR as the last byte counts as lone. In "a\rb" the CR at 1 is lone, in "a\r\n" it is not.
    return text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n');
}

}  // namespace

// A scan that touches only the bytes CR and E2.
bool has_other_breaks(std::string_view text, Breaks breaks) {
    const char* const data = text.data();
    for (const void* hit = std::memchr(data, '\r', text.size()); hit != nullptr;) {
        const auto i = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
        if (lone_cr_at(text, i)) return true;
        hit = std::memchr(data + i + 1, '\r', text.size() - i - 1);
    }
    if (breaks != Breaks::TypeScript) return false;
    for (const void* hit = std::memchr(data, '\xE2', text.size()); hit != nullptr;) {
        const auto i = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
        // E2 also starts many ordinary characters, such as the dash E2 80 94, so a hit needs the
        // full three-byte check.
        if (separator_at(text, i)) return true;
        hit = std::memchr(data + i + 1, '\xE2', text.size() - i - 1);
    }
    return false;
}

namespace {

void convert_range(google::protobuf::RepeatedField<std::int32_t>& range, const LineMap& map) {
    if (range.size() == 3) {
        std::int32_t line = range[0], from = range[1], to_line = range[0], to = range[2];
        map.convert(line, from);
        map.convert(to_line, to);
        range[0] = line, range[1] = from, range[2] = to;
    } else if (range.size() == 4) {
        map.convert(range[0], range[1]);
        map.convert(range[2], range[3]);
    }
}

}  // namespace

void LineMap::convert(std::int32_t& line, std::int32_t& column) const {
    // `lines` and `starts` run in parallel, and the binary search needs `lines` ascending, which
    // line_map ensures.
    auto it = std::lower_bound(lines.begin(), lines.end(), line);
    if (it == lines.end() || *it != line) return;
    const Start& s = starts[static_cast<std::size_t>(it - lines.begin())];
    line = s.line;
    column += s.column;
}

std::vector<std::int32_t> range_lines(const scip::Document& doc) {
    std::vector<std::int32_t> out;
    const auto add = [&](const google::protobuf::RepeatedField<std::int32_t>& range) {
        // The sizes accepted here must match those convert_range rewrites, or a range could name a
        // line that was never placed.
        if (range.size() == 3 || range.size() == 4) out.push_back(range[0]);
        if (range.size() == 4) out.push_back(range[2]);
    };
    for (const auto& occ : doc.occurrences()) {
        add(occ.range());
        add(occ.enclosing_range());
    }
    return out;
}

LineMap line_map(std::string_view text, Breaks breaks, std::vector<std::int32_t> asked) {
    LineMap map;
    if (!has_other_breaks(text, breaks)) return map;
    std::sort(asked.begin(), asked.end());
    asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
    // Negative lines are passed over, since `next` would otherwise wait on a line that never comes
    // and nothing after it would be placed.
    auto next = std::lower_bound(asked.begin(), asked.end(), 0);
    // Producer line `producer` starts at (line, column) of the LF counting.
    std::int32_t producer = 0, line = 0, column = 0;
    const auto start_line = [&] {
        if (next != asked.end() && *next == producer) {
            map.lines.push_back(producer);
            map.starts.push_back({line, column});
            ++next;
        }
    };
    start_line();
    for (std::size_t i = 0; i < text.size() && next != asked.end(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++line, column = 0;
            ++producer;
            start_line();
        } else if (c == '\r') {
            // The CR of CR LF ends nothing of its own: the LF ends the line for both counts.
            ++column;
            if (lone_cr_at(text, i)) {
                ++producer;
                start_line();
            }
        } else if (breaks == Breaks::TypeScript && separator_at(text, i)) {
            // The separator is one UTF-16 unit in the LF line, though three bytes in the text; the
            // other two are skipped below.
            ++column;
            ++producer;
            start_line();
            i += 2;
        } else if ((c & 0xC0) != 0x80) {
            // Continuation bytes were filtered out above, so each character counts once at its
            // lead byte. A lead of F0 or more starts a four-byte character, which takes two UTF-16
            // units.
            column += c >= 0xF0 ? 2 : 1;
        }
    }
    return map;
}

// Run this once per document: rewritten lines could match the map's producer lines again and be
// shifted twice.
void rebase(scip::Document& doc, const LineMap& map) {
    for (auto& occ : *doc.mutable_occurrences()) {
        convert_range(*occ.mutable_range(), map);
        convert_range(*occ.mutable_enclosing_range(), map);
    }
}

std::size_t to_git_lines(scip::Index& index, const std::filesystem::path& root, Breaks breaks) {
    auto* docs = index.mutable_documents();
    std::atomic<std::size_t> rebased = 0;
    // Each task changes its own document only.
    common::parallel_for(static_cast<std::size_t>(docs->size()), common::worker_count(), [&](std::size_t i, unsigned) {
        scip::Document& doc = *docs->Mutable(static_cast<int>(i));
        auto text = common::read_repo_file(root, js_ts_corpus::normalize_rel(doc.relative_path()), common::kSourceLimit);
        // Most documents need no map: they are not asked for their lines at all.
        if (!text || !has_other_breaks(*text, breaks)) return;
        const LineMap map = line_map(*text, breaks, range_lines(doc));
        // The text has extra breaks but no range names a line that could be placed, so the
        // document is not counted as rewritten.
        if (map.lines.empty()) return;
        rebase(doc, map);
        rebased.fetch_add(1, std::memory_order_relaxed);
    });
    return rebased.load();
}

}  // namespace tessary::git_lines
