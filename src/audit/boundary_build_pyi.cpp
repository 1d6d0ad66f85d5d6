// The stub side of the boundary: classes and functions that one `.pyi` file declares, read
// from the tree-sitter Python syntax tree (top level and class bodies only).

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "audit/boundary_build.h"
#include "core/common.h"
#include "core/repo_fs.h"
#include "core/fsutil.h"
#include "core/ts_grammars.h"
#include "core/ts_parse.h"

namespace tessary::boundary_build {

namespace fs = std::filesystem;

namespace {

// Turns a parsed stub tree into a StubScan. The constructor indexes where each line of the source
// begins, and read then walks the module's direct children, handing class bodies to read_class.
// Nodes carry byte offsets only, so names are cut from src_ and lines looked up in line_starts_.
// The source passed in must therefore be the very bytes that were parsed, and must outlive the
// reader. When the tree holds errors, error_text is called instead of read and describes the first
// one.
class StubReader {
public:
    StubReader(std::string_view src, std::string pyi_path) : src_(src), pyi_path_(std::move(pyi_path)) {
        line_starts_.push_back(0);
        for (std::size_t i = 0; i < src.size(); ++i)
            if (src[i] == '\n') line_starts_.push_back(static_cast<std::uint32_t>(i + 1));
    }

    std::uint32_t line_of(TSNode n) const {
        const std::uint32_t off = ts_node_start_byte(n);
        return static_cast<std::uint32_t>(std::upper_bound(line_starts_.begin(), line_starts_.end(), off) -
                                          line_starts_.begin());
    }

    std::string text(TSNode n) const {
        const std::uint32_t b = ts_node_start_byte(n);
        const std::uint32_t e = ts_node_end_byte(n);
        return std::string(src_.substr(b, e - b));
    }

    // An absent field comes back as an empty string, so callers can't tell it from an empty one.
    std::string field_text(TSNode n, std::string_view field) const {
        TSNode f = ts_node_child_by_field_name(n, field.data(), static_cast<uint32_t>(field.size()));
        return ts_node_is_null(f) ? std::string() : text(f);
    }

    static TSNode field(TSNode n, std::string_view name) {
        return ts_node_child_by_field_name(n, name.data(), static_cast<uint32_t>(name.size()));
    }

    // The null test comes first because a null node has no type to read; it lets callers pass the
    // result of a field lookup straight in.
    static bool is(TSNode n, std::string_view type) { return !ts_node_is_null(n) && type == ts_node_type(n); }

    // The first error or missing node in source order, for the syntax-error message.
    std::string error_text(TSNode root) const {
        common::TsCursor walk(root);
        TSTreeCursor* cursor = walk.get();
        // If the walk meets no flagged node, the message points at the root.
        TSNode found = root;
        for (;;) {
            TSNode n = ts_tree_cursor_current_node(cursor);
            if (ts_node_is_error(n) || ts_node_is_missing(n)) {
                found = n;
                break;
            }
            // Only subtrees that contain an error are entered, which skips the sound parts of the
            // tree. A parent is tested before its children, so an error node is reported ahead of
            // anything nested in it.
            if (ts_node_has_error(n) && ts_tree_cursor_goto_first_child(cursor)) continue;
            bool moved = false;
            // With no sibling left, climb until an ancestor has one. Failing to climb means the
            // walk is back at its starting node and has ended.
            while (!(moved = ts_tree_cursor_goto_next_sibling(cursor))) {
                if (!ts_tree_cursor_goto_parent(cursor)) break;
            }
            if (!moved) break;
        }
        const std::uint32_t line = line_of(found);
        const std::uint32_t col = ts_node_start_byte(found) - line_starts_[line - 1] + 1;
        if (ts_node_is_missing(found))
            return fmt::format("invalid syntax: missing '{}' (line {}, column {})", ts_node_type(found), line, col);
        return fmt::format("invalid syntax (line {}, column {})", line, col);
    }

    StubScan read(TSNode module) const {
        StubScan out;
        common::for_each_named_child(module, [&](TSNode stmt) {
            TSNode def = stmt;
            // A decorated definition wraps the real one. The name comes from the inner node but
            // the line from the wrapper, so it is the line of the first decorator.
            if (is(stmt, "decorated_definition")) def = field(stmt, "definition");
            if (is(def, "function_definition")) {
                out.functions.push_back(PyFunction{pyi_path_, field_text(def, "name"), line_of(stmt)});
            } else if (is(def, "class_definition")) {
                out.classes.push_back(read_class(stmt, def));
            }
        });
        return out;
    }

private:
    // Matches `@property` and a dotted name ending in it, such as `@abc.property`. `@size.setter`
    // ends in "setter" and is rejected, as is a decorator written as a call.
    bool is_property_decorator(TSNode decorator) const {
        TSNode expr = ts_node_named_child(decorator, 0);
        if (is(expr, "identifier")) return text(expr) == "property";
        if (is(expr, "attribute")) {
            TSNode last = field(expr, "attribute");
            return !ts_node_is_null(last) && text(last) == "property";
        }
        return false;
    }

