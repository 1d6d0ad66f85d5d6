/*
 * Offers the tools `refs` and `callers` and turns a call to either into an argument list for the
 * `scip_refs` command line. A call passes through a name check, decoding of its JSON arguments,
 * building of the list and then run_module with the index entry. The first step that fails ends
 * the call with an invalid-params error, so nothing runs on a half-checked request.
 */
#include "mcp/symbol_tools.h"

#include <fmt/format.h>

#include "index/cli.h"
#include "mcp/tool_result.h"

namespace tessary::mcp_server {

namespace {

constexpr std::string_view kSchemaDialect = "https://json-schema.org/draft/2020-12/schema";

// Doubled braces are fmt's escape for single ones, so the closing run of six becomes three: for
// repo_root, properties and the schema itself.
ordered_json refs_schema() {
    return ordered_json::parse(fmt::format(
        R"({{"$schema":"{}","required":["symbol","repo_root"],"type":"object",)"
        R"("properties":{{"symbol":{{"type":"string"}},"repo_root":{{"type":"string"}}}}}})",
        kSchemaDialect));
}

ordered_json tool_entry(std::string_view name, std::string_view description, ordered_json schema) {
    ordered_json entry = ordered_json::object();
    entry["name"] = name;
    entry["description"] = description;
    entry["inputSchema"] = std::move(schema);
    return entry;
}

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
                else out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

std::string describe_json_value(const ordered_json& value) {
    switch (value.type()) {
        case ordered_json::value_t::null: return "null";
        case ordered_json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case ordered_json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        // The parser stores 3 as unsigned and -3 as signed; both are named "integer".
        case ordered_json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case ordered_json::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
        case ordered_json::value_t::string: return "string " + quoted(value.get_ref<const std::string&>());
        case ordered_json::value_t::array: return "sequence";
        default: return "map";
    }
}

// Expects an object, since other keys are skipped by name. A wrong type is reported before a
// missing field: {"symbol":3} gives "invalid type: integer `3`, expected a string", although
// repo_root is absent too. An empty string counts as present.
std::expected<RefsParams, std::string> decode_refs_params(const ordered_json& arguments) {
    std::optional<std::string> symbol, repo_root;
    for (auto it = arguments.begin(); it != arguments.end(); ++it) {
        std::optional<std::string>* field = it.key() == "symbol" ? &symbol : it.key() == "repo_root" ? &repo_root : nullptr;
        if (!field) continue;
        if (!it.value().is_string())
            return std::unexpected(fmt::format("invalid type: {}, expected a string", describe_json_value(it.value())));
        *field = it.value().get<std::string>();
    }
    if (!symbol) return std::unexpected(std::string("missing field `symbol`"));
    if (!repo_root) return std::unexpected(std::string("missing field `repo_root`"));
    return RefsParams{std::move(*symbol), std::move(*repo_root)};
}

// For symbol "Foo" and root "/r" with callers set, the list is scip_refs, --callers, --repo=/r,
// --, Foo. Options must stay ahead of "--", as what follows it is read as plain text.
std::expected<std::vector<std::string>, RpcError> refs_arguments(const RefsParams& params, bool callers) {
    // A relative root would resolve against the server's own working folder, which means nothing
    // to a client.
    if (!params.repo_root.starts_with('/'))
        return std::unexpected(
            RpcError{kInvalidParams, fmt::format("repo_root 須為絕對路徑，收到：{}", params.repo_root)});
    // "--" keeps a symbol that looks like an option (--stamp-meta, --build-cache) a query text.
    std::vector<std::string> args{"scip_refs"};
    if (callers) args.push_back("--callers");
    args.push_back("--repo=" + params.repo_root);
    args.push_back("--");
    args.push_back(params.symbol);
    return args;
}

ordered_json SymbolToolLayer::list_tools() const {
    ordered_json tools = ordered_json::array();
    // Both tools share one schema because call_tool decodes their arguments with the same
    // function.
    tools.push_back(tool_entry("callers", "Caller edges of a symbol (sites included; item-level refs noted)", refs_schema()));
    tools.push_back(tool_entry(
        "refs", "Symbol truth query (refs/defs, trait disambiguation) over the repo's SCIP index", refs_schema()));
    return tools;
}

ToolAnswer SymbolToolLayer::call_tool(std::string_view name, const ordered_json& arguments,
                                      const CancelToken&) const {
    // Checked before the arguments, so an unknown tool is reported as such even when its arguments
    // are bad too.
    if (name != "refs" && name != "callers")
        return std::unexpected(RpcError{kInvalidParams, fmt::format("tool not found: {}", name)});
    auto params = decode_refs_params(arguments);
    if (!params)
        return std::unexpected(RpcError{kInvalidParams, fmt::format("failed to deserialize parameters: {}", params.error())});
    auto args = refs_arguments(*params, name == "callers");
    if (!args) return std::unexpected(args.error());
    return run_module(cli::run, std::move(*args));
}

}  // namespace tessary::mcp_server
