#include "graph/graph_db_own_lines.h"

#include <algorithm>
#include <limits>
#include <queue>
#include <string_view>
#include <utility>

#include "core/common_json.h"
#include "core/repo_fs.h"
#include "graph/symbol_parent.h"

namespace tessary::graph_db {

namespace {

using common::Json;
using Range = std::pair<std::int64_t, std::int64_t>;  // (first line, last line)
using Key = std::pair<std::string_view, std::string_view>;  // (symbol, repository-relative path)

// Sorted, with touching and overlapping runs joined.
std::vector<Range> merged(std::vector<Range> ranges) {
    std::sort(ranges.begin(), ranges.end());
    std::vector<Range> out;
    for (const auto& r : ranges) {
        if (!out.empty() && r.first <= out.back().second + 1) out.back().second = std::max(out.back().second, r.second);
        else out.push_back(r);
    }
    return out;
}

// The lines of `from` outside `cut`; both sorted and merged.
std::vector<Range> without(const std::vector<Range>& from, const std::vector<Range>& cut) {
    std::vector<Range> out;
    for (auto [first, last] : from) {
        // The first cut that does not end before the run.
        auto j = std::lower_bound(cut.begin(), cut.end(), first,
                                  [](const Range& c, std::int64_t line) { return c.second < line; });
        for (; j != cut.end() && j->first <= last && first <= last; ++j) {
            if (j->first > first) out.emplace_back(first, j->first - 1);
            first = std::max(first, j->second + 1);
        }
        if (first <= last) out.emplace_back(first, last);
    }
    return out;
}

// A declaration that may lie inside a type's: a node's declaration or a function's span.
struct Inner {
    std::int64_t first, last;
    std::string_view symbol;
};

// The declarations directly inside `outer` of a symbol other than `self`: a method and the
// function nested in it are one cut. `inner` is sorted by first line, the longer first.
std::vector<Range> nested_in(const Range& outer, std::string_view self, const std::vector<Inner>& inner) {
    std::vector<Range> out;
    auto it = std::lower_bound(inner.begin(), inner.end(), outer.first,
                               [](const Inner& x, std::int64_t line) { return x.first < line; });
    while (it != inner.end() && it->first <= outer.second) {
        const bool whole = it->first == outer.first && it->last == outer.second;
        if (it->symbol == self || whole || it->last > outer.second) {
            ++it;
            continue;
        }
        out.emplace_back(it->first, it->last);
        const std::int64_t past = it->last;
        it = std::upper_bound(it, inner.end(), past, [](std::int64_t line, const Inner& x) { return line < x.first; });
    }
    return out;
}

// The blank lines of each file, as sorted runs; read once per file, none for one that cannot be read.
class BlankLines {
public:
    const std::vector<Range>& of(const std::filesystem::path& root, std::string_view rel) {
        auto it = runs_.find(rel);
        if (it != runs_.end()) return it->second;
        std::vector<Range> runs;
        if (auto text = common::read_repo_file(root, std::string(rel), common::kSourceLimit)) {
            std::int64_t line = 1;
            bool blank = true;
            for (const char c : *text) {
                if (c == '\n') {
                    if (blank) {
                        if (!runs.empty() && runs.back().second + 1 == line) runs.back().second = line;
                        else runs.emplace_back(line, line);
                    }
                    ++line;
                    blank = true;
                } else if (c != ' ' && c != '\t' && c != '\r' && c != '\f') {
                    blank = false;
                }
            }
        }
        return runs_.emplace(std::string(rel), std::move(runs)).first->second;
    }

private:
    std::map<std::string, std::vector<Range>, std::less<>> runs_;
};

}  // namespace

DeclarationsByFile declarations(const engine::LoadedIndex& index) {
    DeclarationsByFile out;
    for (const auto& doc : index.index().documents()) {
        std::vector<Declaration>* file = nullptr;
        for (const auto& occ : doc.occurrences()) {
            if ((occ.symbol_roles() & engine::kDefinitionRole) == 0 || engine::is_local(occ.symbol())) continue;
            const auto& enc = occ.enclosing_range();
            if (enc.size() != 3 && enc.size() != 4) continue;
            const std::int64_t first = static_cast<std::int64_t>(enc.Get(0)) + 1;
            const std::int64_t last = static_cast<std::int64_t>(enc.Get(enc.size() == 4 ? 2 : 0)) + 1;
            const std::int64_t line = engine::range_line(occ.range());
            // An extent that does not hold its own name says nothing of the definition.
            if (first < 1 || last < first || line < first || line > last) continue;
            if (file == nullptr) file = &out[doc.relative_path()];
            file->push_back(Declaration{occ.symbol(), line, first, last});
        }
    }
    return out;
}

namespace {

// The first line of a signature scip-typescript documents ("```ts\ninterface Shape\n```"),
// past its code fence.
std::string_view signature_line(std::string_view doc) {
    if (doc.starts_with("```")) {
        const auto nl = doc.find('\n');
        if (nl == std::string_view::npos) return {};
        doc.remove_prefix(nl + 1);
    }
    return doc.substr(0, doc.find('\n'));
}

// A base named by its package path and descriptor, whatever the producer's scheme and package.
bool is_protocol_base(std::string_view symbol) {
    for (std::string_view base : {" typing/Protocol#", " typing_extensions/Protocol#", " `typing`/Protocol#",
                                  " `typing_extensions`/Protocol#"})
        if (symbol.ends_with(base)) return true;
    return false;
}

// A declaration file holds no body, nor does anything inside an interface or a type alias (a
// method signature, a property of a function type made a method, a method of an object type):
// no code of the repository runs as such a function. A Python protocol's methods are not among
// them: they have bodies, which a class that names the protocol among its bases inherits. A
// class's member without a span is a property of a function type made a method: its value is
// assigned elsewhere, so it has no code of its own either. So is a method without a span that a
// parameter, a property or a variable holds, or a type literal (`f(m: { reset(): void })`,
// `opts: { onChange?: () => void }`, `declare const held: { vf(): void }`): a member of a type
// written in place, wherever it stands; an object literal's method has its body's span.
bool bodyless(std::string_view symbol, std::string_view rel, const TypeKinds& kinds, bool has_span) {
    if (!engine::js_ts_path(rel)) return false;
    if (rel.ends_with(".d.ts") || rel.ends_with(".d.mts") || rel.ends_with(".d.cts")) return true;
    if (!has_span && literal_holder(symbol, rel)) return true;
    const auto owner = nearest_type_symbol(symbol);
    return owner && (kinds.contains(*owner) || !has_span);
}

}  // namespace

TypeKinds uncallable_types(const engine::LoadedIndex& index) {
    TypeKinds out;
    for (const auto& doc : index.index().documents()) {
        for (const auto& info : doc.symbols()) {
            if (!info.symbol().ends_with('#')) continue;
            if (info.documentation_size() > 0) {
                const std::string_view line = signature_line(info.documentation(0));
                if (line.starts_with("interface ")) {
                    out.emplace(info.symbol(), "Interface");
                    continue;
                }
                if (line.starts_with("type ")) {
                    out.emplace(info.symbol(), "TypeAlias");
                    continue;
                }
            }
            // A Python class that names Protocol among its bases is a protocol: an interface.
            for (const auto& rel : info.relationships())
                if (is_protocol_base(rel.symbol())) {
                    out.emplace(info.symbol(), "Interface");
                    break;
                }
        }
    }
    return out;
}

NodeLines node_lines(const std::filesystem::path& root, const std::vector<DefRow>& defs,
                     const engine::SpansByFile& spans, const DeclarationsByFile& decls, const engine::FnValues& values,
                     const TypeKinds& kinds) {
    NodeLines out;
    out.last_line.resize(defs.size());
    out.extra.resize(defs.size());

    struct Group {
        std::vector<std::size_t> defs;
        std::vector<Range> spans;  // a function's spans, a type's declarations
        std::vector<Range> decls;  // every declaration of the symbol, decorators included
        bool type = false;
    };
    std::map<Key, Group> groups;
    for (std::size_t i = 0; i < defs.size(); ++i) {
        out.last_line[i] = defs[i].line;
        groups[{defs[i].symbol, defs[i].rel_path}].defs.push_back(i);
    }
    for (auto& [key, g] : groups) g.type = node_kind(key.first, values) == "Type";

    // What may lie inside a type, by file: the declarations of nodes and the spans of functions.
    std::map<std::string_view, std::vector<Inner>> inner;
    for (const auto& [file, list] : spans)
        for (const auto& span : list) {
            if (auto it = groups.find(Key(span.symbol, span.rel_path)); it != groups.end() && !it->second.type)
                it->second.spans.emplace_back(span.start_line, span.end_line);
            inner[span.rel_path].push_back(Inner{span.start_line, span.end_line, span.symbol});
        }
    for (const auto& [file, list] : decls)
        for (const auto& d : list) {
            auto it = groups.find(Key(d.symbol, file));
            if (it == groups.end()) continue;
            it->second.decls.emplace_back(d.first, d.last);
            if (it->second.type) it->second.spans.emplace_back(d.first, d.last);
            inner[file].push_back(Inner{d.first, d.last, d.symbol});
        }
    for (auto& [file, list] : inner)
        std::sort(list.begin(), list.end(), [](const Inner& a, const Inner& b) {
            return a.first != b.first ? a.first < b.first : a.last > b.last;
        });

    BlankLines blanks;
    for (auto& [key, g] : groups) {
        // The last line of each definition: the end of the span that holds its line, so that an
        // edit anywhere in a body lies inside the node; the definition line itself where none
        // does. Of several spans around the line (a redefinition), the one that ends first; and
        // a function with several bodies in the file (a property's accessors, a def in each
        // branch of an `if`) spans them all. One sweep per symbol and file.
        if (!g.spans.empty()) {
            std::sort(g.spans.begin(), g.spans.end());
            std::vector<std::size_t> by_line = g.defs;
            std::stable_sort(by_line.begin(), by_line.end(),
                             [&](std::size_t a, std::size_t b) { return defs[a].line < defs[b].line; });
            std::priority_queue<std::int64_t, std::vector<std::int64_t>, std::greater<>> ends;
            std::vector<std::int64_t> later_end(g.spans.size() + 1, std::numeric_limits<std::int64_t>::min());
            for (std::size_t k = g.spans.size(); k-- > 0;) later_end[k] = std::max(later_end[k + 1], g.spans[k].second);
            std::size_t next = 0;
            for (const std::size_t i : by_line) {
                const std::int64_t line = defs[i].line;
                ++out.steps;
                for (; next < g.spans.size() && g.spans[next].first <= line; ++out.steps) ends.push(g.spans[next++].second);
                for (; !ends.empty() && ends.top() < line; ++out.steps) ends.pop();
                if (!ends.empty()) out.last_line[i] = ends.top();
                out.last_line[i] = std::max(out.last_line[i], later_end[next]);
            }
        }

        // The lines the node owns: each of its definitions, bodies and declarations (a decorator
        // is its definition's line), a type's without the declarations nested in it.
        std::vector<Range> own = g.spans;
        own.insert(own.end(), g.decls.begin(), g.decls.end());
        own = merged(std::move(own));
        if (g.type) {
            const auto it = inner.find(key.second);
            std::vector<Range> cut;
            if (it != inner.end())
                for (const auto& r : own)
                    for (const auto& c : nested_in(r, key.first, it->second)) cut.push_back(c);
            own = without(own, merged(std::move(cut)));
            // A blank line between members is no line of the type: adding a method with the
            // blank line before it changes the method alone.
            own = without(own, blanks.of(root, key.second));
        }
        for (const std::size_t i : g.defs) own.emplace_back(defs[i].line, defs[i].line);
        own = merged(std::move(own));

        std::size_t node = g.defs.front();
        for (const std::size_t i : g.defs)
            if (defs[i].line < defs[node].line) node = i;
        const auto kind = g.type ? kinds.find(key.first) : kinds.end();
        const bool signature = !g.type && bodyless(key.first, key.second, kinds, !g.spans.empty());
        const bool whole = own.size() == 1 && own.front() == Range{defs[node].line, out.last_line[node]};
        if (whole && kind == kinds.end() && !signature) continue;
        // Held, and joined without copies: a tree cut short where memory ran out goes without it.
        common::HeldJson extra = Json::object();
        extra["producer"] = "graph_db";
        if (kind != kinds.end()) extra["scip_kind"] = kind->second;
        if (signature) extra["bodyless"] = true;
        if (!whole) {
            common::HeldJson bodies = Json::array();
            for (const auto& [a, b] : own) {
                common::HeldJson body = Json::array({a, b});
                bodies.push_back(std::move(body));
            }
            common::put_json(extra, "bodies", bodies);
        }
        out.extra[node] = extra.dump();
    }
    return out;
}

}  // namespace tessary::graph_db
