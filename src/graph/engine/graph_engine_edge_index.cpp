// The edge table read from the two read indexes of `edges`: each index yields one end of every
// edge in byte order of the symbol texts, so equal texts arrive together and symbols are
// numbered by comparing a text with the one before it, not by hashing. The two indexes are read
// side by side and their distinct texts merged, which numbers every symbol in byte order; the
// row ids put the edges back into table order. Fresh memory is costly (every page touched is a
// fault), so nothing is held per row but the edge itself and one caller number.

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "core/parallel.h"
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

// One index read in its byte order: the distinct texts (stored in `arena`) and per row its
// offset, kind number (callee side) and the number of its text among the distinct ones.
struct IndexSide {
    std::vector<std::string_view> texts;
    std::vector<std::uint64_t> rows;
    std::vector<std::string> kinds;  // in order of first appearance; renumbered by the caller
};

// The keys of an index below `split` (from its start, so that rows of any other storage class,
// which sort before text, are met and refused), or from `split` on; the whole index without it.
struct KeyRange {
    std::optional<std::string> split;
    bool upper = false;
};

bool read_part(common::Db& db, bool callee_side, const RowRange& range, const KeyRange& keys, EdgeTable& arena,
               IndexSide& side) {
    const char* column = callee_side ? "callee_symbol" : "caller_symbol";
    auto st = db.prepare(fmt::format("SELECT {0}, rowid{1} FROM edges INDEXED BY idx_edges_{2} {3}ORDER BY {0}", column,
                                     callee_side ? ", kind" : "", callee_side ? "callee" : "caller",
                                     keys.split && keys.upper ? fmt::format("WHERE {} >= ?1 ", column) : ""));
    if (!st) return false;
    if (keys.split && keys.upper) st->bind(1, *keys.split);
    sqlite3_stmt* raw = st->raw();
    std::size_t last_kind = 0;
    while (true) {
        auto more = st->step();
        if (!more) return false;
        if (!*more) break;
        if (sqlite3_column_type(raw, 0) != SQLITE_TEXT || sqlite3_column_type(raw, 1) != SQLITE_INTEGER ||
            (callee_side && sqlite3_column_type(raw, 2) != SQLITE_TEXT))
            return false;
        const std::string_view text = st->text_view(0);
        if (keys.split && !keys.upper && text >= *keys.split) break;
        if (side.texts.empty() || text != side.texts.back()) {
            if (side.texts.size() == kMaxSymbols ||
                !next_text(text, side.texts.empty() ? std::string_view{} : side.texts.back(), side.texts.empty()))
                return false;
            side.texts.push_back(arena.store(text));
        }
        std::uint64_t kind_bits = 0;
        if (callee_side) {
            const std::string_view kind = st->text_view(2);
            if (side.kinds.empty() || side.kinds[last_kind] != kind) {
                auto it = std::find(side.kinds.begin(), side.kinds.end(), kind);
                if (it == side.kinds.end()) {
                    if (!valid_utf8(kind) || side.kinds.size() == kMaxKinds) return false;
                    side.kinds.emplace_back(kind);
                    it = side.kinds.end() - 1;
                }
                last_kind = static_cast<std::size_t>(it - side.kinds.begin());
            }
            kind_bits = std::uint64_t{last_kind} << kKindShift;
        }
        const std::uint64_t off = static_cast<std::uint64_t>(sqlite3_column_int64(raw, 1)) -
                                  static_cast<std::uint64_t>(range.lo);
        if (off >= range.span || side.rows.size() >= range.span) return false;
        side.rows.push_back(off << kOffsetShift | kind_bits | (side.texts.size() - 1));
    }
    return true;
}

// `upper` appended to `lower`: its texts all sort after lower's, so only its numbers move.
bool join_parts(IndexSide& lower, IndexSide&& upper) {
    const std::uint64_t shift = lower.texts.size();
    if (shift + upper.texts.size() > kMaxSymbols) return false;
    if (!lower.texts.empty() && !upper.texts.empty() && !(lower.texts.back() < upper.texts.front())) return false;
    std::vector<std::uint64_t> kind_of(upper.kinds.size());
    for (std::size_t k = 0; k < upper.kinds.size(); ++k) {
        auto it = std::find(lower.kinds.begin(), lower.kinds.end(), upper.kinds[k]);
        if (it == lower.kinds.end()) {
            if (lower.kinds.size() == kMaxKinds) return false;
            lower.kinds.push_back(std::move(upper.kinds[k]));
            it = lower.kinds.end() - 1;
        }
        kind_of[k] = static_cast<std::uint64_t>(it - lower.kinds.begin());
    }
    if (lower.rows.size() + upper.rows.size() > std::uint64_t{1} << 32) return false;
    lower.texts.insert(lower.texts.end(), upper.texts.begin(), upper.texts.end());
    constexpr std::uint64_t kNumber = (std::uint64_t{1} << kKindShift) - 1;
    constexpr std::uint64_t kKind = (kMaxKinds - 1) << kKindShift;
    lower.rows.reserve(lower.rows.size() + upper.rows.size());
    for (const std::uint64_t r : upper.rows) {
        const std::uint64_t kind = kind_of.empty() ? 0 : kind_of[(r & kKind) >> kKindShift];
        lower.rows.push_back((r & ~(kNumber | kKind)) | kind << kKindShift | ((r & kNumber) + shift));
    }
    return true;
}

