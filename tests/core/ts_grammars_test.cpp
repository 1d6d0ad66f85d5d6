/*
 * Parses one valid and one broken snippet with each grammar and compares the root node's type and
 * the tree's error flag, through a helper that frees its parser and tree before it returns and so
 * hands back plain values instead of nodes.
 */
#include "core/ts_grammars.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

struct ParserDel { void operator()(TSParser* p) const { ts_parser_delete(p); } };
struct TreeDel { void operator()(TSTree* t) const { ts_tree_delete(t); } };

std::string root_sexp(const TSLanguage* lang, const std::string& src, bool* has_error) {
    std::unique_ptr<TSParser, ParserDel> parser(ts_parser_new());
    EXPECT_TRUE(ts_parser_set_language(parser.get(), lang));
    std::unique_ptr<TSTree, TreeDel> tree(
        ts_parser_parse_string(parser.get(), nullptr, src.data(), static_cast<uint32_t>(src.size())));
    TSNode root = ts_tree_root_node(tree.get());
    *has_error = ts_node_has_error(root);
    // Copied into the returned string, so the result does not depend on the tree, which is deleted
    // on return.
    return ts_node_type(root);
}

}  // namespace

TEST(TsGrammars, EachGrammarParsesItsLanguageAndFlagsErrors) {
    struct Case { const TSLanguage* lang; std::string good; std::string bad; std::string root; };
    const Case cases[] = {
        {tree_sitter_python(), "def f(x):\n    return g(x)\n", "def f(:\n", "module"},
        {tree_sitter_javascript(), "function f(x) { return g(x); }\n", "function f( {\n", "program"},
        {tree_sitter_typescript(), "function f(x: number): number { return g(x); }\n", "function f(x: ) {\n",
         "program"},
        {tree_sitter_tsx(), "const a = <div>{g(1)}</div>;\n", "const a = <div>;\n", "program"},
    };
    for (const auto& c : cases) {
        bool err = true;
        EXPECT_EQ(root_sexp(c.lang, c.good, &err), c.root);
        EXPECT_FALSE(err) << c.good;
        // Only the flag counts here: tree-sitter recovers from syntax errors and still returns a
        // tree with a root.
        root_sexp(c.lang, c.bad, &err);
        EXPECT_TRUE(err) << c.bad;
    }
}