    PyClass read_class(TSNode stmt, TSNode def) const {
        PyClass cls{pyi_path_, field_text(def, "name"), line_of(stmt), {}, {}};
        TSNode body = field(def, "body");
        // A class node without a body still yields a class, with no methods or attributes.
        if (ts_node_is_null(body)) return cls;
        common::for_each_named_child(body, [&](TSNode member) {
            TSNode inner = member;
            if (is(member, "decorated_definition")) inner = field(member, "definition");
            if (is(inner, "function_definition")) {
                const std::string name = field_text(inner, "name");
                const std::uint32_t line = line_of(member);
                // A repeated name overwrites the earlier line, so a group of overloads ends up
                // with the line of its last definition.
                cls.methods[name] = line;
                if (!is(member, "decorated_definition")) return;
                bool property = false;
                common::for_each_named_child(member, [&](TSNode d) {
                    if (!property && is(d, "decorator") && is_property_decorator(d)) property = true;
                });
                // A property named `get_size` is entered twice with the same line, as `get_size`
                // and as `size`, so a lookup under either name finds it.
                if (property && name.size() >= 4 && name.starts_with("get_")) cls.methods[name.substr(4)] = line;
            } else if (is(member, "expression_statement")) {
                const std::uint32_t line = line_of(member);
                common::for_each_named_child(member, [&](TSNode e) {
                    // "a = b = 1" nests the second assignment as the right side of the first; an
                    // annotated name ("a: int = 1") is not an assignment target here.
                    for (TSNode a = e; is(a, "assignment") && ts_node_is_null(field(a, "type")); a = field(a, "right")) {
                        TSNode left = field(a, "left");
                        // Unlike methods, attributes keep the line of their first assignment.
                        // Targets that are not plain names, such as tuples, are passed over.
                        if (is(left, "identifier")) cls.attributes.try_emplace(text(left), line);
                    }
                });
            }
        });
        return cls;
    }

    std::string_view src_;
    std::string pyi_path_;
    // Ascending by construction, which the binary search in line_of depends on.
    std::vector<std::uint32_t> line_starts_;
};

}  // namespace

// Builds the dotted module name from the last `velunora` segment onwards:
// "python/velunora/audit/core.pyi" gives "velunora.audit.core", and "velunora/__init__.pyi" gives
// "velunora".
std::expected<std::string, std::string> pyi_module(std::string_view path) {
    std::vector<std::string_view> segs;
    for (std::size_t from = 0;;) {
        const auto slash = path.find('/', from);
        segs.push_back(path.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
        if (slash == std::string_view::npos) break;
        from = slash + 1;
    }
    // The segment count serves as the "not found" value, since no index can equal it.
    std::size_t pkg = segs.size();
    for (std::size_t i = segs.size(); i-- > 0;) {
        if (segs[i] == "velunora") {
            pkg = i;
            break;
        }
    }
    if (pkg == segs.size()) return std::unexpected(fmt::format("pyi 路徑不含 velunora package 段：{}", path));
    std::string out;
    auto add = [&](std::string_view s) {
        if (!out.empty()) out += '.';
        out += s;
    };
    // Stops short of the last segment, which is the file name and needs its suffix removed first.
    for (std::size_t i = pkg; i + 1 < segs.size(); ++i) add(segs[i]);
    std::string_view last = segs.back();
    if (last != "__init__.pyi") {
        while (last.ends_with(".pyi")) last.remove_suffix(4);
        add(last);
    }
    return out;
}

std::expected<StubScan, std::string> parse_pyi(const fs::path& stub, const fs::path& root) {
    const std::string shown = common::path_text(stub);
    std::string pyi_path;
    // A stub that does not lie under root leaves pyi_path empty; that alone is not an error.
    if (auto rest = common::path_remainder(stub, root)) {
        pyi_path = common::lossy_utf8(rest->native());
        std::replace(pyi_path.begin(), pyi_path.end(), '\\', '/');
    }
    auto bytes = common::read_regular_file(stub, common::kSourceLimit);
    if (!bytes) return std::unexpected(fmt::format("{} 讀取失敗：{}", shown, bytes.error()));
    // The lossy conversion changes the text only where it is not valid UTF-8, so any difference
    // from the input rejects the file.
    if (common::lossy_utf8(*bytes) != *bytes)
        return std::unexpected(fmt::format("{} 讀取失敗：{}", shown, "stream did not contain valid UTF-8"));

    const common::TsTree tree = common::ts_parse(tree_sitter_python(), *bytes);
    if (!tree) return std::unexpected(fmt::format("{} pyi 解析失敗：{}", shown, "parser gave no tree"));
    const StubReader reader(*bytes, std::move(pyi_path));
    TSNode root_node = tree.root();
    // The parser returns a tree even for broken input, so errors have to be asked for. One error
    // anywhere rejects the whole stub instead of yielding a partial list.
    if (ts_node_has_error(root_node))
        return std::unexpected(fmt::format("{} pyi 解析失敗：{}", shown, reader.error_text(root_node)));
    return reader.read(root_node);
}

}  // namespace tessary::boundary_build
