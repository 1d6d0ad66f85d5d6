/*
 * Groups the nodes of a code graph into communities, names them, and scores how self-contained
 * each one is. The directory path deepens a grouping by folder until enough groups are large
 * enough. The Leiden path turns the edges into weighted node pairs, partitions those, and falls
 * back to the directory path when no edge links two different nodes. Both then measure cohesion
 * over the same edge table, build one JSON object per kept group, and make the names unique once
 * the list is complete. Nearly all intermediate structures hold views or pointers into the loaded
 * nodes, so the node vector must outlive them and stay unmodified.
 */
#include "graph/engine/graph_engine_communities.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/keyed_hash.h"
#include "graph/engine/graph_engine_ops.h"
#include "graph/engine/graph_engine_scan.h"

namespace tessary::graph_engine {

using common::Json;

namespace {

// ---- Shared pieces of both community kinds ---------------------------------------------------

bool non_test(const GraphNodeLite& n) { return n.kind != "Test" && !n.is_test; }

// Tests are left out so that they do not steer names and keywords, but a group made up of tests
// alone keeps them all. The result is therefore empty only for empty input.
std::vector<const GraphNodeLite*> non_test_or_all(std::span<const GraphNodeLite* const> members) {
    std::vector<const GraphNodeLite*> out;
    for (const auto* m : members)
        if (non_test(*m)) out.push_back(m);
    if (out.empty()) out.assign(members.begin(), members.end());
    return out;
}

// Nodes without a language cast no vote; when no member has one, the result is an empty string.
std::string dominant_language(std::span<const GraphNodeLite* const> members) {
    OrderedCounter counter;
    for (const auto* m : members)
        if (m->language) counter.bump(*m->language);
    auto top = counter.most_common(1);
    return top.empty() ? std::string{} : top.front();
}

// One community object; "members" last, so the minimal level can drop it without reordering.
Json community_object(std::string name, std::span<const GraphNodeLite* const> members, double cohesion,
                      std::string description) {
    common::HeldJson c = Json::object();
    c["name"] = std::move(name);
    c["level"] = 0;
    c["size"] = members.size();
    c["cohesion"] = cohesion;
    c["dominant_language"] = dominant_language(members);
    c["description"] = std::move(description);
    common::HeldJson list = Json::array();
    for (const auto* m : members) list.push_back(m->symbol);
    c["members"] = std::move(list);
    return c;
}

std::vector<std::string_view> member_symbols(std::span<const GraphNodeLite* const> members) {
    std::vector<std::string_view> out;
    out.reserve(members.size());
    for (const auto* m : members) out.push_back(m->symbol);
    return out;
}

// Neighbouring separators yield empty pieces ("a//b" gives "a", "", "b"), and empty text yields
// one empty piece, so the result is never empty. The pieces are views into `text`, which must
// outlive them.
std::vector<std::string_view> split_keep_empty(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        auto p = text.find(sep, start);
        if (p == std::string_view::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, p - start));
        start = p + 1;
    }
}

// Cuts only the last extension: "x.tar.gz" becomes "x.tar", and a name without a dot comes back
// whole.
std::string_view before_last_dot(std::string_view piece) {
    auto dot = piece.rfind('.');
    return dot == std::string_view::npos ? piece : piece.substr(0, dot);
}

