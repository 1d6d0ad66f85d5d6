/*
 * Maps a file path to a language by its extension and a command-line word to a producer family,
 * and turns both back into lower-case names. Matching is exact and case-sensitive, and an
 * unrecognised input gives nullopt instead of a default. The two sets differ: JavaScript is a
 * language here but no family, so parse_cli turns "javascript" down.
 */
#include "core/language.h"

#include <string>

namespace tessary::language {

namespace {

// The extension of the last path component: the text after its last "."; a hidden name with no
// further dot, "." and ".." have none.
std::optional<std::string_view> extension_of(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // For "src/app.test.ts/" the loop has dropped the final slash, the name becomes "app.test.ts"
    // and the result is "ts".
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

}  // namespace

std::optional<LanguageFace> LanguageFace::from_path(const std::filesystem::path& path) {
    // A reference, not a copy: ext is a view into the path's own string.
    const std::string& text = path.native();
    auto ext = extension_of(text);
    if (!ext) return std::nullopt;
    if (*ext == "py") return LanguageFace(Python);
    if (*ext == "rs") return LanguageFace(Rust);
    if (*ext == "js" || *ext == "jsx" || *ext == "mjs" || *ext == "cjs") return LanguageFace(JavaScript);
    if (*ext == "ts" || *ext == "tsx") return LanguageFace(TypeScript);
    return std::nullopt;
}

std::string_view LanguageFace::name() const {
    switch (value) {
        case Python: return "python";
        case Rust: return "rust";
        case JavaScript: return "javascript";
        case TypeScript: return "typescript";
    }
    // Reached only when value holds none of the enumerators.
    return "";
}

std::optional<ProducerFamily> ProducerFamily::parse_cli(std::string_view word) {
    if (word == "python") return ProducerFamily(Python);
    if (word == "rust") return ProducerFamily(Rust);
    if (word == "typescript") return ProducerFamily(TypeScript);
    return std::nullopt;
}

std::string_view ProducerFamily::name() const {
    switch (value) {
        case Python: return "python";
        case Rust: return "rust";
        case TypeScript: return "typescript";
    }
    return "";
}

}  // namespace tessary::language
