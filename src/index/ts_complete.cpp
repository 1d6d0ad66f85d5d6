/*
 * Fills gaps in a SCIP index of JavaScript and TypeScript sources by parsing them with tree-sitter
 * and changing the index in place. complete() first cuts the root's path out of the symbols, then
 * scans the documents in parallel batches; scan() returns findings whose byte offsets are measured
 * as line and UTF-16 column, and these are matched to occurrences by start position. The pass over
 * the documents sets function ranges and records renames, constants typed by an interface, super
 * calls and extra occurrences. Uses in other documents, global renames, super targets and the
 * merge of extra occurrences wait until that pass is over.
 */
#include "index/ts_complete.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "core/common.h"
#include "core/keyed_hash.h"
#include "core/parallel.h"
#include "core/repo_fs.h"
#include "core/source_positions.h"
#include "core/ts_grammars.h"
#include "graph/js_ts_calls.h"
#include "graph/py_calls.h"
#include "index/engine/engine.h"

namespace tessary::ts_complete {

namespace fs = std::filesystem;
using py_calls::is_kind;
using py_calls::kind_ids;

namespace {

// The Definition bit of SCIP's symbol_roles. Roles are a bit set, so it is tested with a mask and
// not by equality.
constexpr std::int32_t kDefinitionRole = 0x1;
// The symbol prefix for a package without name or version: each dot stands for an empty part. The
// trailing space belongs to it, so descriptors can be appended or cut off directly behind it.
constexpr std::string_view kAnonymous = "scip-typescript npm . . ";

// Node kinds and field ids of one grammar. The numbers differ between the JavaScript and
// TypeScript grammars, so a table must be used only with nodes of the language it was built from;
// find() takes the language from the root node for that reason.
struct Kinds {
    std::vector<bool> method, program, export_stmt, lexical, variable, declarator, object, pair, function_expr,
        function_old, arrow, identifier, property_identifier, private_property_identifier, call, super_kw, as_expr,
        satisfies_expr, field, const_kw;
    // Tree-sitter gives 0 for a field name the grammar does not have, and child() turns that 0
    // into a null node.
    TSFieldId name = 0, value = 0, key = 0, function = 0, property = 0, kind = 0;

