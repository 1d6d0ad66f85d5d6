// pyloom-symbols — the symbol pass of the pyloom-index adapter.
//
//   pyloom-symbols --repo ROOT --from NAME VERSION --in FILE --out FILE
//
// scip-python names every symbol "scip-python python <package> <version> <descriptors>". The
// Python symbols of this toolchain read "pyrefly python <project> <version> <descriptors>", where
// the project and version are the repository's own: a projection joins planned code onto the
// real index by these symbols, so both sides must spell the repository's identity alike. This pass
// decodes the index, rewrites every symbol field (occurrences, symbol information, relationships,
// enclosing symbols, external symbols) and encodes it again:
//   - scheme "scip-python" becomes "pyrefly";
//   - the package NAME VERSION that the adapter gave scip-python becomes the repository's identity;
//     every other package (the standard library, dependencies) keeps its name and version;
//   - a module descriptor that scip-python left bare ("app/") is written with backticks
//     ("`app`/"), as dotted modules already are, so that every module reads "`<module>`/";
//   - local symbols are left alone.
//
// Identity: [project] name and version of ROOT/pyproject.toml, else [tool.poetry] name and
// version; without a name, the name of the repository directory; without a version, "0". A blank
// inside either becomes "-", since a blank separates the parts of a symbol.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "proto/scip.pb.h"

namespace {

namespace fs = std::filesystem;

struct Identity {
    std::string name;
    std::string version;
};

struct Rewrite {
    std::string from_package;
    std::string from_version;
    Identity to;
};

std::string no_blanks(std::string s) {
    for (char& c : s)
        if (c == ' ') c = '-';
    return s;
}

std::optional<std::string> string_at(const toml::table& top, std::string_view table, std::string_view sub,
                                     std::string_view key) {
    const toml::node_view<const toml::node> base = sub.empty() ? top[table] : top[table][sub];
    if (const auto* s = base[key].as_string(); s && !s->get().empty()) return s->get();
    return std::nullopt;
}

// The text of a regular file no larger than `limit`, or nothing: a pipe would hold the read for
// good and a device would feed it without end, so the file is opened without waiting for a writer
// and looked at through that descriptor before anything is read.
std::optional<std::string> read_regular(const fs::path& file, std::size_t limit) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> text;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= limit) {
        std::string data(static_cast<std::size_t>(st.st_size), '\0');
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::read(fd, data.data() + done, data.size() - done);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        data.resize(done);
        text = std::move(data);
    }
    ::close(fd);
    return text;
}

// The repository's own configuration is read up to this size.
constexpr std::size_t kConfigLimit = 1u << 20;

Identity identity_of(const fs::path& root) {
    Identity id;
    const fs::path file = root / "pyproject.toml";
    std::error_code ec;
    if (fs::exists(file, ec)) {
        const std::optional<std::string> text = read_regular(file, kConfigLimit);
        if (!text) {
            std::cerr << "pyloom-symbols: " << file.string()
                      << " is not a regular file of at most 1 MB; using the fallback identity\n";
        } else {
            try {
                const toml::table top = toml::parse(*text, file.string());
                id.name =
                    string_at(top, "project", "", "name").value_or(string_at(top, "tool", "poetry", "name").value_or(""));
                id.version = string_at(top, "project", "", "version")
                                 .value_or(string_at(top, "tool", "poetry", "version").value_or(""));
            } catch (const toml::parse_error& err) {
                std::cerr << "pyloom-symbols: " << file.string() << " is not TOML (" << err.description()
                          << "); using the fallback identity\n";
            }
        }
    }
    if (id.name.empty()) id.name = fs::absolute(root, ec).lexically_normal().filename().string();
    if (id.name.empty()) id.name = ".";
    if (id.version.empty()) id.version = "0";
    id.name = no_blanks(id.name);
    id.version = no_blanks(id.version);
    return id;
}

// The end of the symbol part that starts at `at`: a single blank ends it, a doubled blank is an
// escaped blank inside it.
std::size_t part_end(std::string_view s, std::size_t at) {
    while (at < s.size()) {
        if (s[at] == ' ') {
            if (at + 1 < s.size() && s[at + 1] == ' ') {
                at += 2;
                continue;
            }
            return at;
        }
        ++at;
    }
    return at;
}

