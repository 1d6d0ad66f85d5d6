/*
 * Checks how a repository's source contents are turned into one digest, and how remembered
 * per-file digests spare re-reading. A test typically writes files into a temporary folder, walks
 * it into records, and passes those with a set of language faces and a cache policy to the
 * computation; it then looks at the digest, the cache on disk or the warning on stderr. The walk
 * comes before the hashing, and some tests change the tree in between. What one computation
 * remembers reaches the next through the cache file, which has a JSON form that can be read and a
 * binary form that computations write.
 */
#include "index/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "index/engine/engine_walk.h"
#include "support/scoped_env.h"
#include "support/slot_fixture.h"
#include "support/test_util.h"

namespace tessary::identity {
namespace {

namespace fs = std::filesystem;
using engine::FaceSet;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Independent vectors (computed outside this code base).
constexpr const char* kSeedOnly = "37b07230a0f38cc2770de54a5c3303cdd6fac94990d90eae7499fa1fcd563498";
constexpr const char* kPrintOneDigest = "cc42155088fca5730758db72b2a5bca33112a941dfaa2d43098ec422ce4ea213";
constexpr const char* kOnlyAPy = "3c151d84dce1c1b1f0b8895a1bbcc233f6b9f823b87e9c352afa92c5d04e4a0c";

// The default selection in these tests: only Python sources enter the digest, so a Rust file in
// the same folder leaves it unchanged.
const FaceSet kPython{LanguageFace::Python};

// A failed walk marks the test as failed but still returns an empty map. EXPECT is used because
// gtest's fatal ASSERT macros need a function returning void.
engine::RecordMap records_of(const fs::path& repo) {
    auto walk = engine::walk_sources(repo.string());
    EXPECT_TRUE(walk) << (walk ? "" : walk.error());
    return walk ? std::move(*walk).records() : engine::RecordMap{};
}

// A repository with its cache at <repo>/.tessary/scip/identity-cache.json.
struct Repo {
    TempDir dir;
    fs::path cache_path() const { return cache_path_for_slot(dir.path() / ".tessary/scip/index.scip"); }
    // Derived from the JSON path, so one path identifies both forms; load() is given the JSON path
    // even when only the binary file exists.
    fs::path binary_path() const { return binary_cache_path(cache_path()); }
    IdentityCache load() const { return IdentityCache::load(cache_path(), dir.path().string()); }
    // Loads the cache anew on each call and drops it on return, so consecutive calls share state
    // only through the disk. The tree is walked anew as well, so a test that needs stale records
    // has to call compute_identity itself.
    std::expected<Identity, std::string> compute(CachePolicy policy, const FaceSet& faces = kPython) const {
        auto cache = load();
        return compute_identity(dir.path(), records_of(dir.path()), faces, policy, cache);
    }
};

// Pins the digest to fixed values: no selected source gives the seed alone, and one Python file
// gives a known second value.
TEST(Identity, Vectors) {
    Repo r;
    auto id = r.compute(CachePolicy::Refresh);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->digest, kSeedOnly);
    EXPECT_EQ(id->algo, "sha256-v1");
    EXPECT_FALSE(fs::exists(r.cache_path())) << "nothing to remember, nothing written";
    EXPECT_FALSE(fs::exists(r.binary_path())) << "nothing to remember, nothing written";

