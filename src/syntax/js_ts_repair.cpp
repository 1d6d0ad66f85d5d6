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

// The smallest node of a tree that spans an edit, with the nodes around it (nearest first).
struct Spot {
    static constexpr int kUp = 4;
    TSNode node{};
    TSNode up[kUp]{};
    bool found = false;
};

// The spot of every edit of `edits` (sorted by offset, none overlapping) in one walk of the tree:
// the walk enters only nodes where an edit begins, so a wide node (an interface of thousands of
// members) is crossed once for all its edits, not once for each.
std::vector<Spot> spots_of(TSNode root, const std::vector<Repair>& edits) {
    std::vector<Spot> out(edits.size());
    common::TsCursor cursor(root);
    TSTreeCursor* c = cursor.get();
    std::vector<TSNode> path;  // the nodes above the cursor's
    const auto first_at = [&](std::uint32_t from) {
        return std::lower_bound(edits.begin(), edits.end(), from, [](const Repair& r, std::uint32_t at) { return r.at < at; }) -
               edits.begin();
    };
    for (;;) {
        const TSNode n = ts_tree_cursor_current_node(c);
        const std::uint32_t s = ts_node_start_byte(n), e = ts_node_end_byte(n);
        bool descend = false;
        for (auto k = static_cast<std::size_t>(first_at(s)); k < edits.size() && edits[k].at < e; ++k) {
            descend = true;
            if (edits[k].at + edits[k].size > e) continue;
            Spot& spot = out[k];
            spot.node = n;
            spot.found = true;
            for (int i = 0; i < Spot::kUp; ++i)
                spot.up[i] = static_cast<std::size_t>(i) < path.size() ? path[path.size() - 1 - i] : TSNode{};
        }
        if (descend && ts_tree_cursor_goto_first_child(c)) {
            path.push_back(n);
            continue;
        }
        bool more = false;
        while (!(more = ts_tree_cursor_goto_next_sibling(c))) {
            if (!ts_tree_cursor_goto_parent(c)) break;
            path.pop_back();
        }
        if (!more) break;
    }
    return out;
}

// Whether the tree of the edited text reads the edit as meant.
bool holds(const Spot& spot, const Repair& r) {
    const TSNode n = spot.node;
    if (!spot.found || ts_node_is_null(n) || ts_node_has_error(n)) return false;
    switch (r.shape) {
        case Repair::Shape::separator:
            return !ts_node_is_named(n) && is_type(n, ";") && (is_type(spot.up[0], "object_type") || is_type(spot.up[0], "interface_body"));
        case Repair::Shape::variance:
            return is_type(n, "type_parameters") || is_type(n, "type_parameter");
        case Repair::Shape::parameter: {
            if (is_type(n, "function_type")) return false;
            for (int up = 0; up < Spot::kUp - 1; ++up)
                if (is_type(spot.up[up], "function_type")) return is_type(n, "identifier");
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
            // The leaves between two code leaves are the comments between them, in order; the walk
            // passes each once, so a run of comments costs its length, not its square.
            std::size_t next = code[c - 1] + 1;
            const std::size_t last = code[c];
            const auto comment_at = [&](std::uint32_t at) {
                while (next < last && all[next].end <= at) ++next;
                return next < last && all[next].start <= at ? all[next].end : std::uint32_t{0};
            };
            std::uint32_t at = here.start - 1;
            if (source[at] != ' ' && source[at] != '\t') {
                at = before.end;
                while (at < here.start) {
                    if (const std::uint32_t skip = comment_at(at)) at = skip;
                    else if (blank(source[at])) break;
                    else ++at;
                }
            }
            if (at < here.start && blank(source[at]) && comment_at(at) == 0)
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
    std::sort(edits.begin(), edits.end(), [](const Repair& a, const Repair& b) { return a.at < b.at; });
    // An edit taken back can change how the others read; a few rounds settle what stands.
    for (int round = 0; round < 4 && !edits.empty(); ++round) {
        Repaired r{std::string(source), {}};
        for (const Repair& e : edits) std::fill_n(r.text.begin() + e.at, e.size, e.with);
        r.tree = common::ts_parse(language, r.text);
        if (!r.tree) return std::nullopt;
        const std::vector<Spot> spots = spots_of(r.tree.root(), edits);
        std::vector<Repair> stand;
        for (std::size_t i = 0; i < edits.size(); ++i)
            if (holds(spots[i], edits[i])) stand.push_back(edits[i]);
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
