// Facts about a hazard target: its class in graph.db or on disk, and what its source says of it.

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "audit/hazard.h"
#include "core/common.h"
#include "core/fsutil.h"
#include "core/process.h"
#include "core/repo_fs.h"
#include "core/ts_grammars.h"
#include "core/unicode.h"
#include "graph/graph_db.h"
#include "index/engine/engine.h"
#include "syntax/py_calls.h"

namespace tessary::hazard {

namespace fs = std::filesystem;

namespace {

// The null test comes first because a lookup through field() can give a null node. Callers can
// therefore chain is(field(...), ...) without testing for a missing child themselves.
bool is(TSNode n, std::string_view type) { return !ts_node_is_null(n) && type == ts_node_type(n); }
TSNode field(TSNode n, std::string_view name) {
    return ts_node_child_by_field_name(n, name.data(), static_cast<std::uint32_t>(name.size()));
}

// Peels nested parentheses one layer at a time, so (("x")) ends at the string node. A wrapper with
// more than one named child is returned as it stands.
TSNode unparen(TSNode n) {
    while (is(n, "parenthesized_expression") && ts_node_named_child_count(n) == 1) n = ts_node_named_child(n, 0);
    return n;
}

// Encodes one code point in one to four bytes: U+00E9 takes the two-byte branch and gives 0xC3
// (0xC0 | 3) and 0xA9 (0x80 | 0x29). There is no upper range check here, so a caller must not pass
// a value above 0x10FFFF; the hex escapes in decode_literal check that before calling.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // a lone surrogate has no UTF-8 form
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Answers -1 for a character that is no hex digit, which decode_literal takes as a malformed
// escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Only Text contributes to a value; string_value gives up on the whole expression at the first
// piece of another sort. Invalid covers a token too short for its quotes and a malformed escape.
enum class Piece { Text, Bytes, Formatted, Invalid };

// The value of one string literal token (prefix, quotes, body), with the newline forms of the
// source folded to "\n" as the Python tokenizer does.
Piece decode_literal(std::string_view token, std::string& out) {
    std::size_t p = 0;
    bool raw = false, bytes = false, formatted = false;
    while (p < token.size() && token[p] != '"' && token[p] != '\'') {
        // Setting bit 0x20 lowercases an ASCII letter, so R"..." and r"..." take the same path, as
        // do mixed prefixes such as Rb.
        const char c = static_cast<char>(token[p] | 0x20);
        if (c == 'r') raw = true;
        else if (c == 'b') bytes = true;
        else if (c == 'f' || c == 't') formatted = true;
        ++p;
    }
    if (formatted) return Piece::Formatted;
    if (bytes) return Piece::Bytes;
    // The triple quote has to be tested first. An empty literal "" does not start with three
    // quotes, so it gets width 1 and an empty body.
    const std::size_t quote = (token.substr(p).starts_with("\"\"\"") || token.substr(p).starts_with("'''")) ? 3 : 1;
    // Guards the subtraction on the next line: with fewer characters than the prefix and both
    // quote runs need, the unsigned length would wrap around.
    if (token.size() < p + 2 * quote) return Piece::Invalid;
    std::string_view body = token.substr(p + quote, token.size() - p - 2 * quote);
    std::string folded;
    folded.reserve(body.size());
    for (std::size_t i = 0; i < body.size(); ++i) {
        // A CR followed by LF gives one newline and a lone CR gives one too. Folding happens
        // before the escapes are read, so a backslash before CRLF reaches the line-continuation
        // case as a single '\n'.
        if (body[i] == '\r') {
            folded += '\n';
            if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
        } else {
            folded += body[i];
        }
    }
    // Raw literals leave here with their backslashes intact, but only after the newline folding,
    // which applies to them as well.
    if (raw) {
        out += folded;
        return Piece::Text;
    }
    const std::string_view s = folded;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A backslash that is the very last character has nothing to escape and is copied as it
        // is, which also keeps the read of s[++i] in range.
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        const char e = s[++i];
        switch (e) {
            // A backslash at the end of a source line joins it to the next, so neither character
            // reaches the value.
            case '\n': break;
            case '\\': out += '\\'; break;
            case '\'': out += '\''; break;
            case '"': out += '"'; break;
            case 'a': out += '\a'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'v': out += '\v'; break;
            case 'x':
            case 'u':
            case 'U': {
                const std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
                // Here i stands on the letter and the digits occupy i+1 to i+digits, so the last
                // index must stay below the size. For \x41, i is 1 and the size 4: 1+2 is 3, which
                // fits, and the loop yields 0x41, "A".
                if (i + digits >= s.size()) return Piece::Invalid;
                std::uint32_t cp = 0;
                for (std::size_t k = 1; k <= digits; ++k) {
                    const int h = hex_value(s[i + k]);
                    if (h < 0) return Piece::Invalid;
                    cp = cp * 16 + static_cast<std::uint32_t>(h);
                }
                // Eight hex digits just fill 32 bits, so cp cannot have wrapped by now, but \U can
                // still spell a number beyond the Unicode range, for which append_utf8 has no
                // form.
                if (cp > 0x10FFFF) return Piece::Invalid;
                append_utf8(out, cp);
                i += digits;
                break;
            }
            case 'N': {
                if (i + 1 >= s.size() || s[i + 1] != '{') return Piece::Invalid;
                const std::size_t close = s.find('}', i + 2);
                if (close == std::string_view::npos) return Piece::Invalid;
                const std::string name(s.substr(i + 2, close - i - 2));
                const auto cp = common::unicode_char_from_name(name);
                if (!cp || name.empty()) return Piece::Invalid;
                append_utf8(out, static_cast<std::uint32_t>(*cp));
                // Leaves i on the closing brace; the loop's own increment then steps past it.
                i = close;
                break;
            }
            default:
                if (e >= '0' && e <= '7') {
                    std::uint32_t cp = 0;
                    std::size_t k = 0;
                    // Takes at most three octal digits, starting with e itself: \101 gives 1*64 +
                    // 0*8 + 1 = 65, "A". In \08 the 8 ends the number and is copied as ordinary
                    // text.
                    while (k < 3 && i + k < s.size() && s[i + k] >= '0' && s[i + k] <= '7') {
                        cp = cp * 8 + static_cast<std::uint32_t>(s[i + k] - '0');
                        ++k;
                    }
                    append_utf8(out, cp);
                    // One less than the digits read, because the loop increment accounts for the
                    // last one.
                    i += k - 1;
                } else {
                    // Python keeps an unknown escape as written.
                    out += '\\';
                    out += e;
                }
        }
    }
    return Piece::Text;
}

// The value of a string expression: one literal or implicitly joined literals; nothing for
// bytes, f-strings and anything else.
std::optional<std::string> string_value(TSNode n, std::string_view src) {
    n = unparen(n);
    std::vector<TSNode> pieces;
    if (is(n, "string")) {
        pieces.push_back(n);
    } else if (is(n, "concatenated_string")) {
        common::for_each_named_child(n, [&](TSNode k) {
            if (is(k, "string")) pieces.push_back(k);
        });
    } else {
        return std::nullopt;
    }
    std::string out;
    // All pieces append to the same buffer, so "a" "b" gives "ab". A failing piece may already
    // have written part of its text; returning nothing discards that along with the earlier
    // pieces.
    for (TSNode piece : pieces)
        if (decode_literal(py_calls::node_text(piece, src), out) != Piece::Text) return std::nullopt;
    return out;
}

// A plain name or an attribute chain on a plain name, as dotted text.
std::optional<std::string> dotted(TSNode n, std::string_view src) {
    // The walk runs from the outermost attribute inwards, so a.b.C is collected as C, b, a and
    // joined in reverse. A chain that rests on a call or a subscript has no plain name at its root
    // and yields nothing.
    std::vector<std::string_view> parts;
    n = unparen(n);
    while (is(n, "attribute")) {
        TSNode attr = field(n, "attribute");
        if (!is(attr, "identifier")) return std::nullopt;
        parts.push_back(py_calls::node_text(attr, src));
        n = unparen(field(n, "object"));
    }
    if (!is(n, "identifier")) return std::nullopt;
    parts.push_back(py_calls::node_text(n, src));
    std::string out;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (!out.empty()) out += '.';
        out += *it;
    }
    return out;
}

