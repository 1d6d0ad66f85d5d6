#pragma once
// The JavaScript/TypeScript leg of the build: scip-typescript run over the governed corpus, with
// the repository's own project configuration or one derived from the corpus.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/common.h"
#include "core/fresh_dir.h"
#include "core/process.h"

namespace tessary::engine {
struct SourceWalk;
}

namespace tessary::known_calls {
class Store;
}

namespace tessary::ts_producer {

enum class ConfigKind { Existing, Derived };

// "existing" or "derived"
std::string_view config_kind_name(ConfigKind kind);

struct Staged {
    std::optional<std::string> version;  // first line of "scip-typescript --version"
    ConfigKind kind;                     // of the last attempt
    std::size_t documents = 0;           // in the staged partial
    std::vector<std::string> unnamed;    // js_ts_corpus::unnamed_js_ts: left out for their names
    std::set<std::string> left_out;      // files the producer cannot index (culprits::settle)
    std::string left_out_note;           // the warning that names them, when there are any
};
// The governed corpus is empty, or every file of it is one the producer cannot index while it
// passes without them: the leg contributes nothing.
struct Skipped {
    std::vector<std::string> unnamed;
    std::set<std::string> left_out;  // the whole corpus, when the producer cannot index any of it
    std::string left_out_note;       // the warning that names them, when there are any
};
struct Failed {
    std::string message;
    // Files the producer failed on by themselves, every file of the leg, that this build did not
    // leave out only because no earlier build had: the next build tries them first.
    std::set<std::string> to_confirm = {};
};
using LegAnswer = std::variant<Staged, Skipped, Failed>;

// Why a producer run failed.
struct RunFailure {
    std::string message;
    // The producer ran and a signal ended it (memory that ran out, a kill): Node was there to
    // run it, whatever its last words were.
    bool signaled = false;
    // The producer ran and failed over the files it was given, which may be to blame; not so for
    // a start that failed, a missing runtime, a stall or a lost guard.
    bool blames_corpus = false;
    // The producer ended as it does when the configuration selects no file (selects_nothing),
    // not by a crash that printed the same line on its way out.
    bool selects_nothing = false;

