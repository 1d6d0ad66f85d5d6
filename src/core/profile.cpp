/*
 * Turns a repository's .tessary.toml into a Profile and answers questions about paths from it:
 * whether one is excluded, which module it belongs to, and which pattern matches module names.
 * load_profile reads the bytes, checks their encoding, parses them and hands the table to Loader,
 * which stops at the first broken rule. Failures come back as message text in std::expected, with
 * values quoted by py_repr. The path functions keep no state and take a null profile, falling back
 * to built-in behaviour.
 */
#include "core/profile.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <re2/re2.h>
#include <toml++/toml.h>

#include "core/common.h"
#include "core/common_json.h"
#include "core/fsutil.h"
#include "core/repo_fs.h"

namespace tessary::profile {

namespace {

namespace fs = std::filesystem;

// Applies with or without a profile, and only at the start of a relative path: "a/.venv/x" is not
// covered.
constexpr std::string_view kBuiltinExclude = ".venv/";

// Floats read the way Python's repr writes them, because the messages quote values that way:
// shortest round-trip digits, fixed notation for exponents -4..15, "3.0" for integral values.
// Python shows non-finite floats by name; every finite one in the system's one float form.
std::string float_repr(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    return common::format_float(value);
}

std::string single_quoted(std::string_view text) { return fmt::format("'{}'", text); }

// Removes every trailing slash, so "src//" gives "src" and "/" gives an empty string.
std::string strip_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return std::string(text);
}

// Reads one profile file, failing with the message of the first rule it breaks.
class Loader {
public:
    explicit Loader(std::string path) : p_(std::move(path)) {}