    write_text(r.dir / "a.py", "print(1)\n");
    write_text(r.dir / "b.rs", "fn main() {}\n");
    // Two files exist by now, but an empty face set selects neither, so the result equals that of
    // the empty repository.
    EXPECT_EQ(r.compute(CachePolicy::Refresh, {})->digest, kSeedOnly);
    EXPECT_EQ(r.compute(CachePolicy::Refresh)->digest, kOnlyAPy);
    EXPECT_EQ(*sha256_file(r.dir / "a.py"), kPrintOneDigest);
    // The same digest must come out whether the cache was just written or is left out altogether.
    EXPECT_EQ(r.compute(CachePolicy::Off)->digest, kOnlyAPy);
}

// A source that the walk saw as a file and that is a pipe by the time its digest is read (or a
// link to a device) is refused at once: the digest neither waits for a writer nor reads without end.
TEST(Identity, ADigestOfAPipeOrADeviceIsRefusedWithoutWaiting) {
    TempDir tmp;
    const fs::path pipe = tmp / "a.py";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", tmp / "b.py");
    for (const fs::path& file : {pipe, tmp / "b.py"}) {
        // Runs on its own thread so that the test can time out. The future returned by std::async
        // blocks in its destructor until the task ends, so a stuck digest has to be released
        // before this scope is left.
        auto digest = std::async(std::launch::async, [&] { return sha256_file(file); });
        if (digest.wait_for(tessary::testing::scaled(std::chrono::milliseconds(10000))) != std::future_status::ready) {
            // A writer that comes and goes lets a reader blocked on the pipe end.
            const int w = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            // A non-blocking open for writing succeeds only while some reader has the pipe open;
            // otherwise it returns -1 and there is nothing to close. Closing the last writer gives
            // the blocked reader its end of file.
            if (w >= 0) ::close(w);
            ADD_FAILURE() << file << ": the digest waited on it";
            if (file != pipe) std::abort();  // a device read never ends: nothing can release it
            digest.wait();
            continue;
        }
        auto got = digest.get();
        ASSERT_FALSE(got.has_value()) << file;
        EXPECT_NE(got.error().find("不是一般檔案"), std::string::npos) << got.error();
    }
}

TEST(Identity, FileNamesThatAreNotUtf8AreStillRead) {
    // The walk names such a file with U+FFFD, but its content must still be hashed from disk.
    Repo r;
    write_text(r.dir / "bad\xff" / "m\xfe.py", "print(1)\n");
    auto records = records_of(r.dir.path());
    ASSERT_EQ(records.size(), 1u);
    // Each invalid byte appears in the record key as the three bytes of U+FFFD, so the key cannot
    // be used as the path on disk.
    EXPECT_EQ(records.begin()->first, "bad\xEF\xBF\xBD/m\xEF\xBF\xBD.py");
    auto first = r.compute(CachePolicy::Refresh);
    ASSERT_TRUE(first) << first.error();
    write_text(r.dir / "bad\xff" / "m\xfe.py", "print(2)\n");
    // Off keeps the remembered digest out of play. Both texts are 9 bytes long, so the size could
    // not reveal the change.
    auto second = r.compute(CachePolicy::Off);
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(first->digest, second->digest);
}

// Follows one file through a new time, a new name and new content under Reuse; only the first of
// these may leave the digest as it was.
TEST(Identity, ContentDecidesNotTime) {
    Repo r;
    write_text(r.dir / "a.py", "print(1)\n");
    const auto before = r.compute(CachePolicy::Reuse)->digest;

    // The remembered time no longer matches, so the file is read again; the content is the same
    // and so is the digest.
    testing::set_mtime(r.dir / "a.py", 1234, 99);
    EXPECT_EQ(r.compute(CachePolicy::Reuse)->digest, before);
    // The touched file was re-read once and its entry now carries the new time.
    auto cache = r.load();
    ASSERT_TRUE(cache.find("a.py"));
    EXPECT_EQ(cache.find("a.py")->mtime, (std::pair<std::uint64_t, std::uint32_t>{1234, 99}));

    // The content is untouched, but the relative path is part of what is digested, so a rename
    // changes the identity.
    fs::rename(r.dir / "a.py", r.dir / "b.py");
    EXPECT_NE(r.compute(CachePolicy::Reuse)->digest, before);
    cache = r.load();
    EXPECT_FALSE(cache.find("a.py")) << "a vanished source leaves the cache";
    EXPECT_TRUE(cache.find("b.py"));

    write_text(r.dir / "b.py", "print(2)\n");
    EXPECT_NE(r.compute(CachePolicy::Reuse)->digest, before);
}

TEST(Identity, ReuseTrustsMatchingEntriesOnly) {
    Repo r;
    write_text(r.dir / "a.py", "print(1)\n");
    // A fixed time gives the entry a known stamp, which the forged entry below keeps along with
    // the size.
    testing::set_mtime(r.dir / "a.py", 5000, 1);
    ASSERT_TRUE(r.compute(CachePolicy::Refresh));
    // Forge the remembered digest: Reuse believes it while size and time match, Refresh does not.
    auto cache = r.load();
    auto entries = cache.all();
    entries.at("a.py").hash = std::string(64, 'f');
    // The binary file from the Refresh above still exists. The JSON form takes precedence on
    // loading, so the forged entry is the one the next computation sees.
    write_text(r.cache_path(), render_payload({1, "sha256-v1", cache.repo, entries}));
    const auto forged = r.compute(CachePolicy::Reuse)->digest;
    EXPECT_NE(forged, kOnlyAPy);
    EXPECT_EQ(r.compute(CachePolicy::Refresh)->digest, kOnlyAPy);
    // Refresh does more than ignore the forged digest: it replaces it, so later Reuse runs start
    // from the real one.
    EXPECT_EQ(r.load().find("a.py")->hash, kPrintOneDigest);
}

// Fixes the JSON text byte for byte, including two-space indentation, an empty map on one line and
// no final newline, then reads it back.
TEST(Identity, CacheFileForm) {
    CachePayload p{1, "sha256-v1", "/r", {}};
    EXPECT_EQ(render_payload(p), "{\n  \"version\": 1,\n  \"algo\": \"sha256-v1\",\n  \"repo\": \"/r\",\n  \"entries\": {}\n}");
    // The braces follow the struct's order of digest, size and time, while the text puts the
    // digest last. The quote in the key exercises escaping.
    p.entries["a\"b.py"] = {"ab", 12, {3, 4}};
    p.entries["c.py"] = {"cd", 0, {0, 0}};
    const std::string text = render_payload(p);
    EXPECT_EQ(text,
              "{\n  \"version\": 1,\n  \"algo\": \"sha256-v1\",\n  \"repo\": \"/r\",\n  \"entries\": {\n"
              "    \"a\\\"b.py\": {\n      \"size\": 12,\n      \"mtime\": [\n        3,\n        4\n      ],\n"
              "      \"hash\": \"ab\"\n    },\n"
              "    \"c.py\": {\n      \"size\": 0,\n      \"mtime\": [\n        0,\n        0\n      ],\n"
              "      \"hash\": \"cd\"\n    }\n  }\n}");
    auto back = parse_payload(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->entries, p.entries);
}

// Each text must be refused with its exact reason and yield no entries, whether the fault is a
// header field, a missing member, a wrong shape or excessive nesting. The nested arrays sit under
// an unknown member, so the depth limit holds even for content that would be skipped.
TEST(Identity, CacheDiscardReasons) {
    Repo r;
    const std::string repo = r.dir.path().string();
    struct Case {
        std::string text;
        std::string reason;
    };
    // Well-formed entries shared by several cases, so that the refusal there comes from the part
    // of the text that varies.
    const std::string entries = R"("entries": {"a.py": {"size": 1, "mtime": [1, 2], "hash": "h"}})";
    for (const auto& c : std::vector<Case>{
             {R"({"version": 1, "algo": "sha256-v1", "repo": "/elsewhere", )" + entries + "}", "repo 不符（/elsewhere）"},
             {R"({"version": 2, "algo": "sha256-v1", "repo": ")" + repo + "\", " + entries + "}", "版本不符（2）"},
             {R"({"version": 1, "algo": "sha1", "repo": ")" + repo + "\", " + entries + "}", "演算法不符（sha1）"},
             {R"({"version": 1, "algo": "sha256-v1", "repo": ")" + repo + "\"}", "解析失敗：missing field `entries`"},
             {R"({"version": 1, "algo": "sha256-v1", "repo": ")" + repo +
                  R"(", "entries": {"a.py": {"size": 1, "mtime": [1], "hash": "h"}}})",
              "解析失敗：invalid length 1, expected a tuple of size 2"},
             {"[1]", "解析失敗：invalid type: sequence, expected struct CachePayload"},
             {R"({"version": 1, "algo": "sha256-v1", "repo": ")" + repo + R"(", "x": )" + std::string(100000, '[') +
                  std::string(100000, ']') + ", " + entries + "}",
              "解析失敗：JSON nested deeper than 512 levels"},
         }) {
        write_text(r.cache_path(), c.text);
        auto [cache, reason] = IdentityCache::load_checked(r.cache_path(), repo);
        EXPECT_EQ(reason, c.reason) << c.text;
        EXPECT_TRUE(cache.entries.empty());
    }
    write_text(r.cache_path(), "{not json");
    auto [_, reason] = IdentityCache::load_checked(r.cache_path(), repo);
    ASSERT_TRUE(reason);
    // Only the prefix is checked, because the rest is the parser's own wording for malformed text.
    EXPECT_TRUE(reason->starts_with("解析失敗：")) << *reason;

    // The control case: the same entries with matching version, algorithm and repository are
    // accepted, which shows that the mismatches above caused the refusals.
    write_text(r.cache_path(), R"({"version": 1, "algo": "sha256-v1", "repo": ")" + repo + "\", " + entries + "}");
    auto [ok, none] = IdentityCache::load_checked(r.cache_path(), repo);
    EXPECT_FALSE(none);
    EXPECT_EQ(ok.entries.size(), 1u);

    ::testing::internal::CaptureStderr();
    // load() returns only the cache, so the reason that load_checked() hands back has to show up
    // as a warning on stderr.
    write_text(r.cache_path(), "[]");
    (void)IdentityCache::load(r.cache_path(), repo);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[WARN] identity cache 棄置（解析失敗：invalid type: sequence, expected struct CachePayload）——全量重算\n");
}

