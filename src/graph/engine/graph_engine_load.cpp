// Loading graph.db rows: strict storage classes, whole tables, the interned edge table and the
// node scan the analyses walk.

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "core/command_scope.h"
#include "core/common.h"
#include "core/common_json.h"
#include "core/keyed_hash.h"
#include "graph/engine/graph_engine.h"
#include "graph/engine/graph_engine_scan.h"

namespace tessary::graph_engine {

namespace {

// Names a SQLite type code for error messages; a code outside the four listed cases reads as NULL.
std::string_view storage_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "INTEGER";
        case SQLITE_FLOAT: return "REAL";
        case SQLITE_TEXT: return "TEXT";
        case SQLITE_BLOB: return "BLOB";
        default: return "NULL";
    }
}

// Falls back to the zero-based position, such as "#4", when SQLite gives no name for the column.
std::string column_label(const common::Stmt& row, int col) {
    const char* name = sqlite3_column_name(row.raw(), col);
    return name ? std::string(name) : fmt::format("#{}", col);
}

std::string type_error(const common::Stmt& row, int col, std::string_view wanted) {
    return fmt::format("column {} ({}): expected {}, found {}", col, column_label(row, col), wanted,
                       storage_name(sqlite3_column_type(row.raw(), col)));
}

// The storage class is tested before the text is fetched, because SQLite would otherwise convert a
// number to text and hide the mismatch. The result is a view into the current row: use or copy it
// before the statement steps again, as text_col does.
std::expected<std::string_view, std::string> text_view_col(const common::Stmt& row, int col) {
    if (sqlite3_column_type(row.raw(), col) != SQLITE_TEXT) return std::unexpected(type_error(row, col, "TEXT"));
    std::string_view v = row.text_view(col);
    if (!valid_utf8(v)) return std::unexpected(fmt::format("column {} ({}): invalid UTF-8", col, column_label(row, col)));
    return v;
}

std::expected<std::string, std::string> text_col(const common::Stmt& row, int col) {
    auto v = text_view_col(row, col);
    if (!v) return std::unexpected(v.error());
    return std::string(*v);
}

// The `extra` text. One nested too deep for the JSON reader and printers is read as null, as any
// unreadable `extra` is: one node's decoration must not fail every analysis of the graph.
std::expected<std::string_view, std::string> extra_col(const common::Stmt& row, int col) {
    // The literal has static storage, so this view, unlike the one returned at the end, does not
    // depend on the row.
    if (row.is_null(col)) return std::string_view("null");
    auto v = text_view_col(row, col);
    if (!v) {
        common::warn_once(fmt::format("[WARN] graph.db 有節點的 {} 不是 UTF-8 文字（{}）——讀作 null",
                                      column_label(row, col), v.error()));
        return std::string_view("null");
    }
    if (!common::json_depth_within(*v)) {
        common::warn_once(fmt::format("[WARN] graph.db 有節點的 {} 巢狀超過 {} 層——讀作 null", column_label(row, col),
                                      common::kMaxJsonDepth));
        return std::string_view("null");
    }
    return v;
}

// Strict on purpose: a REAL such as 3.0 is an error here, where SQLite's own accessor would
// convert it to 3.
std::expected<std::int64_t, std::string> int_col(const common::Stmt& row, int col) {
    if (sqlite3_column_type(row.raw(), col) != SQLITE_INTEGER)
        return std::unexpected(type_error(row, col, "INTEGER"));
    return row.int64(col);
}

// Only NULL maps to an empty optional. A value of another storage class is still an error, so a
// malformed column is not mistaken for an absent one.
std::expected<std::optional<std::string>, std::string> opt_text_col(const common::Stmt& row, int col) {
    if (row.is_null(col)) return std::optional<std::string>{};
    auto v = text_col(row, col);
    if (!v) return std::unexpected(v.error());
    return std::optional<std::string>(std::move(*v));
}