    explicit Kinds(const TSLanguage* l) {
        method = kind_ids(l, "method_definition");
        program = kind_ids(l, "program");
        export_stmt = kind_ids(l, "export_statement");
        lexical = kind_ids(l, "lexical_declaration");
        variable = kind_ids(l, "variable_declaration");
        declarator = kind_ids(l, "variable_declarator");
        object = kind_ids(l, "object");
        pair = kind_ids(l, "pair");
        function_expr = kind_ids(l, "function_expression");
        function_old = kind_ids(l, "function");
        arrow = kind_ids(l, "arrow_function");
        identifier = kind_ids(l, "identifier");
        property_identifier = kind_ids(l, "property_identifier");
        private_property_identifier = kind_ids(l, "private_property_identifier");
        call = kind_ids(l, "call_expression");
        super_kw = kind_ids(l, "super");
        as_expr = kind_ids(l, "as_expression");
        satisfies_expr = kind_ids(l, "satisfies_expression");
        // JavaScript's class field and TypeScript's.
        field = kind_ids(l, "field_definition");
        const std::vector<bool> ts_field = kind_ids(l, "public_field_definition");
        // Both spellings are folded into one table, so find() can treat a class field alike in
        // either language. The bound on both sizes keeps the loop inside the shorter table.
        for (std::size_t i = 0; i < field.size() && i < ts_field.size(); ++i) field[i] = field[i] || ts_field[i];
        const_kw = kind_ids(l, "const");
        name = ts_language_field_id_for_name(l, "name", 4);
        value = ts_language_field_id_for_name(l, "value", 5);
        key = ts_language_field_id_for_name(l, "key", 3);
        function = ts_language_field_id_for_name(l, "function", 8);
        property = ts_language_field_id_for_name(l, "property", 8);
        kind = ts_language_field_id_for_name(l, "kind", 4);
    }
    // Accepts a null node, so callers can pass a field's value without testing whether the field
    // has an initializer.
    bool function_value(TSNode n) const {
        return !ts_node_is_null(n) && (is_kind(function_expr, n) || is_kind(function_old, n) || is_kind(arrow, n));
    }
};

const Kinds& kinds_of(const TSLanguage* l) { return common::js_family_kinds<Kinds>(l); }

// A position as SCIP gives it: 0-based line and UTF-16 column.
using Pos = common::SourcePos;
using Positions = common::SourcePositions;

// Byte offsets into the source: where the name begins, and the extent of the whole declaration.
struct MethodSpan {
    std::uint32_t name, start, end;
};
// `owner` is the offset of the variable's name and `key` to `key_end` the member's name, while
// `start` to `end` covers the whole member. For `const api = { get() {} }` the owner points at
// `api` and the key at `get`.
struct LiteralMethod {
    std::uint32_t owner, key, key_end, start, end;
    std::string name;
    bool constant;  // bound by `const`: the variable holds this literal for good
};
// `at` is the offset of the word `super`, `parent` that of the token naming the class behind
// `extends`.
struct SuperCall {
    std::uint32_t at, parent;
};

// Holds offsets and copied names, not tree nodes, because the text and the tree end with scan()
// while the findings live on in the batch.
struct Found {
    std::vector<MethodSpan> methods;
    std::vector<MethodSpan> fields;  // class fields whose value is a function
    std::vector<LiteralMethod> literals;
    std::vector<SuperCall> supers;
};

// An absent field and a field unknown to the grammar both come back as a null node, so one
// ts_node_is_null test covers them.
TSNode child(TSNode n, TSFieldId field) { return field == 0 ? TSNode{} : ts_node_child_by_field_id(n, field); }

// The methods of object literals bound by the top-level declarations (exported or not).
void literal_methods(TSNode program, std::string_view source, const Kinds& k, Found& out) {
    for (std::uint32_t i = 0; i < ts_node_named_child_count(program); ++i) {
        TSNode decl = ts_node_named_child(program, i);
        if (is_kind(k.export_stmt, decl)) {
            TSNode inner = ts_node_child_by_field_name(decl, "declaration", 11);
            // An export without a declaration, such as `export { a }`, binds no literal here.
            if (ts_node_is_null(inner)) continue;
            decl = inner;
        }
        if (!is_kind(k.lexical, decl) && !is_kind(k.variable, decl)) continue;
        const TSNode keyword = child(decl, k.kind);
        // `let` and `const` share the lexical kind, so the keyword decides; `var` has its own kind
        // and never counts as constant. complete() redirects uses of interface members only for
        // constants, since another object could be assigned to the rest.
        const bool constant = is_kind(k.lexical, decl) && !ts_node_is_null(keyword) && is_kind(k.const_kw, keyword);
        for (std::uint32_t d = 0; d < ts_node_named_child_count(decl); ++d) {
            TSNode var = ts_node_named_child(decl, d);
            if (!is_kind(k.declarator, var)) continue;
            TSNode name = child(var, k.name), value = child(var, k.value);
            // `{…} as const` and `{…} satisfies T` bind the literal all the same.
            if (!ts_node_is_null(value) && (is_kind(k.as_expr, value) || is_kind(k.satisfies_expr, value)) &&
                ts_node_named_child_count(value) > 0)
                value = ts_node_named_child(value, 0);
            // A destructuring pattern has no single variable to own the members, so the name must
            // be a plain identifier.
            if (ts_node_is_null(name) || ts_node_is_null(value) || !is_kind(k.identifier, name) ||
                !is_kind(k.object, value))
                continue;
            // From `{ get() {}, put: () => {}, n: 1, run }` this takes `get` and `put`. `n` has no
            // function as its value, and the shorthand `run` is neither method nor pair, so its
            // key stays null.
            for (std::uint32_t m = 0; m < ts_node_named_child_count(value); ++m) {
                TSNode member = ts_node_named_child(value, m);
                TSNode key{};
                if (is_kind(k.method, member)) {
                    key = child(member, k.name);
                } else if (is_kind(k.pair, member)) {
                    if (!k.function_value(child(member, k.value))) continue;
                    key = child(member, k.key);
                }
                // String, number and computed keys are passed over here; the name must be a plain
                // property identifier.
                if (ts_node_is_null(key) || !is_kind(k.property_identifier, key)) continue;
                out.literals.push_back({ts_node_start_byte(name), ts_node_start_byte(key), ts_node_end_byte(key),
                                        ts_node_start_byte(member), ts_node_end_byte(member),
                                        std::string(py_calls::node_text(key, source)), constant});
            }
        }
    }
}

// Collects from the whole tree, except for object literals, which literal_methods() looks for
// among the top-level declarations. A method of such a literal therefore turns up both in
// `methods` and in `literals`.
Found find(TSNode root, std::string_view source) {
    const Kinds& k = kinds_of(ts_node_language(root));
    Found out;
    literal_methods(root, source, k, out);
    common::for_each_node(root, [&](TSNode n) {
        if (is_kind(k.method, n)) {
            TSNode name = child(n, k.name);
            if (!ts_node_is_null(name))
                out.methods.push_back({ts_node_start_byte(name), ts_node_start_byte(n), ts_node_end_byte(n)});
        } else if (is_kind(k.field, n) && k.function_value(child(n, k.value))) {
            TSNode name = child(n, k.name);
            // The name sits in the field `name` in one grammar and in `property` in the other, so
            // the second is tried when the first is empty.
            if (ts_node_is_null(name)) name = child(n, k.property);
            if (!ts_node_is_null(name) && (is_kind(k.property_identifier, name) || is_kind(k.private_property_identifier, name)))
                out.fields.push_back({ts_node_start_byte(name), ts_node_start_byte(n), ts_node_end_byte(n)});
        } else if (is_kind(k.call, n)) {
            // Only `super(...)` itself matches. In `super.run()` the callee is a member
            // expression, not the `super` node, so it adds nothing.
            TSNode callee = child(n, k.function);
            if (!ts_node_is_null(callee) && is_kind(k.super_kw, callee))
                if (auto parent = js_ts_calls::extends_token(n))
                    out.supers.push_back({ts_node_start_byte(callee), ts_node_start_byte(*parent)});
        }
    });
    return out;
}

// What one source gives the completion: its findings and the positions they need.
struct Scanned {
    Found found;
    Positions pos;
};

// Runs on worker threads and leaves the index alone. An empty result makes complete() skip the
// document's own pass, whether the language is unknown, the text could not be read or parsed, or
// nothing was found.
std::optional<Scanned> scan(const fs::path& root, std::string_view path) {
    const TSLanguage* language = js_ts_calls::language_of_path(path);
    if (language == nullptr) return std::nullopt;
    auto text = common::read_repo_file(root, path, common::kSourceLimit);
    // Text that a lossy decode would change is not valid UTF-8, and such a file is passed over
    // whole.
    if (!text || common::lossy_utf8(*text) != *text) return std::nullopt;
    const common::TsTree tree = common::ts_parse(language, *text);
    if (!tree) return std::nullopt;
    Scanned out{find(tree.root(), *text), {}};
    if (out.found.methods.empty() && out.found.fields.empty() && out.found.literals.empty() && out.found.supers.empty())
        return std::nullopt;
    // Each offset that complete() later asks for with pos.at() is registered here first, and then
    // measure() resolves them together. A new offset in Found needs its want() here too.
    for (const auto& m : out.found.methods) out.pos.want(m.name), out.pos.want(m.start), out.pos.want(m.end);
    for (const auto& f : out.found.fields) out.pos.want(f.name), out.pos.want(f.start), out.pos.want(f.end);
    for (const auto& m : out.found.literals)
        out.pos.want(m.owner), out.pos.want(m.key), out.pos.want(m.key_end), out.pos.want(m.start), out.pos.want(m.end);
    for (const auto& c : out.found.supers) out.pos.want(c.at), out.pos.want(c.parent);
    out.pos.measure(*text);
    return out;
}

// Both SCIP range forms begin with line and column, so two numbers are enough. An occurrence
// without a range gets {-1, -1}, which matches no real position and sorts ahead of them.
Pos start_of(const scip::Occurrence& occ) {
    return occ.range_size() >= 2 ? Pos{occ.range(0), occ.range(1)} : Pos{-1, -1};
}

// The line and the end column of a one-line occurrence.
std::optional<Pos> end_of(const scip::Occurrence& occ) {
    // SCIP shortens a one-line range to three numbers: [4, 2, 7] and [4, 2, 4, 7] both end at {4,
    // 7}. A range over several lines has no result.
    if (occ.range_size() == 3) return Pos{occ.range(0), occ.range(2)};
    if (occ.range_size() == 4 && occ.range(0) == occ.range(2)) return Pos{occ.range(0), occ.range(3)};
    return std::nullopt;
}

// SCIP's local symbols have meaning within one document only, so the same text in two documents
// may name different things.
bool is_local(std::string_view symbol) { return symbol.starts_with("local "); }

// Writes the four-number form even for one line, and clears first so that a range already present
// is replaced, not extended.
void set_range(google::protobuf::RepeatedField<std::int32_t>* range, Pos from, Pos to) {
    range->Clear();
    range->Add(from.first);
    range->Add(from.second);
    range->Add(to.first);
    range->Add(to.second);
}

// Hands out a mutable reference to each symbol string of the index, including enclosing symbols,
// relationships and external symbols. A rename through it keeps definitions, uses and
// relationships in agreement. An unset enclosing symbol arrives as an empty string, so the
// callback must cope with that.
template <typename Fn>
void each_symbol(scip::Index& index, Fn&& fn) {
    for (auto& doc : *index.mutable_documents()) {
        for (auto& occ : *doc.mutable_occurrences()) fn(*occ.mutable_symbol());
        for (auto& info : *doc.mutable_symbols()) {
            fn(*info.mutable_symbol());
            fn(*info.mutable_enclosing_symbol());
            for (auto& rel : *info.mutable_relationships()) fn(*rel.mutable_symbol());
        }
    }
    for (auto& info : *index.mutable_external_symbols()) {
        fn(*info.mutable_symbol());
        fn(*info.mutable_enclosing_symbol());
        for (auto& rel : *info.mutable_relationships()) fn(*rel.mutable_symbol());
    }
}

// A super call waiting for its target, which can be chosen only when the definitions of the whole
// index are known. `doc` is the document's index, `parent` a copy of the class symbol.
struct PendingSuper {
    int doc;
    Pos at;
    std::string parent;
};

}  // namespace

// Follows SCIP's rule for identifiers: letters, digits and `_$+-` stand bare, anything else goes
// between backticks with inner backticks doubled. So `my.lib` gains a backtick on either side, and
// an empty name becomes two backticks.
std::string escaped_name(std::string_view name) {
    const bool simple = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
               c == '+' || c == '-';
    });
    if (simple) return std::string(name);
    std::string out = "`";
    for (char c : name) {
        out.push_back(c);
        if (c == '`') out.push_back('`');
    }
    out.push_back('`');
    return out;
}