// The variable overrides the caller's policy only for the exact lower-case value "off"; with other
// values, or when it is unset, the policy passed in comes back.
TEST(Identity, PolicyFromEnvironment) {
    struct Case {
        const char* value;
        CachePolicy expected;
    };
    for (const auto& c : std::vector<Case>{{"off", CachePolicy::Off}, {"OFF", CachePolicy::Reuse}, {"0", CachePolicy::Reuse}}) {
        const testing::ScopedEnv env("TESSARY_IDENTITY_CACHE", c.value);
        EXPECT_EQ(resolve_policy(CachePolicy::Reuse), c.expected) << c.value;
    }
    const testing::ScopedEnv unset("TESSARY_IDENTITY_CACHE", std::nullopt);
    EXPECT_EQ(resolve_policy(CachePolicy::Refresh), CachePolicy::Refresh);
    // The cache lies beside the slot's index file, so a bare file name gives a bare name with no
    // directory in front.
    EXPECT_EQ(cache_path_for_slot("index.scip"), fs::path("identity-cache.json"));
    EXPECT_EQ(cache_path_for_slot("/r/.tessary/scip/index.scip"), fs::path("/r/.tessary/scip/identity-cache.json"));
}

TEST(Identity, OffNeverWrites) {
    Repo r;
    write_text(r.dir / "a.py", "print(1)\n");
    EXPECT_EQ(r.compute(CachePolicy::Off)->digest, kOnlyAPy);
    EXPECT_FALSE(fs::exists(r.cache_path()));
    EXPECT_FALSE(fs::exists(r.binary_path()));
}

