#pragma once
// The JavaScript/TypeScript corpus of a repository, and the path form in which index document
// paths meet walk paths.

#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::engine {
struct SourceWalk;
}

namespace tessary::js_ts_corpus {

// Backslashes become "/", then one leading "./" goes (only when something follows it or the
// text is exactly "./").
std::string normalize_rel(std::string_view path);

// The governed .js/.jsx/.mjs/.cjs/.ts/.tsx paths of the repository, byte order (a file whose path
// is not valid UTF-8 is not governed: see SourceWalk::unnamed_js_ts).
std::expected<std::set<std::string>, std::string> collect_js_ts_corpus(std::string_view repo);
// The same corpus from a walk already made.
std::expected<std::set<std::string>, std::string> js_ts_corpus_of(const engine::SourceWalk& walk);
// The JavaScript/TypeScript files the corpus leaves out for their names, as shown.
std::vector<std::string> unnamed_js_ts(const engine::SourceWalk& walk);

}  // namespace tessary::js_ts_corpus
