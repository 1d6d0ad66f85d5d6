/*
 * Checks a reader of Python source that reports what a module's top level star-imports, binds and
 * lists in __all__, using small sources held in tables. Source text is tokenized first, and the
 * tokens go with the same text to read(), since what comes back are byte offsets into that text.
 * The seen() helper flattens such a result into plain strings and sets, so that a table row can
 * state its expectation as literals. Module name resolution and the test for bare names are
 * checked by direct calls.
 */
#include "index/complete/py_top_level.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tessary::py_top_level {
namespace {

struct Seen {
    std::vector<std::string> stars, bindings;
    // Empty optional when no list could be established, which differs from a list that was read
    // and holds no names.
    std::optional<std::set<std::string>> all;
    std::set<std::string> imported;
};

// Runs both steps over one source and checks star offsets on the way, so a table row need not
// spell those offsets out.
Seen seen(const std::string& source) {
    const auto tokens = tokenize(source);
    const Read r = read(source, tokens);
    Seen out;
    for (const auto& s : r.stars) {
        out.stars.push_back(s.module);
        // Compares one character, the one at the reported offset with the first of the module's
        // name; for ".a" in "from .a import *" that is the dot at offset 5.
        EXPECT_EQ(source.compare(s.at, 1, s.module, 0, 1), 0) << "where " << s.module << " begins";
    }
    // A binding becomes "name@offset", with " from module" added when it has a module, so one
    // string comparison covers all three fields.
    for (const auto& b : r.bindings)
        out.bindings.push_back(b.name + "@" + std::to_string(b.at) + (b.module.empty() ? "" : " from " + b.module));
    // Copying into a set drops order and repeats, so the __all__ cases compare membership alone.
    if (r.all) out.all.emplace(r.all->begin(), r.all->end());
    out.imported.insert(r.imported.begin(), r.imported.end());
    return out;
}

using Names = std::vector<std::string>;

TEST(PyTopLevel, StarImportsAndBindingsOfTheTopLevelOnly) {
    struct Case {
        const char* what;
        std::string source;
        Names stars, bindings;
    };
    // Offsets count from the start of the source and point at the name as the import writes it
    // first, not at its alias: in "import d.e as f" the name is f, but 27 is where d stands. A
    // plain "import b.c" is expected to yield no binding.
    const std::vector<Case> cases = {
        {"plain", "from .a import *\nfrom pkg.b import *\n", {".a", "pkg.b"}, {}},
        {"relative to the package", "from . import *\nfrom ..up import *\n", {".", "..up"}, {}},
        {"inside if and try", "if X:\n    from .a import *\ntry:\n    from .b import *\nexcept ImportError:\n    pass\n",
         {".a", ".b"}, {}},
        {"not inside a def, a class or their one-line bodies",
         "def f():\n    from .a import *\nclass C:\n    from .b import *\ndef g(): from .c import *\nif X: from .d import *\n",
         {".d"}, {}},
        {"not inside strings or comments",
         "s = '''\nfrom .a import *\n'''\n# from .b import *\nt = \"from .c import *\"\nfrom .e import *\n", {".e"}, {}},
        {"continued and bracketed", "from .a import (f,\n    g as h)\nfrom .b \\\n    import *\n", {".b"},
         {"f@16 from .a", "h@23 from .a"}},
        {"after a semicolon", "x = 1; from .a import *; import os\n", {".a"}, {"os@32"}},
        {"import forms", "import a\nimport b.c\nimport d.e as f\nfrom __future__ import annotations\n", {},
         {"a@7", "f@27"}},
        {"a block's end by its indentation",
         "def f():\n    x = 1\n\n    return x\nfrom .a import *\nclass C:\n\tdef m(self): pass\nfrom .b import *\n",
         {".a", ".b"}, {}},
        {"a decorated def and an async one",
         "@dec(x=':')\nasync def f():\n    from .a import *\nfrom .b import *\n", {".b"}, {}},
        {"a colon in brackets is no header's", "if d[1:2] and (lambda: 0):\n    from .a import *\n", {".a"}, {}},
        {"an unterminated string ends at its line", "s = 'open\nfrom .a import *\n", {".a"}, {}},
    };
    for (const auto& c : cases) {
        // Set before seen() runs, so a failed offset check inside the helper is reported with its
        // case too.
        SCOPED_TRACE(c.what);
        const Seen s = seen(c.source);
        EXPECT_EQ(s.stars, c.stars);
        EXPECT_EQ(s.bindings, c.bindings);
    }
}

TEST(PyTopLevel, TheModuleAnImportNames) {
    struct Case {
        const char* written;
        const char* self;
        bool package;
        std::optional<std::string> module;
    };
    // The first dot means the containing package: a plain module drops its own last part, while a
    // package stays where it is. Further dots drop one part apiece, so "..up" in pkg.sub.mod goes
    // to pkg.sub, then pkg, giving pkg.up. When no part is left the result is nullopt.
    const std::vector<Case> cases = {
        {"pkg.rows", "app", false, "pkg.rows"},
        {".rows", "pkg.rel", false, "pkg.rows"},
        {".rows", "pkg", true, "pkg.rows"},
        {".", "pkg.rel", false, "pkg"},
        {"..up", "pkg.sub.mod", false, "pkg.up"},
        {"..", "pkg.sub", true, "pkg"},
        {"..a", "top", false, std::nullopt},  // above the top
        {".", "top", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.written) + " in " + c.self);
        EXPECT_EQ(target_module(c.written, c.self, c.package), c.module);
    }
    EXPECT_EQ(dotted_name("scip-python python p 1 `pkg.rows`/"), "pkg.rows");
    // Inside a backquoted descriptor a doubled backquote stands for one.
    EXPECT_EQ(dotted_name("scip-python python p 1 `a``b`/"), "a`b");
    EXPECT_EQ(dotted_name("scip-python python p 1 app/"), "app");
    EXPECT_TRUE(package_file("pkg/__init__.py"));
    EXPECT_TRUE(package_file("__init__.pyi"));
    EXPECT_FALSE(package_file("pkg/init.py"));
}