// Pushes the statement lists nested directly in a statement, so find_class can look inside
// functions, classes, if, try, with, loops and match. Clauses such as else or except are not
// blocks themselves, so the function recurses into them to reach their block. Deeper levels are
// left for when the pushed block is scanned.
void push_blocks(TSNode stmt, std::vector<TSNode>& stack) {
    static constexpr std::string_view kClauses[] = {"elif_clause",  "else_clause",    "except_clause",
                                                    "except_group_clause", "finally_clause", "case_clause"};
    common::for_each_named_child(stmt, [&](TSNode k) {
        const std::string_view type = ts_node_type(k);
        if (type == "block") {
            if (is(stmt, "match_statement")) {
                push_blocks(k, stack);  // the cases sit in the match body
            } else {
                stack.push_back(k);
            }
        } else if (std::find(std::begin(kClauses), std::end(kClauses), type) != std::end(kClauses)) {
            push_blocks(k, stack);
        }
    });
}

// Scans a whole statement list before any block nested in it, so a class at module level wins over
// one of the same name inside a function or another class. The pending blocks form a stack, so the
// block pushed last is searched first.
std::optional<TSNode> find_class(TSNode module, std::string_view name, std::string_view src) {
    std::vector<TSNode> stack{module};
    while (!stack.empty()) {
        TSNode list = stack.back();
        stack.pop_back();
        std::optional<TSNode> found;
        common::for_each_named_child(list, [&](TSNode stmt) {
            // Unwraps a decorated class, so the node handed back is the class_definition itself,
            // on which parse_symbol_facts looks up superclasses and body.
            TSNode def = is(stmt, "decorated_definition") ? field(stmt, "definition") : stmt;
            if (is(def, "class_definition") && py_calls::node_text(field(def, "name"), src) == name) found = def;
            else push_blocks(def, stack);
            return !found;
        });
        if (found) return found;
    }
    return std::nullopt;
}

