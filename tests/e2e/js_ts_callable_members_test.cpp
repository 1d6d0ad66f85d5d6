// Members that TypeScript calls but scip-typescript does not define as functions, on a repository
// built by `tessary build` with the real producer: the members of interfaces, type literals and
// classes declared with a function type (`read: () => State`), also through an alias of the
// repository (`onClose: Logger`), also where a parameter left without a type is named like a type
// (`inject: (any) => void`), members of type literals joined by an alias (`Base & { f(): void }`),
// members of type literals written in place as a parameter's, a property's or a variable's type
// (`m: Base & { reset(): void }`, `cb: Base & { fire(): void }`, `(m: { stop(): void }) => …`),
// and constructors written with a modifier (`public constructor(…)`). Each is a graph node with
// exactly the calls the compiler resolves to it; members of other types and calls through them
// give no node and no edge.

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "support/built_repo.h"
#include "support/edit_review.h"
#include "support/node_text.h"
#include "support/test_util.h"

namespace tessary::testing {
namespace {

// The number after each literal is the line it has in store.ts, and the tests use these numbers as
// they stand: `read` on 5 is expected as {"read", 5} and its call on 23 as a site at 23. One
// literal holds one line ending in \n, so an inserted line shifts the numbers below it in both the
// margins and the expected tables. `value`, `mixed` and `make` are the counterexamples; `other`
// uses `value` and `make` so that an edge to them would show up.
const std::string kStore =
    "export type State = { n: number };\n"                // 1
    "export type Updater = (s: State) => State;\n"        // 2
    "export type Getter = () => State;\n"                 // 3
    "export interface Store {\n"                          // 4
    "  read: () => State;\n"                              // 5
    "  update: (u: Updater) => void;\n"                   // 6
    "  onChange?: (v: number) => void;\n"                 // 7
    "  paren: (() => State);\n"                           // 8
    "  cb?: ((v: number) => void) | undefined;\n"         // 9
    "  gen: <T>(x: T) => T;\n"                            // 10
    "  readonly ro: () => void;\n"                        // 11
    "  named: Getter;\n"                                  // 12
    "  value: number;\n"                                  // 13
    "  mixed: (() => void) | number;\n"                   // 14
    "  make: new () => State;\n"                          // 15
    "  method(): State;\n"                                // 16
    "}\n"                                                 // 17
    "export type Lit = {\n"                               // 18
    "  go: () => State;\n"                                // 19
    "  opt?: null | ((x: number) => void);\n"             // 20
    "};\n"                                                // 21
    "export function reader(s: Store): State {\n"         // 22
    "  return s.read();\n"                                // 23
    "}\n"                                                 // 24
    "export function writer(s: Store, l: Lit): void {\n"  // 25
    "  s.update((x) => x);\n"                             // 26
    "  s.onChange?.(1);\n"                                // 27
    "  s.paren();\n"                                      // 28
    "  s.cb?.(2);\n"                                      // 29
    "  s.gen(3);\n"                                       // 30
    "  s.ro();\n"                                         // 31
    "  s.method();\n"                                     // 32
    "  l.go();\n"                                         // 33
    "  l.opt?.(4);\n"                                     // 34
    "}\n"                                                 // 35
    "export function other(s: Store): number {\n"         // 36
    "  s.named();\n"                                      // 37
    "  new s.make();\n"                                   // 38
    "  s.read();\n"                                       // 39
    "  return s.value;\n"                                 // 40
    "}\n";                                                // 41

const std::string kStoreUse =
    "import type { Store } from './store';\n"  // 1
    "export function elsewhere(s: Store): void {\n"
    "  const r = s.read;\n"                    // 3
    "  s.read();\n"                            // 4
    "  r();\n"
    "}\n";

// Nearly every constructor calls `helper`, so its line can be matched with the line of the call
// inside it. The classes vary one thing at a time: the modifier, parameters that declare
// properties (`Props`), no modifier at all as the baseline (`Plain`), a default export, a class
// expression, an abstract class and overloads. `Hidden` is built from its own static `make`
// because TypeScript forbids `new Hidden` outside the class, and `Base`, whose constructor is
// protected, is reached through `super(1)` in `Main`.
const std::string kCtor =
    "import { helper } from './help';\n"                                    // 1
    "export class Reader {\n"                                               // 2
    "  public constructor(options: number) {\n"                             // 3
    "    helper(options);\n"                                                // 4
    "  }\n"                                                                 // 5
    "}\n"                                                                   // 6
    "export class Hidden {\n"                                               // 7
    "  private constructor(x: number) {\n"                                  // 8
    "    helper(x);\n"                                                      // 9
    "  }\n"                                                                 // 10
    "  static make(): Hidden {\n"                                           // 11
    "    return new Hidden(1);\n"                                           // 12
    "  }\n"                                                                 // 13
    "}\n"                                                                   // 14
    "export class Base {\n"                                                 // 15
    "  protected constructor(x: number) {\n"                                // 16
    "    helper(x);\n"                                                      // 17
    "  }\n"                                                                 // 18
    "}\n"                                                                   // 19
    "export class Props {\n"                                                // 20
    "  public constructor(private readonly x: number, public y: number) {\n"  // 21
    "    helper(x);\n"                                                      // 22
    "  }\n"                                                                 // 23
    "}\n"                                                                   // 24
    "export class Plain {\n"                                                // 25
    "  constructor(private readonly x: number) {\n"                         // 26
    "    helper(x);\n"                                                      // 27
    "  }\n"                                                                 // 28
    "}\n"                                                                   // 29
    "export default class Main extends Base {\n"                            // 30
    "  public constructor() {\n"                                            // 31
    "    super(1);\n"                                                       // 32
    "  }\n"                                                                 // 33
    "}\n"                                                                   // 34
    "export const Named = class Inner {\n"                                  // 35
    "  public constructor() {\n"                                            // 36
    "    helper(2);\n"                                                      // 37
    "  }\n"                                                                 // 38
    "};\n"                                                                  // 39
    "export abstract class Shape {\n"                                       // 40
    "  public constructor() {\n"                                            // 41
    "    helper(3);\n"                                                      // 42
    "  }\n"                                                                 // 43
    "}\n"                                                                   // 44
    "export class Over {\n"                                                 // 45
    "  public constructor(a: string);\n"                                    // 46
    "  public constructor(a: number);\n"                                    // 47
    "  public constructor(a: any) {\n"                                      // 48
    "    helper(a);\n"                                                      // 49
    "  }\n"                                                                 // 50
    "  static constructor(): void {\n"                                      // 51
    "    helper(4);\n"                                                      // 52
    "  }\n"                                                                 // 53
    "}\n"                                                                   // 54
    "export function build(): void {\n"                                     // 55
    "  new Reader(1);\n"                                                    // 56
    "  new Props(2, 3);\n"                                                  // 57
    "  new Plain(4);\n"                                                     // 58
    "  new Main();\n"                                                       // 59
    "  new Over(5);\n"                                                      // 60
    "}\n"                                                                   // 61
    "export function local(): void {\n"                                     // 62
    "  class Local {\n"                                                     // 63
    "    public constructor() { helper(8); }\n"                             // 64
    "  }\n"                                                                 // 65
    "  new Local();\n"                                                      // 66
    "}\n";                                                                  // 67

const std::string kCtorUse =
    "import Main, { Reader } from './ctor';\n"  // 1
    "export function outside(): void {\n"       // 2
    "  new Reader(6);\n"                        // 3
    "  new Main();\n"                           // 4
    "}\n";


// Members typed by an alias of the repository, and class properties: the aliases live in a file
// of their own, a few in the file that uses them.
const std::string kKinds =
    "export type Logger = (msg: string) => void;\n"        // 1
    "export type Handler<T> = (v: T) => boolean;\n"        // 2
    "export type MaybeLogger = Logger | undefined;\n"      // 3
    "export type Options = { level: number };\n"           // 4
    "export type Ctor = new () => Options;\n"              // 5
    "export interface Callable { (x: number): void }\n"    // 6
    "export type Loose = Logger | string;\n"               // 7
    "export type A1 = () => void;\n"                       // 8
    "export type A2 = A1;\n"                               // 9
    "export type A3 = A2;\n"                               // 10
    "export type A4 = A3;\n"                               // 11
    "export type A5 = A4;\n"                               // 12
    "export type A6 = A5;\n"                               // 13
    "export type A7 = A6;\n"                               // 14
    "export type A8 = A7;\n"                               // 15
    "export type A9 = A8;\n";                              // 16

const std::string kClient =
    "import type { Logger, Handler, MaybeLogger, Options, Ctor, Callable, Loose } from './kinds';\n"  // 1
    "type Local = (n: number) => number;\n"                // 2
    "type Twice = Local | null;\n"                         // 3
    "type Loop = Loop2 | null;\n"                          // 4
    "type Loop2 = Loop | undefined;\n"                     // 5
    "export class Client {\n"                              // 6
    "  private _onChunk!: (b: number) => void;\n"          // 7
    "  public onReady?: (() => void) | null;\n"            // 8
    "  protected readonly onDone: ((e: Error) => void) | undefined;\n"  // 9
    "  static tick: (n: number) => void;\n"                // 10
    "  #secret: () => void;\n"                             // 11
    "  onClose: Logger;\n"                                 // 12
    "  check?: Handler<number> | null;\n"                  // 13
    "  maybe: MaybeLogger;\n"                              // 14
    "  twice: Twice;\n"                                    // 15
    "  local: Local = (n) => n;\n"                         // 16
    "  fallback: Logger = console.log;\n"                  // 17
    "  options: Options;\n"                                // 18
    "  make: Ctor;\n"                                      // 19
    "  call: Callable;\n"                                  // 20
    "  label: string | (() => void);\n"                    // 21
    "  loose: Loose;\n"                                    // 22
    "  cyc: Loop;\n"                                       // 23
    "  idx: Client['onClose'];\n"                          // 24
    "  constructor(l: Logger) {\n"                         // 25
    "    this.onClose = l;\n"                              // 26
    "  }\n"                                                // 27
    "  run(): void {\n"                                    // 28
    "    this._onChunk(1);\n"                              // 29
    "    this.onReady?.();\n"                              // 30
    "    this.onDone?.(new Error('x'));\n"                 // 31
    "    Client.tick(2);\n"                                // 32
    "    this.#secret();\n"                                // 33
    "    this.onClose('x');\n"                             // 34
    "    this.check?.(3);\n"                               // 35
    "    this.maybe?.('m');\n"                             // 36
    "    this.twice?.(4);\n"                               // 37
    "    this.local(5);\n"                                 // 38
    "    this.fallback('f');\n"                            // 39
    "    new this.make();\n"                               // 40
    "    this.call(6);\n"                                  // 41
    "    if (typeof this.label !== 'string') this.label();\n"  // 42
    "    if (typeof this.loose !== 'string') this.loose('l');\n"  // 43
    "    this.idx('i');\n"                                 // 44
    "    return this.options.level as unknown as void;\n"  // 45
    "  }\n"                                                // 46
    "}\n";                                                 // 47

const std::string kApi =
    "import { Logger, Handler, Options, A8, A9 } from './kinds';\n"  // 1
    "import { Client } from './client';\n"                   // 2
    "export interface Api {\n"                               // 3
    "  onClose: Logger;\n"                                   // 4
    "  check?: Handler<string> | null;\n"                    // 5
    "  opts: Options;\n"                                     // 6
    "}\n"                                                    // 7
    "export type Lit = { log: Logger | null; n: number };\n"  // 8
    "export function use(a: Api, l: Lit, c: Client): void {\n"  // 9
    "  a.onClose('c');\n"                                    // 10
    "  a.check?.('s');\n"                                    // 11
    "  l.log?.('l');\n"                                      // 12
    "  c.onClose('z');\n"                                    // 13
    "  c.check?.(7);\n"                                      // 14
    "  Client.tick(8);\n"                                    // 15
    "}\n"                                                    // 16
    "export function nested(): void {\n"                     // 17
    "  type Fn = () => void;\n"                              // 18
    "  class Inner {\n"                                      // 19
    "    cb!: () => void;\n"                                 // 20
    "    al!: Fn;\n"                                         // 21
    "    go(): void { this.cb(); this.al(); }\n"             // 22
    "  }\n"                                                  // 23
    "  new Inner().go();\n"                                  // 24
    "}\n"                                                    // 25
    "export interface Deep {\n"                              // 26
    "  nine: A9;\n"                                          // 27
    "  eight: A8;\n"                                         // 28
    "}\n"                                                    // 29
    "export function deep(d: Deep): void {\n"                // 30
    "  d.nine();\n"                                          // 31
    "  d.eight();\n"                                         // 32
    "}\n";                                                   // 33

// Members of a function type the grammar does not read as one: a parameter left without a type
// and named like one (`a: (any) => void`), which the grammar reads as a parenthesized type and
// an error; and members of a type literal that an alias joins with other types, which the
// producer gives local symbols.
const std::string kMembers =
    "export type Foo = { n: number };\n"              // 1
    "export type Lit = {\n"                           // 2
    "  a: (any) => void;\n"                           // 3
    "  b: (string) => void;\n"                        // 4
    "  c?: (number) => void;\n"                       // 5
    "  d: (Foo) => void;\n"                           // 6
    "  e: (x) => void;\n"                             // 7
    "  w: number;\n"                                  // 8
    "};\n"                                            // 9
    "export interface Iface {\n"                      // 10
    "  f: (boolean) => void;\n"                       // 11
    "  g?: (unknown) => void;\n"                      // 12
    "  h(any): void;\n"                               // 13
    "  i?(string): void;\n"                           // 14
    "  j: ((any) => void) | null;\n"                  // 15
    "  k: (x) => void;\n"                             // 16
    "  v: (string);\n"                                // 17
    "  m: (any) =>\n"                                 // 18
    "    void;\n"                                     // 19
    "}\n"                                             // 20
    "export class K {\n"                              // 21
    "  p!: (any) => void;\n"                          // 22
    "  q?: (number) => void;\n"                       // 23
    "  r: (Foo) => void = null;\n"                    // 24
    "  s: (x) => void;\n"                             // 25
    "  t: (string) = 'x';\n"                          // 26
    "  u: (any /* one */) /* none */ => void = null;\n"  // 27
    "}\n"                                             // 28
    "export function callLit(l: Lit): void {\n"       // 29
    "  l.a(1);\n"                                     // 30
    "  l.b('s');\n"                                   // 31
    "  l.c?.(2);\n"                                   // 32
    "  l.d({ n: 1 });\n"                              // 33
    "  l.e(3);\n"                                     // 34
    "}\n"                                             // 35
    "export function callIface(i: Iface): void {\n"   // 36
    "  i.f(true);\n"                                  // 37
    "  i.g?.(4);\n"                                   // 38
    "  i.h(5);\n"                                     // 39
    "  i.i?.('t');\n"                                 // 40
    "  i.j?.(6);\n"                                   // 41
    "  i.k(7);\n"                                     // 42
    "  i.m(8);\n"                                     // 43
    "}\n"                                             // 44
    "export function callK(k: K): void {\n"           // 45
    "  k.p(8);\n"                                     // 46
    "  k.q?.(9);\n"                                   // 47
    "  k.r({ n: 2 });\n"                              // 48
    "  k.s(10);\n"                                    // 49
    "  k.u(11);\n"                                    // 50
    "}\n"                                             // 51
    "export type Cb = (string) => void;\n"            // 52
    "export type Late = (any) =>\n"                   // 53
    "  void\n"                                        // 54
    "export interface Holder { cb: Cb; late?: Late }\n"  // 55
    "export function callHolder(h: Holder): void {\n"  // 56
    "  h.cb('x');\n"                                  // 57
    "  h.late?.(1);\n"                                // 58
    "}\n";                                            // 59

const std::string kMembersUse =
    "import type { Lit, Iface } from './members';\n"  // 1
    "import { K } from './members';\n"                // 2
    "export function fromAfar(l: Lit, i: Iface, k: K): number {\n"  // 3
    "  l.a(1);\n"                                     // 4
    "  i.f(false);\n"                                 // 5
    "  k.p(2);\n"                                     // 6
    "  return k.t.length;\n"                          // 7
    "}\n";                                            // 8

const std::string kJoined =
    "export type Base = { id: number };\n"            // 1
    "export type Ext = Base &\n"                      // 2
    "  { onChange(): void } &\n"                      // 3
    "  { g: () => void } &\n"                         // 4
    "  { n: number };\n"                              // 5
    "export type Nest = Base & ({ f(x): void } & {\n"  // 6
    "  h: (any) => void;\n"                           // 7
    "});\n"                                           // 8
    "export type Either = { u(): void } | { v: (string) => void };\n"  // 9
    "export function callJoined(e: Ext, n: Nest, o: Either): number {\n"  // 10
    "  e.onChange();\n"                               // 11
    "  e.g();\n"                                      // 12
    "  n.f(1);\n"                                     // 13
    "  n.h(2);\n"                                     // 14
    "  if ('u' in o) o.u(); else o.v('s');\n"         // 15
    "  return e.n + e.id;\n"                          // 16
    "}\n";                                            // 17

// Members of type literals written in place, which the producer gives local symbols where they
// are joined with other types or where the parameter is an arrow function's (a function
// declaration's plain literal it names itself); beside them members that hold no function, which
// stay as they are.
const std::string kInPlace =
    "export type Base = { id: number };\n"                                                          // 1
    "export function viaParam(m: Base & { reset(): void; cb: () => void; n: number }): void {\n"    // 2
    "  m.reset();\n"                                                                                // 3
    "  m.cb();\n"                                                                                   // 4
    "}\n"                                                                                           // 5
    "export interface Holder { cb: Base & { fire(): void }; plain: { go(): void } }\n"              // 6
    "export function viaProperty(h: Holder): void {\n"                                              // 7
    "  h.cb.fire();\n"                                                                              // 8
    "  h.plain.go();\n"                                                                             // 9
    "}\n"                                                                                           // 10
    "export const viaArrow = (m: { stop(): void }): void => { m.stop(); };\n"                       // 11
    "export function viaPlain(m: { halt(): void }): void { m.halt(); }\n"                           // 12
    "export class K {\n"                                                                            // 13
    "  field!: Base & { run(): void };\n"                                                           // 14
    "  method(m?: Base & { opt(): void }): void { m?.opt(); this.field.run(); }\n"                  // 15
    "}\n"                                                                                           // 16
    "export declare const held: Base & { vf(): void };\n"                                           // 17
    "export function viaVariable(): void { held.vf(); }\n"                                          // 18
    "export const lit = { meth(m: { deep(): void }): void { m.deep(); } };\n"                       // 19
    "export function outer(): void {\n"                                                             // 20
    "  function inner(m: Base & { nested(): void }): void { m.nested(); }\n"                        // 21
    "  inner({ id: 3, nested() {} });\n"                                                            // 22
    "}\n"                                                                                           // 23
    "export function viaUnion(m: Base & ({ u(): void } | { v: () => void })): void { if ('u' in m) m.u(); else m.v(); }\n"  // 24
    "export function notFunctions(m: Base & { n: number; s: string }): number { return m.n + m.id; }\n"  // 25
    "export function inTypeArguments(xs: Array<Base & { g(): void }>): void { xs[0].g(); }\n";      // 26

const std::string kInPlaceUse =
    "import { Holder, viaParam } from './in_place';\n"  // 1
    "export function fromAfar(h: Holder): void {\n"     // 2
    "  h.cb.fire();\n"                                  // 3
    "  viaParam({ id: 1, reset() {}, cb() {}, n: 2 });\n"  // 4
    "}\n";                                              // 5

// Members of type literals written in place, in each shape the producer names itself or leaves
// local: for a parameter (joined, plain, optional, a property of a function type, nested in another
// literal, in a union, under a generic wrapper, an array's element) of a function, an arrow
// function and a class's method, through a type alias, for a declared variable and a return type;
// beside them a class whose methods have the members' names, and an object literal's method.
const std::string kWrittenInPlace =
    "export type Base = { id: number };\n"                                                                // 1
    "export function viaJoined(m: Base & { reset(): void }): void { m.reset(); }\n"                       // 2
    "export const viaArrow = (m: { stop(): void }): void => { m.stop(); };\n"                             // 3
    "export function memo<T>(opts: { onChange?: (v: T) => void }, v: T): void { opts.onChange?.(v); }\n"  // 4
    "export function viaUnion(x: { a: { b(): void } } | undefined): void { x?.a.b(); }\n"                 // 5
    "export function viaWrapper(m: Readonly<Base & { clear(): void }>): void { m.clear(); }\n"            // 6
    "export type Either = { p: { q(): void } } | { r: number };\n"                                        // 7
    "export function viaAlias(v: Either): void { if ('p' in v) v.p.q(); }\n"                              // 8
    "export function optional(m: { halt?(): void; cb?: () => void }): void { m.halt?.(); m.cb?.(); }\n"   // 9
    "export function nested(m: { a: { b(): void; c: () => void } }): void { m.a.b(); m.a.c(); }\n"        // 10
    "export function joinedInUnion(m: (Base & { u(): void }) | null): void { m?.u(); }\n"                 // 11
    "export const arrowNested = (x: { a: Base & { d(): void } } | null): void => { x?.a.d(); };\n"        // 12
    "export class K { run(o: Partial<Base & { fin(): void }>): void { o.fin?.(); } }\n"                   // 13
    "export type Opts = { onX?: (v: number) => void } | undefined;\n"                                     // 14
    "export function viaOpts(o: Opts): void { o?.onX?.(1); }\n"                                           // 15
    "export function viaArray(xs: { each(): void }[]): void { xs[0].each(); }\n"                          // 16
    "export type Joined = Base & ({ k: { kk(): void } } | { j: number });\n"                              // 17
    "export function viaJoinedAlias(v: Joined): void { if ('k' in v) v.k.kk(); }\n"                       // 18
    "export declare const held: { vf(): void } & Base;\n"                                                 // 19
    "export function viaHeld(): void { held.vf(); }\n"                                                    // 20
    "export function mk(): { go(): void } { return { go() {} }; }\n"                                      // 21
    "export function viaReturn(): void { mk().go(); }\n"                                                  // 22
    "export class Namesake { stop(): void {} reset(): void {} b(): void {} }\n"                           // 23
    "export function viaNamesake(n: Namesake): void { n.stop(); n.reset(); n.b(); }\n";                   // 24

// The parameter is `unknown`, so each constructor may pass whatever it has without a type error.
// No other function of the fixtures is called `helper`, which lets a query find it by the end of
// its symbol.
const std::string kHelp = "export function helper(x: unknown): void {}\n";

// The base takes this class as its template argument, and nothing in this file calls `files()`: it
// is there for the base. `answer` is static and uses `root_`, so `root_` does not belong to one
// test's object, and what a test writes or commits there outlasts that test unless something puts
// it back. The helpers turn rows of the graph into sets, and the tests compare whole sets, so an
// extra node or edge fails as surely as an absent one.
class JsTsCallableMembers : public BuiltRepoTest<JsTsCallableMembers> {
public:
    // The fixtures refer to each other by relative imports such as './store', so they have to
    // share one directory, and the expected symbols spell it out (src/`store.ts`/). Renaming a
    // path here means changing the imports, the expected symbols and the file names handed to the
    // helpers.
    static RepoFiles files() {
        return {{"src/store.ts", kStore},
                {"src/store_use.ts", kStoreUse},
                {"src/ctor.ts", kCtor},
                {"src/ctor_use.ts", kCtorUse},
                {"src/help.ts", kHelp},
                {"src/kinds.ts", kKinds},
                {"src/client.ts", kClient},
                {"src/api.ts", kApi},
                {"src/members.ts", kMembers},
                {"src/members_use.ts", kMembersUse},
                {"src/joined.ts", kJoined},
                {"src/in_place.ts", kInPlace},
                {"src/in_place_use.ts", kInPlaceUse},
                {"src/written_in_place.ts", kWrittenInPlace}};
    }

protected:
    // (name, line) of the function nodes of a file.
    static std::set<std::pair<std::string, int>> functions_of(const std::string& file) {
        // Entries are pairs because one file may hold many functions of one name: ctor.ts has a
        // `constructor` on 3, 8, 16 and more, which differ by line alone. As a set, it shows two
        // nodes of the same name on the same line as one entry; the tests that must tell such
        // nodes apart compare symbols.
        std::set<std::pair<std::string, int>> out;
        // The slash before the name matters: '%/in_place.ts' matches src/in_place.ts but not
        // src/written_in_place.ts, which ends in the same letters. Without it the nodes of both
        // files would be mixed.
        for (const auto& r : graph_rows("SELECT name, line_start FROM nodes WHERE kind = 'Function' AND file_path LIKE '%/" +
                                        file + "'"))
            out.emplace(r[0], std::stoi(r[1]));
        return out;
    }
    // (caller's name, callee's name and line, kind, site's line) of the edges into the function
    // nodes of a file.
    using Edge = std::tuple<std::string, std::string, int, std::string, int>;
    // The file restricts the callee and not the caller, so calls from every other fixture are
    // included; this is how `elsewhere` in store_use.ts appears among the edges of store.ts. Of
    // the two numbers in an Edge, the first is therefore a line of the given file and the second a
    // line of the caller's file. Two calls of one member by one caller on one line count once.
    static std::set<Edge> edges_into(const std::string& file) {
        std::set<Edge> out;
        // The inner join on `d` keeps edges whose callee is a function node and drops uses of
        // types and classes. The caller is joined with LEFT JOIN: if it has no node, its raw
        // symbol takes the place of its name, so the edge stays visible and makes the comparison
        // fail instead of vanishing.
        for (const auto& r : graph_rows(
                 "SELECT coalesce(c.name, e.caller_symbol), d.name, d.line_start, e.kind, e.line FROM edges e "
                 "JOIN nodes d ON d.symbol = e.callee_symbol LEFT JOIN nodes c ON c.symbol = e.caller_symbol "
                 "WHERE d.kind = 'Function' AND d.file_path LIKE '%/" + file + "'"))
            out.emplace(r[0], r[1], std::stoi(r[2]), r[3], std::stoi(r[4]));
        return out;
    }
    // (symbol from the file's name on, line) of the function nodes of a file.
    static std::set<std::pair<std::string, int>> function_symbols_of(const std::string& file) {
        // Symbols say what names cannot: which type, function or parameter holds the member. What
        // stands before the quoted file name is cut off, so that "…src/`joined.ts`/Ext#g()."
        // becomes "`joined.ts`/Ext#g().". If a symbol did not contain the file name, `find` would
        // give npos and `substr` would throw, which fails the test.
        std::set<std::pair<std::string, int>> out;
        for (const auto& r : graph_rows("SELECT symbol, line_start FROM nodes WHERE kind = 'Function' AND file_path LIKE '%/" +
                                        file + "'"))
            out.emplace(r[0].substr(r[0].find('`' + file + '`')), std::stoi(r[1]));
        return out;
    }
    // A shorter row for tables in which every edge is a call. It has the order of an Edge without
    // the kind, so two ints stand side by side and the compiler would not notice them swapped:
    // first where the callee is declared, then where it is called.
    struct Call {
        const char* caller;
        const char* callee;
        int callee_line;
        int line;
    };
    // Turns rows into Edges by adding the kind: {"callLit", "a", 3, 30} becomes ("callLit", "a",
    // 3, "CALLS", 30). A site that the graph records as REFERENCES therefore does not match;
    // expected references have to be added to the result by hand, as the test of in_place.ts does
    // for `nested`.
    static std::set<Edge> calls(const std::vector<Call>& table) {
        std::set<Edge> out;
        for (const auto& c : table) out.emplace(c.caller, c.callee, c.callee_line, "CALLS", c.line);
        return out;
    }
    // Takes its arguments by value because it appends to them. A failing command is reported with
    // its error text but does not stop the test, so the text comparison that follows fails as well
    // and shows what was printed.
    static std::string answer(std::vector<std::string> args) {
        args.insert(args.end(), {"--repo", root_.string()});
        const auto r = run_tessary(args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // If the output has no line break, `find` gives npos, and npos + 1 wraps round to 0, so
        // the whole output is returned and appears in the failure message.
        return r.out.substr(r.out.find('\n') + 1);  // after the provenance line
    }
};

// Checks the members at three levels in turn: the nodes, the edges into them and the text the
// symbol query prints. The members that must not be functions are not named in any expectation;
// `value`, `mixed` and `make` are covered by the exact comparison of sets, which fails as soon as
// one of them gets a node.
TEST_F(JsTsCallableMembers, MembersOfAFunctionTypeAreFunctionsWithTheirCalls) {
    // Every member that holds a function, whatever way its type is written, also through an alias
    // (`named: Getter`); not a value, a union with a value or a constructor type.
    EXPECT_EQ(functions_of("store.ts"), (std::set<std::pair<std::string, int>>{
                                            {"read", 5}, {"update", 6}, {"onChange", 7}, {"paren", 8},
                                            {"cb", 9}, {"gen", 10}, {"ro", 11}, {"named", 12}, {"method", 16},
                                            {"go", 19}, {"opt", 20},
                                            {"reader", 22}, {"writer", 25}, {"other", 36}}));
    // The calls of each, from the file and from another one, and the member read without a call
    // as a reference; the interface's members are named alike across files.
    struct Case {
        const char* caller;
        const char* callee;
        // The line of the member in store.ts, while `line` below counts in the caller's file; for
        // `elsewhere` that is store_use.ts.
        int callee_line;
        const char* kind;
        int line;
    };
    const std::vector<Case> cases = {
        {"reader", "read", 5, "CALLS", 23},      {"writer", "update", 6, "CALLS", 26},
        {"writer", "onChange", 7, "CALLS", 27},  {"writer", "paren", 8, "CALLS", 28},
        {"writer", "cb", 9, "CALLS", 29},        {"writer", "gen", 10, "CALLS", 30},
        {"writer", "ro", 11, "CALLS", 31},       {"writer", "method", 16, "CALLS", 32},
        {"writer", "go", 19, "CALLS", 33},       {"writer", "opt", 20, "CALLS", 34},
        {"other", "named", 12, "CALLS", 37},     {"other", "read", 5, "CALLS", 39},
        {"elsewhere", "read", 5, "REFERENCES", 3},
        {"elsewhere", "read", 5, "CALLS", 4},
    };
    std::set<Edge> want;
    for (const auto& c : cases) want.emplace(c.caller, c.callee, c.callee_line, c.kind, c.line);
    EXPECT_EQ(edges_into("store.ts"), want);

    EXPECT_EQ(answer({"scip_refs", "read", "--callers"}),
              "[OK] read：3 callers（4 sites）\n"
              "  src/`store.ts`/reader().（1 處）\n    src/store.ts:23\n"
              "  src/`store.ts`/other().（1 處）\n    src/store.ts:39\n"
              "  src/`store_use.ts`/elsewhere().（2 處）\n    src/store_use.ts:3\n    src/store_use.ts:4\n"
              "  item-level：0 處（未歸屬 fn——use/const/屬性層）\n");
    EXPECT_EQ(answer({"scip_refs", "Store.read"}),
              "[OK] src/`store.ts`/Store#read().\n  DEF  src/store.ts:5\n  refs: 4 處（跨檔）\n"
              "    src/store.ts:23\n    src/store.ts:39\n    src/store_use.ts:3\n    src/store_use.ts:4\n");
}

// The two files are checked together because they share member names and aliases. The test goes
// from nodes to symbols, then to the properties that must leave no trace, then to edges and the
// printed answers.
TEST_F(JsTsCallableMembers, ClassPropertiesAndAliasesOfAFunctionTypeAreFunctions) {
    // A class property of a function type, whatever its modifiers, and any member whose type names
    // an alias of a function type (imported, of the same file or function, generic, through other
    // aliases up to eight in a chain, in a union with `null` or `undefined`) is a function, also in
    // a class declared in a function; so is a field initialised with an arrow, once. What may hold
    // something else stays a property: an alias of an object or a constructor type, an interface
    // with a call signature, a union with `string` (written or through an alias), an alias cycle, a
    // chain of nine aliases, an indexed access.
    EXPECT_EQ(functions_of("client.ts"), (std::set<std::pair<std::string, int>>{
                                             {"_onChunk", 7}, {"onReady", 8}, {"onDone", 9}, {"tick", 10},
                                             {"#secret", 11}, {"onClose", 12}, {"check", 13}, {"maybe", 14},
                                             {"twice", 15}, {"local", 16}, {"fallback", 17},
                                             {"constructor", 25}, {"run", 28}}));
    // `eight: A8` reaches the function type through A8, A7 and so on down to A1, which makes eight
    // aliases, and is a function; `nine: A9` needs one more and is not in the set. A change of
    // that limit has to move this expectation and the fixture together. `opts` and the `n` of
    // `Lit` hold no function and are left out too.
    EXPECT_EQ(functions_of("api.ts"), (std::set<std::pair<std::string, int>>{
                                          {"onClose", 4}, {"check", 5}, {"log", 8}, {"use", 9}, {"nested", 17},
                                          {"cb", 20}, {"al", 21}, {"go", 22}, {"eight", 28}, {"deep", 30}}));
    // The aliases of function types and the interface with a call signature are types and not
    // functions, so the file that declares them has no function node, however often its names are
    // used elsewhere.
    EXPECT_TRUE(functions_of("kinds.ts").empty());

    // Each member has one symbol, a method's, on its node and at every use; the field with an
    // arrow keeps its own.
    std::set<std::string> symbols;
    // The file condition takes in both fixtures, and the line is left out on purpose: a member
    // with nodes under two symbols would appear as an additional entry, which the pairs of name
    // and line above would hide.
    for (const auto& r : graph_rows("SELECT symbol FROM nodes WHERE kind = 'Function' AND "
                                    "(file_path LIKE '%/client.ts' OR file_path LIKE '%/api.ts')"))
        symbols.insert(tail_of(r[0]));
    const std::string c = "src/`client.ts`/Client#", a = "src/`api.ts`/";
    // A method's symbol ends in "()."; `local`, initialised with an arrow function, is the one
    // entry of the class that ends in a plain ".". `fallback` has an initialiser too, but
    // `console.log` is no arrow, so it has the method's form. Members of `Inner` are placed under
    // nested(), the function that declares the class.
    EXPECT_EQ(symbols, (std::set<std::string>{
                           c + "_onChunk().", c + "onReady().", c + "onDone().", c + "tick().", c + "`#secret`().",
                           c + "onClose().", c + "check().", c + "maybe().", c + "twice().", c + "local.",
                           c + "fallback().", c + "`<constructor>`().", c + "run().", a + "Api#onClose().",
                           a + "Api#check().", a + "Lit#typeLiteral0:log().", a + "use().", a + "nested().",
                           a + "nested().Inner#cb().", a + "nested().Inner#al().", a + "nested().Inner#go().",
                           a + "Deep#eight().", a + "deep()."}));
    // The properties have no node of any kind, and no edge names them.
    for (const std::string name : {"options", "make", "call", "label", "loose", "cyc", "idx", "opts", "n", "nine"}) {
        // There is no condition on the kind, so a node of any sort would fail. The condition on
        // the file is needed because other fixtures use the same names for real functions: `make`
        // is also a static method of `Hidden` in ctor.ts.
        EXPECT_TRUE(graph_rows("SELECT symbol FROM nodes WHERE name = '" + name +
                               "' AND (file_path LIKE '%/client.ts' OR file_path LIKE '%/api.ts')")
                        .empty())
            << name;
        // Collects one condition with four patterns, the two marks times the two endings. For
        // `options` they are '%#options().', '%#options.', '%:options().' and '%:options.'. The
        // mark "#" stands before a member of a class or interface, as in Client#onClose, and ":"
        // before a member of a type literal, as in Lit#typeLiteral0:log. Both endings are tried so
        // that neither a method's form nor a property's slips through.
        std::string named;
        for (const char* mark : {"#", ":"})
            for (const char* tail : {"().", "."})
                named += std::string(named.empty() ? "" : " OR ") + "callee_symbol LIKE '%" + mark + name + tail + "'";
        // The parentheses round the collected patterns are needed: AND binds tighter than OR in
        // SQL, so without them the file condition would apply to the last pattern alone and
        // symbols of other fixtures would be found.
        EXPECT_TRUE(graph_rows("SELECT callee_symbol FROM edges WHERE (" + named +
                               ") AND (callee_symbol LIKE '%client.ts`/%' OR callee_symbol LIKE '%api.ts`/%')")
                        .empty())
            << name;
    }

    // The calls the compiler resolves to each, from its class and from another file; the member
    // assigned in the constructor is referenced there. Calls through the properties give none.
    struct Case {
        // Rows need the kind here as well, because the assignment `this.onClose = l` in the
        // constructor is a REFERENCES edge among calls.
        const char* caller;
        const char* callee;
        int callee_line;
        const char* kind;
        int line;
    };
    const std::vector<Case> client = {
        {"constructor", "onClose", 12, "REFERENCES", 26},
        {"run", "_onChunk", 7, "CALLS", 29},  {"run", "onReady", 8, "CALLS", 30},   {"run", "onDone", 9, "CALLS", 31},
        {"run", "tick", 10, "CALLS", 32},     {"run", "#secret", 11, "CALLS", 33},  {"run", "onClose", 12, "CALLS", 34},
        {"run", "check", 13, "CALLS", 35},    {"run", "maybe", 14, "CALLS", 36},    {"run", "twice", 15, "CALLS", 37},
        {"run", "local", 16, "CALLS", 38},    {"run", "fallback", 17, "CALLS", 39},
        {"use", "onClose", 12, "CALLS", 13},  {"use", "check", 13, "CALLS", 14},    {"use", "tick", 10, "CALLS", 15},
    };
    const std::vector<Case> api = {
        {"use", "onClose", 4, "CALLS", 10}, {"use", "check", 5, "CALLS", 11}, {"use", "log", 8, "CALLS", 12},
        {"go", "cb", 20, "CALLS", 22},      {"go", "al", 21, "CALLS", 22},    {"nested", "go", 22, "CALLS", 24},
        {"deep", "eight", 28, "CALLS", 32}};
    // The list holds pointers, so the two tables are not copied, and both pairs have the same
    // type, which the braced list needs in order to be deduced.
    for (const auto& [file, cases] : {std::pair{"client.ts", &client}, std::pair{"api.ts", &api}}) {
        std::set<Edge> want;
        for (const auto& k : *cases) want.emplace(k.caller, k.callee, k.callee_line, k.kind, k.line);
        EXPECT_EQ(edges_into(file), want) << file;
    }

    // `_onChunk` is declared once in the fixtures, so the bare name is enough to select it.
    EXPECT_EQ(answer({"scip_refs", "_onChunk", "--callers"}),
              "[OK] _onChunk：1 callers（1 sites）\n"
              "  " + c + "run().（1 處）\n    src/client.ts:29\n"
              "  item-level：0 處（未歸屬 fn——use/const/屬性層）\n");
    EXPECT_EQ(answer({"scip_refs", "Client.check", "--callers"}),
              "[OK] Client.check：2 callers（2 sites）\n"
              "  " + c + "run().（1 處）\n    src/client.ts:35\n"
              "  " + a + "use().（1 處）\n    src/api.ts:14\n"
              "  item-level：0 處（未歸屬 fn——use/const/屬性層）\n");
}

// The nodes are named `constructor` while their symbols say `<constructor>`, so nodes are found by
// name and line and then compared by symbol. `Over` is expected at 48, its implementation, and not
// at the signatures on 46 and 47; its static method on 51 has no entry, although it has the same
// name and a body.
TEST_F(JsTsCallableMembers, ConstructorsWithAModifierAreDefined) {
    // Each at its `constructor` keyword, an overloaded one at its implementation, one of a class
    // declared in a function under that function; a static method named `constructor` is none.
    EXPECT_EQ(functions_of("ctor.ts"), (std::set<std::pair<std::string, int>>{
                                           {"constructor", 3}, {"constructor", 8}, {"make", 11},
                                           {"constructor", 16}, {"constructor", 21}, {"constructor", 26},
                                           {"constructor", 31}, {"constructor", 36}, {"constructor", 41},
                                           {"constructor", 48}, {"build", 55}, {"local", 62}, {"constructor", 64}}));
    const auto rows = graph_rows("SELECT symbol FROM nodes WHERE name = 'constructor' AND line_start IN (3, 36, 48, 64)");
    std::set<std::string> symbols;
    for (const auto& r : rows) symbols.insert(tail_of(r[0]));
    const std::string c = "src/`ctor.ts`/";
    // The four differ in what holds the class: a plain class, a class expression, which carries
    // both the constant's name and its own (`Named.Inner`), a class with overloads, and a class
    // inside a function.
    EXPECT_EQ(symbols, (std::set<std::string>{c + "Reader#`<constructor>`().", c + "Named.Inner#`<constructor>`().",
                                              c + "Over#`<constructor>`().", c + "local().Local#`<constructor>`()."}));

    // The calls inside each constructor have it as caller; `new C()` and `super(…)` reach it,
    // from the file and from another one.
    struct Case {
        const char* caller;
        const char* callee;
        // Callee names say nothing here, as all of them are `constructor`; this line is what
        // identifies the class.
        int callee_line;
        int line;
    };
    const std::vector<Case> cases = {
        {"make", "constructor", 8, 12},    {"constructor", "constructor", 16, 32},
        {"build", "constructor", 3, 56},   {"build", "constructor", 21, 57},
        {"build", "constructor", 26, 58},  {"build", "constructor", 31, 59},
        {"build", "constructor", 48, 60},  {"outside", "constructor", 3, 3},
        {"outside", "constructor", 31, 4}, {"local", "constructor", 64, 66},
    };
    std::set<Edge> want;
    for (const auto& k : cases) want.emplace(k.caller, k.callee, k.callee_line, "CALLS", k.line);
    EXPECT_EQ(edges_into("ctor.ts"), want);

    const auto helper_callers = graph_rows(
        "SELECT c.line_start, e.line FROM edges e JOIN nodes c ON c.symbol = e.caller_symbol "
        "WHERE e.callee_symbol LIKE '%helper().' AND e.kind = 'CALLS'");
    std::set<std::pair<int, int>> got;
    for (const auto& r : helper_callers) got.emplace(std::stoi(r[0]), std::stoi(r[1]));
    // Each pair is a constructor's line and the line of its call of `helper`. `Main` on 31 is not
    // among them because it calls `super` instead, and {64, 64} is `Local`, whose constructor is
    // written on one line.
    EXPECT_EQ(got, (std::set<std::pair<int, int>>{{3, 4}, {8, 9}, {16, 17}, {21, 22}, {26, 27}, {36, 37}, {41, 42},
                                                  {48, 49}, {64, 64}}));

    // The symbol queries name them too: the calls in them are no longer item-level.
    EXPECT_EQ(answer({"scip_refs", "helper", "--callers"}),
              "[OK] helper：9 callers（9 sites）\n"
              "  " + c + "Reader#`<constructor>`().（1 處）\n    src/ctor.ts:4\n"
              "  " + c + "Hidden#`<constructor>`().（1 處）\n    src/ctor.ts:9\n"
              "  " + c + "Base#`<constructor>`().（1 處）\n    src/ctor.ts:17\n"
              "  " + c + "Props#`<constructor>`().（1 處）\n    src/ctor.ts:22\n"
              "  " + c + "Plain#`<constructor>`().（1 處）\n    src/ctor.ts:27\n"
              "  " + c + "Named.Inner#`<constructor>`().（1 處）\n    src/ctor.ts:37\n"
              "  " + c + "Shape#`<constructor>`().（1 處）\n    src/ctor.ts:42\n"
              "  " + c + "Over#`<constructor>`().（1 處）\n    src/ctor.ts:49\n"
              "  " + c + "local().Local#`<constructor>`().（1 處）\n    src/ctor.ts:64\n"
              "  item-level：2 處（未歸屬 fn——use/const/屬性層）\n    src/ctor.ts:1\n    src/ctor.ts:52\n");
    EXPECT_EQ(answer({"scip_refs", "Reader", "--callers"}),
              "[OK] Reader：2 callers（2 sites）\n"
              "  " + c + "build().（1 處）\n    src/ctor.ts:56\n"
              "  src/`ctor_use.ts`/outside().（1 處）\n    src/ctor_use.ts:3\n"
              "  item-level：1 處（未歸屬 fn——use/const/屬性層）\n    src/ctor_use.ts:1\n");
}

TEST_F(JsTsCallableMembers, AParameterNamedLikeATypeLeavesTheMemberAFunction) {
    // Each member kind with a parameter named `any`, `string`, `number`, `boolean`, `unknown` or
    // like a type of the file, beside `(x) => void`, and members typed by an alias of such a type;
    // a parenthesized type that no arrow follows (`v: (string)`, `t: (string) = 'x'`) stays a
    // property, as a number does.
    EXPECT_EQ(function_symbols_of("members.ts"),
              (std::set<std::pair<std::string, int>>{
                  {"`members.ts`/Lit#typeLiteral1:a().", 3}, {"`members.ts`/Lit#typeLiteral1:b().", 4},
                  {"`members.ts`/Lit#typeLiteral1:c().", 5}, {"`members.ts`/Lit#typeLiteral1:d().", 6},
                  {"`members.ts`/Lit#typeLiteral1:e().", 7},
                  {"`members.ts`/Iface#f().", 11}, {"`members.ts`/Iface#g().", 12}, {"`members.ts`/Iface#h().", 13},
                  {"`members.ts`/Iface#i().", 14}, {"`members.ts`/Iface#j().", 15}, {"`members.ts`/Iface#k().", 16},
                  {"`members.ts`/Iface#m().", 18},
                  {"`members.ts`/K#p().", 22}, {"`members.ts`/K#q().", 23}, {"`members.ts`/K#r().", 24},
                  {"`members.ts`/K#s().", 25}, {"`members.ts`/K#u().", 27},
                  {"`members.ts`/Holder#cb().", 55}, {"`members.ts`/Holder#late().", 55},
                  {"`members.ts`/callLit().", 29}, {"`members.ts`/callIface().", 36}, {"`members.ts`/callK().", 45},
                  {"`members.ts`/callHolder().", 56}}));
    // Every call of them, in their file and from another one, is a call: the file the grammar
    // misreads is read for its calls as well.
    EXPECT_EQ(edges_into("members.ts"), calls({
                                            {"callLit", "a", 3, 30}, {"callLit", "b", 4, 31},
                                            {"callLit", "c", 5, 32}, {"callLit", "d", 6, 33},
                                            {"callLit", "e", 7, 34},
                                            {"callIface", "f", 11, 37}, {"callIface", "g", 12, 38},
                                            {"callIface", "h", 13, 39}, {"callIface", "i", 14, 40},
                                            {"callIface", "j", 15, 41}, {"callIface", "k", 16, 42},
                                            {"callIface", "m", 18, 43},
                                            {"callK", "p", 22, 46}, {"callK", "q", 23, 47},
                                            {"callK", "r", 24, 48}, {"callK", "s", 25, 49},
                                            {"callK", "u", 27, 50},
                                            {"callHolder", "cb", 55, 57}, {"callHolder", "late", 55, 58},
                                            {"fromAfar", "a", 3, 4}, {"fromAfar", "f", 11, 5},
                                            {"fromAfar", "p", 22, 6},
                                        }));
}

// The members hang directly from the alias, as in Ext#g(), without the typeLiteral part that the
// members of a plain alias have in members.ts. `Nest#h` combines both difficulties of the
// fixtures: a joined literal and a parameter named like a type.
TEST_F(JsTsCallableMembers, AMemberOfATypeLiteralJoinedByAnAliasIsAFunction) {
    // Three types intersected, one of them nested under parentheses, and a union: each function
    // member is a method of the alias; a member holding a number is none.
    EXPECT_EQ(function_symbols_of("joined.ts"), (std::set<std::pair<std::string, int>>{
                                             {"`joined.ts`/Ext#onChange().", 3},
                                             {"`joined.ts`/Ext#g().", 4},
                                             {"`joined.ts`/Nest#f().", 6},
                                             {"`joined.ts`/Nest#h().", 7},
                                             {"`joined.ts`/Either#u().", 9},
                                             {"`joined.ts`/Either#v().", 9},
                                             {"`joined.ts`/callJoined().", 10},
                                         }));
    EXPECT_EQ(edges_into("joined.ts"), calls({
                                           {"callJoined", "onChange", 3, 11},
                                           {"callJoined", "g", 4, 12},
                                           {"callJoined", "f", 6, 13},
                                           {"callJoined", "h", 7, 14},
                                           {"callJoined", "u", 9, 15},
                                           {"callJoined", "v", 9, 15},
                                       }));
}

// The holder can be read off each symbol: `(m)` is a parameter, a constant such as `viaArrow` ends
// in "." instead of "().", and `K#field.run()` hangs from a property. Two literals that the
// producer names itself keep their numbered typeLiteral part, `plain` and the parameter of
// `viaPlain`. `notFunctions` is there as a function, but its `n` and `s` are not.
TEST_F(JsTsCallableMembers, AMemberOfATypeLiteralWrittenInPlaceIsAFunction) {
    // A parameter's type (joined, plain, of a method, an arrow function, a literal's method, a
    // nested function, in a union, inside type arguments), a property's and a variable's: each
    // function member is a node, named under what holds the literal; members holding a number are
    // none.
    EXPECT_EQ(function_symbols_of("in_place.ts"),
              (std::set<std::pair<std::string, int>>{
                  {"`in_place.ts`/viaParam().", 2},
                  {"`in_place.ts`/viaParam().(m)reset().", 2},
                  {"`in_place.ts`/viaParam().(m)cb().", 2},
                  {"`in_place.ts`/Holder#cb.fire().", 6},
                  {"`in_place.ts`/Holder#plain.typeLiteral9:go().", 6},
                  {"`in_place.ts`/viaProperty().", 7},
                  {"`in_place.ts`/viaArrow.", 11},
                  {"`in_place.ts`/viaArrow.(m)stop().", 11},
                  {"`in_place.ts`/viaPlain().", 12},
                  {"`in_place.ts`/viaPlain().(m)typeLiteral14:halt().", 12},
                  {"`in_place.ts`/K#field.run().", 14},
                  {"`in_place.ts`/K#method().", 15},
                  {"`in_place.ts`/K#method().(m)opt().", 15},
                  {"`in_place.ts`/held.vf().", 17},
                  {"`in_place.ts`/viaVariable().", 18},
                  {"`in_place.ts`/lit.meth().", 19},
                  {"`in_place.ts`/lit.meth().(m)deep().", 19},
                  {"`in_place.ts`/outer().", 20},
                  {"`in_place.ts`/outer().inner().", 21},
                  {"`in_place.ts`/outer().inner().(m)nested().", 21},
                  {"`in_place.ts`/viaUnion().", 24},
                  {"`in_place.ts`/viaUnion().(m)u().", 24},
                  {"`in_place.ts`/viaUnion().(m)v().", 24},
                  {"`in_place.ts`/notFunctions().", 25},
                  {"`in_place.ts`/inTypeArguments().", 26},
                  {"`in_place.ts`/inTypeArguments().(xs)g().", 26},
              }));
    // Each call is its caller's CALLS edge; the key of a literal handed to such a parameter only
    // refers to the member. A use in another document names a local of its own there.
    std::set<Edge> expected = calls({
        {"viaParam", "reset", 2, 3},  {"viaParam", "cb", 2, 4},
        {"viaProperty", "fire", 6, 8}, {"viaProperty", "go", 6, 9},
        {"viaArrow", "stop", 11, 11}, {"viaPlain", "halt", 12, 12},
        {"method", "opt", 15, 15},    {"method", "run", 14, 15},
        {"viaVariable", "vf", 17, 18}, {"meth", "deep", 19, 19},
        {"inner", "nested", 21, 21},  {"outer", "inner", 21, 22},
        {"viaUnion", "u", 24, 24},    {"viaUnion", "v", 24, 24},
        {"inTypeArguments", "g", 26, 26},
        {"fromAfar", "viaParam", 2, 4},
    });
    expected.emplace("outer", "nested", 21, "REFERENCES", 22);
    // The comparison is exact, so it also states what has no edge: `h.cb.fire()` in
    // in_place_use.ts is not in the table, while the call of `viaParam` from there is.
    EXPECT_EQ(edges_into("in_place.ts"), expected);
}

// Changes four members in a commit of their own and asks for the changes since the commit before.
// The edits lie in members.ts and joined.ts and leave every line where it was, so the line numbers
// of the members do not move.
TEST_F(JsTsCallableMembers, AnEditOfSuchAMemberIsAChange) {
    // Works on copies, since the constants are the text the other tests' tables were written for.
    std::string members = kMembers, joined = kJoined;
    // The count passed to `replace` must equal the length of the text searched for, 16 characters
    // here and 17 or 20 in the lines that follow; a wrong count would leave remains of the old
    // type or eat into the next line. If the fixture no longer holds the text, `find` gives npos
    // and `replace` throws.
    members.replace(members.find("a: (any) => void"), 16, "a: (any) => number");
    members.replace(members.find("p!: (any) => void"), 17, "p!: (any) => string");
    joined.replace(joined.find("{ onChange(): void }"), 20, "{ onChange(): number }");
    joined.replace(joined.find("h: (any) => void"), 16, "h: (any) => boolean");
    write_text(root_ / "src/members.ts", members);
    write_text(root_ / "src/joined.ts", joined);
    // The commit must come before the query: with the base HEAD~1 the four edits are the
    // difference between the last two commits, and committing them in two steps would leave some
    // of them out.
    commit_all(root_, "four members change their return types");
    const common::Json report = graph_query_answer("detect_changes", {"--base", "HEAD~1"});
    // A multiset, so that a name reported twice is seen. Eight entries are expected, four members
    // and the four types that hold them: `a` with `Lit`, `p` with `K`, `onChange` with `Ext` and
    // `h` with `Nest`. Neighbours such as `b` or `q` must not be drawn in.
    std::multiset<std::string> changed;
    for (const auto& f : report.at("changed_functions")) changed.insert(f.at("name").get<std::string>());
    // Each member is named with the type that holds it.
    EXPECT_EQ(changed, (std::multiset<std::string>{"Lit", "a", "K", "p", "Ext", "onChange", "Nest", "h"}))
        << report.dump();
}

// The descriptors of a symbol of written_in_place.ts from the file's name on, with the numbers
// the producer gives its type literals left out ("typeLiteral*:").
std::string in_place_tail(const std::string& symbol) {
    // Static, so the expression is compiled once and not for each row. The replacement works on
    // every occurrence, which `nested().(m)typeLiteral*:a.typeLiteral*:b().` needs, having two.
    static const std::regex number("typeLiteral[0-9]+:");
    // A symbol without the file name is returned whole instead of throwing, so an edge from
    // another file stays readable in the failure message. This is where it differs from
    // `function_symbols_of`.
    const auto at = symbol.find("`written_in_place.ts`");
    return std::regex_replace(at == std::string::npos ? symbol : symbol.substr(at), number, "typeLiteral*:");
}

// Compares nodes, then edges, then one search. Both tables use symbols because the names repeat on
// purpose: `b`, `stop` and `reset` are members of literals and methods of `Namesake`.
TEST_F(JsTsCallableMembers, MembersOfTypesWrittenInPlaceAreBodylessNodesUnderOneNamingRule) {
    // Every member is a node without a body, whatever shape holds its literal, named by one rule:
    // its parent is what holds the literal (a parameter, a property of another literal, a
    // variable, a type alias, the function whose return type it is), and its qualified name is
    // that of a function nested in the function whose parameter holds it, without parameters and
    // type literals; outside any function it is the member's own name.
    struct Node {
        // The symbol from the file's name on, without the prefix `f`, and with typeLiteral* for
        // the numbered parts.
        const char* symbol;
        int line;
        // What follows the last "::" of the node's qualified name, so the file part is not
        // compared.
        const char* qname;
        const char* parent;  // "-" for none
        bool bodyless;
    };
    const std::string f = "`written_in_place.ts`/";
    // Three rows show the naming. `nested().(m)typeLiteral*:a.typeLiteral*:b().` has the name
    // nested.a.b: the parameter `m` and the literals drop out, the property `a` stays and is the
    // parent. `K#run().(o)fin().` has K.run.fin, with the class, though `run` itself is just `run`
    // under `K`. `Either#p.q().` lies outside any function and is `q`. The two rows named mk.go
    // are the return type's member and the method of the returned object; the symbol, the parent
    // and the last column keep them apart.
    const std::vector<Node> nodes = {
        {"viaJoined().", 2, "viaJoined", "-", false},
        {"viaJoined().(m)reset().", 2, "viaJoined.reset", "m", true},
        {"viaArrow.", 3, "viaArrow", "-", false},
        {"viaArrow.(m)stop().", 3, "viaArrow.stop", "m", true},
        {"memo().", 4, "memo", "-", false},
        {"memo().(opts)typeLiteral*:onChange().", 4, "memo.onChange", "opts", true},
        {"viaUnion().", 5, "viaUnion", "-", false},
        {"viaUnion().(x)a.b().", 5, "viaUnion.a.b", "a", true},
        {"viaWrapper().", 6, "viaWrapper", "-", false},
        {"viaWrapper().(m)clear().", 6, "viaWrapper.clear", "m", true},
        {"Either#p.q().", 7, "q", "p", true},
        {"viaAlias().", 8, "viaAlias", "-", false},
        {"optional().", 9, "optional", "-", false},
        {"optional().(m)typeLiteral*:halt().", 9, "optional.halt", "m", true},
        {"optional().(m)typeLiteral*:cb().", 9, "optional.cb", "m", true},
        {"nested().", 10, "nested", "-", false},
        {"nested().(m)typeLiteral*:a.typeLiteral*:b().", 10, "nested.a.b", "a", true},
        {"nested().(m)typeLiteral*:a.typeLiteral*:c().", 10, "nested.a.c", "a", true},
        {"joinedInUnion().", 11, "joinedInUnion", "-", false},
        {"joinedInUnion().(m)u().", 11, "joinedInUnion.u", "m", true},
        {"arrowNested.", 12, "arrowNested", "-", false},
        {"arrowNested.(x)a.d().", 12, "arrowNested.a.d", "a", true},
        {"K#run().", 13, "run", "K", false},
        {"K#run().(o)fin().", 13, "K.run.fin", "o", true},
        {"Opts#onX().", 14, "onX", "Opts", true},
        {"viaOpts().", 15, "viaOpts", "-", false},
        {"viaArray().", 16, "viaArray", "-", false},
        {"viaArray().(xs)each().", 16, "viaArray.each", "xs", true},
        {"Joined#k.kk().", 17, "kk", "k", true},
        {"viaJoinedAlias().", 18, "viaJoinedAlias", "-", false},
        {"held.vf().", 19, "vf", "held", true},
        {"viaHeld().", 20, "viaHeld", "-", false},
        {"mk().", 21, "mk", "-", false},
        {"mk().typeLiteral*:go().", 21, "mk.go", "mk", true},
        {"mk().go().", 21, "mk.go", "-", false},
        {"viaReturn().", 22, "viaReturn", "-", false},
        {"Namesake#stop().", 23, "stop", "Namesake", false},
        {"Namesake#reset().", 23, "reset", "Namesake", false},
        {"Namesake#b().", 23, "b", "Namesake", false},
        {"viaNamesake().", 24, "viaNamesake", "-", false},
    };
    using Row = std::tuple<std::string, int, std::string, std::string, bool>;
    // Equal types on both sides, so that the expected table and the rows read can be compared as
    // sets, whatever order the query returns them in.
    std::set<Row> want, got;
    for (const auto& n : nodes) want.emplace(f + n.symbol, n.line, n.qname, n.parent, n.bodyless);
    // The column `extra` holds JSON, and the test asks whether the key `bodyless` is present, not
    // what value it has. Numbers in the symbols are masked by `in_place_tail` in the same way as
    // in the table.
    for (const auto& r : graph_rows("SELECT symbol, line_start, qname, parent_name, extra FROM nodes WHERE kind = "
                                    "'Function' AND file_path LIKE '%/written_in_place.ts'"))
        got.emplace(in_place_tail(r[0]), std::stoi(r[1]), r[2].substr(r[2].rfind("::") + 2), r[3],
                    common::Json::parse(r[4]).contains("bodyless"));
    EXPECT_EQ(got, want);

    // Each call is a CALLS edge to the member the compiler resolves it to, also where another
    // member or a class's method has its name; nothing else but the method written for one refers
    // to them.
    struct Edge {
        // Inside this test the struct hides the fixture's `Edge`. It names both ends by symbol,
        // which makes the callee's line needless.
        const char* kind;
        const char* caller;
        const char* callee;
        int line;
    };
    const std::vector<Edge> edges = {
        {"CALLS", "viaJoined().", "viaJoined().(m)reset().", 2},
        {"REFERENCES", "viaJoined().", "Base#", 2},
        {"CALLS", "viaArrow.", "viaArrow.(m)stop().", 3},
        {"CALLS", "memo().", "memo().(opts)typeLiteral*:onChange().", 4},
        {"CALLS", "viaUnion().", "viaUnion().(x)a.b().", 5},
        {"CALLS", "viaWrapper().", "viaWrapper().(m)clear().", 6},
        {"REFERENCES", "viaWrapper().", "Base#", 6},
        {"CALLS", "viaAlias().", "Either#p.q().", 8},
        {"REFERENCES", "viaAlias().", "Either#", 8},
        {"CALLS", "optional().", "optional().(m)typeLiteral*:halt().", 9},
        {"CALLS", "optional().", "optional().(m)typeLiteral*:cb().", 9},
        {"CALLS", "nested().", "nested().(m)typeLiteral*:a.typeLiteral*:b().", 10},
        {"CALLS", "nested().", "nested().(m)typeLiteral*:a.typeLiteral*:c().", 10},
        {"CALLS", "joinedInUnion().", "joinedInUnion().(m)u().", 11},
        {"REFERENCES", "joinedInUnion().", "Base#", 11},
        {"CALLS", "arrowNested.", "arrowNested.(x)a.d().", 12},
        {"REFERENCES", "arrowNested.", "Base#", 12},
        {"CALLS", "K#run().", "K#run().(o)fin().", 13},
        {"REFERENCES", "K#run().", "Base#", 13},
        {"CALLS", "viaOpts().", "Opts#onX().", 15},
        {"REFERENCES", "viaOpts().", "Opts#", 15},
        {"CALLS", "viaArray().", "viaArray().(xs)each().", 16},
        {"CALLS", "viaJoinedAlias().", "Joined#k.kk().", 18},
        {"REFERENCES", "viaJoinedAlias().", "Joined#", 18},
        {"CALLS", "viaHeld().", "held.vf().", 20},
        {"CALLS", "viaReturn().", "mk().", 22},
        // The returned literal's method is written for the return type's member.
        {"REFERENCES", "mk().go().", "mk().typeLiteral*:go().", 21},
        {"CALLS", "viaReturn().", "mk().typeLiteral*:go().", 22},
        {"CALLS", "viaNamesake().", "Namesake#stop().", 24},
        {"CALLS", "viaNamesake().", "Namesake#reset().", 24},
        {"CALLS", "viaNamesake().", "Namesake#b().", 24},
        {"REFERENCES", "viaNamesake().", "Namesake#", 24},
    };
    using EdgeRow = std::tuple<std::string, std::string, std::string, int>;
    std::set<EdgeRow> want_edges, got_edges;
    // The prefix goes on both ends, so every expected caller lies in this file.
    for (const auto& e : edges) want_edges.emplace(e.kind, f + e.caller, f + e.callee, e.line);
    // Selects by the callee alone. An edge from another fixture into this file would therefore be
    // read as well, keep its full caller symbol and fail the comparison.
    for (const auto& r : graph_rows("SELECT kind, caller_symbol, callee_symbol, line FROM edges "
                                    "WHERE callee_symbol LIKE '%`written_in_place.ts`/%'"))
        got_edges.emplace(r[0], in_place_tail(r[1]), in_place_tail(r[2]), std::stoi(r[3]));
    EXPECT_EQ(got_edges, want_edges);

    // A search finds a member as the code reaches it.
    const common::Json found = graph_query_answer("search", {"--query", "opts.onChange"});
    std::set<std::string> names;
    for (const auto& n : found.at("results")) names.insert(node_label(n));
    EXPECT_EQ(names, std::set<std::string>{"written_in_place.ts::opts.memo.onChange"}) << found.dump(1);
}

// The names an "Untested:" line of a change report lists.
std::set<std::string> untested_names(const common::Json& report) {
    // Returned empty when the report has no such line, which is what the cases without gaps
    // expect.
    std::set<std::string> out;
    const std::string summary = report.at("summary").get<std::string>();
    const std::string head = "  - Untested: ";
    const auto at = summary.find(head);
    if (at == std::string::npos) return out;
    // Takes the text from behind the heading to the end of its line. If that is the last line,
    // `find` gives npos, the count becomes far too large, and `substr` stops at the end of the
    // text.
    std::istringstream names(summary.substr(at + head.size(), summary.find('\n', at) - at - head.size()));
    // Splits at commas and drops one space in front of a name: "K, K.run" gives `K` and `K.run`.
    // The order in the line does not matter, since the names go into a set.
    for (std::string name; std::getline(names, name, ',');) out.insert(name.substr(name.starts_with(' ') ? 1 : 0));
    return out;
}

// First edits the members one at a time, then asks about the file as a whole. The difference to
// hold is between a changed node, which every member must be, and a gap, which needs a body.
TEST_F(JsTsCallableMembers, NoMemberOfATypeWrittenInPlaceIsATestGap) {
    // An edit of a member's line makes it a changed node and no test gap, in the report and its
    // "Untested:" line; the functions with bodies on that line stay gaps.
    struct Case {
        const char* from;
        const char* to;
        std::string member;        // its label, file, parent and qualified name
        std::set<std::string> gaps;  // as the "Untested:" line names them
    };
    const std::string f = "written_in_place.ts::";
    const std::vector<Case> cases = {
        {"{ reset(): void }", "{ reset(): number }", f + "m.viaJoined.reset", {"viaJoined"}},
        {"{ stop(): void }", "{ stop(): number }", f + "m.viaArrow.stop", {"viaArrow"}},
        {"onChange?: (v: T) => void", "onChange?: (v: T) => number", f + "opts.memo.onChange", {"memo"}},
        {"{ a: { b(): void } }", "{ a: { b(): number } }", f + "a.viaUnion.a.b", {"viaUnion"}},
        {"{ clear(): void }", "{ clear(): number }", f + "m.viaWrapper.clear", {"viaWrapper"}},
        {"{ q(): void }", "{ q(): number }", f + "p.q", {}},
        {"halt?(): void", "halt?(): number", f + "m.optional.halt", {"optional"}},
        {"c: () => void", "c: () => number", f + "a.nested.a.c", {"nested"}},
        {"{ u(): void }", "{ u(): number }", f + "m.joinedInUnion.u", {"joinedInUnion"}},
        {"{ d(): void }", "{ d(): number }", f + "a.arrowNested.a.d", {"arrowNested"}},
        {"{ fin(): void }", "{ fin(): number }", f + "o.K.run.fin", {"K", "K.run"}},
        {"onX?: (v: number) => void", "onX?: (v: number) => string", f + "Opts.onX", {}},
        {"{ each(): void }", "{ each(): number }", f + "xs.viaArray.each", {"viaArray"}},
        {"{ kk(): void }", "{ kk(): number }", f + "k.kk", {}},
        {"{ vf(): void }", "{ vf(): number }", f + "held.vf", {}},
        {"{ go(): void }", "{ go(): number }", f + "mk.mk.go", {"mk", "go"}},
    };
    for (const auto& c : cases) {
        // Adds the edited text to each failure in the loop, as the expectations are the same lines
        // for all cases.
        SCOPED_TRACE(c.from);
        const EditReview review = review_edit(root_, "src/written_in_place.ts", c.from, c.to);
        // Asks whether the member is among the changed nodes and lets others be there, because the
        // function that holds it changes on the same line.
        EXPECT_TRUE(review.changed.contains(c.member)) << review.run.out;
        // The JSON begins right behind this heading. Output that does not start with it cannot be
        // parsed as a report, so the loop goes on to the next case with the check above as the one
        // made for this case.
        const std::string head = "[OK] graph_query detect_changes\n";
        if (!review.run.out.starts_with(head)) continue;
        const common::Json report = common::Json::parse(review.run.out.substr(head.size()));
        std::set<std::string> gaps;
        // Cuts "written_in_place.ts::" off the label, so that the names have the form the
        // "Untested:" line uses and one expected set serves for both.
        for (const auto& g : report.at("test_gaps")) gaps.insert(gap_label(g).substr(f.size()));
        EXPECT_EQ(gaps, c.gaps) << review.run.out;
        // The same gaps once more, read from the summary's text: the structured list and the line
        // for people must agree.
        EXPECT_EQ(untested_names(report), c.gaps) << review.run.out;
    }

    // The whole file, in the change report and the review context: the functions with bodies alone.
    const std::set<std::string> bodied = {"viaJoined", "viaArrow", "memo", "viaUnion", "viaWrapper", "viaAlias",
                                          "optional", "nested", "joinedInUnion", "arrowNested", "K.run", "viaOpts",
                                          "viaArray", "viaJoinedAlias", "viaHeld", "mk", "go", "viaReturn",
                                          "Namesake.stop", "Namesake.reset", "Namesake.b", "viaNamesake"};
    // Naming the file asks about all that is in it, not about the lines of an edit. The expected
    // names are the nodes of the table in the test above that are not bodyless, 22 of them, here
    // with the class in front of a method. A function added to the fixture has to be entered in
    // both places.
    const common::Json whole = graph_query_answer("detect_changes", {"--files", "src/written_in_place.ts"});
    std::set<std::string> gaps;
    for (const auto& g : whole.at("test_gaps")) gaps.insert(gap_label(g).substr(f.size()));
    EXPECT_EQ(gaps, bodied) << whole.dump(1);
    // The same question to the other command, which keeps its gaps one level deeper, under
    // `context`.
    const common::Json review = graph_query_answer("review_context", {"--files", "src/written_in_place.ts"});
    // Emptied before it is filled again; otherwise the names from the change report would still be
    // there and cover up any that this answer lacks.
    gaps.clear();
    for (const auto& g : review.at("context").at("test_gaps")) gaps.insert(gap_label(g).substr(f.size()));
    EXPECT_EQ(gaps, bodied) << review.dump(1);
}

}  // namespace
}  // namespace tessary::testing
