/*
 * Finds the Python functions with overload stubs in the sources behind an index's documents and
 * folds a group of them into one definition at its last def. scan works on one file and leaves the
 * index alone: it parses the source, collects the defs directly inside a block and turns their
 * byte offsets into positions. mend matches those positions with the document's occurrences, marks
 * the definition and removes the stubs' occurrences of the same symbol. complete runs scan on
 * worker threads for a batch of documents and mend afterwards on its own thread, so no worker
 * reads the index while it changes.
 */
#include "index/py_complete.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/common.h"
#include "core/language.h"
#include "core/parallel.h"
#include "core/repo_fs.h"
#include "core/source_positions.h"
#include "core/ts_grammars.h"
#include "graph/py_calls.h"
#include "index/engine/engine.h"

namespace tessary::py_complete {

namespace fs = std::filesystem;
using common::SourcePos;
using py_calls::is_kind;
using py_calls::kind_ids;

namespace {

constexpr std::int32_t kDefinitionRole = 0x1;
constexpr std::int32_t kReadAccessRole = 0x8;

struct Kinds {
    std::vector<bool> module, block, decorated, function, decorator, identifier, attribute;
    TSFieldId definition = 0, name = 0, object = 0, attr = 0;

    Kinds() {
        const TSLanguage* l = tree_sitter_python();
        module = kind_ids(l, "module");
        block = kind_ids(l, "block");
        decorated = kind_ids(l, "decorated_definition");
        function = kind_ids(l, "function_definition");
        decorator = kind_ids(l, "decorator");
        identifier = kind_ids(l, "identifier");
        attribute = kind_ids(l, "attribute");
        definition = ts_language_field_id_for_name(l, "definition", 10);
        name = ts_language_field_id_for_name(l, "name", 4);
        object = ts_language_field_id_for_name(l, "object", 6);
        attr = ts_language_field_id_for_name(l, "attribute", 9);
    }
};

const Kinds& kinds() {
    // Built on first use and shared; C++ runs the initialiser of a local static once even when
    // several scan workers arrive together.
    static const Kinds k;
    return k;
}

// A decorator that reads `overload` or `<object>.overload`: the offsets of that name and of the
// object.
struct Marker {
    std::uint32_t name = 0;
    std::optional<std::uint32_t> object;
};

// One `def` directly inside a block: its name, where the name begins, and its whole extent with
// its decorators.
struct Def {
    // Number of the enclosing module or block within one file; defs group only when both this and
    // the name agree.
    std::size_t block = 0;
    std::string name;
    std::uint32_t name_at = 0, start = 0, end = 0;
    std::vector<Marker> markers;
};

struct Scanned {
    std::vector<Def> defs;
    common::SourcePositions pos;
};

// Accepts the bare name or an attribute; a call such as @overload() gives nothing. For
// "@typing.overload" with the @ at byte 10, the object starts at 11 and the name at 18.
std::optional<Marker> overload_marker(TSNode decorator, std::string_view source, const Kinds& k) {
    if (ts_node_named_child_count(decorator) == 0) return std::nullopt;
    const TSNode e = ts_node_named_child(decorator, 0);
    if (is_kind(k.identifier, e))
        return py_calls::node_text(e, source) == "overload" ? std::optional<Marker>(Marker{ts_node_start_byte(e), {}})
                                                            : std::nullopt;
    if (!is_kind(k.attribute, e)) return std::nullopt;
    const TSNode name = ts_node_child_by_field_id(e, k.attr);
    const TSNode object = ts_node_child_by_field_id(e, k.object);
    if (ts_node_is_null(name) || ts_node_is_null(object) || py_calls::node_text(name, source) != "overload")
        return std::nullopt;
    return Marker{ts_node_start_byte(name), ts_node_start_byte(object)};
}

// Numbers each module or block node as it is visited and lists the defs that are its direct
// children, so stubs under an if never join a group outside it.
std::vector<Def> find_defs(TSNode root, std::string_view source) {
    const Kinds& k = kinds();
    std::vector<Def> out;
    std::size_t blocks = 0;
    common::for_each_node(root, [&](TSNode n) {
        if (!is_kind(k.module, n) && !is_kind(k.block, n)) return;
        const std::size_t block = blocks++;
        for (std::uint32_t i = 0; i < ts_node_named_child_count(n); ++i) {
            const TSNode outer = ts_node_named_child(n, i);
            // A decorated def is unwrapped below, but start and end still come from the outer
            // node, so the extent takes in the decorators.
            TSNode fn = outer;
            std::vector<Marker> markers;
            if (is_kind(k.decorated, outer)) {
                fn = ts_node_child_by_field_id(outer, k.definition);
                for (std::uint32_t d = 0; d < ts_node_named_child_count(outer); ++d) {
                    const TSNode dec = ts_node_named_child(outer, d);
                    if (!is_kind(k.decorator, dec)) continue;
                    if (auto m = overload_marker(dec, source, k)) markers.push_back(*m);
                }
            }
            if (ts_node_is_null(fn) || !is_kind(k.function, fn)) continue;
            const TSNode name = ts_node_child_by_field_id(fn, k.name);
            if (ts_node_is_null(name)) continue;
            out.push_back(Def{block, std::string(py_calls::node_text(name, source)), ts_node_start_byte(name),
                              ts_node_start_byte(outer), ts_node_end_byte(outer), std::move(markers)});
        }
    });
    return out;
}

std::optional<Scanned> scan(const fs::path& root, std::string_view path) {
    auto face = language::LanguageFace::from_path(fs::path(path));
    if (!face || *face != language::LanguageFace::Python) return std::nullopt;
    auto text = common::read_repo_file(root, path, common::kSourceLimit);
    // Only a file that names `overload` can hold a group.
    if (!text || text->find("overload") == std::string::npos || common::lossy_utf8(*text) != *text) return std::nullopt;
    const common::TsTree tree = py_calls::parse_python(*text);
    if (!tree) return std::nullopt;
    Scanned out{find_defs(tree.root(), *text), {}};
    if (std::none_of(out.defs.begin(), out.defs.end(), [](const Def& d) { return !d.markers.empty(); }))
        return std::nullopt;
    // Registers the very offsets that mend later asks pos.at for: a new lookup there needs its
    // want here, before measure.
    for (const Def& d : out.defs) {
        out.pos.want(d.name_at), out.pos.want(d.start), out.pos.want(d.end);
        for (const Marker& m : d.markers) {
            out.pos.want(m.name);
            if (m.object) out.pos.want(*m.object);
        }
    }
    // The producer ends a line at a lone CR as well.
    out.pos.measure(text->find('\r') == std::string::npos ? *text : py_calls::lone_cr_as_lf(*text));
    return out;
}

bool is_local(std::string_view symbol) { return symbol.starts_with("local "); }

// The descriptors of a symbol without their grave accents: "typing/overload().".
std::string plain_descriptors(std::string_view symbol) {
    std::string out;
    for (char c : engine::tail(symbol))
        if (c != '`') out.push_back(c);
    return out;
}

struct DocView {
    scip::Document& doc;
    std::map<SourcePos, std::vector<int>> by_start;

