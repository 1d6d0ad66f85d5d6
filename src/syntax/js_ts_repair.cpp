#include "syntax/js_ts_repair.h"

#include <algorithm>
#include <cstring>

#include "core/ts_grammars.h"

namespace tessary::js_ts_calls {

namespace {

// One token of the tree, as the grammar's lexer cut it: comments and strings are told apart from
// code here, which a scan of the text could not do without a lexer of its own.
struct Leaf {
    std::uint32_t start, end, start_row, end_row;
    bool comment;
};

std::vector<Leaf> leaves_of(TSNode root) {
    std::vector<Leaf> out;
    common::for_each_node(root, [&](TSNode n) {
        if (ts_node_child_count(n) != 0 || ts_node_is_missing(n)) return;
        const std::uint32_t start = ts_node_start_byte(n), end = ts_node_end_byte(n);
        if (start == end) return;
        out.push_back({start, end, ts_node_start_point(n).row, ts_node_end_point(n).row,
                       std::strcmp(ts_node_type(n), "comment") == 0});
    });
    return out;
}

bool ends_member(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           c == ')' || c == ']' || c == '>' || c == '}';
}
bool word_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$'; }
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool is_type(TSNode n, const char* type) { return !ts_node_is_null(n) && std::strcmp(ts_node_type(n), type) == 0; }

// Whether the tree of the edited text reads the edit as meant.
bool holds(TSNode root, const Repair& r) {
    const TSNode n = ts_node_descendant_for_byte_range(root, r.at, r.at + r.size);
    if (ts_node_is_null(n) || ts_node_has_error(n)) return false;
    switch (r.shape) {
        case Repair::Shape::separator: {
            const TSNode parent = ts_node_parent(n);
            return !ts_node_is_named(n) && is_type(n, ";") && (is_type(parent, "object_type") || is_type(parent, "interface_body"));
        }
        case Repair::Shape::variance:
            return is_type(n, "type_parameters") || is_type(n, "type_parameter");
        case Repair::Shape::parameter: {
            TSNode p = n;
            for (int up = 0; up < 4 && !ts_node_is_null(p); ++up, p = ts_node_parent(p))
                if (is_type(p, "function_type")) return is_type(n, "identifier");
            return false;
        }
    }
    return false;
}

}  // namespace

std::vector<Repair> repair_candidates(TSNode root, std::string_view source) {
    const std::vector<Leaf> all = leaves_of(root);
    std::vector<std::size_t> code;  // indexes into `all` of what is not a comment
    for (std::size_t i = 0; i < all.size(); ++i)
        if (!all[i].comment) code.push_back(i);
    const auto text = [&](std::size_t c) {
        const Leaf& l = all[code[c]];
        return source.substr(l.start, l.end - l.start);
    };
    const auto in_comment = [&](std::size_t from, std::size_t to, std::uint32_t at) {
        for (std::size_t i = from; i < to; ++i)
            if (all[i].comment && all[i].start <= at && at < all[i].end) return all[i].end;
        return std::uint32_t{0};
    };

    static constexpr std::string_view kTypeNames[] = {"any", "unknown", "never", "number", "string",
                                                      "boolean", "symbol", "object", "bigint", "undefined"};
    std::vector<Repair> out;
    for (std::size_t c = 1; c < code.size(); ++c) {
        const Leaf& here = all[code[c]];
        const Leaf& before = all[code[c - 1]];
        const std::string_view word = text(c);
        // `<B>(b: B): B` first on its line after a member with no separator: the grammar reads the
        // member's type with "<B>" as its type arguments, which TypeScript never does across a line
        // break. A ";" goes in the blank before "<", or else the first blank after the member.
        if (word == "<" && before.end_row < here.start_row && ends_member(source[before.end - 1])) {
            std::uint32_t at = here.start - 1;
            if (source[at] != ' ' && source[at] != '\t') {
                at = before.end;
                while (at < here.start) {
                    if (const std::uint32_t skip = in_comment(code[c - 1] + 1, code[c], at)) at = skip;
                    else if (blank(source[at])) break;
                    else ++at;
                }
            }
            if (at < here.start && blank(source[at]) && in_comment(code[c - 1] + 1, code[c], at) == 0)
                out.push_back({Repair::Shape::separator, at, 1, ';'});
            continue;
        }
        // `<in out T>`: variance annotations, which the grammar does not know.
        if ((word == "in" || word == "out") && c + 1 < code.size()) {
            const std::string_view prev = text(c - 1), next = text(c + 1);
            if ((prev == "<" || prev == "," || prev == "in") && word_start(next[0]) && next != "extends")
                out.push_back({Repair::Shape::variance, here.start, here.end - here.start, ' '});
            continue;
        }
        // `(any) => void`: the grammar reads a parenthesized type.
        if (text(c - 1) == "(" && c + 2 < code.size() && text(c + 1) == ")" && text(c + 2) == "=>" &&
            std::find(std::begin(kTypeNames), std::end(kTypeNames), word) != std::end(kTypeNames))
            out.push_back({Repair::Shape::parameter, here.start, 1, '_'});
    }
    return out;
}

std::optional<Repaired> repaired_source(const TSLanguage* language, TSNode root, std::string_view source) {
    std::vector<Repair> edits = repair_candidates(root, source);
    // An edit taken back can change how the others read; a few rounds settle what stands.
    for (int round = 0; round < 4 && !edits.empty(); ++round) {
        Repaired r{std::string(source), {}};
        for (const Repair& e : edits) std::fill_n(r.text.begin() + e.at, e.size, e.with);
        r.tree = common::ts_parse(language, r.text);
        if (!r.tree) return std::nullopt;
        std::vector<Repair> stand;
        for (const Repair& e : edits)
            if (holds(r.tree.root(), e)) stand.push_back(e);
        if (stand.size() == edits.size()) return r;
        edits = std::move(stand);
    }
    return std::nullopt;
}

std::uint64_t unread_extent(TSNode root) {
    std::uint64_t out = 0;
    common::for_each_node(root, [&](TSNode n) {
        if (ts_node_is_missing(n)) ++out;
        if (!ts_node_is_error(n)) return ts_node_has_error(n);
        out += ts_node_end_byte(n) - ts_node_start_byte(n);
        return false;
    });
    return out;
}

}  // namespace tessary::js_ts_calls