    // Works in two rounds: first the keys and types of all sections, then the rules on values. A
    // hazard_registry without its suffix is therefore reported before a module prefix that lacks
    // its final slash, even if the module comes first in the file.
    std::expected<Profile, std::string> load(const toml::table& top) {
        if (auto r = check_unknown_keys(top); !r) return std::unexpected(r.error());

        Profile profile;
        auto modules = tables_of(top, "module");
        if (!modules) return std::unexpected(modules.error());
        for (const toml::table* t : *modules) {
            ModuleRule rule;
            auto prefix = required_text(*t, "prefix");
            if (!prefix) return std::unexpected(prefix.error());
            rule.prefix = *prefix;
            if (const toml::node* depth = t->get("depth")) {
                // Only the type is settled here: depth = 2.0 or "2" fails at once, while 0 passes
                // and is refused by the range check below with the same wording. Without the key,
                // the rule keeps its default depth.
                if (auto v = depth->as_integer()) {
                    rule.depth = v->get();
                } else {
                    return std::unexpected(fmt::format("{} [[module]] depth={} 須為 >= 1 的整數", p_, py_repr(*depth)));
                }
            }
            profile.modules.push_back(std::move(rule));
        }

        if (const toml::node* exclude = top.get("exclude")) {
            const toml::array* arr = exclude->as_array();
            if (!arr) return std::unexpected(fmt::format("{} exclude 需陣列", p_));
            // A key that is present replaces whatever a new Profile holds, so an empty array
            // leaves no entries; an absent key leaves the list as it was.
            profile.exclude.clear();
            for (const toml::node& item : *arr) {
                auto text = item.as_string();
                if (!text) return std::unexpected(fmt::format("{} exclude 項需字串：{}", p_, py_repr(item)));
                profile.exclude.push_back(text->get());
            }
        }

        auto roots = tables_of(top, "scan_root");
        if (!roots) return std::unexpected(roots.error());
        for (const toml::table* t : *roots) {
            ScanRoot root;
            auto path = required_text(*t, "path");
            if (!path) return std::unexpected(path.error());
            auto pyi = required_text(*t, "pyi");
            if (!pyi) return std::unexpected(pyi.error());
            root.path = *path;
            root.pyi = *pyi;
            profile.scan_roots.push_back(std::move(root));
        }

        auto registries = tables_of(top, "hazard_registry");
        if (!registries) return std::unexpected(registries.error());
        for (const toml::table* t : *registries) {
            HazardRegistry reg;
            // The keys are checked in this order, so the first one missing is the one reported.
            // The slots point into reg, which may therefore be moved away only after the loop.
            std::pair<const char*, std::string*> fields[] = {{"package_prefix", &reg.package_prefix},
                                                             {"suffix", &reg.suffix},
                                                             {"register_fn", &reg.register_fn},
                                                             {"registry", &reg.registry}};
            for (auto& [key, slot] : fields) {
                auto text = required_text(*t, key);
                if (!text) return std::unexpected(text.error());
                *slot = std::move(*text);
            }
            if (const toml::node* evidence = t->get("evidence")) {
                auto text = evidence->as_string();
                if (!text) return std::unexpected(schema_msg(p_, py_repr(*evidence)));
                reg.evidence = text->get();
            }
            profile.hazard_registries.push_back(std::move(reg));
        }

        // Prefixes are compared as plain text, so the final slash is what limits them to whole
        // directories: "src/ap" would also match "src/app/x". An empty prefix fails here too.
        // module_of relies on the slash to find the first component right after the prefix.
        for (const auto& rule : profile.modules) {
            if (!rule.prefix.ends_with('/'))
                return std::unexpected(fmt::format("{} [[module]] prefix='{}' 須以 / 結尾（目錄粒度）", p_, rule.prefix));
            // With a depth of 0, module_of would collect no components and answer "src/" with a
            // dangling slash.
            if (rule.depth < 1)
                return std::unexpected(fmt::format("{} [[module]] depth={} 須為 >= 1 的整數", p_, rule.depth));
        }
        for (const auto& prefix : profile.exclude) {
            if (!prefix.ends_with('/'))
                return std::unexpected(fmt::format("{} exclude='{}' 須以 / 結尾（目錄粒度）", p_, prefix));
        }
        for (const auto& reg : profile.hazard_registries) {
            if (!reg.package_prefix.ends_with('/'))
                return std::unexpected(fmt::format("{} [[hazard_registry]] package_prefix='{}' 須以 / 結尾（目錄粒度）", p_,
                                                   reg.package_prefix));
        }
        return profile;
    }

private:
    // Collects all unknown keys before failing, so one message names them together, sorted:
    // "modules" and "excludes" are shown as ['excludes', 'modules'].
    std::expected<void, std::string> check_unknown_keys(const toml::table& top) const {
        static constexpr std::string_view kKnown[] = {"module", "exclude", "scan_root", "hazard_registry"};
        std::vector<std::string> unknown;
        for (const auto& [key, value] : top) {
            if (std::find(std::begin(kKnown), std::end(kKnown), key.str()) == std::end(kKnown))
                unknown.emplace_back(key.str());
        }
        if (unknown.empty()) return {};
        std::sort(unknown.begin(), unknown.end());
        std::string list = "[";
        for (std::size_t i = 0; i < unknown.size(); ++i) {
            if (i) list += ", ";
            list += single_quoted(unknown[i]);
        }
        list += "]";
        return std::unexpected(fmt::format(
            "{} 含未知鍵 {}——拼錯 section 名會靜默退化 generic fallback（合法鍵：module／exclude／scan_root）", p_, list));
    }

    // The tables of one array-of-tables key; an absent key has none.
    std::expected<std::vector<const toml::table*>, std::string> tables_of(const toml::table& top,
                                                                          std::string_view key) const {
        std::vector<const toml::table*> out;
        const toml::node* node = top.get(key);
        if (!node) return out;
        // A section written with single brackets, such as [module], is a table and not an array,
        // and fails here. An empty array passes and gives no tables, like an absent key.
        const toml::array* arr = node->as_array();
        if (!arr) return std::unexpected(fmt::format("{} schema 不合（[[]] 需陣列）：{}", p_, key));
        std::string_view singular = key.ends_with('s') ? key.substr(0, key.size() - 1) : key;
        for (const toml::node& item : *arr) {
            const toml::table* t = item.as_table();
            if (!t) return std::unexpected(fmt::format("{} schema 不合（缺 '{}'）——[[{}]] 項需為表", p_, singular, key));
            // The pointers lead into the parsed document, so top must outlive the returned list.
            out.push_back(t);
        }
        return out;
    }