    RunFailure(std::string text, bool by_signal = false, bool corpus = false, bool nothing = false)
        : message(std::move(text)), signaled(by_signal), blames_corpus(corpus), selects_nothing(nothing) {}
};

// Whether a run of scip-typescript that failed ended as it ends for a configuration that selects
// no file: exit status 1, "no files got indexed" on standard output, and no exception on standard
// error. A crash prints the same line as it unwinds; it is told apart by a signal, another exit
// status, or the stack trace (or Node's report of an uncaught exception) on standard error.
bool selects_nothing(const common::ProcessResult& run);

// One producer run; replaceable so that the leg's decisions can be exercised without Node.
class IndexerRunner {
public:
    virtual ~IndexerRunner() = default;
    virtual std::expected<void, RunFailure> run(const std::filesystem::path& producer,
                                                 const std::filesystem::path& root,
                                                 const std::filesystem::path& config,
                                                 const std::filesystem::path& candidate,
                                                 const std::string& size_limit) = 0;
};

// Starts scip-typescript as a child process and waits for it without a time limit.
class ProcessIndexer final : public IndexerRunner {
public:
    std::expected<void, RunFailure> run(const std::filesystem::path& producer, const std::filesystem::path& root,
                                         const std::filesystem::path& config, const std::filesystem::path& candidate,
                                         const std::string& size_limit) override;
};

// Where scip-typescript may be installed: never into the repository being read, nor a folder
// named by a relative path.
inline constexpr std::string_view kInstallPlace =
    "npm install -g @sourcegraph/scip-typescript；或在 repo 外的資料夾 npm install @sourcegraph/scip-typescript，"
    "再將其 node_modules/.bin 以絕對路徑加入 PATH 或 TESSARY_NODE_BIN_DIR";

// The checkout's node_modules/.bin, the entries of TESSARY_NODE_BIN_DIR, then `producer_roots`,
// sorted by `common::sort_tool_dirs` for `root`, first occurrence of each kept path kept; the
// repository's own node_modules/.bin, when it exists, is among the skipped folders.
common::ToolDirs node_tool_dirs(const std::filesystem::path& root,
                                const std::vector<std::filesystem::path>& producer_roots);
std::vector<std::filesystem::path> node_tool_roots(const std::filesystem::path& root,
                                                   const std::vector<std::filesystem::path>& producer_roots);

// Adds the Node install hint when the message points at a missing Node runtime.
std::string augment_node_hint(std::string message);

// "{}mb": the largest file's size in MiB rounded up, at least 1, at most 1024.
std::string size_limit_text(std::uint64_t largest_bytes);

// The derived project configuration (two-space JSON and one line feed) listing every corpus path
// joined to the root.
std::string derived_config_text(const std::filesystem::path& root, const std::set<std::string>& corpus);

// A project configuration (two-space JSON and one line feed) that extends `base` and names `files`
// (joined to the root) alone: "include" is emptied too, as an extending file inherits each of
// "files", "include" and "exclude" it does not set itself.
std::string extending_config_text(const std::filesystem::path& root, const std::filesystem::path& base,
                                  const std::set<std::string>& files);

// The configuration file one producer run is handed, and what it is.
struct ProjectConfig {
    std::filesystem::path path;
    ConfigKind kind;
};

// The configuration for a run that indexes `files` (governed paths relative to `root`, at least
// one). `whole` says that nothing of the repository's JavaScript/TypeScript is kept from the run
// (no file left out for its name, its nesting or a failing run). Asked for `Existing`:
// - the repository's tsconfig.json, else its jsconfig.json, as it is when `whole`;
// - otherwise "tq-extends.json" written into `stage`, which extends that file and names `files`
//   alone, so that every compiler option of the repository (paths, baseUrl, jsx, ...) still holds.
//   The file is extended only where it is a regular file of the repository, not a link: TypeScript
//   then reads what it reads when handed the file whole (its "extends" chain included), and no more.
// Asked for `Derived`, or for `Existing` without such a file: "tq-tsconfig.json" written into
// `stage`, listing `files` (derived_config_text). The repository's own files are never written.
// A file of `files` given as an absolute path is listed as it is. The path answered leads to the
// file through the held folder (HeldDir::path).
std::expected<ProjectConfig, std::string> project_config(const std::filesystem::path& root,
                                                        const common::HeldDir& stage,
                                                        const std::set<std::string>& files, bool whole,
                                                        ConfigKind kind);

// Every run of the producer over a part of the corpus goes through here: the culprit search's runs,
// its probe and the checks of files an earlier build left out. `index` are the files to index,
// listed in a configuration of `kind` (the kind of the run that failed) written into `stage`, so
// that every such run has the options of every other whatever it leaves out.
std::expected<void, RunFailure> run_listing(IndexerRunner& runner, const std::filesystem::path& producer,
                                            const std::filesystem::path& root, const common::HeldDir& stage,
                                            const std::set<std::string>& index, ConfigKind kind,
                                            const std::filesystem::path& candidate, const std::string& size_limit);

// `stage` is the attempt's scratch directory, made and held by the caller: every run's folder and
// configuration is made inside it through its descriptor, and the producer is handed paths
// through the held folders; `part` the partial to write. The
// corpus comes from `walk` when the caller has walked the sources already, else from a walk here.
// `carried` are files an earlier build left out whose content has not changed (culprits::settle).
// The call sites the completion reads go to `calls` when given.
LegAnswer stage_typescript_leg(const std::filesystem::path& root, const common::HeldDir& stage,
                               const std::filesystem::path& part,
                               const std::vector<std::filesystem::path>& producer_roots,
                               const engine::SourceWalk* walk = nullptr, const std::set<std::string>& carried = {},
                               known_calls::Store* calls = nullptr);
LegAnswer stage_typescript_leg_with(IndexerRunner& runner, const std::filesystem::path& root,
                                    const common::HeldDir& stage, const std::filesystem::path& part,
                                    const std::vector<std::filesystem::path>& producer_roots,
                                    const engine::SourceWalk* walk = nullptr,
                                    const std::set<std::string>& carried = {}, known_calls::Store* calls = nullptr);

}  // namespace tessary::ts_producer
