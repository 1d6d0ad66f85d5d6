// The edge table read from the two read indexes of `edges`: each index yields one end of every
// edge in byte order of the symbol texts, so equal texts arrive together and symbols are
// numbered by comparing a text with the one before it, not by hashing. The callee order is
// merged into the caller order as it is read, which numbers every symbol in byte order; the row
// ids put the edges back into table order. Fresh memory is costly (every page touched is a
// fault), so nothing is held per row but the edge itself and one caller number.

#include <algorithm>
#include <bit>
#include <cstring>

#include "graph/engine/graph_engine.h"
#include "graph/engine/graph_engine_scan.h"

namespace tessary::graph_engine {

namespace {

constexpr std::uint32_t kUnset = UINT32_MAX;

// Row ids of a table this system wrote run 1..E; far sparser ids take the row reader.
constexpr std::uint64_t kMaxRowSpan = std::uint64_t{1} << 26;

// A row packed in 64 bits: its offset in the row-id range above bit 32, then the kind number
// (callee side) in 6 bits, then a 26-bit symbol number; a table with more kinds or symbols than
// that takes the row reader.
constexpr unsigned kKindShift = 26;
constexpr unsigned kOffsetShift = 32;
constexpr std::size_t kMaxKinds = 64;
constexpr std::uint64_t kMaxSymbols = std::uint64_t{1} << kKindShift;

// Least-significant-digit radix sort on the offset bits, 11 at a time; stable, so each pass
// keeps the order of the one before.
void sort_by_offset(std::vector<std::uint64_t>& rows, unsigned bits) {
    constexpr unsigned kDigit = 11;
    std::vector<std::uint64_t> other(rows.size());
    for (unsigned shift = 0; shift < bits; shift += kDigit) {
        std::vector<std::size_t> start((std::size_t{1} << kDigit) + 1, 0);
        auto digit = [&](std::uint64_t r) {
            return static_cast<std::size_t>((r >> (kOffsetShift + shift)) & ((std::uint64_t{1} << kDigit) - 1));
        };
        for (const auto r : rows) ++start[digit(r) + 1];
        for (std::size_t d = 1; d < start.size(); ++d) start[d] += start[d - 1];
        for (const auto r : rows) other[start[digit(r)]++] = r;
        rows.swap(other);
    }
}

struct RowRange {
    std::int64_t lo = 0;
    std::uint64_t span = 0;  // hi - lo + 1; 0 for an empty table
};

std::optional<std::int64_t> rowid_bound(common::Db& db, std::string_view sql) {
    auto st = db.prepare(sql);
    if (!st) return std::nullopt;
    auto row = st->step();
    if (!row || !*row || sqlite3_column_type(st->raw(), 0) != SQLITE_INTEGER) return std::nullopt;
    return st->int64(0);
}

// Two queries: SQLite finds a lone min() or max() of the row id at one end of the table, but
// scans the whole table for both together.
std::optional<RowRange> row_range(common::Db& db) {
    {
        auto any = db.prepare("SELECT 1 FROM edges LIMIT 1");
        if (!any) return std::nullopt;
        auto row = any->step();
        if (!row) return std::nullopt;
        if (!*row) return RowRange{};
    }
    const auto lo = rowid_bound(db, "SELECT min(rowid) FROM edges");
    const auto hi = rowid_bound(db, "SELECT max(rowid) FROM edges");
    if (!lo || !hi || *hi < *lo) return std::nullopt;
    const std::uint64_t span = static_cast<std::uint64_t>(*hi) - static_cast<std::uint64_t>(*lo) + 1;
    if (span > kMaxRowSpan) return std::nullopt;
    return RowRange{*lo, span};
}

// A new distinct text of an index that must ascend in byte order: the order of the row reader's
// comparisons (an index under another collation fails here) and valid UTF-8, as it requires.
bool next_text(std::string_view text, std::string_view last, bool first) {
    return (first || last < text) && valid_utf8(text);
}

}  // namespace

std::optional<EdgeTable> edge_table_from_indexes(common::Db& db) {
    const auto range = row_range(db);
    if (!range) return std::nullopt;
    EdgeTable table;
    table.sorted_ = true;
    if (range->span == 0) return table;
    auto offset = [&](std::int64_t rowid) -> std::optional<std::uint64_t> {
        const std::uint64_t off = static_cast<std::uint64_t>(rowid) - static_cast<std::uint64_t>(range->lo);
        if (off >= range->span) return std::nullopt;
        return off;
    };
    const std::size_t hint = static_cast<std::size_t>(range->span);

    // Callers: per row its offset and its number among the distinct caller texts, packed as
    // offset << kOffsetShift | number, in index order.
    std::vector<std::string_view> callers;
    std::vector<std::uint64_t> caller_rows;
    caller_rows.reserve(hint);
    {
        auto st = db.prepare("SELECT caller_symbol, rowid FROM edges INDEXED BY idx_edges_caller ORDER BY caller_symbol");
        if (!st) return std::nullopt;
        sqlite3_stmt* raw = st->raw();
        while (true) {
            auto more = st->step();
            if (!more) return std::nullopt;
            if (!*more) break;
            if (sqlite3_column_type(raw, 0) != SQLITE_TEXT || sqlite3_column_type(raw, 1) != SQLITE_INTEGER)
                return std::nullopt;
            const std::string_view text = st->text_view(0);
            if (callers.empty() || text != callers.back()) {
                if (callers.size() == kMaxSymbols ||
                    !next_text(text, callers.empty() ? std::string_view{} : callers.back(), callers.empty()))
                    return std::nullopt;
                callers.push_back(table.store(text));
            }
            const auto off = offset(sqlite3_column_int64(raw, 1));
            if (!off || caller_rows.size() >= range->span) return std::nullopt;
            caller_rows.push_back(*off << kOffsetShift | (callers.size() - 1));
        }
    }

    // Callees, merged with the callers into one byte order as they arrive: per row its offset,
    // kind number and symbol number.
    std::vector<std::uint32_t> caller_rank(callers.size());
    std::size_t next_caller = 0;
    auto take_callers_below = [&](std::string_view text, bool all) {
        while (next_caller < callers.size() && (all || callers[next_caller] < text)) {
            caller_rank[next_caller++] = static_cast<std::uint32_t>(table.symbols.size());
            table.symbols.push_back(callers[next_caller - 1]);
        }
    };
    std::vector<std::uint64_t> callee_rows;
    callee_rows.reserve(caller_rows.size());
    std::vector<std::string> kinds;  // in index order; renumbered below
    {
        auto st = db.prepare(
            "SELECT callee_symbol, rowid, kind FROM edges INDEXED BY idx_edges_callee ORDER BY callee_symbol");
        if (!st) return std::nullopt;
        sqlite3_stmt* raw = st->raw();
        std::string_view last;
        bool first = true;
        std::uint64_t rank = 0;
        std::size_t last_kind = 0;
        while (true) {
            auto more = st->step();
            if (!more) return std::nullopt;
            if (!*more) break;
            if (sqlite3_column_type(raw, 0) != SQLITE_TEXT || sqlite3_column_type(raw, 1) != SQLITE_INTEGER ||
                sqlite3_column_type(raw, 2) != SQLITE_TEXT)
                return std::nullopt;
            const std::string_view text = st->text_view(0);
            if (first || text != last) {
                if (!next_text(text, last, first)) return std::nullopt;
                first = false;
                take_callers_below(text, false);
                rank = table.symbols.size();
                if (rank >= kMaxSymbols) return std::nullopt;
                if (next_caller < callers.size() && callers[next_caller] == text) {
                    caller_rank[next_caller] = static_cast<std::uint32_t>(rank);
                    last = callers[next_caller++];
                } else {
                    last = table.store(text);
                }
                table.symbols.push_back(last);
            }
            const std::string_view kind = st->text_view(2);
            if (kinds.empty() || kinds[last_kind] != kind) {
                auto it = std::find(kinds.begin(), kinds.end(), kind);
                if (it == kinds.end()) {
                    if (!valid_utf8(kind) || kinds.size() == kMaxKinds) return std::nullopt;
                    kinds.emplace_back(kind);
                    it = kinds.end() - 1;
                }
                last_kind = static_cast<std::size_t>(it - kinds.begin());
            }
            const auto off = offset(sqlite3_column_int64(raw, 1));
            if (!off || callee_rows.size() >= caller_rows.size()) return std::nullopt;
            callee_rows.push_back(*off << kOffsetShift | std::uint64_t{last_kind} << kKindShift | rank);
        }
    }
    if (callee_rows.size() != caller_rows.size()) return std::nullopt;
    take_callers_below({}, true);

    // Both lists in table order (sorting by offset reads and writes memory in sequence, where
    // placing each row at its offset would miss the cache on nearly every row). Each index must
    // hold every row exactly once.
    const unsigned bits = static_cast<unsigned>(std::bit_width(range->span - 1));
    sort_by_offset(caller_rows, bits);
    sort_by_offset(callee_rows, bits);
    std::vector<std::uint32_t> kind_no(kinds.size(), kUnset);
    table.edges.reserve(caller_rows.size());
    constexpr std::uint64_t kLow = (std::uint64_t{1} << kKindShift) - 1;
    for (std::size_t i = 0; i < caller_rows.size(); ++i) {
        const std::uint64_t c = caller_rows[i], d = callee_rows[i];
        if ((c >> kOffsetShift) != (d >> kOffsetShift)) return std::nullopt;
        if (i > 0 && (caller_rows[i - 1] >> kOffsetShift) == (c >> kOffsetShift)) return std::nullopt;
        const auto kind = static_cast<std::size_t>((d >> kKindShift) & (kMaxKinds - 1));
        if (kind_no[kind] == kUnset) {
            kind_no[kind] = static_cast<std::uint32_t>(table.kinds.size());
            table.kinds.push_back(std::move(kinds[kind]));
        }
        table.edges.push_back({kind_no[kind], caller_rank[c & kLow], static_cast<std::uint32_t>(d & kLow)});
    }
    table.index_symbols();
    return table;
}

}  // namespace tessary::graph_engine