std::expected<std::optional<std::int64_t>, std::string> opt_int_col(const common::Stmt& row, int col) {
    if (row.is_null(col)) return std::optional<std::int64_t>{};
    auto v = int_col(row, col);
    if (!v) return std::unexpected(v.error());
    return std::optional<std::int64_t>(*v);
}

// Runs a query without parameters and converts each row, all or nothing: the first failing step or
// row discards what was collected and returns a message prefixed with `what`. `convert` is a plain
// function pointer, so a lambda passed here cannot capture.
template <typename T>
std::expected<std::vector<T>, std::string> load_rows(common::Db& db, std::string_view sql, std::string_view what,
                                                     std::expected<T, std::string> (*convert)(const common::Stmt&)) {
    auto st = db.prepare(sql);
    if (!st) return std::unexpected(fmt::format("{} 查詢失敗：{}", what, st.error()));
    // SQLite reads an unbound parameter as NULL, which would quietly change the result, so such a
    // statement is refused before its first step.
    if (sqlite3_bind_parameter_count(st->raw()) != 0)
        return std::unexpected(fmt::format("{} 查詢失敗：{}", what, "statement expects parameters"));
    std::vector<T> rows;
    while (true) {
        auto more = st->step();
        if (!more) return std::unexpected(fmt::format("{} 讀取失敗：{}", what, more.error()));
        if (!*more) break;
        auto item = convert(*st);
        if (!item) return std::unexpected(fmt::format("{} 讀取失敗：{}", what, item.error()));
        rows.push_back(std::move(*item));
    }
    return rows;
}

// Longest text, in bytes, that parse_extra remembers; a text of exactly this size is still kept.
constexpr std::size_t kCachedExtraBytes = 4096;

// Small JSON texts repeat from row to row (the builder writes one "extra" for every node).
// The text has passed extra_col, so the parser and the copies below stay within the depth bound.
Json parse_extra(std::string_view text) {
    // A cache of one entry per thread, so it needs no lock. If three rows in turn hold the same
    // short text, the first is parsed and the other two get copies of last_value. The result is
    // returned by value, so callers may change theirs without touching the cache.
    static thread_local std::string last_text;
    static thread_local Json last_value;
    static thread_local bool has_last = false;
    if (has_last && text == last_text) return last_value;
    Json value = common::parse_json_or_discarded(text);
    // Text that is not valid JSON becomes a JSON null, and a short one is cached as such, so
    // repeats are not parsed again.
    if (value.is_discarded()) value = nullptr;
    // A large text is one node's own (its many bodies): kept, it would only be copied.
    if (text.size() > kCachedExtraBytes) return value;
    last_text = text;
    last_value = std::move(value);
    has_last = true;
    return last_value;
}

}  // namespace

// Gives the raw `extra` text without parsing it. The row must have the column layout row_to_node
// reads, with `extra` at index 12; the view lasts no longer than the row.
std::string_view extra_text(const common::Stmt& row) {
    // extra_col reads every fault as null.
    return extra_col(row, 12).value_or(std::string_view("null"));
}

