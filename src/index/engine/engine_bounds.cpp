#include <cstdint>

#include <fmt/format.h>

#include "index/engine/engine.h"

namespace tessary::engine {

namespace {

// The messages whose repeated entries the decoder allocates one by one.
enum class Wire { index, metadata, tool_info, document, occurrence, diagnostic, symbol, relationship };

struct Counts {
    std::uint64_t documents = 0;
    std::uint64_t occurrences = 0;
    std::uint64_t entries = 0;  // every repeated entry and unknown field, documents and occurrences included
};

bool read_varint(const unsigned char*& p, const unsigned char* end, std::uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 64 && p < end; shift += 7) {
        const unsigned char b = *p++;
        out |= static_cast<std::uint64_t>(b & 0x7f) << shift;
        if (!(b & 0x80)) return true;
    }
    return false;
}

// The message type of field `field` of `type` when it is one, else nothing; `repeated` says
// whether each occurrence on the wire is a new entry (and `known` whether the schema has it).
struct FieldKind {
    bool known = false;
    bool repeated = false;
    std::optional<Wire> message;
};

FieldKind kind_of(Wire type, std::uint64_t field) {
    switch (type) {
        case Wire::index:
            if (field == 1) return {true, false, Wire::metadata};
            if (field == 2) return {true, true, Wire::document};
            if (field == 3) return {true, true, Wire::symbol};
            break;
        case Wire::metadata:
            if (field == 2) return {true, false, Wire::tool_info};
            if (field == 1 || field == 3 || field == 4) return {true, false, {}};
            break;
        case Wire::tool_info:
            if (field == 3) return {true, true, {}};
            if (field == 1 || field == 2) return {true, false, {}};
            break;
        case Wire::document:
            if (field == 2) return {true, true, Wire::occurrence};
            if (field == 3) return {true, true, Wire::symbol};
            if (field == 1 || field == 4 || field == 5) return {true, false, {}};
            break;
        case Wire::occurrence:
            if (field == 4) return {true, true, {}};
            if (field == 6) return {true, true, Wire::diagnostic};
            // Ranges are numbers of four bytes each, packed or not: no entry of their own.
            if (field == 1 || field == 2 || field == 3 || field == 5 || field == 7) return {true, false, {}};
            break;
        case Wire::diagnostic:
            if (field >= 1 && field <= 5) return {true, false, {}};
            break;
        case Wire::symbol:
            if (field == 3) return {true, true, {}};
            if (field == 4) return {true, true, Wire::relationship};
            if (field == 7) return {true, false, Wire::document};
            if (field == 1 || field == 5 || field == 6 || field == 8) return {true, false, {}};
            break;
        case Wire::relationship:
            if (field >= 1 && field <= 5) return {true, false, {}};
            break;
    }
    return {};
}

// Counts without decoding; malformed bytes end the count of their message (the decoder then
// reports them). Nesting is bounded as the decoder bounds it.
void count(const unsigned char* p, const unsigned char* end, Wire type, int depth, Counts& counts) {
    if (depth > 100) return;
    while (p < end) {
        std::uint64_t tag;
        if (!read_varint(p, end, tag)) return;
        const std::uint64_t field = tag >> 3;
        const FieldKind kind = kind_of(type, field);
        if (!kind.known || kind.repeated) ++counts.entries;
        switch (tag & 7) {
            case 0: {
                std::uint64_t v;
                if (!read_varint(p, end, v)) return;
                break;
            }
            case 1:
                if (end - p < 8) return;
                p += 8;
                break;
            case 5:
                if (end - p < 4) return;
                p += 4;
                break;
            case 2: {
                std::uint64_t len;
                if (!read_varint(p, end, len) || len > static_cast<std::uint64_t>(end - p)) return;
                if (kind.message) {
                    if (*kind.message == Wire::document) ++counts.documents;
                    if (*kind.message == Wire::occurrence) ++counts.occurrences;
                    count(p, p + len, *kind.message, depth + 1, counts);
                }
                p += len;
                break;
            }
            default: return;  // groups are not in this schema
        }
    }
}

}  // namespace

std::expected<void, std::string> check_index_bounds(std::string_view bytes) {
    if (bytes.size() > kIndexMaxBytes)
        return std::unexpected(fmt::format("索引過大：{} 位元組，上限 {}——拒絕解析", bytes.size(), kIndexMaxBytes));
    Counts counts;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    count(p, p + bytes.size(), Wire::index, 0, counts);
    // A real occurrence carries a range and a symbol, a real document a path and a language:
    // entries that average fewer bytes than this are padding meant to exhaust the decoder.
    const std::uint64_t allowed = (bytes.size() + kIndexEntrySlackBytes) / kIndexBytesPerEntry;
    if (counts.entries > allowed)
        return std::unexpected(fmt::format(
            "索引條目過密：{} 文檔、{} occurrence、共 {} 個重複條目，而 {} 位元組至多容 {} 個（平均每條至少 {} 位元組）——拒絕解析（損壞或惡意構造）",
            counts.documents, counts.occurrences, counts.entries, bytes.size(), allowed, kIndexBytesPerEntry));
    return {};
}

}  // namespace tessary::engine