bool simple_name(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (!(std::isalnum(c) || c == '_' || c == '+' || c == '-' || c == '$')) return false;
    return true;
}

std::string rewrite_symbol(const std::string& symbol, const Rewrite& rw) {
    std::string_view s(symbol);
    if (!s.starts_with("scip-python ")) return symbol;
    std::size_t parts[4][2];
    std::size_t at = 0;
    for (auto& part : parts) {
        if (at > s.size()) return symbol;
        const std::size_t end = part_end(s, at);
        if (end >= s.size()) return symbol;  // fewer than five parts: not a global symbol
        part[0] = at;
        part[1] = end;
        at = end + 1;
    }
    const auto piece = [&](int i) { return s.substr(parts[i][0], parts[i][1] - parts[i][0]); };
    std::string out = "pyrefly ";
    out += piece(1);
    out += ' ';
    if (piece(2) == rw.from_package && piece(3) == rw.from_version) {
        out += rw.to.name;
        out += ' ';
        out += rw.to.version;
    } else {
        out += piece(2);
        out += ' ';
        out += piece(3);
    }
    out += ' ';
    std::string_view descriptors = s.substr(at);
    const auto slash = descriptors.find('/');
    if (slash != std::string_view::npos && simple_name(descriptors.substr(0, slash))) {
        out += '`';
        out += descriptors.substr(0, slash);
        out += '`';
        descriptors.remove_prefix(slash);
    }
    out += descriptors;
    return out;
}

void rewrite_info(scip::SymbolInformation& info, const Rewrite& rw) {
    info.set_symbol(rewrite_symbol(info.symbol(), rw));
    if (!info.enclosing_symbol().empty()) info.set_enclosing_symbol(rewrite_symbol(info.enclosing_symbol(), rw));
    for (auto& rel : *info.mutable_relationships()) rel.set_symbol(rewrite_symbol(rel.symbol(), rw));
}

int usage(const char* why) {
    std::cerr << "pyloom-symbols: " << why << "\nusage: pyloom-symbols --repo ROOT --from NAME VERSION --in FILE --out FILE\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    fs::path root, in, out;
    Rewrite rw;
    bool have_from = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::size_t n) { return i + n < args.size(); };
        if (a == "--repo" && value(1)) {
            root = args[++i];
        } else if (a == "--in" && value(1)) {
            in = args[++i];
        } else if (a == "--out" && value(1)) {
            out = args[++i];
        } else if (a == "--from" && value(2)) {
            rw.from_package = args[++i];
            rw.from_version = args[++i];
            have_from = true;
        } else {
            return usage(("unrecognized or incomplete argument: " + a).c_str());
        }
    }
    if (root.empty() || in.empty() || out.empty() || !have_from) return usage("--repo, --from, --in and --out are required");
    rw.to = identity_of(root);

    std::ifstream input(in, std::ios::binary);
    if (!input) {
        std::cerr << "pyloom-symbols: cannot read " << in.string() << "\n";
        return 1;
    }
    std::stringstream bytes;
    bytes << input.rdbuf();
    scip::Index index;
    if (!index.ParseFromString(bytes.str())) {
        std::cerr << "pyloom-symbols: " << in.string() << " is not a SCIP index\n";
        return 1;
    }
    for (auto& doc : *index.mutable_documents()) {
        for (auto& occ : *doc.mutable_occurrences()) occ.set_symbol(rewrite_symbol(occ.symbol(), rw));
        for (auto& info : *doc.mutable_symbols()) rewrite_info(info, rw);
    }
    for (auto& info : *index.mutable_external_symbols()) rewrite_info(info, rw);

    std::string encoded;
    if (!index.SerializeToString(&encoded)) {
        std::cerr << "pyloom-symbols: cannot encode the index\n";
        return 1;
    }
    std::ofstream output(out, std::ios::binary | std::ios::trunc);
    output.write(encoded.data(), static_cast<std::streamsize>(encoded.size()));
    output.close();
    if (!output) {
        std::cerr << "pyloom-symbols: cannot write " << out.string() << "\n";
        return 1;
    }
    return 0;
}
