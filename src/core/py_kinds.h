#pragma once
// The node kinds and field ids of tree-sitter-python that the Python readers step by, looked up
// once by name: a symbol id is a number the grammar chooses, not a name the code may assume.

#include <tree_sitter/api.h>

#include <vector>

namespace tessary::common {

// A kind set marks every symbol of that name (test it with `is_kind`); a field id is 0 when the
// grammar has no such field. Kind sets are named after the grammar's kinds, field ids after its
// fields with `_field` added.
struct PyKinds {
    // Scopes and definitions.
    std::vector<bool> module, block, function, class_def, decorated, decorator, lambda;
    // Every kind a statement or a block may stand in: what no other node can hold.
    std::vector<bool> holds_statements;
    // Names and expressions.
    std::vector<bool> identifier, attribute, dotted_name, keyword_argument, call, parenthesized, comment;
    // Values that can never be called: `None`, booleans, numbers, strings, displays and
    // comprehensions, `...`, `not x`; and a sign before a value.
    std::vector<bool> uncallable, unary_operator;
    // Parameters: `parameters` is a def's list or a lambda's, `splat` is `*args` or `**kwargs`.
    std::vector<bool> parameters, default_param, typed_param, typed_default_param, splat;
    // Imports.
    std::vector<bool> import_stmt, import_from, future_import, aliased_import;
    // Statements that bind names; `patterns` is every shape an assignment or loop target unpacks
    // into.
    std::vector<bool> expression_statement, assignment, augmented_assignment, for_stmt, with_stmt, with_clause,
        with_item, as_pattern, as_pattern_target, patterns, global, nonlocal, named_expression, except_clause,
        delete_stmt;
    // Where several names are bound at once, element by element (`a, b = None, 1`), and the
    // compound statements whose blocks may run again or after one another.
    std::vector<bool> unpacked_targets, unpacked_values, value_splat, while_stmt, try_stmt;
    // A value computed when it is consumed, not where it stands.
    std::vector<bool> generator_expression;
    // `match`: its cases are the branches of one statement; `capture_patterns` are the pattern kinds
    // a case's captured names may sit in.
    std::vector<bool> match_stmt, case_clause, case_pattern, capture_patterns, class_pattern, dict_pattern,
        keyword_pattern, union_pattern;

    TSFieldId alias_field = 0, attribute_field = 0, body_field = 0, definition_field = 0, function_field = 0,
              left_field = 0, module_name_field = 0, name_field = 0, object_field = 0, parameters_field = 0,
              right_field = 0, value_field = 0;

    PyKinds();
};

// The table, built on first use (by whichever thread comes first; the others wait for it).
const PyKinds& py_kinds();

}  // namespace tessary::common
