#include "index/complete/py_bindings.h"

#include <algorithm>
#include <bitset>
#include <unordered_set>

#include "core/py_kinds.h"
#include "core/ts_grammars.h"
#include "index/complete/py_top_level.h"
#include "syntax/py_calls.h"

namespace tessary::py_bindings {

using common::is_kind;
using py_top_level::ident_byte;

namespace {

// How deep the branches holding one binding may nest in its scope before the name is no longer
// followed there: real code nests a few levels, and a hostile file costs nothing more.
constexpr std::size_t kMaxBranchDepth = 32;

// Where in a text a walk that wants the uses of `names` alone must look: where one of those
// words begins, where a walrus or a lambda may stand (each binds or opens a scope inside an
// expression). Sorted.
std::vector<std::uint32_t> marks(std::string_view text, const std::set<std::string_view>& names) {
    std::vector<std::uint32_t> out;
    for (std::string_view word : {std::string_view(":="), std::string_view("lambda")})
        for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1))
            out.push_back(static_cast<std::uint32_t>(at));
    if (!names.empty()) {
        // Most words are none of the names: their length and ends tell most apart before the set is asked.
        const auto sketch = [](std::string_view n) {
            return (n.size() * 131 + static_cast<unsigned char>(n.front()) * 31 + static_cast<unsigned char>(n.back())) % 4096;
        };
        std::bitset<4096> may;
        for (std::string_view n : names)
            if (!n.empty()) may.set(sketch(n));
        for (std::size_t i = 0; i < text.size();) {
            if (!ident_byte(text[i])) {
                ++i;
                continue;
            }
            std::size_t end = i;
            while (end < text.size() && ident_byte(text[end])) ++end;
            // A name never begins with a digit: `1if` or `0x1f` holds none.
            std::size_t w = i;
            while (w < end && text[w] >= '0' && text[w] <= '9') ++w;
            const std::string_view word = text.substr(w, end - w);
            if (!word.empty() && may.test(sketch(word)) && names.contains(word)) out.push_back(static_cast<std::uint32_t>(w));
            i = end;
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Whether a text may call something: a parenthesis after a name that is no keyword, or after a
// closing bracket. Strings and comments are read as code, which only counts more.
bool calls_in(std::string_view text) {
    static constexpr std::string_view kKeywords[] = {
        "and", "as", "assert", "async", "await", "case", "del", "elif", "else", "except", "for", "from", "global",
        "if", "import", "in", "is", "lambda", "match", "nonlocal", "not", "or", "raise", "return", "while", "with",
        "yield"};
    for (std::size_t i = text.find('('); i != std::string_view::npos; i = text.find('(', i + 1)) {
        std::size_t j = i;
        while (j > 0 && std::string_view(" \t\r\n\\").find(text[j - 1]) != std::string_view::npos) --j;
        if (j == 0) continue;
        if (text[j - 1] == ')' || text[j - 1] == ']') return true;
        if (!ident_byte(text[j - 1])) continue;
        std::size_t w = j;
        while (w > 0 && ident_byte(text[w - 1])) --w;
        const std::string_view word = text.substr(w, j - w);
        if (std::find(std::begin(kKeywords), std::end(kKeywords), word) == std::end(kKeywords)) return true;
    }
    return false;
}

class Reader {
public:
    Reader(std::string_view source, Read& out) : s_(source), out_(out), k_(common::py_kinds()) {}
    // Only the uses of `names` are wanted: a part of the tree that holds no statement and none of
    // the places `marks` finds adds nothing, and is not walked. A tree that did not parse whole
    // may hold a name where no word of the text begins, so all of it is walked.
    Reader(std::string_view source, Read& out, const std::set<std::string_view>& names, TSNode root)
        : s_(source), out_(out), k_(common::py_kinds()), only_(&names), skim_(!ts_node_has_error(root)) {
        if (skim_) marks_ = marks(source, names);
    }

    void run(TSNode root) {
        out_.scopes.push_back(Scope{});
        scopes_.push_back(Open{0, UINT32_MAX, 0});
        common::TsCursor cursor(root);
        TSTreeCursor* c = cursor.get();
        // Each node's kind is looked up once, its field only where a rule asks for it: the walk
        // steps over every node of a module.
        std::vector<std::pair<TSNode, TSSymbol>> parents;
        std::uint64_t steps = 0;
        for (;;) {
            ++steps;
            const TSNode n = ts_tree_cursor_current_node(c);
            const TSSymbol sym = ts_node_symbol(n);
            const Here here{n, sym, c, parents.empty() ? TSNode{} : parents.back().first,
                            parents.empty() ? TSSymbol{0} : parents.back().second, !parents.empty()};
            const bool descend = enter(here) && (!skim_ || holds_what_is_read(here));
            if (descend && ts_tree_cursor_goto_first_child(c)) {
                parents.emplace_back(n, sym);
                continue;
            }
            bool more = false;
            while (!(more = ts_tree_cursor_goto_next_sibling(c))) {
                if (!ts_tree_cursor_goto_parent(c)) break;
                parents.pop_back();
            }
            if (!more) break;
        }
        common::ts_steps.fetch_add(steps, std::memory_order_relaxed);
    }

private:
    struct Open {
        int scope;
        std::uint32_t end;
        std::size_t branch_base;  // the branches open when the scope opened
    };
    struct Pending {
        TSNode node;
        int scope;
    };

    std::string_view text(TSNode n) const { return py_calls::node_text(n, s_); }

    // The node the walk stands at, with its kind and its parent's.
    struct Here {
        TSNode n;
        TSSymbol sym;
        TSTreeCursor* cursor;
        TSNode parent;
        TSSymbol parent_sym;
        bool has_parent;
        TSFieldId field() const { return ts_tree_cursor_current_field_id(cursor); }
    };

    // Whether a node's children may hold a statement, a walrus, a lambda or a wanted name.
    bool holds_what_is_read(const Here& h) const {
        if (is_kind(k_.holds_statements, h.sym)) return true;
        const auto it = std::lower_bound(marks_.begin(), marks_.end(), ts_node_start_byte(h.n));
        return it != marks_.end() && *it < ts_node_end_byte(h.n);
    }
    int scope() const { return scopes_.back().scope; }
    // Whether what is read now runs as the module is imported: in its top level or a class body there.
    bool runs_on_import() const {
        int s = scope();
        while (s > 0 && out_.scopes[static_cast<std::size_t>(s)].kind == Scope::Kind::Class)
            s = out_.scopes[static_cast<std::size_t>(s)].outer;
        return s == 0;
    }
    // Whether a statement may call a function when it runs, its blocks aside (their statements
    // are told apart themselves): an import is not counted, so a module that imports this one
    // back and calls into it is not seen.
    bool may_run(TSNode n, TSSymbol sym) const {
        if (is_kind(k_.decorated, sym) || is_kind(k_.for_stmt, sym) || is_kind(k_.with_stmt, sym)) return true;
        if (is_kind(k_.import_stmt, sym) || is_kind(k_.import_from, sym) || is_kind(k_.future_import, sym)) return false;
        if (is_kind(k_.function, sym) || is_kind(k_.class_def, sym)) {
            // Default values, annotations and bases: what stands between the name and the body.
            const TSNode name = ts_node_child_by_field_id(n, k_.name_field);
            const TSNode body = ts_node_child_by_field_id(n, k_.body_field);
            if (ts_node_is_null(name) || ts_node_is_null(body)) return true;
            const std::uint32_t from = ts_node_end_byte(name), to = ts_node_start_byte(body);
            return to > from && calls_in(s_.substr(from, to - from));
        }
        if (!is_kind(k_.holds_statements, sym)) return calls_in(text(n));
        return header_calls(n);
    }
    // A compound statement's conditions, subjects, guards and handlers' types.
    bool header_calls(TSNode n) const {
        bool found = false;
        const bool match = is_kind(k_.match_stmt, n);
        common::for_each_named_child(n, [&](TSNode c, TSFieldId) {
            if (found || is_kind(k_.comment, c)) return;
            if (is_kind(k_.block, c) && !match) return;
            found = is_kind(k_.holds_statements, c) || (match && is_kind(k_.block, c)) ? header_calls(c) : calls_in(text(c));
        });
        return found;
    }
    int branch() const { return branches_.size() > scopes_.back().branch_base ? branches_.back().first : -1; }

    void close(std::uint32_t at) {
        while (scopes_.size() > 1 && scopes_.back().end <= at) scopes_.pop_back();
        while (!branches_.empty() && branches_.back().second <= at) branches_.pop_back();
        while (!statements_.empty() && statements_.back().end <= at) statements_.pop_back();
        while (!lazy_.empty() && lazy_.back().end <= at) lazy_.pop_back();
    }

    void bind(Kind kind, TSNode name, std::uint32_t start, std::uint32_t end, int in_scope, int in_branch,
              std::string_view module = {}, TSNode imported = {}, std::uint32_t value_at = Binding::kNoValue,
              bool uncallable = false) {
        const std::uint32_t at = ts_node_start_byte(name);
        const bool aliased = !ts_node_is_null(imported);
        const std::uint32_t from = aliased ? ts_node_start_byte(imported) : at;
        sites_.insert(at);
        sites_.insert(from);
        out_.bindings.push_back(Binding{in_scope, kind, uncallable, text(name), at, from, start, end, in_branch, module,
                                        aliased ? text(imported) : text(name), value_at});
    }

    // Whether a value is one that no call can be made on, in parentheses or signed too.
    bool uncallable(TSNode value) const {
        for (int guard = 0; guard < 4096 && !ts_node_is_null(value); ++guard) {
            if (is_kind(k_.uncallable, value)) return true;
            if (!is_kind(k_.parenthesized, value) && !is_kind(k_.unary_operator, value)) return false;
            TSNode inner{};
            common::for_each_named_child(value, [&](TSNode c, TSFieldId) {
                if (ts_node_is_null(inner) && !is_kind(k_.comment, c)) inner = c;
            });
            value = inner;
        }
        return false;
    }

    // Where a value that is a bare name stands.
    std::uint32_t bare_value(TSNode value) const {
        return !ts_node_is_null(value) && is_kind(k_.identifier, value) ? ts_node_start_byte(value) : Binding::kNoValue;
    }

    // The open statement around what is read now: a binding inside it is made where it stands.
    std::pair<std::uint32_t, std::uint32_t> statement_at(TSNode n) const {
        return statements_.empty() ? std::pair{ts_node_start_byte(n), ts_node_end_byte(n)}
                                   : std::pair{statements_.back().start, statements_.back().end};
    }

    // A name bound where a branch begins (an exception's, a case's): made once that branch opens.
    void bind_at_branch(TSNode name) {
        if (ts_node_is_null(name) || !is_kind(k_.identifier, name) || text(name) == "_") return;
        sites_.insert(ts_node_start_byte(name));
        headed_.push_back(name);
    }

    // The plain names a case pattern captures: a bare name, a `*rest` or `**rest`, an `as` name,
    // a keyword pattern's value; never a class, a dotted value or a key.
    void captures(TSNode clause) {
        std::vector<TSNode> todo;
        common::for_each_named_child(clause, [&](TSNode c, TSFieldId) {
            if (is_kind(k_.case_pattern, c)) todo.push_back(c);
        });
        while (!todo.empty() && todo.size() < 4096) {
            const TSNode p = todo.back();
            todo.pop_back();
            bool first = true;
            common::for_each_named_child(p, [&](TSNode c, TSFieldId) {
                const bool lead = first;
                first = false;
                if (is_kind(k_.capture_patterns, c)) {
                    todo.push_back(c);
                } else if (is_kind(k_.identifier, c)) {
                    // `*rest`, `… as name`, `key=name`; a keyword pattern's first name is its key.
                    if (!is_kind(k_.case_pattern, p) && !is_kind(k_.class_pattern, p) && !is_kind(k_.dict_pattern, p) &&
                        !(is_kind(k_.keyword_pattern, p) && lead))
                        bind_at_branch(c);
                } else if (is_kind(k_.dotted_name, c) && ts_node_named_child_count(c) == 1) {
                    if (is_kind(k_.case_pattern, p) || is_kind(k_.union_pattern, p) ||
                        (is_kind(k_.keyword_pattern, p) && !lead))
                        bind_at_branch(ts_node_named_child(c, 0));
                }
            });
        }
    }

    // The names an assignment, `for`, `with` or `del` target binds: plain names, also inside
    // tuples and lists; an attribute or a subscript binds none. A bare name's value counts only
    // where the target is a plain name.
    void targets(TSNode t, std::uint32_t start, std::uint32_t end, std::uint32_t value_at = Binding::kNoValue,
                 Kind kind = Kind::Assign, bool uncallable = false) {
        t = unwrapped(t);
        if (!is_kind(k_.identifier, t)) value_at = Binding::kNoValue, uncallable = false;
        std::vector<TSNode> todo{t};
        while (!todo.empty() && todo.size() < 4096) {
            const TSNode n = todo.back();
            todo.pop_back();
            if (is_kind(k_.identifier, n)) bind(kind, n, start, end, scope(), branch(), {}, {}, value_at, uncallable);
            else if (is_kind(k_.patterns, n) || is_kind(k_.as_pattern_target, n))
                common::for_each_named_child(n, [&](TSNode c, TSFieldId) { todo.push_back(c); });
        }
    }

    // `(a)` is `a`; `(a,)` stays a tuple.
    TSNode unwrapped(TSNode t) const {
        for (int guard = 0; guard < 64 && !ts_node_is_null(t); ++guard) {
            if (!is_kind(k_.parenthesized, t) && !is_kind(k_.unpacked_targets, t)) break;
            if (ts_node_named_child_count(t) != 1 || ts_node_child_count(t) != 3) break;
            const TSNode inner = ts_node_named_child(t, 0);
            if (is_kind(k_.comment, inner)) break;
            t = inner;
        }
        return t;
    }

    // The elements of a target or value list, unless one of them unpacks more (`*rest`).
    std::vector<TSNode> elements(TSNode list) const {
        std::vector<TSNode> out;
        bool splat = false;
        common::for_each_named_child(list, [&](TSNode c, TSFieldId) {
            if (is_kind(k_.comment, c)) return;
            splat = splat || is_kind(k_.splat, c) || is_kind(k_.value_splat, c);
            out.push_back(c);
        });
        if (splat) out.clear();
        return out;
    }

    // `a, b = None, 1`: each name bound to its own value, when the two lists pair up.
    bool unpacked(TSNode left, TSNode value, std::uint32_t start, std::uint32_t end) {
        left = unwrapped(left);
        if (ts_node_is_null(value) || !is_kind(k_.unpacked_targets, left) || !is_kind(k_.unpacked_values, value)) return false;
        const auto names = elements(left), values = elements(value);
        if (names.empty() || names.size() != values.size()) return false;
        for (std::size_t i = 0; i < names.size(); ++i) targets(names[i], start, end, Binding::kNoValue, Kind::Assign, uncallable(values[i]));
        return true;
    }

    void assignment(TSNode a, std::uint32_t start, std::uint32_t end) {
        // `a = b = fast` nests the second assignment in the first's right side: every target of
        // the chain is bound to its last value.
        std::uint32_t value_at = Binding::kNoValue;
        bool never_called = false;
        TSNode v{};
        if (is_kind(k_.assignment, a)) {
            v = a;
            for (int guard = 0; guard < 4096 && !ts_node_is_null(v) && is_kind(k_.assignment, v); ++guard)
                v = ts_node_child_by_field_id(v, k_.right_field);
            value_at = bare_value(v);
            never_called = uncallable(v);
        }
        for (int guard = 0; guard < 4096 && !ts_node_is_null(a); ++guard) {
            if (!is_kind(k_.assignment, a) && !is_kind(k_.augmented_assignment, a)) return;
            const bool augmented = is_kind(k_.augmented_assignment, a);
            const TSNode right = ts_node_child_by_field_id(a, k_.right_field);
            // An annotation alone binds nothing.
            if (!ts_node_is_null(right) || augmented) {
                const TSNode left = ts_node_child_by_field_id(a, k_.left_field);
                if (!ts_node_is_null(left) && (augmented || !unpacked(left, v, start, end)))
                    targets(left, start, end, augmented ? Binding::kNoValue : value_at, Kind::Assign,
                            !augmented && never_called);
            }
            a = right;
        }
    }

    void parameters(TSNode params, int in_scope, std::uint32_t at) {
        common::for_each_named_child(params, [&](TSNode p, TSFieldId) {
            TSNode name{};
            if (is_kind(k_.identifier, p)) name = p;
            else if (is_kind(k_.default_param, p) || is_kind(k_.typed_default_param, p))
                name = ts_node_child_by_field_id(p, k_.name_field);
            else if (is_kind(k_.typed_param, p) || is_kind(k_.splat, p))
                common::for_each_named_child(p, [&](TSNode c, TSFieldId) {
                    if (ts_node_is_null(name)) {
                        if (is_kind(k_.identifier, c)) name = c;
                        else if (is_kind(k_.splat, c) && ts_node_named_child_count(c) > 0) name = ts_node_named_child(c, 0);
                    }
                });
            if (!ts_node_is_null(name) && is_kind(k_.identifier, name))
                bind(Kind::Param, name, at, at, in_scope, -1);
        });
    }

    // A `def`, a `class` or a lambda: its scope opens at its body, so that its decorators,
    // default values and bases are read where it stands.
    void opens(TSNode n, TSNode parent, bool has_parent) {
        const bool function = is_kind(k_.function, n), lambda = is_kind(k_.lambda, n);
        const TSNode body = ts_node_child_by_field_id(n, k_.body_field);
        Scope sc;
        sc.kind = lambda ? Scope::Kind::Lambda : function ? Scope::Kind::Function : Scope::Kind::Class;
        sc.outer = scope();
        sc.start = ts_node_start_byte(has_parent && is_kind(k_.decorated, parent) ? parent : n);
        sc.branch = branch();
        const int id = static_cast<int>(out_.scopes.size());
        if (!lambda) {
            const TSNode name = ts_node_child_by_field_id(n, k_.name_field);
            if (!ts_node_is_null(name)) {
                const TSNode stmt = has_parent && is_kind(k_.decorated, parent) ? parent : n;
                sc.binding = static_cast<int>(out_.bindings.size());
                bind(function ? Kind::Def : Kind::Class, name, ts_node_start_byte(stmt), ts_node_end_byte(stmt), scope(),
                     branch());
            }
        }
        out_.scopes.push_back(sc);
        if (function || lambda) {
            const TSNode params = ts_node_child_by_field_id(n, k_.parameters_field);
            // Bound before the body's first statement, which may bind the name again.
            const std::uint32_t body_at = ts_node_is_null(body) ? ts_node_end_byte(n) : ts_node_start_byte(body);
            const std::uint32_t at = body_at > 0 ? body_at - 1 : 0;
            if (!ts_node_is_null(params)) parameters(params, id, at);
        }
        if (!ts_node_is_null(body)) pending_.push_back(Pending{body, id});
    }

    void imports(TSNode st, std::uint32_t start, std::uint32_t end) {
        const bool from = is_kind(k_.import_from, st);
        std::string_view module;
        if (from) {
            const TSNode m = ts_node_child_by_field_id(st, k_.module_name_field);
            if (ts_node_is_null(m)) return;
            module = text(m);
        }
        common::for_each_named_child(st, [&](TSNode c, TSFieldId field) {
            if (field != k_.name_field) return;
            if (is_kind(k_.aliased_import, c)) {
                const TSNode name = ts_node_child_by_field_id(c, k_.name_field);
                const TSNode alias = ts_node_child_by_field_id(c, k_.alias_field);
                if (ts_node_is_null(name) || ts_node_is_null(alias)) return;
                bind(Kind::Import, alias, start, end, scope(), branch(), module, name);
            } else if (is_kind(k_.dotted_name, c) && ts_node_named_child_count(c) > 0) {
                // `import a.b` binds `a`; `from m import a` binds `a`.
                const TSNode first = ts_node_named_child(c, 0);
                if (from && ts_node_named_child_count(c) != 1) return;
                bind(Kind::Import, first, start, end, scope(), branch(), module);
            }
        });
    }

    // A statement of a block: the bindings it makes itself.
    bool statement(TSNode n, TSSymbol sym) {
        const std::uint32_t start = ts_node_start_byte(n), end = ts_node_end_byte(n);
        statements_.push_back(Statement{start, end,
                                        is_kind(k_.for_stmt, sym) || is_kind(k_.while_stmt, sym) || is_kind(k_.try_stmt, sym)});
        if (runs_on_import() && may_run(n, sym)) out_.runs.push_back(start);
        if (is_kind(k_.import_stmt, sym) || is_kind(k_.import_from, sym)) {
            imports(n, start, end);
            return false;
        }
        if (is_kind(k_.future_import, sym)) return false;
        if (is_kind(k_.global, sym) || is_kind(k_.nonlocal, sym)) {
            auto& into = is_kind(k_.global, sym) ? out_.global : out_.nonlocal;
            common::for_each_named_child(n, [&](TSNode c, TSFieldId) {
                if (is_kind(k_.identifier, c)) into.emplace(scope(), text(c)), sites_.insert(ts_node_start_byte(c));
            });
            return false;
        }
        if (is_kind(k_.delete_stmt, sym)) {
            common::for_each_named_child(n, [&](TSNode c, TSFieldId) {
                if (is_kind(k_.identifier, c)) targets(c, start, end, Binding::kNoValue, Kind::Del);
                else if (!is_kind(k_.attribute, c))
                    common::for_each_named_child(c, [&](TSNode t, TSFieldId) {
                        if (is_kind(k_.identifier, t)) targets(t, start, end, Binding::kNoValue, Kind::Del);
                    });
            });
            return false;
        }
        if (is_kind(k_.expression_statement, sym)) {
            common::for_each_named_child(n, [&](TSNode c, TSFieldId) { assignment(c, start, end); });
        } else if (is_kind(k_.for_stmt, sym)) {
            const TSNode left = ts_node_child_by_field_id(n, k_.left_field);
            if (!ts_node_is_null(left)) targets(left, start, end);
        } else if (is_kind(k_.with_stmt, sym)) {
            common::for_each_named_child(n, [&](TSNode clause, TSFieldId) {
                if (!is_kind(k_.with_clause, clause)) return;
                common::for_each_named_child(clause, [&](TSNode item, TSFieldId) {
                    if (!is_kind(k_.with_item, item)) return;
                    const TSNode v = ts_node_child_by_field_id(item, k_.value_field);
                    if (ts_node_is_null(v) || !is_kind(k_.as_pattern, v)) return;
                    const TSNode alias = ts_node_child_by_field_id(v, k_.alias_field);
                    if (!ts_node_is_null(alias)) targets(alias, start, end);
                });
            });
        }
        return true;
    }

    bool enter(const Here& h) {
        const TSNode n = h.n, parent = h.parent;
        const TSSymbol sym = h.sym, psym = h.parent_sym;
        const bool has_parent = h.has_parent;
        const std::uint32_t start = ts_node_start_byte(n);
        close(start);
        if (!pending_.empty() && has_parent && h.field() == k_.body_field) {
            for (std::size_t i = pending_.size(); i-- > 0;)
                if (ts_node_eq(pending_[i].node, n)) {
                    scopes_.push_back(Open{pending_[i].scope, ts_node_end_byte(n), branches_.size()});
                    pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
                    return true;
                }
        }
        if (is_kind(k_.block, sym)) {
            // A `match` body holds its cases, each a branch of the `match`.
            if (has_parent && is_kind(k_.match_stmt, psym)) return true;
            // A block that is no scope's body is a branch of the statement around it.
            if (!statements_.empty()) {
                const Statement& compound = statements_.back();
                const int id = static_cast<int>(out_.branches.size());
                out_.branches.push_back(
                    Branch{compound.start, compound.end, start, ts_node_end_byte(n), branch(), compound.again});
                branches_.emplace_back(id, ts_node_end_byte(n));
                // What the branch's head binds, just before its first statement.
                const std::uint32_t at = start > 0 ? start - 1 : 0;
                for (TSNode name : headed_) bind(Kind::Assign, name, at, start, scope(), id);
            }
            headed_.clear();
            return true;
        }
        if (is_kind(k_.case_clause, sym)) {
            captures(n);
            return true;
        }
        if (is_kind(k_.except_clause, sym)) {
            // `except E as e` holds its name in the clause's alias, or in an `as` pattern.
            TSNode alias = ts_node_child_by_field_id(n, k_.alias_field);
            common::for_each_named_child(n, [&](TSNode c, TSFieldId) {
                if (!ts_node_is_null(alias) || !is_kind(k_.as_pattern, c)) return;
                alias = ts_node_child_by_field_id(c, k_.alias_field);
                if (!ts_node_is_null(alias) && is_kind(k_.as_pattern_target, alias) && ts_node_named_child_count(alias) > 0)
                    alias = ts_node_named_child(alias, 0);
            });
            bind_at_branch(alias);
            return true;
        }
        if (is_kind(k_.generator_expression, sym)) lazy_.push_back(Lazy{start, ts_node_end_byte(n), branch()});
        if (is_kind(k_.named_expression, sym)) {
            const TSNode name = ts_node_child_by_field_id(n, k_.name_field);
            if (!ts_node_is_null(name) && is_kind(k_.identifier, name)) {
                const auto [s, e] = statement_at(n);
                const TSNode value = ts_node_child_by_field_id(n, k_.value_field);
                bind(Kind::Assign, name, s, e, scope(), branch(), {}, {}, bare_value(value), uncallable(value));
            }
            return true;
        }
        if (has_parent && (is_kind(k_.module, psym) || is_kind(k_.block, psym)) && !is_kind(k_.comment, sym))
            if (!statement(n, sym)) return false;
        if (is_kind(k_.function, sym) || is_kind(k_.class_def, sym) || is_kind(k_.lambda, sym)) {
            opens(n, parent, has_parent);
            return true;
        }
        if (is_kind(k_.identifier, sym)) {
            if (sites_.contains(start)) return false;
            if (has_parent && is_kind(k_.attribute, psym) && h.field() == k_.attribute_field) return false;
            if (has_parent && is_kind(k_.keyword_argument, psym) && h.field() == k_.name_field) return false;
            if (only_ != nullptr && !only_->contains(text(n))) return false;
            out_.uses.push_back(Use{start, ts_node_end_byte(n) - start, scope(), lazy_.empty() ? Use::kEager : lazy_.front().start,
                                    lazy_.empty() ? -1 : lazy_.front().branch});
            return false;
        }
        return true;
    }

    std::string_view s_;
    Read& out_;
    const common::PyKinds& k_;
    std::vector<Open> scopes_;
    std::vector<std::pair<int, std::uint32_t>> branches_;            // open branches and their ends
    struct Statement {
        std::uint32_t start, end;
        bool again;  // a loop or a `try`
    };
    std::vector<Statement> statements_;  // open statements
    struct Lazy {
        std::uint32_t start, end;
        int branch;
    };
    std::vector<Lazy> lazy_;  // open generator expressions
    std::vector<Pending> pending_;
    std::vector<TSNode> headed_;  // names bound where the next branch opens
    std::unordered_set<std::uint32_t> sites_;  // where binding names begin
    const std::set<std::string_view>* only_ = nullptr;  // the names whose uses are read; all when none
    bool skim_ = false;
    std::vector<std::uint32_t> marks_;
};

}  // namespace

Read read(TSNode root, std::string_view source) {
    Read out;
    Reader(source, out).run(root);
    return out;
}

Read read(TSNode root, std::string_view source, const std::set<std::string_view>& names) {
    Read out;
    Reader(source, out, names, root).run(root);
    return out;
}

int Read::bound_scope(const Binding& b) const {
    if (global.contains({b.scope, b.name})) return 0;
    int scope = b.scope;
    if (nonlocal.contains({b.scope, b.name})) {
        do scope = scopes[static_cast<std::size_t>(scope)].outer;
        while (scope > 0 && scopes[static_cast<std::size_t>(scope)].kind != Scope::Kind::Function);
    }
    return std::max(scope, 0);
}

Resolver::Resolver(const Read& read, const std::set<std::string_view>& names) : read_(read) {
    for (int b = 0; b < static_cast<int>(read.bindings.size()); ++b) {
        const Binding& binding = read.bindings[static_cast<std::size_t>(b)];
        if (!names.contains(binding.name)) continue;
        Group& g = groups_[{binding.scope, binding.name}];
        g.bindings.push_back(b);
        std::vector<int> chain;
        for (int br = binding.branch; br >= 0 && chain.size() <= kMaxBranchDepth;
             br = read.branches[static_cast<std::size_t>(br)].outer)
            chain.push_back(br);
        if (chain.size() > kMaxBranchDepth) {
            g.unreliable = true;
            continue;
        }
        Level* level = &g.top;
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            const Branch& br = read.branches[static_cast<std::size_t>(*it)];
            if (level->empty() || level->back().start != br.compound_start)
                level->push_back(Item{br.compound_start, br.compound_end, {}, {}});
            Item& compound = level->back();
            if (compound.branches.empty() || compound.branches.back().first != *it) compound.branches.emplace_back(*it, Level{});
            level = &compound.branches.back().second;
        }
        if (level->empty() || level->back().start != binding.start)
            level->push_back(Item{binding.start, binding.end, {}, {}});
        level->back().header.push_back(b);
    }
}

const std::vector<int>* Resolver::bindings(int scope, std::string_view name) const {
    auto it = groups_.find({scope, name});
    return it == groups_.end() ? nullptr : &it->second.bindings;
}

std::vector<int> Resolver::unit(const Item& item) const {
    const auto at = [&](int b) { return read_.bindings[static_cast<std::size_t>(b)].name_at; };
    std::optional<int> def;
    std::vector<int> others;
    for (const auto& [branch, level] : item.branches) {
        if (level.empty()) continue;
        for (int u : unit(level.back())) {
            const Kind k = read_.bindings[static_cast<std::size_t>(u)].kind;
            if (k != Kind::Def && k != Kind::Class) others.push_back(u);
            else if (!def || at(*def) < at(u)) def = u;
        }
    }
    if (def) return {*def};
    // What the header binds, else the latest branch's, stands first.
    std::sort(others.begin(), others.end(), [&](int a, int b) { return at(a) > at(b); });
    others.erase(std::unique(others.begin(), others.end()), others.end());
    if (!item.header.empty()) {
        const int h = item.header.back();
        std::erase(others, h);
        others.insert(others.begin(), h);
    }
    return others;
}

std::vector<int> Resolver::in_level(const Level& level, std::uint32_t at) const {
    auto it = std::upper_bound(level.begin(), level.end(), at, [](std::uint32_t v, const Item& i) { return v < i.start; });
    if (it == level.begin()) return {};
    --it;
    if (at < it->end) {
        for (const auto& [branch, inner] : it->branches) {
            const Branch& br = read_.branches[static_cast<std::size_t>(branch)];
            if (br.start <= at && at < br.end)
                if (auto r = in_level(inner, at); !r.empty()) return r;
        }
        // Inside the statement but before what it binds: what was bound above it.
        if (it == level.begin()) return {};
        --it;
    }
    return unit(*it);
}

std::vector<int> Resolver::in_scope(int scope, std::string_view name, std::uint32_t at) const {
    auto it = groups_.find({scope, name});
    if (it == groups_.end() || it->second.unreliable) return {};
    return in_level(it->second.top, at);
}

std::vector<int> Resolver::reaching(int scope, std::string_view name, std::uint32_t at) const {
    for (int guard = 0; scope >= 0 && guard < 4096; ++guard) {
        const Scope& sc = read_.scopes[static_cast<std::size_t>(scope)];
        if (sc.kind == Scope::Kind::Module) {
            // Not a name this resolver was made for, or bound nowhere in the module: a builtin, a
            // star import's.
            return in_scope(scope, name, at);
        }
        if (sc.kind == Scope::Kind::Class) {
            if (groups_.contains({scope, name})) {
                if (auto r = in_scope(scope, name, at); !r.empty()) return r;
            }
            scope = sc.outer;  // the class body runs where the class stands
            continue;
        }
        const bool global = read_.global.contains({scope, name});
        if (global || read_.nonlocal.contains({scope, name})) {
            // Its own writes above the use, else the name as the scope it names leaves it.
            if (groups_.contains({scope, name}))
                if (auto r = in_scope(scope, name, at); !r.empty()) return r;
            if (global) {
                scope = 0;
                at = UINT32_MAX;
                continue;
            }
        } else if (groups_.contains({scope, name})) {
            // The function binds the name somewhere (`groups_` holds every binding of a name it is
            // made for), so every use in it is its own.
            return in_scope(scope, name, at);
        }
        // A body runs when called, once what is around it has run through; a class around it is
        // not its scope.
        at = UINT32_MAX;
        scope = sc.outer;
        while (scope >= 0 && read_.scopes[static_cast<std::size_t>(scope)].kind == Scope::Kind::Class)
            scope = read_.scopes[static_cast<std::size_t>(scope)].outer;
    }
    return {};
}

bool Resolver::runs_when_called(int scope) const {
    const auto kind = read_.scopes[static_cast<std::size_t>(scope)].kind;
    return kind == Scope::Kind::Function || kind == Scope::Kind::Lambda;
}

std::optional<Resolver::Made> Resolver::made_at(const Use& use, int scope) const {
    std::optional<Made> made;
    if (use.lazy != Use::kEager) made = Made{use.lazy, use.lazy_branch};
    // The outermost scope below `scope`, when a function or lambda is among them: a class around
    // the function stands where its statement does.
    bool later = false;
    int outermost = -1;
    for (int sc = use.scope, guard = 0; sc > 0 && sc != scope && guard < 4096;
         sc = read_.scopes[static_cast<std::size_t>(sc)].outer, ++guard)
        later = later || runs_when_called(sc), outermost = sc;
    if (later) {
        const Scope& sc = read_.scopes[static_cast<std::size_t>(outermost)];
        if (!made || sc.start < made->at) made = Made{sc.start, sc.branch};
    }
    return made;
}

std::optional<std::uint32_t> Resolver::again_around(int branch) const {
    std::optional<std::uint32_t> out;
    for (int guard = 0; branch >= 0 && guard < 4096; branch = read_.branches[static_cast<std::size_t>(branch)].outer, ++guard)
        if (read_.branches[static_cast<std::size_t>(branch)].again) out = read_.branches[static_cast<std::size_t>(branch)].compound_start;
    return out;
}

std::optional<std::vector<int>> Resolver::seen_later(const Use& use, int scope, std::string_view name) const {
    if (!runs_when_called(scope)) return std::nullopt;
    const auto made = made_at(use, scope);
    if (!made) return std::nullopt;
    const auto* all = bindings(scope, name);
    if (all == nullptr) return std::vector<int>{};
    if (again_around(made->branch)) return *all;
    std::vector<int> out = reaching(scope, name, made->at);
    for (int x : *all)
        if (read_.bindings[static_cast<std::size_t>(x)].start >= made->at && std::find(out.begin(), out.end(), x) == out.end())
            out.push_back(x);
    return out;
}

bool Resolver::reach_alone(const std::vector<int>& reached, const Use& use) const {
    if (reached.empty()) return false;
    const Binding& first = read_.bindings[static_cast<std::size_t>(reached.front())];
    const int s = first.scope;
    const auto* all = bindings(s, first.name);
    if (all == nullptr) return false;
    const auto is_reached = [&](int x) { return std::find(reached.begin(), reached.end(), x) != reached.end(); };
    std::uint32_t until = UINT32_MAX;
    for (int r : reached) {
        const Binding& binding = read_.bindings[static_cast<std::size_t>(r)];
        if (binding.scope != s) return false;
        until = std::min(until, binding.start);
        for (int br = binding.branch; br >= 0; br = read_.branches[static_cast<std::size_t>(br)].outer) {
            const Branch& branch = read_.branches[static_cast<std::size_t>(br)];
            if (use.scope != s || use.at < branch.start || use.at >= branch.end) return false;
        }
    }
    const auto made = made_at(use, s);
    if (!made) {
        for (int x : *all) {
            if (is_reached(x)) continue;
            for (int br = read_.bindings[static_cast<std::size_t>(x)].branch; br >= 0;
                 br = read_.branches[static_cast<std::size_t>(br)].outer) {
                const Branch& branch = read_.branches[static_cast<std::size_t>(br)];
                if (branch.again && branch.compound_start <= use.at && use.at < branch.compound_end) return false;
            }
        }
        return true;
    }
    if (runs_when_called(s)) {
        const auto seen = seen_later(use, s, first.name);
        return seen && !seen->empty() && std::all_of(seen->begin(), seen->end(), is_reached);
    }
    if (read_.scopes[static_cast<std::size_t>(s)].kind != Scope::Kind::Module) return false;
    // A generator consumed later sees a binding made after it too.
    for (int x : *all)
        if (!is_reached(x) && read_.bindings[static_cast<std::size_t>(x)].start > until) return false;
    const std::uint32_t start = again_around(made->branch).value_or(made->at);
    if (start >= until) return true;
    const auto run = std::lower_bound(read_.runs.begin(), read_.runs.end(), start);
    return run == read_.runs.end() || *run >= until;
}

}  // namespace tessary::py_bindings
