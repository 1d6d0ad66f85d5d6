#pragma once
// The environment variables through which a user (or a test) changes what tessary and
// tessary-mcp do. The test program clears them as it starts (tests/support/test_main.cpp), and
// CTest runs every test without them, so that what the shell exported decides nothing: a test
// that needs one sets it itself. CMakeLists.txt reads the names from the list below, one a line.

namespace tessary::testing {

inline constexpr const char* kProgramSettings[] = {
    "TESSARY_AUTOHEAL",
    "TESSARY_HEAL_COOLDOWN_SECS",
    "TESSARY_IDENTITY_CACHE",
    "TESSARY_INSTALL_ROOT",
    "TESSARY_MCP_PORT",
    "TESSARY_NODE_BIN_DIR",
    "TESSARY_PRODUCER_STALL_SECS",
    "TESSARY_REFRESH_QUIET_SECS",
    "TESSARY_TEST_TASKS_STARTED",
    "TESSARY_TEST_TASK_MS",
    "TESSARY_THREADS",
    "TQ_REPO",
};

}  // namespace tessary::testing