// Spells a path as namespace descriptors, each part escaped and closed by a slash: /home/app/src
// gives home/app/src/. The leading "/" and the empty part after a trailing slash add nothing.
std::string root_descriptors(const fs::path& root) {
    std::string out;
    for (const auto& part : root.lexically_normal()) {
        const std::string text = part.string();
        if (text.empty() || text == "/") continue;
        out += escaped_name(text);
        out.push_back('/');
    }
    return out;
}

// Changes `index` in place and returns counts of what was done. The order of the steps matters,
// because later ones look up symbols that earlier ones have stored or rewritten.
Completed complete(scip::Index& index, const fs::path& root) {
    Completed done;

    // Relocation comes first, since the symbols copied and extended below must already be in their
    // short form.
    const std::string absolute = std::string(kAnonymous) + root_descriptors(root);
    if (absolute.size() > kAnonymous.size())
        each_symbol(index, [&](std::string& s) {
            // A symbol that is nothing but the prefix stays, as cutting it would leave no
            // descriptor.
            if (!s.starts_with(absolute) || s.size() == absolute.size()) return;
            // With root /home/app, "scip-typescript npm . . home/app/src/f()." becomes
            // "scip-typescript npm . . src/f().". The count goes up for each string changed, so
            // one symbol used ten times counts ten.
            s.erase(kAnonymous.size(), absolute.size() - kAnonymous.size());
            ++done.relocated;
        });

    // Old symbol to minted symbol, applied to the whole index after the loop, because documents
    // already passed may use the symbol too.
    common::TextMap<std::string> global_renames;
    // Per defining document: local symbol → (owner variable's symbol, new symbol).
    struct LocalMint {
        std::string owner, symbol;
    };
    std::map<std::string, LocalMint> leaked;  // local symbols that other documents may reuse
    // Constants typed by an interface: owner's symbol → member name → the literal's method.
    std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> typed;
    std::vector<PendingSuper> supers;
    // Occurrences the producer left out, by document; merged into source order at the end.
    std::map<int, std::vector<scip::Occurrence>> added;

    auto* docs = index.mutable_documents();
    // The sources are read and parsed on every core, a batch at a time (so that only a batch's
    // findings are held); the index is changed in document order, on this thread.
    const unsigned workers = common::worker_count();
    constexpr int kBatch = 256;
    std::vector<std::optional<Scanned>> batch;
    for (int di = 0; di < docs->size(); ++di) {
        // At the first document of a batch its sources are scanned together; 600 documents make
        // batches of 256, 256 and 88. Each worker writes its own slot and only reads the index,
        // which this thread does not change meanwhile.
        if (di % kBatch == 0) {
            const int n = std::min(kBatch, docs->size() - di);
            batch.assign(static_cast<std::size_t>(n), std::nullopt);
            common::parallel_for(static_cast<std::size_t>(n), workers, [&](std::size_t i, unsigned) {
                batch[i] = scan(root, docs->Get(di + static_cast<int>(i)).relative_path());
            });
        }
        if (!batch[static_cast<std::size_t>(di % kBatch)]) continue;
        scip::Document& doc = *docs->Mutable(di);
        // These references point into the batch and hold until it is refilled, so anything needed
        // after the loop is copied out.
        const Found& found = batch[static_cast<std::size_t>(di % kBatch)]->found;
        const Positions& pos = batch[static_cast<std::size_t>(di % kBatch)]->pos;

        // Occurrence indices by start position. They stay right through this pass because ranges
        // are only added and symbols changed; new occurrences go to `added`, not into the
        // document.
        std::map<Pos, std::vector<int>> by_start;
        for (int i = 0; i < doc.occurrences_size(); ++i) by_start[start_of(doc.occurrences(i))].push_back(i);
        auto definition_at = [&](Pos p) -> scip::Occurrence* {
            auto it = by_start.find(p);
            if (it == by_start.end()) return nullptr;
            for (int i : it->second)
                if (doc.occurrences(i).symbol_roles() & kDefinitionRole) return doc.mutable_occurrences(i);
            return nullptr;
        };

        for (const auto& m : found.methods) {
            scip::Occurrence* def = definition_at(pos.at(m.name));
            // Fills a gap only: a range the producer gave is kept, and the symbol must already end
            // as a function.
            if (def == nullptr || def->enclosing_range_size() != 0 || !engine::fn_tail_name(def->symbol())) continue;
            set_range(def->mutable_enclosing_range(), pos.at(m.start), pos.at(m.end));
            ++done.accessor_spans;
        }

        // A field holding a function is a function: the field's range makes it one, as an
        // initializer's range makes a variable one.
        for (const auto& f : found.fields) {
            // The mirror image of the test for methods: the symbol must be global and end as a
            // term, not as a function. It keeps its name and gains the range of the whole field,
            // initializer included.
            scip::Occurrence* def = definition_at(pos.at(f.name));
            if (def == nullptr || def->enclosing_range_size() != 0 || is_local(def->symbol()) ||
                engine::fn_tail_name(def->symbol()) || !engine::term_tail_name(def->symbol()))
                continue;
            set_range(def->mutable_enclosing_range(), pos.at(f.start), pos.at(f.end));
            ++done.field_functions;
        }

        common::TextMap<std::string> local_renames;
        for (const auto& m : found.literals) {
            const scip::Occurrence* owner = definition_at(pos.at(m.owner));
            if (owner == nullptr || is_local(owner->symbol()) || !owner->symbol().ends_with('.')) continue;
            // The owner's symbol ends in a dot, so the member's descriptor can follow directly: an
            // owner ending in `api.` and a member `get` give `api.get().`.
            const std::string minted = owner->symbol() + escaped_name(m.name) + "().";
            scip::Occurrence* def = definition_at(pos.at(m.key));
            if (def == nullptr) {
                // A literal typed by an interface: the key only refers to the interface's member.
                const Pos key = pos.at(m.key), key_end = pos.at(m.key_end);
                if (key.first < 0 || key_end.first != key.first) continue;
                scip::Occurrence occ;
                occ.set_symbol(minted);
                occ.set_symbol_roles(kDefinitionRole);
                occ.add_range(key.first);
                occ.add_range(key.second);
                occ.add_range(key_end.second);
                set_range(occ.mutable_enclosing_range(), pos.at(m.start), pos.at(m.end));
                added[di].push_back(std::move(occ));
                ++done.literal_methods;
                // Recorded for the later pass, which redirects uses such as `api.get` from the
                // interface's member to this method.
                if (m.constant) typed[owner->symbol()].emplace(m.name, minted);
                continue;
            }
            // The definition keeps its old symbol for now; the rename is recorded so that its uses
            // change along with it. Local symbols are renamed within this document, global ones
            // throughout the index.
            const std::string old = def->symbol();
            if (is_local(old)) {
                local_renames.emplace(old, minted);
                // The owner is stored with the mint because local names repeat between documents;
                // a use elsewhere is renamed only if this owner stands before it.
                leaked.insert_or_assign(old, LocalMint{owner->symbol(), minted});
            } else {
                global_renames.emplace(old, minted);
            }
            set_range(def->mutable_enclosing_range(), pos.at(m.start), pos.at(m.end));
            ++done.literal_methods;
        }
        // Confined to this document, where the local names belong. The same text in another
        // document may be an unrelated variable.
        if (!local_renames.empty()) {
            for (auto& occ : *doc.mutable_occurrences())
                if (auto it = local_renames.find(occ.symbol()); it != local_renames.end()) occ.set_symbol(it->second);
            for (auto& info : *doc.mutable_symbols())
                if (auto it = local_renames.find(info.symbol()); it != local_renames.end()) info.set_symbol(it->second);
        }

        // Takes the first global type symbol, one ending in '#', at the token behind `extends`.
        // Without one the call is dropped.
        for (const auto& s : found.supers) {
            auto it = by_start.find(pos.at(s.parent));
            if (it == by_start.end()) continue;
            for (int i : it->second) {
                const std::string& parent = doc.occurrences(i).symbol();
                if (is_local(parent) || !parent.ends_with('#')) continue;
                supers.push_back({di, pos.at(s.at), parent});
                break;
            }
        }
    }

    // Has to follow the loop over all documents, as a use may sit in a document ahead of the one
    // that defines the literal.
    if (!leaked.empty() || !typed.empty()) {
        // A use of a literal's member follows "<owner>." on its line. scip-typescript hands the
        // defining document's local symbol to the uses in other documents too, and names the
        // interface's member where the owner is typed by one: both become the literal's method.
        for (auto& doc : *docs) {
            // Symbols by the position where their occurrence ends, which lets a member find its
            // owner without the source text. Where two end together, the first stays.
            std::map<Pos, const std::string*> by_end;
            for (const auto& occ : doc.occurrences())
                if (auto e = end_of(occ)) by_end.emplace(*e, &occ.symbol());
            for (auto& occ : *doc.mutable_occurrences()) {
                if (occ.symbol_roles() & kDefinitionRole) continue;
                const Pos at = start_of(occ);
                const auto owner_before = [&]() -> const std::string* {
                    // One column is left for the dot. In `api.get` with `api` at columns 4 to 7,
                    // `get` starts at 8 and the lookup asks for an end at 7.
                    auto before = by_end.find(Pos{at.first, at.second - 1});
                    return before == by_end.end() ? nullptr : before->second;
                };
                if (is_local(occ.symbol())) {
                    auto mint = leaked.find(occ.symbol());
                    if (mint == leaked.end()) continue;
                    const std::string* owner = owner_before();
                    // Without the matching owner in front, the symbol is taken for the document's
                    // own local and stays as it is.
                    if (owner != nullptr && *owner == mint->second.owner) occ.set_symbol(mint->second.symbol);
                    continue;
                }
                if (typed.empty()) continue;
                const std::string* owner = owner_before();
                auto members = owner == nullptr ? typed.end() : typed.find(*owner);
                if (members == typed.end()) continue;
                // An interface may declare the member as a method or as a property holding a
                // function, so both endings are tried for the name.
                auto name = engine::fn_tail_name(occ.symbol());
                if (!name) name = engine::term_tail_name(occ.symbol());
                if (!name) continue;
                if (auto method = members->second.find(*name); method != members->second.end()) {
                    occ.set_symbol(method->second);
                    ++done.typed_member_uses;
                }
            }
        }
    }
    // Comes after the pass over uses, which compares owners with symbols recorded before these
    // renames.
    if (!global_renames.empty())
        each_symbol(index, [&](std::string& s) {
            if (auto it = global_renames.find(s); it != global_renames.end()) s = it->second;
        });

    if (!supers.empty()) {
        // Built after the renames, and only if there are super calls, since it walks all
        // occurrences of the index.
        std::set<std::string, std::less<>> defined;
        for (const auto& doc : *docs)
            for (const auto& occ : doc.occurrences())
                if (occ.symbol_roles() & kDefinitionRole) defined.insert(occ.symbol());
        for (const auto& s : supers) {
            auto ctor = engine::constructor_symbol(s.parent);
            scip::Occurrence occ;
            // Points at the parent's constructor if the index defines one, otherwise at the class
            // itself, as for a class that declares no constructor.
            occ.set_symbol(ctor && defined.contains(*ctor) ? *ctor : s.parent);
            occ.add_range(s.at.first);
            occ.add_range(s.at.second);
            // `super` is five columns wide: at column 4 the range runs from 4 to 9. No role is
            // set, so the occurrence counts as a reference.
            occ.add_range(s.at.second + 5);
            added[s.doc].push_back(std::move(occ));
            ++done.super_calls;
        }
    }
    // Merged into source order: each one ahead of the first occurrence that starts later.
    for (auto& [di, extra] : added) {
            // Literal methods were added before super calls, so the list is not yet in source
            // order. The merge below walks it once and relies on that order.
            std::stable_sort(extra.begin(), extra.end(),
                             [](const scip::Occurrence& a, const scip::Occurrence& b) { return start_of(a) < start_of(b); });
            auto* occs = docs->Mutable(di)->mutable_occurrences();
            google::protobuf::RepeatedPtrField<scip::Occurrence> merged;
            // With equal starts the existing occurrence goes first: a key's reference to the
            // interface's member stays ahead of the definition added at the same place.
            std::size_t j = 0;
            for (auto& occ : *occs) {
                while (j < extra.size() && start_of(extra[j]) < start_of(occ)) *merged.Add() = std::move(extra[j++]);
                *merged.Add() = std::move(occ);
            }
            while (j < extra.size()) *merged.Add() = std::move(extra[j++]);
            occs->Swap(&merged);
    }
    return done;
}

}  // namespace tessary::ts_complete
