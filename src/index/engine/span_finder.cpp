#include "index/engine/span_finder.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <optional>
#include <utility>

namespace tessary::engine {

namespace {

// A place in a file: line, then column.
using Pos = std::pair<std::int64_t, std::int64_t>;
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// The places a span holds, from `from` up to but not including `to`.
struct Range {
    Pos from, to;
};

// The file cut at every end of a range into slots; each slot carries the index of one range
// that covers it. Every place of one slot is held by the same spans, so the answer is the slot's.
struct Slots {
    std::vector<Pos> cuts;             // ascending, distinct
    std::vector<std::uint32_t> owner;  // per slot [cuts[i], cuts[i + 1]); kNone where nothing covers it

    std::uint32_t at(Pos p) const {
        auto it = std::upper_bound(cuts.begin(), cuts.end(), p);
        if (it == cuts.begin()) return kNone;
        const auto slot = static_cast<std::size_t>(it - cuts.begin()) - 1;
        return slot < owner.size() ? owner[slot] : kNone;
    }
};

// Each slot goes to the first range of `order` (indices into `ranges`, best first) that covers
// it. A slot is claimed once and then skipped, so nesting of any depth costs one pass.
Slots paint(const std::vector<Range>& ranges, const std::vector<std::uint32_t>& order) {
    Slots s;
    s.cuts.reserve(order.size() * 2);
    for (const auto i : order) {
        s.cuts.push_back(ranges[i].from);
        s.cuts.push_back(ranges[i].to);
    }
    std::sort(s.cuts.begin(), s.cuts.end());
    s.cuts.erase(std::unique(s.cuts.begin(), s.cuts.end()), s.cuts.end());
    if (s.cuts.empty()) return s;
    const std::size_t slots = s.cuts.size() - 1;
    s.owner.assign(slots, kNone);
    std::vector<std::uint32_t> next_free(slots + 1);
    std::iota(next_free.begin(), next_free.end(), 0u);
    const auto free_from = [&](std::uint32_t j) {
        while (next_free[j] != j) j = next_free[j] = next_free[next_free[j]];
        return j;
    };
    const auto cut_of = [&](const Pos& p) {
        return static_cast<std::uint32_t>(std::lower_bound(s.cuts.begin(), s.cuts.end(), p) - s.cuts.begin());
    };
    for (const auto i : order) {
        const std::uint32_t end = cut_of(ranges[i].to);
        for (std::uint32_t j = free_from(cut_of(ranges[i].from)); j < end; j = free_from(j + 1)) {
            s.owner[j] = i;
            next_free[j] = j + 1;
        }
    }
    return s;
}

// The spans in `order` sorted by narrower(), ties kept in list order as the scan keeps them.
void sort_narrowest_first(const std::vector<FnSpan>& list, std::vector<std::uint32_t>& order, bool by_column) {
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return narrower(list[a], list[b], by_column); });
}

// A row without a column: every span whose lines hold the row's line, the narrowest by lines.
Slots line_slots(const std::vector<FnSpan>& list) {
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    std::vector<Range> ranges(list.size());
    std::vector<std::uint32_t> order;
    for (std::uint32_t i = 0; i < list.size(); ++i) {
        ranges[i] = {{list[i].start_line, kMin}, {list[i].end_line, kMax}};
        if (ranges[i].from < ranges[i].to) order.push_back(i);
    }
    sort_narrowest_first(list, order, false);
    return paint(ranges, order);
}

// A row with a column. The scan keeps a span that holds the place until a narrower one comes:
// by lines first, so its answer lies among the spans of fewest lines, on the lines of the first
// of them in scan order (a later one on other lines is narrower only by an earlier seq, which it
// lacks). Among the spans on exactly those lines the columns decide. So: the narrowest by lines
// per slot, then within its group of equal lines the narrowest by columns.
Slots column_slots(const std::vector<FnSpan>& list) {
    std::vector<Range> ranges(list.size());
    std::vector<std::uint32_t> order;
    for (std::uint32_t i = 0; i < list.size(); ++i) {
        ranges[i] = {{list[i].start_line, list[i].start_col}, {list[i].end_line, list[i].end_col}};
        if (ranges[i].from < ranges[i].to) order.push_back(i);
    }
    std::vector<std::uint32_t> by_lines = order;
    std::stable_sort(by_lines.begin(), by_lines.end(), [&](std::uint32_t a, std::uint32_t b) {
        return std::pair(list[a].start_line, list[a].end_line) < std::pair(list[b].start_line, list[b].end_line);
    });
    std::vector<Slots> groups;
    std::vector<std::uint32_t> group_of(list.size(), kNone);
    for (std::size_t lo = 0; lo < by_lines.size();) {
        std::size_t hi = lo + 1;
        const auto lines = [&](std::size_t k) { return std::pair(list[by_lines[k]].start_line, list[by_lines[k]].end_line); };
        while (hi < by_lines.size() && lines(hi) == lines(lo)) ++hi;
        if (hi - lo > 1) {
            std::vector<std::uint32_t> members(by_lines.begin() + static_cast<std::ptrdiff_t>(lo),
                                               by_lines.begin() + static_cast<std::ptrdiff_t>(hi));
            std::sort(members.begin(), members.end());  // back to list order before the stable sort
            sort_narrowest_first(list, members, true);
            for (const auto m : members) group_of[m] = static_cast<std::uint32_t>(groups.size());
            groups.push_back(paint(ranges, members));
        }
        lo = hi;
    }
    sort_narrowest_first(list, order, false);
    Slots slots = paint(ranges, order);
    for (std::size_t j = 0; j < slots.owner.size(); ++j)
        if (const auto first = slots.owner[j]; first != kNone && group_of[first] != kNone)
            slots.owner[j] = groups[group_of[first]].at(slots.cuts[j]);
    return slots;
}

// The two steps above rest on the scan meeting the spans in seq order, as the lists are kept.
bool in_seq_order(const std::vector<FnSpan>& list) {
    return std::is_sorted(list.begin(), list.end(), [](const FnSpan& a, const FnSpan& b) { return a.seq < b.seq; });
}

}  // namespace

struct SpanFinder::File {
    std::uint32_t scans = 0;
    bool scan_only = false;
    std::optional<Slots> by_column, by_line;
};

SpanFinder::SpanFinder(const SpansByFile& spans) : spans_(spans) {}
SpanFinder::~SpanFinder() = default;

const FnSpan* SpanFinder::enclosing(std::string_view rel_path, std::int64_t line, std::int64_t column) {
    auto it = spans_.find(rel_path);
    if (it == spans_.end()) return nullptr;
    const std::vector<FnSpan>& list = it->second;
    auto& file = files_[&list];
    if (!file) file = std::make_unique<File>();
    const bool by_column = column >= 0;
    std::optional<Slots>& slots = by_column ? file->by_column : file->by_line;
    if (!slots) {
        visits_ += list.size();
        if (file->scan_only || ++file->scans <= kScansBeforeLayout) return enclosing_span(spans_, rel_path, line, column);
        // Slot owners are 32-bit indices.
        if (list.size() >= kNone / 2 || !in_seq_order(list)) {
            file->scan_only = true;
            return enclosing_span(spans_, rel_path, line, column);
        }
        slots = by_column ? column_slots(list) : line_slots(list);
    }
    ++visits_;
    const std::uint32_t i = slots->at(by_column ? Pos{line, column} : Pos{line, 0});
    return i == kNone ? nullptr : &list[i];
}

}  // namespace tessary::engine