// Turns a repository path into dotted form: pkg/sub/a.py becomes pkg.sub.a. A package's __init__
// stays as the last part.
std::string module_of_file(std::string_view rel) {
    std::string m(rel);
    while (m.ends_with(".py")) m.resize(m.size() - 3);
    std::replace(m.begin(), m.end(), '/', '.');
    return m;
}

// A repository file named by the graph or by rg, read beneath the root: a link leading out of
// the repository reads as nothing.
std::string read_source(const fs::path& root, const std::string& rel) {
    // An unreadable file becomes empty text, as does one that is not valid UTF-8. In such a text
    // parse_symbol_facts finds no class, so its answer keeps found false instead of raising an
    // error.
    auto bytes = common::read_repo_file(root, fs::path(rel), common::kSourceLimit);
    if (!bytes) return {};
    // Python refuses to decode such a file as source text.
    if (common::lossy_utf8(*bytes) != *bytes) return {};
    return std::move(*bytes);
}

// Line numbers without headings give each match the form path:line:text, on which line_path
// depends. The type filters limit the search to Python, YAML, JSON and TOML files.
const std::vector<std::string>& fixed_args() {
    static const std::vector<std::string> args{"-n", "--no-heading", "-t", "py", "-t", "yaml", "-t", "json", "-t", "toml"};
    return args;
}

// The caller's arguments come before the path, so a bare pattern among them is the first
// positional argument, as rg expects. Naming "." explicitly keeps rg from reading standard input,
// and it is why output paths start with "./". The exclusions stand last because, when several
// globs match, rg lets the later one win.
std::vector<std::string> rg_command(const std::vector<std::string>& extra) {
    std::vector<std::string> args = fixed_args();
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(".");
    for (const char* glob : {"!.venv/**", "!stubs/**", "!dorwick/**", "!.agent-tmp/**", "!.tessary/**"}) {
        args.push_back("-g");
        args.push_back(glob);
    }
    return args;
}

}  // namespace

// For "pkg/a.py::C.m" this is "C.m", and for "a::b::c" it is "b". The result is a view into the
// argument and must not outlive it.
std::string_view symbol_tail(std::string_view symbol) {
    const auto sep = symbol.find("::");
    if (sep == std::string_view::npos) return symbol;
    std::string_view rest = symbol.substr(sep + 2);
    return rest.substr(0, rest.find("::"));
}

