#pragma once
// Caller attribution: reference rows become callers through the function spans that enclose them;
// and the caller closure, the same question asked breadth-first.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "index/edge_row.h"
#include "index/engine/engine.h"

namespace tessary::callers {

// A reference site: repository-relative file and 1-based line (0 or below: unknown).
using Site = std::pair<std::string, std::int64_t>;

struct Caller {
    std::string symbol;  // the enclosing function span's symbol
    std::string file;    // rel_path of the span through which it was first reached
    std::vector<Site> sites;
    bool operator==(const Caller&) const = default;
};

struct CallersResult {
    std::vector<Caller> callers;   // in first-attributed order
    std::vector<Site> item_level;  // rows inside no function span, in row order
    bool operator==(const CallersResult&) const = default;
};

struct ClosureLevel {
    std::uint64_t depth = 0;               // 1 for the seeds' direct callers
    std::vector<std::string> symbols;      // first reached at this depth, in discovery order
    std::map<std::string, std::uint64_t> by_file;  // file → newly reached callers there
    bool operator==(const ClosureLevel&) const = default;
};

struct ClosureResult {
    std::vector<ClosureLevel> levels;  // one per depth 1..max_depth
    std::uint64_t cycles = 0;          // meetings of an already visited symbol (seeds included)
    bool operator==(const ClosureResult&) const = default;
};

struct Rendered {
    std::string text;
    int code = 0;
};

// Each row goes to the innermost span of its file that holds its position, line and column
// (engine::enclosing_span, answered through engine::SpanFinder).
CallersResult attribute(std::span<const scip_edges::EdgeRow> rows, const engine::SpansByFile& spans);

// `callers_of` answers the callers of one symbol; it is asked once per frontier symbol.
using CallersOf = std::function<CallersResult(const std::string& symbol)>;
ClosureResult closure(std::span<const std::string> seeds, const CallersOf& callers_of, std::uint64_t max_depth);

Rendered format_callers(std::string_view query, const CallersResult& result, std::optional<std::string_view> provenance);
Rendered format_closure(std::string_view query, std::uint64_t max_depth, const ClosureResult& result,
                        std::optional<std::string_view> provenance);

}  // namespace tessary::callers