    // The detail in the message tells the two failures apart: an absent key is shown by its quoted
    // name, a value of the wrong type by the value itself, so prefix = 3 is reported with 3. An
    // empty string is accepted here.
    std::expected<std::string, std::string> required_text(const toml::table& t, std::string_view key) const {
        const toml::node* node = t.get(key);
        if (!node) return std::unexpected(schema_msg(p_, single_quoted(key)));
        if (auto text = node->as_string()) return text->get();
        return std::unexpected(schema_msg(p_, py_repr(*node)));
    }

    std::string p_;
};

// The byte offset of the first byte that is not part of valid UTF-8, if any.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes) {
    std::string repaired = common::lossy_utf8(bytes);
    if (repaired == bytes) return std::nullopt;
    // This form of mismatch stops at the end of the shorter text, so a repaired copy of another
    // length is never read past its end.
    auto [a, b] = std::mismatch(bytes.begin(), bytes.end(), repaired.begin(), repaired.end());
    return static_cast<std::size_t>(a - bytes.begin());
}

}  // namespace

// A missing file is a success holding an empty optional, which lets callers tell a repository
// without a profile from one whose profile is broken.
std::expected<std::optional<Profile>, std::string> load_profile(const fs::path& root) {
    fs::path file = root / ".tessary.toml";
    std::string p = file.string();
    std::error_code ec;
    auto st = fs::status(file, ec);
    if (ec || !fs::exists(st)) return std::optional<Profile>();

    auto bytes = common::read_repo_file(root, file, common::kProfileLimit);
    if (!bytes) return std::unexpected(fmt::format("{} 讀取失敗：{}", p, bytes.error()));
    // Checked before parsing, so that bad bytes are reported by their offset in the file and not
    // as a syntax error.
    if (auto bad = first_invalid_utf8(*bytes))
        return std::unexpected(fmt::format("{} 讀取失敗：invalid UTF-8 at byte offset {}", p, *bad));

    toml::table top;
    try {
        // No source path for the parser: its reader copies one inside a constructor that may not
        // throw, so memory that ran out there would end the process. The messages name the file
        // themselves.
        top = toml::parse(*bytes);
    } catch (const toml::parse_error& err) {
        const auto& at = err.source().begin;
        return std::unexpected(fmt::format("{} TOML 解析失敗：{} (line {}, column {})", p, err.description(), at.line,
                                           at.column));
    }
    // The loader's messages already start with the file path, so they are passed on unchanged.
    auto profile = Loader(p).load(top);
    if (!profile) return std::unexpected(profile.error());
    return std::optional<Profile>(std::move(*profile));
}

// Compares from the start of the path and by case: with "build/" listed, "build/x.o" is excluded,
// but "build" and "src/build/x.o" are not.
bool is_excluded(std::string_view rel_path, const Profile* profile) {
    if (rel_path.starts_with(kBuiltinExclude)) return true;
    if (!profile) return false;
    return std::any_of(profile->exclude.begin(), profile->exclude.end(),
                       [&](const std::string& prefix) { return rel_path.starts_with(prefix); });
}

// Pairs each prefix with where it came from, the built-in one first. Each profile entry is checked
// against the list so far, so ".venv/", "build/", "build/" gives two pairs, with ".venv/" still
// marked as built in.
std::vector<std::pair<std::string, std::string>> effective_excludes(const Profile* profile) {
    std::vector<std::pair<std::string, std::string>> out{{std::string(kBuiltinExclude), "內建"}};
    if (!profile) return out;
    for (const auto& prefix : profile->exclude) {
        bool listed = std::any_of(out.begin(), out.end(), [&](const auto& entry) { return entry.first == prefix; });
        if (!listed) out.emplace_back(prefix, "profile");
    }
    return out;
}

