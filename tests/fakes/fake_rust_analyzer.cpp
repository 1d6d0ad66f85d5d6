// A stand-in for `rust-analyzer` in tests. This machine's `rust-analyzer` is a rustup proxy that
// fails, so tests put this program (built as `<build>/fakes/rust-analyzer`) first on PATH.
//
//   rust-analyzer --version
//   rust-analyzer scip ROOT [--output FILE]     a small SCIP index of ROOT's .rs files
//   rust-analyzer symbols < FILE.rs             the file-structure listing, one node a line
//
// `symbols` misbehaves on request, per file with a marker line "// fake-ra: MODE" in the source or
// for every file with FAKE_RA_SYMBOLS=MODE: "empty" prints nothing, "fail" prints the listing and
// exits 3, "hang" sleeps until killed.
//
// It understands just enough Rust for test fixtures: `fn`, `struct`/`enum`/`trait`, `impl` blocks,
// and calls of functions defined somewhere in the crate. Comments and string literals are blanked
// before anything is matched, and braces are paired to find the extent of each item.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "proto/scip.pb.h"

namespace fs = std::filesystem;

namespace {

// Only --version prints this text. The index metadata in cmd_scip spells out its own name and
// version, so a change here does not reach the index.
constexpr const char* kVersion = "rust-analyzer 0.0.0-fake (tessary test double)";

std::string read_all(std::istream& in) {
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Comments and the insides of string and char literals become blanks; line feeds stay, so byte
// offsets and line numbers of the result equal those of the source.
std::string mask_source(const std::string& s) {
    // Tests read from s and blanks go to m, so text already blanked never affects how later
    // characters are classed.
    std::string m = s;
    std::size_t i = 0;
    const std::size_t n = s.size();
    // Blanks the half-open span from..to, stopping at the end of the text. Each byte is replaced
    // singly, so a multi-byte character becomes as many spaces and later offsets hold.
    auto blank = [&](std::size_t from, std::size_t to) {
        for (std::size_t k = from; k < to && k < n; ++k)
            if (m[k] != '\n') m[k] = ' ';
    };
    while (i < n) {
        if (s.compare(i, 2, "//") == 0) {
            std::size_t e = s.find('\n', i);
            // A comment on a last line without a line feed runs to the end of the text. Otherwise
            // i stops on the line feed itself, which the next round steps over.
            if (e == std::string::npos) e = n;
            blank(i, e);
            i = e;
        } else if (s.compare(i, 2, "/*") == 0) {
            std::size_t e = s.find("*/", i + 2);
            // An unclosed block comment blanks the rest of the text.
            e = (e == std::string::npos) ? n : e + 2;
            blank(i, e);
            i = e;
        } else if (s[i] == '"') {
            // A backslash skips the character after it, so an escaped quote does not end the
            // string. In "a\"b" k goes from 1 to 2, 4 and 5, and offsets 1 to 4 are blanked. A
            // trailing backslash can carry k past n, hence the two std::min calls. The quotes
            // themselves stay.
            std::size_t k = i + 1;
            while (k < n && s[k] != '"') k += (s[k] == '\\') ? 2 : 1;
            blank(i + 1, std::min(k, n));
            i = std::min(k + 1, n);
        } else if (s[i] == '\'' && i + 2 < n && (s[i + 2] == '\'' || (s[i + 1] == '\\' && i + 3 < n && s[i + 3] == '\''))) {
            // The closing quote two or three characters on tells a literal such as 'a' or '\n'
            // from a lifetime such as 'static, which falls to the branch below and is kept.
            // Blanking matters for a literal like '{', which would otherwise upset the brace
            // pairing.
            std::size_t k = s[i + 2] == '\'' ? i + 2 : i + 3;
            blank(i + 1, k);
            i = k + 1;
        } else {
            ++i;
        }
    }
    return m;
}

// A zero-based position; col counts bytes from the start of the line, not characters.
struct Pos {
    int line = 0;
    int col = 0;
};

// Turns byte offsets into line and column. starts_ holds the offset of each line's first byte in
// rising order, which the binary search in at() depends on.
class SourceMap {
public:
    explicit SourceMap(const std::string& text) {
        starts_.push_back(0);
        for (std::size_t i = 0; i < text.size(); ++i)
            if (text[i] == '\n') starts_.push_back(i + 1);
    }
    Pos at(std::size_t offset) const {
        auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
        std::size_t line = static_cast<std::size_t>(it - starts_.begin()) - 1;
        return {static_cast<int>(line), static_cast<int>(offset - starts_[line])};
    }
    // Does no range check: line must come from at() on the same map.
    std::size_t line_start(int line) const { return starts_[static_cast<std::size_t>(line)]; }

private:
    std::vector<std::size_t> starts_;
};

enum class ItemKind { Function, Method, Type };

// One definition found in masked text. Its offsets hold in the source as well, since masking keeps
// lengths. end_offset is the last byte of the item, so callers add 1 for a half-open range.
struct Item {
    ItemKind kind;
    std::string name;
    std::string owner;          // the impl's type for a method
    std::size_t name_offset;    // where the name starts
    std::size_t end_offset;     // the closing brace or semicolon
    // Left empty by find_items, which knows neither crate nor path; cmd_scip fills it in.
    std::string symbol;
};

struct ParsedFile {
    std::string rel;
    std::string text;
    std::string masked;
    std::vector<Item> items;
};

// Offsets of matching braces in masked text.
std::map<std::size_t, std::size_t> pair_braces(const std::string& masked) {
    std::map<std::size_t, std::size_t> close_of;
    // Open braces still waiting for their partner, innermost last. In "{a{b}c}" the result is 2 to
    // 4 and 0 to 6. A stray closing brace is ignored, and an opening one never closed gets no
    // entry, which the users of the map must allow for.
    std::vector<std::size_t> stack;
    for (std::size_t i = 0; i < masked.size(); ++i) {
        if (masked[i] == '{') {
            stack.push_back(i);
        } else if (masked[i] == '}' && !stack.empty()) {
            close_of[stack.back()] = i;
            stack.pop_back();
        }
    }
    return close_of;
}

// The end of the item that starts at `from`: the brace closing its body, or its semicolon.
std::size_t item_end(const std::string& masked, const std::map<std::size_t, std::size_t>& close_of, std::size_t from) {
    std::size_t k = masked.find_first_of("{;", from);
    // With neither brace nor semicolon ahead, or with a body never closed, the item runs to the
    // last byte of the text.
    if (k == std::string::npos) return masked.empty() ? 0 : masked.size() - 1;
    if (masked[k] == ';') return k;
    auto it = close_of.find(k);
    return it == close_of.end() ? masked.size() - 1 : it->second;
}

std::vector<Item> find_items(const std::string& masked) {
    // Captures the type that receives the impl, not the trait: "impl<T> Display for Foo<T>" gives
    // Foo, and so does "impl Foo". The regexes are static because compiling them is slow and the
    // iterators keep a pointer to them.
    static const std::regex impl_re(R"(\bimpl\b(?:\s*<[^>{]*>)?\s+(?:[\w:]+(?:<[^>{]*>)?\s+for\s+)?([A-Za-z_]\w*))");
    static const std::regex fn_re(R"(\bfn\s+([A-Za-z_]\w*))");
    static const std::regex type_re(R"(\b(?:struct|enum|trait)\s+([A-Za-z_]\w*))");
    const auto close_of = pair_braces(masked);

    struct Block {
        std::string type;
        std::size_t open, close;
    };
    // The impl bodies are gathered before the functions, because a function is a method just when
    // its name lies inside one of them.
    std::vector<Block> impls;
    for (std::sregex_iterator it(masked.begin(), masked.end(), impl_re), end; it != end; ++it) {
        std::size_t at = static_cast<std::size_t>(it->position(0));
        std::size_t open = masked.find('{', at);
        if (open == std::string::npos) continue;
        auto c = close_of.find(open);
        impls.push_back({(*it)[1].str(), open, c == close_of.end() ? masked.size() : c->second});
    }

    std::vector<Item> items;
    for (std::sregex_iterator it(masked.begin(), masked.end(), fn_re), end; it != end; ++it) {
        std::size_t name_at = static_cast<std::size_t>(it->position(1));
        // Of the impl bodies around the name, the one opening last is the innermost and wins. The
        // pointer stays valid because impls no longer grows.
        const Block* owner = nullptr;
        for (const auto& b : impls)
            if (b.open < name_at && name_at < b.close && (!owner || b.open > owner->open)) owner = &b;
        Item item{owner ? ItemKind::Method : ItemKind::Function, (*it)[1].str(), owner ? owner->type : "",
                  name_at, item_end(masked, close_of, name_at), ""};
        items.push_back(std::move(item));
    }
    for (std::sregex_iterator it(masked.begin(), masked.end(), type_re), end; it != end; ++it) {
        std::size_t name_at = static_cast<std::size_t>(it->position(1));
        items.push_back({ItemKind::Type, (*it)[1].str(), "", name_at, item_end(masked, close_of, name_at), ""});
    }
    // Functions were added before types, so this restores source order. Both the symbols listing
    // and the choice of the first definition in cmd_scip follow it.
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.name_offset < b.name_offset; });
    return items;
}