// A failure on one source must fail the whole computation and leave the cache file byte for byte
// as it was, even though another source has changed and could be read.
TEST(Identity, UnreadableSourceFailsAndKeepsTheCache) {
    Repo r;
    write_text(r.dir / "a.py", "print(1)\n");
    write_text(r.dir / "b.py", "print(2)\n");
    ASSERT_TRUE(r.compute(CachePolicy::Refresh));
    const std::string cache_before = read_text(r.binary_path());

    // Taken while b.py is still a regular file; these stale records are what make the hashing step
    // try to read it later.
    auto records = records_of(r.dir.path());
    // Between the walk and the hashing, b.py turns into something that cannot be read as a file.
    fs::remove(r.dir / "b.py");
    fs::create_directories(r.dir / "b.py");
    // Gives the cache something new to store. Without this change, an unwanted write could produce
    // identical bytes and go unnoticed.
    write_text(r.dir / "a.py", "print(3)\n");
    auto cache = r.load();
    auto id = compute_identity(r.dir.path(), records, kPython, CachePolicy::Refresh, cache);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error(), "讀取 " + (r.dir / "b.py").string() + " 失敗：Is a directory");
    EXPECT_EQ(read_text(r.binary_path()), cache_before);
}

TEST(Identity, ManyFilesReadSideBySideGiveTheOneByOneDigestAndTheFirstFailure) {
    Repo r;
    // Enough files that the reads are spread over threads; the digest must not depend on that.
    for (int i = 0; i < 300; ++i) write_text(r.dir / fmt::format("p{:02}/m{:03}.py", i % 17, i), fmt::format("v = {}\n", i));
    auto records = records_of(r.dir.path());
    ASSERT_EQ(records.size(), 300u);
    // Builds the reference one file at a time. Size and time come from the walk's records, so
    // whole entries can be compared, not just digests.
    auto one_by_one = [&](const engine::RecordMap& recs) {
        std::map<std::string, CacheEntry> digests;
        for (const auto& [key, rec] : recs) {
            auto h = sha256_file(r.dir / key);
            EXPECT_TRUE(h);
            digests[key] = CacheEntry{*h, rec.size, {rec.mtime_s, rec.mtime_ns}};
        }
        return digests;
    };
    IdentityCache empty;
    auto spread = digest_files(r.dir.path(), records, kPython, CachePolicy::Refresh, empty);
    ASSERT_TRUE(spread) << spread.error();
    EXPECT_EQ(*spread, one_by_one(records));

    // Half the entries come from the cache (Reuse), the rest are read: still the same digests.
    IdentityCache half;
    // Keeps the entries at even positions, 150 of the 300. Their size and time come from the same
    // records, so Reuse accepts them.
    int n = 0;
    for (const auto& [k, e] : *spread)
        if (n++ % 2 == 0) half.entries.emplace(k, e);
    auto mixed = digest_files(r.dir.path(), records, kPython, CachePolicy::Reuse, half);
    ASSERT_TRUE(mixed);
    EXPECT_EQ(*mixed, *spread);

    // Two sources vanish after the walk: the failure names the first of them in path order.
    fs::remove(r.dir / "p16/m288.py");
    // Removed second, yet expected in the error: p03 sorts before p16. The names follow from i %
    // 17, as 20 % 17 is 3 and 288 % 17 is 16.
    fs::remove(r.dir / "p03/m020.py");
    // Repeated because thread timing may change which read fails first; the reported failure must
    // not change with it.
    for (int attempt = 0; attempt < 5; ++attempt) {
        auto failed = digest_files(r.dir.path(), records, kPython, CachePolicy::Refresh, empty);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), "讀取 " + (r.dir / "p03/m020.py").string() + " 失敗：No such file or directory");
    }
}

