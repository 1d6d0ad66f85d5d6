/*
 * Groups reference rows under the functions that enclose them, walks callers of callers level by
 * level, and renders either result as indented text. attribute needs rows and spans, while closure
 * sees neither: it gets each symbol's callers through its callback, which may well be built on
 * attribute. The two format functions only read a finished result.
 */
#include "index/callers.h"

#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/common.h"

#include "core/keyed_hash.h"
#include "index/engine/span_finder.h"

namespace tessary::callers {

namespace {

std::string site_text(const Site& site) { return engine::line_location(site.first, site.second); }

}  // namespace

CallersResult attribute(std::span<const scip_edges::EdgeRow> rows, const engine::SpansByFile& spans) {
    CallersResult result;
    common::ViewMap<std::size_t> position;  // keys borrow the spans' symbols
    engine::SpanFinder finder(spans);
    for (const auto& row : rows) {
        const engine::FnSpan* best = finder.enclosing(row.rel_path, row.line, row.column);
        if (best == nullptr) {
            result.item_level.emplace_back(row.rel_path, row.line);
            continue;
        }
        // The map holds a position in result.callers, not a pointer, because push_back may move
        // the elements. For rows in f, g and f again, f gets 0 and g gets 1, so the third row adds
        // a second site to caller 0.
        auto [it, fresh] = position.try_emplace(best->symbol, result.callers.size());
        if (fresh)
            result.callers.push_back(Caller{best->symbol, best->rel_path, {Site{row.rel_path, row.line}}});
        else
            result.callers[it->second].sites.emplace_back(row.rel_path, row.line);
    }
    return result;
}

ClosureResult closure(std::span<const std::string> seeds, const CallersOf& callers_of, std::uint64_t max_depth) {
    ClosureResult result;
    // Seeds count as visited from the start, so a seed that turns up as a caller adds to cycles
    // and is not listed.
    common::TextSet visited(seeds.begin(), seeds.end());
    std::vector<std::string> frontier(seeds.begin(), seeds.end());
    // An empty frontier does not end the loop: later levels are still added, empty, so levels has
    // max_depth entries. A max_depth of 0 gives none.
    for (std::uint64_t depth = 1; depth <= max_depth; ++depth) {
        ClosureLevel level;
        level.depth = depth;
        std::vector<std::string> next;
        for (const auto& symbol : frontier) {
            CallersResult found = callers_of(symbol);
            for (auto& caller : found.callers) {
                // This counts any repeat meeting, not just true recursion. If g and h both call f
                // and main calls both, depth 2 lists main once and cycles becomes 1.
                if (!visited.insert(caller.symbol).second) {
                    ++result.cycles;
                    continue;
                }
                ++level.by_file[caller.file];
                level.symbols.push_back(caller.symbol);
                // The move comes last because the file count and the level's own copy still need
                // the caller intact.
                next.push_back(std::move(caller.symbol));
            }
        }
        result.levels.push_back(std::move(level));
        frontier = std::move(next);
    }
    return result;
}

Rendered format_callers(std::string_view query, const CallersResult& result, std::optional<std::string_view> provenance) {
    std::string text;
    if (provenance) {
        text.append(*provenance);
        text.push_back('\n');
    }
    // Summed beforehand because the heading precedes the list; item-level rows are not in this
    // total.
    std::size_t sites = 0;
    for (const auto& c : result.callers) sites += c.sites.size();
    text += fmt::format("[OK] {}：{} callers（{} sites）\n", query, result.callers.size(), sites);
    for (const auto& c : result.callers) {
        text += fmt::format("  {}（{} 處）\n", common::terminal_safe(engine::tail(c.symbol)), c.sites.size());
        for (const auto& s : c.sites) text += fmt::format("    {}\n", common::terminal_safe(site_text(s)));
    }
    text += fmt::format("  item-level：{} 處（未歸屬 fn——use/const/屬性層）\n", result.item_level.size());
    for (const auto& s : result.item_level) text += fmt::format("    {}\n", common::terminal_safe(site_text(s)));
    return Rendered{std::move(text), 0};
}

Rendered format_closure(std::string_view query, std::uint64_t max_depth, const ClosureResult& result,
                        std::optional<std::string_view> provenance) {
    std::string text;
    if (provenance) {
        text.append(*provenance);
        text.push_back('\n');
    }
    text += fmt::format("[OK] closure：{}（depth={}）\n", query, max_depth);
    for (const auto& level : result.levels) {
        text += fmt::format("  depth {}：{} callers\n", level.depth, level.symbols.size());
        // by_file is an ordered map, so files print sorted by name, whatever order they were
        // discovered in.
        for (const auto& [file, count] : level.by_file)
            text += fmt::format("    {}：{} 符號\n", common::terminal_safe(file), count);
    }
    text += fmt::format("  cycles：{} 處（frontier 重入已拜訪符號）\n", result.cycles);
    return Rendered{std::move(text), 0};
}

}  // namespace tessary::callers
