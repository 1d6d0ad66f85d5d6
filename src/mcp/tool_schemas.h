#pragma once
// The published input schema of every parameter record, written out key by key.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tessary::mcp_server {

using nlohmann::ordered_json;

// The eighteen parameter records, in the order the catalogue first uses them.
enum class Record {
    refs,
    closure,
    audit,
    gq_union,
    gq_files_only,
    gq_union_limit,
    gq_communities,
    gq_arch_overview,
    gq_detail,
    gq_task,
    gq_files,
    gq_search,
    gq_document_symbols,
    gq_community,
    build,
    snapshot,
    delta_tour,
    project,
};
inline constexpr std::size_t kRecordCount = 18;

// "RefsParams", "GqUnionParams", ...
std::string_view record_name(Record record);

// The record's published document; built once, shared read-only afterwards.
const ordered_json& input_schema_for(Record record);
// The same document's text.
std::string_view input_schema_text(Record record);

// Refuses a document whose root is not of type "object" with the reason a client library would
// give ("Schema is missing 'type' field. ...").
std::expected<void, std::string> check_input_schema(const ordered_json& schema);

}  // namespace tessary::mcp_server
