// Search over node names: full-text phrases first, a case-folded LIKE match as the fallback.

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "graph/engine/graph_engine.h"
#include "graph/engine/graph_engine_scan.h"
#include "graph/engine/graph_engine_ops.h"

namespace tessary::graph_engine {

namespace {

// A phrase for the full-text engine: the word in double quotes, inner quotes doubled, so that
// its characters are never taken as query syntax.
std::string fts_phrase(std::string_view word) {
    std::string out = "\"";
    for (char c : word) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

// SQLite's LIMIT is a signed 64-bit number; a larger count means "no limit" in effect.
std::int64_t sql_limit(std::uint64_t limit) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(std::min(limit, kMax));
}

// "Parser.fail" (or "pkg.Parser.fail") read as the member "fail" of the type "Parser".
struct Member {
    std::string_view owner, name;
};
std::optional<Member> member_word(std::string_view word) {
    const auto dot = word.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == word.size()) return std::nullopt;
    std::string_view owner = word.substr(0, dot);
    if (const auto d = owner.rfind('.'); d != std::string_view::npos) owner.remove_prefix(d + 1);
    if (owner.empty()) return std::nullopt;
    return Member{owner, word.substr(dot + 1)};
}

// With `members`, a word of the form Type.member matches the member's name in the full-text table
// and its type in `parent_name`; without, every word is one phrase of the name.
std::optional<Json> fts_attempt(common::Db& db, const std::vector<std::string>& words, std::uint64_t limit,
                                bool members) {
    std::string match, owners;
    std::vector<std::string_view> owner_values;
    for (const auto& w : words) {
        if (!match.empty()) match += " AND ";
        const auto m = members ? member_word(w) : std::nullopt;
        match += fts_phrase(m ? m->name : std::string_view(w));
        if (m) {
            owner_values.push_back(m->owner);
            owners += fmt::format(" AND n.parent_name = ?{} COLLATE NOCASE", owner_values.size() + 2);
        }
    }
    auto st = db.prepare(fmt::format(
        "SELECT {} FROM nodes_fts f JOIN nodes n ON f.rowid = n.id WHERE nodes_fts MATCH ?1{} LIMIT ?2",
        kNodeColumnsN, owners));
    if (!st) return std::nullopt;
    st->bind(1, match).bind(2, sql_limit(limit));
    for (std::size_t i = 0; i < owner_values.size(); ++i) st->bind(static_cast<int>(i + 3), owner_values[i]);
    common::HeldJson nodes = Json::array();
    while (true) {
        auto more = st->step();
        if (!more) return std::nullopt;
        if (!*more) break;
        auto node = row_to_node(*st, ExtraRead::skip);
        if (!node) return std::nullopt;
        // Held until it is in: an array that cannot grow leaves it here, to be released.
        common::HeldJson dict = node_dict(*node);
        nodes.push_back(std::move(dict));
    }
    if (nodes.empty()) return std::nullopt;
    return nodes;
}

}  // namespace

std::string_view search_mode_name(SearchMode mode) {
    switch (mode) {
        case SearchMode::Fts5: return "fts5";
        case SearchMode::Like: return "like";
        case SearchMode::Empty: return "empty";
    }
    return "empty";
}

std::expected<SearchResult, std::string> search_nodes(common::Db& db, std::string_view query, std::uint64_t limit) {
    const std::vector<std::string> words = split_whitespace(query);
    if (words.empty()) return SearchResult{};
    // A method is named by its class first; a dotted word that names no member is searched as before.
    const bool has_member = std::any_of(words.begin(), words.end(), [](const auto& w) { return member_word(w).has_value(); });
    if (has_member)
        if (auto found = fts_attempt(db, words, limit, true)) return SearchResult{std::move(*found), SearchMode::Fts5};
    if (auto found = fts_attempt(db, words, limit, false)) return SearchResult{std::move(*found), SearchMode::Fts5};

    std::string where;
    int params = 1;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i) where += " AND ";
        if (member_word(words[i])) {
            where += "(LOWER(name) LIKE ? OR LOWER(qname) LIKE ? OR LOWER(COALESCE(parent_name, '') || '.' || name) LIKE ?)";
            params += 3;
        } else {
            where += "(LOWER(name) LIKE ? OR LOWER(qname) LIKE ?)";
            params += 2;
        }
    }
    // The limit is bound like every other value, never written into the statement.
    auto st = db.prepare(fmt::format("SELECT {} FROM nodes WHERE {} LIMIT ?", kNodeColumns, where));
    if (!st) return std::unexpected(fmt::format("LIKE 查詢失敗：{}", st.error()));
    if (sqlite3_bind_parameter_count(st->raw()) != params)
        return std::unexpected(fmt::format("LIKE 查詢失敗：{}", "parameter count mismatch"));
    int k = 1;
    for (const auto& w : words) {
        const std::string pattern = "%" + unicode_lower(w) + "%";
        st->bind(k++, pattern);
        st->bind(k++, pattern);
        if (member_word(w)) st->bind(k++, pattern);
    }
    st->bind(k, sql_limit(limit));
    SearchResult result;
    result.mode = SearchMode::Like;
    while (true) {
        auto more = st->step();
        if (!more) return std::unexpected(fmt::format("LIKE 讀取失敗：{}", more.error()));
        if (!*more) break;
        auto node = row_to_node(*st, ExtraRead::skip);
        if (!node) return std::unexpected(fmt::format("LIKE 讀取失敗：{}", node.error()));
        common::HeldJson dict = node_dict(*node);
        result.nodes.push_back(std::move(dict));
    }
    return result;
}

std::expected<Json, std::string> semantic_search(common::Db& db, std::string_view query, std::uint64_t limit) {
    auto found = search_nodes(db, query, limit);
    if (!found) return std::unexpected(found.error());
    common::HeldJson out = Json::object();
    out["method"] = std::string(search_mode_name(found->mode));
    out["note"] = "embeddings face not adopted (empty table) — keyword fallback, the live QGX behavior";
    common::put_json(out, "results", found->nodes);
    return out;
}

std::expected<Json, std::string> op_search(common::Db& db, const QueryArgs& args) {
    return semantic_search(db, args.query, args.limit.value_or(20));
}

}  // namespace tessary::graph_engine
