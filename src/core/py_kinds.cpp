/*
 * Fills a single table with the numbers that tree-sitter-python gives its node kinds and fields,
 * so that tree readers compare numbers instead of strings. The constructor asks one grammar for
 * each name: kinds go through `kind_ids`, which takes one name or a list, and fields go through
 * `field_id`. The finished table is reached as a const reference through `py_kinds()`, so callers
 * share it without copying its vectors. A kind may belong to several sets, so membership in one
 * set does not rule out another.
 */
#include "core/py_kinds.h"

#include <cstdint>
#include <string_view>

#include "core/ts_grammars.h"

namespace tessary::common {

namespace {

TSFieldId field_id(const TSLanguage* l, std::string_view name) {
    // The length is passed along because a string_view need not end in a NUL byte.
    return ts_language_field_id_for_name(l, name.data(), static_cast<std::uint32_t>(name.size()));
}

}  // namespace

PyKinds::PyKinds() {
    // Every lookup below uses this one grammar, so the numbers mean nothing for a tree parsed with
    // another language.
    const TSLanguage* l = tree_sitter_python();
    module = kind_ids(l, "module");
    block = kind_ids(l, "block");
    function = kind_ids(l, "function_definition");
    class_def = kind_ids(l, "class_definition");
    decorated = kind_ids(l, "decorated_definition");
    decorator = kind_ids(l, "decorator");
    lambda = kind_ids(l, "lambda");
    // Clauses are listed beside their statements because the tree nests them: a `def` in an `else`
    // branch sits below if_statement, else_clause and block. Leaving out a link of such a chain
    // would hide everything below it from a walk that descends through this set alone.
    holds_statements = kind_ids(l, {"module", "block", "function_definition", "class_definition", "decorated_definition",
                                    "if_statement", "elif_clause", "else_clause", "for_statement", "while_statement",
                                    "try_statement", "except_clause", "except_group_clause", "finally_clause",
                                    "with_statement", "match_statement", "case_clause"});

    identifier = kind_ids(l, "identifier");
    attribute = kind_ids(l, "attribute");
    dotted_name = kind_ids(l, "dotted_name");
    keyword_argument = kind_ids(l, "keyword_argument");
    call = kind_ids(l, "call");
    parenthesized = kind_ids(l, "parenthesized_expression");
    comment = kind_ids(l, "comment");
    // A parenthesized expression is left out because `(f)` can still be called, and a lambda
    // because it is callable itself.
    uncallable = kind_ids(l, {"none", "true", "false", "integer", "float", "string", "concatenated_string", "list",
                              "dictionary", "set", "tuple", "list_comprehension", "dictionary_comprehension",
                              "set_comprehension", "generator_expression", "ellipsis", "not_operator"});
    unary_operator = kind_ids(l, "unary_operator");

    parameters = kind_ids(l, {"parameters", "lambda_parameters"});
    default_param = kind_ids(l, "default_parameter");
    typed_param = kind_ids(l, "typed_parameter");
    typed_default_param = kind_ids(l, "typed_default_parameter");
    // These are the splats of the binding side; `*xs` or `**kw` used as a value has other kinds,
    // gathered in `value_splat`.
    splat = kind_ids(l, {"list_splat_pattern", "dictionary_splat_pattern"});

    import_stmt = kind_ids(l, "import_statement");
    import_from = kind_ids(l, "import_from_statement");
    future_import = kind_ids(l, "future_import_statement");
    aliased_import = kind_ids(l, "aliased_import");

    expression_statement = kind_ids(l, "expression_statement");
    assignment = kind_ids(l, "assignment");
    augmented_assignment = kind_ids(l, "augmented_assignment");
    for_stmt = kind_ids(l, "for_statement");
    with_stmt = kind_ids(l, "with_statement");
    with_clause = kind_ids(l, "with_clause");
    with_item = kind_ids(l, "with_item");
    as_pattern = kind_ids(l, "as_pattern");
    as_pattern_target = kind_ids(l, "as_pattern_target");
    // Tuple, list and parenthesized expression are expression kinds, listed here beside the true
    // pattern kinds.
    patterns = kind_ids(l, {"pattern_list", "tuple_pattern", "list_pattern", "list_splat_pattern",
                            "parenthesized_expression", "tuple", "list"});
    global = kind_ids(l, "global_statement");
    nonlocal = kind_ids(l, "nonlocal_statement");
    named_expression = kind_ids(l, "named_expression");
    except_clause = kind_ids(l, "except_clause");
    delete_stmt = kind_ids(l, "delete_statement");
    // Narrower than `patterns`: a lone splat or a parenthesized expression is no sequence of
    // targets. In `a, b = None, 1` the left side is a pattern_list and the right an
    // expression_list, so elements can be paired by position.
    unpacked_targets = kind_ids(l, {"pattern_list", "tuple_pattern", "list_pattern"});
    unpacked_values = kind_ids(l, {"expression_list", "tuple", "list"});
    value_splat = kind_ids(l, {"list_splat", "dictionary_splat"});
    while_stmt = kind_ids(l, "while_statement");
    try_stmt = kind_ids(l, "try_statement");
    generator_expression = kind_ids(l, "generator_expression");

    match_stmt = kind_ids(l, "match_statement");
    case_clause = kind_ids(l, "case_clause");
    case_pattern = kind_ids(l, "case_pattern");
    capture_patterns = kind_ids(l, {"case_pattern", "keyword_pattern", "splat_pattern", "as_pattern", "as_pattern_target",
                                    "union_pattern", "list_pattern", "tuple_pattern", "dict_pattern", "class_pattern"});
    class_pattern = kind_ids(l, "class_pattern");
    dict_pattern = kind_ids(l, "dict_pattern");
    keyword_pattern = kind_ids(l, "keyword_pattern");
    union_pattern = kind_ids(l, "union_pattern");

    // Fields are numbered apart from kinds, so a name can be both: in `a.b` the node has the kind
    // `attribute`, while its field `attribute` holds `b`. The two numbers must not be compared
    // with each other.
    alias_field = field_id(l, "alias");
    attribute_field = field_id(l, "attribute");
    body_field = field_id(l, "body");
    definition_field = field_id(l, "definition");
    function_field = field_id(l, "function");
    left_field = field_id(l, "left");
    module_name_field = field_id(l, "module_name");
    name_field = field_id(l, "name");
    object_field = field_id(l, "object");
    parameters_field = field_id(l, "parameters");
    right_field = field_id(l, "right");
    value_field = field_id(l, "value");
}

const PyKinds& py_kinds() {
    // A function-local static is constructed once and lives until the program ends, so callers may
    // keep the reference.
    static const PyKinds kinds;
    return kinds;
}

}  // namespace tessary::common
