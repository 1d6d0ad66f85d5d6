#pragma once
// The SCIP index model, the symbol vocabulary and the queries over a loaded index.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <google/protobuf/arena.h>

#include "core/keyed_hash.h"
#include "index/edge_row.h"
#include "proto/scip.pb.h"

namespace tessary::engine {

// The canonical path of `text`; the current directory for an empty text; the text unchanged when
// it cannot be canonicalised.
std::filesystem::path resolve_repo(std::string_view text);

// A decoded index. The message lives in an arena that this object owns, so every symbol text the
// queries hand out stays valid for the life of the object.
class LoadedIndex {
public:
    const scip::Index& index() const { return *index_; }

private:
    friend std::expected<LoadedIndex, std::string> load_index(const std::filesystem::path& path);
    std::unique_ptr<google::protobuf::Arena> arena_;
    scip::Index* index_ = nullptr;
};

std::expected<LoadedIndex, std::string> load_index(const std::filesystem::path& path);

// Bounds on an index before it is decoded: its size, and the number of repeated entries
// (documents, occurrences, symbols, relationships, repeated texts, unknown fields) against its
// size, which a real index stays far below and an index of padded empty entries far above.
inline constexpr std::size_t kIndexMaxBytes = std::size_t{1} << 30;
inline constexpr std::size_t kIndexBytesPerEntry = 16;
inline constexpr std::size_t kIndexEntrySlackBytes = 64 * 1024;
// A clear error when `bytes` passes either bound; a cheap walk of the wire format, not a decode.
std::expected<void, std::string> check_index_bounds(std::string_view bytes);

// ---- Data plane paths ---------------------------------------------------------------------------

// resolve_repo(repo)/.tessary/scip/index.scip; creates nothing and never fails.
std::filesystem::path default_index_path(std::string_view repo);

// The data directory and the slot's files are the system's own: a symbolic link among them
// (committed by a cloned repository, say) would send reads and writes elsewhere. Fails with
// "{} 是符號連結——拒絕跟隨（.tessary/ 由 tessary 自管；移除該連結後重跑）" naming the first one.
std::expected<void, std::string> check_data_plane_links(const std::filesystem::path& root);

// Creates `data_dir` (with parents) and writes its ".gitignore" unless something already lies at
// that name; an existing ignore file is never rewritten.
std::expected<void, std::string> write_data_dir_gitignore(const std::filesystem::path& data_dir);

// "~/rest" becomes $HOME/rest (just "rest" when HOME is unset); any other text is taken unchanged.
std::filesystem::path expand_home(std::string_view text);

// ---- Symbol vocabulary --------------------------------------------------------------------------
// The occurrence roles this system reads (bits of SCIP's symbol roles).
inline constexpr std::int32_t kDefinitionRole = 0x1;
inline constexpr std::int32_t kReadAccessRole = 0x8;

// A symbol private to one document ("local 7"): no query can name it.
inline bool is_local(std::string_view symbol) { return symbol.starts_with("local "); }

// Sets the occurrence's enclosing range to run from `from` to `to` (line and column each).
void set_enclosing_range(scip::Occurrence& occ, std::pair<std::int32_t, std::int32_t> from,
                         std::pair<std::int32_t, std::int32_t> to);

// The common part of the symbols of the Python module a document defines: its module
// definition ("… `pkg.a`/__init__:") without "__init__:"; a slice of that definition's symbol.
std::optional<std::string_view> python_module_prefix(const scip::Document& doc);

// Every name these return is a slice of the text they were given; nothing is copied.

// A Unicode Alphabetic character, any Number-category character, or one of "_", "$", "+", "-".
bool is_ident_char(char32_t c);

// The longest run of identifier characters that ends at byte offset `end` of `text` (possibly
// empty). Bytes that do not decode as UTF-8 end the run.
std::string_view ident_run_before(std::string_view text, std::size_t end);

// True when the second blank-separated field is exactly "python".
bool python_face(std::string_view symbol);

// The identifier run just before a final "()." (one trailing line feed disregarded); for the
// constructor descriptor "`<constructor>`()." of scip-typescript, "constructor".
std::optional<std::string_view> fn_tail_name(std::string_view symbol);
// The identifier run just before a final "." (one trailing line feed disregarded): the name of a
// term descriptor, such as a variable's.
std::optional<std::string_view> term_tail_name(std::string_view symbol);
// The identifier run just before a final "#" (one trailing line feed disregarded).
std::optional<std::string_view> class_tail_name(std::string_view symbol);

enum class QueryableKind { Function, Class };

struct Queryable {
    std::string_view name;
    QueryableKind kind;
    bool operator==(const Queryable&) const = default;
};

// LanguageFace::from_path of the path is JavaScript or TypeScript.
bool js_ts_path(std::string_view rel_path);

// Functions and methods of every language; classes only of Python-faced symbols or of documents
// whose path is JavaScript or TypeScript.
std::optional<Queryable> queryable_symbol(std::string_view symbol, std::string_view rel_path);

// The constructor of a class symbol (one ending in "#") as scip-typescript names it; it holds the
// `new C()` sites of a class that declares a constructor.
std::optional<std::string> constructor_symbol(std::string_view class_symbol);

// A variable whose initializer is an arrow function or a function expression is a function.
// scip-typescript gives a variable's definition an enclosing range exactly then, and the range is
// the initializer's; so a term definition in a JavaScript or TypeScript document with a range of
// 3 or 4 elements makes its symbol a function-valued variable.
bool fn_value_def(std::string_view symbol, std::string_view rel_path, int enclosing_size);

// Symbols of function-valued variables; slices of texts that the holder keeps alive.
using FnValues = common::ViewSet;

// A function's name: the function tail, or the term name of a function-valued variable.
std::optional<std::string_view> function_name(std::string_view symbol, const FnValues& values);
// queryable_symbol, with the function-valued variables as functions.
std::optional<Queryable> queryable_symbol(std::string_view symbol, std::string_view rel_path, const FnValues& values);

// The last blank-separated field when there are more than four, else the whole text.
std::string_view tail(std::string_view symbol);

// SCIP's escaped form of a descriptor name: the name itself when it is a simple identifier
// ([A-Za-z0-9_$+-]+), else the name between grave accents with each accent doubled.
std::string escaped_name(std::string_view name);

bool is_test_path(std::string_view path);

// ---- Queries ------------------------------------------------------------------------------------

struct Query {
    struct Bare {
        std::string name;
        bool operator==(const Bare&) const = default;
    };
    struct Qualified {
        std::string class_text;
        std::string method;
        bool operator==(const Qualified&) const = default;
    };
    std::variant<Bare, Qualified> form;

