// scripts/install.sh as the README writes it: the program's source folder names what is copied
// into the per-user bin folder. The checkout's build step is a stand-in here, so only the copying
// is under test.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/process.h"
#include "support/test_util.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;

TEST(InstallScript, TheProgramIsInstalledWithItsServer) {
    const struct {
        const char* name;
        std::vector<std::string> args;  // relative to the checkout
        std::vector<std::string> installed;
    } cases[] = {
        {"src/tessary", {"src/tessary"}, {"tessary", "tessary-mcp"}},
        {"no argument", {}, {"tessary", "tessary-mcp"}},
        {"src/mcp", {"src/mcp"}, {"tessary-mcp"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path co = tmp / "checkout";
        fs::create_directories(co / "scripts");
        fs::copy_file(source_dir() / "scripts/install.sh", co / "scripts/install.sh");
        write_text(co / "scripts/build.sh", "#!/usr/bin/env bash\nexit 0\n");
        for (const char* program : {"tessary", "tessary-mcp"})
            write_text(tmp / "build" / program, std::string("#!/bin/sh\necho ") + program + "\n");

        std::vector<std::string> args{(co / "scripts/install.sh").string()};
        for (const auto& a : c.args) args.push_back((co / a).string());
        common::ProcessOptions o;
        o.env_set = {{"TESSARY_INSTALL_ROOT", (tmp / "root").string()}, {"TESSARY_BUILD_DIR", (tmp / "build").string()}};
        auto r = common::run_process("bash", args, o);
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(r->exit_code, 0) << r->err;

        std::vector<std::string> found;
        for (const auto& e : fs::directory_iterator(tmp / "root/bin")) {
            found.push_back(e.path().filename().string());
            EXPECT_EQ(read_text(e.path()), read_text(tmp / "build" / found.back()));
            EXPECT_NE(fs::status(e.path()).permissions() & fs::perms::owner_exec, fs::perms::none);
        }
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, c.installed);
    }
}

}  // namespace
}  // namespace tessary::testing