// "src/lib.rs" → "", "src/util.rs" → "util/", "src/net/mod.rs" → "net/", "tests/a.rs" → "tests/a/".
std::string module_prefix(const std::string& rel) {
    std::vector<std::string> parts;
    std::stringstream ss(rel);
    for (std::string p; std::getline(ss, p, '/');) parts.push_back(p);
    // Only a leading src is dropped; other top directories, such as tests, stay in the prefix.
    if (!parts.empty() && parts.front() == "src") parts.erase(parts.begin());
    if (!parts.empty()) {
        std::string last = parts.back();
        parts.pop_back();
        if (last.size() > 3 && last.ends_with(".rs")) last.resize(last.size() - 3);
        // lib and main vanish only at the top, where they are the crate root: "src/net/lib.rs"
        // still gives "net/lib/". A mod file takes its directory's name at any depth.
        if (!(parts.empty() && (last == "lib" || last == "main")) && last != "mod") parts.push_back(last);
    }
    std::string out;
    for (const auto& p : parts) out += p + "/";
    return out;
}

// Takes the package name from Cargo.toml, else the directory's name, else "crate". Dashes become
// underscores, as in Rust's crate names: "my-app" gives "my_app".
std::string crate_name(const fs::path& root) {
    std::ifstream in(root / "Cargo.toml");
    static const std::regex name_re(R"re(^\s*name\s*=\s*"([^"]+)")re");
    bool in_package = false;
    for (std::string line; std::getline(in, line);) {
        // Any other header, [[bin]] or [dependencies] for instance, ends the package section, so a
        // name key there is not taken for the crate's.
        if (line.starts_with("[")) in_package = line.starts_with("[package]");
        std::smatch m;
        if (in_package && std::regex_search(line, m, name_re)) {
            std::string n = m[1].str();
            std::replace(n.begin(), n.end(), '-', '_');
            return n;
        }
    }
    std::string n = root.filename().string();
    std::replace(n.begin(), n.end(), '-', '_');
    return n.empty() ? "crate" : n;
}

std::vector<fs::path> rust_files(const fs::path& root) {
    std::vector<fs::path> files;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (it->is_directory(ec) && !it->is_symlink(ec) && (name.starts_with(".") || name == "target")) {
            // Must come before the loop's increment, which would otherwise descend into the
            // directory. Hidden directories and build output under target are passed over this
            // way.
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file(ec) && it->path().extension() == ".rs") files.push_back(it->path());
    }
    // Directory order is unspecified. Sorting makes the index repeatable and settles which of
    // several equal names counts as the first.
    std::sort(files.begin(), files.end());
    return files;
}

void add_range(google::protobuf::RepeatedField<int32_t>* out, Pos a, Pos b) {
    out->Add(a.line);
    out->Add(a.col);
    if (b.line != a.line) out->Add(b.line);
    out->Add(b.col);
}

int cmd_scip(const fs::path& root_arg, const fs::path& output) {
    std::error_code ec;
    // The canonical root is absolute and free of symlinks, which the project_root URI and the
    // relative document paths are built on. A missing path sets ec and is reported below.
    const fs::path root = fs::canonical(root_arg, ec);
    if (ec || !fs::is_directory(root)) {
        std::fprintf(stderr, "error: %s is not a directory\n", root_arg.c_str());
        return 1;
    }
    const std::string krate = crate_name(root);
    // The part shared by the crate's symbols; the version is fixed, whatever Cargo.toml says. In
    // crate demo, method run of Server in src/net/mod.rs becomes "rust-analyzer cargo demo 0.1.0
    // net/Server#run().".
    const std::string prefix = "rust-analyzer cargo " + krate + " 0.1.0 ";

    std::vector<ParsedFile> files;
    // Filled from the whole crate before any occurrence is written, so a call can refer to a
    // function in a later file. The keys are bare names: functions and methods share one table,
    // and equal names in different modules resolve to the same symbol.
    std::map<std::string, std::string> fn_by_name, type_by_name;  // first definition wins
    for (const auto& path : rust_files(root)) {
        std::ifstream in(path, std::ios::binary);
        ParsedFile f;
        f.rel = fs::relative(path, root).generic_string();
        f.text = read_all(in);
        f.masked = mask_source(f.text);
        f.items = find_items(f.masked);
        const std::string mod = module_prefix(f.rel);
        for (auto& item : f.items) {
            switch (item.kind) {
                case ItemKind::Function: item.symbol = prefix + mod + item.name + "()."; break;
                case ItemKind::Method: item.symbol = prefix + mod + item.owner + "#" + item.name + "()."; break;
                case ItemKind::Type: item.symbol = prefix + mod + item.name + "#"; break;
            }
            auto& table = item.kind == ItemKind::Type ? type_by_name : fn_by_name;
            table.emplace(item.name, item.symbol);
        }
        files.push_back(std::move(f));
    }

    scip::Index index;
    auto* meta = index.mutable_metadata();
    meta->set_version(0);
    meta->mutable_tool_info()->set_name("rust-analyzer");
    meta->mutable_tool_info()->set_version("0.0.0-fake");
    meta->set_project_root("file://" + root.string() + "/");
    meta->set_text_document_encoding(1);

    static const std::regex ident_re(R"([A-Za-z_]\w*)");
    for (const auto& f : files) {
        auto* doc = index.add_documents();
        doc->set_relative_path(f.rel);
        doc->set_language("rust");
        const SourceMap map(f.text);
        // Definitions by the offset of their name. The pointers into f.items hold because files is
        // complete by now.
        std::map<std::size_t, const Item*> def_at;
        for (const auto& item : f.items) def_at[item.name_offset] = &item;
        // Scanning the masked text keeps words in comments and strings from becoming occurrences.
        // Keywords match too, but normally find no entry in the tables.
        for (std::sregex_iterator it(f.masked.begin(), f.masked.end(), ident_re), end; it != end; ++it) {
            const std::size_t at = static_cast<std::size_t>(it->position(0));
            const std::string name = it->str();
            const Pos a = map.at(at), b = map.at(at + name.size());
            if (auto d = def_at.find(at); d != def_at.end()) {
                const Item& item = *d->second;
                auto* occ = doc->add_occurrences();
                add_range(occ->mutable_range(), a, b);
                occ->set_symbol(item.symbol);
                occ->set_symbol_roles(1);
                // The enclosing range starts at the line's first non-blank character, so that it
                // takes in words before the name: for "    pub fn run()" it starts at column 4,
                // while the name is at 11.
                Pos from{a.line, 0};
                const std::size_t ls = map.line_start(a.line);
                while (ls + static_cast<std::size_t>(from.col) < f.text.size() &&
                       (f.text[ls + from.col] == ' ' || f.text[ls + from.col] == '\t'))
                    ++from.col;
                // One past the last byte, as the range's end is exclusive. Even for an item
                // running to the end of the text this is at most the text's size, which at()
                // accepts.
                Pos to = map.at(item.end_offset + 1);
                auto* enc = occ->mutable_enclosing_range();
                enc->Add(from.line);
                enc->Add(from.col);
                enc->Add(to.line);
                enc->Add(to.col);
                auto* info = doc->add_symbols();
                info->set_symbol(item.symbol);
                info->set_display_name(item.name);
                // Without this the name in "fn run(" would also pass for a call of run and get a
                // second occurrence.
                continue;
            }
            // A call of a crate function, or a mention of a crate type.
            std::size_t k = at + name.size();
            while (k < f.masked.size() && (f.masked[k] == ' ' || f.masked[k] == '\t')) ++k;
            // A name followed by a parenthesis, blanks allowed between, is looked up among the
            // functions, any other among the types. A name in neither table, such as one from the
            // standard library, leaves no occurrence.
            const bool call = k < f.masked.size() && f.masked[k] == '(';
            const auto& table = call ? fn_by_name : type_by_name;
            if (auto s = table.find(name); s != table.end()) {
                auto* occ = doc->add_occurrences();
                add_range(occ->mutable_range(), a, b);
                occ->set_symbol(s->second);
            }
        }
    }

    std::string bytes;
    if (!index.SerializeToString(&bytes)) {
        std::fprintf(stderr, "error: cannot encode the index\n");
        return 1;
    }
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a write that fails only then, on a full disk for example, is
    // still caught by the check below.
    out.close();
    if (!out) {
        std::fprintf(stderr, "error: cannot write %s\n", output.c_str());
        return 1;
    }
    return 0;
}

// The structure listing of one file read from standard input, in rust-analyzer's debug form.
int cmd_symbols() {
    // Input is read to its end before any mode is acted on, so the program feeding it can finish
    // writing even when this one then hangs.
    const std::string text = read_all(std::cin);
    std::string mode;
    if (const char* env = std::getenv("FAKE_RA_SYMBOLS")) mode = env;
    static const std::regex marker_re(R"(//\s*fake-ra:\s*(\w+))");
    // Searched in the raw text, since masking would blank the marker's comment. A marker in the
    // file overrides the environment.
    if (std::smatch m; std::regex_search(text, m, marker_re)) mode = m[1].str();
    if (mode == "empty") return 0;
    if (mode == "hang") {
        while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    const std::string masked = mask_source(text);
    for (const auto& item : find_items(masked)) {
        // Enums and traits are listed as Struct too, because ItemKind does not tell them apart.
        const char* kind = item.kind == ItemKind::Function ? "Function"
                           : item.kind == ItemKind::Method ? "Method"
                                                           : "Struct";
        // Ranges are half-open byte offsets into the input. The node range starts at the name, not
        // at the keyword before it, unlike the enclosing range in the index.
        std::printf("StructureNode { parent: None, label: \"%s\", navigation_range: %zu..%zu, node_range: %zu..%zu, "
                    "kind: SymbolKind(%s), detail: None, deprecated: false }\n",
                    item.name.c_str(), item.name_offset, item.name_offset + item.name.size(), item.name_offset,
                    item.end_offset + 1, kind);
    }
    // The failing mode still prints the full listing first, so a caller sees plausible output
    // together with a bad exit status.
    return mode == "fail" ? 3 : 0;
}

}  // namespace

// Exit status 2 means wrong usage, and 1 a scip run that failed.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::fprintf(stderr, "usage: rust-analyzer --version | scip ROOT [--output FILE] | symbols\n");
        return 2;
    }
    if (args[0] == "--version" || args[0] == "-V" || args[0] == "version") {
        std::printf("%s\n", kVersion);
        return 0;
    }
    if (args[0] == "symbols") return cmd_symbols();
    if (args[0] == "scip") {
        std::optional<std::string> root;
        // Relative to the working directory, not to ROOT.
        std::string output = "index.scip";
        for (std::size_t i = 1; i < args.size(); ++i) {
            // With no value after it, --output fails this test and the two below, and ends as an
            // unexpected argument. A second path does as well.
            if (args[i] == "--output" && i + 1 < args.size()) output = args[++i];
            else if (args[i].starts_with("--output=")) output = args[i].substr(9);
            else if (!args[i].starts_with("-") && !root) root = args[i];
            else {
                std::fprintf(stderr, "error: unexpected argument %s\n", args[i].c_str());
                return 2;
            }
        }
        if (!root) {
            std::fprintf(stderr, "error: scip needs a path\n");
            return 2;
        }
        return cmd_scip(*root, output);
    }
    std::fprintf(stderr, "error: this test double knows only --version, scip and symbols (got %s)\n", args[0].c_str());
    return 2;
}