// Cuts at the first dot of the tail: "C.m" gives "m", while a bare class or function name gives
// nothing.
std::optional<std::string> method_name(std::string_view symbol) {
    const std::string_view tail = symbol_tail(symbol);
    const auto dot = tail.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    return std::string(tail.substr(dot + 1));
}

// Every early return hands back facts holding only the name, with found false, so a caller cannot
// tell a missing class from a source that failed to parse. Nothing is read from a tree with syntax
// errors, even if the class itself looks whole.
SymbolFacts parse_symbol_facts(std::string_view source, std::string_view class_name) {
    SymbolFacts facts;
    facts.name = std::string(class_name);
    // Node offsets refer to this normalized copy, so all later text lookups must use it and not
    // source.
    const std::string text = py_calls::lone_cr_as_lf(source);
    const auto tree = py_calls::parse_python(text);
    if (!tree) return facts;
    const TSNode root = tree.root();
    if (ts_node_has_error(root)) return facts;
    const auto cls = find_class(root, class_name, text);
    if (!cls) return facts;
    SymbolFacts found = facts;
    found.found = true;
    TSNode supers = field(*cls, "superclasses");
    if (!ts_node_is_null(supers)) {
        common::for_each_named_child(supers, [&](TSNode arg) {
            // Keyword arguments such as metaclass=Meta share the parentheses with the bases but
            // are not bases.
            if (is(arg, "keyword_argument") || is(arg, "comment")) return;
            if (auto d = dotted(arg, text)) found.bases.push_back(std::move(*d));
        });
    }
    const auto has = [&](std::string_view b) { return std::find(found.bases.begin(), found.bases.end(), b) != found.bases.end(); };
    found.is_strenum = has("StrEnum") || has("BaseStrEnum") || (has("str") && has("Enum"));
    found.is_protocol = has("Protocol");
    TSNode body = field(*cls, "body");
    common::for_each_named_child(body, [&](TSNode stmt) {
        if (!is(stmt, "expression_statement") || ts_node_named_child_count(stmt) != 1) return;
        TSNode a = ts_node_named_child(stmt, 0);
        // Collects only unannotated NAME = "text" statements standing directly in the class body,
        // in source order and with duplicates kept. Annotated fields, tuple targets and values
        // that are not plain strings are passed over.
        if (!is(a, "assignment") || !ts_node_is_null(field(a, "type"))) return;
        if (!is(field(a, "left"), "identifier")) return;
        TSNode right = field(a, "right");
        if (ts_node_is_null(right)) return;
        if (auto v = string_value(right, text)) found.string_values.push_back(std::move(*v));
    });
    return found;
}

std::optional<std::string> fs_resolve_class_file(std::string_view class_name, std::string_view repo,
                                                 const profile::Profile* profile) {
    const fs::path root = common::resolve(fs::path(repo));
    common::ProcessOptions options;
    options.cwd = root;
    const auto rg = common::find_system_tool("rg", root);
    if (!rg) return std::nullopt;
    // The \s* admits indented classes, and the closing \b keeps a search for Foo from matching
    // class FooBar.
    auto run = common::run_process(rg->string(), rg_command({fmt::format("^\\s*class {}\\b", rg_escape(class_name))}),
                                   options);
    if (!run || run->signaled || run->timed_out || (run->exit_code != 0 && run->exit_code != 1)) return std::nullopt;
    // A set, because a file may match on several lines yet must count as one candidate.
    std::set<std::string> paths;
    for (const auto& line : rg_output_lines(run->out)) {
        const std::string_view path = line_path(line);
        if (path.empty() || !path.ends_with(".py") || path.starts_with("tests/")) continue;
        paths.emplace(path);
    }
    std::optional<std::string> only;
    std::size_t kept = 0;
    for (const auto& p : paths) {
        if (profile::is_excluded(p, profile)) continue;
        ++kept;
        only = p;
    }
    // Answers only when exactly one file remains after the filters. With two candidates there is
    // no ground for choosing, so the result is the same as for none.
    if (kept != 1) return std::nullopt;
    return only;
}

