// The TypeScript compiler's own answer to "which function does this site call", for ts_recall.
// Usage: node ts_recall.mjs <node_modules folder> <repository root> <file>...
// Prints one JSON object per line for every call, `new` and `super(…)` site (and every use of a
// getter or setter) that the checker resolves to a declaration in one of the given files:
//   {"file","line","kind","caller","caller_line","target_file","target_line","target"}
// Lines are 1-based; a declaration's line is the line of its name (of "constructor", of the class
// name for a class without one). `caller` is the kind of the function that holds the site, or
// "top" when no function the graph can name holds it, and `caller_line` the line of its name in
// the site's file. A kind starts with "local_" for what is declared inside a function.
import { createRequire } from 'node:module';
import path from 'node:path';

const [nodeModules, root, ...files] = process.argv.slice(2);
const require = createRequire(path.join(path.resolve(nodeModules), 'typescript', 'package.json'));
const ts = require('typescript');

const abs = files.map((f) => path.resolve(root, f));
const program = ts.createProgram(abs, {
  allowJs: true,
  noEmit: true,
  target: ts.ScriptTarget.ES2022,
  // Libraries import without extensions; the bundler rule resolves them as their builds do.
  module: ts.ModuleKind.ESNext,
  moduleResolution: ts.ModuleResolutionKind.Bundler,
  skipLibCheck: true,
});
const checker = program.getTypeChecker();
const own = new Set(abs.map((f) => path.normalize(f)));
const rel = (f) => path.relative(root, f).split(path.sep).join('/');
const lineOf = (sf, pos) => sf.getLineAndCharacterOfPosition(pos).line + 1;

// The kind of function that the graph makes a node of, for a function-like node; null otherwise.
function nodeKind(fn) {
  if (ts.isFunctionDeclaration(fn)) return fn.name ? 'function' : null;
  if (ts.isConstructorDeclaration(fn)) return 'constructor';
  if (ts.isGetAccessorDeclaration(fn) || ts.isSetAccessorDeclaration(fn)) {
    if (ts.isClassLike(fn.parent)) return 'accessor';
    // A getter or setter of a literal the graph names the members of is one of them.
    return ts.isObjectLiteralExpression(fn.parent) && literalOwner(fn.parent) ? 'literal_method' : null;
  }
  if (ts.isMethodDeclaration(fn)) {
    if (ts.isObjectLiteralExpression(fn.parent)) return literalOwner(fn.parent) ? 'literal_method' : null;
    if (!fn.body) return null;
    return ts.isPrivateIdentifier(fn.name) ? 'private_method' : 'method';
  }
  if (ts.isArrowFunction(fn) || ts.isFunctionExpression(fn)) {
    const p = fn.parent;
    if (ts.isVariableDeclaration(p) && p.initializer === fn && ts.isIdentifier(p.name)) return 'function';
    if (ts.isPropertyAssignment(p) && ts.isObjectLiteralExpression(p.parent) && literalOwner(p.parent)) {
      return 'literal_method';
    }
    if (ts.isPropertyDeclaration(p) && p.initializer === fn) return 'field';
  }
  return null;
}

// A literal held by a variable, at module level or inside a function (where the graph names its
// members by the scopes around them), or returned by a function the graph names (`return {…}`,
// an arrow's body `() => ({…})`): its members are named under that function.
function literalOwner(obj) {
  let held = obj;
  let v = obj.parent;
  while (v && (ts.isAsExpression(v) || ts.isSatisfiesExpression(v) || ts.isParenthesizedExpression(v))) {
    held = v;
    v = v.parent;
  }
  if (ts.isVariableDeclaration(v) && ts.isIdentifier(v.name)) return true;
  if (ts.isArrowFunction(v) && v.body === held) return nodeKind(v) !== null;
  if (ts.isReturnStatement(v)) {
    const fn = ts.findAncestor(v.parent, (a) => ts.isFunctionLike(a));
    return fn !== undefined && nodeKind(fn) !== null;
  }
  return false;
}

// The token whose line the graph gives a function's node.
function nameOf(fn) {
  const sf = fn.getSourceFile();
  if (ts.isConstructorDeclaration(fn)) {
    for (const c of fn.getChildren(sf)) if (c.kind === ts.SyntaxKind.ConstructorKeyword) return c;
  }
  if ((ts.isArrowFunction(fn) || ts.isFunctionExpression(fn)) && fn.parent.name) return fn.parent.name;
  return fn.name ?? fn;
}

const nested = (node) => ts.findAncestor(node.parent, (a) => ts.isFunctionLike(a)) !== undefined;

