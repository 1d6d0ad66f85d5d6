#pragma once
// Sources the real producers cannot index: each runs a producer out of stack. How deep a
// producer gets before it does shifts from run to run (its script engine's frames are smaller
// once a function is compiled, and when that happens depends on timing), so each depth below
// stands well inside the band where it fails, never near its edge.

#include <string>

namespace tessary::testing {

inline std::string repeated(const std::string& text, int n) {
    std::string out;
    out.reserve(text.size() * static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) out += text;
    return out;
}

// Lambdas nested 2,000 deep: scip-python's checker runs out of stack and it exits 1. About 1,400
// pass; from about 3,000 its parser gives up first and the file is indexed.
inline std::string lambda_killer() { return "x = " + repeated("lambda: ", 2000) + "g()\n"; }

// The type of a JSDoc comment nested 1,500 deep: one comment token to tree-sitter, past
// scip-typescript's stack. About 350 pass.
inline std::string jsdoc_killer() {
    return "/** @type {" + repeated("{a: ", 1500) + "number" + repeated("}", 1500) + "} */ export let jd;\n";
}

// Functions nested 2,000 deep: past scip-typescript's stack. About 700 pass.
inline std::string nested_functions_killer() {
    std::string out;
    for (int i = 0; i < 2000; ++i) out += "function f" + std::to_string(i) + "() {\n";
    return out + repeated("}\n", 2000);
}

}  // namespace tessary::testing