std::string slashed(std::string_view path) {
    std::string s(path);
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

// ---- Directory grouping ----------------------------------------------------------------------

struct Grouping {
    std::vector<std::string> keys;
    std::vector<std::vector<std::size_t>> members;  // node positions, table order
};

// The directory parts of each distinct file path, split once however many nodes share it.
struct PathParts {
    std::vector<std::string_view> stored;               // as the nodes hold them
    std::vector<std::string> paths;                     // "\\" turned into "/"
    // Views into the strings of `paths`. Moving the struct keeps them valid, since the vector
    // hands over its buffer, but a copy's views would still point into the strings it was copied
    // from.
    std::vector<std::vector<std::string_view>> parts;   // non-empty pieces, file name dropped
    std::vector<std::uint32_t> of_node;                 // node position -> path number
};

PathParts split_paths(const std::vector<GraphNodeLite>& nodes) {
    PathParts out;
    out.of_node.resize(nodes.size());
    common::ViewMap<std::uint32_t> number;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        // The number offered is the index the path will take if it is new; a path seen before
        // keeps its first number and the offer is ignored.
        auto [it, fresh] = number.try_emplace(nodes[i].file_path, static_cast<std::uint32_t>(out.paths.size()));
        if (fresh) {
            out.stored.push_back(nodes[i].file_path);
            out.paths.push_back(slashed(nodes[i].file_path));
        }
        out.of_node[i] = it->second;
    }
    // Splitting waits until `paths` is complete: growing that vector moves its strings, and the
    // characters of a short string move with it, which would leave the views in `parts` dangling.
    out.parts.resize(out.paths.size());
    for (std::size_t p = 0; p < out.paths.size(); ++p) {
        for (auto piece : split_keep_empty(out.paths[p], '/'))
            if (!piece.empty()) out.parts[p].push_back(piece);
        // The last piece is the file name: "src/a/b.cpp" leaves "src", "a", and a bare "b.cpp"
        // leaves nothing.
        if (!out.parts[p].empty()) out.parts[p].pop_back();
    }
    return out;
}

// Keys each path by up to `depth` directories below the `common` leading ones shared by all paths.
// With common 1 and depth 2, "src/graph/engine/x.cpp" falls under "graph/engine". A file lying
// directly in the common directory has no such piece and is keyed by its own name without
// extension, so "src/main.cpp" gives "main". Work on text is done once per distinct path, and
// nodes are then assigned by number.
Grouping group_at_depth(const std::vector<GraphNodeLite>& nodes, const PathParts& paths, std::size_t common,
                        std::size_t depth) {
    // The key of each distinct path, numbered by text.
    common::TextMap<std::uint32_t> key_number;
    // Points at the keys inside `key_number`, so the map must outlive this list and keep its keys
    // in place as more are inserted.
    std::vector<const std::string*> key_text;
    std::vector<std::uint32_t> key_of_path(paths.paths.size());
    std::string key;
    for (std::size_t p = 0; p < paths.paths.size(); ++p) {
        const auto& parts = paths.parts[p];
        key.clear();
        if (parts.size() > common) {
            std::size_t end = std::min(parts.size(), common + depth);
            for (std::size_t k = common; k < end; ++k) {
                if (k > common) key += '/';
                key += parts[k];
            }
        } else {
            // The stored path, not the slashed one, names the file here.
            std::string_view path = paths.stored[p];
            auto slash = path.rfind('/');
            std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
            key = before_last_dot(last);
        }
        auto [it, fresh] = key_number.try_emplace(key, static_cast<std::uint32_t>(key_text.size()));
        if (fresh) key_text.push_back(&it->first);
        key_of_path[p] = it->second;
    }
    // Groups in order of first appearance over the nodes.
    Grouping g;
    constexpr std::uint32_t kUnseen = UINT32_MAX;
    std::vector<std::uint32_t> group_of_key;
    group_of_key.assign(key_text.size(), kUnseen);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const std::uint32_t k = key_of_path[paths.of_node[i]];
        if (group_of_key[k] == kUnseen) {
            group_of_key[k] = static_cast<std::uint32_t>(g.keys.size());
            g.keys.push_back(*key_text[k]);
            g.members.emplace_back();
        }
        // Nodes are visited in table order, so positions ascend within each group.
        g.members[group_of_key[k]].push_back(i);
    }
    return g;
}

// Counts the groups with at least `min_size` nodes; the search for a grouping depth stops on this
// number.
std::size_t qualifying(const Grouping& g, std::size_t min_size) {
    return static_cast<std::size_t>(
        std::count_if(g.members.begin(), g.members.end(), [&](const auto& m) { return m.size() >= min_size; }));
}

