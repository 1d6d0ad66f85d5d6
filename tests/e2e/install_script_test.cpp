// scripts/install.sh as the README writes it: the program's source folder names what is copied
// into the per-user bin folder, stripped of its debugging symbols, while the build tree keeps its
// own copies. The checkout's build step is a stand-in here and the built programs are the real
// ones, so only the copying is under test.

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

// A stripped program of the system is about 10 MB; with its debugging symbols over 100 MB.
constexpr std::uintmax_t kStrippedBound = 40u << 20;

TEST(InstallScript, TheProgramIsInstalledStrippedWithItsServer) {
    const fs::path build_dir = tessary_bin().parent_path();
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
        const auto built_size = [&](const std::string& program) { return fs::file_size(build_dir / program); };
        const std::uintmax_t before[] = {built_size("tessary"), built_size("tessary-mcp")};

        std::vector<std::string> args{(co / "scripts/install.sh").string()};
        for (const auto& a : c.args) args.push_back((co / a).string());
        common::ProcessOptions o;
        o.env_set = {{"TESSARY_INSTALL_ROOT", (tmp / "root").string()}, {"TESSARY_BUILD_DIR", build_dir.string()}};
        auto r = common::run_process("bash", args, o);
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(r->exit_code, 0) << r->err;

        std::vector<std::string> found;
        for (const auto& e : fs::directory_iterator(tmp / "root/bin")) {
            const std::string program = e.path().filename().string();
            found.push_back(program);
            EXPECT_LT(fs::file_size(e.path()), kStrippedBound) << program;
            EXPECT_NE(fs::status(e.path()).permissions() & fs::perms::owner_exec, fs::perms::none);
            auto sections = common::run_process("readelf", {"-S", "-W", e.path().string()});
            ASSERT_TRUE(sections.has_value()) << sections.error();
            EXPECT_EQ(sections->out.find(".debug_"), std::string::npos) << program << " keeps debugging sections";
            EXPECT_EQ(sections->out.find(".symtab"), std::string::npos) << program << " keeps its symbol table";
            // The stripped copy is the same program.
            auto installed = common::run_process(e.path().string(), {"--version"});
            auto built = common::run_process((build_dir / program).string(), {"--version"});
            ASSERT_TRUE(installed.has_value() && built.has_value());
            EXPECT_EQ(installed->exit_code, 0) << installed->err;
            EXPECT_EQ(installed->out, built->out);
        }
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, c.installed);
        EXPECT_EQ(built_size("tessary"), before[0]) << "the build tree's copy is kept as it was";
        EXPECT_EQ(built_size("tessary-mcp"), before[1]) << "the build tree's copy is kept as it was";
    }
}

}  // namespace
}  // namespace tessary::testing