    // Split at the last "." into class text and method; a text without "." is a bare name.
    static Query parse(std::string_view text);
    bool operator==(const Query&) const = default;
};

// The symbol (one trailing line feed disregarded) ends in "<name>()." not preceded by an
// identifier character.
bool name_pat_match(std::string_view symbol, std::string_view name);

bool matches_query(std::string_view symbol, std::optional<std::string_view> rel_path, const Query& query);
// A variable of the bare name, or a field "<class>#<name>." of the qualified one: the values that
// the query names when they hold functions.
bool names_value(std::string_view symbol, const Query& query);

// "{path}:{line}" for a line above 0, else "{path}:?".
std::string line_location(std::string_view rel_path, std::int64_t line);
// The 1-based line of an occurrence range: element 0 plus 1, or -1 when the range is shorter
// than 2. A negative element 0 gives a line of 0 or below, which every consumer reads as unknown.
std::int64_t range_line(const google::protobuf::RepeatedField<std::int32_t>& range);
// The 0-based start column of an occurrence range, or -1 when the range is shorter than 2.
std::int64_t range_column(const google::protobuf::RepeatedField<std::int32_t>& range);
// The location text of an occurrence: line_location(rel_path, range_line(range)).
std::string location_text(std::string_view rel_path, const google::protobuf::RepeatedField<std::int32_t>& range);

// Symbol text → definition locations in scan order; ordered byte-wise by symbol.
using DefsMap = std::map<std::string, std::vector<std::string>, std::less<>>;
// Symbol text → reference locations in scan order; one entry per requested symbol.
using RefsMap = std::map<std::string, std::vector<std::string>, std::less<>>;
using SymbolSet = std::set<std::string, std::less<>>;

// A bare name also finds the function-valued variables of that name.
DefsMap find_defs(const LoadedIndex& index, const Query& query);
// The references of a class include those of its constructor (constructor_symbol), in scan order.
RefsMap find_refs(const LoadedIndex& index, const SymbolSet& symbols);
// As find_refs; a constructor's rows carry the symbol of the class that was asked for.
std::vector<scip_edges::EdgeRow> refs_rows(const LoadedIndex& index, const SymbolSet& symbols);

// Each requested symbol's constructor (constructor_symbol) → that requested symbol.
std::map<std::string, std::string, std::less<>> constructor_aliases(const SymbolSet& symbols);

// Columns are 0-based, counted as the index counts them (UTF-16 code units for the SCIP producers):
// several functions can share a line.
inline constexpr std::int64_t kLineEnd = std::numeric_limits<std::int64_t>::max();

struct FnSpan {
    std::int64_t seq = 0;  // scan order; breaks ties between equally narrow spans
    std::string symbol;
    std::string rel_path;
    std::int64_t start_line = 0;  // 1-based
    std::int64_t end_line = 0;    // 1-based, inclusive
    std::int64_t start_col = 0;   // on start_line
    std::int64_t end_col = kLineEnd;  // on end_line, exclusive
    bool operator==(const FnSpan&) const = default;
};

// rel_path → that file's spans in ascending seq; ordered byte-wise by path.
using SpansByFile = std::map<std::string, std::vector<FnSpan>, std::less<>>;

// Whether the span holds the position; a column below 0 (not known) stands for the whole line.
bool span_holds(const FnSpan& span, std::int64_t line, std::int64_t column);
// Of two spans that hold one position, whether `a` is the narrower: fewer lines; on the same lines
// (when the position's column is known) a later start column, then an earlier end column; then
// the smaller seq.
bool narrower(const FnSpan& a, const FnSpan& b, bool by_column);
// The innermost span of `rel_path` that holds the position; null when none does.
const FnSpan* enclosing_span(const SpansByFile& spans, std::string_view rel_path, std::int64_t line, std::int64_t column);


struct FnSpans {
    SpansByFile by_file;
    std::vector<std::string> warnings;  // whole lines, each ending in "\n"
};

// Spans of every function and method definition and of every function-valued variable (its
// initializer).
FnSpans fn_spans(const LoadedIndex& index);

// The function-valued variables of an index, by their definitions.
FnValues fn_values(const LoadedIndex& index);
// The function-valued variables among the symbols of function spans: those without a function tail.
FnValues fn_values(const SpansByFile& spans);

struct QueryReport {
    std::string text;
    bool no_def = false;  // no definition matched: the command exits 1
};

// The plain-text answer of a symbol query. `header`, when given, is the first line.
QueryReport report(const DefsMap& defs, const RefsMap& refs, std::optional<std::string_view> header,
                   std::string_view query_text);

}  // namespace tessary::engine
