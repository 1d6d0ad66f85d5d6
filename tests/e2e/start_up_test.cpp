// Which shared libraries a command loads: the graph library and its numeric chain come in only
// with a command that runs the Leiden search, which still answers as before.

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "support/graph_fixture.h"
#include "support/test_util.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Standard error of the command with the dynamic loader's library trace.
common::ProcessResult traced(const std::vector<std::string>& args) {
    common::ProcessOptions o;
    o.env_set = {{"LD_DEBUG", "libs"}};
    return testing::run_tessary(args, o);
}

bool loads(const common::ProcessResult& r, std::string_view library) {
    return r.err.find(std::string(library)) != std::string::npos;
}

TEST(StartUpE2E, GraphLibraryLoadsOnlyForTheLeidenSearch) {
    TempDir repo;
    testing::GraphSpec spec;
    for (int g = 0; g < 2; ++g)
        for (int i = 0; i < 4; ++i)
            spec.nodes.push_back(testing::fn_node(repo / fmt::format("src/g{}/m.py", g), fmt::format("g{}_f{}", g, i)));
    for (int g = 0; g < 2; ++g)
        for (int i = 0; i < 4; ++i)
            for (int j = i + 1; j < 4; ++j) spec.edges.emplace_back(spec.nodes[g * 4 + i].symbol, spec.nodes[g * 4 + j].symbol);
    testing::write_graph_db(repo.path(), spec);

    struct Case {
        std::vector<std::string> args;
        bool graph_library;
    };
    for (const auto& c : std::vector<Case>{
             {{"--version"}, false},
             {{"graph_query", "communities", "--repo", repo.path().string()}, false},
             {{"graph_query", "hub", "--repo", repo.path().string()}, false},
             {{"graph_query", "communities", "--repo", repo.path().string(), "--leiden"}, true},
         }) {
        auto r = traced(c.args);
        ASSERT_EQ(r.exit_code, 0) << fmt::format("{}", fmt::join(c.args, " "));
        // The trace itself proves the loader reported what it loaded.
        ASSERT_TRUE(loads(r, "libc.so")) << r.err.substr(0, 400);
        for (const char* lib : {"libigraph", "libblas", "liblapack", "libgfortran", "libglpk"})
            EXPECT_EQ(loads(r, lib), c.graph_library) << lib << " for " << fmt::format("{}", fmt::join(c.args, " "));
    }

    // The search gives the partition with and without the loader's trace.
    auto plain = testing::run_tessary({"graph_query", "communities", "--repo", repo.path().string(), "--leiden"});
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    EXPECT_NE(plain.out.find("Leiden community (modularity 0."), std::string::npos) << plain.out;
    EXPECT_NE(plain.out.find("g0_f3"), std::string::npos);
}

}  // namespace
}  // namespace tessary
