// Writing tour files and the manifest: whole files replaced by rename, several files all or none.

#include "tour/tour.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/test_util.h"
#include "tour/tour_manifest.h"

namespace tessary::tour {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Counts the direct entries of a folder. The tests compare it with the number of files they made,
// so that a forgotten temporary shows up whatever its name.
std::size_t entries(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// The first two targets could be written and the third has no folder. Its failure has to keep the
// others at their old text, although they come earlier in the list.
TEST(TourFiles, WritesAreAllOrNothing) {
    TempDir dir;
    write_text(dir / "a.tour", "old a");
    write_text(dir / "b.tour", "old b");
    const std::vector<FileWrite> failing{
        {dir / "a.tour", "new a"}, {dir / "b.tour", "new b"}, {dir / "missing/c.tour", "new c"}};
    auto r = write_files(failing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (dir / "missing/c.tour").string() + " 寫入失敗：No such file or directory");
    EXPECT_EQ(read_text(dir / "a.tour"), "old a");
    EXPECT_EQ(read_text(dir / "b.tour"), "old b");
    EXPECT_EQ(entries(dir.path()), 2u) << "a temporary was left behind";

    // The same two files without the failing third: both change, and the folder still holds two
    // entries.
    ASSERT_TRUE(write_files(std::vector<FileWrite>{{dir / "a.tour", "new a"}, {dir / "b.tour", "new b"}}));
    EXPECT_EQ(read_text(dir / "a.tour"), "new a");
    EXPECT_EQ(read_text(dir / "b.tour"), "new b");
    EXPECT_EQ(entries(dir.path()), 2u);
}

// A rename gives the path a new file while an open stream stays on the old one. Truncating and
// rewriting in place would show this reader the new text or a part of it.
TEST(TourFiles, ManifestIsReplacedNotRewrittenInPlace) {
    TempDir dir;
    const fs::path path = dir / "manifest.toml";
    write_text(path, "version = 1\n\n[tour.\"a.tour\"]\ngenerator = \"manual\"\nsources = []\nanchored_commit = \"x\"\n");
    const std::string before = read_text(path);
    // A reader that opened the file before the write keeps reading one whole version of it.
    std::ifstream reader(path, std::ios::binary);
    ASSERT_TRUE(reader);
    tour_manifest::Manifest m;
    // The model starts empty instead of being loaded, so the dump leaves b.tour alone: what is on
    // disk is replaced, not merged.
    tour_manifest::upsert(m, "b.tour", "chain_tour", {"doc.md"}, "y");
    ASSERT_TRUE(tour_manifest::dump(path, m));
    std::stringstream seen;
    // Nothing has been read through the stream until now, so the old text has to come from the old
    // file and not from a buffer filled before the dump.
    seen << reader.rdbuf();
    EXPECT_EQ(seen.str(), before);
    EXPECT_EQ(read_text(path),
              "version = 1\n\n[tour.\"b.tour\"]\ngenerator = \"chain_tour\"\nsources = [\"doc.md\"]\nanchored_commit = \"y\"\n");
}

// Wrong types count as absent: a numeric title reads as "", and steps given as an object read as
// no steps.
TEST(TourFiles, ReadingToleratesWrongTypes) {
    const Json doc = Json::parse(R"({"title": 5, "steps": {"a": 1}})");
    EXPECT_EQ(text_of(doc, "title"), "");
    EXPECT_TRUE(steps_of(doc).empty());
    const Json lines = Json::parse(R"([{"line": 3}, {"line": 3.0}, {"line": -4}, {"line": 9223372036854775807},
                                       {"line": 9223372036854775808}, {"line": "3"}, 7])");
    std::vector<std::optional<std::int64_t>> got;
    for (const Json& s : lines) got.push_back(line_of(s));
    // A line must be a JSON integer that fits a signed 64-bit number. 3.0 is a float, and
    // 9223372036854775808 is one past the maximum. Negative numbers pass, so callers have to check
    // the lower bound themselves.
    EXPECT_EQ(got, (std::vector<std::optional<std::int64_t>>{3, std::nullopt, -4, INT64_MAX, std::nullopt,
                                                             std::nullopt, std::nullopt}));
    // Splitting happens at "\n" alone: the "\r" stays on its line, and a final newline adds an
    // empty last line.
    EXPECT_EQ(split_lines("a\r\nb\n"), (std::vector<std::string_view>{"a\r", "b", ""}));
    // Trimming covers Unicode blanks too, here U+3000 in front and U+00A0 behind.
    EXPECT_EQ(trim_ws("\u3000 x y\u00a0\t"), "x y");
}

TEST(TourFiles, RenderRefusesATextItsReadersWouldRefuse) {
    TempDir dir;
    const Json small = Json::parse(R"({"title": "t", "steps": []})");
    auto text = render(small, dir / "t.tour", "\n");
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "{\n \"title\": \"t\",\n \"steps\": []\n}\n");

    // About 1 MB of compact JSON that indents to far more than the 64 MB read bound.
    Json deep = Json::array();
    // Each value nests about 500 arrays, roughly 1,000 bytes when compact. Indented, a level takes
    // two lines with one space per depth, about 250,000 bytes in total; 1,000 copies come to some
    // 250 MB, far past the limit of 67108864.
    for (int i = 0; i < 500; ++i) deep = Json::array({deep});
    Json doc = Json::object();
    doc["extra"] = Json::array();
    for (int i = 0; i < 1000; ++i) doc["extra"].push_back(deep);
    auto big = render(doc, dir / "big.tour");
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), (dir / "big.tour").string() + " 縮排後超過上限 67108864 bytes（讀回即被拒）——拒寫，原檔不動");
}

TEST(TourFiles, LineCacheReadsEachFileOncePerRun) {
    TempDir dir;
    write_text(dir / "a.py", "one\ntwo\n");
    write_text(dir / "b.py", "bee\n");
    fs::create_symlink(dir.path().parent_path(), dir / "up");
    LineCache cache(dir.path());
    auto a = cache.get(dir / "a.py");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->lines, (std::vector<std::string_view>{"one", "two", ""}));
    // A later change is not seen within the run: the file was read once.
    write_text(dir / "a.py", "changed\n");
    // The same entry must come back, not merely an equal one read anew.
    EXPECT_EQ(cache.get(dir / "a.py"), a);
    EXPECT_FALSE(cache.get(dir / "missing.py"));
    EXPECT_FALSE(cache.get(dir / "up" / "x"));

    // Past the budget the file used longest ago is dropped and read again when named again.
    LineCache tight(dir.path(), 40);
    auto first = tight.get(dir / "a.py");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text, "changed\n");
    ASSERT_TRUE(tight.get(dir / "b.py"));
    // Changing the file makes the eviction visible: a cached entry would still say "changed", a
    // fresh read says "again".
    write_text(dir / "a.py", "again\n");
    auto reread = tight.get(dir / "a.py");
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->text, "again\n");
    EXPECT_EQ(first->text, "changed\n");  // a caller's copy outlives its eviction
}

}  // namespace
}  // namespace tessary::tour