TEST(Identity, CacheTextsTheFastReaderPassesToTheGeneralOne) {
    Repo r;
    const std::string repo = r.dir.path().string();
    // Leaves the JSON object open; each case adds its own members and the closing brace.
    const std::string head = R"({"version": 1, "algo": "sha256-v1", "repo": ")" + repo + "\", ";
    const std::string entry = R"({"size": 1, "mtime": [1, 2], "hash": "h"})";
    struct Case {
        std::string text;
        bool accepted;
        std::size_t entries;
    };
    for (const auto& c : std::vector<Case>{
             // Escaped keys and members in another order are still the file's content.
             {head + R"("entries": {"a\"b.py": {"hash": "h", "mtime": [1, 2], "size": 1}, "c\u00e9.py": )" + entry + "}}",
              true, 2},
             {head + R"("extra": [1, {"x": 2}], "entries": {"a.py": )" + entry + "}}", true, 1},
             // Text after the object, a negative size, a third time element: refused with a reason.
             {head + R"("entries": {"a.py": )" + entry + "}} x", false, 0},
             {head + R"("entries": {"a.py": {"size": -1, "mtime": [1, 2], "hash": "h"}}})", false, 0},
             {head + R"("entries": {"a.py": {"size": 1, "mtime": [1, 2, 3], "hash": "h"}}})", false, 0},
         }) {
        write_text(r.cache_path(), c.text);
        auto [cache, reason] = IdentityCache::load_checked(r.cache_path(), repo);
        // A reason is present exactly when the text is refused, so its absence stands for
        // acceptance.
        EXPECT_EQ(!reason.has_value(), c.accepted) << c.text << " " << reason.value_or("");
        if (reason) {
            EXPECT_TRUE(reason->starts_with("解析失敗：")) << *reason;
        }
        EXPECT_EQ(cache.entries.size(), c.entries) << c.text;
    }
    write_text(r.cache_path(), head + R"("entries": {"a\"b.py": )" + entry + "}}");
    auto [cache, reason] = IdentityCache::load_checked(r.cache_path(), repo);
    ASSERT_FALSE(reason);
    // The key comes back unescaped, as the path itself and not as its JSON spelling.
    EXPECT_EQ(cache.entries.begin()->first, "a\"b.py");
    EXPECT_EQ(cache.entries.begin()->second, (CacheEntry{"h", 1, {1, 2}}));
}