// The innermost enclosing function that is a graph node (nested unnamed functions belong to it),
// and that node.
function callerOf(node) {
  for (let p = node.parent; p; p = p.parent) {
    if (ts.isFunctionLike(p)) {
      const k = nodeKind(p);
      if (k) return { kind: (nested(p) ? 'local_' : '') + k, fn: p };
    }
  }
  return { kind: 'top', fn: null };
}

// What a member's written type lets it hold: 'function' for a function type, under parentheses or
// in a union with `undefined` or `null` (an optional callback); 'nothing' for those alone.
const seenAlias = new Set();
function holdsFunction(type) {
  if (ts.isFunctionTypeNode(type)) return 'function';
  if (ts.isParenthesizedTypeNode(type)) return holdsFunction(type.type);
  if (ts.isUnionTypeNode(type)) {
    let held = 'nothing';
    for (const t of type.types) {
      const h = holdsFunction(t);
      if (h === 'other') return 'other';
      if (h === 'function' && held !== 'alias') held = 'function';
      if (h === 'alias') held = 'alias';
    }
    return held;
  }
  if (type.kind === ts.SyntaxKind.UndefinedKeyword) return 'nothing';
  // A repository's type alias of a function type (`type Logger = (m: string) => void`, generic or
  // not) holds a function too: 'alias' marks that the function came through one.
  if (ts.isTypeReferenceNode(type)) {
    const sym = resolve(type.typeName);
    const alias = sym?.declarations?.find((d) => ts.isTypeAliasDeclaration(d));
    if (alias && own.has(path.normalize(alias.getSourceFile().fileName)) && !seenAlias.has(alias)) {
      seenAlias.add(alias);
      const h = holdsFunction(alias.type);
      seenAlias.delete(alias);
      if (h === 'function' || h === 'alias') return 'alias';
      return h;
    }
  }
  if (ts.isLiteralTypeNode(type) && type.literal.kind === ts.SyntaxKind.NullKeyword) return 'nothing';
  return 'other';
}

function declTarget(decl) {
  const sf = decl.getSourceFile();
  if (!own.has(path.normalize(sf.fileName))) return null;
  let kind;
  let at = decl.name ?? decl;
  if (ts.isConstructorDeclaration(decl)) {
    kind = 'constructor';
    at = decl.getFirstToken(sf) ?? decl;
    // `constructor` may follow modifiers; its own keyword is the name scip-typescript uses.
    for (const c of decl.getChildren(sf)) if (c.kind === ts.SyntaxKind.ConstructorKeyword) at = c;
  } else if (ts.isClassLike(decl)) kind = 'class';
  else if (ts.isFunctionDeclaration(decl)) kind = 'function';
  else if (ts.isMethodDeclaration(decl)) {
    // An abstract method is a node too: calls of it are calls.
    if (ts.isObjectLiteralExpression(decl.parent)) kind = literalOwner(decl.parent) ? 'literal_method' : null;
    else kind = ts.isPrivateIdentifier(decl.name) ? 'private_method' : 'method';
  } else if (ts.isGetAccessorDeclaration(decl) || ts.isSetAccessorDeclaration(decl)) kind = 'accessor';
  else if (ts.isMethodSignature(decl) || (ts.isPropertySignature(decl) && decl.type && holdsFunction(decl.type) === 'function')) {
    kind = 'signature';
  }
  // Members typed as functions outside an interface's own function types:
  //   alias_signature: an interface/type-literal member typed by a repository alias of a function type
  //   property:        a class property whose written type is a function type (`onX?: (() => void) | null`)
  //   alias_property:  a class property typed by a repository alias of a function type (`onClose: Logger`)
  //   field:           a class property initialised with an arrow or function expression
  else if (ts.isPropertySignature(decl) && decl.type && holdsFunction(decl.type) === 'alias') kind = 'alias_signature';
  else if (ts.isPropertyDeclaration(decl) && decl.type && holdsFunction(decl.type) === 'function') kind = 'property';
  else if (ts.isPropertyDeclaration(decl) && decl.type && holdsFunction(decl.type) === 'alias') kind = 'alias_property';
  else if (ts.isPropertyDeclaration(decl) && decl.initializer &&
           (ts.isArrowFunction(decl.initializer) || ts.isFunctionExpression(decl.initializer))) kind = 'field';
  else if (ts.isVariableDeclaration(decl) && decl.initializer &&
           (ts.isArrowFunction(decl.initializer) || ts.isFunctionExpression(decl.initializer))) kind = 'function';
  else if (ts.isPropertyAssignment(decl) && decl.initializer &&
           (ts.isArrowFunction(decl.initializer) || ts.isFunctionExpression(decl.initializer)) &&
           literalOwner(decl.parent)) kind = 'literal_method';
  if (!kind) return null;
  // Declared inside a function: the producer gives it a local symbol, which the completion names.
  if (nested(decl)) kind = 'local_' + kind;
  return { file: rel(sf.fileName), line: lineOf(sf, at.getStart(sf)), kind, name: at.getText(sf) };
}