std::expected<std::vector<NodeMatch>, std::string> descriptor_nodes(common::Db& db, std::string_view symbol,
                                                                   std::string_view repo) {
    std::vector<NodeMatch> out;
    const std::string_view tail = symbol_tail(symbol);
    const auto dot = tail.rfind('.');
    if (dot == std::string_view::npos) return out;
    const std::string_view method = tail.substr(dot + 1);
    // Splits at the last dot, so "A.B.m" asks for method "m" in "A.B". The SQL below narrows by
    // method name alone; the class part is checked row by row against the node's symbol.
    const engine::Query query{engine::Query::Qualified{std::string(tail.substr(0, dot)), std::string(method)}};
    std::optional<std::string> file;
    if (const auto sep = symbol.find("::"); sep != std::string_view::npos) {
        const fs::path typed(std::string(symbol.substr(0, sep)));
        file = common::path_text(common::resolve(typed.is_absolute() ? typed : fs::path(repo) / typed));
    }
    auto st = db.prepare(
        "SELECT symbol, qname, file_path, kind FROM nodes WHERE name = ?1");
    if (!st) return std::unexpected(st.error());
    st->bind(1, method);
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        NodeMatch m{st->text(0), st->text(1), st->text(2), st->text(3)};
        if (!engine::matches_query(m.symbol, std::nullopt, query)) continue;
        // Compares the stored text first, so paths are resolved on disk only for rows where the
        // two spellings differ.
        if (file && m.file_path != *file && common::path_text(common::resolve(fs::path(m.file_path))) != *file) continue;
        out.push_back(std::move(m));
    }
    return out;
}

// Looks the symbol up in the graph first and searches the disk only if no graph row is kept. A
// missing graph, an ambiguous name or a class not found gives facts with just the name; an error
// is kept for a graph that cannot be read or that changed during the read.
std::expected<SymbolFacts, std::string> symbol_facts(std::string_view symbol, std::string_view repo,
                                                     const profile::Profile* profile) {
    const std::string_view tail = symbol_tail(symbol);
    SymbolFacts empty;
    empty.name = std::string(tail.substr(0, tail.find('.')));

    const fs::path graph = graph_db::db_path(repo);
    std::error_code ec;
    if (!fs::exists(graph, ec)) return empty;
    // Taken before the database is opened, so the comparison after the query also covers a rebuild
    // that happens between the two.
    auto mtime = common::db_mtime_ns(graph);
    if (!mtime) return std::unexpected(mtime.error());
    auto db = common::connect_ro(graph);
    if (!db) return std::unexpected(db.error());

    struct Row {
        std::string rel;
        std::string kind;
    };
    std::vector<Row> kept;
    const auto query_failed = [&](const std::string& err) {
        return std::unexpected(fmt::format(
            "graph.db 讀 nodes 失敗（{}）：{}——非自有格式？重跑 `tessary graph_db build --repo <repo>`", err,
            common::path_text(graph)));
    };
    {
        const auto dot = tail.rfind('.');
        auto st = db->prepare(dot == std::string_view::npos
                                  ? "SELECT qname, file_path, kind FROM nodes WHERE name = ?1"
                                  : "SELECT qname, file_path, kind FROM nodes WHERE name = ?1 AND parent_name = ?2");
        if (!st) return query_failed(st.error());
        if (dot == std::string_view::npos) {
            st->bind(1, tail);
        } else {
            st->bind(1, tail.substr(dot + 1)).bind(2, tail.substr(0, dot));
        }
        const auto keep = [&](const std::string& file, std::string kind) {
            auto rel = common::repo_relative(fs::path(file), fs::path(repo));
            if (rel && !profile::is_excluded(*rel, profile)) kept.push_back({std::move(*rel), std::move(kind)});
        };
        // Records whether the query gave rows at all, not whether one was kept. If rows came back
        // but the profile excludes them, the descriptor lookup is skipped and the search goes on
        // to the disk.
        bool any = false;
        for (;;) {
            auto row = st->step();
            if (!row) return query_failed(row.error());
            if (!*row) break;
            any = true;
            keep(st->text(1), st->text(2));
        }
        // A file-qualified name, or a graph whose parent_name is empty: the method's own symbol
        // names its class.
        if (!any && dot != std::string_view::npos) {
            auto nodes = descriptor_nodes(*db, symbol, repo);
            if (!nodes) return query_failed(nodes.error());
            for (auto& n : *nodes) keep(n.file_path, std::move(n.kind));
        }
    }
    if (auto same = common::assert_db_unchanged(graph, *mtime); !same) return std::unexpected(same.error());

    const fs::path root(repo);
    // File, module and kind come from the graph row and are filled in even if parsing did not find
    // the class, so callers must test found before relying on bases or string values.
    if (kept.size() == 1) {
        SymbolFacts facts = parse_symbol_facts(read_source(root, kept[0].rel), empty.name);
        facts.file = kept[0].rel;
        facts.module = module_of_file(kept[0].rel);
        facts.kind = kept[0].kind;
        return facts;
    }
    // Several rows remain, so the name is ambiguous. The disk search is not tried, since the graph
    // has already shown more than one candidate.
    if (!kept.empty()) return empty;
    auto file = fs_resolve_class_file(empty.name, repo, profile);
    if (!file) return empty;
    SymbolFacts facts = parse_symbol_facts(read_source(root, *file), empty.name);
    // Unlike the graph branch, a text match from rg counts only once the parser confirms the
    // class.
    if (!facts.found) return empty;
    facts.file = *file;
    facts.module = module_of_file(*file);
    facts.kind = "Class";
    return facts;
}