TEST(Identity, UnwritableCacheWarnsAndStillAnswers) {
    TempDir t;
    write_text(t / "a.py", "print(1)\n");
    // A regular file in the directory's place makes the write fail whatever the user's rights,
    // whereas removed permissions would not stop root.
    write_text(t / "blocker", "a file where the cache directory should be");
    auto cache = IdentityCache::load(t / "blocker" / "identity-cache.json", t.path().string());
    ::testing::internal::CaptureStderr();
    auto id = compute_identity(t.path(), records_of(t.path()), kPython, CachePolicy::Reuse, cache);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(id);
    EXPECT_EQ(id->digest, kOnlyAPy);
    EXPECT_TRUE(err.starts_with("[WARN] identity cache 寫入失敗（")) << err;
    EXPECT_TRUE(err.ends_with("）——略過（不影響身分計算）\n")) << err;
    // The flag is cleared even though nothing could be stored; the failure shows only in the
    // warning.
    EXPECT_FALSE(cache.dirty);
}

// Eight threads run five computations each on the same repository, 40 in all. Each has its own
// cache object, so they meet only in the files on disk.
TEST(Identity, ManyWritersInOneProcessDoNotCollide) {
    Repo r;
    for (int i = 0; i < 20; ++i) write_text(r.dir / ("m" + std::to_string(i) + ".py"), std::to_string(i));
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 5; ++k)
                if (!r.compute(CachePolicy::Refresh)) ++failures;
        });
    // The threads must be done before the captured stderr and the final cache are read, or late
    // warnings and writes would be missed.
    for (auto& th : threads) th.join();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(err.find("寫入失敗"), std::string::npos) << err;
    auto [cache, reason] = IdentityCache::load_checked(r.cache_path(), r.dir.path().string());
    // gtest evaluates the streamed message only on failure, so the reason is dereferenced only
    // when there is one.
    EXPECT_FALSE(reason) << *reason;
    EXPECT_EQ(cache.size(), 20u);
}

TEST(Identity, TheBinaryFormReplacesTheJsonOneAndReadsBackAlike) {
    Repo r;
    for (int i = 0; i < 40; ++i) write_text(r.dir / fmt::format("p{}/m{:02}.py", i % 3, i), fmt::format("v = {}\n", i));
    write_text(r.dir / "a\"b.py", "quoted\n");
    ASSERT_TRUE(r.compute(CachePolicy::Refresh));
    const auto written = r.load();
    ASSERT_TRUE(written.mapped) << "read in place from the binary form";
    // The 40 numbered files plus the one with a quote in its name.
    EXPECT_EQ(written.size(), 41u);

    // A JSON cache met in the folder (an earlier version's) is read first, and the next
    // computation writes the binary form in its place even though no entry changed.
    const auto entries = written.all();
    write_text(r.cache_path(), render_payload({1, "sha256-v1", written.repo, entries}));
    // Leaves JSON as the only form on disk, so the load below cannot be answered from the binary
    // file.
    fs::remove(r.binary_path());
    auto from_json = r.load();
    EXPECT_FALSE(from_json.mapped);
    EXPECT_EQ(from_json.all(), entries);
    const auto before = r.compute(CachePolicy::Reuse);
    ASSERT_TRUE(before);
    // The old form has to go once the binary one is written: it is read first, and would otherwise
    // hide later updates.
    EXPECT_FALSE(fs::exists(r.cache_path()));
    ASSERT_TRUE(fs::exists(r.binary_path()));
    EXPECT_EQ(r.load().all(), entries);
    EXPECT_EQ(r.compute(CachePolicy::Reuse)->digest, before->digest);
    // Looks up every path in the reloaded binary form, since comparing all() alone would not
    // exercise its search by key.
    for (const auto& [rel, e] : entries) EXPECT_EQ(r.load().find(rel), e) << rel;
    EXPECT_FALSE(r.load().find("missing.py"));
}