// Builds an owning record from one row, reading columns by position, so the order of kNodeColumns
// must match the indexes 0 to 12 below. The first column of the wrong class ends the read with its
// error. view_node_row makes the same checks and has to change together with this method.
std::expected<GraphNodeLite, std::string> row_to_node(const common::Stmt& row, ExtraRead read) {
    // Guards the fixed indexes below. Extra columns after the thirteenth are accepted and ignored.
    if (row.columns() < 13) return std::unexpected(fmt::format("expected 13 columns, found {}", row.columns()));
    GraphNodeLite n;
// Evaluates a column read once, returns its error from the enclosing function, or moves the value
// into `target`. The do/while wrapper makes each use a single statement.
#define TQ_TAKE(target, expr)                                  \
    do {                                                       \
        auto v_ = (expr);                                      \
        if (!v_) return std::unexpected(std::move(v_.error())); \
        target = std::move(*v_);                               \
    } while (0)
    TQ_TAKE(n.id, int_col(row, 0));
    TQ_TAKE(n.kind, text_col(row, 1));
    TQ_TAKE(n.name, text_col(row, 2));
    TQ_TAKE(n.qname, text_col(row, 3));
    TQ_TAKE(n.symbol, text_col(row, 4));
    TQ_TAKE(n.file_path, text_col(row, 5));
    TQ_TAKE(n.line_start, opt_int_col(row, 6));
    TQ_TAKE(n.line_end, opt_int_col(row, 7));
    TQ_TAKE(n.language, opt_text_col(row, 8));
    TQ_TAKE(n.parent_name, opt_text_col(row, 9));
    // Read through an integer so that the storage class is checked; any nonzero value counts as
    // true.
    std::int64_t is_test = 0;
    TQ_TAKE(is_test, int_col(row, 10));
    n.is_test = is_test != 0;
    TQ_TAKE(n.community_id, opt_int_col(row, 11));
    // Leaves before column 12 is touched: `extra` keeps its default, nothing is parsed, and no
    // warning about that column is raised.
    if (read == ExtraRead::skip) return n;
    std::string_view extra;
    TQ_TAKE(extra, extra_col(row, 12));
#undef TQ_TAKE
    n.extra = parse_extra(extra);
    return n;
}

std::expected<GraphNodeLite, std::string> row_to_node(const common::Stmt& row) {
    return row_to_node(row, ExtraRead::parse);
}

// Expects kind, caller and callee in that order, as the query in load_edges selects them. The
// record is filled only after all three columns have passed.
std::expected<GraphEdgeLite, std::string> row_to_edge(const common::Stmt& row) {
    GraphEdgeLite e;
    auto kind = text_col(row, 0);
    if (!kind) return std::unexpected(kind.error());
    auto caller = text_col(row, 1);
    if (!caller) return std::unexpected(caller.error());
    auto callee = text_col(row, 2);
    if (!callee) return std::unexpected(callee.error());
    e.kind = std::move(*kind);
    e.caller_symbol = std::move(*caller);
    e.callee_symbol = std::move(*callee);
    return e;
}

std::expected<std::vector<GraphNodeLite>, std::string> load_nodes(common::Db& db, bool exclude_file_nodes) {
    return load_nodes(db, exclude_file_nodes, ExtraRead::parse);
}

std::expected<std::vector<GraphNodeLite>, std::string> load_nodes(common::Db& db, bool exclude_file_nodes,
                                                                  ExtraRead extra) {
    // With the filter, a row whose kind is NULL would be left out too, since the comparison yields
    // NULL; without it, such a row fails in text_col.
    const std::string sql =
        fmt::format("SELECT {} FROM nodes{}", kNodeColumns, exclude_file_nodes ? " WHERE kind != 'File'" : "");
    // The unary plus turns each captureless lambda into a function pointer, giving both branches
    // of the conditional the one type load_rows accepts.
    return load_rows<GraphNodeLite>(db, sql, "nodes",
                                    extra == ExtraRead::parse ? +[](const common::Stmt& row) { return row_to_node(row); }
                                                              : +[](const common::Stmt& row) {
                                                                    return row_to_node(row, ExtraRead::skip);
                                                                });
}

std::expected<std::vector<GraphEdgeLite>, std::string> load_edges(common::Db& db) {
    return load_rows<GraphEdgeLite>(db, "SELECT kind, caller_symbol, callee_symbol FROM edges", "edges", row_to_edge);
}

// ---- Whole-graph reading -------------------------------------------------------------------------

std::string_view EdgeTable::store(std::string_view text) { return texts_.store(text); }

// Moves only the text storage across; the symbols, slots and edges of `other` are not merged into
// this table.
void EdgeTable::adopt_texts(EdgeTable&& other) { texts_.adopt(std::move(other.texts_)); }

