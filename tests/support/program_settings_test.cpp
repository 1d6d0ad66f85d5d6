// What the shell or the home folder holds takes no part in a test: the settings the programs
// read are pinned for every test and reach the programs it runs.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/program_settings.h"
#include "support/test_util.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;

// A tessary checkout where the programs look for one when TQ_REPO is unset: its scip-typescript
// would come before every other, and one that fails would fail the build. The pinned TQ_REPO keeps
// it out, down to the programs a test runs.
TEST(ProgramSettings, ACheckoutInTheHomeFolderTakesNoPart) {
    TempDir home, tmp;
    const fs::path used = tmp / "home-checkout-used";
    const fs::path fake = home / "Github/tessary/node_modules/.bin/scip-typescript";
    write_text(fake, "#!/bin/sh\n: > '" + used.string() + "'\nexit 1\n");
    fs::permissions(fake, fs::perms::owner_all);
    const fs::path repo = tmp / "repo";
    write_text(repo / "a.ts", "export function a(): number {\n  return 1;\n}\n");
    init_git_repo(repo);

    common::ProcessOptions o = producers();
    o.env_set.emplace_back("HOME", home.path().string());
    auto built = run_tessary({"build", "--producer", "typescript", "--repo", repo.string()}, o);
    EXPECT_EQ(built.exit_code, 0) << built.err;
    EXPECT_FALSE(fs::exists(used)) << "the home folder's scip-typescript ran";

    // Each folder setting names a folder that is not there, inside one this process made.
    for (const char* name : kProgramFolders) {
        const char* value = std::getenv(name);
        ASSERT_NE(value, nullptr) << name;
        EXPECT_FALSE(fs::exists(value)) << name << "=" << value;
        EXPECT_TRUE(fs::is_directory(fs::path(value).parent_path())) << name << "=" << value;
    }
}

// One look over /proc may miss a process that a dying one has just started: a single "none" does
// not end the wait, two in a row do.
TEST(WaitUntilNoneLeft, OneEmptyLookIsNotEnough) {
    const bool looks[] = {true, false, true, false, true, true, false};
    std::size_t asked = 0;
    EXPECT_TRUE(wait_until_none_left([&] { return looks[asked++]; }, std::chrono::seconds(10)));
    EXPECT_EQ(asked, 6u);
    std::size_t never = 0;
    EXPECT_FALSE(wait_until_none_left([&] { return (never++ % 2) == 0; }, std::chrono::milliseconds(200)));
}

}  // namespace
}  // namespace tessary::testing