// A symbol near the middle of the node symbols, by which each index is read in two parts; none
// for a small graph or one whose nodes do not give it cheaply.
std::optional<std::string> middle_symbol(common::Db& db) {
    auto st = db.prepare(
        "SELECT symbol FROM nodes INDEXED BY sqlite_autoindex_nodes_1 ORDER BY symbol LIMIT 1 "
        "OFFSET (SELECT max(rowid) FROM nodes) / 2");
    if (!st) return std::nullopt;
    auto row = st->step();
    if (!row || !*row || sqlite3_column_type(st->raw(), 0) != SQLITE_TEXT) return std::nullopt;
    const std::string_view text = st->text_view(0);
    if (!valid_utf8(text)) return std::nullopt;
    return std::string(text);
}

// Below this many rows a second connection costs more than it saves.
constexpr std::uint64_t kParallelRows = 20'000;

}  // namespace

std::optional<EdgeTable> edge_table_from_indexes(common::Db& db) {
    const auto range = row_range(db);
    if (!range) return std::nullopt;
    EdgeTable table;
    table.sorted_ = true;
    if (range->span == 0) return table;

    // Each index is read in two key ranges, the four parts side by side on connections to the same
    // file when they open; each part keeps its texts in an arena of its own.
    struct Part {
        bool callee_side;
        KeyRange keys;
        EdgeTable arena;
        IndexSide side;
        std::optional<common::Db> db;
        bool ok = false;
    };
    std::vector<Part> parts;
    std::optional<std::string> split;
    if (range->span >= kParallelRows) split = middle_symbol(db);
    for (const bool callee_side : {false, true}) {
        if (split) {
            parts.push_back({callee_side, {split, false}, {}, {}, {}, false});
            parts.push_back({callee_side, {split, true}, {}, {}, {}, false});
        } else {
            parts.push_back({callee_side, {}, {}, {}, {}, false});
        }
    }
    bool side_by_side = range->span >= kParallelRows;
    for (std::size_t i = 1; i < parts.size() && side_by_side; ++i) {
        parts[i].db = open_beside(db);
        side_by_side = parts[i].db.has_value();
    }
    auto read = [&](Part& part, common::Db& on) {
        part.side.rows.reserve(static_cast<std::size_t>(split ? range->span / 2 + range->span / 8 : range->span));
        part.ok = read_part(on, part.callee_side, *range, part.keys, part.arena, part.side);
    };
    if (side_by_side) {
        common::parallel_for(parts.size(), static_cast<unsigned>(parts.size()), [&](std::size_t i, unsigned) {
            Part& part = parts[i];
            read(part, part.db ? *part.db : db);
        });
    } else {
        for (auto& part : parts) {
            read(part, db);
            if (!part.ok) return std::nullopt;
        }
    }
    for (auto& part : parts) {
        if (!part.ok) return std::nullopt;
        part.db.reset();
        table.adopt_texts(std::move(part.arena));
    }
    IndexSide callers = std::move(parts[0].side);
    IndexSide callees = std::move(parts[split ? 2 : 1].side);
    if (split && (!join_parts(callers, std::move(parts[1].side)) || !join_parts(callees, std::move(parts[3].side))))
        return std::nullopt;
    if (callees.rows.size() != callers.rows.size() || callers.rows.size() > range->span) return std::nullopt;

    // Every symbol numbered in byte order: the two sorted lists merged, a text on both sides once.
    std::vector<std::uint32_t> caller_rank(callers.texts.size()), callee_rank(callees.texts.size());
    table.symbols.reserve(callers.texts.size() + callees.texts.size());
    for (std::size_t i = 0, j = 0; i < callers.texts.size() || j < callees.texts.size();) {
        const auto id = static_cast<std::uint32_t>(table.symbols.size());
        if (j == callees.texts.size() || (i < callers.texts.size() && callers.texts[i] < callees.texts[j])) {
            caller_rank[i] = id;
            table.symbols.push_back(callers.texts[i++]);
        } else if (i == callers.texts.size() || callees.texts[j] < callers.texts[i]) {
            callee_rank[j] = id;
            table.symbols.push_back(callees.texts[j++]);
        } else {
            caller_rank[i] = callee_rank[j++] = id;
            table.symbols.push_back(callers.texts[i++]);
        }
    }

    // Both lists in table order (sorting by offset reads and writes memory in sequence, where
    // placing each row at its offset would miss the cache on nearly every row). Each index must
    // hold every row exactly once.
    const unsigned bits = static_cast<unsigned>(std::bit_width(range->span - 1));
    common::parallel_for(2, 2, [&](std::size_t task, unsigned) {
        sort_by_offset(task == 0 ? callers.rows : callees.rows, bits);
    });
    std::vector<std::uint32_t> kind_no(callees.kinds.size(), kUnset);
    table.edges.reserve(callers.rows.size());
    table.rowids.reserve(callers.rows.size());
    constexpr std::uint64_t kLow = (std::uint64_t{1} << kKindShift) - 1;
    for (std::size_t i = 0; i < callers.rows.size(); ++i) {
        const std::uint64_t c = callers.rows[i], d = callees.rows[i];
        if ((c >> kOffsetShift) != (d >> kOffsetShift)) return std::nullopt;
        if (i > 0 && (callers.rows[i - 1] >> kOffsetShift) == (c >> kOffsetShift)) return std::nullopt;
        const auto kind = static_cast<std::size_t>((d >> kKindShift) & (kMaxKinds - 1));
        if (kind_no[kind] == kUnset) {
            kind_no[kind] = static_cast<std::uint32_t>(table.kinds.size());
            table.kinds.push_back(std::move(callees.kinds[kind]));
        }
        table.edges.push_back({kind_no[kind], caller_rank[c & kLow], callee_rank[d & kLow]});
        table.rowids.push_back(range->lo + static_cast<std::int64_t>(c >> kOffsetShift));
    }
    table.index_symbols();
    return table;
}

}  // namespace tessary::graph_engine
