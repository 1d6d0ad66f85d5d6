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

std::size_t entries(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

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

    ASSERT_TRUE(write_files(std::vector<FileWrite>{{dir / "a.tour", "new a"}, {dir / "b.tour", "new b"}}));
    EXPECT_EQ(read_text(dir / "a.tour"), "new a");
    EXPECT_EQ(read_text(dir / "b.tour"), "new b");
    EXPECT_EQ(entries(dir.path()), 2u);
}

TEST(TourFiles, ManifestIsReplacedNotRewrittenInPlace) {
    TempDir dir;
    const fs::path path = dir / "manifest.toml";
    write_text(path, "version = 1\n\n[tour.\"a.tour\"]\ngenerator = \"manual\"\nsources = []\nanchored_commit = \"x\"\n");
    const std::string before = read_text(path);
    // A reader that opened the file before the write keeps reading one whole version of it.
    std::ifstream reader(path, std::ios::binary);
    ASSERT_TRUE(reader);
    tour_manifest::Manifest m;
    tour_manifest::upsert(m, "b.tour", "chain_tour", {"doc.md"}, "y");
    ASSERT_TRUE(tour_manifest::dump(path, m));
    std::stringstream seen;
    seen << reader.rdbuf();
    EXPECT_EQ(seen.str(), before);
    EXPECT_EQ(read_text(path),
              "version = 1\n\n[tour.\"b.tour\"]\ngenerator = \"chain_tour\"\nsources = [\"doc.md\"]\nanchored_commit = \"y\"\n");
}

TEST(TourFiles, ReadingToleratesWrongTypes) {
    const Json doc = Json::parse(R"({"title": 5, "steps": {"a": 1}})");
    EXPECT_EQ(text_of(doc, "title"), "");
    EXPECT_TRUE(steps_of(doc).empty());
    const Json lines = Json::parse(R"([{"line": 3}, {"line": 3.0}, {"line": -4}, {"line": 9223372036854775807},
                                       {"line": 9223372036854775808}, {"line": "3"}, 7])");
    std::vector<std::optional<std::int64_t>> got;
    for (const Json& s : lines) got.push_back(line_of(s));
    EXPECT_EQ(got, (std::vector<std::optional<std::int64_t>>{3, std::nullopt, -4, INT64_MAX, std::nullopt,
                                                             std::nullopt, std::nullopt}));
    EXPECT_EQ(split_lines("a\r\nb\n"), (std::vector<std::string_view>{"a\r", "b", ""}));
    EXPECT_EQ(trim_ws("\u3000 x y\u00a0\t"), "x y");
}

}  // namespace
}  // namespace tessary::tour
