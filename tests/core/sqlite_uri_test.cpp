#include "core/sqlite.h"

#include <gtest/gtest.h>

#include "core/common.h"
#include "support/test_util.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

TEST(SqliteUri, AnyAbsolutePathOpensTheFileItNames) {
    EXPECT_EQ(common::sqlite_file_uri("/a/b.db", "mode=ro"), "file:/a/b.db?mode=ro");
    EXPECT_EQ(common::sqlite_file_uri("//a/b.db"), "file:////a/b.db");
    EXPECT_EQ(common::sqlite_file_uri("/x?y#z%.db"), "file:/x%3Fy%23z%25.db");

    // "//dir" names the same folder as "/dir": the leading pair must not become an authority.
    testing::TempDir tmp;
    const fs::path db = tmp / "g.db";
    {
        auto w = common::Db::open_rw(db);
        ASSERT_TRUE(w) << w.error();
        ASSERT_TRUE(w->exec("CREATE TABLE t(x); INSERT INTO t VALUES (7);"));
    }
    auto ro = common::connect_ro(fs::path("/" + db.string()));
    ASSERT_TRUE(ro) << ro.error();
}

}  // namespace
}  // namespace tessary