// Linear probing: returns the slot holding `text`, or the empty slot where it would go. The slot
// count must be a nonzero power of two for the mask to work, and at least one slot must be empty
// or the loop would not end. With 1024 slots, a hash of 1023 starts at slot 1023 and wraps to 0.
// Comparing the stored hash first avoids most text comparisons.
std::size_t EdgeTable::find_slot(std::string_view text, std::uint64_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = static_cast<std::size_t>(hash) & mask;
    while (true) {
        const Slot& slot = slots_[i];
        if (slot.id == kEmpty || (slot.hash == hash && symbols[slot.id] == text)) return i;
        i = (i + 1) & mask;
    }
}

// Doubles the slots, starting at 1024, and places every entry again because the mask has changed.
// The stored hashes are reused, and no texts are compared since the entries are already distinct.
void EdgeTable::grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{0, kEmpty});
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
        if (slot.id == kEmpty) continue;
        std::size_t i = static_cast<std::size_t>(slot.hash) & mask;
        while (slots_[i].id != kEmpty) i = (i + 1) & mask;
        slots_[i] = slot;
    }
}

std::uint32_t EdgeTable::intern_symbol(std::string_view text) {
    // Keeps the slots at most half full, which leaves find_slot an empty slot to stop at. With
    // 1024 slots, the 512th symbol fits (512 * 2 = 1024), while the 513th gives 1026 and triggers
    // growth. This must come before the lookup, as growing would invalidate the slot index.
    if ((symbols.size() + 1) * 2 > slots_.size()) grow();
    const std::uint64_t hash = common::keyed_hash(text);
    const std::size_t i = find_slot(text, hash);
    if (slots_[i].id != kEmpty) return slots_[i].id;
    // Ids count up in order of first appearance; sort_by_text later replaces them with
    // alphabetical ranks.
    const auto id = static_cast<std::uint32_t>(symbols.size());
    // Keeps the view that store returns rather than `text` itself, whose buffer may belong to a
    // database row that is about to change.
    symbols.push_back(store(text));
    slots_[i] = Slot{hash, id};
    return id;
}

// A linear search, with no hash index, so the cost per edge grows with the number of distinct
// kinds. Kind ids stay in order of first appearance; sort_by_text does not renumber them.
std::uint32_t EdgeTable::intern_kind(std::string_view text) {
    for (std::size_t i = 0; i < kinds.size(); ++i)
        if (kinds[i] == text) return static_cast<std::uint32_t>(i);
    kinds.emplace_back(text);
    return static_cast<std::uint32_t>(kinds.size() - 1);
}

std::optional<std::uint32_t> EdgeTable::find_symbol(std::string_view text) const {
    // Without slots the mask in find_slot would wrap to all ones and index an empty vector.
    if (slots_.empty()) return std::nullopt;
    const std::size_t i = find_slot(text, common::keyed_hash(text));
    if (slots_[i].id == kEmpty) return std::nullopt;
    return slots_[i].id;
}

// Sizes the slots for about one symbol per four edges at half load. For 100,000 edges the loop
// doubles 1024 until it reaches at least 50,000, giving 65,536; it stops at 4,194,304 whatever the
// hint.
void EdgeTable::reserve(std::size_t edge_count) {
    edges.reserve(edge_count);
    // Graphs have several edges per symbol; growing past this stays possible.
    std::size_t slots = 1024;
    while (slots < edge_count / 2 && slots < (std::size_t{1} << 22)) slots *= 2;
    // Assigning wipes the slots without placing entries again, so it is done only while no symbol
    // has been interned.
    if (slots > slots_.size() && symbols.empty()) slots_.assign(slots, Slot{0, kEmpty});
}

