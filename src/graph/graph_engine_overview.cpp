/*
 * Summarises how strongly the detected communities depend on each other. Communities are numbered
 * from 1 by their position in the detected list, and each edge is mapped through its two symbols
 * to a pair of those numbers. Edges that cross a border are tallied per pair, and the pairs ranked
 * by count feed the coupling warnings. The minimal form returns short community records and the
 * tallied pairs, the full form the communities themselves and single crossing edges. The community
 * list must stay in place until the lookups and warnings are done, since both read from it.
 */
#include "graph/graph_engine_overview.h"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>
#include <re2/re2.h>

#include "graph/graph_engine.h"
#include "graph/graph_engine_communities.h"
#include "graph/graph_engine_ops.h"

namespace tessary::graph_engine {

using common::Json;

namespace {

// Tally for two communities regardless of edge direction. Both numbers are 1-based and lo < hi,
// because edges inside one community are never counted.
struct Pair {
    std::size_t lo = 0;
    std::size_t hi = 0;
    std::uint64_t count = 0;
    OrderedCounter kinds;
};

// "community-{n}" stands in for a community without a text name (or past the end of the list).
std::string community_name(const Json& communities, std::size_t number) {
    // The lower bound matters because number - 1 would wrap around for 0.
    if (number >= 1 && number <= communities.size()) {
        const Json& c = communities[number - 1];
        if (auto it = c.find("name"); it != c.end() && it->is_string()) return it->get<std::string>();
    }
    return fmt::format("community-{}", number);
}

// Yields an empty string where community_name would give a placeholder.
std::string text_name(const Json& community) {
    auto it = community.find("name");
    return it != community.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

}  // namespace

const re2::RE2& TEST_COMMUNITY_RE() {
    // Compiled on the first call and shared afterwards. "test-utils" and "core/test" match, while
    // "latest" does not, because the word must start the name or follow a dash or slash.
    static const re2::RE2 re("(?i)(^test[-/]|[-/]test([:/]|$)|it:should|describe:|spec[-/]|[-/]spec$)");
    return re;
}

std::expected<Json, std::string> architecture_overview(common::Db& db, std::uint64_t limit, bool minimal) {
    auto communities = detect_communities(db, 2);
    if (!communities) return std::unexpected(communities.error());
    // The keys are views into the member strings of the community list, so the list may be moved
    // away only after the edge loop.
    std::unordered_map<std::string_view, std::size_t> number_of;
    for (std::size_t i = 0; i < communities->size(); ++i) {
        const Json& members = (*communities)[i]["members"];
        if (!members.is_array()) continue;
        // A symbol listed in several communities ends up with the last one.
        for (const auto& m : members)
            if (m.is_string()) number_of[m.get_ref<const std::string&>()] = i + 1;
    }
    auto edges = load_edges(db);
    if (!edges) return std::unexpected(edges.error());

    std::vector<Pair> pairs;
    std::unordered_map<std::uint64_t, std::size_t> pair_index;
    Json crossing = Json::array();
    for (const auto& e : *edges) {
        // These edges count neither towards coupling nor as crossing edges.
        if (e.kind == "TESTED_BY") continue;
        auto a = number_of.find(e.caller_symbol);
        auto b = number_of.find(e.callee_symbol);
        // Skips edges with an end outside all communities and edges that stay within one.
        if (a == number_of.end() || b == number_of.end() || a->second == b->second) continue;
        std::size_t lo = std::min(a->second, b->second), hi = std::max(a->second, b->second);
        // Ordering the numbers makes 5→2 and 2→5 share one entry. The smaller fills the upper 32
        // bits: 2 and 5 give 2 * 2^32 + 5 = 8589934597. Keys stay distinct as long as the numbers
        // fit in 32 bits.
        std::uint64_t key = (static_cast<std::uint64_t>(lo) << 32) | hi;
        auto [it, fresh] = pair_index.try_emplace(key, pairs.size());
        if (fresh) pairs.push_back(Pair{lo, hi, 0, {}});
        Pair& p = pairs[it->second];
        ++p.count;
        p.kinds.bump(e.kind);
        if (!minimal) {
            Json x = Json::object();
            // Unlike the tally, the single record keeps the direction from caller to callee.
            x["source_community"] = a->second;
            x["target_community"] = b->second;
            x["edge_kind"] = e.kind;
            x["source"] = sanitize_name(e.caller_symbol);
            x["target"] = sanitize_name(e.callee_symbol);
            crossing.push_back(std::move(x));
        }
    }
    // Sorting indices leaves the pairs where they are. Equal counts stay in the order in which the
    // pairs were first met.
    std::vector<std::size_t> order(pairs.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t x, std::size_t y) { return pairs[x].count > pairs[y].count; });

    Json warnings = Json::array();
    for (std::size_t idx : order) {
        const Pair& p = pairs[idx];
        // Counts only fall from here on, so the loop can stop. Ten edges give no warning, eleven
        // do.
        if (p.count < 11) break;
        std::string lo_name = text_name((*communities)[p.lo - 1]);
        std::string hi_name = text_name((*communities)[p.hi - 1]);
        // A pair with a test-like name on either side is passed over and does not use up the
        // limit.
        if (re2::RE2::PartialMatch(lo_name, TEST_COMMUNITY_RE()) || re2::RE2::PartialMatch(hi_name, TEST_COMMUNITY_RE()))
            continue;
        warnings.push_back(fmt::format("High coupling ({} edges) between '{}' and '{}'", p.count, lo_name, hi_name));
        if (warnings.size() >= limit) break;
    }

    Json out = Json::object();
    if (!minimal) {
        // Keeps the first crossing edges in load order. The warnings were counted before this cut
        // and so cover all edges.
        if (crossing.size() > limit) crossing.erase(crossing.begin() + static_cast<std::ptrdiff_t>(limit), crossing.end());
        out["communities"] = std::move(*communities);
        out["cross_community_edges"] = std::move(crossing);
    } else {
        Json summaries = Json::array();
        for (const auto& c : *communities) {
            Json s = Json::object();
            for (const char* key : {"name", "size", "cohesion", "dominant_language", "description"}) {
                auto it = c.find(key);
                // A missing field becomes null, so each summary has the same five keys.
                s[key] = it == c.end() ? Json(nullptr) : *it;
            }
            summaries.push_back(std::move(s));
        }
        Json pair_list = Json::array();
        // Uses the ranked order, so the most strongly coupled pairs come first.
        for (std::size_t idx : order) {
            const Pair& p = pairs[idx];
            Json x = Json::object();
            x["source_community"] = community_name(*communities, p.lo);
            x["target_community"] = community_name(*communities, p.hi);
            x["edge_count"] = p.count;
            x["top_kinds"] = p.kinds.most_common(3);
            pair_list.push_back(std::move(x));
        }
        out["communities"] = std::move(summaries);
        out["cross_community_edges"] = std::move(pair_list);
    }
    out["warnings"] = std::move(warnings);
    return out;
}

std::expected<Json, std::string> op_arch_overview(common::Db& db, const QueryArgs& args) {
    return architecture_overview(db, args.max_results, args.minimal);
}

}  // namespace tessary::graph_engine