TEST(Identity, DamagedBinaryCachesAreSetAsideWithTheirReason) {
    Repo r;
    write_text(r.dir / "a.py", "print(1)\n");
    write_text(r.dir / "b.py", "print(2)\n");
    ASSERT_TRUE(r.compute(CachePolicy::Refresh));
    const std::string good = read_text(r.binary_path());
    const std::string repo = r.load().repo;
    // The layout is a 40-byte header, the algorithm name, the repository path, then 40 bytes per
    // entry. With a 20-byte repository path, entry 1 starts at 40 + 9 + 20 + 40 = 109.
    auto entry_offset = [&](std::size_t i) { return 40 + std::string("sha256-v1").size() + repo.size() + i * 40; };
    // Overwrites bytes in place and keeps the file's length, so a patched case is not refused
    // merely for having the wrong size.
    auto with = [&](std::size_t at, std::string_view bytes) {
        std::string b = good;
        b.replace(at, bytes.size(), bytes);
        return b;
    };
    struct Case {
        std::string bytes;
        std::string reason;
    };
    // Eight equal bytes read as the same huge number in either byte order, far beyond the size of
    // this file.
    const std::string far(8, '\x7f');
    // Covers a short header, a wrong leading mark, a length off by one either way, and single
    // damaged fields. Zeroing the field at byte 32 of entry 1 breaks the ascending key order. The
    // version is four bytes at offset 8, lowest first; its string needs an explicit length because
    // it contains NULs.
    const std::vector<Case> cases{
        {good.substr(0, 20), "解析失敗：truncated header"},
        {"XXXXXXXX" + good.substr(8), "解析失敗：not an identity cache"},
        {good.substr(0, good.size() - 1), "解析失敗：string bytes do not match the file's length"},
        {good + "x", "解析失敗：string bytes do not match the file's length"},
        {with(24, far), "解析失敗：truncated entry table"},
        {with(entry_offset(1) + 32, far), "解析失敗：entry 1 lies outside the file"},
        // The second entry's path and digest swapped with the first's: keys out of order.
        {with(entry_offset(1) + 32, std::string(8, '\0')), "解析失敗：entry 1 is out of order"},
        {with(8, std::string("\x02\0\0\0", 4)), "版本不符（2）"},
    };
    for (const auto& c : cases) {
        // The file is written whole for each case, so nothing left by the previous case's
        // computations carries over.
        write_text(r.binary_path(), c.bytes);
        auto [cache, reason] = IdentityCache::load_checked(r.cache_path(), r.dir.path().string());
        EXPECT_EQ(reason.value_or("none"), c.reason);
        EXPECT_EQ(cache.size(), 0u);
        // A set-aside cache costs a full reading, never a wrong identity.
        EXPECT_EQ(compute_identity(r.dir.path(), records_of(r.dir.path()), kPython, CachePolicy::Reuse, cache)->digest,
                  r.compute(CachePolicy::Off)->digest);
    }
    // A cache of another checkout is set aside too.
    write_text(r.binary_path(), good);
    // The bytes are intact and only the expected repository differs, so the refusal rests on that
    // comparison alone; the reason names the repository stored in the file.
    auto [other, reason] = IdentityCache::load_checked(r.cache_path(), "/elsewhere");
    EXPECT_EQ(reason.value_or("none"), "repo 不符（" + repo + "）");
    EXPECT_EQ(other.size(), 0u);
}

}  // namespace
}  // namespace tessary::identity
