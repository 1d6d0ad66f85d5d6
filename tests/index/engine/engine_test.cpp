/*
 * Pins down how the engine reads names out of SCIP symbol strings, loads index files and places
 * its data directory. The vocabulary tests are pure: they run tables of symbols through the name,
 * tail, query and path helpers, and a trace names the failing row. The loading and path tests
 * build small indexes or directories under a TempDir of their own, so no test depends on another
 * having run. Error texts are compared literally, in full or by their start, so a change of
 * wording in the engine shows up here.
 */
#include "index/engine/engine.h"

#include <gtest/gtest.h>

#include <optional>

#include "support/scip_fixtures.h"
#include "support/test_util.h"

namespace tessary::engine {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::def_occ;
using testing::make_index;
using testing::ref_occ;

// The trailing blank closes the version field, so a descriptor can be appended directly.
constexpr std::string_view kPy = "scip-python python demo 0.1.0 ";

// ---- Vocabulary ---------------------------------------------------------------------------------

struct VocabCase {
    // The row's input; the other four fields are the expected answers of fn_tail_name,
    // class_tail_name, python_face and tail, in that order.
    std::string symbol;
    // std::nullopt means that no function name can be read, which is not the same answer as an
    // empty name.
    std::optional<std::string> fn;
    std::optional<std::string> cls;
    // True when the second blank-separated field is exactly "python". So "s python" with its two
    // fields counts, while "s pythonic p v ..." and "s Python p v ..." do not.
    bool py;
    // The text after the last blank, provided the symbol has at least five fields; with fewer, the
    // whole symbol. "a b c d" has four and comes back unchanged, whereas "a  b c d" has five, one
    // of them empty, and gives "d". A trailing line feed stays in the tail.
    std::string tail;
};

// Each row goes through four helpers, so a symbol that one of them accepts is also shown to be
// refused by the others: a class symbol has no function name, and the reverse.
TEST(EngineVocab, SymbolHelpersTable) {
    // In this form a type in brackets stands between the "#" and the method. The name must be read
    // from after the "]", giving connect and not [Client]connect.
    const std::string impl = "scip pkgmgr demo 0.1.0 net/impl#[Client]connect().";
    // A plain name is the run of identifier characters that ends right before "()." or "#". Hence
    // "x—y()." gives y, as the dash ends the run, and "mod/#" gives nothing, as the run is empty.
    // A disambiguator such as "(+1)" breaks the "()." ending, so no function is named. Invalid
    // UTF-8 right before the ending also gives no name, not a shortened one.
    const std::vector<VocabCase> cases = {
        {"scip-python python demo 0.1.0 mod/Client#send().", "send", std::nullopt, true, "mod/Client#send()."},
        {impl, "connect", std::nullopt, false, "net/impl#[Client]connect()."},
        {"rust-analyzer cargo demo 0.1.0 mod/Client#send(+1).", std::nullopt, std::nullopt, false, "mod/Client#send(+1)."},
        {"scip-python python demo 0.1.0 mod/Client#", std::nullopt, "Client", true, "mod/Client#"},
        {"s npm p v mod/Outer#Inner#", std::nullopt, "Inner", false, "mod/Outer#Inner#"},
        {"s npm p v mod/#", std::nullopt, std::nullopt, false, "mod/#"},
        // One trailing line feed is disregarded, two are not.
        {"s python p v mod/send().\n", "send", std::nullopt, true, "mod/send().\n"},
        {"s python p v mod/send().\n\n", std::nullopt, std::nullopt, true, "mod/send().\n\n"},
        {"s python p v Client#\n", std::nullopt, "Client", true, "Client#\n"},
        {"().", std::nullopt, std::nullopt, false, "()."},
        {"#", std::nullopt, std::nullopt, false, "#"},
        {"send().", "send", std::nullopt, false, "send()."},
        {"local 7", std::nullopt, std::nullopt, false, "local 7"},
        {"s pythonic p v mod/f().", "f", std::nullopt, false, "mod/f()."},
        {"s Python p v mod/f().", "f", std::nullopt, false, "mod/f()."},
        {"s python", std::nullopt, std::nullopt, true, "s python"},
        // Non-ASCII identifier characters: letters, digits of other scripts, letter numbers,
        // other numbers, combining vowel signs (Other_Alphabetic) and circled letters.
        {"s python p v mod/計算().", "計算", std::nullopt, true, "mod/計算()."},
        {"s python p v mod/Ünïcödé#", std::nullopt, "Ünïcödé", true, "mod/Ünïcödé#"},
        {"s npm p v a/x٣٤().", "x٣٤", std::nullopt, false, "a/x٣٤()."},
        {"s npm p v a/Ⅻ①().", "Ⅻ①", std::nullopt, false, "a/Ⅻ①()."},
        {"s npm p v a/किताब().", "किताब", std::nullopt, false, "a/किताब()."},
        {"s npm p v a/Ⓐb().", "Ⓐb", std::nullopt, false, "a/Ⓐb()."},
        {"s npm p v a/x—y().", "y", std::nullopt, false, "a/x—y()."},
        {"s npm p v a/_under_().", "_under_", std::nullopt, false, "a/_under_()."},
        // An escaped name is read between its grave accents.
        {"scip-python python demo 0.1.0 mod/`計算`().", "計算", std::nullopt, true, "mod/`計算`()."},
        {"s npm p v a/x\xff().", std::nullopt, std::nullopt, false, "a/x\xff()."},
        {"s npm p v a/\xe8\xa8().", std::nullopt, std::nullopt, false, "a/\xe8\xa8()."},
        // Consecutive blanks give empty fields, which count; a blank inside a descriptor splits it.
        {"a  b c d", std::nullopt, std::nullopt, false, "d"},
        {"s npm p v mod/`a b`/f().", "f", std::nullopt, false, "b`/f()."},
        {"a b c d", std::nullopt, std::nullopt, false, "a b c d"},
        // scip-typescript's escaped constructor descriptor: the function is named as in the source.
        {"scip-typescript npm . . src/`a.ts`/Obs#`<constructor>`().", "constructor", std::nullopt, false,
         "src/`a.ts`/Obs#`<constructor>`()."},
        {"s npm p v a/Obs#`<constructor>`().\n", "constructor", std::nullopt, false, "a/Obs#`<constructor>`().\n"},
        {"s npm p v a/Obs#`<constructor>`().(n)", std::nullopt, std::nullopt, false, "a/Obs#`<constructor>`().(n)"},
        {"s npm p v a/Obs#`<destructor>`().", std::nullopt, std::nullopt, false, "a/Obs#`<destructor>`()."},
        // Accessors are named after their property; a private method keeps its "#".
        {"s npm p v a/X#`<get>value`().", "value", std::nullopt, false, "a/X#`<get>value`()."},
        {"s npm p v a/X#`<set>value`().\n", "value", std::nullopt, false, "a/X#`<set>value`().\n"},
        {"s npm p v a/X#`<get>`().", std::nullopt, std::nullopt, false, "a/X#`<get>`()."},
        {"s npm p v a/X#`#executeFetch`().", "#executeFetch", std::nullopt, false, "a/X#`#executeFetch`()."},
        {"s npm p v a/X#`#executeFetch`().(n)", std::nullopt, std::nullopt, false, "a/X#`#executeFetch`().(n)"},
        {"s npm p v a/X#``().", std::nullopt, std::nullopt, false, "a/X#``()."},
        {"s npm p v a/`名前`#", std::nullopt, "名前", false, "a/`名前`#"},
        {"s npm p v a/`<anon>`#", std::nullopt, std::nullopt, false, "a/`<anon>`#"},
        {"s npm p v a/`#`/", std::nullopt, std::nullopt, false, "a/`#`/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.symbol);
        EXPECT_EQ(fn_tail_name(c.symbol), c.fn);
        EXPECT_EQ(class_tail_name(c.symbol), c.cls);
        EXPECT_EQ(python_face(c.symbol), c.py);
        EXPECT_EQ(tail(c.symbol), c.tail);
        // Slices, not copies.
        if (auto fn = fn_tail_name(c.symbol)) {
            // This holds because no row here yields a name with a doubled grave accent. Such a
            // name is no substring of its symbol once unescaped, so its text must live elsewhere.
            EXPECT_GE(fn->data(), c.symbol.data());
            // The end is checked as well as the start, since a view may begin inside the symbol
            // and still run past it.
            EXPECT_LE(fn->data() + fn->size(), c.symbol.data() + c.symbol.size());
        }
        auto t = tail(c.symbol);
        EXPECT_GE(t.data(), c.symbol.data());
    }
}

// Inside an escaped name a literal grave accent is written twice, so unescaping gives a shorter
// text than the symbol holds: the seven characters we``ird become the six of we`ird.
TEST(EngineVocab, DoubledGraveAccentsAreOneCharacterOfTheName) {
    struct Case {
        std::string symbol;
        std::optional<std::string> fn, cls, term;
    };
    // Counting the accents decides. In ```lead` the first one opens, the next two make one literal
    // accent and the last one closes, which gives `lead. Six in a row are an opener, two pairs and
    // a closer, so the name is two accents. Five leave one over, and no name results.
    const std::vector<Case> cases = {
        {"s npm p v a/`we``ird`().", "we`ird", std::nullopt, std::nullopt},
        {"s npm p v a/```lead`().", "`lead", std::nullopt, std::nullopt},
        {"s npm p v a/`trail```().", "trail`", std::nullopt, std::nullopt},
        {"s npm p v a/``````().", "``", std::nullopt, std::nullopt},
        // An odd run of accents inside is no escaped name.
        {"s npm p v a/`````().", std::nullopt, std::nullopt, std::nullopt},
        {"s npm p v `m.ts`/`x```y`().", std::nullopt, std::nullopt, std::nullopt},
        {"s npm p v a/`<get>x``y`().", "x`y", std::nullopt, std::nullopt},
        {"s npm p v a/`A``B`#", std::nullopt, "A`B", std::nullopt},
        {"s npm p v a/`c``d`.", std::nullopt, std::nullopt, "c`d"},
        // No opening accent: nothing.
        {"``().", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.symbol);
        // Copies a present view into a string and keeps absence apart from an empty name.
        auto opt = [](std::optional<std::string_view> v) { return v ? std::optional<std::string>(*v) : std::nullopt; };
        EXPECT_EQ(opt(fn_tail_name(c.symbol)), c.fn);
        EXPECT_EQ(opt(class_tail_name(c.symbol)), c.cls);
        EXPECT_EQ(opt(term_tail_name(c.symbol)), c.term);
    }
    // The unescaped name outlives the text it was read from.
    std::optional<std::string_view> kept;
    {
        // The doubled accent matters here: x`y cannot be a slice of this string, so it stays
        // readable after the string is destroyed. A plain name kept in the same way would dangle,
        // because it points into the symbol.
        const std::string gone = "s npm p v a/`x``y`().";
        kept = fn_tail_name(gone);
    }
    EXPECT_EQ(kept, "x`y");
}

// The question is asked of whole code points, not bytes or 16-bit units, so 𝔸, which lies above
// U+FFFF, has to count as well.
TEST(EngineVocab, IdentifierCharacters) {
    // SCIP's simple identifiers hold "$", "+" and "-" besides letters, digits and "_".
    for (char32_t c : {U'a', U'Z', U'0', U'_', U'$', U'+', U'-', U'é', U'計', U'٣', U'Ⅻ', U'①', U'ि', U'Ⓐ', U'𝔸'})
        EXPECT_TRUE(is_ident_char(c)) << static_cast<std::uint32_t>(c);
    // Being outside ASCII is not enough to be accepted: the em dash and the middle dot are
    // refused. The rest are mostly signs that delimit descriptors, and accepting one would let a
    // name run into its neighbour.
    for (char32_t c : {U' ', U'/', U'.', U'#', U'(', U')', U'[', U']', U'`', U'—', U'·', U'!', U':', U'\n'})
        EXPECT_FALSE(is_ident_char(c)) << static_cast<std::uint32_t>(c);
}

// Every name SCIP's identifier grammar allows is read whole, plain or between grave accents, and
// found by queries under that name only.
TEST(EngineVocab, NamesWithEveryIdentifierCharacter) {
    struct Case {
        std::string symbol;
        // Views are enough here, because the expected names are literals and outlive the table.
        std::optional<std::string_view> fn, cls, term;
        std::string query;  // found by this bare name
        // Each of these is a piece left at the end of the name when it is cut at a sign. A reader
        // that took "$" for a boundary would let get$ref answer to ref. For the name "$" the piece
        // left is the empty text.
        std::vector<std::string> not_found;
    };
    const std::vector<Case> cases = {
        {"scip-typescript npm . . src/`a.ts`/get$ref().", "get$ref", std::nullopt, std::nullopt, "get$ref", {"ref", "$ref"}},
        {"scip-typescript npm . . src/`a.ts`/$().", "$", std::nullopt, std::nullopt, "$", {""}},
        {"scip-typescript npm . . src/`a.ts`/_$x().", "_$x", std::nullopt, std::nullopt, "_$x", {"x", "$x"}},
        {"scip-typescript npm . . src/`a.ts`/Obs#$$observable().", "$$observable", std::nullopt, std::nullopt,
         "$$observable", {"observable", "$observable"}},
        {"scip-typescript npm . . src/`a.ts`/`a-b`().", "a-b", std::nullopt, std::nullopt, "a-b", {"b"}},
        {"s npm p v a/a-b().", "a-b", std::nullopt, std::nullopt, "a-b", {"b", "-b"}},
        {"s npm p v a/x+y().", "x+y", std::nullopt, std::nullopt, "x+y", {"y"}},
        {"scip-typescript npm . . src/`a.ts`/$Store#", std::nullopt, "$Store", std::nullopt, "$Store", {"Store"}},
        {"scip-typescript npm . . src/`a.ts`/my$val.", std::nullopt, std::nullopt, "my$val", "", {"val"}},
        {"s npm p v a/`a-b`#", std::nullopt, "a-b", std::nullopt, "a-b", {"b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.symbol);
        EXPECT_EQ(fn_tail_name(c.symbol), c.fn);
        EXPECT_EQ(class_tail_name(c.symbol), c.cls);
        EXPECT_EQ(term_tail_name(c.symbol), c.term);
        // An empty query claims no match for the row. my$val is a variable, which among the three
        // name helpers only term_tail_name reads, so just its refused query is run.
        if (!c.query.empty()) {
            EXPECT_TRUE(matches_query(c.symbol, "src/a.ts", Query::parse(c.query)));
        }
        for (const auto& other : c.not_found) EXPECT_FALSE(matches_query(c.symbol, "src/a.ts", Query::parse(other))) << other;
    }
    // A class-qualified query names the method whole too.
    EXPECT_TRUE(matches_query("scip-typescript npm . . src/`a.ts`/Obs#$$observable().", "src/a.ts",
                              Query::parse("Obs.$$observable")));
    // The class part has to match whole too: Obs is only the end of My$Obs, so the query must not
    // reach that class's run.
    EXPECT_FALSE(matches_query("scip-typescript npm . . src/`a.ts`/My$Obs#run().", "src/a.ts", Query::parse("Obs.run")));
}

// The document's path takes part in the decision. The function is accepted even in lib.rs, whereas
// a class counts when its symbol's second field is "python" or the document has a JavaScript or
// TypeScript path. So a .py path does not help the pip symbol.
TEST(EngineVocab, QueryableSymbol) {
    struct Case {
        std::string symbol, path;
        std::optional<Queryable> want;
    };
    const std::string ts_class = "scip-typescript npm . . web/`app.tsx`/Widget#";
    // Neither this symbol nor ts_class has "python" as its second field, so only the path can make
    // them queryable: the Rust type counts in web/app.js and not in lib.rs.
    const std::string rust_type = "rust-analyzer cargo demo 0.1.0 net/Client#";
    const std::vector<Case> cases = {
        {"s cargo p v net/impl#[Client]connect().", "lib.rs", Queryable{"connect", QueryableKind::Function}},
        {ts_class, "web/app.tsx", Queryable{"Widget", QueryableKind::Class}},
        {ts_class, "lib.rs", std::nullopt},
        {rust_type, "lib.rs", std::nullopt},
        {rust_type, "web/app.js", Queryable{"Client", QueryableKind::Class}},
        {"s python p v mod/Client#", "lib.rs", Queryable{"Client", QueryableKind::Class}},
        {"s pip p v mod/Client#", "mod.py", std::nullopt},
        {"s python p v mod/Client#x.", "mod.py", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.symbol + " @ " + c.path);
        EXPECT_EQ(queryable_symbol(c.symbol, c.path), c.want);
    }
}

TEST(EngineVocab, ConstructorsAndFunctionValuedVariables) {
    // Ends after the file's descriptor, so the symbols below only append their last part.
    const std::string ts = "scip-typescript npm . . src/`a.ts`/";
    EXPECT_EQ(constructor_symbol(ts + "Obs#"), ts + "Obs#`<constructor>`().");
    // The line feed is dropped before the constructor's descriptor is added, so both spellings of
    // the class lead to one symbol. If it were kept, it would end up in the middle of the result.
    EXPECT_EQ(constructor_symbol(ts + "Obs#\n"), ts + "Obs#`<constructor>`().");
    // A method or a variable has no constructor, and the answer is absent rather than a symbol
    // that no index would hold.
    EXPECT_EQ(constructor_symbol(ts + "Obs#run()."), std::nullopt);
    EXPECT_EQ(constructor_symbol(ts + "twice."), std::nullopt);

    struct Case {
        std::string symbol, path;
        // How many integers the definition's enclosing range has. SCIP writes three when the range
        // begins and ends on one line and four otherwise, so 3 and 4 are spans, while 0, 2 and 5
        // are not.
        int enclosing;
        std::optional<std::string> term;
        // True needs three things together: a term name, a JavaScript or TypeScript path and a
        // span of 3 or 4 integers. The Python row has the first and the last and is still false.
        bool fn_value;
    };
    const std::vector<Case> cases = {
        {ts + "twice.", "src/a.ts", 3, "twice", true},
        {ts + "twice.", "src/a.ts", 4, "twice", true},
        {ts + "twice.", "lib/a.js", 4, "twice", true},
        {ts + "twice.", "web/a.tsx", 3, "twice", true},
        // A variable without a range has no function initializer; odd ranges are no spans either.
        {ts + "limit.", "src/a.ts", 0, "limit", false},
        {ts + "twice.", "src/a.ts", 2, "twice", false},
        {ts + "twice.", "src/a.ts", 5, "twice", false},
        // Functions, classes and parameters are no variables; neither is a Python module's term.
        {ts + "make().", "src/a.ts", 4, std::nullopt, false},
        {ts + "Obs#", "src/a.ts", 4, std::nullopt, false},
        {ts + "make().(n)", "src/a.ts", 4, std::nullopt, false},
        {"scip-python python demo 0.1.0 `m`/twice.", "m.py", 4, "twice", false},
        {"local 3", "src/a.ts", 4, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.symbol + " @ " + c.path + " " + std::to_string(c.enclosing));
        // The name does not depend on the range: twice keeps its name in the rows with 2 and 5
        // integers, where it is no function value. Having a term name alone therefore does not
        // make a symbol a function.
        EXPECT_EQ(term_tail_name(c.symbol), c.term);
        EXPECT_EQ(fn_value_def(c.symbol, c.path, c.enclosing), c.fn_value);
    }

    // With the set of function-valued variables, such a variable is a queryable function.
    const std::string twice = ts + "twice.", limit = ts + "limit.";
    // The set holds whole symbols, not bare names. twice and limit have the same shape, and only
    // membership tells them apart.
    const FnValues values{twice};
    EXPECT_EQ(function_name(twice, values), "twice");
    EXPECT_EQ(function_name(twice, {}), std::nullopt);
    EXPECT_EQ(function_name(limit, values), std::nullopt);
    // A constructor needs no entry in the set, since its "()." already marks it as a function.
    EXPECT_EQ(function_name(ts + "Obs#`<constructor>`().", {}), "constructor");
    EXPECT_EQ(queryable_symbol(twice, "src/a.ts", values), (Queryable{"twice", QueryableKind::Function}));
    // Leaving the set out answers as for a variable that is not in it.
    EXPECT_EQ(queryable_symbol(twice, "src/a.ts"), std::nullopt);
    EXPECT_EQ(queryable_symbol(limit, "src/a.ts", values), std::nullopt);
    // The set only adds functions; a class is still reported as a class when one is passed.
    EXPECT_EQ(queryable_symbol(ts + "Obs#", "src/a.ts", values), (Queryable{"Obs", QueryableKind::Class}));
}

TEST(EngineVocab, TestPaths) {
    // A path counts by a whole component named tests or __tests__, by a component that begins with
    // test_, or by .test or .spec before a JavaScript or TypeScript extension. The backslash row
    // shows that Windows separators split components too.
    for (const char* p : {"tests/unit/a.py", "src/test_io.py", "pkg/test_data/x.rs", "web/__tests__/a.js",
                          "app/b.spec.tsx", "repo\\tests\\a.py", "a.test.jsx", "test_x.py", "__tests__/a.ts",
                          "login.spec.ts", "util.test.mjs", "x/y.test.cjs"})
        EXPECT_TRUE(is_test_path(p)) << p;
    // Near misses. Case matters (Tests), test without its s is no marker, and contest does not
    // begin with test_. The .spec mark means nothing before .py, spec.ts lacks the leading dot,
    // and the mark must close the file name, so .test.tsx/x.py and a.test.jsx.bak fail.
    for (const char* p : {"src/testing.py", "src/contest.py", "Tests/a.py", "a.spec.py", "test/a.py", "a.tests.js",
                          "spec.ts", ".test.tsx/x.py", "", "a.test.jsx.bak"})
        EXPECT_FALSE(is_test_path(p)) << p;
}

// ---- Loading ------------------------------------------------------------------------------------

TEST(EngineLoad, FailuresCarryTheirTexts) {
    TempDir dir;
    // A valid index of one document, from which the truncated case is cut: without its last three
    // bytes the message stops in the middle of a field.
    const auto full = testing::serialize(make_index({{"a.py", {def_occ(std::string(kPy) + "a/f().", 0, 2)}}}));
    struct Case {
        std::string name;
        std::optional<std::string> bytes;  // none: the file is missing
        std::string prefix;
    };
    // Zero bytes are a valid Protocol Buffers message with every field unset. The empty file is
    // therefore no parse error: it fails for having no documents, just as the serialized empty
    // index does.
    const std::vector<Case> cases = {
        {"empty", "", "索引 0 文檔——空或損壞"},
        {"no-documents", testing::serialize(scip::Index{}), "索引 0 文檔——空或損壞"},
        {"truncated", full.substr(0, full.size() - 3), "索引解析失敗（損壞/截斷？）："},
        {"missing", std::nullopt, "索引解析失敗（損壞/截斷？）："},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path p = dir / (c.name + ".scip");
        // The missing case writes nothing, so reading the file fails, and that is reported under
        // the same start as damaged content.
        if (c.bytes) testing::write_bytes(p, *c.bytes);
        auto r = load_index(p);
        ASSERT_FALSE(r.has_value());
        // A text that ends in the full-width colon is followed by a detail that is not fixed here,
        // only required to be there. Without the colon the whole text has to match.
        if (c.prefix.ends_with("："))
            EXPECT_TRUE(r.error().starts_with(c.prefix) && r.error().size() > c.prefix.size()) << r.error();
        else
            EXPECT_EQ(r.error(), c.prefix);
    }
}

TEST(EngineLoad, ConcatenatedIndexesAppendDocuments) {
    TempDir dir;
    // b.py has no occurrences and must still keep its place among the documents.
    auto first = make_index({{"a.py", {def_occ("s python p v a/f().", 0, 1)}}, {"b.py", {}}});
    auto second = make_index({{"web/c.ts", {ref_occ("s python p v a/f().", 3)}}});
    // In Protocol Buffers, joining the bytes of two serialized messages has the effect of merging
    // them: repeated fields such as documents are appended in order. Indexes can thus be combined
    // without parsing them first.
    auto path = testing::write_bytes(dir / "merged.scip", testing::serialize(first) + testing::serialize(second));
    auto loaded = load_index(path);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    const auto& docs = loaded->index().documents();
    // Must stop the test on failure, because the next lines index into the documents.
    ASSERT_EQ(docs.size(), 3);
    EXPECT_EQ(docs[0].relative_path(), "a.py");
    EXPECT_EQ(docs[1].relative_path(), "b.py");
    EXPECT_EQ(docs[2].relative_path(), "web/c.ts");
    auto refs = find_refs(*loaded, {"s python p v a/f()."});
    // Places are written as path and line with lines counted from one, so the occurrence stored at
    // 3 is reported as 4. The definition in a.py is not listed as a reference.
    EXPECT_EQ(refs.at("s python p v a/f()."), std::vector<std::string>{"web/c.ts:4"});
}

TEST(EngineLoad, InvalidUtf8InTextFieldsStillLoads) {
    // A producer's stray bytes must not make the whole index unreadable.
    TempDir dir;
    // The byte 0xff occurs nowhere in valid UTF-8, so this symbol is malformed whatever surrounds
    // the byte.
    const std::string bad_sym = "s python p v a/f\xff().";
    auto index = make_index({{"a\xfe.py", {def_occ(bad_sym, 0, 1)}}});
    auto loaded = load_index(testing::write_index(dir / "bad.scip", index));
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    // The bytes come back unchanged, not replaced by U+FFFD, so paths and symbols still compare
    // equal to what the producer wrote.
    EXPECT_EQ(loaded->index().documents(0).relative_path(), "a\xfe.py");
    EXPECT_EQ(loaded->index().documents(0).occurrences(0).symbol(), bad_sym);
}

// ---- Data plane paths -----------------------------------------------------------------------------

TEST(EnginePaths, DefaultIndexPathAndGitignore) {
    TempDir dir;
    // The repository need not exist, as the path is only computed; the next check makes sure that
    // asking for it creates nothing on disk.
    EXPECT_EQ(default_index_path((dir / "nope").string()), dir / "nope" / ".tessary" / "scip" / "index.scip");
    EXPECT_FALSE(fs::exists(dir / "nope"));
    fs::create_directories(dir / "repo" / "sub");
    // The ".." is resolved, so naming the repository through sub/.. leads to the same index file
    // as naming it directly.
    EXPECT_EQ(default_index_path((dir / "repo" / "sub" / "..").string()),
              dir / "repo" / ".tessary" / "scip" / "index.scip");

    const fs::path data = dir / "repo" / ".tessary";
    // The data directory does not exist yet at this point; the call has to create it before it can
    // write the file.
    ASSERT_TRUE(write_data_dir_gitignore(data).has_value());
    // The lone "*" makes Git ignore everything in the directory, this file included.
    EXPECT_EQ(testing::read_text(data / ".gitignore"),
              "# Auto-generated by tessary \u2014 derived data, do not commit.\n*\n");

    // A second call must leave existing content alone, so rules that a user wrote survive.
    testing::write_text(data / ".gitignore", "mine\n");
    ASSERT_TRUE(write_data_dir_gitignore(data).has_value());
    EXPECT_EQ(testing::read_text(data / ".gitignore"), "mine\n");

    // A directory at that name also counts as present.
    fs::create_directories(dir / "other" / ".gitignore");
    EXPECT_TRUE(write_data_dir_gitignore(dir / "other").has_value());
    EXPECT_TRUE(fs::is_directory(dir / "other" / ".gitignore"));
}

TEST(EnginePaths, GitignoreUnwritable) {
    // /proc/self is a directory in which no file can be created, even by root.
    auto r = write_data_dir_gitignore("/proc/self");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with(".gitignore 寫入失敗（/proc/self/.gitignore）：")) << r.error();
    // Longer than its start means that the reason after the colon is not empty.
    EXPECT_GT(r.error().size(), std::string(".gitignore 寫入失敗（/proc/self/.gitignore）：").size());
}

TEST(EnginePaths, DataDirUnderAFileFails) {
    TempDir dir;
    testing::write_text(dir / "file", "x");
    // A regular file stands where a parent directory is needed, so creating the directory fails
    // before any .gitignore is tried. That step has an error text of its own.
    auto r = write_data_dir_gitignore(dir / "file" / ".tessary");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("資料目錄建立失敗（" + (dir / "file" / ".tessary").string() + "）：")) << r.error();
}

TEST(EnginePaths, ExpandHome) {
    const char* home = std::getenv("HOME");
    // Stops the test when HOME is unset, before a path is built from a null pointer.
    ASSERT_NE(home, nullptr);
    EXPECT_EQ(expand_home("~/x/y"), fs::path(home) / "x/y");
    // Only a leading "~/" is replaced. A lone "~", one further inside and "~user" stay as written,
    // so no other user's home is looked up.
    EXPECT_EQ(expand_home("~"), fs::path("~"));
    EXPECT_EQ(expand_home(""), fs::path(""));
    EXPECT_EQ(expand_home("rel/~/a"), fs::path("rel/~/a"));
    EXPECT_EQ(expand_home("~user/a"), fs::path("~user/a"));
}

}  // namespace
}  // namespace tessary::engine
