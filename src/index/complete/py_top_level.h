#pragma once
// What a Python module's text says about the names it passes on, read by a small tokenizer
// instead of a full parse: the completion passes need only the import statements and `__all__`
// of the modules a star import or an attribute reaches, and a parse of each of those files beside
// the one the graph build makes cost a sixth of the whole build's own work on a large library.
//
// The tokenizer knows strings, comments, brackets, line continuations and indented blocks, so a
// statement inside a string or inside a `def` or `class` body is never taken for the module's.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/keyed_hash.h"
#include "core/source_positions.h"
#include "core/ts_parse.h"
#include "syntax/known_calls.h"

namespace tessary::py_top_level {

// Whether a byte may stand in a Python name: ASCII letters, digits, `_`, and every byte of a
// non-ASCII character (a name's first byte is no digit, which callers check where it matters).
inline bool ident_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// One token: a name, a string (with its prefix), a number or one punctuation character.
struct Token {
    enum class Kind : std::uint8_t { Name, String, Number, Op };
    Kind kind = Kind::Op;
    std::uint32_t begin = 0, end = 0;  // byte offsets
};

// The tokens of a text in order, strings and comments skipped as wholes.
std::vector<Token> tokenize(std::string_view source);

// A top-level `from <module> import *`: the module as written ("..a", "pkg.a") and where it begins.
struct Star {
    std::string module;
    std::uint32_t at = 0;
};

// A name a top-level import binds, and where the name it imports begins (`import a.b as c` binds c
// at a; `import a.b` binds nothing this pass can name).
struct Binding {
    std::string name;
    std::uint32_t at = 0;
    std::string module;  // of a `from <module> import`, as written ("..a", "pkg.a"); empty for `import`
};

// An `as` of an import anywhere: where the imported name begins and where its alias begins.
struct Alias {
    std::uint32_t named = 0, alias = 0;
};

// A `from <module> import a, b as c` anywhere, at the top level or in a body: the module as
// written, and the extents of the names it imports (a and b).
struct FromImport {
    std::string module;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> names;
};

struct Read {
    std::vector<Star> stars;        // in statement order
    std::vector<Binding> bindings;  // in statement order
    // The names of `__all__` when the top level writes it only as a literal list or tuple of plain
    // strings (assigned, then extended with `+=`, `.extend(…)` or `.append(…)`); any other write
    // of it, or more than `kMaxAllNames` names, leaves it unread.
    std::optional<common::TextSet> all;
    common::TextSet imported;  // the names any import other than a star import binds, anywhere
    std::vector<Alias> aliases;
    // The extents of all import statements, in order.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> imports;
    std::vector<FromImport> from_imports;  // in statement order; star imports are `stars`
};

inline constexpr std::size_t kMaxAllNames = 65536;

// `source` with a lone CR already read as a line end (py_calls::lone_cr_as_lf); its tokens.
Read read(std::string_view source, const std::vector<Token>& tokens);

// Whether the name token `i` stands bare: not an attribute after its object, not a keyword
// argument's name, and not inside an import statement.
bool bare_name(std::string_view source, const std::vector<Token>& tokens, std::size_t i, const Read& read);

// "pkg.a" of a module's symbol prefix "… `pkg.a`/" (grave accents undone).
std::string dotted_name(std::string_view prefix);

// The dotted module an import written `written` in module `self` (a package when `package`)
// names; nothing for one that climbs above the top.
std::optional<std::string> target_module(std::string_view written, std::string_view self, bool package);

// Whether a path is a package's own module (`__init__.py`, `__init__.pyi`).
bool package_file(std::string_view path);

// Whether the producer reads a path as Python: a stub file is, its overload signatures bodies as a
// module's are.
bool python_document(std::string_view path);

// A repository file's text as the producer measures it (a lone CR ends a line); nothing for a file
// that cannot be read or is not UTF-8.
std::optional<std::string> measured_text(const std::filesystem::path& root, const std::string& rel_path);

// One reading of a document's text, shared by the Python passes of a build: the text as the
// producer measures it, and its syntax tree, parsed the first time a pass asks for it.
class Source {
public:
    // `lone_crs`: where the file held a lone CR, which `text` reads as a line end.
    explicit Source(std::string text, std::vector<std::uint32_t> lone_crs = {})
        : text_(std::move(text)), lone_crs_(std::move(lone_crs)) {}
    const std::string& text() const { return text_; }
    // Nothing when the text does not parse.
    const common::TsTree* tree();
    // Whether a pass has asked for the tree: what the passes had to parse, the graph can read off
    // it (call sites counted in the file's own lines, which a lone CR does not end).
    bool parsed() const { return parsed_; }
    bool lone_cr() const { return !lone_crs_.empty(); }
    // The file's own text, its lone CRs in place.
    std::string file_text() const;
    // The text's lines, found the first time a pass measures positions in it.
    const common::TextLines& lines();

private:
    std::string text_;
    common::TsTree tree_;
    std::optional<common::TextLines> lines_;
    std::vector<std::uint32_t> lone_crs_;
    bool parsed_ = false;
};

// A Python document's shared reading; nothing for a file that cannot be read or is not UTF-8.
std::optional<Source> read_source(const std::filesystem::path& root, const std::string& rel_path);

// The call sites of `source` (document `path`) for the graph, read off the tree a pass made, in the
// file's own lines; nothing when no pass parsed it, so that the graph parses it itself.
std::optional<known_calls::File> calls_of(std::string_view path, Source& source);

// The offsets where a name follows the word `keyword` ("def", "class") and a blank: a cheap
// look that needs no parse, so that only a file where it finds something is parsed. The word
// inside a string counts too, which costs a parse, nothing more.
std::vector<std::uint32_t> names_after(std::string_view text, std::string_view keyword);

}  // namespace tessary::py_top_level
