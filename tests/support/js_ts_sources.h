#pragma once
// TypeScript and JavaScript sources for the tests of constructors and function-valued variables:
// a class whose constructor calls a helper, `new` sites, arrow-function and function-expression
// constants, and a plain constant.

namespace tessary::testing::js_ts_sources {

// src/obs.ts: helper 1-3, class 5-10 with its constructor 7-9, twice 12 (arrow), thrice 14-16
// (function expression), the constant limit 18, make 20-22 with `new Observable` on 21.
inline constexpr const char* kObsTs =
    "export function helper(n: number): number {\n"
    "  return n + 1;\n"
    "}\n"
    "\n"
    "export class Observable {\n"
    "  value: number;\n"
    "  constructor(n: number) {\n"
    "    this.value = helper(n);\n"
    "  }\n"
    "}\n"
    "\n"
    "export const twice = (n: number): number => helper(helper(n));\n"
    "\n"
    "export const thrice = function (n: number): number {\n"
    "  return helper(n) * 3;\n"
    "};\n"
    "\n"
    "export const limit = 10;\n"
    "\n"
    "export function make(): Observable {\n"
    "  return new Observable(twice(limit));\n"
    "}\n";

// src/use.ts: the import on 1, use 3-6 with `new Observable` on 4 and the variables called on 5.
inline constexpr const char* kUseTs =
    "import { Observable, twice, thrice } from './obs';\n"
    "\n"
    "export function use(): number {\n"
    "  const o = new Observable(2);\n"
    "  return o.value + twice(3) + thrice(4);\n"
    "}\n";

}  // namespace tessary::testing::js_ts_sources
