/*
 * Reads the tour manifest from TOML into plain values, changes its rows in memory and prints it
 * back in a fixed layout. Callers take the Lock first, then load, upsert and dump, because dump
 * replaces the whole file with what the Manifest holds. Top-level keys this code does not know
 * travel through as extras, and values that cannot be printed stop the dump before the file is
 * touched. The command either reports the manifest path or scans the corpus and adds rows for
 * tours that have none.
 */
#include "tour/tour_manifest.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "core/argparse.h"
#include "core/common.h"
#include "core/common_json.h"
#include "core/fsutil.h"
#include "core/glob_walk.h"
#include "core/repo_fs.h"
#include "tour/tour.h"

namespace tessary::tour_manifest {

namespace fs = std::filesystem;

namespace {

// Relies on toml++'s own output operator, so a date or time becomes the text it has in TOML.
template <typename T>
std::string stream_text(const T& v) {
    std::ostringstream os;
    // A stream keeps what failed to itself unless asked: memory that ran out must travel.
    os.exceptions(std::ios::badbit);
    os << v;
    return os.str();
}

// Copies a parsed node into a Value that no longer depends on the toml++ tree, descending into
// arrays and tables. Dates and times are kept as text in a Datetime, so a manifest holding one can
// be loaded, but scalar_text refuses to print it.
Value from_node(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string: return Value(std::string(*node.as_string()));
        case toml::node_type::integer: return Value(static_cast<std::int64_t>(*node.as_integer()));
        case toml::node_type::floating_point: return Value(static_cast<double>(*node.as_floating_point()));
        case toml::node_type::boolean: return Value(static_cast<bool>(*node.as_boolean()));
        case toml::node_type::date: return Value(Datetime{stream_text(*node.as_date())});
        case toml::node_type::time: return Value(Datetime{stream_text(*node.as_time())});
        case toml::node_type::date_time: return Value(Datetime{stream_text(*node.as_date_time())});
        case toml::node_type::array: {
            List list;
            for (const toml::node& item : *node.as_array()) list.push_back(from_node(item));
            return Value(std::move(list));
        }
        case toml::node_type::table: {
            Table table;
            for (const auto& [k, v] : *node.as_table()) table.emplace(std::string(k.str()), from_node(v));
            return Value(std::move(table));
        }
        case toml::node_type::none: break;
    }
    // Reached only for a node without a type; the empty table it yields is refused by scalar_text
    // if it is ever printed.
    return Value(Table{});
}

Row row_from(const toml::table& t) {
    Row row;
    for (const auto& [k, v] : t) row.emplace(std::string(k.str()), from_node(v));
    return row;
}

// A format string with one placeholder for the type name, whereas the next text has none and is
// used as it stands.
constexpr std::string_view kUnsupported = "manifest 頂層鍵型別不支援保存（{}）——只支援 scalar／scalar list";
constexpr std::string_view kNotScalar = "manifest 頂層鍵型別不支援保存（list 內非 scalar）——只支援 scalar／scalar list";

constexpr std::size_t kMaxFloatLiteral = 128;

// Prints one value as a TOML literal, choosing by the type the variant holds. Lists, tables and
// date-times end in an error here; toml_value unpacks a list before it asks for its elements.
std::expected<std::string, std::string> scalar_text(const Value& v) {
    struct Visit {
        std::expected<std::string, std::string> operator()(const std::string& s) const { return quote_text(s); }
        std::expected<std::string, std::string> operator()(std::int64_t i) const { return std::to_string(i); }
        std::expected<std::string, std::string> operator()(double d) const {
            if (!std::isfinite(d))
                return std::unexpected(std::string("manifest 頂層鍵含非有限 float（inf/nan）——TOML 無此字面，寫出即非法"));
            // From 2^63 on, a whole number written without a fraction would be an integer literal
            // past what TOML integers hold; a float literal keeps the file readable.
            if (std::fabs(d) >= 9223372036854775808.0) return common::format_float(d);
            // At the other end the reader caps the length of a float literal, sign not counted:
            // toml++ refuses one past 128 characters, so only a number that tiny keeps its
            // exponent.
            std::string plain = common::plain_decimal(d);
            // The sign is left out of the count, as the reader does. 1e-200 written out is "0."
            // followed by 199 zeros and a 1, which makes 202 characters, so it keeps its exponent;
            // 0.25 stays plain.
            if (plain.size() - (plain.starts_with('-') ? 1 : 0) > kMaxFloatLiteral) return common::format_float(d);
            return plain;
        }
        std::expected<std::string, std::string> operator()(bool b) const { return std::string(b ? "true" : "false"); }
        std::expected<std::string, std::string> operator()(const Datetime&) const {
            return std::unexpected(fmt::format(fmt::runtime(kUnsupported), "\"datetime\""));
        }
        std::expected<std::string, std::string> operator()(const List&) const {
            return std::unexpected(std::string(kNotScalar));
        }
        std::expected<std::string, std::string> operator()(const Table&) const {
            return std::unexpected(fmt::format(fmt::runtime(kUnsupported), "\"table\""));
        }
    };
    return std::visit(Visit{}, v.data);
}

// Tests for the characters TOML allows in an unquoted key. The ranges are spelled out so that the
// locale plays no part, and an empty key fails because TOML accepts it only in quotes.
bool is_bare_key(std::string_view key) {
    if (key.empty()) return false;
    return std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// A row's arc identifier: its "arcId" when that is a text, else none.
const std::string* arc_id_of(const Row& row) {
    auto it = row.find("arcId");
    return it == row.end() ? nullptr : it->second.text();
}

std::expected<void, std::string> append_pair(std::string& out, std::string_view key, const Value& value) {
    // The value is converted before anything is appended, so a refused value leaves no
    // half-written line in the output.
    auto v = toml_value(value);
    if (!v) return std::unexpected(v.error());
    out += toml_key(key);
    out += " = ";
    out += *v;
    out += '\n';
    return {};
}

}  // namespace

// A JSON string is nearly a TOML basic string, so the JSON quoting is reused. The difference
// handled here is the DEL character, which JSON allows raw and TOML does not.
std::string quote_text(std::string_view text) {
    std::string json = common::json_quote(text);
    std::string out;
    out.reserve(json.size());
    for (char c : json) {
        if (c == '\x7f') out += "\\u007f";
        else out += c;
    }
    return out;
}

// Quoting matters for more than odd characters: an unquoted a.b would mean key b inside table a,
// whereas "a.b" in quotes is one key.
std::string toml_key(std::string_view key) { return is_bare_key(key) ? std::string(key) : quote_text(key); }

// Prints a scalar or a flat list, for example ["a", 1, true]; an empty list gives []. The first
// element that cannot be printed ends the whole value with an error.
std::expected<std::string, std::string> toml_value(const Value& value) {
    if (const List* list = value.list()) {
        std::string out = "[";
        bool first = true;
        for (const Value& item : *list) {
            // Checked ahead of scalar_text so that the message speaks of the list; scalar_text
            // would blame the top-level type for a table or date-time.
            if (std::holds_alternative<List>(item.data) || std::holds_alternative<Table>(item.data) ||
                std::holds_alternative<Datetime>(item.data))
                return std::unexpected(std::string(kNotScalar));
            auto text = scalar_text(item);
            if (!text) return text;
            if (!first) out += ", ";
            first = false;
            out += *text;
        }
        out += ']';
        return out;
    }
    return scalar_text(value);
}

// Sorts the top-level keys into version, tours, delta arcs and extras. Malformed TOML and an
// unreadable file are errors, so a caller does not go on to overwrite them with an empty manifest.
std::expected<Manifest, std::string> load(const fs::path& path) {
    const std::string shown = common::path_text(path);
    struct stat st;
    // A path that cannot be looked up counts as an empty manifest, which lets the first
    // registration or scan start from nothing.
    if (::stat(path.c_str(), &st) != 0) return Manifest{};
    auto text = tour::read_utf8_or_error(path);
    if (!text) return std::unexpected(fmt::format("{} 讀取失敗：{}", shown, text.error()));
    toml::table top;
    try {
        // No source path for the parser: its reader copies one inside a constructor that may not
        // throw, so memory that ran out there would end the process. The message names the file.
        top = toml::parse(*text);
    } catch (const toml::parse_error& err) {
        // err is bound by reference and its position is read inside the handler, so the message
        // must be built before leaving it.
        const auto& at = err.source().begin;
        return std::unexpected(
            fmt::format("{} TOML 解析失敗：{} (line {}, column {})", shown, err.description(), at.line, at.column));
    }
    Manifest m;
    for (const auto& [k, node] : top) {
        const std::string key(k.str());
        if (key == "version") {
            m.version = from_node(node);
        } else if (key == "tour") {
            if (const toml::table* tours = node.as_table())
                for (const auto& [tk, tv] : *tours)
                    if (const toml::table* row = tv.as_table()) m.tours.emplace(std::string(tk.str()), row_from(*row));
        } else if (key == "delta_arc") {
            if (const toml::array* arcs = node.as_array())
                for (const toml::node& item : *arcs)
                    if (const toml::table* row = item.as_table()) m.delta_arcs.push_back(row_from(*row));
        } else {
            m.extras.emplace_back(key, from_node(node));
        }
    }
    return m;
}

// Writes version, extras, tour tables and delta arcs, in that order. The plain keys have to come
// first: after a [tour.…] header TOML would take them as members of that table, and the next load
// would no longer see them as top-level keys.
std::expected<std::string, std::string> render(const Manifest& manifest) {
    std::string out = "version = ";
    if (manifest.version) {
        auto v = toml_value(*manifest.version);
        if (!v) return std::unexpected(v.error());
        out += *v;
    } else {
        out += '1';
    }
    out += '\n';

    std::vector<const std::pair<std::string, Value>*> extras;
    for (const auto& pair : manifest.extras) extras.push_back(&pair);
    // Only the pointers are sorted, since the manifest is const. The order by key makes the output
    // independent of the order in which the extras were collected.
    std::stable_sort(extras.begin(), extras.end(), [](auto* a, auto* b) { return a->first < b->first; });
    for (const auto* pair : extras)
        if (auto r = append_pair(out, pair->first, pair->second); !r) return std::unexpected(r.error());

    // The fixed fields of a tour are printed even when absent; a missing or non-text value comes
    // out as "".
    auto text_or_empty = [](const Row& row, std::string_view key) {
        auto it = row.find(key);
        const std::string* t = it == row.end() ? nullptr : it->second.text();
        return quote_text(t ? std::string_view(*t) : std::string_view());
    };
    for (const auto& [key, row] : manifest.tours) {
        out += "\n[tour.";
        // Quoted without asking is_bare_key, because keys are paths such as api/intro.tour, whose
        // slash and dot do not fit a bare key.
        out += quote_text(key);
        out += "]\ngenerator = ";
        out += text_or_empty(row, "generator");
        out += "\nsources = [";
        if (auto it = row.find("sources"); it != row.end())
            if (const List* sources = it->second.list()) {
                bool first = true;
                for (const Value& s : *sources) {
                    if (!first) out += ", ";
                    first = false;
                    const std::string* t = s.text();
                    out += quote_text(t ? std::string_view(*t) : std::string_view());
                }
            }
        out += "]\nanchored_commit = ";
        out += text_or_empty(row, "anchored_commit");
        out += '\n';
        for (const auto& [k, v] : row) {
            // These three are already printed above, and TOML refuses a table that defines a key
            // twice.
            if (k == "generator" || k == "sources" || k == "anchored_commit") continue;
            if (auto r = append_pair(out, k, v); !r) return std::unexpected(r.error());
        }
    }
    for (const Row& arc : manifest.delta_arcs) {
        // The double brackets append one element to the delta_arc array, so repeating the header
        // for each arc keeps them as separate rows in vector order.
        out += "\n[[delta_arc]]\n";
        for (const auto& [k, v] : arc)
            if (auto r = append_pair(out, k, v); !r) return std::unexpected(r.error());
    }
    return out;
}

// The text is complete before publishing starts, so a value that cannot be printed leaves the
// existing manifest as it was.
std::expected<void, std::string> dump(const fs::path& path, const Manifest& manifest) {
    auto text = render(manifest);
    if (!text) return std::unexpected(text.error());
    if (auto w = common::publish_file(path, *text); !w)
        return std::unexpected(fmt::format("{} 寫入失敗：{}", common::path_text(path), w.error()));
    return {};
}

// Builds a new row and puts it in place of an old one with the same key; further keys the old row
// carried are not merged in. init_scan avoids that loss by calling this only for keys that have no
// row.
void upsert(Manifest& manifest, std::string_view key, std::string_view generator,
            const std::vector<std::string>& sources, std::string_view anchored_commit) {
    List list;
    list.reserve(sources.size());
    for (const auto& s : sources) list.emplace_back(s);
    Row row;
    row.emplace("generator", Value(std::string(generator)));
    row.emplace("sources", Value(std::move(list)));
    row.emplace("anchored_commit", Value(std::string(anchored_commit)));
    manifest.tours.insert_or_assign(std::string(key), std::move(row));
}

// Replaces the first row with the same arcId where it stands, or appends a new one. Nothing is
// merged, so callers must pass each field they want to keep. If a key occurs twice in fields, the
// later value wins.
void upsert_delta_arc(Manifest& manifest, const std::vector<std::pair<std::string, Value>>& fields) {
    Row row;
    for (const auto& [k, v] : fields) row.insert_or_assign(k, v);
    const std::string* given = arc_id_of(row);
    const std::string id = given ? *given : std::string();
    for (Row& existing : manifest.delta_arcs) {
        // A row without a textual arcId gives null and is passed over, so it is not overwritten
        // even when the new row has no identifier either.
        if (const std::string* other = arc_id_of(existing); other && *other == id) {
            existing = std::move(row);
            return;
        }
    }
    manifest.delta_arcs.push_back(std::move(row));
}

// Returns the commit and a warning, one of them being a stand-by: outside a git repository the
// commit is "unknown" and the warning is filled, so a scan can still finish.
std::pair<std::string, std::string> git_head(const fs::path& repo) {
    if (auto head = common::git_rev_parse_head(repo)) return {std::move(*head), {}};
    return {"unknown", fmt::format("[WARN] git HEAD 取不到（{} 非 git repo？）——anchored_commit 記 unknown\n",
                                   common::terminal_safe(repo.native()))};
}

fs::path tours_root_of(const fs::path& path) {
    fs::path p = common::resolve(path);
    while (true) {
        if (p.filename() == ".tours") return p;
        fs::path parent = p.parent_path();
        if (p.empty() || parent == p) return p;
        p = std::move(parent);
    }
}

Lock Lock::acquire(const fs::path& manifest_path) {
    // The folder itself carries the lock, so no lock file is left in a tree users commit.
    fs::path folder = manifest_path.parent_path();
    // A bare file name has no parent path, and its folder is the working directory.
    if (folder.empty()) folder = ".";
    // Opened O_DIRECTORY | O_NOFOLLOW along the whole way: no lock is taken through a link, and
    // the write that follows refuses the same link.
    auto opened = common::open_owned_dir(folder);
    if (!opened) return Lock(-1);
    // Ownership of the descriptor passes from the opened handle to this function and then to the
    // Lock, whose destructor closes it. The failure branch below must therefore close it itself.
    const int fd = opened->release();
    while (::flock(fd, LOCK_EX) != 0) {
        // A signal can interrupt the wait for another holder; that is no failure, so the wait
        // starts again.
        if (errno == EINTR) continue;
        ::close(fd);
        return Lock(-1);
    }
    return Lock(fd);
}

Lock::~Lock() {
    if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

std::vector<fs::path> glob_tours(const fs::path& dir) {
    std::vector<fs::path> out;
    for (auto& p : glob_walk::expand(dir, "**/*.tour")) {
        // A folder whose name ends in ".tour" is no tour file.
        std::error_code ec;
        // The overload with an error code does not throw when the entry cannot be examined; it
        // answers false, and the path stays in the list.
        if (fs::is_directory(p, ec)) continue;
        out.push_back(std::move(p));
    }
    return out;
}

// Adds a skeleton row for each tour file that has none and leaves existing rows alone, so a
// repeated scan keeps what was edited by hand. It only builds the result in memory; locking and
// writing belong to the caller.
std::expected<ScanResult, std::string> init_scan(const fs::path& repo, std::string_view corpus_dir) {
    const fs::path root = tour::corpus_root(repo, corpus_dir);
    auto loaded = load(root / tour::kManifestName);
    if (!loaded) return std::unexpected(loaded.error());
    ScanResult result{std::move(*loaded), {}};
    Manifest& m = result.manifest;
    if (!m.version) m.version = Value(std::int64_t{1});
    auto [head, warning] = git_head(repo);
    result.warning = std::move(warning);

    auto files = glob_tours(root);
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        auto rel = common::path_remainder(file, root);
        if (!rel || tour::lies_in_passed_over_dir(*rel)) continue;
        // The key is the path below the corpus root with forward slashes, not the file name, so
        // tours of the same name in different folders get separate rows.
        const std::string key = tour::slash_text(*rel);
        if (m.tours.contains(key)) continue;
        const std::string name = file.filename().native();
        const std::string stem = file.stem().native();
        const bool numbered =
            std::all_of(stem.begin(), stem.end(), [](char c) { return c >= '0' && c <= '9'; });
        // A name beginning with "chain-" or a stem made of digits marks a chain tour:
        // chain-api.tour and 12.tour do, while intro.tour and 12a.tour become manual.
        const bool chain = name.starts_with("chain-") || numbered;
        // The sources are left empty because a scan cannot tell them from the file name, and the
        // current HEAD is recorded as the anchored commit.
        upsert(m, key, chain ? "chain_tour" : "manual", {}, head);
    }
    return result;
}

namespace {

constexpr std::string_view kUsage =
    "usage: tour_manifest [-h] [--repo REPO] [--tours-dir TOURS_DIR]\n"
    "                     [--init-scan]\n"
    "\n"
    "manifest 讀寫／--init-scan 骨架生成\n"
    "\n"
    "options:\n"
    "  -h, --help            show this help message and exit\n"
    "  --repo REPO\n"
    "  --tours-dir TOURS_DIR\n"
    "  --init-scan           掃 corpus 生成 manifest 骨架\n";

}  // namespace

// Without --init-scan this only reports the path and whether it exists, taking no lock and writing
// nothing. args[0] is the subcommand name and is cut off before parsing.
ToolOutput run(const std::vector<std::string>& args) {
    if (args.empty()) return ToolOutput::fail("需提供子命令 tour_manifest");
    static const argparse::ArgSpec spec{{{"--repo", "REPO", std::nullopt},
                                         {"--tours-dir", "TOURS_DIR", std::nullopt},
                                         {"--init-scan", std::nullopt, std::nullopt}},
                                        {}};
    auto outcome = argparse::parse(spec, std::span<const std::string>(args).subspan(1));
    if (std::holds_alternative<argparse::Help>(outcome)) return ToolOutput::ok(std::string(kUsage));
    if (auto* e = std::get_if<argparse::Error>(&outcome)) return ToolOutput::fail(e->message);
    const auto& parsed = std::get<argparse::Parsed>(outcome);

    const fs::path repo = argparse::repo_root(parsed.options);
    const std::string corpus_dir = parsed.value("--tours-dir").value_or(std::string(tour::kCorpusDir));
    const fs::path manifest_path = tour::corpus_root(repo, corpus_dir) / tour::kManifestName;
    const std::string shown = common::terminal_safe(common::path_text(manifest_path));

    if (!parsed.has("--init-scan")) {
        struct stat st;
        const bool present = ::stat(manifest_path.c_str(), &st) == 0;
        return ToolOutput::ok(fmt::format("[OK] manifest path: {}（exists={}）\n", shown, present ? "true" : "false"));
    }

    // Taken before init_scan because that loads the manifest, and the dump that follows writes the
    // whole of it back.
    const Lock lock = Lock::acquire(manifest_path);
    auto scanned = init_scan(repo, corpus_dir);
    if (!scanned) return ToolOutput::crash(scanned.error());
    if (auto w = dump(manifest_path, scanned->manifest); !w) return ToolOutput::crash(w.error());
    // The row count covers the whole manifest, including rows that were there before the scan, so
    // a second run over an unchanged corpus reports the same number.
    return ToolOutput::ok(fmt::format("{}[OK] manifest init: {} rows -> {}\n", scanned->warning,
                                      scanned->manifest.tours.size(), shown));
}

}  // namespace tessary::tour_manifest