function resolve(node) {
  let sym = checker.getSymbolAtLocation(node);
  if (sym && sym.flags & ts.SymbolFlags.Alias) sym = checker.getAliasedSymbol(sym);
  return sym;
}

function constructorOf(classSym) {
  const decls = classSym?.declarations ?? [];
  for (const d of decls) {
    if (!ts.isClassLike(d)) continue;
    const ctor = d.members.find((m) => ts.isConstructorDeclaration(m) && m.body);
    return ctor ?? d;
  }
  return null;
}

function emit(sf, site, kind, decl) {
  if (!decl) return;
  const t = declTarget(decl);
  if (!t) return;
  const caller = callerOf(site);
  // A function that calls itself: the graph keeps no edge from a node to itself.
  const self = caller.fn !== null && (caller.fn === decl || caller.fn === decl.initializer ||
    (decl.symbol !== undefined && caller.fn.symbol === decl.symbol));
  const callerLine = caller.fn ? lineOf(sf, nameOf(caller.fn).getStart(sf)) : 0;
  console.log(JSON.stringify({ file: rel(sf.fileName), line: lineOf(sf, site.getStart(sf)), kind,
    caller: caller.kind, caller_line: callerLine, self, target_file: t.file, target_line: t.line, target_kind: t.kind, target: t.name }));
}

// The declaration the index defines the symbol at: the first one (an overloaded function's first
// signature), as the graph's node line is the first definition's.
function implementation(sym) {
  const decls = sym?.declarations ?? [];
  const body = decls.find((d) => ts.isFunctionLike(d) && d.body) ??
               decls.find((d) => ts.isVariableDeclaration(d) || ts.isPropertyAssignment(d) || ts.isPropertyDeclaration(d)) ?? decls[0] ?? null;
  if (body && (ts.isFunctionDeclaration(body) || ts.isMethodDeclaration(body))) {
    const first = decls.find((d) => d.kind === body.kind && d.parent === body.parent);
    if (first) return first;
  }
  return body;
}

// A callee through parentheses, `await`, `!` and casts (`as`, `satisfies`, `<T>x`): the call calls
// what is cast, while the checker resolves the call's signature from the cast's type.
function uncast(callee) {
  while (ts.isParenthesizedExpression(callee) || ts.isAwaitExpression(callee) || ts.isNonNullExpression(callee) ||
         ts.isAsExpression(callee) || ts.isSatisfiesExpression(callee) || ts.isTypeAssertionExpression(callee)) {
    callee = callee.expression;
  }
  return callee;
}

function visit(sf, node) {
  if (ts.isCallExpression(node)) {
    if (node.expression.kind === ts.SyntaxKind.SuperKeyword) {
      const cls = ts.findAncestor(node, ts.isClassLike);
      const ext = cls?.heritageClauses?.find((h) => h.token === ts.SyntaxKind.ExtendsKeyword)?.types[0]?.expression;
      const parent = ext ? resolve(ts.isPropertyAccessExpression(ext) ? ext.name : ext) : null;
      emit(sf, node.expression, 'super', parent && constructorOf(parent));
    } else {
      const callee = uncast(node.expression);
      const nameNode = ts.isPropertyAccessExpression(callee) ? callee.name : ts.isIdentifier(callee) ? callee : null;
      if (nameNode) emit(sf, nameNode, 'call', implementation(resolve(nameNode)));
    }
  } else if (ts.isNewExpression(node)) {
    const callee = uncast(node.expression);
    const nameNode = ts.isPropertyAccessExpression(callee) ? callee.name : ts.isIdentifier(callee) ? callee : null;
    const sym = nameNode && resolve(nameNode);
    if (sym && sym.flags & ts.SymbolFlags.Class) emit(sf, nameNode, 'new', constructorOf(sym));
    // A function constructed with `new` is called.
    else if (sym && sym.flags & ts.SymbolFlags.Function) emit(sf, nameNode, 'call', implementation(sym));
  } else if ((ts.isPropertyAccessExpression(node) && !ts.isCallExpression(node.parent)) ||
             (ts.isPropertyAccessExpression(node) && node.parent.expression !== node)) {
    const sym = resolve(node.name);
    const acc = sym?.declarations?.find((d) => ts.isGetAccessorDeclaration(d) || ts.isSetAccessorDeclaration(d));
    if (acc) emit(sf, node.name, 'accessor_use', acc);
  }
  ts.forEachChild(node, (c) => visit(sf, c));
}

for (const sf of program.getSourceFiles()) {
  if (!own.has(path.normalize(sf.fileName))) continue;
  visit(sf, sf);
}
