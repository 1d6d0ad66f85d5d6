#include "index/js_ts_corpus.h"

#include <algorithm>

#include "core/repo_fs.h"
#include "core/ts_grammars.h"
#include "index/engine/engine_walk.h"
#include "syntax/js_ts_calls.h"

namespace tessary::js_ts_corpus {

std::string normalize_rel(std::string_view path) {
    std::string out(path);
    for (char& c : out)
        if (c == '\\') c = '/';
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

namespace {

// Where "<" and ">" are brackets: type arguments and parameters, and text the grammar reads only
// as an error (an unclosed run of them); elsewhere they compare.
bool angled(TSNode node) {
    if (ts_node_is_error(node)) return true;
    const std::string_view type = ts_node_type(node);
    return type == "type_arguments" || type == "type_parameters";
}

}  // namespace

std::size_t nesting_depth(std::string_view path, std::string_view source, std::size_t limit) {
    const TSLanguage* language = js_ts_calls::language_of_path(path);
    if (language == nullptr) return 0;
    const common::TsTree tree = common::ts_parse(language, common::without_byte_order_mark(source));
    if (!tree) return 0;
    common::TsCursor cursor(tree.root());
    TSTreeCursor* c = cursor.get();
    // Whether each node on the path from the root to the cursor holds angle brackets; never longer
    // than 2 × `limit` + 2, as the walk ends there.
    std::vector<bool> angles;
    std::size_t open = 0, deepest = 0;
    for (;;) {
        const TSNode node = ts_tree_cursor_current_node(c);
        if (ts_tree_cursor_goto_first_child(c)) {
            angles.push_back(angled(node));
            deepest = std::max(deepest, angles.size() / 2);
            if (deepest > limit) return deepest;
            continue;
        }
        // A leaf: a token of the text (one the parser made up to recover is not).
        if (!ts_node_is_named(node) && !ts_node_is_missing(node)) {
            const std::string_view type = ts_node_type(node);
            const bool angle = !angles.empty() && angles.back();
            if (type == "(" || type == "[" || type == "{" || type == "${" || (angle && type == "<")) {
                deepest = std::max(deepest, ++open);
                if (deepest > limit) return deepest;
            } else if ((type == ")" || type == "]" || type == "}" || (angle && type == ">")) && open > 0) {
                --open;
            }
        }
        bool more = false;
        while (!(more = ts_tree_cursor_goto_next_sibling(c))) {
            if (!ts_tree_cursor_goto_parent(c)) break;
            angles.pop_back();
        }
        if (!more) break;
    }
    return deepest;
}

std::vector<std::string> too_deep(const std::filesystem::path& root, const std::set<std::string>& corpus) {
    std::vector<std::string> out;
    for (const auto& rel : corpus) {
        auto text = common::read_repo_file(root, rel, common::kSourceLimit);
        if (!text) continue;
        if (nesting_depth(rel, *text, kProducerNestingLimit) > kProducerNestingLimit) out.push_back(rel);
    }
    return out;
}

}  // namespace tessary::js_ts_corpus