// Renumbers symbols so that comparing two ids gives the same order as comparing their texts by
// bytes. Symbols b, a, c give order {1, 0, 2} and rank {1, 0, 2}, so an edge from 0 to 2 becomes 1
// to 2. Symbol ids obtained before this call are stale afterwards.
void EdgeTable::sort_by_text() {
    if (sorted_) return;
    std::vector<std::uint32_t> order(symbols.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return symbols[a] < symbols[b]; });
    std::vector<std::uint32_t> rank(order.size());
    std::vector<std::string_view> sorted(order.size());
    for (std::size_t r = 0; r < order.size(); ++r) {
        // `order` maps new id to old, `rank` is its inverse and maps old to new, which is the
        // direction the edges need.
        rank[order[r]] = static_cast<std::uint32_t>(r);
        sorted[r] = symbols[order[r]];
    }
    for (auto& e : edges) {
        e.caller = rank[e.caller];
        e.callee = rank[e.callee];
    }
    symbols = std::move(sorted);
    sorted_ = true;
    // The slots still hold the old ids, so lookups would return wrong symbols until the index is
    // rebuilt.
    index_symbols();
}

// Rebuilds the slots from `symbols` at no more than half load: 600 symbols need 1200 slots and get
// 2048. Hashes are computed afresh, and the probe looks only for a free slot because the symbols
// are distinct.
void EdgeTable::index_symbols() {
    std::size_t size = 1024;
    while (size < symbols.size() * 2) size *= 2;
    slots_.assign(size, Slot{0, kEmpty});
    const std::size_t mask = size - 1;
    for (std::size_t id = 0; id < symbols.size(); ++id) {
        const std::uint64_t hash = common::keyed_hash(symbols[id]);
        std::size_t i = static_cast<std::size_t>(hash) & mask;
        while (slots_[i].id != kEmpty) i = (i + 1) & mask;
        slots_[i] = Slot{hash, static_cast<std::uint32_t>(id)};
    }
}

// Same columns and checks as row_to_edge, but without copying: the three views are good only until
// the statement steps again.
std::expected<EdgeView, std::string> view_edge_row(const common::Stmt& row) {
    EdgeView v;
    std::string_view* texts[] = {&v.kind, &v.caller, &v.callee};
    for (int col = 0; col < 3; ++col) {
        auto t = text_view_col(row, col);
        if (!t) return std::unexpected(t.error());
        *texts[col] = *t;
    }
    return v;
}

// Builds a table from any query that yields kind, caller and callee in that order. `edge_hint`
// only presizes the storage; 0 means unknown. The final sort makes symbol ids independent of the
// order in which rows arrive.
std::expected<EdgeTable, std::string> edge_table_of_rows(common::Db& db, const std::string& sql, std::string_view what,
                                                        std::size_t edge_hint) {
    auto st = db.prepare(sql);
    if (!st) return std::unexpected(fmt::format("{} 查詢失敗：{}", what, st.error()));
    EdgeTable table;
    if (edge_hint > 0) table.reserve(edge_hint);
    while (true) {
        auto more = st->step();
        if (!more) return std::unexpected(fmt::format("{} 讀取失敗：{}", what, more.error()));
        if (!*more) break;
        auto edge = view_edge_row(*st);
        if (!edge) return std::unexpected(fmt::format("{} 讀取失敗：{}", what, edge.error()));
        // All three views are interned before the next step, which may overwrite the buffers they
        // point into.
        const std::uint32_t k = table.intern_kind(edge->kind);
        const std::uint32_t a = table.intern_symbol(edge->caller);
        const std::uint32_t b = table.intern_symbol(edge->callee);
        table.edges.push_back({k, a, b});
    }
    table.sort_by_text();
    return table;
}

std::expected<EdgeTable, std::string> load_edge_table(common::Db& db) {
    // An empty result here is not reported as an error; the read falls through to the full scan of
    // the table.
    if (auto indexed = edge_table_from_indexes(db)) return std::move(*indexed);
    // The largest row id is a cheap size hint; a failure to read it only costs regrowth.
    std::size_t hint = 0;
    // On an empty table max() yields one row holding NULL, so the type test fails and the hint
    // stays 0. Row ids can be sparse or negative, hence the clamp, which bounds how much memory is
    // reserved ahead of time.
    if (auto max_id = db.prepare("SELECT max(rowid) FROM edges"); max_id && max_id->step().value_or(false) &&
                                                                    sqlite3_column_type(max_id->raw(), 0) == SQLITE_INTEGER)
        hint = static_cast<std::size_t>(std::clamp<std::int64_t>(max_id->int64(0), 0, 50'000'000));
    return edge_table_of_rows(db, "SELECT kind, caller_symbol, callee_symbol FROM edges", "edges", hint);
}

