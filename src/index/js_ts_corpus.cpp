/*
 * Gathers a repository's JavaScript and TypeScript paths into one ordered set, from a walk made
 * here or handed in, and brings paths with backslashes or a leading "./" to one common form.
 */
#include "index/js_ts_corpus.h"

#include "index/engine/engine_walk.h"

namespace tessary::js_ts_corpus {

std::string normalize_rel(std::string_view path) {
    std::string out(path);
    for (char& c : out)
        if (c == '\\') c = '/';
    // Runs after the swap, so ".\a.ts" loses its prefix too; "././a.ts" keeps one "./".
    if (out.size() > 1 && out.starts_with("./")) out.erase(0, 2);
    return out;
}

std::expected<std::set<std::string>, std::string> collect_js_ts_corpus(std::string_view repo) {
    auto walk = engine::walk_sources(repo);
    if (!walk) return std::unexpected(walk.error());
    return js_ts_corpus_of(*walk);
}

std::expected<std::set<std::string>, std::string> js_ts_corpus_of(const engine::SourceWalk& walk) {
    std::set<std::string> corpus;
    for (const auto& [rel, _] : walk.javascript) corpus.insert(rel);
    for (const auto& [rel, _] : walk.typescript) corpus.insert(rel);
    return corpus;
}

std::vector<std::string> unnamed_js_ts(const engine::SourceWalk& walk) { return walk.unnamed_js_ts; }

}  // namespace tessary::js_ts_corpus
