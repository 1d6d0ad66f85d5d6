/*
 * Pins how a source path maps to a language face and how a command-line word maps to a producer
 * family. Both lookups answer with an optional, empty when nothing matches, and both match case
 * exactly. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/language.h"

namespace tessary {
namespace {

using language::LanguageFace;
using language::ProducerFamily;

TEST(Language, FaceFromExtension) {
    struct Case {
        std::string path;
        std::optional<LanguageFace> face;
    };
    // Only the last dot of the last path component counts: "src/view.d.ts" gives "ts", and
    // "/abs/dir.rs/mod.py" ignores the directory's "rs". A name whose sole dot leads it, like
    // ".py", has no extension, while "..py" has one after its second dot.
    const std::vector<Case> cases = {
        {"src/app.py", LanguageFace::Python},
        {"crates/engine/src/lib.rs", LanguageFace::Rust},
        {"src/app.js", LanguageFace::JavaScript},
        {"src/app.jsx", LanguageFace::JavaScript},
        {"src/app.mjs", LanguageFace::JavaScript},
        {"src/app.cjs", LanguageFace::JavaScript},
        {"src/view.ts", LanguageFace::TypeScript},
        {"src/view.tsx", LanguageFace::TypeScript},
        {"src/view.d.ts", LanguageFace::TypeScript},
        {"..py", LanguageFace::Python},
        {"/abs/dir.rs/mod.py", LanguageFace::Python},
        {"src/Mod.PY", std::nullopt},
        {"src/view.TS", std::nullopt},
        {"build.rs.bak", std::nullopt},
        {"Makefile", std::nullopt},
        {".py", std::nullopt},
        {"src/.rs", std::nullopt},
        {"src/x.", std::nullopt},
        {"src.py/Makefile", std::nullopt},
        {"src/..", std::nullopt},
        {"src/x.p\xffy", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LanguageFace::from_path(c.path), c.face) << c.path;
    }
}

TEST(Language, Names) {
    // A bare enumerator has no members, so each is wrapped in its class before name() is called.
    EXPECT_EQ(LanguageFace(LanguageFace::Python).name(), "python");
    EXPECT_EQ(LanguageFace(LanguageFace::Rust).name(), "rust");
    EXPECT_EQ(LanguageFace(LanguageFace::JavaScript).name(), "javascript");
    EXPECT_EQ(LanguageFace(LanguageFace::TypeScript).name(), "typescript");
    EXPECT_EQ(ProducerFamily(ProducerFamily::Python).name(), "python");
    EXPECT_EQ(ProducerFamily(ProducerFamily::Rust).name(), "rust");
    EXPECT_EQ(ProducerFamily(ProducerFamily::TypeScript).name(), "typescript");
}

TEST(Language, ProducerFamilyFromCommandLine) {
    EXPECT_EQ(ProducerFamily::parse_cli("python"), ProducerFamily::Python);
    EXPECT_EQ(ProducerFamily::parse_cli("rust"), ProducerFamily::Rust);
    EXPECT_EQ(ProducerFamily::parse_cli("typescript"), ProducerFamily::TypeScript);
    // "javascript" names a face but no family, and neither short forms nor trailing spaces are
    // accepted.
    for (const auto* word : {"Rust", "PYTHON", "javascript", "ts", "", "rust "}) {
        EXPECT_EQ(ProducerFamily::parse_cli(word), std::nullopt) << word;
    }
    // A set of families iterates python, rust, typescript.
    std::set<ProducerFamily> families{ProducerFamily::TypeScript, ProducerFamily::Python, ProducerFamily::Rust};
    std::vector<std::string_view> names;
    // The views outlive the loop's copy f, so name() must return text not stored in the object.
    for (auto f : families) names.push_back(f.name());
    EXPECT_EQ(names, (std::vector<std::string_view>{"python", "rust", "typescript"}));
}

}  // namespace
}  // namespace tessary
