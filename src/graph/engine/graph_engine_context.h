#pragma once
// Orientation for a task or a review: the minimal context, the review context, and how many
// tests reach a symbol.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/common_json.h"
#include "core/keyed_hash.h"
#include "core/sqlite.h"
#include "graph/engine/graph_engine_scan.h"

namespace tessary::graph_engine {

// A statement prepared on first use and reset for every later one, so a loop over many symbols
// prepares each query once.
class ReusedStmt {
public:
    explicit ReusedStmt(std::string_view sql) : sql_(sql) {}
    // The statement, reset and ready for binding; the error is the database's text.
    std::expected<common::Stmt*, std::string> get(common::Db& db);

private:
    std::string_view sql_;
    std::optional<common::Stmt> st_;
};

// Per symbol of a loaded edge table, the edges that the test reach and the risk score follow:
// "CALLS", "CONTAINS" and "TESTED_BY" out of it and "CALLS" into it, each list in table order.
class SymbolEdges {
public:
    struct Link {
        std::uint32_t kind;   // the table's kind number
        std::uint32_t other;  // the symbol at the other end
    };
    explicit SymbolEdges(const EdgeTable& table);

    std::optional<std::uint32_t> find(std::string_view symbol) const { return table_.find_symbol(symbol); }
    std::string_view text(std::uint32_t symbol) const { return table_.symbols[symbol]; }
    std::span<const Link> out(std::uint32_t symbol) const {
        return {out_.data() + out_at_[symbol], out_.data() + out_at_[symbol + 1]};
    }
    std::span<const Link> calls_in(std::uint32_t symbol) const {
        return {in_.data() + in_at_[symbol], in_.data() + in_at_[symbol + 1]};
    }
    std::size_t size() const { return table_.symbols.size(); }

    // Kind numbers; a kind the table lacks gets one that no edge has.
    std::uint32_t calls = 0, contains = 0, tested_by = 0;

private:
    const EdgeTable& table_;
    std::vector<std::uint32_t> out_at_, in_at_;
    std::vector<Link> out_, in_;
};

// Distinct tests that reach a symbol directly, through a class's members, or through up to 50
// functions it calls. A test reaches a symbol by a "TESTED_BY" edge (from the tested symbol to
// its test) or by calling it from a node marked as a test. One object answers many symbols: the
// calls made by tests are read once, and each symbol's direct tests once. Given the loaded edge
// table, the edges are taken from it and only the nodes table is queried.
class TestReach {
public:
    explicit TestReach(common::Db& db) : db_(db) {}
    TestReach(common::Db& db, const EdgeTable& edges) : db_(db), edges_(std::in_place, edges) {}
    std::expected<std::uint64_t, std::string> count(const std::string& symbol);
    // Whether any test reaches `symbol` directly.
    std::expected<bool, std::string> tested(const std::string& symbol);
    // The edges of the loaded table, when there is one.
    const SymbolEdges* edges() const { return edges_ ? &*edges_ : nullptr; }

private:
    // The tests that reach `symbol` directly, repeats kept.
    std::expected<const std::vector<std::string>*, std::string> direct_tests(const std::string& symbol);
    std::expected<void, std::string> load_test_calls();
    std::expected<bool, std::string> is_class(const std::string& symbol);
    std::expected<std::uint64_t, std::string> count_on_table(const std::string& symbol, bool is_class);
    const std::vector<std::uint32_t>& direct_on_table(std::uint32_t symbol);
    std::expected<void, std::string> load_test_symbols();

    common::Db& db_;
    ReusedStmt kind_{"SELECT kind FROM nodes WHERE symbol = ?1"};
    ReusedStmt contains_{"SELECT callee_symbol FROM edges WHERE caller_symbol = ?1 AND kind = 'CONTAINS'"};
    ReusedStmt tested_by_{"SELECT callee_symbol FROM edges WHERE caller_symbol = ?1 AND kind = 'TESTED_BY'"};
    ReusedStmt calls_{"SELECT DISTINCT callee_symbol FROM edges WHERE kind = 'CALLS' AND caller_symbol = ?1 LIMIT 50"};
    bool test_calls_loaded_ = false;
    // Callee symbol -> the tests that call it, one entry per call row.
    common::TextMap<std::vector<std::string>> test_callers_;
    common::TextMap<std::vector<std::string>> direct_;

    std::optional<SymbolEdges> edges_;
    // Per symbol of the table: whether a test node bears it, and its direct tests once asked.
    bool test_symbols_loaded_ = false;
    std::vector<char> is_test_;
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> direct_ids_;
};

std::expected<std::uint64_t, std::string> transitive_test_count(common::Db& db, const std::string& symbol);

// Graph size, the risk of the changed files, their key functions, the largest communities, the
// most critical flows and three analyses to run next, chosen by the words of the task.
std::expected<common::Json, std::string> get_minimal_context(common::Db& db, std::string_view task,
                                                             const std::vector<std::string>& files);

// The impact radius and test gaps of the changed files, optionally their first lines, and a
// short guidance text for a reviewer.
// `files` as given are shown; the analyses see `stored` (match_files).
std::expected<common::Json, std::string> get_review_context(common::Db& db, std::string_view repo,
                                                            const std::vector<std::string>& files,
                                                            const std::vector<std::string>& stored,
                                                            std::uint64_t max_depth, bool include_source,
                                                            std::uint64_t max_lines);

}  // namespace tessary::graph_engine
