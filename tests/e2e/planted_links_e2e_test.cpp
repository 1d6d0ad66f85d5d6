// Another user who owns the ".tessary/scip/" of a repository they cloned can rename what a build
// makes there and put folders of their own in its place, holding links, at any moment of someone
// else's build. A neighbour that does so in a loop, for as long as a build with the real producers
// and a killer in each leg runs, gets nothing outside the repository written or created: neither
// through a link at a name a producer is handed as output, nor through a link at the name of a
// folder of the tree that stands for the repository during the Python leg's search.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/common.h"
#include "core/process.h"
#include "support/test_util.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;

std::string times(const std::string& text, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += text;
    return out;
}

// The repository: both languages, a killer of each producer below folders of their own, and
// many entries at the top, which the Python tree links one by one before it reaches its folders.
// The top folders holding Python files, which the tree makes as folders when it leaves one out.
const std::vector<std::string> kTreeFolders = {"pkg", "lib"};

void write_repository(const fs::path& repo) {
    write_text(repo / "app.py", "from pkg.util import helper\n\n\ndef main():\n    return helper(2)\n");
    write_text(repo / "pkg/__init__.py", "");
    write_text(repo / "pkg/util.py", "def helper(x):\n    return x + 1\n");
    write_text(repo / "pkg/sub/__init__.py", "");
    // Lambdas nested 1,500 deep: scip-python reports a fatal error and exits 1.
    write_text(repo / "pkg/sub/lam.py", "x = " + times("lambda: ", 1500) + "g()\n");
    write_text(repo / "lib/l.py", "def l():\n    return 1\n");
    write_text(repo / "lib/deep/d.py", "def d():\n    return 2\n");
    write_text(repo / "web/math.ts", "export function add(a: number, b: number): number {\n  return a + b;\n}\n");
    write_text(repo / "web/main.ts", "import { add } from './math';\nexport function total() {\n  return add(1, 2);\n}\n");
    // A JSDoc type nested 500 deep: past scip-typescript's stack.
    write_text(repo / "web/jd.ts",
               "/** @type {" + times("{a: ", 500) + "number" + times("}", 500) + "} */ export let jd;\n");
    for (int i = 0; i < 200; ++i) write_text(repo / fmt::format("note{:03}.md", i), "a note\n");
    write_text(repo / ".gitignore", ".tessary/\n");
}

// The names a build hands its producers as output or writes beside them in its stage.
// The configuration the build writes there itself is left alone: the build refuses a link at its
// name, and its leg would end before any producer runs.
const std::vector<std::string> kOutputNames = {"candidate.scip",        "trial.scip",        "alone.scip",
                                               "typescript-probe.scip", "python-alone.scip", "python-probe.scip"};

struct Neighbour {
    const char* what;
    bool at_outputs;       // links at every output name, to outside files
    bool at_tree_folders;  // links at the repository's folder names, to an outside folder
    bool inner;            // whether the folders the build makes inside a swapped stage are swapped too
};

void PrintTo(const Neighbour& n, std::ostream* os) { *os << n.what; }

// What the neighbour did: folders of the build's it put its own in place of.
struct Swaps {
    std::atomic<int> stages{0}, inner{0};
};

// The neighbour's loop. It writes only in folders it owns (".tessary/scip/" and the folders it
// made), as another user could: every folder the build makes there is renamed aside, inside the
// repository, and a folder of the neighbour's own holding links takes its name.
void neighbour_loop(const fs::path& scip, const fs::path& outside, const Neighbour& n, const std::atomic<bool>& stop,
                    Swaps& swaps) {
    std::set<std::pair<dev_t, ino_t>> mine;
    std::vector<fs::path> owned{scip};
    int aside = 0;
    auto plant_in = [&](const fs::path& dir) {
        if (n.at_outputs)
            for (const auto& name : kOutputNames) (void)::symlink((outside / "files" / name).c_str(), (dir / name).c_str());
        if (n.at_tree_folders)
            for (const auto& name : kTreeFolders) (void)::symlink((outside / "folder").c_str(), (dir / name).c_str());
    };
    while (!stop.load()) {
        for (std::size_t i = 0; i < owned.size(); ++i) {
            const fs::path dir = owned[i];
            std::error_code ec;
            std::vector<fs::path> found;
            for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
                if (i == 0 ? !it->path().filename().string().starts_with(".stage-") : !n.inner) continue;
                struct stat st;
                if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
                if (mine.contains({st.st_dev, st.st_ino})) continue;
                found.push_back(it->path());
            }
            for (const auto& at : found) {
                if (::rename(at.c_str(), (scip / fmt::format("aside-{}", aside++)).c_str()) != 0) continue;
                if (::mkdir(at.c_str(), 0777) != 0) continue;
                struct stat st;
                if (::lstat(at.c_str(), &st) != 0) continue;
                mine.insert({st.st_dev, st.st_ino});
                owned.push_back(at);
                plant_in(at);
                ++(i == 0 ? swaps.stages : swaps.inner);
            }
        }
        // A folder of the neighbour's that the build removed is no longer one to look into.
        std::erase_if(owned, [&](const fs::path& p) {
            struct stat st;
            return p != scip && (::lstat(p.c_str(), &st) != 0 || !mine.contains({st.st_dev, st.st_ino}));
        });
    }
}

class PlantedLinksE2E : public ::testing::TestWithParam<Neighbour> {};

INSTANTIATE_TEST_SUITE_P(PlantedLinks, PlantedLinksE2E,
                         ::testing::Values(Neighbour{"links at the tree's folder names", false, true, true},
                                           Neighbour{"links at the producers' output names", true, false, false}),
                         [](const ::testing::TestParamInfo<Neighbour>& info) {
                             return std::string(info.index == 0 ? "AtTreeFolders" : "AtOutputNames");
                         });

TEST_P(PlantedLinksE2E, NothingOutsideTheRepositoryIsWrittenOrCreated) {
    const Neighbour& n = GetParam();
    TempDir tmp;
    const fs::path repo = common::resolve(tmp.path()) / "repo";
    const fs::path outside = common::resolve(tmp.path()) / "outside";
    write_repository(repo);
    init_git_repo(repo);
    for (const auto& name : kOutputNames) write_text(outside / "files" / name, "precious");
    write_text(outside / "folder/inside.txt", "precious");
    const auto before = inventory(outside);
    std::set<std::string> around;
    for (const auto& e : fs::directory_iterator(tmp.path())) around.insert(e.path().filename().string());
    const fs::path scip = repo / ".tessary/scip";
    fs::create_directories(scip);

    std::atomic<bool> stop{false};
    Swaps swaps;
    std::thread neighbour([&] { neighbour_loop(scip, outside, n, stop, swaps); });
    const auto r = run_tessary({"build", "--repo", repo.string()}, producers());
    stop = true;
    neighbour.join();
    std::cout << "[ planted ] " << n.what << ": " << swaps.stages.load() << " stage folders and "
              << swaps.inner.load() << " folders inside them swapped; build exit " << r.exit_code << "\n";

    EXPECT_EQ(inventory(outside), before);
    std::set<std::string> after;
    for (const auto& e : fs::directory_iterator(tmp.path())) after.insert(e.path().filename().string());
    EXPECT_EQ(after, around);
    // The neighbour acted on the build: the stage at least, and the folders made inside it.
    EXPECT_GT(swaps.stages.load(), 0);
    if (n.inner) {
        EXPECT_GT(swaps.inner.load(), 0);
    }
}

}  // namespace
}  // namespace tessary::testing
