// Symbol queries over a loaded index: each one a single pass over documents and occurrences.
#include <fmt/format.h>

#include "core/common.h"
#include "index/engine/engine.h"

namespace tessary::engine {

namespace {

// True when the character ending at byte offset `end` is an identifier character.
bool ident_before(std::string_view text, std::size_t end) { return !ident_run_before(text, end).empty(); }

// The method name must match first; then the class may appear as "[A]" anywhere, as a type "A#",
// or as a term "A." directly holding the method. For the query A.run, "pkg/A#run()." passes at
// "A#", since the slash before it is no identifier character, while "pkg/MyA#run()." fails.
bool qualified_match(std::string_view symbol, const Query::Qualified& q) {
    if (!name_pat_match(symbol, q.method)) return false;
    if (symbol.find(fmt::format("[{}]", q.class_text)) != std::string_view::npos) return true;
    // The owner is a type, or the object a method of a literal belongs to ("factories.box().").
    for (const char suffix : {'#', '.'}) {
        const std::string owner = q.class_text + suffix;
        // A rejected hit does not end the search, because the same owner text may occur again
        // later in the symbol as a whole name.
        for (std::size_t pos = symbol.find(owner); pos != std::string_view::npos;
             pos = symbol.find(owner, pos + owner.size())) {
            // A nested type (Outer#Inner#) is not found by its inner name.
            if (pos > 0 && (symbol[pos - 1] == '#' || ident_before(symbol, pos))) continue;
            if (suffix == '#') return true;
            // A term owner holds the method itself: nothing stands between them.
            const std::string_view rest = symbol.substr(pos + owner.size());
            // For "factories.box()." the rest is "box().", whose first separator is its final dot,
            // so it matches. For owner "a." in "a.b.box()." the rest is "b.box().", whose first
            // dot comes earlier, so it does not.
            if (fn_tail_name(rest) == fn_tail_name(symbol) && rest.find_first_of("/#.") == rest.size() - 1) return true;
        }
    }
    return false;
}

// A class's field "<class>#<name>." (the name plain or between grave accents), for the fields
// that hold functions.
bool class_field_match(std::string_view symbol, const Query::Qualified& q) {
    // One trailing line feed is ignored, as in name_pat_match, so that the suffix tests see the
    // real end of the symbol.
    if (!symbol.empty() && symbol.back() == '\n') symbol.remove_suffix(1);
    if (term_tail_name(symbol) != q.method) return false;
    // Grave accents inside the name are doubled and the whole is wrapped in a pair: a`b becomes
    // `a``b`.
    std::string escaped = "`";
    for (char c : q.method) escaped.append(c == '`' ? 2 : 1, c);
    escaped += '`';
    for (const std::string& field : {q.class_text + "#" + q.method + ".", q.class_text + "#" + escaped + "."}) {
        if (!symbol.ends_with(field)) continue;
        // What stands before the class decides: for A.go, "pkg/A#go." passes, but "pkg/MyA#go."
        // holds only the end of a longer name and "Outer#A#go." names a nested type.
        const std::size_t pos = symbol.size() - field.size();
        if (pos == 0 || (symbol[pos - 1] != '#' && !ident_before(symbol, pos))) return true;
    }
    return false;
}

}  // namespace

// Covers symbols that end in a term name rather than a call, which matches_query may refuse;
// find_defs asks here only after such a refusal. A match says nothing yet about whether the value
// is a function.
bool names_value(std::string_view symbol, const Query& query) {
    if (const auto* q = std::get_if<Query::Qualified>(&query.form)) return class_field_match(symbol, *q);
    return term_tail_name(symbol) == std::get<Query::Bare>(query.form).name;
}

// The split is at the last dot, so "a.B.run" gives class text "a.B" and method "run". Text without
// a dot is a bare name; a dot at either end leaves that half empty.
Query Query::parse(std::string_view text) {
    auto dot = text.rfind('.');
    if (dot == std::string_view::npos) return Query{Bare{std::string(text)}};
    return Query{Qualified{std::string(text.substr(0, dot)), std::string(text.substr(dot + 1))}};
}

// The symbol must end in "().", preceded by the name as a whole identifier: "run" matches
// "A#run()." but not "A#rerun().", and "A#run(+1)." is refused by its ending. An empty name passes
// only if no identifier character stands before the parentheses.
bool name_pat_match(std::string_view symbol, std::string_view name) {
    if (!symbol.empty() && symbol.back() == '\n') symbol.remove_suffix(1);
    constexpr std::string_view kCall = "().";
    if (!symbol.ends_with(kCall)) return false;
    // An escaped name is compared as the function-name rule reads it.
    if (!name.empty() && symbol.ends_with("`().")) return fn_tail_name(symbol) == name;
    std::string_view head = symbol.substr(0, symbol.size() - kCall.size());
    if (!head.ends_with(name)) return false;
    const std::size_t start = head.size() - name.size();
    return start == 0 || !ident_before(symbol, start);
}

// A bare name may also mean a class, but only when the symbol has the Python face or the path is
// JavaScript or TypeScript. Without a path, only the Python test can admit a class.
bool matches_query(std::string_view symbol, std::optional<std::string_view> rel_path, const Query& query) {
    if (const auto* q = std::get_if<Query::Qualified>(&query.form)) return qualified_match(symbol, *q);
    const auto& name = std::get<Query::Bare>(query.form).name;
    if (name_pat_match(symbol, name)) return true;
    // The class tail is compared before the faces: the path's language costs a copy of the path,
    // and find_defs runs this for every definition in the index.
    auto cls = class_tail_name(symbol);
    if (!cls || *cls != name) return false;
    return python_face(symbol) || (rel_path && js_ts_path(*rel_path));
}

// A line of zero or less means unknown and prints as "?", which is how the -1 from range_line
// shows up in a location.
std::string line_location(std::string_view rel_path, std::int64_t line) {
    return line > 0 ? fmt::format("{}:{}", rel_path, line) : fmt::format("{}:?", rel_path);
}

std::int64_t range_line(const google::protobuf::RepeatedField<std::int32_t>& range) {
    return range.size() >= 2 ? static_cast<std::int64_t>(range.Get(0)) + 1 : -1;
}

// Columns stay zero-based, matching the columns in FnSpan; -1 tells span_holds that the column is
// unknown.
std::int64_t range_column(const google::protobuf::RepeatedField<std::int32_t>& range) {
    return range.size() >= 2 ? static_cast<std::int64_t>(range.Get(1)) : -1;
}

std::string location_text(std::string_view rel_path, const google::protobuf::RepeatedField<std::int32_t>& range) {
    return line_location(rel_path, range_line(range));
}

// Symbols accepted by matches_query are recorded at once with each of their locations. JavaScript
// and TypeScript variables that merely bear the name are set aside, since a later document may
// still show that one is a function.
DefsMap find_defs(const LoadedIndex& index, const Query& query) {
    DefsMap defs;
    // A variable of the queried name is a function once one of its definitions says so; its
    // locations wait until the scan is over.
    const auto* bare = std::get_if<Query::Bare>(&query.form);
    struct Variable {
        bool function = false;
        std::vector<std::string> locations;
    };
    // The keys are views into the index's own strings, so they hold only while the index is alive
    // and unchanged, which covers this scan.
    std::map<std::string_view, Variable> variables;
    for (const auto& doc : index.index().documents()) {
        const std::string_view path = doc.relative_path();
        for (const auto& occ : doc.occurrences()) {
            if ((occ.symbol_roles() & kDefinitionRole) == 0) continue;
            const std::string_view symbol = occ.symbol();
            if (!matches_query(symbol, path, query)) {
                if (!names_value(symbol, query) || !js_ts_path(path)) continue;
                auto& v = variables[symbol];
                // One function-valued definition is enough for the symbol, and locations collected
                // before it was seen are kept as well.
                v.function = v.function || fn_value_def(symbol, path, occ.enclosing_range_size());
                v.locations.push_back(location_text(path, occ.range()));
                continue;
            }
            auto it = defs.find(symbol);
            if (it == defs.end()) it = defs.emplace(std::string(symbol), std::vector<std::string>{}).first;
            it->second.push_back(location_text(path, occ.range()));
        }
    }
    // If defs is still empty after this loop, no variable was a function and no list has been
    // moved from, so the fallback for bare names can still move them all. Qualified queries get no
    // fallback.
    for (auto& [symbol, v] : variables)
        if (v.function) defs.emplace(std::string(symbol), std::move(v.locations));
    // A name that only plain values bear (an exported const holding an object) is still defined:
    // they answer when nothing callable of that name does.
    if (defs.empty() && bare)
        for (auto& [symbol, v] : variables) defs.emplace(std::string(symbol), std::move(v.locations));
    return defs;
}

// Maps each constructor symbol back to the class symbol it was derived from, so that a use of the
// constructor can be credited to the class. Symbols without a constructor add nothing, and if two
// gave the same one, the first would stay.
std::map<std::string, std::string, std::less<>> constructor_aliases(const SymbolSet& symbols) {
    std::map<std::string, std::string, std::less<>> out;
    for (const auto& s : symbols)
        if (auto ctor = constructor_symbol(s)) out.emplace(std::move(*ctor), s);
    return out;
}

// Each requested symbol starts with an empty list, so one without references still has an entry.
// This also makes the unchecked find on an alias valid, as its target comes from the same set. If
// a class and its constructor are both requested, a constructor use is listed under both.
RefsMap find_refs(const LoadedIndex& index, const SymbolSet& symbols) {
    RefsMap refs;
    for (const auto& s : symbols) refs.emplace(s, std::vector<std::string>{});
    if (symbols.empty()) return refs;
    const auto ctors = constructor_aliases(symbols);
    for (const auto& doc : index.index().documents()) {
        const std::string_view path = doc.relative_path();
        for (const auto& occ : doc.occurrences()) {
            if ((occ.symbol_roles() & kDefinitionRole) != 0) continue;
            const std::string_view symbol = occ.symbol();
            if (auto it = refs.find(symbol); it != refs.end()) it->second.push_back(location_text(path, occ.range()));
            if (ctors.empty()) continue;
            if (auto c = ctors.find(symbol); c != ctors.end())
                refs.find(c->second)->second.push_back(location_text(path, occ.range()));
        }
    }
    return refs;
}

// Selects occurrences as find_refs does, but yields a flat list in scan order with line and column
// as numbers. Each occurrence gives at most one row: with a class and its constructor both
// requested, a constructor use is a row of the constructor alone, where find_refs lists it twice.
std::vector<scip_edges::EdgeRow> refs_rows(const LoadedIndex& index, const SymbolSet& symbols) {
    std::vector<scip_edges::EdgeRow> rows;
    if (symbols.empty()) return rows;
    const auto ctors = constructor_aliases(symbols);
    for (const auto& doc : index.index().documents()) {
        for (const auto& occ : doc.occurrences()) {
            if ((occ.symbol_roles() & kDefinitionRole) != 0) continue;
            const std::string_view symbol = occ.symbol();
            // A constructor that was asked for itself keeps its rows; they are not repeated for its class.
            if (auto it = symbols.find(symbol); it != symbols.end()) {
                rows.push_back(scip_edges::EdgeRow{*it, doc.relative_path(), range_line(occ.range()), range_column(occ.range())});
                continue;
            }
            if (ctors.empty()) continue;
            if (auto c = ctors.find(symbol); c != ctors.end())
                rows.push_back(
                    scip_edges::EdgeRow{c->second, doc.relative_path(), range_line(occ.range()), range_column(occ.range())});
        }
    }
    return rows;
}

// A symbol enters the result as soon as one of its definitions passes fn_value_def; later
// definitions that fail do not remove it.
FnValues fn_values(const LoadedIndex& index) {
    FnValues out;
    for (const auto& doc : index.index().documents()) {
        for (const auto& occ : doc.occurrences()) {
            if ((occ.symbol_roles() & kDefinitionRole) == 0) continue;
            if (fn_value_def(occ.symbol(), doc.relative_path(), occ.enclosing_range_size())) out.insert(occ.symbol());
        }
    }
    return out;
}

// Recovers the function values from spans made by fn_spans, without the index. That scan admits a
// definition by its function name or by fn_value_def, so a span without a function name must have
// come in by the second test. Values whose definitions gave no span are absent.
FnValues fn_values(const SpansByFile& spans) {
    FnValues out;
    for (const auto& [file, list] : spans)
        for (const auto& span : list)
            if (!fn_tail_name(span.symbol)) out.insert(span.symbol);
    return out;
}

// Collects the source extent of function definitions by file, with lines from one and columns from
// zero. Definitions without an enclosing range are skipped silently, and those with an unexpected
// number of elements with a warning. Only kept spans use up a seq, which runs on across documents
// and serves as the last tie-break in narrower.
FnSpans fn_spans(const LoadedIndex& index) {
    FnSpans out;
    std::int64_t seq = 0;
    for (const auto& doc : index.index().documents()) {
        std::vector<FnSpan>* file_spans = nullptr;
        for (const auto& occ : doc.occurrences()) {
            if ((occ.symbol_roles() & kDefinitionRole) == 0) continue;
            if (!fn_tail_name(occ.symbol()) &&
                !fn_value_def(occ.symbol(), doc.relative_path(), occ.enclosing_range_size()))
                continue;
            const auto& enc = occ.enclosing_range();
            if (enc.empty()) continue;
            std::int64_t start = 0, end = 0, start_col = 0, end_col = 0;
            if (enc.size() == 4) {
                start = static_cast<std::int64_t>(enc.Get(0)) + 1;
                start_col = enc.Get(1);
                end = static_cast<std::int64_t>(enc.Get(2)) + 1;
                end_col = enc.Get(3);
            } else if (enc.size() == 3) {
                start = end = static_cast<std::int64_t>(enc.Get(0)) + 1;
                start_col = enc.Get(1);
                end_col = enc.Get(2);
            } else {
                out.warnings.push_back(fmt::format("[WARN] fn span enc 元素數 {}（預期 4 或 3）——跳過：{}\n",
                                                   enc.size(), common::terminal_safe(occ.symbol())));
                continue;
            }
            // A decorator lies inside the decorated definition's range but runs in the scope
            // around it: the span begins at the definition's own line.
            if (const std::int64_t def_line = range_line(occ.range()); def_line > start && def_line <= end) {
                start = def_line;
                start_col = 0;
            }
            // The lookup waits for the first kept span, so a document without any gets no entry in
            // by_file; documents with the same path share one list.
            if (file_spans == nullptr) file_spans = &out.by_file[doc.relative_path()];
            file_spans->push_back(FnSpan{seq++, occ.symbol(), doc.relative_path(), start, end, start_col, end_col});
        }
    }
    return out;
}

bool span_holds(const FnSpan& span, std::int64_t line, std::int64_t column) {
    if (line < span.start_line || line > span.end_line) return false;
    if (column < 0) return true;
    if (line == span.start_line && column < span.start_col) return false;
    return line != span.end_line || column < span.end_col;
}

// Fewer lines win first. With equal line counts and the same start line, a later start column
// wins, then an earlier end column: 10 to 30 is narrower than 0 to 40. What is still tied goes to
// the lower seq, so the choice is deterministic.
bool narrower(const FnSpan& a, const FnSpan& b, bool by_column) {
    const std::int64_t wa = a.end_line - a.start_line, wb = b.end_line - b.start_line;
    if (wa != wb) return wa < wb;
    // On the same lines the columns tell an inner function from the one around it.
    if (by_column && a.start_line == b.start_line) {
        if (a.start_col != b.start_col) return a.start_col > b.start_col;
        if (a.end_col != b.end_col) return a.end_col < b.end_col;
    }
    return a.seq < b.seq;
}

// Checks each span of the file and keeps the narrowest that holds the position, which is the
// innermost function when spans nest. Columns take part in the comparison only if the caller knows
// one. The result points into spans and must not outlive it; null means no such file or no span
// around the position.
const FnSpan* enclosing_span(const SpansByFile& spans, std::string_view rel_path, std::int64_t line, std::int64_t column) {
    auto file = spans.find(rel_path);
    if (file == spans.end()) return nullptr;
    const FnSpan* best = nullptr;
    for (const auto& span : file->second)
        if (span_holds(span, line, column) && (best == nullptr || narrower(span, *best, column >= 0))) best = &span;
    return best;
}

// Without definitions the text ends after the warning and no_def is set, so the caller can tell
// this from a definition with no references. Otherwise each symbol gets its definitions, its
// reference count and a sample of the sites.
QueryReport report(const DefsMap& defs, const RefsMap& refs, std::optional<std::string_view> header,
                   std::string_view query_text) {
    QueryReport r;
    if (header) {
        r.text.append(*header);
        r.text.push_back('\n');
    }
    if (defs.empty()) {
        r.text += fmt::format("[WARN] 查無 DEF：{}\n", query_text);
        r.no_def = true;
        return r;
    }
    // A named empty list lets the choice below bind a reference in both cases, without copying the
    // reference list.
    static const std::vector<std::string> kNone;
    // Names and paths come from the index, and so from the repository's files.
    using common::terminal_safe;
    for (const auto& [symbol, locations] : defs) {
        r.text += fmt::format("[OK] {}\n", terminal_safe(tail(symbol)));
        for (const auto& loc : locations) r.text += fmt::format("  DEF  {}\n", terminal_safe(loc));
        auto it = refs.find(symbol);
        const auto& sites = it == refs.end() ? kNone : it->second;
        r.text += fmt::format("  refs: {} 處（跨檔）\n", sites.size());
        for (std::size_t i = 0; i < sites.size() && i < 6; ++i) r.text += fmt::format("    {}\n", terminal_safe(sites[i]));
        // The closing figure is the total, not the remainder: nine sites print six lines and then
        // a count of 9.
        if (sites.size() > 6) r.text += fmt::format("    ...共 {} 處\n", sites.size());
    }
    return r;
}

}  // namespace tessary::engine
