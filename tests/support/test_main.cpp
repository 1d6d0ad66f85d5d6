// The test program's entry: gtest's own, after the settings of the programs under test are
// pinned (support/program_settings.h).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "support/program_settings.h"

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    for (const char* name : tessary::testing::kProgramSettings) ::unsetenv(name);
    // A folder of this process's own, left empty, for the settings that name folders. Not made
    // through TempDir, whose numbering the tests' own folders keep.
    // A test that reruns this program in a child (to fail its allocations, to limit its memory)
    // hands down its folder: the child may well be killed before it could remove one of its own.
    constexpr const char* kInherited = "TESSARY_TEST_SETTINGS_DIR";
    std::error_code ec;
    std::string own;
    bool owned = false;
    if (const char* parent = std::getenv(kInherited);
        parent != nullptr && *parent == '/' && fs::is_directory(parent, ec)) {
        own = parent;
    } else {
        own = (fs::temp_directory_path(ec) / "tessary-settings-XXXXXX").string();
        owned = ::mkdtemp(own.data()) != nullptr;
        if (!owned) own = "/nonexistent/tessary-settings";
        ::setenv(kInherited, own.c_str(), 1);
    }
    for (const char* name : tessary::testing::kProgramFolders)
        ::setenv(name, tessary::testing::pinned_folder(own, name).c_str(), 1);
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    if (owned) fs::remove_all(own, ec);
    return status;
}
