/*
 * Fills parameter records from JSON arguments by means of small field tables. For each record a
 * macro writes a decode_params specialisation that lists keys, presence and pointers to the
 * members of a local record. read_fields matches the arguments against that table, and read_field
 * converts each value according to the type its pointer has. The first failure ends the reading
 * with a message, and the partly filled record is dropped. Conversion is strict: no value is
 * coerced from one JSON type to another.
 */
#include "mcp/tool_params.h"

#include <array>
#include <limits>
#include <span>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "core/common.h"

namespace tessary::mcp_server {

namespace {


// Only `required` is tested later; the other two behave alike when the key is absent. Whether null
// is accepted depends on the target's type, not on this value.
enum class Presence { required, optional, defaulted };

// Where one field's value goes; the kind follows from the target's type.
using Target = std::variant<std::string*, std::optional<std::string>*, std::optional<bool>*,
                            std::optional<std::uint32_t>*, std::optional<std::uint64_t>*, std::vector<std::string>*>;

// The target points into the record being filled, so a Field must not be used after that record is
// gone.
struct Field {
    std::string_view key;
    Presence presence;
    Target target;
};

std::string invalid_type(const ordered_json& v, std::string_view want) {
    return fmt::format("invalid type: {}, expected {}", describe_json_value(v), want);
}

// Accepts whole numbers within the range of U. A wrong JSON type gives "invalid type", while a
// number that does not fit gives "invalid value": "7" in quotes is the first kind, -1 the second.
template <class U>
std::expected<U, std::string> read_count(const ordered_json& v, std::string_view want) {
    // Must be tested before is_number_integer, which in nlohmann is true for unsigned values too.
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        // For a u32 field, 4294967295 passes and 4294967296 is refused with "invalid value:
        // integer `4294967296`, expected u32". For u64 the comparison can never be true.
        if (n > std::numeric_limits<U>::max())
            return std::unexpected(fmt::format("invalid value: {}, expected {}", describe_json_value(v), want));
        return static_cast<U>(n);
    }
    if (v.is_number_integer()) {
        const auto n = v.get<std::int64_t>();
        if (n < 0) return std::unexpected(fmt::format("invalid value: {}, expected {}", describe_json_value(v), want));
        return static_cast<U>(n);
    }
    return std::unexpected(invalid_type(v, want));
}

std::expected<std::string, std::string> read_text(const ordered_json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    return v.get<std::string>();
}

// Decodes `v` into the field; null is "no value" for an optional field only.
std::expected<void, std::string> read_field(const Field& f, const ordered_json& v) {
    // One body is compiled for each pointer type in Target, and `if constexpr` keeps only the
    // branch that fits. Plain strings and lists are handled before the null test, so null for them
    // is a type error, such as "invalid type: null, expected a sequence" for `files`.
    return std::visit(
        [&](auto* target) -> std::expected<void, std::string> {
            using T = std::remove_pointer_t<decltype(target)>;
            if constexpr (std::is_same_v<T, std::string>) {
                auto t = read_text(v);
                if (!t) return std::unexpected(t.error());
                *target = std::move(*t);
            } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
                if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
                // Collected aside and moved into place at the end, so a bad element leaves the
                // field as it was. ["a.rs", 3] fails with "invalid type: integer `3`, expected a
                // string"; the message does not give the position.
                std::vector<std::string> list;
                list.reserve(v.size());
                for (const auto& e : v) {
                    auto t = read_text(e);
                    if (!t) return std::unexpected(t.error());
                    list.push_back(std::move(*t));
                }
                *target = std::move(list);
            } else {
                // Null clears the optional and succeeds, which gives the same record as leaving
                // the key out.
                if (v.is_null()) {
                    target->reset();
                    return {};
                }
                using V = typename T::value_type;
                if constexpr (std::is_same_v<V, std::string>) {
                    auto t = read_text(v);
                    if (!t) return std::unexpected(t.error());
                    *target = std::move(*t);
                } else if constexpr (std::is_same_v<V, bool>) {
                    if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
                    *target = v.get<bool>();
                } else if constexpr (std::is_same_v<V, std::uint32_t>) {
                    auto n = read_count<std::uint32_t>(v, "u32");
                    if (!n) return std::unexpected(n.error());
                    *target = *n;
                } else {
                    // Only optional u64 is left for this branch. A new optional type added to
                    // Target would land here too, so give it a branch of its own.
                    auto n = read_count<std::uint64_t>(v, "u64");
                    if (!n) return std::unexpected(n.error());
                    *target = *n;
                }
            }
            return {};
        },
        f.target);
}

// Takes the arguments in the order they arrive, skipping keys that no field names. Bad values are
// therefore reported before missing ones: for the closure tool, {"depth": "x"} answers with the
// type error on depth, although symbol and repo_root are absent too. Arguments that are not an
// object supply nothing, so the first required field is reported missing.
std::expected<void, std::string> read_fields(const ordered_json& arguments, std::span<const Field> fields) {
    // Marks keys that were present and read, whatever their value. Emptiness of the target could
    // not serve instead, because an empty string is accepted for a required field.
    std::vector<bool> seen(fields.size(), false);
    if (arguments.is_object()) {
        for (auto it = arguments.begin(); it != arguments.end(); ++it) {
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (fields[i].key != it.key()) continue;
                if (auto r = read_field(fields[i], it.value()); !r) return r;
                seen[i] = true;
                break;
            }
        }
    }
    // Defaulted and optional fields keep the value the record starts with (empty / none).
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (!seen[i] && fields[i].presence == Presence::required)
            return std::unexpected(fmt::format("missing field `{}`", fields[i].key));
    return {};
}

