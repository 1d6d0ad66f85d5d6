#pragma once
// The Python leg of the build: pyloom-index (scip-python behind the platform's adapter) run over
// the repository, or over a tree that stands for it with the files the producer cannot index left
// out, and its output trimmed to the governed Python corpus.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/common.h"
#include "core/fresh_dir.h"

namespace tessary::engine {
struct SourceWalk;
}

namespace tessary::known_calls {
class Store;
}

namespace tessary::py_producer {

struct Staged {
    std::optional<std::string> version;  // first line of "pyloom-index --version"
    std::size_t documents = 0;           // in the staged partial
    std::set<std::string> left_out;      // files the producer cannot index (culprits::settle)
    std::string left_out_note;           // the warning that names them, when there are any
    std::vector<std::string> missing;    // governed files the producer did not index, in order
};
// The governed corpus is empty (nothing left out), or every file of it is one the producer cannot
// index while it passes without them: the leg contributes nothing.
struct Skipped {
    std::set<std::string> left_out;
    std::string left_out_note;
};
struct Failed {
    std::string message;
    // Files the producer failed on by themselves, every file of the leg, that this build did not
    // leave out only because no earlier build had: the next build tries them first.
    std::set<std::string> to_confirm = {};
};
using LegAnswer = std::variant<Staged, Skipped, Failed>;

// `stage` is the attempt's scratch directory, made and held by the build; `part` the partial to
// write. The
// corpus comes from `walk` when the caller has walked the sources already, else from a walk here.
// `listed` are files an earlier build left out whose content has not changed (culprits::settle).
LegAnswer stage_python_leg(const std::filesystem::path& root, const common::HeldDir& stage,
                           const std::filesystem::path& part, const common::ToolDirs& tools,
                           const engine::SourceWalk* walk, const std::set<std::string>& listed,
                           known_calls::Store* calls);

}  // namespace tessary::py_producer
