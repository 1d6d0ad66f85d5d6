// The derived tables of a graph: its flows with their memberships, and its communities with the
// community number of each node, computed by the analyses and written in one transaction.

#include <sys/stat.h>

#include <optional>
#include <span>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/common.h"
#include "core/common_json.h"
#include "graph/engine/graph_engine_communities.h"
#include "graph/engine/graph_engine_flows.h"
#include "graph/graph_db_build.h"

namespace tessary::graph_db {

namespace fs = std::filesystem;
using common::Json;

namespace {

// ---- reading the analyses' JSON values ----------------------------------------------------------

std::string as_text(const Json& obj, std::string_view key) {
    // A missing key and a value of another type both read as empty text, so an odd entry yields a
    // blank column instead of an exception.
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t int_value(const Json& v) {
    // Asked first because the JSON library also counts unsigned values as integers. A value past
    // INT64_MAX becomes 0 instead of wrapping to a negative: 9223372036854775807 is kept,
    // 9223372036854775808 gives 0.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        return u <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(u) : 0;
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    // Fractions, text, booleans and null end here; even 3.0 reads as 0, since it is held as a
    // floating-point number.
    return 0;
}

std::int64_t as_int(const Json& obj, std::string_view key) {
    auto it = obj.find(key);
    return it != obj.end() ? int_value(*it) : 0;
}

double as_real(const Json& obj, std::string_view key) {
    auto it = obj.find(key);
    // Integers are accepted too, so a criticality given as 1 is stored as 1.0.
    return it != obj.end() && it->is_number() ? it->get<double>() : 0.0;
}

std::string path_json(const Json& obj) {
    auto it = obj.find("path");
    // This is the JSON word null as text, not an SQL NULL.
    if (it == obj.end()) return "null";
    try {
        // dump throws on text that is not valid UTF-8; the flow is then stored with an empty list
        // as its path text.
        return it->dump();
    } catch (const nlohmann::json::exception&) {
        return "[]";
    }
}

// ---- writing the rows ---------------------------------------------------------------------------

std::expected<void, std::string> clear_derived(common::Db& db) {
    // The community numbers on the nodes must be reset as well: write_communities touches only
    // nodes listed as members, so a node that now belongs to none would keep its old number.
    // Emptying flows and communities also frees the ids, which start again from 1.
    if (auto r = db.exec("DELETE FROM flows; DELETE FROM flow_memberships; DELETE FROM communities; UPDATE nodes SET "
                         "community_id = NULL;");
        !r)
        return std::unexpected(fmt::format("materialize 清表失敗：{}", r.error()));
    return {};
}

// The flow rows, numbered from 1 in the order they are written.
class FlowRows {
public:
    // Both statements are compiled once and reused for each flow. They belong to the connection,
    // so `db` must outlive the returned object. A factory is used because a constructor could not
    // return the error.
    static std::expected<FlowRows, std::string> prepare(common::Db& db) {
        auto flow = db.prepare(
            "INSERT INTO flows (id, name, entry_point_id, depth, node_count, file_count, criticality, path_json) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
        if (!flow) return std::unexpected(fmt::format("flows 準備失敗：{}", flow.error()));
        // A row that clashes with a unique key replaces the earlier one instead of failing the
        // write; of two such rows, the later position stays.
        auto member =
            db.prepare("INSERT OR REPLACE INTO flow_memberships (flow_id, node_id, position) VALUES (?1, ?2, ?3)");
        if (!member) return std::unexpected(fmt::format("flow_memberships 準備失敗：{}", member.error()));
        return FlowRows(std::move(*flow), std::move(*member));
    }

    // `members` are the path's elements as integers; `path_text` the path as stored.
    std::expected<void, std::string> write(std::string_view name, std::int64_t entry_point_id, std::int64_t depth,
                                           std::int64_t node_count, std::int64_t file_count, double criticality,
                                           std::string_view path_text, std::span<const std::int64_t> members) {
        // Counted up before use, so the first flow gets 1, and the membership rows below carry the
        // same number.
        const std::int64_t id = ++id_;
        flow_.bind(1, id)
            .bind(2, name)
            .bind(3, entry_point_id)
            .bind(4, depth)
            .bind(5, node_count)
            .bind(6, file_count)
            .bind(7, criticality)
            .bind(8, path_text);
        if (auto r = flow_.run(); !r) return std::unexpected(fmt::format("flows 寫入失敗：{}", r.error()));
        // Positions follow the path from 0: the path 7, 3, 9 stores node 7 at 0, node 3 at 1 and
        // node 9 at 2.
        std::int64_t position = 0;
        for (const std::int64_t node : members) {
            member_.bind(1, id).bind(2, node).bind(3, position++);
            if (auto r = member_.run(); !r) return std::unexpected(fmt::format("flow_memberships 寫入失敗：{}", r.error()));
        }
        return {};
    }

private:
    FlowRows(common::Stmt flow, common::Stmt member) : flow_(std::move(flow)), member_(std::move(member)) {}
    common::Stmt flow_, member_;
    std::int64_t id_ = 0;
};

std::expected<void, std::string> write_communities(common::Db& db, const Json& communities) {
    auto comm_st = db.prepare(
        "INSERT INTO communities (id, name, level, size, cohesion, dominant_language, description) VALUES (?1, ?2, ?3, "
        "?4, ?5, ?6, ?7)");
    if (!comm_st) return std::unexpected(fmt::format("communities 寫入失敗：{}", comm_st.error()));
    // Members are matched by symbol. One that names no node updates nothing and is no error, and a
    // node listed in two communities keeps the number of the later one.
    auto member_of = db.prepare("UPDATE nodes SET community_id = ?1 WHERE symbol = ?2");
    if (!member_of) return std::unexpected(fmt::format("community_id 回寫失敗：{}", member_of.error()));
    std::int64_t id = 0;
    for (const auto& community : communities) {
        // Each element takes a number, even one that is not an object, so an id is the element's
        // place in the list plus one.
        ++id;
        // Stands in for an element that is not an object, which then gives a row of blank texts
        // and zeros without members. `c` may refer to it, so it has to live as long as `c`.
        const Json empty = Json::object();
        const Json& c = community.is_object() ? community : empty;
        comm_st->bind(1, id)
            .bind(2, std::string_view(as_text(c, "name")))
            .bind(3, as_int(c, "level"))
            .bind(4, as_int(c, "size"))
            .bind(5, as_real(c, "cohesion"))
            .bind(6, std::string_view(as_text(c, "dominant_language")))
            .bind(7, std::string_view(as_text(c, "description")));
        if (auto r = comm_st->run(); !r) return std::unexpected(fmt::format("communities 寫入失敗：{}", r.error()));
        auto members = c.find("members");
        // The community's own row is already written and stays; it merely has no nodes to number.
        if (members == c.end() || !members->is_array()) continue;
        for (const auto& m : *members) {
            const std::string symbol = m.is_string() ? m.get<std::string>() : std::string();
            member_of->bind(1, id).bind(2, std::string_view(symbol));
            if (auto r = member_of->run(); !r) return std::unexpected(fmt::format("community_id 回寫失敗：{}", r.error()));
        }
    }
    return {};
}

// The note of a graph whose flows did not all fit, or nothing.
std::string flows_note(const graph_engine::StoredFlows& s) {
    // Equal counts mean nothing was left out. The empty result makes write_note delete the row;
    // otherwise 1000 stored of 1200 reports 200 left out.
    if (s.stored == s.total) return {};
    return fmt::format(
        "flows: stored the {} most critical of {} flows; {} left out, past the budget of {} flow memberships for {} "
        "nodes (graph_query flows and affected_flows still trace every flow)",
        s.stored, s.total, s.total - s.stored, s.limit, s.nodes);
}

std::expected<void, std::string> write_note(common::Db& db, const std::string& note) {
    // An empty note removes the row, so that a graph computed again with room for its flows does
    // not keep an outdated note. Only the INSERT has a second parameter, hence the conditional
    // bind below.
    auto st = note.empty() ? db.prepare("DELETE FROM metadata WHERE key = ?1")
                           : db.prepare("INSERT OR REPLACE INTO metadata (key, value) VALUES (?1, ?2)");
    if (!st) return std::unexpected(fmt::format("metadata 寫入失敗：{}", st.error()));
    st->bind(1, kFlowsNoteKey);
    if (!note.empty()) st->bind(2, std::string_view(note));
    if (auto r = st->run(); !r) return std::unexpected(fmt::format("metadata 寫入失敗：{}", r.error()));
    return {};
}

// Everything after the transaction began; the caller rolls back on failure.
std::expected<Derived, std::string> write_derived(common::Db& db, const graph_engine::FlowBudget& budget) {
    // Communities are found before anything is written, but a failure of the flows comes first.
    auto communities = graph_engine::detect_communities(db, 2);
    // The list goes away on every way out, also while memory has run out.
    std::optional<common::JsonRelease> release_communities;
    // Declared after `communities`, so it is destroyed first, while the list it refers to still
    // exists.
    if (communities) release_communities.emplace(*communities);
    if (auto r = clear_derived(db); !r) return std::unexpected(r.error());
    auto rows = FlowRows::prepare(db);
    if (!rows) return std::unexpected(rows.error());
    std::string path_text;
    // Each flow is written as it is handed over, so no list of flows is built here. The path 4, 8,
    // 15 is stored as the text [4,8,15] with a node count of 3, and the same elements become the
    // memberships.
    auto stored = graph_engine::store_flows(
        db, 15, false, budget, [&](const graph_engine::StoredFlow& f) -> std::expected<void, std::string> {
            path_text = fmt::format("[{}]", fmt::join(f.path, ","));
            return rows->write(f.name, f.entry_point_id, f.depth, static_cast<std::int64_t>(f.path.size()),
                               static_cast<std::int64_t>(f.file_count), f.criticality, path_text, f.path);
        });
    if (!stored) return std::unexpected(stored.error());
    if (!communities) return std::unexpected(communities.error());
    const Json empty = Json::array();
    // Anything but an array counts as no communities. write_communities adds one row per element,
    // so the size reported below equals the rows written.
    const Json& community_list = communities->is_array() ? *communities : empty;
    if (auto r = write_communities(db, community_list); !r) return std::unexpected(r.error());
    Derived out{stored->stored, community_list.size(), flows_note(*stored)};
    if (auto r = write_note(db, out.flows_note); !r) return std::unexpected(r.error());
    return out;
}

}  // namespace

std::expected<void, std::string> write_derived_rows(common::Db& db, const Json& flows, const Json& communities) {
    // Unlike write_derived, this path leaves the flows note in the metadata as it is.
    if (auto r = clear_derived(db); !r) return std::unexpected(r.error());
    auto rows = FlowRows::prepare(db);
    if (!rows) return std::unexpected(rows.error());
    std::vector<std::int64_t> members;
    for (const auto& flow : flows) {
        const Json empty = Json::object();
        const Json& f = flow.is_object() ? flow : empty;
        // One buffer serves all flows; without the clearing, a flow would also take over the nodes
        // of the paths before it. An element that is no integer is kept as 0, so the nodes after
        // it hold their positions.
        members.clear();
        // A path that is not an array has no members.
        if (auto path = f.find("path"); path != f.end() && path->is_array())
            for (const auto& node : *path) members.push_back(int_value(node));
        // The node count comes from the JSON as given and is not compared with the number of
        // members.
        if (auto r = rows->write(as_text(f, "name"), as_int(f, "entry_point_id"), as_int(f, "depth"),
                                 as_int(f, "node_count"), as_int(f, "file_count"), as_real(f, "criticality"),
                                 path_json(f), members);
            !r)
            return std::unexpected(r.error());
    }
    return write_communities(db, communities);
}

std::expected<Derived, std::string> materialize_derived(const fs::path& db_file) {
    return materialize_derived(db_file, kFlowBudget);
}

std::expected<Derived, std::string> materialize_derived(const fs::path& db_file,
                                                        const graph_engine::FlowBudget& budget) {
    struct stat st;
    // Looked at before opening, so that a missing graph is answered with the command that has to
    // run first.
    if (::stat(db_file.c_str(), &st) != 0)
        return std::unexpected(fmt::format("graph.db 不在：{}（先 graph_db build）", common::path_text(db_file)));
    auto db = common::Db::open_rw(db_file);
    if (!db) return std::unexpected(fmt::format("graph.db 開啟失敗：{}", db.error()));
    // The analyses read and the rows are written in this one transaction, so another connection
    // sees either the old derived tables or the complete new ones.
    if (auto r = db->exec("BEGIN DEFERRED"); !r) return std::unexpected(fmt::format("materialize 交易開啟失敗：{}", r.error()));
    auto derived = write_derived(*db, budget);
    if (!derived) {
        (void)db->exec("ROLLBACK");
        // The first error is the one reported; the outcome of the rollback is ignored.
        return std::unexpected(derived.error());
    }
    // A failed commit can leave the transaction open, so it is rolled back here as well.
    if (auto r = db->exec("COMMIT"); !r) {
        (void)db->exec("ROLLBACK");
        return std::unexpected(fmt::format("materialize 提交失敗：{}", r.error()));
    }
    return derived;
}

}  // namespace tessary::graph_db
