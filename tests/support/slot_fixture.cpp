/*
 * Puts SCIP index files where tests look for them, either by running the real Python producer into
 * a repository's default slot or by serializing a hand-built index, and sets file times to chosen
 * values.
 */
#include "support/slot_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "proto/scip.pb.h"
#include "support/scip_fixtures.h"
#include "support/test_util.h"

namespace tessary::testing {

namespace fs = std::filesystem;

fs::path default_slot(const fs::path& repo) { return repo / ".tessary" / "scip" / "index.scip"; }

fs::path produce_python_slot(const fs::path& repo) {
    const fs::path slot = default_slot(repo);
    fs::create_directories(slot.parent_path());
    return run_scip_python(repo, slot);
}

void write_doc_index(const fs::path& path, const std::vector<std::string>& documents) {
    scip::Index index;
    // Producers always write their metadata, which alone puts a real index past the minimum size.
    auto* meta = index.mutable_metadata();
    meta->mutable_tool_info()->set_name("fixture-producer");
    meta->mutable_tool_info()->set_version("0.0.0-fixture");
    // The root alone is 136 bytes (16 of prefix, 120 of padding), so the size holds even when
    // `documents` is empty.
    meta->set_project_root("file:///fixture/" + std::string(120, 'r'));
    for (const auto& d : documents) index.add_documents()->set_relative_path(d);
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // A failed ASSERT returns from this function only; the caller runs on unless it checks for the
    // failure.
    ASSERT_TRUE(index.SerializeToOstream(&out));
}

void set_mtime(const fs::path& path, long long secs, long nanos) {
    struct timespec ts[2];
    // Access and modification time get the same value.
    ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(secs);
    ts[0].tv_nsec = ts[1].tv_nsec = nanos;
    // A symlink at `path` is stamped itself, its target left alone.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

}  // namespace tessary::testing
