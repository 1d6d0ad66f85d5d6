#pragma once
// A small repository for the graph builder: two Python files and one TypeScript file with a
// hand-made SCIP index in the default slot, whose graph the tests work out by hand.

#include <filesystem>
#include <string>

#include "proto/scip.pb.h"

namespace tessary::testing::graph_build_fixture {

extern const std::string PY, MAIN, RUN, DUP, HELPER, WIDGET, INIT, VALUE, PRINT, TS, FMT, RENDER;
extern const std::string kMainPy, kUtilPy, kAppTs;

scip::Index index();
// Writes the sources and the index; answers the slot path.
std::filesystem::path write_repo(const std::filesystem::path& repo);

}  // namespace tessary::testing::graph_build_fixture