// The in-memory counterpart of edge_table_of_rows: interning and the final sort are the same, so
// both give symbols ranked by text.
EdgeTable edge_table(std::span<const GraphEdgeLite> edges) {
    EdgeTable table;
    table.edges.reserve(edges.size());
    for (const auto& e : edges) {
        const std::uint32_t k = table.intern_kind(e.kind);
        const std::uint32_t a = table.intern_symbol(e.caller_symbol);
        const std::uint32_t b = table.intern_symbol(e.callee_symbol);
        table.edges.push_back({k, a, b});
    }
    table.sort_by_text();
    return table;
}

// The checks of row_to_node without building the record.
std::expected<NodeView, std::string> view_node_row(const common::Stmt& row) {
    if (row.columns() < 13) return std::unexpected(fmt::format("expected 13 columns, found {}", row.columns()));
    NodeView v{};
    auto id = int_col(row, 0);
    if (!id) return std::unexpected(id.error());
    v.id = *id;
    // Maps columns 1 to 5 to fields by position, so this list must follow the order of
    // kNodeColumns.
    std::string_view* texts[] = {&v.kind, &v.name, &v.qname, &v.symbol, &v.file_path};
    for (int col = 1; col <= 5; ++col) {
        auto t = text_view_col(row, col);
        if (!t) return std::unexpected(t.error());
        *texts[col - 1] = *t;
    }
    std::optional<std::int64_t>* ints[] = {&v.line_start, &v.line_end};
    // Column 11, which row_to_node stores as community_id, has no field in the view. It is read
    // anyway so that a wrong storage class fails here as it does there.
    for (int col : {6, 7, 11}) {
        auto i = opt_int_col(row, col);
        if (!i) return std::unexpected(i.error());
        if (col != 11) *ints[col - 6] = *i;
    }
    std::optional<std::string_view>* opt_texts[] = {&v.language, &v.parent_name};
    for (int col : {8, 9}) {
        // The field is already an empty optional, so NULL needs no further work.
        if (row.is_null(col)) continue;
        auto t = text_view_col(row, col);
        if (!t) return std::unexpected(t.error());
        *opt_texts[col - 8] = *t;
    }
    auto is_test = int_col(row, 10);
    if (!is_test) return std::unexpected(is_test.error());
    v.is_test = *is_test != 0;
    // Stays raw text: the depth is checked but the JSON is not parsed, which leaves that cost to
    // visitors that want it.
    auto extra = extra_col(row, 12);
    if (!extra) return std::unexpected(extra.error());
    v.extra = *extra;
    return v;
}

std::string_view ListedTexts::name(std::string_view text) {
    // A sanitized copy is a temporary that lives only to the end of this full expression, so the
    // arena has to take the text within the same statement.
    return arena_.store(name_is_clean(text) ? text : std::string_view(sanitize_name(text)));
}

// Turns a row's views into a node that can outlive the row, with its texts held by `texts`, which
// must therefore outlive the node. Names go through the sanitizing path, while kind, file and
// language are kept under their own category. The symbol and `extra` are not carried over.
ListedNode listed_node(const NodeView& v, ListedTexts& texts) {
    ListedNode n;
    n.id = v.id;
    n.kind = texts.keep(ListedTexts::kind, v.kind);
    n.name = texts.name(v.name);
    n.qname = texts.name(v.qname);
    n.file_path = texts.keep(ListedTexts::file, v.file_path);
    n.line_start = v.line_start;
    n.line_end = v.line_end;
    if (v.language) n.language = texts.keep(ListedTexts::language, *v.language);
    if (v.parent_name) n.parent_name = texts.name(*v.parent_name);
    n.is_test = v.is_test;
    return n;
}

