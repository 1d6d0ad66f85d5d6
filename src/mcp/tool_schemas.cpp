/*
 * Holds the input schema of each parameter record as literal JSON text and hands it out in two
 * forms, the text itself and a parsed document. The parsed documents are built together when the
 * first of them is asked for, and shared from then on. Both forms are found by the record's
 * number, so the rows of the table must stand in the order of the Record enumeration. The schema
 * check does not use the table: it tests the root type of whatever document it is given and
 * returns the reason for a refusal as text.
 */
#include "mcp/tool_schemas.h"

#include <array>

#include <fmt/format.h>

#include "core/common_json.h"

namespace tessary::mcp_server {

namespace {

// Both views point at string literals, which last as long as the program, so what record_name and
// input_schema_text return never dangles. A new record needs an enumerator, a row at the same
// position and a higher kRecordCount. The compiler rejects surplus rows, but it fills a missing
// one with empty views without a word.
struct Literal {
    // No lookup goes by this name; the row's position alone ties it to its record.
    std::string_view name;
    // Adjacent raw strings are joined into one, so the breaks between the pieces add nothing to
    // the document. A \n within them stays a backslash and a letter, which is the JSON escape, and
    // becomes a line break only when the document is parsed. The ~ in the delimiter is needed
    // because some descriptions end in a parenthesis followed by a quote, which would close a
    // plain raw string.
    std::string_view text;
};

// Each document exactly as published: "$schema", "required", "type", "properties" (the overview's
// record alone has "properties" before "type"), property keys description, type, format, items,
// minimum, default.
constexpr std::array<Literal, kRecordCount> kLiterals{{
    {"RefsParams",
     R"~({"$schema":"https://json-schema.org/draft/2020-12/schema","required":["symbol","repo_root"],"type":"object",)~"
     R"~("properties":{"symbol":{"type":"string"},"repo_root":{"type":"string"}}})~"},
    {"ClosureParams",
     R"~({"$schema":"https://json-schema.org/draft/2020-12/schema","required":["symbol","repo_root"],"type":"object",)~"
     R"~("properties":{"symbol":{"type":"string"},"repo_root":{"type":"string"},)~"
     R"~("depth":{"type":["integer","null"],"format":"uint32","minimum":0}}})~"},
    {"AuditParams",
     R"~({"$schema":"https://json-schema.org/draft/2020-12/schema","required":["repo_root"],"type":"object",)~"
     R"~("properties":{"repo_root":{"type":"string"}}})~"},
    {"GqUnionParams",
     R"~({"$schema":"https://json-schema.org/draft/2020-12/schema","required":["repo_root"],"type":"object",)~"
     R"~("properties":{"repo_root":{"type":"string"},"files":{"type":"array","items":{"type":"string"},"default":[]},)~"
     R"~("max_depth":{"type":["integer","null"],"format":"uint","minimum":0,"default":null},)~"
     R"~("use_union":{"description":"Deprecated (v1+ S4): union edges materialize at `graph_db build`\ntime — queries are always full-graph now; the flag is a no-op.","type":["boolean","null"],"default":null}}})~"},
    {"GqFilesOnlyParams",
     R"~({"$schema":"https://json-schema.org/draft/2020-12/schema","required":["repo_root"],"type":"object",)~"
     R"~("properties":{"repo_root":{"type":"string"},"files":{"type":"array","items":{"type":"string"},"default":[]}}})~"},
    {"GqUnionLimitParams",
     R"~({"$schema":"https://json-schema.org/draft/2020-12/schema","required":["repo_root"],"type":"object",)~"
     R"~("properties":{"repo_root":{"type":"string"},)~"
     R"~("limit":{"type":["integer","null"],"format":"uint","minimum":0,"default":null},)~"
     R"~("use_union":{"description":"Deprecated (v1+ S4): union edges materialize at `graph_db build`\ntime — queries are always full-graph now; the flag is a no-op.","type":["boolean","null"],"default":null}}})~"},
    {"GqCommunitiesParams",
     R"~({"$schema":"https://json-schema.org/draft/2020-12/schema","required":["repo_root"],"type":"object",)~"
     R"~("properties":{"repo_root":{"type":"string"},"algorithm":{"type":["string","null"],"default":null},)~"
     R"~("use_union":{"description":"Deprecated (v1+ S4): union edges materialize at `graph_db build`\ntime — queries are always full-graph now; the flag is a no-op.","type":["boolean","null"],"default":null},)~"
     R"~("detail_level":{"description":"\"minimal\" (default): summary fields only; \"standard\": member lists.","type":["string","null"],"default":null}}})~"},
    {"GqArchOverviewParams",
     R"~({"$schema":"https://json-schema.org/draft/2020-12/schema","required":["repo_root"],)~"
     R"~("properties":{"repo_root":{"type":"string"},)~"
     R"~("limit":{"type":["integer","null"],"format":"uint","minimum":0,"default":null},)~"
     R"~("detail_level":{"type":["string","null"],"default":null}},"type":"object"})~"},
    {"GqDetailParams",
     R"~({"$schema":"https://json-schema.org/draft/2020-12/schema","required":["repo_root"],"type":"object",)~"
     R"~("properties":{"repo_root":{"type":"string"},)~"
     R"~("limit":{"description":"flows cap (default 50; QGX list_flows parity)","type":["integer","null"],"format":"uint","minimum":0,"default":null}}})~"},
    {"GqTaskParams",
     R"~({"$schema":"https://json-schema.org/draft/2020-12/schema","required":["repo_root"],"type":"object",)~"
     R"~("properties":{"repo_root":{"type":"string"},"task":{"type":"string","default":""},)~"
     R"~("files":{"type":"array","items":{"type":"string"},"default":[]}}})~"},
    {"GqFilesParams",
     R"~({"$schema":"https://json-schema.org/draft/2020-12/schema","required":["repo_root"],"type":"object",)~"
     R"~("properties":{"repo_root":{"type":"string"},"files":{"type":"array","items":{"type":"string"},"default":[]},)~"
     R"~("max_depth":{"type":["integer","null"],"format":"uint","minimum":0,"default":null}}})~"},
    {"GqSearchParams",
     R"~({"$schema":"https://json-schema.org/draft/2020-12/schema","required":["repo_root","query"],"type":"object",)~"
     R"~("properties":{"repo_root":{"type":"string"},"query":{"type":"string"},)~"
     R"~("limit":{"type":["integer","null"],"format":"uint","minimum":0,"default":null}}})~"},
    {"GqDocumentSymbolsParams",
     R"~({"$schema":"https://json-schema.org/draft/2020-12/schema","required":["repo_root","file"],"type":"object",)~"
     R"~("properties":{"repo_root":{"type":"string"},"file":{"type":"string"}}})~"},
    {"GqCommunityParams",
     R"~({"$schema":"https://json-schema.org/draft/2020-12/schema","required":["repo_root","community_name"],"type":"object",)~"
     R"~("properties":{"repo_root":{"type":"string"},)~"
     R"~("community_name":{"description":"partial community name (from list_communities)","type":"string"},)~"
     R"~("include_members":{"description":"include the member list (default false — QGX parity)","type":["boolean","null"],"default":null}}})~"},
    {"BuildParams",
     R"~({"$schema":"https://json-schema.org/draft/2020-12/schema","required":["repo_root"],"type":"object",)~"
     R"~("properties":{"repo_root":{"type":"string"},"producer":{"type":["string","null"],"default":null},)~"
     R"~("json":{"type":["boolean","null"],"default":null}}})~"},
    {"SnapshotParams",
     R"~({"$schema":"https://json-schema.org/draft/2020-12/schema","required":["repo_root"],"type":"object",)~"
     R"~("properties":{"repo_root":{"type":"string"},"label":{"type":["string","null"],"default":null},)~"
     R"~("out_dir":{"type":["string","null"],"default":null}}})~"},
    {"DeltaTourParams",
     R"~({"$schema":"https://json-schema.org/draft/2020-12/schema","required":["repo_root","snapshot_a","snapshot_b"],"type":"object",)~"
     R"~("properties":{"repo_root":{"type":"string"},"snapshot_a":{"type":"string"},"snapshot_b":{"type":"string"},)~"
     R"~("ep":{"type":["string","null"],"default":null},"task":{"type":["string","null"],"default":null},)~"
     R"~("out_dir":{"type":["string","null"],"default":null}}})~"},
    {"ProjectParams",
     R"~({"$schema":"https://json-schema.org/draft/2020-12/schema","required":["repo_root","plan"],"type":"object",)~"
     R"~("properties":{"repo_root":{"type":"string"},"plan":{"type":"string"},)~"
     R"~("json":{"type":["boolean","null"],"default":null}}})~"},
}};

}  // namespace

