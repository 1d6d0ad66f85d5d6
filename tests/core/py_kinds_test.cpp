/*
 * Checks the table of tree-sitter-python node kinds and field ids against the grammar itself. One
 * test goes through the table's entries and requires each to be resolved; the other parses a small
 * piece of Python and walks down from the root, using the field ids to reach nodes and the kind
 * sets to test them. The walk depends on its order, because each step starts from a node found
 * before it.
 */
#include "core/py_kinds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ts_parse.h"
#include "core/ts_grammars.h"

namespace {

using tessary::common::PyKinds;

// A kind or field name the grammar does not know gives an empty set or id 0, and every test of it
// then quietly answers no: each entry must name something tree-sitter-python has.
TEST(PyKinds, EveryKindAndFieldIsOneTheGrammarHas) {
    const PyKinds& k = tessary::common::py_kinds();
    // The sets are indexed by the grammar's symbol ids and held here by pointer, so nothing is
    // copied. The list is kept by hand: a member added to `PyKinds` is checked only once it is
    // entered here, with the name that a failure should print.
    const std::pair<std::string_view, const std::vector<bool>*> kinds[] = {
        {"module", &k.module}, {"block", &k.block}, {"function", &k.function}, {"class_def", &k.class_def},
        {"decorated", &k.decorated}, {"decorator", &k.decorator}, {"lambda", &k.lambda},
        {"identifier", &k.identifier}, {"attribute", &k.attribute}, {"dotted_name", &k.dotted_name},
        {"keyword_argument", &k.keyword_argument}, {"call", &k.call}, {"parenthesized", &k.parenthesized},
        {"comment", &k.comment}, {"parameters", &k.parameters}, {"default_param", &k.default_param},
        {"typed_param", &k.typed_param}, {"typed_default_param", &k.typed_default_param}, {"splat", &k.splat},
        {"import_stmt", &k.import_stmt}, {"import_from", &k.import_from}, {"future_import", &k.future_import},
        {"aliased_import", &k.aliased_import}, {"expression_statement", &k.expression_statement},
        {"assignment", &k.assignment}, {"augmented_assignment", &k.augmented_assignment},
        {"for_stmt", &k.for_stmt}, {"with_stmt", &k.with_stmt}, {"with_clause", &k.with_clause},
        {"with_item", &k.with_item}, {"as_pattern", &k.as_pattern}, {"as_pattern_target", &k.as_pattern_target},
        {"patterns", &k.patterns}, {"global", &k.global}, {"nonlocal", &k.nonlocal},
        {"named_expression", &k.named_expression}, {"except_clause", &k.except_clause}, {"delete_stmt", &k.delete_stmt},
        {"match_stmt", &k.match_stmt}, {"case_clause", &k.case_clause}, {"case_pattern", &k.case_pattern},
        {"capture_patterns", &k.capture_patterns}, {"class_pattern", &k.class_pattern},
        {"dict_pattern", &k.dict_pattern}, {"keyword_pattern", &k.keyword_pattern}, {"union_pattern", &k.union_pattern},
    };
    // One true element is enough to pass. An empty set fails too, because the search then returns
    // `end()` at once.
    for (const auto& [name, ids] : kinds)
        EXPECT_NE(std::ranges::find(*ids, true), ids->end()) << name;
    const std::pair<std::string_view, TSFieldId> fields[] = {
        {"alias", k.alias_field}, {"attribute", k.attribute_field}, {"body", k.body_field},
        {"definition", k.definition_field}, {"function", k.function_field}, {"left", k.left_field},
        {"module_name", k.module_name_field}, {"name", k.name_field}, {"object", k.object_field},
        {"parameters", k.parameters_field}, {"right", k.right_field}, {"value", k.value_field},
    };
    // Tree-sitter numbers fields from 1 and uses 0 for a name it does not know.
    for (const auto& [name, id] : fields) EXPECT_NE(id, 0) << name;
}

// The table answers for the nodes of a real parse, and for them only.
TEST(PyKinds, MarksTheNodesOfAParse) {
    const PyKinds& k = tessary::common::py_kinds();
    // Each part of the source serves a check below: the decorator wraps the function in a
    // decorated node, `*b` is the second parameter, and the aliased import is the first statement
    // of the body.
    const std::string_view source = "@d\ndef f(a, *b):\n    import m as n\n    return g(a)\n";
    const tessary::common::TsTree tree = tessary::common::ts_parse(tree_sitter_python(), source);
    // Nodes point into the tree, so `tree` has to outlive every `TSNode` taken from it.
    const TSNode module = tree.root();
    ASSERT_TRUE(tessary::common::is_kind(k.module, module));
    const TSNode decorated = ts_node_named_child(module, 0);
    EXPECT_TRUE(tessary::common::is_kind(k.decorated, decorated));
    // The decorator `@d` is also a named child of this node, so the function is fetched by field
    // instead of by position.
    const TSNode def = ts_node_child_by_field_id(decorated, k.definition_field);
    EXPECT_TRUE(tessary::common::is_kind(k.function, def));
    EXPECT_FALSE(tessary::common::is_kind(k.class_def, def));
    const TSNode params = ts_node_child_by_field_id(def, k.parameters_field);
    EXPECT_TRUE(tessary::common::is_kind(k.parameters, params));
    // Named children leave out the parentheses and the comma, so `a` has index 0 and `*b` index 1.
    EXPECT_TRUE(tessary::common::is_kind(k.splat, ts_node_named_child(params, 1)));
    const TSNode body = ts_node_child_by_field_id(def, k.body_field);
    EXPECT_TRUE(tessary::common::is_kind(k.block, body));
    EXPECT_TRUE(tessary::common::is_kind(k.import_stmt, ts_node_named_child(body, 0)));
    // The import's first named child is the whole `m as n`, not the module name `m`.
    EXPECT_TRUE(tessary::common::is_kind(k.aliased_import, ts_node_named_child(ts_node_named_child(body, 0), 0)));
}

}  // namespace