// Streams nodes one at a time instead of collecting them. The view passed to `visit` is valid only
// during that call. A failure partway is returned after earlier rows have already been visited, so
// a caller should drop partial results on error.
std::expected<void, std::string> scan_nodes(common::Db& db, bool exclude_file_nodes,
                                            const std::function<void(const NodeView&)>& visit) {
    const std::string sql =
        fmt::format("SELECT {} FROM nodes{}", kNodeColumns, exclude_file_nodes ? " WHERE kind != 'File'" : "");
    auto st = db.prepare(sql);
    if (!st) return std::unexpected(fmt::format("nodes 查詢失敗：{}", st.error()));
    while (true) {
        auto more = st->step();
        if (!more) return std::unexpected(fmt::format("nodes 讀取失敗：{}", more.error()));
        if (!*more) break;
        auto view = view_node_row(*st);
        if (!view) return std::unexpected(fmt::format("nodes 讀取失敗：{}", view.error()));
        visit(*view);
    }
    return {};
}

namespace {

// Every row of the given ids through `take`, which keeps it under its id or fails with the row's
// fault. An id a scan of the table met that a lookup does not find (a damaged file) fails the read.
template <typename Node, typename Take>
std::expected<common::IdMap<Node>, std::string> rows_by_id(common::Db& db, std::span<const std::int64_t> ids,
                                                           Take&& take) {
    common::IdMap<Node> out;
    // No ids means no query and an empty map, not an error.
    if (ids.empty()) return out;
    // The ids travel as one JSON array in a single parameter, for example [3,7], so their number
    // is not bound by SQLite's limit on parameters. A repeated id is harmless, as IN matches its
    // row once.
    common::HeldJson list = Json::array();
    for (auto id : ids) list.push_back(id);
    auto st = db.prepare(fmt::format("SELECT {} FROM nodes WHERE id IN (SELECT value FROM json_each(?1))", kNodeColumns));
    if (!st) return std::unexpected(fmt::format("nodes 查詢失敗：{}", st.error()));
    st->bind(1, list.dump());
    while (true) {
        auto more = st->step();
        if (!more) return std::unexpected(fmt::format("nodes 讀取失敗：{}", more.error()));
        if (!*more) break;
        if (auto r = take(*st, out); !r) return std::unexpected(fmt::format("nodes 讀取失敗：{}", r.error()));
    }
    // The query itself says nothing about ids without a row, so each requested id is checked
    // against the map.
    for (auto id : ids)
        if (!out.contains(id))
            return std::unexpected(fmt::format(
                "graph.db 損壞：節點 id {} 在全表掃描中出現，按 id 卻查不到（檔案內部次序錯亂）——請以 graph_db build 重建",
                id));
    return out;
}

}  // namespace

std::expected<common::IdMap<GraphNodeLite>, std::string> nodes_by_id(
    common::Db& db, std::span<const std::int64_t> ids) {
    return rows_by_id<GraphNodeLite>(
        db, ids, [](const common::Stmt& row, common::IdMap<GraphNodeLite>& out) -> std::expected<void, std::string> {
            auto node = row_to_node(row);
            if (!node) return std::unexpected(node.error());
            out.insert_or_assign(node->id, std::move(*node));
            return {};
        });
}

// Like nodes_by_id but with the smaller listing record: `extra` is not parsed, though every column
// is still checked. The returned nodes refer to text held by `texts`, so keep it alive as long as
// the map.
std::expected<common::IdMap<ListedNode>, std::string> listed_nodes_by_id(common::Db& db,
                                                                         std::span<const std::int64_t> ids,
                                                                         ListedTexts& texts) {
    return rows_by_id<ListedNode>(
        db, ids, [&](const common::Stmt& row, common::IdMap<ListedNode>& out) -> std::expected<void, std::string> {
            auto view = view_node_row(row);
            if (!view) return std::unexpected(view.error());
            // listed_node moves the texts into `texts` before the next step ends the row's views.
            out.insert_or_assign(view->id, listed_node(*view, texts));
            return {};
        });
}


}  // namespace tessary::graph_engine