// ---- rg ----------------------------------------------------------------------------------------

std::string rg_escape(std::string_view text) {
    static constexpr std::string_view kMeta = "\\.+*?()|[]{}^$#&-~";
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        // Works byte by byte: the special characters are all ASCII, so the bytes of a multi-byte
        // UTF-8 character pass unchanged. "a.b" becomes "a\.b".
        if (kMeta.find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

std::vector<std::string> rg_output_lines(std::string_view out) {
    const std::string text = common::lossy_utf8(out);
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const auto nl = text.find('\n', start);
        std::string_view piece = std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (piece.starts_with("./")) piece.remove_prefix(2);
        // Also drops the empty piece after the final newline. Trimming serves only the test; the
        // stored line keeps its indentation.
        if (!common::trim(piece).empty()) lines.emplace_back(piece);
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return lines;
}

// "src/a.py:12:x = 1" gives "src/a.py". A line without a colon comes back whole.
std::string_view line_path(std::string_view line) { return line.substr(0, line.find(':')); }

RgRunner make_rg_runner(const fs::path& root) {
    // Captures root by value, so the runner stays usable after the caller's path is gone.
    return [root](const std::vector<std::string>& extra) -> std::expected<std::vector<std::string>, std::string> {
        common::ProcessOptions options;
        options.cwd = root;
        // Started from the system's PATH only: a "." there would run the repository's own rg.
        const auto rg = common::find_system_tool("rg", root);
        if (!rg) return std::unexpected(fmt::format("rg 執行失敗：{}", std::strerror(ENOENT)));
        auto run = common::run_process(rg->string(), rg_command(extra), options);
        if (!run) return std::unexpected(fmt::format("rg 執行失敗：{}", run.error()));
        // rg exits with 1 when nothing matched, which is an ordinary empty answer here; higher
        // codes, signals and timeouts are errors.
        const bool ok = !run->signaled && !run->timed_out && (run->exit_code == 0 || run->exit_code == 1);
        if (!ok)
            return std::unexpected(fmt::format("rg 失敗（exit {}）: {}", run->signaled ? -1 : run->exit_code,
                                               common::lossy_utf8(run->err)));
        return rg_output_lines(run->out);
    };
}

ClassifiedLines classify_rg_lines(const std::vector<std::string>& lines, const profile::Profile* profile) {
    ClassifiedLines out;
    for (const auto& line : lines) {
        const std::string_view path = line_path(line);
        // The tests/ check goes first, so a test path that the profile also excludes still counts
        // as test. Each line lands in exactly one list, in its original order.
        if (path.starts_with("tests/")) out.test.push_back(line);
        else if (profile::is_excluded(path, profile)) out.excluded.push_back(line);
        else out.prod.push_back(line);
    }
    return out;
}

}  // namespace tessary::hazard
