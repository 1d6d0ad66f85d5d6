#pragma once
// Orientation for a task or a review: the minimal context, the review context, and how many
// tests reach a symbol.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/common_json.h"
#include "core/sqlite.h"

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

// Distinct tests that reach a symbol directly, through a class's members, or through up to 50
// functions it calls. A test reaches a symbol by a "TESTED_BY" edge (from the tested symbol to
// its test) or by calling it from a node marked as a test. One object answers many symbols: the
// calls made by tests are read once, and each symbol's direct tests once.
class TestReach {
public:
    explicit TestReach(common::Db& db) : db_(db) {}
    std::expected<std::uint64_t, std::string> count(const std::string& symbol);
    // The tests that reach `symbol` directly, repeats kept.
    std::expected<const std::vector<std::string>*, std::string> direct_tests(const std::string& symbol);

private:
    std::expected<void, std::string> load_test_calls();

    common::Db& db_;
    ReusedStmt kind_{"SELECT kind FROM nodes WHERE symbol = ?1"};
    ReusedStmt contains_{"SELECT callee_symbol FROM edges WHERE caller_symbol = ?1 AND kind = 'CONTAINS'"};
    ReusedStmt tested_by_{"SELECT callee_symbol FROM edges WHERE caller_symbol = ?1 AND kind = 'TESTED_BY'"};
    ReusedStmt calls_{"SELECT DISTINCT callee_symbol FROM edges WHERE kind = 'CALLS' AND caller_symbol = ?1 LIMIT 50"};
    bool test_calls_loaded_ = false;
    // Callee symbol -> the tests that call it, one entry per call row.
    std::unordered_map<std::string, std::vector<std::string>> test_callers_;
    std::unordered_map<std::string, std::vector<std::string>> direct_;
};

std::expected<std::uint64_t, std::string> transitive_test_count(common::Db& db, const std::string& symbol);

// Graph size, the risk of the changed files, their key functions, the largest communities, the
// most critical flows and three analyses to run next, chosen by the words of the task.
std::expected<common::Json, std::string> get_minimal_context(common::Db& db, std::string_view task,
                                                             const std::vector<std::string>& files);

// The impact radius and test gaps of the changed files, optionally their first lines, and a
// short guidance text for a reviewer.
std::expected<common::Json, std::string> get_review_context(common::Db& db, std::string_view repo,
                                                            const std::vector<std::string>& files,
                                                            std::uint64_t max_depth, bool include_source,
                                                            std::uint64_t max_lines);

}  // namespace tessary::graph_engine