// The first matching rule in file order wins, not the longest, so "src/" placed before "src/core/"
// hides the second. With prefix "src/" and depth 2, "src/core/io/a.cpp" collects "core" and "io"
// and gives "src/core/io".
std::string module_of(std::string_view rel_path, const Profile* profile) {
    if (profile) {
        for (const auto& rule : profile->modules) {
            if (!rel_path.starts_with(rule.prefix)) continue;
            std::string base = strip_trailing_slashes(rule.prefix);
            // Without this, the bare prefix would yield one empty component and the answer "src/"
            // instead of "src".
            if (rel_path == rule.prefix) return base;
            std::string_view rest = rel_path.substr(rule.prefix.size());
            std::vector<std::string_view> pieces;
            while (static_cast<std::int64_t>(pieces.size()) < rule.depth) {
                auto slash = rest.find('/');
                pieces.push_back(rest.substr(0, slash));
                // A path with fewer components than the depth uses what it has: "src/core" at
                // depth 2 gives "src/core".
                if (slash == std::string_view::npos) break;
                rest.remove_prefix(slash + 1);
            }
            std::string joined;
            for (std::size_t i = 0; i < pieces.size(); ++i) {
                // A dot in any collected component is taken as a file name and gives the bare
                // prefix: "src/core/a.cpp" at depth 2 collects "core" and "a.cpp" and gives "src",
                // not "src/core".
                if (pieces[i].find('.') != std::string_view::npos) return base;
                if (i) joined += '/';
                joined += pieces[i];
            }
            return fmt::format("{}/{}", base, joined);
        }
    }
    // Without a matching rule the first component is the module: "docs/a.md" gives "docs", and a
    // path without a slash is returned whole.
    return std::string(rel_path.substr(0, rel_path.find('/')));
}

std::string claims_regex(const Profile* profile) {
    // This class matches no character at all, so the pattern never matches. An empty alternation
    // would instead accept any "/name".
    if (!profile || profile->modules.empty()) return R"([^\s\S])";
    std::string alternation;
    for (std::size_t i = 0; i < profile->modules.size(); ++i) {
        if (i) alternation += '|';
        // Quoted because a prefix is literal text, and stripped because the pattern adds its own
        // slash: "src/" and "my.lib/" give (?:src|my\.lib)/[a-z_0-9]+.
        alternation += RE2::QuoteMeta(strip_trailing_slashes(profile->modules[i].prefix));
    }
    return fmt::format("(?:{})/[a-z_0-9]+", alternation);
}

// Arrays and tables recurse, so a table with a = [1, true] is written {'a': [1, True]}.
std::string py_repr(const toml::node& value) {
    if (auto v = value.as_string()) return single_quoted(v->get());
    if (auto v = value.as_integer()) return std::to_string(v->get());
    if (auto v = value.as_floating_point()) return float_repr(v->get());
    if (auto v = value.as_boolean()) return v->get() ? "True" : "False";
    if (auto v = value.as_array()) {
        std::string out = "[";
        bool first = true;
        for (const toml::node& item : *v) {
            if (!first) out += ", ";
            first = false;
            out += py_repr(item);
        }
        return out + "]";
    }
    if (auto v = value.as_table()) {
        std::string out = "{";
        bool first = true;
        for (const auto& [key, item] : *v) {
            if (!first) out += ", ";
            first = false;
            out += single_quoted(key.str()) + ": " + py_repr(item);
        }
        return out + "}";
    }
    // Dates and times: their TOML text.
    std::ostringstream text;
    // A stream keeps what failed to itself unless asked: memory that ran out must travel.
    text.exceptions(std::ios::badbit);
    // The node's type is known only at run time; visit hands the lambda the concrete type, which
    // has its own stream output.
    value.visit([&](const auto& node) { text << node; });
    return text.str();
}

// detail is either a quoted key that is absent or the written form of a value of the wrong type;
// the rest of the text is the same for every section.
std::string schema_msg(std::string_view profile_path, std::string_view detail) {
    return fmt::format(
        "{} schema 不合（缺 {}）——[[module]] 需 prefix（depth 可選）、[[scan_root]] 需 path＋pyi、[[hazard_registry]] 需 "
        "package_prefix＋suffix＋register_fn＋registry（evidence 可選）",
        profile_path, detail);
}

}  // namespace tessary::profile
