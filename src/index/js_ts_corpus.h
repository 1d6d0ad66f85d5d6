#pragma once
// The JavaScript/TypeScript corpus of a repository, and the path form in which index document
// paths meet walk paths.

#include <cstddef>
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

// How deep a source nests, as far as `limit`: the brackets its tokens leave open at one point
// ("(", "[", "{", "${", and "<" of type arguments, against their closers), or half the depth of
// its syntax tree (a construct without brackets, an arrow function or an operator, nests one or
// two levels of it), whichever is greater. The brackets count what the grammar reads only as an
// error (a run of openers never closed), which the producer's parser still descends into. One
// walk of the tree, by cursor; the walk ends once `limit` is passed. `path` chooses the grammar.
std::size_t nesting_depth(std::string_view path, std::string_view source, std::size_t limit);

// scip-typescript 0.4.0 overflows its stack on a file nested about 500 deep by this measure or
// more: 480 type literals, 546 generic arguments, 554 negations in parentheses and 697 arrays
// nested in each other, open or closed, 830 functions; 1,022 arrow functions, 1,688 prefix
// operators and 1,735 member accesses. A file nested deeper than this is no source of its run.
inline constexpr std::size_t kProducerNestingLimit = 400;

// The files of `corpus` (relative to `root`) that nest deeper than kProducerNestingLimit, byte
// order. A file that cannot be read is left to the producer.
std::vector<std::string> too_deep(const std::filesystem::path& root, const std::set<std::string>& corpus);

}  // namespace tessary::js_ts_corpus
