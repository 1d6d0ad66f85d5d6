#pragma once
// Index slots for the staleness tests: the real Python producer on a tiny repository, or an index
// that holds nothing but document paths.

#include <filesystem>
#include <string>
#include <vector>

namespace tessary::testing {

// <repo>/.tessary/scip/index.scip
std::filesystem::path default_slot(const std::filesystem::path& repo);

// Runs the pinned scip-python on `repo` into its default slot and returns the slot path. Fails
// the current test when the producer fails.
std::filesystem::path produce_python_slot(const std::filesystem::path& repo);

// Writes an index whose documents have exactly these relative paths.
void write_doc_index(const std::filesystem::path& path, const std::vector<std::string>& documents);

// Sets the modification time of `path` to `secs` seconds (and `nanos`) since the epoch.
void set_mtime(const std::filesystem::path& path, long long secs, long nanos = 0);

}  // namespace tessary::testing