TEST(PyTopLevel, AllIsReadOnlyWhenEveryWriteIsALiteral) {
    using All = std::optional<std::set<std::string>>;
    struct Case {
        const char* what;
        std::string source;
        All all;
    };
    // A fresh assignment replaces what came before, and extensions add to it. One write that can't
    // be read voids the whole result, even after a readable one, because a partial list would be
    // wrong.
    const std::vector<Case> cases = {
        {"absent", "x = 1\n", std::nullopt},
        {"a list", "__all__ = ['a', \"b\"]\n", All{{"a", "b"}}},
        {"a tuple over lines", "__all__ = (\n    'a',  # first\n    'b',\n)\n", All{{"a", "b"}}},
        {"a single string", "__all__ = 'a'\n", All{{"a"}}},
        {"a string in brackets is no tuple", "__all__ = ('a')\n", std::nullopt},
        {"annotated", "__all__: list[str] = ['a']\n", All{{"a"}}},
        {"extended three ways", "__all__ = ['a']\n__all__ += ['b']\n__all__.extend(('c',))\n__all__.append('d')\n",
         All{{"a", "b", "c", "d"}}},
        {"assigned again", "__all__ = ['a']\n__all__ = ['b']\n", All{{"b"}}},
        {"built by a call", "__all__ = names()\n", std::nullopt},
        {"a later write it cannot read", "__all__ = ['a']\n__all__.remove('a')\n", std::nullopt},
        {"another operator", "__all__ = ['a']\n__all__ -= ['a']\n", std::nullopt},
        {"extended before assigned", "__all__ += ['a']\n", std::nullopt},
        {"an f-string", "__all__ = [f'a']\n", std::nullopt},
        {"an escape", "__all__ = ['a\\n']\n", std::nullopt},
        {"a bytes literal", "__all__ = [b'a']\n", std::nullopt},
        {"a comparison is no write", "__all__ = ['a']\n__all__ == ['b']\n", All{{"a"}}},
        {"inside a def it is not the module's", "def f():\n    __all__ = ['x']\n__all__ = ['a']\n", All{{"a"}}},
        {"a raw string", "__all__ = [r'a']\n", All{{"a"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(seen(c.source).all, c.all);
    }
}

TEST(PyTopLevel, ImportedNamesAnywhereAndBareNames) {
    const std::string source =
        "import os.path\n"
        "from .a import f as g, h\n"
        "def k():\n"
        "    import json as j\n"
        "    return call(x=helper, y=obj.helper), helper\n";
    const auto tokens = tokenize(source);
    const Read r = read(source, tokens);
    // Unlike the bindings, this takes in imports nested in a def, hence j. A dotted import gives
    // its first part, os, and an alias hides the original name, so f and json are absent.
    EXPECT_EQ(std::set<std::string>(r.imported.begin(), r.imported.end()),
              (std::set<std::string>{"os", "g", "h", "j"}));
    // The two are "f as g" and "json as j". This must be an ASSERT, as the next lines index into
    // the vector.
    ASSERT_EQ(r.aliases.size(), 2u);
    EXPECT_EQ(source.substr(r.aliases[0].named, 1), "f");
    EXPECT_EQ(source.substr(r.aliases[0].alias, 1), "g");
    // x (a keyword) and the attribute helper are not bare; the other helpers are, and nothing in
    // an import statement is.
    std::vector<std::string> bare;
    for (std::size_t k = 0; k < tokens.size(); ++k)
        if (tokens[k].kind == Token::Kind::Name && bare_name(source, tokens, k, r)) {
            const std::string t = source.substr(tokens[k].begin, tokens[k].end - tokens[k].begin);
            // Keeps just the spellings under test, so other bare names such as call and obj don't
            // have to be listed below.
            if (t == "x" || t == "helper" || t == "f" || t == "g") bare.push_back(t + "@" + std::to_string(tokens[k].begin));
        }
    const auto at = [&](const std::string& what, std::size_t from = 0) { return std::to_string(source.find(what, from)); };
    const std::size_t call = source.find("call(");
    // The first expected helper is the value of x=, found by searching from the call. The second
    // is located by the text "), helper", where adding 3 skips the bracket, comma and space.
    EXPECT_EQ(bare, (std::vector<std::string>{"helper@" + at("helper", call), "helper@" + std::to_string(source.find("), helper") + 3)}));
}

}  // namespace
}  // namespace tessary::py_top_level
