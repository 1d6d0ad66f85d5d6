#pragma once
// SCIP fixtures: real producer runs on tiny projects, and hand-built indexes for the shapes the
// producers never emit.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "proto/scip.pb.h"

namespace tessary::testing {

// Runs the pinned scip-python on `project` (no git needed: the version is given) and returns the
// index path (`output`, or project/index.scip). Fails the current test when the producer fails.
std::filesystem::path run_scip_python(const std::filesystem::path& project, std::filesystem::path output = {},
                                      const std::string& project_name = "demo");

// Runs the pinned scip-typescript on `project`; writes a minimal tsconfig.json including every
// file when the project has none. Returns the index path as above.
std::filesystem::path run_scip_typescript(const std::filesystem::path& project, std::filesystem::path output = {});

struct OccSpec {
    std::string symbol;
    std::int32_t roles = 0;  // 0x1: definition
    std::vector<std::int32_t> range;
    std::vector<std::int32_t> enclosing;
};

struct DocSpec {
    std::string path;
    std::vector<OccSpec> occurrences;
};

// Definition / reference occurrences on a 0-based line, with a 4-element enclosing range for
// definitions spanning [line, end_line], to the end of the last line's text.
OccSpec def_occ(std::string symbol, std::int32_t line, std::int32_t end_line = -1);
OccSpec ref_occ(std::string symbol, std::int32_t line);

scip::Index make_index(const std::vector<DocSpec>& docs);
std::string serialize(const scip::Index& index);
// Writes the serialized index (or raw bytes) to `path` and returns it.
std::filesystem::path write_index(const std::filesystem::path& path, const scip::Index& index);
std::filesystem::path write_bytes(const std::filesystem::path& path, const std::string& bytes);

}  // namespace tessary::testing