    // Keys occurrences by the first two range numbers, the start line and column in both SCIP
    // range forms. The stored indices hold only while no occurrence is added, removed or moved.
    explicit DocView(scip::Document& d) : doc(d) {
        for (int i = 0; i < doc.occurrences_size(); ++i) {
            const auto& r = doc.occurrences(i).range();
            if (r.size() >= 2) by_start[SourcePos{r[0], r[1]}].push_back(i);
        }
    }
    // The first occurrence of a global symbol that starts at `at`.
    std::optional<int> global_at(SourcePos at) const {
        auto it = by_start.find(at);
        if (it == by_start.end()) return std::nullopt;
        for (int i : it->second)
            if (!is_local(doc.occurrences(i).symbol())) return i;
        return std::nullopt;
    }
};

// A decorator named `overload` is typing's unless the index says it names something else: the
// producer leaves `typing.overload` itself unresolved and resolves only the module before it.
bool is_typing_overload(const Marker& m, const DocView& view, const common::SourcePositions& pos) {
    // The name's own symbol decides when there is one, else the module before it; with neither
    // resolved the marker counts as typing's. An overload whose symbol begins "mylib/" is turned
    // down.
    if (auto at = view.global_at(pos.at(m.name))) {
        const std::string d = plain_descriptors(view.doc.occurrences(*at).symbol());
        return d == "typing/overload()." || d == "typing_extensions/overload().";
    }
    if (!m.object) return true;
    if (auto at = view.global_at(pos.at(*m.object))) {
        const std::string d = plain_descriptors(view.doc.occurrences(*at).symbol());
        return d.starts_with("typing/") || d.starts_with("typing_extensions/");
    }
    return true;
}

void set_range(google::protobuf::RepeatedField<std::int32_t>* range, SourcePos from, SourcePos to) {
    range->Clear();
    range->Add(from.first);
    range->Add(from.second);
    range->Add(to.first);
    range->Add(to.second);
}

// Mends the groups of one document; answers how many.
std::size_t mend(scip::Document& doc, const Scanned& scanned) {
    DocView view(doc);
    const common::SourcePositions& pos = scanned.pos;

    // Stubs wait, per block and name, for the def that closes their group.
    std::vector<std::vector<const Def*>> groups;
    // The key's string_view points into Def::name, so scanned has to outlive this map; the
    // pointers in the groups rely on it too.
    std::map<std::pair<std::size_t, std::string_view>, std::vector<const Def*>> open;
    for (const Def& d : scanned.defs) {
        const bool stub = std::any_of(d.markers.begin(), d.markers.end(),
                                      [&](const Marker& m) { return is_typing_overload(m, view, pos); });
        auto key = std::make_pair(d.block, std::string_view(d.name));
        if (stub) {
            open[key].push_back(&d);
            continue;
        }
        // With no stubs waiting, this is an ordinary function and is left alone. Otherwise it goes
        // last in its group, and erasing the key lets later stubs of that name start a new one.
        auto it = open.find(key);
        if (it == open.end()) continue;
        it->second.push_back(&d);
        groups.push_back(std::move(it->second));
        open.erase(it);
    }
    // What is still open has no implementation after it, as in a stub file or a protocol; the last
    // stub then serves as the target.
    for (auto& [key, stubs] : open) groups.push_back(std::move(stubs));

    // Indices are only noted here and removed after the loop, because removing one now would shift
    // those held by view.
    std::set<int> dropped;
    std::size_t mended = 0;
    for (const auto& group : groups) {
        if (group.size() < 2) continue;
        const Def& target = *group.back();
        const auto at = view.global_at(pos.at(target.name_at));
        // The occurrence at the target's name supplies the group's symbol; if its tail gives
        // another function name, the whole group stays as it was.
        if (!at || engine::fn_tail_name(doc.occurrences(*at).symbol()) != std::string_view(target.name)) continue;
        const std::string symbol = doc.occurrences(*at).symbol();
        // With two stubs and an implementation, i takes 0 and 1 and leaves the target at 2. Only
        // occurrences with the group's symbol go; others starting at the same place stay.
        for (std::size_t i = 0; i + 1 < group.size(); ++i) {
            auto it = view.by_start.find(pos.at(group[i]->name_at));
            if (it == view.by_start.end()) continue;
            for (int o : it->second)
                if (doc.occurrences(o).symbol() == symbol) dropped.insert(o);
        }
        scip::Occurrence& def = *doc.mutable_occurrences(*at);
        // Clears the read bit, sets the definition bit and keeps the rest: 0x8 becomes 0x1.
        def.set_symbol_roles((def.symbol_roles() & ~kReadAccessRole) | kDefinitionRole);
        set_range(def.mutable_enclosing_range(), pos.at(target.start), pos.at(target.end));
        ++mended;
    }
    if (!dropped.empty()) {
        // Moves the survivors in their old order into a new list and swaps it in; the indices in
        // view are stale from here on.
        google::protobuf::RepeatedPtrField<scip::Occurrence> kept;
        auto* occs = doc.mutable_occurrences();
        for (int i = 0; i < occs->size(); ++i)
            if (!dropped.contains(i)) *kept.Add() = std::move(*occs->Mutable(i));
        occs->Swap(&kept);
    }
    return mended;
}

}  // namespace

Completed complete(scip::Index& index, const fs::path& root) {
    Completed done;
    auto* docs = index.mutable_documents();
    const unsigned workers = common::worker_count();
    // The sources are read and parsed on every core, a batch at a time; the index is changed in
    // document order, on this thread.
    constexpr int kBatch = 256;
    std::vector<std::optional<Scanned>> batch;
    for (int first = 0; first < docs->size(); first += kBatch) {
        const int n = std::min(kBatch, docs->size() - first);
        // Each worker writes just its own slot of a vector already at full size, so no lock is
        // needed. With 600 documents the batches hold 256, 256 and 88.
        batch.assign(static_cast<std::size_t>(n), std::nullopt);
        common::parallel_for(static_cast<std::size_t>(n), workers, [&](std::size_t i, unsigned) {
            batch[i] = scan(root, docs->Get(first + static_cast<int>(i)).relative_path());
        });
        for (int i = 0; i < n; ++i)
            if (batch[static_cast<std::size_t>(i)])
                done.overload_groups += mend(*docs->Mutable(first + i), *batch[static_cast<std::size_t>(i)]);
    }
    return done;
}

}  // namespace tessary::py_complete
