/*
 * Checks the JSON stamp written beside an index: stamp_meta_core writes it, load_meta and
 * stamped_head read it back. StampRepo supplies a committed repository and a slot path but no
 * index, so a test writes the document index before it stamps. Many tests stamp the same slot
 * repeatedly, because the earlier stamp is an input to the next: producer, selection, source
 * fields and index format can be carried over from it. Source fields are computed anew only when
 * the indexed documents match the governed sources on disk.
 */
#include "index/engine/engine_stamp.h"

#include <sys/stat.h>

#include <regex>

#include <gtest/gtest.h>

#include "core/common.h"
#include "core/common_time.h"
#include "index/engine/engine_walk.h"
#include "index/identity.h"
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

// Keeps the order in which the keys stand in the file, so comparing with an expected list checks
// the layout of the stamp as well as which keys are present.
std::vector<std::string> keys_of(const Json& j) {
    std::vector<std::string> out;
    for (const auto& [k, _] : j.items()) out.push_back(k);
    return out;
}

// The fields a stamp holds even when it can say nothing about sources or format, in the order they
// are written.
const std::vector<std::string> kBaseKeys{"repo", "head", "stamped_at", "tool", "producer", "selection"};

std::vector<std::string> with(std::vector<std::string> base, const std::vector<std::string>& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

// Leaves the index unwritten on purpose: which documents it lists, and whether they match a.py and
// pkg/b.py, is what the tests vary.
struct StampRepo {
    TempDir dir;
    fs::path slot;
    std::string head;
    StampRepo() {
        write_text(dir / "a.py", "def f():\n    return 1\n");
        write_text(dir / "pkg/b.py", "x = 1\n");
        testing::init_git_repo(dir.path());
        // Git ends its output with a newline, which the hash returned by stamp_meta_core does not
        // have.
        head = std::string(common::trim(testing::git(dir.path(), {"rev-parse", "HEAD"})));
        slot = testing::default_slot(dir.path());
    }
    std::string repo() const { return dir.path().string(); }
    // Reads the file anew at each call, so it shows the latest stamp; a test that compares two
    // stamps must keep a copy of the first.
    Json stamp_json() const { return Json::parse(read_text(meta_path(slot))); }
    // Stamps and answers what went to standard error.
    std::string stamp(std::optional<std::string> producer = "scip-python 0.6.6",
                      std::optional<std::string> selection = "auto", std::vector<fs::path> dirs = {}) const {
        ::testing::internal::CaptureStderr();
        auto r = stamp_meta_core(repo(), slot, dirs, std::move(producer), std::move(selection));
        // The capture has to end here whatever the result, since gtest allows only one capture of
        // standard error at a time.
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(r) << (r ? "" : r.error().message);
        // A successful stamp returns the HEAD it recorded. The guard avoids dereferencing a failed
        // result after EXPECT has let the test go on.
        if (r) {
            EXPECT_EQ(*r, head);
        }
        return err;
    }
};

TEST(Stamp, PythonSlotMatchingTheSourcesGetsSourceFields) {
    StampRepo r;
    testing::write_doc_index(r.slot, {"a.py", "pkg/b.py"});
    // An empty text means the stamp raised no warning.
    EXPECT_EQ(r.stamp(), "");
    EXPECT_EQ(meta_path(r.slot), r.slot.parent_path() / "index.scip.meta.json");

    const std::string text = read_text(meta_path(r.slot));
    const Json j = Json::parse(text);
    EXPECT_EQ(keys_of(j), with(kBaseKeys, {"index_format", "source_faces", "source_set_fingerprint", "source_identity", "identity_algo"}));
    EXPECT_EQ(j["repo"], r.repo());
    EXPECT_EQ(j["head"], r.head);
    EXPECT_EQ(j["tool"], "tessary.scip_refs");
    EXPECT_EQ(j["producer"], "scip-python 0.6.6");
    EXPECT_EQ(j["selection"], "auto");
    EXPECT_EQ(j["identity_algo"], "sha256-v1");
    EXPECT_TRUE(text.starts_with("{\n  \"repo\": ")) << text;
    // The raw text is checked because parsing would hide a change of indentation or of the final
    // newline.
    EXPECT_NE(text.find("\"source_faces\": [\n    \"python\"\n  ],\n"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\"\n}\n")) << text;

    auto walk = walk_sources(r.repo());
    ASSERT_TRUE(walk);
    // Must come before the identity is computed, which moves the records out of the walk.
    EXPECT_EQ(j["source_set_fingerprint"], walk->fingerprint_for_faces({LanguageFace::Python}));
    identity::IdentityCache scratch;
    // The digest is worked out with the cache off and an empty scratch cache, so it does not lean
    // on the cache the stamp has just written.
    auto id = identity::compute_identity(r.dir.path(), std::move(*walk).records(), {LanguageFace::Python},
                                         identity::CachePolicy::Off, scratch);
    EXPECT_EQ(j["source_identity"], id->digest);
    EXPECT_TRUE(fs::exists(identity::binary_cache_path(identity::cache_path_for_slot(r.slot)))) << "the stamp refreshes the identity cache";
}

TEST(Stamp, JavaScriptFacesAddTheProfileFingerprint) {
    StampRepo r;
    // Written after the fixture's commit and never added to git, yet it counts as a governed
    // source: the index that lists it matches the disk.
    write_text(r.dir / "web/app.ts", "export const x = 1;\n");
    testing::write_doc_index(r.slot, {"a.py", "pkg/b.py", "web/app.ts"});
    r.stamp();
    const Json j = r.stamp_json();
    EXPECT_EQ(keys_of(j), with(kBaseKeys, {"index_format", "source_faces", "source_set_fingerprint", "js_ts_profile_fingerprint",
                                           "source_identity", "identity_algo"}));
    EXPECT_EQ(j["source_faces"], Json::parse(R"(["python", "typescript"])"));
    // This test writes no configuration file, and the field then holds a marker text instead of
    // being left out.
    EXPECT_EQ(j["js_ts_profile_fingerprint"], "<none>");
}

TEST(Stamp, MismatchedDocumentsCarryTheSourceFieldsOver) {
    StampRepo r;
    testing::write_doc_index(r.slot, {"a.py", "pkg/b.py"});
    r.stamp();
    const Json first = r.stamp_json();

    // One governed file missing, then a face-less stub: neither equals the governed set.
    for (const auto& docs : std::vector<std::vector<std::string>>{{"a.py"}, {"a.py", "pkg/b.py", "x.pyi"}}) {
        testing::write_doc_index(r.slot, docs);
        // Older than the stamp, as an index the stamp describes: its format is carried too.
        testing::set_mtime(r.slot, 1600000000);
        // The mismatch is a warning, not a failure. The producer given here replaces the old one,
        // while the missing selection falls back to the stamped "auto".
        EXPECT_EQ(r.stamp("other", std::nullopt),
                  "[WARN] stamp-meta：索引文檔集與磁碟語料不一致——保留既有 source-set fingerprint／source identity"
                  "（drift 保持可見；重跑 build 產出一致配對）\n\n");
        const Json j = r.stamp_json();
        EXPECT_EQ(keys_of(j), keys_of(first));
        EXPECT_EQ(j["producer"], "other");
        EXPECT_EQ(j["selection"], "auto");
        // The old values stay together as a set, so they still describe the sources of the first
        // stamp rather than a mixture of two states.
        for (const char* k : {"source_faces", "source_set_fingerprint", "source_identity", "identity_algo"})
            EXPECT_EQ(j[k], first[k]) << k;
    }

    // With no earlier stamp there is nothing to carry, so the mismatch goes unreported. The format
    // is absent too: x.pyi was never written to disk, and a document that cannot be read shows no
    // format.
    fs::remove(meta_path(r.slot));
    EXPECT_EQ(r.stamp(), "");
    EXPECT_EQ(keys_of(r.stamp_json()), kBaseKeys);
}

TEST(Stamp, ProducerAndSelectionFallbacks) {
    StampRepo r;
    testing::write_doc_index(r.slot, {"a.py"});  // source fields play no part here
    // Neither value is given and no earlier stamp exists, so both fall back to their defaults.
    r.stamp(std::nullopt, std::nullopt);
    EXPECT_EQ(r.stamp_json()["producer"], "<unresolved>");
    EXPECT_EQ(r.stamp_json()["selection"], "auto");

    TempDir tools;
    // The script stands in for an indexer and prints two lines, of which only the first becomes
    // the producer.
    write_text(tools / "pyloom-index", "#!/bin/sh\necho 'pyloom-index 1.2.3'\necho second line\n");
    // Without the execute permission the script could not be run and the producer would stay
    // unresolved.
    fs::permissions(tools / "pyloom-index", fs::perms::owner_all);
    r.stamp(std::nullopt, "explicit", {tools.path()});
    EXPECT_EQ(r.stamp_json()["producer"], "pyloom-index 1.2.3") << "an unresolved producer is asked again";
    EXPECT_EQ(r.stamp_json()["selection"], "explicit");

    // The tool now answers with another version, so the old text in the stamp shows that a stored
    // producer wins over asking again.
    write_text(tools / "pyloom-index", "#!/bin/sh\necho 'pyloom-index 9'\n");
    r.stamp(std::nullopt, std::nullopt, {tools.path()});
    EXPECT_EQ(r.stamp_json()["producer"], "pyloom-index 1.2.3") << "a resolved producer is kept";
    EXPECT_EQ(r.stamp_json()["selection"], "explicit");
}

TEST(Stamp, OutsideGitWritesNothing) {
    TempDir t;
    write_text(t / "a.py", "x = 1\n");
    const fs::path slot = testing::default_slot(t.path());
    testing::write_doc_index(slot, {"a.py"});
    auto r = stamp_meta_core(t.path().string(), slot, {}, std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, StampError::Head);
    // Only the start is compared, because the rest of git's message can vary.
    EXPECT_TRUE(r.error().message.starts_with("[WARN] git rev-parse 失敗——[SRC] 略過 repo HEAD：fatal: not a git repository"))
        << r.error().message;
    EXPECT_TRUE(r.error().message.ends_with("\n"));
    // This message ends with a newline for printing as it is, and display() gives it without one.
    // A write error has no newline, so there the two are equal.
    EXPECT_EQ(r.error().display() + "\n", r.error().message);
    EXPECT_FALSE(fs::exists(meta_path(slot)));
}

TEST(Stamp, LoadMetaShapes) {
    TempDir t;
    const fs::path index = t / "index.scip";
    // A missing stamp is an ordinary state: an empty head and no warning, unlike the malformed
    // stamps below.
    EXPECT_EQ(stamped_head(index), "");
    auto m = load_meta(index);
    EXPECT_FALSE(m.meta);
    EXPECT_TRUE(m.warnings.empty());

    const std::string shape = "[WARN] index meta 形狀非預期（[SRC] 缺 index 版本）\n";
    struct Case {
        const char* text;
        bool ok;
    };
    // The top level must be an object with a text under "head": an array, an absent head and the
    // number 7 are each refused. Other keys are optional, as the last case has no repo. That valid
    // case must stay last, because the checks after the loop use its result and its file.
    for (const auto& c : std::vector<Case>{{"[1, 2]", false},
                                           {R"({"repo": "/r"})", false},
                                           {R"({"head": 7})", false},
                                           {R"({"head": "abc", "z": 1, "a": 2})", true}}) {
        write_text(meta_path(index), c.text);
        m = load_meta(index);
        EXPECT_EQ(m.meta.has_value(), c.ok) << c.text;
        EXPECT_EQ(m.warnings, c.ok ? std::vector<std::string>{} : std::vector<std::string>{shape}) << c.text;
    }
    EXPECT_EQ(keys_of(*m.meta), (std::vector<std::string>{"head", "z", "a"}));
    EXPECT_EQ(stamped_head(index), "abc");

    // Text cut off in the middle is reported as damaged, not as an unexpected shape. The parser's
    // own words follow the colon, so only the prefix is compared.
    write_text(meta_path(index), "{\"head\": ");
    m = load_meta(index);
    EXPECT_FALSE(m.meta);
    ASSERT_EQ(m.warnings.size(), 1u);
    EXPECT_TRUE(m.warnings[0].starts_with("[WARN] index meta 損壞（[SRC] 缺 index 版本）：")) << m.warnings[0];
    EXPECT_EQ(stamped_head(index), "");
}

TEST(Stamp, UtcNowIso) {
    // The pattern must match the whole text, so fractions of a second or a "Z" in place of +00:00
    // would fail.
    EXPECT_TRUE(std::regex_match(utc_now_iso(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00)"))) << utc_now_iso();
    // The clock reading goes through this rendering: 7:08:09 on 5 March 2026, and a year below 1000.
    EXPECT_EQ(common::utc_iso_seconds(1772694489), "2026-03-05T07:08:09+00:00");
    // Zero is rendered as a time like any other, not treated as a missing value.
    EXPECT_EQ(common::utc_iso_seconds(0), "1970-01-01T00:00:00+00:00");
}

// The format says how the index's lines were counted: the caller that staged the index names it,
// a later re-stamp (which leaves the index as it is) carries it over, and a stamp that has none to
// carry writes the current one only where the sources show it: no break that git does not count.
TEST(Stamp, TheIndexFormatComesFromTheStagerTheEarlierStampOrTheSources) {
    StampRepo r;
    write_text(r.dir / "a.py", "# a\r# b\ndef f():\n    return 1\n");
    testing::git(r.dir.path(), {"commit", "-qam", "a lone CR"});
    // The commit moved HEAD, and stamp() compares its result with this field.
    r.head = std::string(common::trim(testing::git(r.dir.path(), {"rev-parse", "HEAD"})));
    testing::write_doc_index(r.slot, {"a.py", "pkg/b.py"});
    r.stamp();
    EXPECT_FALSE(r.stamp_json().contains("index_format")) << "a.py's lines differ between the counts";
    // The earlier stamp names no format, so there is nothing to carry and the sources are asked
    // again, with the same outcome.
    r.stamp(std::nullopt, std::nullopt);
    EXPECT_FALSE(r.stamp_json().contains("index_format"));

    ::testing::internal::CaptureStderr();
    // Called directly because the fixture's stamp() has no parameter for the format. The stager's
    // word is accepted even though a.py alone could not show it.
    auto staged = stamp_meta_core(r.repo(), r.slot, {}, "p", "auto", {.index_format = kIndexFormat});
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(staged) << staged.error().message;
    Json j = r.stamp_json();
    EXPECT_EQ(keys_of(j), with(kBaseKeys, {"index_format", "source_faces", "source_set_fingerprint", "source_identity",
                                           "identity_algo"}));
    EXPECT_EQ(j["index_format"], kIndexFormat);

    // Re-stamped without a format, twice: the index is the one the stager described.
    r.stamp(std::nullopt, std::nullopt);
    // The second re-stamp reads a value that was itself carried, so the format survives any such
    // chain and not just one step.
    r.stamp("other", std::nullopt);
    EXPECT_EQ(r.stamp_json()["index_format"], kIndexFormat);

    // Whatever an older writer left is carried as it is, for the staleness check to judge.
    j = r.stamp_json();
    // Replacing 1 with the current format would make an older index look up to date.
    j["index_format"] = 1;
    write_text(meta_path(r.slot), j.dump(2));
    r.stamp(std::nullopt, std::nullopt);
    EXPECT_EQ(r.stamp_json()["index_format"], 1);

    // An index written again after its stamp (a producer run over the slot by hand) is not the one
    // that stamp described: its sources decide, and a.py's lone CR shows no format.
    testing::set_mtime(meta_path(r.slot), 1600000000);
    // The index now has the present time and its stamp one from 2020. That order alone makes the
    // stamped format lapse, though the documents are the same.
    testing::write_doc_index(r.slot, {"a.py", "pkg/b.py"});
    r.stamp(std::nullopt, std::nullopt);
    EXPECT_FALSE(r.stamp_json().contains("index_format"));

    // With nothing to carry, sources that break lines only where git does show the format; a
    // document that cannot be read shows nothing.
    fs::remove(meta_path(r.slot));
    // Only indexed documents are examined, so the lone CR in a.py no longer matters once a.py is
    // left out. The document set does not match the disk, yet the format is still written: it does
    // not depend on that match.
    testing::write_doc_index(r.slot, {"pkg/b.py"});
    r.stamp();
    EXPECT_EQ(r.stamp_json()["index_format"], kIndexFormat);
    fs::remove(meta_path(r.slot));
    // gone.py does not exist in the repository, and one unreadable document is enough to withhold
    // the format although pkg/b.py would show it.
    testing::write_doc_index(r.slot, {"pkg/b.py", "gone.py"});
    r.stamp();
    EXPECT_FALSE(r.stamp_json().contains("index_format"));
}

TEST(Stamp, UnwritableStampIsAWriteError) {
    StampRepo r;
    testing::write_doc_index(r.slot, {"a.py", "pkg/b.py"});
    // A non-empty directory where the stamp belongs cannot be replaced by a file.
    write_text(meta_path(r.slot) / "keep", "x");
    ::testing::internal::CaptureStderr();
    // Called directly because the fixture's stamp() expects success.
    auto res = stamp_meta_core(r.repo(), r.slot, {}, "p", "auto");
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, StampError::Write);
    EXPECT_EQ(res.error().message, "sidecar 寫入失敗：Is a directory");
    EXPECT_EQ(res.error().display(), res.error().message);
    // The failed write leaves what stood at the path in place.
    EXPECT_TRUE(fs::is_directory(meta_path(r.slot)));
}

TEST(Stamp, IdentityCacheOffStillStampsTheIdentity) {
    StampRepo r;
    testing::write_doc_index(r.slot, {"a.py", "pkg/b.py"});
    {
        // The block ends the override before the second stamp, which has to run with the cache
        // enabled.
        const testing::ScopedEnv off("TESSARY_IDENTITY_CACHE", "off");
        r.stamp();
    }
    const Json off = r.stamp_json();
    EXPECT_FALSE(fs::exists(identity::binary_cache_path(identity::cache_path_for_slot(r.slot)))) << "the cache is neither consulted nor written";

    r.stamp();
    EXPECT_TRUE(fs::exists(identity::binary_cache_path(identity::cache_path_for_slot(r.slot))));
    // Both stamps hash the same sources, so the digest must not depend on whether the cache took
    // part.
    EXPECT_EQ(r.stamp_json()["source_identity"], off["source_identity"]);
}

}  // namespace
}  // namespace tessary::engine
