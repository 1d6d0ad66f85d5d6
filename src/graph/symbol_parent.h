#pragma once
// What encloses a symbol, read from the symbol's descriptors: the class of a method, the outer
// class of a nested class, the functions around a nested function.

#include <optional>
#include <string>
#include <string_view>

namespace tessary::graph_db {

// The name of the type descriptor ("Name#") that comes right before the symbol's last descriptor,
// escaped names ("`…`", a doubled backtick standing for one) read unescaped. Nothing for a local
// symbol, for a symbol whose last descriptor follows a namespace, a term or a method (a function
// nested in a function has no class), and for text that does not parse as descriptors.
std::optional<std::string> enclosing_type_name(std::string_view symbol);

// The symbol of the innermost type around the symbol: its text through the last type descriptor
// ("Name#") before its own ("…/Box#" for "…/Box#first()." and for "…/Box#typeLiteral1:get()."),
// nothing for a local symbol, one with no type around it and text that does not parse.
std::optional<std::string_view> nearest_type_symbol(std::string_view symbol);

// For a function or a class defined inside a function, the names of the descriptors from the
// first one past the namespaces down to its own, joined by "." ("Box.first.inner" for
// "…/Box#first().inner().", "enable.Draft" for "…/enable().Draft#"): namesakes nested in
// different functions are told apart by it. A variable holding an arrow function counts as a
// function where a parameter follows it, and parameters and meta descriptors (scip-typescript's
// type literals and type arguments) are left out of the names: a member of a type literal written
// in place for a parameter is "f.reset" for "…/f().(m)reset().", "g.stop" for "…/g.(m)stop().",
// "memo.onChange" for "…/memo().(opts)typeLiteral8:onChange().". Nothing for any other symbol.
std::optional<std::string> nested_function_path(std::string_view symbol);

// For a JavaScript or TypeScript method held by a value or written in a type literal, the name of
// what holds it: the variable or property ("ops" for an object literal's "…/ops.f().", "cb" for
// "…/Holder#cb.fire()."), the parameter ("m" for "…/f().(m)reset().", "opts" for
// "…/memo().(opts)typeLiteral8:onChange()."), or the type or function whose own type literal it
// is written in ("Lit" for "…/Lit#typeLiteral0:log().", "mk" for the return type's
// "…/mk().typeLiteral0:go()."), past scip-typescript's meta descriptors; a destructured
// parameter is named by its pattern as the producer writes it. Nothing for a method of
// a class or an interface, a function nested in a function, another language's symbol, a local
// one and text that does not parse.
std::optional<std::string> literal_holder(std::string_view symbol, std::string_view rel_path);

// What a node's parent_name holds: the class of a method (enclosing_type_name), else what holds a
// JavaScript or TypeScript method (literal_holder) unless that is a destructured parameter.
std::optional<std::string> parent_name(std::string_view symbol, std::string_view rel_path);

}  // namespace tessary::graph_db
