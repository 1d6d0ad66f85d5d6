// The edge table read from the two read indexes of `edges`: each index yields one end of every
// edge in byte order of the symbol texts, so equal texts arrive together and symbols are
// numbered by comparing a text with the one before it, not by hashing. The callee order is
// merged into the caller order as it is read, which numbers every symbol in byte order; the row
// ids put the edges back into table order. Fresh memory is costly (every page touched is a
// fault), so nothing is held per row but the edge itself and one caller number.

#include <algorithm>
#include <cstring>

#include "graph/engine/graph_engine.h"
#include "graph/engine/graph_engine_scan.h"

namespace tessary::graph_engine {

namespace {

constexpr std::uint32_t kUnset = UINT32_MAX;

// Row ids of a table this system wrote run 1..E; far sparser ids take the row reader.
constexpr std::uint64_t kMaxRowSpan = std::uint64_t{1} << 26;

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
    const std::size_t span = static_cast<std::size_t>(range->span);
    auto offset = [&](std::int64_t rowid) -> std::optional<std::size_t> {
        const std::uint64_t off = static_cast<std::uint64_t>(rowid) - static_cast<std::uint64_t>(range->lo);
        if (off >= range->span) return std::nullopt;
        return static_cast<std::size_t>(off);
    };

    // Callers: per row offset its number among the distinct caller texts.
    std::vector<std::string_view> callers;
    std::vector<std::uint32_t> caller_of(span, kUnset);
    std::size_t rows = 0;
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
                if (!next_text(text, callers.empty() ? std::string_view{} : callers.back(), callers.empty()))
                    return std::nullopt;
                callers.push_back(table.store(text));
            }
            const auto off = offset(sqlite3_column_int64(raw, 1));
            if (!off || caller_of[*off] != kUnset) return std::nullopt;
            caller_of[*off] = static_cast<std::uint32_t>(callers.size() - 1);
            ++rows;
        }
    }
    if (rows >= kUnset) return std::nullopt;

    // Callees, merged with the callers into one byte order as they arrive; each row's callee and
    // kind go straight to its edge.
    std::vector<std::uint32_t> caller_rank(callers.size());
    std::size_t next_caller = 0;
    auto take_callers_below = [&](std::string_view text, bool all) {
        while (next_caller < callers.size() && (all || callers[next_caller] < text)) {
            caller_rank[next_caller++] = static_cast<std::uint32_t>(table.symbols.size());
            table.symbols.push_back(callers[next_caller - 1]);
        }
    };
    std::vector<EdgeTable::Edge> edges(span, EdgeTable::Edge{kUnset, kUnset, kUnset});
    std::vector<std::string> kinds;  // in index order; renumbered below
    std::size_t seen = 0;
    {
        auto st = db.prepare(
            "SELECT callee_symbol, rowid, kind FROM edges INDEXED BY idx_edges_callee ORDER BY callee_symbol");
        if (!st) return std::nullopt;
        sqlite3_stmt* raw = st->raw();
        std::string_view last;
        bool first = true;
        std::uint32_t rank = 0;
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
                rank = static_cast<std::uint32_t>(table.symbols.size());
                if (next_caller < callers.size() && callers[next_caller] == text) {
                    caller_rank[next_caller] = rank;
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
                    if (!valid_utf8(kind)) return std::nullopt;
                    kinds.emplace_back(kind);
                    it = kinds.end() - 1;
                }
                last_kind = static_cast<std::size_t>(it - kinds.begin());
            }
            const auto off = offset(sqlite3_column_int64(raw, 1));
            if (!off || caller_of[*off] == kUnset || edges[*off].callee != kUnset) return std::nullopt;
            edges[*off].callee = rank;
            edges[*off].kind = static_cast<std::uint32_t>(last_kind);
            ++seen;
        }
    }
    // Each index must hold every row exactly once.
    if (seen != rows) return std::nullopt;
    take_callers_below({}, true);

    // Table order; kinds numbered in order of first appearance there, as the row reader numbers them.
    std::vector<std::uint32_t> kind_no(kinds.size(), kUnset);
    std::size_t kept = 0;
    for (std::size_t off = 0; off < span; ++off) {
        const EdgeTable::Edge e = edges[off];
        if (e.callee == kUnset) continue;
        if (kind_no[e.kind] == kUnset) {
            kind_no[e.kind] = static_cast<std::uint32_t>(table.kinds.size());
            table.kinds.push_back(std::move(kinds[e.kind]));
        }
        edges[kept++] = {kind_no[e.kind], caller_rank[caller_of[off]], e.callee};
    }
    edges.resize(kept);
    table.edges = std::move(edges);
    table.index_symbols();
    return table;
}

}  // namespace tessary::graph_engine
