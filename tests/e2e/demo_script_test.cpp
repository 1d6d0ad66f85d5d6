// scripts/demo.sh with a build folder named relative to where it is typed
// (`TESSARY_BUILD_DIR=build bash scripts/demo.sh`): the folder is the caller's, and the programs get
// it as an absolute path, since they never search a relative folder on PATH. The checkout's build
// step is a stand-in here, and so is the program, which fails as the real one does when the
// producers' folder on PATH is relative.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/common.h"
#include "core/process.h"
#include "support/test_util.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;

// Logs how it was started; refuses, as tessary does, a PATH whose first folder (the one the demo
// puts the producers in) is relative.
constexpr const char* kProgram = R"(#!/bin/sh
printf '%s %s\n' "$0" "$*" >> "$DEMO_LOG"
case "$PATH" in
  /*) ;;
  *) echo "[FAIL] pyloom-index 找不到（PATH 的相對資料夾不搜尋：${PATH%%:*}）" >&2; exit 1 ;;
esac
)";

TEST(DemoScript, ABuildFolderNamedRelativeToTheCallerIsFound) {
    TempDir tmp;
    const fs::path co = common::resolve(tmp.path()) / "checkout";
    fs::create_directories(co / "scripts");
    fs::copy_file(source_dir() / "scripts/demo.sh", co / "scripts/demo.sh");
    write_text(co / "scripts/build.sh", "#!/usr/bin/env bash\nexit 0\n");
    write_text(co / "demo/shop/app.py", "def main():\n    return 1\n");
    write_text(co / "out/tessary", kProgram);
    fs::permissions(co / "out/tessary", fs::perms::owner_all);
    const fs::path log = tmp / "log";

    common::ProcessOptions o;
    o.env_set = {{"TESSARY_BUILD_DIR", "out"}, {"DEMO_LOG", log.string()}};
    auto r = common::run_process("env", {"-C", co.string(), "bash", "scripts/demo.sh"}, o);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->exit_code, 0) << r->out << r->err;
    const std::string started = read_text(log);
    EXPECT_NE(started.find((co / "out/tessary").string() + " -V\n"), std::string::npos) << started;
    EXPECT_NE(started.find((co / "out/tessary").string() + " build --repo /"), std::string::npos) << started;
    EXPECT_NE(r->out.find("$ tessary graph_query impact_radius"), std::string::npos) << r->out;
}

}  // namespace
}  // namespace tessary::testing