// Strength of an edge kind for the Leiden pairs. A kind not listed gets 0.5, which places it above
// TESTED_BY and CONTAINS.
double kind_weight(std::string_view kind) {
    if (kind == "CALLS") return 1.0;
    if (kind == "INHERITS") return 0.8;
    if (kind == "IMPLEMENTS") return 0.7;
    if (kind == "DEPENDS_ON") return 0.6;
    if (kind == "TESTED_BY") return 0.4;
    if (kind == "CONTAINS") return 0.3;
    return 0.5;
}

}  // namespace

// ---- Names, slugs, cohesion ------------------------------------------------------------------

std::string to_slug(std::string_view text) {
    // Everything but ASCII letters and digits becomes a blank, so the splitting and lowercasing
    // below work on plain ASCII.
    std::string spaced;
    spaced.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            spaced += std::isalnum(c) ? static_cast<char>(c) : ' ';
            ++i;
            continue;
        }
        // One blank per character, whatever its byte length.
        std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        spaced += ' ';
        // The step is clamped to the bytes left, so a multi-byte character cut off at the end of
        // the text cannot push the index past it.
        i += std::min(len, text.size() - i);
    }
    std::string slug;
    for (const auto& word : split_name(spaced)) {
        if (!slug.empty()) slug += '-';
        for (char ch : word) slug += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    // Slugs hold at most 30 characters, cut at a dash where possible. The search covers 31
    // characters so that a dash at index 30 can serve as the cut and leave 30 whole characters.
    // With dashes at 12 and 33, only the first 12 characters remain; with no dash in reach the cut
    // falls at 30, inside a word.
    if (slug.size() > 30) {
        auto dash = std::string_view(slug).substr(0, 31).rfind('-');
        if (dash != std::string_view::npos && dash >= 1)
            slug.resize(dash);
        else
            slug.resize(30);
    }
    return slug;
}

// Builds a name from the most frequent directory plus either a dominant class or the first
// keyword. When one part is missing the other stands alone, and "cluster" is the last resort.
// Names are not unique across communities; dedupe_community_names settles that afterwards.
std::string generate_community_name(std::span<const GraphNodeLite* const> members) {
    if (members.empty()) return "empty";
    auto candidates = non_test_or_all(members);
    const std::size_t n = candidates.size();

    OrderedCounter dirs;
    for (const auto* m : candidates) {
        // The piece before the last "/", or the name without its extension when there is none.
        std::string copy;
        std::string_view path = m->file_path;
        // `copy` is declared outside this branch because `path` goes on viewing it for the rest of
        // the iteration.
        if (path.find('\\') != std::string_view::npos) path = copy = slashed(path);
        const auto last = path.rfind('/');
        if (last == std::string_view::npos) {
            dirs.bump(before_last_dot(path));
        } else {
            // The test for 0 keeps `last - 1` from wrapping around. "src/graph/x.cpp" yields
            // "graph", and "src/x.cpp", with no earlier slash, yields "src".
            const auto before = last == 0 ? std::string_view::npos : path.rfind('/', last - 1);
            dirs.bump(before == std::string_view::npos ? path.substr(0, last) : path.substr(before + 1, last - before - 1));
        }
    }
    auto top_dir = dirs.most_common(1);
    std::string dir_slug = top_dir.empty() ? std::string{} : to_slug(top_dir.front());

    OrderedCounter classes;
    for (const auto* m : candidates)
        if (m->kind == "Class") classes.bump(m->name);
    auto top_class = classes.most_common(1);
    if (!top_class.empty()) {
        std::size_t k = static_cast<std::size_t>(std::count_if(
            candidates.begin(), candidates.end(),
            [&](const GraphNodeLite* m) { return m->kind == "Class" && m->name == top_class.front(); }));
        // The class must cover more than 40% of the candidates, with the threshold rounded down by
        // integer division. For n = 5 it is 50 / 25 = 2, so three nodes are needed; for n = 2 it
        // is 20 / 25 = 0, so one is enough.
        if (k > (10 * n) / 25) {
            std::string class_slug = to_slug(top_class.front());
            return dir_slug.empty() ? class_slug : dir_slug + "-" + class_slug;
        }
    }

    auto keywords = extract_keywords(candidates);
    std::string keyword = keywords.empty() ? std::string{} : keywords.front();
    if (!dir_slug.empty() && !keyword.empty()) return dir_slug + "-" + keyword;
    if (!dir_slug.empty()) return dir_slug;
    if (!keyword.empty()) return keyword;
    return "cluster";
}