// The index is not checked, so the value must be one of the enumerators: refs is 0, gq_union is 3
// and picks "GqUnionParams", and project is 17, the last of the 18 rows.
std::string_view record_name(Record record) { return kLiterals[static_cast<std::size_t>(record)].name; }

// Reads the table directly, so it parses nothing and does not depend on the documents below having
// been built.
std::string_view input_schema_text(Record record) { return kLiterals[static_cast<std::size_t>(record)].text; }

// The reference points into a static array and stays good until the statics are destroyed at exit,
// so callers need not copy the document.
const ordered_json& input_schema_for(Record record) {
    // The language runs this initializer once, even when several threads arrive together: the
    // others wait until the array is complete. Should it throw, the array counts as not built and
    // the next call tries again.
    static const std::array<ordered_json, kRecordCount> documents = [] {
        // An ordered_json keeps its keys in the order they were inserted, while the default
        // nlohmann::json sorts them and would lose the order in which the table is written.
        std::array<ordered_json, kRecordCount> out;
        // The first caller pays for parsing the whole table, whichever record it asks for; later
        // calls only index the array.
        for (std::size_t i = 0; i < kRecordCount; ++i) out[i] = common::parse_json(kLiterals[i].text);
        return out;
    }();
    return documents[static_cast<std::size_t>(record)];
}

// Looks at the root "type" alone; properties and required are not examined. An empty object is
// refused as missing the field, {"type":["object","null"]} as having an unexpected format, and
// {"type":"array"} as having the wrong root type.
std::expected<void, std::string> check_input_schema(const ordered_json& schema) {
    const auto type = schema.is_object() ? schema.find("type") : schema.end();
    // An array, a number or null at the root is reported in the same words as an object without
    // the key. After this test the iterator points at a real member and may be dereferenced.
    if (!schema.is_object() || type == schema.end())
        return std::unexpected(std::string(
            "Schema is missing 'type' field. MCP specification requires inputSchema to have root type 'object'."));
    // Must come before the comparison below, because get_ref to a string throws on a value of
    // another type. The message shows the value as JSON, so a list appears with its brackets and
    // quotes.
    if (!type->is_string())
        return std::unexpected(
            fmt::format("Schema 'type' field has unexpected format: {}. Expected \"object\".", type->dump()));
    // The comparison is exact, so "Object" is refused too.
    if (type->get_ref<const std::string&>() != "object")
        return std::unexpected(fmt::format(
            "MCP specification requires tool inputSchema to have root type 'object', but found '{}'.",
            type->get_ref<const std::string&>()));
    // An expected without an error means that the document is accepted.
    return {};
}

}  // namespace tessary::mcp_server
