#pragma once
// A repository set up once (written, committed, built with the real producers) and copied into
// every test that starts from that same state: the tests of heals, refreshes and second builds
// would otherwise pay a producer run for a set-up whose result never changes.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/process.h"

namespace tessary::testing {

// <tmp>/<padding>/repo, one length in every test process. The set-up records its root in the
// stamp, the identity cache, the index's project root and the graph's paths; a copy is moved to
// another root of the same length by replacing that text byte for byte, which leaves every
// length, offset and sort order in those files as a build at the new root writes them.
std::filesystem::path template_root(const std::filesystem::path& tmp);

// Leaves at `root` (a template_root that does not exist yet) the files written there and then
// what `make()` does to them. Without $XDG_CACHE_HOME that is all. With it, the first process to
// get here with the same `name`, files, this test binary, the tessary binary and `programs`
// (each known by path, size and modification time) runs `make` and keeps a copy of the result
// under that folder; the others wait for it and copy it, git repository, modification times and
// all. A `make` that fails the test publishes nothing. Publishing removes the templates of `name`
// that other binaries or programs made; those of other files stay.
void from_template(const std::filesystem::path& root, std::string_view name,
                   const std::vector<std::pair<std::string, std::string>>& files,
                   const std::vector<std::filesystem::path>& programs, const std::function<void()>& make);

// The files that decide what the Python producer writes: the adapter and its symbol pass in the
// build's platform folder and the scip-python package it runs.
std::vector<std::filesystem::path> python_producer_files();
// The same for the TypeScript producer: scip-typescript's package and the compiler it loads.
std::vector<std::filesystem::path> typescript_producer_files();
// Both lists, for a repository that `tessary build` indexes with both producers.
std::vector<std::filesystem::path> producer_files();

// `tessary build --repo root` as a template's `make` runs it: true when it succeeded; otherwise
// its output goes to `log` and the current test fails, so that nothing is published.
bool build_for_template(const std::filesystem::path& root, const common::ProcessOptions& options, std::string& log);

}  // namespace tessary::testing