// Short forms for the tables below. There, R stands with plain strings, O with std::optional
// members, and D with the plain string or list members that may be left out.
constexpr auto R = Presence::required;
constexpr auto O = Presence::optional;
constexpr auto D = Presence::defaulted;


}  // namespace

// Strings are quoted with their content and numbers and booleans shown by value, but arrays and
// objects are only named by kind, so a large argument is not echoed in the message.
std::string describe_json_value(const ordered_json& value) {
    switch (value.type()) {
        case ordered_json::value_t::null: return "null";
        case ordered_json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case ordered_json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        case ordered_json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case ordered_json::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
        case ordered_json::value_t::string: return "string " + common::debug_quote(value.get_ref<const std::string&>());
        case ordered_json::value_t::array: return "sequence";
        // Covers objects, and also nlohmann's binary and discarded kinds, which have no name of
        // their own here.
        default: return "map";
    }
}

// Each reader names its record's fields in declaration order; the order decides which missing
// field is reported.
#define TESSARY_DECODE(T, ...)                                                          \
    template <>                                                                         \
    std::expected<T, std::string> decode_params<T>(const ordered_json& arguments) {     \
        T p;                                                                            \
        const std::array fields{__VA_ARGS__};                                           \
        if (auto r = read_fields(arguments, fields); !r) return std::unexpected(r.error()); \
        return p;                                                                       \
    }

// With {} this record reports "missing field `symbol`", and with {"symbol": "f"} it reports
// `repo_root`. A member added to a struct also needs a Field here, otherwise the client's key is
// ignored without an error and the member keeps its initial value. A new record needs its own
// line, since the header only declares the template and a use without a specialisation fails to
// link.
TESSARY_DECODE(RefsParams, Field{"symbol", R, &p.symbol}, Field{"repo_root", R, &p.repo_root})
TESSARY_DECODE(ClosureParams, Field{"symbol", R, &p.symbol}, Field{"repo_root", R, &p.repo_root},
               Field{"depth", O, &p.depth})
TESSARY_DECODE(AuditParams, Field{"repo_root", R, &p.repo_root})
TESSARY_DECODE(BuildParams, Field{"repo_root", R, &p.repo_root}, Field{"producer", O, &p.producer},
               Field{"json", O, &p.json})
TESSARY_DECODE(ProjectParams, Field{"repo_root", R, &p.repo_root}, Field{"plan", R, &p.plan}, Field{"json", O, &p.json})
TESSARY_DECODE(SnapshotParams, Field{"repo_root", R, &p.repo_root}, Field{"label", O, &p.label},
               Field{"out_dir", O, &p.out_dir})
TESSARY_DECODE(DeltaTourParams, Field{"repo_root", R, &p.repo_root}, Field{"snapshot_a", R, &p.snapshot_a},
               Field{"snapshot_b", R, &p.snapshot_b}, Field{"ep", O, &p.ep}, Field{"task", O, &p.task},
               Field{"out_dir", O, &p.out_dir})
TESSARY_DECODE(GqUnionParams, Field{"repo_root", R, &p.repo_root}, Field{"files", D, &p.files},
               Field{"max_depth", O, &p.max_depth}, Field{"use_union", O, &p.use_union})
TESSARY_DECODE(GqUnionLimitParams, Field{"repo_root", R, &p.repo_root}, Field{"limit", O, &p.limit},
               Field{"use_union", O, &p.use_union})
TESSARY_DECODE(GqFilesOnlyParams, Field{"repo_root", R, &p.repo_root}, Field{"files", D, &p.files})
TESSARY_DECODE(GqFilesParams, Field{"repo_root", R, &p.repo_root}, Field{"files", D, &p.files},
               Field{"max_depth", O, &p.max_depth})
TESSARY_DECODE(GqTaskParams, Field{"repo_root", R, &p.repo_root}, Field{"task", D, &p.task}, Field{"files", D, &p.files})
TESSARY_DECODE(GqDetailParams, Field{"repo_root", R, &p.repo_root}, Field{"limit", O, &p.limit})
TESSARY_DECODE(GqSearchParams, Field{"repo_root", R, &p.repo_root}, Field{"query", R, &p.query},
               Field{"limit", O, &p.limit})
TESSARY_DECODE(GqDocumentSymbolsParams, Field{"repo_root", R, &p.repo_root}, Field{"file", R, &p.file})
TESSARY_DECODE(GqCommunityParams, Field{"repo_root", R, &p.repo_root}, Field{"community_name", R, &p.community_name},
               Field{"include_members", O, &p.include_members})
TESSARY_DECODE(GqCommunitiesParams, Field{"repo_root", R, &p.repo_root}, Field{"algorithm", O, &p.algorithm},
               Field{"use_union", O, &p.use_union}, Field{"detail_level", O, &p.detail_level})
TESSARY_DECODE(GqArchOverviewParams, Field{"repo_root", R, &p.repo_root}, Field{"limit", O, &p.limit},
               Field{"detail_level", O, &p.detail_level})

#undef TESSARY_DECODE

}  // namespace tessary::mcp_server
