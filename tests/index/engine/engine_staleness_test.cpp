/*
 * Checks how evaluate_staleness judges an index slot against the repository it was made from. The
 * Slot fixture builds a real git repository, an index and its stamp; a test then typically changes
 * one thing, such as a source, a stamp field or a file time, and reads the verdicts from a fresh
 * snapshot. The cases fix the precedence between signals: an equal source identity outweighs newer
 * file times and fingerprint drift, while a lagging graph or another index format makes the slot
 * stale even when the identity is equal. Without a usable identity, file times decide.
 */
#include "index/engine/engine_staleness.h"

#include <functional>

#include <gtest/gtest.h>

#include "core/common.h"
#include "index/engine/engine_stamp.h"
#include "support/scoped_env.h"
#include "support/slot_fixture.h"
#include "support/test_util.h"

namespace tessary::engine {
namespace {

namespace fs = std::filesystem;
using common::Json;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The three times lie 100,000,000 seconds apart, so their order holds however coarsely the file
// system stores them. Tests pin times rather than rely on the moment a file was written.
constexpr long long kOld = 1600000000;   // sources
constexpr long long kSlot = 1700000000;  // the slot
constexpr long long kNew = 1800000000;   // touched later

// A committed Python repository with a stamped slot of exactly its sources, older sources than the slot.
struct Slot {
    TempDir dir;
    fs::path slot;
    // The sources must exist before the repository is initialised, and the index must list exactly
    // those sources: a stamp over a mismatched document set gets no source fields, and the
    // identity and fingerprint checks would have nothing to compare.
    explicit Slot(std::vector<std::string> extra_docs = {}, std::optional<std::string> selection = "auto") {
        write_text(dir / "a.py", "def f():\n    return 1\n");
        write_text(dir / "pkg/b.py", "x = 1\n");
        for (const auto& d : extra_docs) write_text(dir / d, "export const x = 1;\n");
        testing::init_git_repo(dir.path());
        slot = testing::default_slot(dir.path());
        std::vector<std::string> docs{"a.py", "pkg/b.py"};
        docs.insert(docs.end(), extra_docs.begin(), extra_docs.end());
        testing::write_doc_index(slot, docs);
        for (const auto& d : docs) testing::set_mtime(dir / d, kOld);
        // Naming the format here makes the stamp record the current one as the stager's word,
        // without deriving it from the sources.
        auto r = stamp_meta_core(repo(), slot, {}, "p", selection, {.index_format = kIndexFormat});
        EXPECT_TRUE(r);
        // Writing the index left the slot with the present time; pinning it gives the baseline
        // kOld < kSlot, in which no source is newer.
        testing::set_mtime(slot, kSlot);
    }
    std::string repo() const { return dir.path().string(); }
    // EXPECT is used because gtest's ASSERT macros cannot return from a function with a result. On
    // failure the test goes on with a default snapshot instead of dereferencing an error.
    StalenessSnapshot eval() const {
        auto s = evaluate_staleness(repo(), slot, identity::CachePolicy::Reuse);
        EXPECT_TRUE(s) << (s ? "" : s.error());
        return s ? *s : StalenessSnapshot{};
    }
    // Rewrites only the stamp beside the slot; the index and the sources stay as they are, so any
    // changed verdict comes from the edited fields.
    void edit_stamp(const std::function<void(Json&)>& f) const {
        Json j = Json::parse(read_text(meta_path(slot)));
        f(j);
        write_text(meta_path(slot), j.dump(2));
    }
};

const FaceSet kPy{LanguageFace::Python};

TEST(Staleness, FreshSlotAndTouchedSources) {
    Slot s;
    auto snap = s.eval();
    EXPECT_EQ(snap.identity_verdict, DriftState::Equal);
    EXPECT_EQ(snap.faces, kPy);
    EXPECT_FALSE(snap.newer_sources);
    EXPECT_FALSE(snap.graph_lag);
    EXPECT_EQ(snap.source_set_drift, DriftState::Equal);
    // A stamp of Python alone carries no JavaScript or TypeScript profile fingerprint, so there is
    // nothing to compare.
    EXPECT_EQ(snap.profile_drift, DriftState::NotAvailable);
    EXPECT_EQ(snap.head_drift, DriftState::Equal);
    // Two empty optionals compare equal, so the next check would pass without any identity if this
    // one did not stop the test.
    ASSERT_TRUE(snap.indexed_source_identity);
    EXPECT_EQ(snap.indexed_source_identity, snap.current_source_identity);
    EXPECT_FALSE(snap.is_stale());

    // Same bytes, new times: the identity decides.
    testing::set_mtime(s.dir / "a.py", kNew);
    testing::set_mtime(s.dir / "pkg/b.py", kNew);
    snap = s.eval();
    EXPECT_TRUE(snap.newer_sources);
    EXPECT_EQ(snap.identity_verdict, DriftState::Equal);
    EXPECT_FALSE(snap.is_stale());
}

TEST(Staleness, IdentityCacheOffHashesWithoutWriting) {
    Slot s;
    const fs::path cache = identity::binary_cache_path(identity::cache_path_for_slot(s.slot));
    // Stamping in the fixture has already filled the cache, so it is cleared first; otherwise the
    // file's existence would say nothing about the evaluation below.
    fs::remove(identity::cache_path_for_slot(s.slot));
    fs::remove(cache);
    // The lambda confines the environment override to one evaluation, so the second one below runs
    // with the cache enabled.
    const auto snap = [&] {
        const testing::ScopedEnv off("TESSARY_IDENTITY_CACHE", "off");
        return s.eval();
    }();
    EXPECT_EQ(snap.identity_verdict, DriftState::Equal);
    EXPECT_FALSE(fs::exists(cache));
    s.eval();
    EXPECT_TRUE(fs::exists(cache)) << "Reuse records what it hashed";
}

TEST(Staleness, EditedSourceDiffers) {
    Slot s;
    // The new text has the same length as the old one, so a comparison by file size would miss the
    // edit.
    write_text(s.dir / "a.py", "def f():\n    return 2\n");
    auto snap = s.eval();
    EXPECT_EQ(snap.identity_verdict, DriftState::Differs);
    EXPECT_NE(snap.indexed_source_identity, snap.current_source_identity);
    EXPECT_TRUE(snap.is_stale());
}

TEST(Staleness, WithoutAUsableIdentityTheOlderSignalsDecide) {
    // Two ways to lose the identity: the field is gone, or it is present under an algorithm other
    // than the sha256-v1 that stamps name.
    for (auto edit : std::vector<std::function<void(Json&)>>{[](Json& j) { j.erase("source_identity"); },
                                                              [](Json& j) { j["identity_algo"] = "sha1"; }}) {
        Slot s;
        s.edit_stamp(edit);
        testing::set_mtime(s.slot, kSlot);
        auto snap = s.eval();
        EXPECT_EQ(snap.identity_verdict, DriftState::NotAvailable);
        EXPECT_FALSE(snap.indexed_source_identity);
        EXPECT_FALSE(snap.current_source_identity);
        EXPECT_FALSE(snap.is_stale());
        // One touched file is enough: kNew > kSlot. The same touch leaves a slot with an equal
        // identity fresh.
        testing::set_mtime(s.dir / "a.py", kNew);
        snap = s.eval();
        EXPECT_TRUE(snap.newer_sources);
        EXPECT_TRUE(snap.is_stale());
    }
}

TEST(Staleness, NewFaceCountsUnderAutoSelectionOnly) {
    for (const char* selection : {"auto", "explicit"}) {
        Slot s({}, selection);
        write_text(s.dir / "web/x.ts", "export const y = 2;\n");
        // An old time keeps the added file from counting as a newer source, so under auto
        // selection the staleness comes from the identity alone.
        testing::set_mtime(s.dir / "web/x.ts", kOld);
        auto snap = s.eval();
        const bool is_auto = std::string(selection) == "auto";
        EXPECT_EQ(snap.faces, is_auto ? (FaceSet{LanguageFace::Python, LanguageFace::TypeScript}) : kPy) << selection;
        EXPECT_EQ(snap.identity_verdict, is_auto ? DriftState::Differs : DriftState::Equal) << selection;
        EXPECT_EQ(snap.source_set_drift, DriftState::Equal) << "the stamped faces only";
        EXPECT_EQ(snap.is_stale(), is_auto);
    }
}

TEST(Staleness, UnknownStampedFaceDisablesTheStampSignals) {
    Slot s;
    // One unknown name invalidates the whole list: the source set is not compared for Python
    // either, though that name is valid.
    s.edit_stamp([](Json& j) { j["source_faces"] = Json::parse(R"(["python", "go"])"); });
    auto snap = s.eval();
    EXPECT_EQ(snap.faces, kPy) << "the current faces stand in";
    EXPECT_EQ(snap.source_set_drift, DriftState::NotAvailable);
    EXPECT_EQ(snap.profile_drift, DriftState::NotAvailable);
    EXPECT_EQ(snap.identity_verdict, DriftState::NotAvailable);
}

TEST(Staleness, SourceSetAndProfileFingerprints) {
    // The TypeScript file is indexed too, so the stamp holds a profile fingerprint to drift from.
    Slot s({"web/x.ts"});
    EXPECT_EQ(s.eval().profile_drift, DriftState::Equal);
    // No file lives under gen/, so the new exclusion changes the configuration but neither the set
    // of sources nor their bytes.
    write_text(s.dir / ".tessary.toml", "exclude = [\".venv/\", \"gen/\"]\n");
    auto snap = s.eval();
    EXPECT_EQ(snap.profile_drift, DriftState::Differs);
    EXPECT_EQ(snap.identity_verdict, DriftState::Equal);
    EXPECT_FALSE(snap.is_stale()) << "an equal identity outweighs fingerprint drift";

    Slot py;
    write_text(py.dir / ".tessary.toml", "exclude = [\".venv/\", \"gen/\"]\n");
    EXPECT_EQ(py.eval().profile_drift, DriftState::NotAvailable) << "no JavaScript or TypeScript stamped";
    // The Python set grows from two files to three, which the stamped fingerprint does not match.
    write_text(py.dir / "c.py", "z = 3\n");
    EXPECT_EQ(py.eval().source_set_drift, DriftState::Differs);
}

TEST(Staleness, GraphLagAndHeadDrift) {
    Slot s;
    const fs::path graph = s.dir / ".tessary" / "graph.db";
    write_text(graph, "");
    // One second after the slot is no lag, one second before it is. An empty file suffices to show
    // this.
    testing::set_mtime(graph, kSlot + 1);
    EXPECT_FALSE(s.eval().graph_lag);
    testing::set_mtime(graph, kSlot - 1);
    auto snap = s.eval();
    EXPECT_TRUE(snap.graph_lag);
    EXPECT_EQ(snap.identity_verdict, DriftState::Equal);
    EXPECT_TRUE(snap.is_stale());
    // Removed so that its lag cannot make the slot stale in the head check that follows.
    fs::remove(graph);

    // A Markdown file moves HEAD without touching a governed source, so head drift is reported but
    // does not make the slot stale.
    write_text(s.dir / "NOTES.md", "notes\n");
    testing::commit_all(s.dir.path(), "docs only");
    snap = s.eval();
    EXPECT_EQ(snap.head_drift, DriftState::Differs);
    EXPECT_FALSE(snap.is_stale());
}

TEST(Staleness, Failures) {
    Slot s;
    // A missing slot is an error carrying the system's reason, not a stale snapshot.
    fs::remove(s.slot);
    auto r = evaluate_staleness(s.repo(), s.slot, identity::CachePolicy::Reuse);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "stat " + s.slot.string() + " 失敗：No such file or directory");

