/*
 * Checks how names and folder paths are spelled as symbol descriptors: which names need backticks,
 * and how a root path becomes a chain of them.
 */
#include "index/ts_complete.h"

#include <gtest/gtest.h>

#include <string>

namespace tessary::ts_complete {
namespace {

TEST(TsComplete, EscapedNamesAndRootDescriptors) {
    struct Case {
        std::string name, want;
    };
    // A backtick inside a name is doubled within the quotes, and an empty name still gets its
    // pair.
    for (const auto& c : std::initializer_list<Case>{
             {"box", "box"},
             {"$x-y+z_1", "$x-y+z_1"},
             {"my repo", "`my repo`"},
             {"a`b", "`a``b`"},
             {"名前", "`名前`"},
             {"m.ts", "`m.ts`"},
             {"", "``"},
         })
        EXPECT_EQ(escaped_name(c.name), c.want) << c.name;
    // Each folder is escaped by itself and ends in a slash.
    EXPECT_EQ(root_descriptors("/tmp/my repo/web"), "tmp/`my repo`/web/");
    EXPECT_EQ(root_descriptors("/tmp/./x/"), "tmp/x/");
    EXPECT_EQ(root_descriptors("/"), "");
}

}  // namespace
}  // namespace tessary::ts_complete
