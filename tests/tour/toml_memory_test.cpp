// The two TOML files the programs read — a repository's profile and its tour manifest — read while
// memory runs out, from every allocation of the read on: the read gives the file's content, a
// failure text, or std::bad_alloc, and the process goes on. The failing allocator
// (tests/fakes/fail_new.cpp) is loaded into a run of this binary of its own; each point runs in a
// fork of that run.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "core/process.h"
#include "core/profile.h"
#include "support/failing_allocator.h"
#include "support/rerun_ran.h"
#include "support/test_util.h"
#include "tour/tour_manifest.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChildMode = "TESSARY_TOML_SWEEP_DIR";

// Each read's outcome as a child's exit code: 0 the content, 1 a failure text, 2 std::bad_alloc;
// anything else (another exception) 3.
using Read = std::function<int(const fs::path&)>;

int profile_read(const fs::path& dir) {
    auto p = profile::load_profile(dir);
    if (!p) return 1;
    return *p && (*p)->modules.size() == 2 && (*p)->exclude.size() == 1 ? 0 : 3;
}

int manifest_read(const fs::path& dir) {
    auto m = tour_manifest::load(dir / ".tours/manifest.toml");
    if (!m) return 1;
    return m->delta_arcs.size() == 2 ? 0 : 3;
}

int outcome_of(const Read& read, const fs::path& dir) {
    try {
        return read(dir);
    } catch (const std::bad_alloc&) {
        return 2;
    } catch (...) {
        return 3;
    }
}

// Every point of every read, in the run with the failing allocator. Exits with the number of
// points that did not end as they should (capped), or a code above 200 for a set-up that failed.
[[noreturn]] void child_sweep(const fs::path& dir) {
    const auto [from, stop] = testing::failing_allocator();
    if (from == nullptr || stop == nullptr) std::_Exit(203);
    int failed = 0;
    for (const auto& [name, read] : {std::pair<const char*, Read>{"profile", profile_read},
                                     std::pair<const char*, Read>{"manifest", manifest_read}}) {
        // A first read makes what is made once a process; the second counts the points.
        outcome_of(read, dir);
        from(SIZE_MAX);
        const int whole = outcome_of(read, dir);
        const std::size_t total = stop();
        if (whole != 0 || total < 10) std::_Exit(204);
        for (std::size_t point = 0; point <= total; ++point) {
            const pid_t pid = fork();
            if (pid < 0) std::_Exit(205);
            if (pid == 0) {
                from(point);
                const int outcome = outcome_of(read, dir);
                stop();
                std::_Exit(outcome);
            }
            int status = 0;
            if (waitpid(pid, &status, 0) != pid) std::_Exit(206);
            if (WIFEXITED(status) && WEXITSTATUS(status) <= 2) continue;
            const bool signaled = WIFSIGNALED(status);
            std::fprintf(stderr, "%s at %zu of %zu: %s %d\n", name, point, total, signaled ? "signal" : "exit",
                         signaled ? WTERMSIG(status) : WEXITSTATUS(status));
            ++failed;
        }
    }
    std::_Exit(std::min(failed, 200));
}

TEST(TomlMemory, ProfileAndManifestReadsEndWhereverTheirAllocationsStartFailing) {
    if (!testing::kMemoryLimitsApply) GTEST_SKIP() << "the failing allocator is not loaded beside a sanitizer's";
    if (const char* dir = std::getenv(kChildMode)) child_sweep(dir);
    testing::TempDir dir;
    // A path longer than a short text's inline room: the parser copies a named source onto the heap.
    const fs::path root = dir.path() / "a-repository-with-a-long-enough-name";
    testing::write_text(root / ".tessary.toml",
                        "exclude = [\"build/\"]\n\n[[module]]\nprefix = \"pkg/\"\ndepth = 1\n\n"
                        "[[module]]\nprefix = \"lib/\"\n");
    testing::write_text(root / ".tours/manifest.toml",
                        "[[delta_arc]]\narcId = \"arc-1\"\nbase = \"aaaaaaa\"\ntarget = \"bbbbbbb\"\n\n"
                        "[[delta_arc]]\narcId = \"arc-2\"\nbase = \"bbbbbbb\"\ntarget = \"ccccccc\"\n");
    const testing::SelfRerun child("TomlMemory.*", {{kChildMode, root.string()}, {"LD_PRELOAD", TESSARY_FAKES_DIR "/fail_new.so"}});
    auto r = child.run({});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(testing::ran_case(*r, "TomlMemory.*")) << r->out;
    EXPECT_FALSE(r->signaled) << r->term_signal;
    EXPECT_EQ(r->exit_code, 0) << r->err;
}

}  // namespace
}  // namespace tessary