    Slot t;
    // A number where the exclusion list belongs fails the evaluation rather than being ignored.
    write_text(t.dir / ".tessary.toml", "exclude = 1\n");
    EXPECT_FALSE(evaluate_staleness(t.repo(), t.slot, identity::CachePolicy::Reuse));
}

TEST(Staleness, NoStampLeavesOnlyTimeSignals) {
    Slot s;
    // With no stamp the faces come from the sources on disk. An unavailable format does not count
    // as stale, whereas a stamp that exists but names no format does, as the next test shows.
    fs::remove(meta_path(s.slot));
    auto snap = s.eval();
    EXPECT_EQ(snap.faces, kPy);
    EXPECT_EQ(snap.identity_verdict, DriftState::NotAvailable);
    EXPECT_EQ(snap.source_set_drift, DriftState::NotAvailable);
    EXPECT_EQ(snap.head_drift, DriftState::NotAvailable);
    EXPECT_EQ(snap.format_drift, DriftState::NotAvailable) << "no stamp, no format to judge";
    EXPECT_FALSE(snap.is_stale());
}

// An index whose stamp does not name the current format may count lines by an older rule: stale
// even when its sources are byte for byte those it was made from.
TEST(Staleness, AStampOfAnotherIndexFormatIsStale) {
    {
        Slot s;
        auto snap = s.eval();
        EXPECT_EQ(snap.format_drift, DriftState::Equal);
        EXPECT_FALSE(snap.is_stale());
    }
    // The last two entries pin the type as well as the value: with a current format of N, the text
    // "N" would pass if converted to a number, and N + 0.5 would pass if truncated.
    const std::vector<std::pair<const char*, std::function<void(Json&)>>> edits = {
        {"no format", [](Json& j) { j.erase("index_format"); }},
        {"an older one", [](Json& j) { j["index_format"] = kIndexFormat - 1; }},
        {"a later one", [](Json& j) { j["index_format"] = kIndexFormat + 1; }},
        {"a text", [](Json& j) { j["index_format"] = std::to_string(kIndexFormat); }},
        {"a fraction", [](Json& j) { j["index_format"] = static_cast<double>(kIndexFormat) + 0.5; }},
    };
    for (const auto& [name, edit] : edits) {
        SCOPED_TRACE(name);
        // A new slot for each edit keeps the edits from piling up in one stamp.
        Slot s;
        s.edit_stamp(edit);
        testing::set_mtime(s.slot, kSlot);
        auto snap = s.eval();
        EXPECT_EQ(snap.identity_verdict, DriftState::Equal) << "nothing else moved";
        EXPECT_FALSE(snap.graph_lag);
        EXPECT_EQ(snap.format_drift, DriftState::Differs);
        EXPECT_TRUE(snap.is_stale());
    }
}

}  // namespace
}  // namespace tessary::engine
