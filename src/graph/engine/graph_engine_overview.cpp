/*
 * Reports how strongly the directory communities of a graph depend on each other. One pass over
 * the edge table drops test links, edges inside one community and edges touching a symbol without
 * a community, then counts the rest per unordered pair. The pairs, sorted by count, give the
 * coupling warnings and, in the minimal form, the edge list; the full form lists single crossing
 * edges instead. Communities are known by their 1-based position in the list, with 0 kept for
 * none, so a lookup by number subtracts one.
 */
#include "graph/engine/graph_engine_overview.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>
#include <re2/re2.h>

#include "graph/engine/graph_engine.h"
#include "graph/engine/graph_engine_communities.h"
#include "graph/engine/graph_engine_ops.h"
#include "graph/engine/graph_engine_scan.h"

namespace tessary::graph_engine {

using common::Json;

namespace {

// An unordered pair of 1-based community numbers with lo < hi: an edge from 3 to 1 and one from 1
// to 3 land in the same record. kinds splits count by edge kind.
struct Pair {
    std::size_t lo = 0;
    std::size_t hi = 0;
    std::uint64_t count = 0;
    OrderedCounter kinds;
};

// "community-{n}" stands in for a community without a text name (or past the end of the list).
std::string community_name(const Json& communities, std::size_t number) {
    if (number >= 1 && number <= communities.size()) {
        const Json& c = communities[number - 1];
        if (auto it = c.find("name"); it != c.end() && it->is_string()) return it->get<std::string>();
    }
    return fmt::format("community-{}", number);
}

// Unlike community_name, this gives an empty text for a community without a text name, so a
// warning shows '' there and not a number.
std::string text_name(const Json& community) {
    auto it = community.find("name");
    return it != community.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

}  // namespace

const re2::RE2& TEST_COMMUNITY_RE() {
    // Compiled once, on the first call. Case is ignored: "test-utils" and "core/Test" match, while
    // "latest" does not, because "test" needs the start of the name or a "-" or "/" before it.
    static const re2::RE2 re("(?i)(^test[-/]|[-/]test([:/]|$)|it:should|describe:|spec[-/]|[-/]spec$)");
    return re;
}

std::expected<Json, std::string> architecture_overview(common::Db& db, std::uint64_t limit, bool minimal) {
    auto table = load_edge_table(db);
    if (!table) return std::unexpected(table.error());
    auto communities = directory_communities_on(db, *table, 2);
    if (!communities) return std::unexpected(communities.error());
    const common::JsonRelease release_communities(*communities);
    // Community number (from 1) of every edge symbol; 0 for none.
    std::vector<std::uint32_t> number_of(table->symbols.size(), 0);
    // Members that appear on no edge have no id in the table and are skipped. A symbol listed by
    // two communities keeps the later number.
    for (std::size_t i = 0; i < communities->size(); ++i) {
        const Json& members = (*communities)[i]["members"];
        if (!members.is_array()) continue;
        for (const auto& m : members)
            if (m.is_string())
                if (auto id = table->find_symbol(m.get_ref<const std::string&>()))
                    number_of[*id] = static_cast<std::uint32_t>(i + 1);
    }

    // Found once so that the edge loop compares ids, not texts. If the graph has no such kind this
    // stays empty and no edge is dropped for it.
    std::optional<std::uint32_t> tested_by;
    for (std::uint32_t k = 0; k < table->kinds.size(); ++k)
        if (table->kinds[k] == "TESTED_BY") tested_by = k;
    std::vector<Pair> pairs;
    std::unordered_map<std::uint64_t, std::size_t> pair_index;
    common::HeldJson crossing = Json::array();
    for (const auto& e : table->edges) {
        if (tested_by && e.kind == *tested_by) continue;
        const std::size_t a = number_of[e.caller], b = number_of[e.callee];
        if (a == 0 || b == 0 || a == b) continue;
        std::size_t lo = std::min(a, b), hi = std::max(a, b);
        // Both numbers come from 32-bit values, so the halves cannot overlap: lo 1 and hi 3 give
        // 0x100000003.
        std::uint64_t key = (static_cast<std::uint64_t>(lo) << 32) | hi;
        // pairs.size() is the slot a new record is about to take, so the push must follow directly
        // for the index to stay true.
        auto [it, fresh] = pair_index.try_emplace(key, pairs.size());
        if (fresh) pairs.push_back(Pair{lo, hi, 0, {}});
        Pair& p = pairs[it->second];
        ++p.count;
        p.kinds.bump(table->kinds[e.kind]);
        // Only the first `limit` crossing edges are ever printed.
        if (!minimal && crossing.size() < limit) {
            // Here the direction of the edge is kept, as a and b and not lo and hi.
            common::HeldJson x = Json::object();
            x["source_community"] = a;
            x["target_community"] = b;
            x["edge_kind"] = table->kinds[e.kind];
            x["source"] = sanitize_name(table->symbols[e.caller]);
            x["target"] = sanitize_name(table->symbols[e.callee]);
            crossing.push_back(std::move(x));
        }
    }
    std::vector<std::size_t> order(pairs.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Stable, so pairs with equal counts stay in order of first appearance and the answer does not
    // vary between runs.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t x, std::size_t y) { return pairs[x].count > pairs[y].count; });

    common::HeldJson warnings = Json::array();
    for (std::size_t idx : order) {
        const Pair& p = pairs[idx];
        // Counts only fall from here on, so the first pair below 11 ends the search: 11 edges
        // warn, 10 do not.
        if (p.count < 11) break;
        std::string lo_name = text_name((*communities)[p.lo - 1]);
        std::string hi_name = text_name((*communities)[p.hi - 1]);
        if (re2::RE2::PartialMatch(lo_name, TEST_COMMUNITY_RE()) || re2::RE2::PartialMatch(hi_name, TEST_COMMUNITY_RE()))
            continue;
        warnings.push_back(fmt::format("High coupling ({} edges) between '{}' and '{}'", p.count, lo_name, hi_name));
        if (warnings.size() >= limit) break;
    }

    common::HeldJson out = Json::object();
    if (!minimal) {
        common::put_json(out, "communities", *communities);
        common::put_json(out, "cross_community_edges", crossing);
    } else {
        common::HeldJson summaries = Json::array();
        for (const auto& c : *communities) {
            common::HeldJson s = Json::object();
            for (const char* key : {"name", "size", "cohesion", "dominant_language", "description"}) {
                auto it = c.find(key);
                // A missing field becomes null, so each summary carries the same five keys.
                s[key] = it == c.end() ? Json(nullptr) : *it;
            }
            summaries.push_back(std::move(s));
        }
        common::HeldJson pair_list = Json::array();
        // The limit does not apply to this list: each counted pair is printed, strongest first.
        for (std::size_t idx : order) {
            const Pair& p = pairs[idx];
            common::HeldJson x = Json::object();
            x["source_community"] = community_name(*communities, p.lo);
            x["target_community"] = community_name(*communities, p.hi);
            x["edge_count"] = p.count;
            x["top_kinds"] = p.kinds.most_common(3);
            pair_list.push_back(std::move(x));
        }
        common::put_json(out, "communities", summaries);
        common::put_json(out, "cross_community_edges", pair_list);
    }
    common::put_json(out, "warnings", warnings);
    return out;
}

std::expected<Json, std::string> op_arch_overview(common::Db& db, const QueryArgs& args) {
    // The cap is "--max-results"; "--limit" has no effect on this operation.
    return architecture_overview(db, args.max_results, args.minimal);
}

}  // namespace tessary::graph_engine
