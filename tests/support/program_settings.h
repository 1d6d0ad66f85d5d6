#pragma once
// The environment variables through which a user (or a test) changes what tessary, tessary-mcp
// and the Python adapter do. The test program pins them as it starts (tests/support/test_main.cpp),
// and CTest runs every test with them pinned alike, so that what the shell exported decides
// nothing: a test that needs another value sets it itself. CMakeLists.txt reads the names from
// the lists below, one a line.

#include <filesystem>
#include <string>

namespace tessary::testing {

// Unset, each of these means a fixed default: they are cleared.
inline constexpr const char* kProgramSettings[] = {
    "PYLOOM_SCIP_PYTHON",
    "PYLOOM_SYMBOLS",
    "TESSARY_AUTOHEAL",
    "TESSARY_HEAL_COOLDOWN_SECS",
    "TESSARY_IDENTITY_CACHE",
    "TESSARY_MCP_PORT",
    "TESSARY_NODE_BIN_DIR",
    "TESSARY_PRODUCER_STALL_SECS",
    "TESSARY_REFRESH_QUIET_SECS",
    "TESSARY_TEST_TASKS_STARTED",
    "TESSARY_TEST_TASK_MS",
    "TESSARY_THREADS",
};

// Unset, each of these means a folder under the user's home: the tessary checkout (its
// node_modules/.bin comes first in the scip-typescript look-up, and the stale-installation check
// reads its git history) and the install root (`hook install` pins the copy found there). Each
// names instead a folder of the test's own that does not exist.
inline constexpr const char* kProgramFolders[] = {
    "TESSARY_INSTALL_ROOT",  // folder
    "TQ_REPO",  // folder
};

// The folder a pinned setting names below `own` (a folder the test program made for itself).
inline std::filesystem::path pinned_folder(const std::filesystem::path& own, const char* setting) {
    return own / (std::string("no-") + setting);
}

}  // namespace tessary::testing