// Renames in place so that communities no longer share a name; list order and the other fields
// stay as they are. In each set of equals the largest keeps the name, and the others gain a
// keyword from their own members or, failing that, a number. The "members" lists must still be
// present, since the keywords come from them.
void dedupe_community_names(Json& communities, const std::vector<GraphNodeLite>& nodes) {
    common::ViewMap<const GraphNodeLite*> by_symbol;
    by_symbol.reserve(nodes.size());
    for (const auto& n : nodes) by_symbol[n.symbol] = &n;

    common::TextSet used;
    // Names in order of first appearance. Going through this list rather than the map makes the
    // outcome independent of hash order, which matters because each rename limits the later ones.
    std::vector<std::string> names;
    common::TextMap<std::vector<std::size_t>> carriers;
    for (std::size_t i = 0; i < communities.size(); ++i) {
        const Json& name = communities[i]["name"];
        // Every name is registered before the first rename, so a new name cannot collide with one
        // further down the list.
        used.insert(name.is_string() ? name.get<std::string>() : std::string{});
        if (!name.is_string()) continue;
        auto [it, fresh] = carriers.try_emplace(name.get<std::string>());
        if (fresh) names.push_back(it->first);
        it->second.push_back(i);
    }

    auto size_of = [&](std::size_t i) -> std::int64_t {
        const Json& s = communities[i]["size"];
        if (s.is_number_integer()) {
            // An unsigned value too large for int64 counts as 0 instead of turning negative in the
            // conversion.
            if (s.is_number_unsigned() && s.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return 0;
            return s.get<std::int64_t>();
        }
        return 0;
    };

    for (const auto& name : names) {
        auto positions = carriers[name];
        if (positions.size() < 2) continue;
        // Largest first; the stable sort leaves equal sizes in list order, so the earliest of them
        // keeps the name.
        std::stable_sort(positions.begin(), positions.end(),
                         [&](std::size_t a, std::size_t b) { return size_of(a) > size_of(b); });
        auto parts = split_keep_empty(name, '-');
        for (std::size_t k = 1; k < positions.size(); ++k) {
            Json& community = communities[positions[k]];
            std::vector<const GraphNodeLite*> members;
            if (auto it = community.find("members"); it != community.end() && it->is_array()) {
                for (const auto& m : *it) {
                    if (!m.is_string()) continue;
                    // Member symbols that match no loaded node are passed over; if none match,
                    // there are no candidates to draw keywords from.
                    auto found = by_symbol.find(m.get_ref<const std::string&>());
                    if (found != by_symbol.end()) members.push_back(found->second);
                }
            }
            auto candidates = non_test_or_all(members);
            std::string chosen;
            for (const auto& keyword : extract_keywords(candidates)) {
                std::string slug = to_slug(keyword);
                // A keyword already present as a whole piece adds nothing: for "graph-engine",
                // "engine" is skipped while "query" gives "graph-engine-query".
                if (slug.empty() || std::find(parts.begin(), parts.end(), slug) != parts.end()) continue;
                std::string candidate = name + "-" + slug;
                if (used.contains(candidate)) continue;
                chosen = std::move(candidate);
                break;
            }
            // Runs only if no keyword fitted, trying "graph-engine-2", then "-3" and so on. It
            // ends because `used` is finite.
            for (std::size_t suffix = 2; chosen.empty(); ++suffix) {
                std::string candidate = fmt::format("{}-{}", name, suffix);
                if (!used.contains(candidate)) chosen = std::move(candidate);
            }
            // Registered at once, so the next community with the same original name cannot choose
            // it too.
            used.insert(chosen);
            community["name"] = chosen;
        }
    }
}

// Cohesion is internal edges divided by all edges that touch the community. Marking each symbol
// with its community first lets one pass over the edges serve every community. A symbol listed in
// several communities counts for the last of them, and symbols missing from the edge table are
// ignored.
std::vector<double> cohesion_on(std::span<const std::vector<std::string_view>> members, const EdgeTable& table) {
    constexpr std::uint32_t kNone = UINT32_MAX;
    std::vector<std::uint32_t> owner(table.symbols.size(), kNone);
    for (std::size_t c = 0; c < members.size(); ++c)
        for (auto s : members[c])
            if (auto id = table.find_symbol(s)) owner[*id] = static_cast<std::uint32_t>(c);
    std::vector<std::uint64_t> internal(members.size(), 0), external(members.size(), 0);
    for (const auto& e : table.edges) {
        const std::uint32_t a = owner[e.caller], b = owner[e.callee];
        if (a != kNone && b != kNone) {
            if (a == b) {
                ++internal[a];
            } else {
                // An edge between two communities is external to both. Three inner edges and one
                // crossing edge give 3 / 4 = 0.75.
                ++external[a];
                ++external[b];
            }
        } else if (a != kNone) {
            // The other end belongs to no listed community, for example a node whose group was too
            // small to keep; the edge still lowers cohesion.
            ++external[a];
        } else if (b != kNone) {
            ++external[b];
        }
    }
    std::vector<double> out(members.size(), 0.0);
    for (std::size_t c = 0; c < members.size(); ++c) {
        std::uint64_t total = internal[c] + external[c];
        // A community without edges stays at 0.0, which also avoids dividing zero by zero.
        if (total == 0) continue;
        out[c] = py_round(static_cast<double>(internal[c]) / static_cast<double>(total), 4);
    }
    return out;
}

std::vector<double> compute_cohesion_batch(std::span<const std::vector<std::string_view>> members,
                                           const std::vector<GraphEdgeLite>& edges) {
    // The table is built for this one call; code that already holds an EdgeTable can call
    // cohesion_on directly.
    return cohesion_on(members, edge_table(edges));
}

// ---- Directory communities -------------------------------------------------------------------

std::expected<Json, std::string> detect_communities(common::Db& db, std::size_t min_size) {
    auto table = load_edge_table(db);
    if (!table) return std::unexpected(table.error());
    return directory_communities_on(db, *table, min_size);
}

std::expected<Json, std::string> detect_communities_with(common::Db& db, const std::vector<GraphEdgeLite>& edges,
                                                         std::size_t min_size) {
    return directory_communities_on(db, edge_table(edges), min_size);
}

// Finds the leading directories common to all paths, then groups by the directories below them,
// one level deeper each round. Groups under `min_size` are dropped, so some nodes may end up in no
// community. An empty graph gives an empty array, not an error.
std::expected<Json, std::string> directory_communities_on(common::Db& db, const EdgeTable& edges, std::size_t min_size) {
    auto loaded = load_nodes(db, true, ExtraRead::skip);
    if (!loaded) return std::unexpected(loaded.error());
    const auto& nodes = *loaded;
    common::HeldJson out = Json::array();
    if (nodes.empty()) return out;

    const PathParts paths = split_paths(nodes);
    const auto& parts = paths.parts;
    // Starts from the first path's directories and shrinks to the prefix shared with each further
    // path: "src/graph/a.cpp" and "src/core/b.cpp" leave 1. There is at least one path here
    // because `nodes` is not empty.
    std::size_t common = parts[0].size();
    for (std::size_t p = 1; p < parts.size() && common > 0; ++p) {
        std::size_t k = 0;
        while (k < common && k < parts[p].size() && parts[p][k] == parts[0][k]) ++k;
        common = k;
    }
    std::size_t max_depth = 0;
    for (const auto& p : parts) max_depth = std::max(max_depth, p.size() > common ? p.size() - common : 0);

    std::size_t depth = 1;
    Grouping grouping = group_at_depth(nodes, paths, common, depth);
    // Deepens until ten groups are large enough or the deepest directory is reached. Each round
    // replaces the grouping, so the last one tried is used. If all files share one directory,
    // `max_depth` is 0 and the first grouping, by file name, stands.
    while (depth < max_depth && qualifying(grouping, min_size) < 10) {
        ++depth;
        grouping = group_at_depth(nodes, paths, common, depth);
    }

    std::vector<std::size_t> kept;
    for (std::size_t g = 0; g < grouping.keys.size(); ++g)
        if (grouping.members[g].size() >= min_size) kept.push_back(g);

    // Parallel to `kept`: index k means the same community here, in `symbols` and in `cohesion`.
    std::vector<std::vector<const GraphNodeLite*>> member_nodes(kept.size());
    std::vector<std::vector<std::string_view>> symbols(kept.size());
    for (std::size_t k = 0; k < kept.size(); ++k) {
        for (std::size_t pos : grouping.members[kept[k]]) member_nodes[k].push_back(&nodes[pos]);
        symbols[k] = member_symbols(member_nodes[k]);
    }
    auto cohesion = cohesion_on(symbols, edges);
    for (std::size_t k = 0; k < kept.size(); ++k) {
        common::HeldJson community = community_object(generate_community_name(member_nodes[k]), member_nodes[k],
                                                      cohesion[k],
                                                      fmt::format("Directory-based community: {}", grouping.keys[kept[k]]));
        out.push_back(std::move(community));
    }
    // Has to follow the loop, because duplicates can only be told once all names are known.
    dedupe_community_names(out, nodes);
    return out;
}

// ---- Leiden communities ----------------------------------------------------------------------

double leiden_resolution(std::size_t node_count) {
    // The resolution falls slowly as the graph grows: 100 nodes give 0.5, 1000 give about 0.333,
    // and 0.05 is the floor. The count must be above 1, as log10(1) is 0; the caller gets here
    // only after finding an edge between two different nodes.
    return std::max(1.0 / std::log10(static_cast<double>(node_count)), 0.05);
}

// Partitions the graph by its edges instead of its folders. The edge table is loaded once and
// serves the pairs, the cohesion and any fallback to directory communities.
std::expected<Json, std::string> detect_communities_leiden(common::Db& db, std::size_t min_size, std::uint64_t seed) {
    auto table = load_edge_table(db);
    if (!table) return std::unexpected(table.error());
    auto loaded = load_nodes(db, true, ExtraRead::skip);
    if (!loaded) return std::unexpected(loaded.error());
    const auto& nodes = *loaded;
    if (table->edges.empty() || nodes.empty()) return directory_communities_on(db, *table, min_size);

    // Maps a symbol number of the edge table to a node position; -1 marks edge ends that are not
    // among the loaded nodes.
    std::vector<std::int64_t> position(table->symbols.size(), -1);
    for (std::size_t i = 0; i < nodes.size(); ++i)
        if (auto id = table->find_symbol(nodes[i].symbol)) position[*id] = static_cast<std::int64_t>(i);

    // Indexed by the edge's kind number, so kind names are compared once per kind rather than once
    // per edge.
    std::vector<double> kind_weights;
    for (const auto& k : table->kinds) kind_weights.push_back(kind_weight(k));
    std::vector<WeightedPair> raw;
    raw.reserve(table->edges.size());
    for (const auto& e : table->edges) {
        const std::int64_t a = position[e.caller], b = position[e.callee];
        if (a < 0 || b < 0 || a == b) continue;
        // The smaller position goes first, so edges in either direction between two nodes become
        // the same pair and lie next to each other after sorting.
        raw.push_back({std::min(a, b), std::max(a, b), kind_weights[e.kind]});
    }
    if (raw.empty()) return directory_communities_on(db, *table, min_size);
    std::sort(raw.begin(), raw.end(),
              [](const WeightedPair& x, const WeightedPair& y) { return std::tie(x.a, x.b) < std::tie(y.a, y.b); });
    // One pair per unordered pair of positions, with the largest kind weight among its edges.
    std::vector<WeightedPair> pairs;
    // Parallel edges do not add up: a CALLS (1.0) and a CONTAINS (0.3) between the same two nodes
    // give one pair of weight 1.0, not 1.3. Comparing with the last pair is enough because `raw`
    // is sorted.
    for (const auto& p : raw) {
        if (!pairs.empty() && pairs.back().a == p.a && pairs.back().b == p.b)
            pairs.back().weight = std::max(pairs.back().weight, p.weight);
        else
            pairs.push_back(p);
    }

    const double gamma = leiden_resolution(nodes.size());
    auto partition = leiden_partition(static_cast<std::int64_t>(nodes.size()), pairs, gamma, seed);
    if (!partition) return std::unexpected(partition.error());

    // Groups in the order of their smallest position, positions ascending inside each.
    std::unordered_map<std::int64_t, std::size_t> group_of;
    std::vector<std::vector<const GraphNodeLite*>> groups;
    for (std::size_t i = 0; i < nodes.size() && i < partition->membership.size(); ++i) {
        // Community numbers from the partition are replaced by order of first appearance:
        // membership 7, 3, 7 gives group 0 with nodes 0 and 2, and group 1 with node 1.
        auto [it, fresh] = group_of.try_emplace(partition->membership[i], groups.size());
        if (fresh) groups.emplace_back();
        groups[it->second].push_back(&nodes[i]);
    }
    std::vector<std::vector<std::string_view>> symbols(groups.size());
    for (std::size_t g = 0; g < groups.size(); ++g) symbols[g] = member_symbols(groups[g]);
    auto cohesion = cohesion_on(symbols, *table);

    // The modularity describes the partition as a whole, so every community carries the same text.
    const std::string description =
        fmt::format("Leiden community (modularity {:.4f}, resolution {:.4f}, seed {})", partition->modularity, gamma, seed);
    common::HeldJson out = Json::array();
    for (std::size_t g = 0; g < groups.size(); ++g) {
        // Small groups are dropped only here, after cohesion was computed for all, so `groups` and
        // `cohesion` share their indices.
        if (groups[g].size() < min_size) continue;
        out.push_back(community_object(generate_community_name(groups[g]), groups[g], cohesion[g], description));
    }
    dedupe_community_names(out, nodes);
    return out;
}

// ---- Drill-down and the graph_query operation ------------------------------------------------

std::expected<Json, std::string> get_community(common::Db& db, std::string_view query, bool include_members) {
    auto communities = detect_communities(db, 2);
    if (!communities) return std::unexpected(communities.error());
    const common::JsonRelease release_communities(*communities);
    const std::string needle = unicode_lower(query);
    // Points into `communities`, which must stay alive and unchanged until the result has been
    // copied out.
    std::vector<const Json*> hits;
    for (const auto& c : *communities) {
        auto it = c.find("name");
        if (it == c.end() || !it->is_string()) continue;
        if (unicode_lower(it->get_ref<const std::string&>()).find(needle) != std::string::npos) hits.push_back(&c);
    }
    if (hits.empty()) return std::unexpected(fmt::format("community 未命中：{}", query));
    // Several matches are an error that gives the total and at most five names. The match is by
    // substring, so "graph" hits both "graph" and "graph-2".
    if (hits.size() > 1) {
        std::string names;
        for (std::size_t i = 0; i < hits.size() && i < 5; ++i) {
            if (i > 0) names += ", ";
            names += (*hits[i])["name"].get<std::string>();
        }
        return std::unexpected(fmt::format("命中 {} 個 community（{}）——請縮小名稱", hits.size(), names));
    }
    const Json& c = *hits.front();
    common::HeldJson out = Json::object();
    // The result has a fixed set of keys, with null for a field the community lacks; "level" is
    // not passed on.
    for (const char* key : {"name", "size", "cohesion", "dominant_language", "description"}) {
        auto it = c.find(key);
        out[key] = it == c.end() ? Json(nullptr) : *it;
    }
    if (include_members) {
        auto it = c.find("members");
        out["members"] = it == c.end() ? Json(nullptr) : *it;
    }
    return out;
}

std::expected<Json, std::string> op_communities(common::Db& db, const QueryArgs& args) {
    auto list = args.leiden ? detect_communities_leiden(db, 2, args.seed) : detect_communities(db, 2);
    if (!list) return list;
    // Members are removed only now because making the names unique reads them.
    if (args.minimal)
        for (auto& c : *list) c.erase("members");
    return list;
}

}  // namespace tessary::graph_engine
