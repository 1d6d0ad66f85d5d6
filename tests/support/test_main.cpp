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
    std::error_code ec;
    std::string own = (fs::temp_directory_path(ec) / "tessary-settings-XXXXXX").string();
    if (::mkdtemp(own.data()) == nullptr) own = "/nonexistent/tessary-settings";
    for (const char* name : tessary::testing::kProgramFolders)
        ::setenv(name, tessary::testing::pinned_folder(own, name).c_str(), 1);
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    fs::remove_all(own, ec);
    return status;
}
