#include "index/ts_producer.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/common.h"
#include "core/common_json.h"
#include "core/exit_status.h"
#include "core/fresh_dir.h"
#include "core/fsutil.h"
#include "core/process.h"
#include "core/repo_fs.h"
#include "core/termination.h"
#include "index/build_io.h"
#include "index/culprits.h"
#include "index/engine/engine.h"
#include "index/engine/engine_walk.h"
#include "index/git_lines.h"
#include "index/js_ts_corpus.h"
#include "index/complete/ts_complete.h"
#include "index/version_memo.h"
#include "proto/scip.pb.h"
#include "tq-freshness/tq_freshness.h"

namespace tessary::ts_producer {

namespace fs = std::filesystem;

namespace {

using common::path_text;

// What the probe indexes when the producer failed on each file of the corpus alone.
constexpr std::string_view kProbeSource = "export function probe(): number {\n  return 1;\n}\n";

constexpr std::string_view kNodeHint = "scip-typescript 需要 Node >= 18 執行環境（npm 套件）——請先安裝 Node";


// Keeps the documents whose normalised path passes `keep`, in their order.
template <typename Pred>
void retain_documents(scip::Index& index, Pred keep) {
    auto* docs = index.mutable_documents();
    int w = 0;
    for (int i = 0; i < docs->size(); ++i) {
        if (!keep(docs->Get(i))) continue;
        if (i != w) docs->SwapElements(i, w);
        ++w;
    }
    if (w < docs->size()) docs->DeleteSubrange(w, docs->size() - w);
}

}  // namespace

bool selects_nothing(const common::ProcessResult& run) {
    if (run.signaled || run.exit_code != 1) return false;
    if (run.out.find("no files got indexed") == std::string::npos) return false;
    // A configuration TypeScript cannot read is thrown as its diagnostic, frames and all: it selects
    // no file the repository meant, as an empty one does.
    for (std::string_view rest(run.err); !rest.empty();) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (line.starts_with("Error: ") && line.find(".json(") != std::string_view::npos &&
            line.find("): error TS") != std::string_view::npos)
            return true;
    }
    // An exception that reached Node's top level leaves its frames ("    at …"), or at least Node's
    // closing line, on standard error; a fatal error of the engine says so there too.
    for (std::string_view rest(run.err); !rest.empty();) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        const auto text = line.find_first_not_of(" \t");
        if (text == std::string_view::npos) continue;
        if ((text > 0 && line.substr(text).starts_with("at ")) || line.starts_with("Node.js v") ||
            line.find("FATAL ERROR") != std::string_view::npos || line.find("Uncaught") != std::string_view::npos)
            return false;
    }
    return true;
}

std::string_view config_kind_name(ConfigKind kind) { return kind == ConfigKind::Existing ? "existing" : "derived"; }

std::expected<void, RunFailure> ProcessIndexer::run(const fs::path& producer, const fs::path& root,
                                                     const fs::path& config, const fs::path& candidate,
                                                     const std::string& size_limit) {
    const common::ProcessOptions options = build::producer_options(root);
    auto r = common::run_process(producer.string(),
                                 {"index", "--cwd", root.string(), config.string(), "--no-progress-bar",
                                  "--max-file-byte-size", size_limit, "--output", candidate.string()},
                                 options);
    if (!r) return std::unexpected(fmt::format("spawn {} 失敗：{}", path_text(producer), r.error()));
    if (r->untraced) build::say_untraced("scip-typescript");
    if (r->stalled)
        return std::unexpected(RunFailure{build::stalled_message("scip-typescript", *options.stall, r->err), true});
    if (r->guard_lost) return std::unexpected(RunFailure{build::guard_lost_message("scip-typescript"), true});
    if (!r->success()) {
        // The producer says why on either stream: "no files got indexed" and the configuration's
        // diagnostics come on standard output. It quotes the repository's files.
        std::string said = common::terminal_safe(r->err, true);
        if (!r->out.empty()) {
            if (!said.empty() && said.back() != '\n') said += '\n';
            said += common::terminal_safe(r->out, true);
        }
        // A launcher that found no Node (or could not run it) says so with 127 or 126.
        const bool blames = r->signaled || (r->exit_code != 126 && r->exit_code != 127);
        return std::unexpected(RunFailure{fmt::format("scip-typescript 失敗（{}）：\n{}", common::describe_exit(*r), said),
                                          r->signaled, blames, selects_nothing(*r)});
    }
    return {};
}

std::expected<void, RunFailure> run_listing(IndexerRunner& runner, const fs::path& producer, const fs::path& root,
                                            const common::HeldDir& stage, const std::set<std::string>& index, ConfigKind kind,
                                            const fs::path& candidate, const std::string& limit) {
    // Never the repository's file whole: it may select more than the governed files, and a run
    // that lists them must differ from the others only in what it lists.
    auto chosen = project_config(root, stage, index, false, kind);
    if (!chosen) return std::unexpected(RunFailure{std::move(chosen.error())});
    return runner.run(producer, root, chosen->path, candidate, limit);
}

common::ToolDirs node_tool_dirs(const fs::path& root, const std::vector<fs::path>& producer_roots) {
    std::vector<fs::path> all;
    // The repository's own node_modules/.bin is its code: it is named among the skipped folders
    // when it exists, so that a producer installed there is not simply reported missing.
    std::error_code ec;
    if (fs::is_directory(root / "node_modules" / ".bin", ec)) all.push_back(root / "node_modules" / ".bin");
    all.push_back(tq_freshness::checkout() / "node_modules" / ".bin");
    if (const char* extra = std::getenv("TESSARY_NODE_BIN_DIR")) {
        auto dirs = common::split_search_path(extra);
        all.insert(all.end(), dirs.begin(), dirs.end());
    }
    all.insert(all.end(), producer_roots.begin(), producer_roots.end());
    common::ToolDirs sorted = common::sort_tool_dirs(root, all);
    std::vector<fs::path> kept;
    for (auto& p : sorted.kept)
        if (std::find(kept.begin(), kept.end(), p) == kept.end()) kept.push_back(std::move(p));
    sorted.kept = std::move(kept);
    return sorted;
}

std::vector<fs::path> node_tool_roots(const fs::path& root, const std::vector<fs::path>& producer_roots) {
    return node_tool_dirs(root, producer_roots).kept;
}

std::string augment_node_hint(std::string message) {
    if (message.find("node:") != std::string::npos || message.find("env: node") != std::string::npos ||
        message.find("No such file") != std::string::npos) {
        message += kNodeHint;
        message += '\n';
    }
    return message;
}

std::string size_limit_text(std::uint64_t largest) {
    constexpr std::uint64_t kMiB = 1048576;
    const std::uint64_t mib = std::min<std::uint64_t>(largest == 0 ? 1 : (largest + kMiB - 1) / kMiB, 1024);
    // scip-typescript reads "mb" as 10^6 bytes: round the mebibyte limit up in those units so
    // that no file within it is skipped.
    constexpr std::uint64_t kMB = 1000000;
    return fmt::format("{}mb", (mib * kMiB + kMB - 1) / kMB);
}

std::string derived_config_text(const fs::path& root, const std::set<std::string>& corpus) {
    common::Json files = common::Json::array();
    for (const auto& rel : corpus) files.push_back(path_text(root / rel));
    common::Json config = common::Json::object();
    // Bundler resolution finds what Node's rules refuse in a "type": "module" package (relative
    // imports without an extension, as most TypeScript sources write them) and still reads
    // CommonJS require calls.
    config["compilerOptions"] = common::Json{{"allowJs", true},          {"checkJs", false},
                                             {"module", "ESNext"},       {"moduleResolution", "Bundler"},
                                             {"target", "ES2022"},       {"jsx", "preserve"},
                                             {"noEmit", true}};
    config["files"] = std::move(files);
    return common::to_json_indent2(config) + "\n";
}

std::string extending_config_text(const fs::path& root, const fs::path& base, const std::set<std::string>& files) {
    common::Json listed = common::Json::array();
    for (const auto& rel : files) listed.push_back(path_text(root / rel));
    common::Json config = common::Json::object();
    // An absolute path: a relative one would resolve against the staging directory, and a bare
    // name would be looked up as a package.
    config["extends"] = path_text(base);
    config["files"] = std::move(listed);
    config["include"] = common::Json::array();
    return common::to_json_indent2(config) + "\n";
}

std::expected<ProjectConfig, std::string> project_config(const fs::path& root, const common::HeldDir& stage,
                                                        const std::set<std::string>& files, bool whole,
                                                        ConfigKind kind) {
    std::error_code ec;
    if (kind == ConfigKind::Existing) {
        fs::path own;
        for (const char* name : {"tsconfig.json", "jsconfig.json"}) {
            if (fs::is_regular_file(root / name, ec)) {
                own = root / name;
                break;
            }
        }
        if (!own.empty() && whole) return ProjectConfig{own, ConfigKind::Existing};
        // A link may lead anywhere: the run that leaves files out reads no configuration it names,
        // as before.
        if (!own.empty() && !fs::is_symlink(own, ec) && !ec) {
            constexpr const char* kName = "tq-extends.json";
            if (auto w = common::write_file_at(stage.fd(), kName, extending_config_text(root, own, files)); !w)
                return std::unexpected(
                    fmt::format("寫入 extends config 失敗（{}）：{}", path_text(stage.shown() / kName), w.error()));
            return ProjectConfig{stage.path() / kName, ConfigKind::Existing};
        }
    }
    constexpr const char* kName = "tq-tsconfig.json";
    if (auto w = common::write_file_at(stage.fd(), kName, derived_config_text(root, files)); !w)
        return std::unexpected(fmt::format("寫入 derived config 失敗（{}）：{}", path_text(stage.shown() / kName), w.error()));
    return ProjectConfig{stage.path() / kName, ConfigKind::Derived};
}

LegAnswer stage_typescript_leg(const fs::path& root, const common::HeldDir& stage, const fs::path& part,
                               const std::vector<fs::path>& producer_roots, const engine::SourceWalk* walk,
                               const std::set<std::string>& carried, known_calls::Store* calls) {
    ProcessIndexer runner;
    return stage_typescript_leg_with(runner, root, stage, part, producer_roots, walk, carried, calls);
}

LegAnswer stage_typescript_leg_with(IndexerRunner& runner, const fs::path& root, const common::HeldDir& stage,
                                    const fs::path& part, const std::vector<fs::path>& producer_roots,
                                    const engine::SourceWalk* walk, const std::set<std::string>& carried,
                                    known_calls::Store* calls) {
    std::expected<engine::SourceWalk, std::string> own;
    if (walk == nullptr) {
        own = engine::walk_sources(root.native());
        if (!own) return Failed{own.error()};
        walk = &*own;
    }
    auto collected = js_ts_corpus::js_ts_corpus_of(*walk);
    if (!collected) return Failed{collected.error()};
    std::vector<std::string> unnamed = js_ts_corpus::unnamed_js_ts(*walk);
    std::set<std::string>& corpus = *collected;
    if (corpus.empty()) return Skipped{std::move(unnamed), {}, {}};

    auto producer = common::resolve_tool("scip-typescript", node_tool_dirs(root, producer_roots),
                                        fmt::format("安裝：{}", kInstallPlace));
    if (!producer) return Failed{producer.error() + "\n"};
    // Asked beside the producer run; answered by the time the leg reports.
    const auto asked_version = version_memo::version_line(*producer, root);

    // The stage is the build's own, made by it before any leg runs.
    std::uint64_t largest = 0;
    for (const auto& rel : corpus) {
        struct stat st;
        if (::stat((root / rel).c_str(), &st) != 0)
            return Failed{fmt::format("stat {} 失敗：{}", rel, std::strerror(errno))};
        largest = std::max<std::uint64_t>(largest, static_cast<std::uint64_t>(st.st_size));
    }
    const std::string limit = size_limit_text(largest);
    const std::set<std::string> whole_corpus = corpus;
    std::set<std::string> listed;
    for (const auto& rel : carried)
        if (corpus.contains(rel)) listed.insert(rel);

    // Files left out of the run leave the repository's own options in force for the others.
    const bool whole_names = unnamed.empty();
    ConfigKind kind = ConfigKind::Existing;
    bool fell_back = false;  // a failing run sent the leg to the derived configuration

    // A producer that a signal ended says how it ended; the hint for a missing Node would only
    // mislead, as its dying words name Node's own frames.
    auto leg_message = [](RunFailure f) {
        return f.signaled ? std::move(f.message) : augment_node_hint(std::move(f.message));
    };
    auto trial_of = [&](std::expected<void, RunFailure> r) {
        if (r) return culprits::Trial{culprits::Trial::Passed, {}};
        const bool blames = r.error().blames_corpus;
        return culprits::Trial{blames ? culprits::Trial::Failed : culprits::Trial::Ended,
                               leg_message(std::move(r.error()))};
    };
    // Every run writes into a folder made for it alone, under a name nobody can guess, held from
    // its making on: the producer is handed the path of the held folder, so nothing planted at an
    // output's name, or put in place of the folder or the stage, is written through. The folder of
    // the last run that passed over the corpus, or a part of it, holds the leg's output; a run that
    // fails never touches it.
    std::optional<common::HeldDir> output;
    using Producing = std::function<std::expected<void, RunFailure>(const fs::path& out)>;
    auto fresh_run = [&](const Producing& produce, bool the_legs) -> std::expected<void, RunFailure> {
        auto dir = common::make_fresh_dir(stage, "run-");
        if (!dir) return std::unexpected(RunFailure{std::move(dir.error())});
        auto r = produce(dir->path() / "index.scip");
        if (the_legs && r) {
            if (output) common::remove_held(stage, output->name());
            output = std::move(*dir);
        } else {
            common::remove_held(stage, dir->name());
        }
        return r;
    };
    auto listing = [&](const std::set<std::string>& index, bool the_legs) {
        return trial_of(fresh_run(
            [&](const fs::path& out) { return run_listing(runner, *producer, root, stage, index, kind, out, limit); },
            the_legs));
    };

    culprits::Runs runs;
    // A file of the build's own, outside the repository's sources, listed alone with the options
    // of the other runs; its index is written aside and never read.
    std::optional<common::HeldDir> probe_dir;
    runs.probe = [&] {
        if (!probe_dir) {
            auto made = common::make_held_dir(stage.fd(), stage.shown(), "typescript-probe");
            if (!made) return culprits::Trial{culprits::Trial::Ended, std::move(made.error())};
            probe_dir = std::move(*made);
        }
        auto written = culprits::write_probe_file(probe_dir->path(), "probe.ts", kProbeSource);
        if (!written) return std::move(written.error());
        // Listed by the held folder's path, as the configuration beside it is handed over.
        const std::string file = path_text(*written);
        return trial_of(fresh_run(
            [&](const fs::path& out) { return run_listing(runner, *producer, root, *probe_dir, {file}, kind, out, limit); },
            false));
    };
    runs.first = [&](const std::set<std::string>& index) {
        const bool whole = whole_names && index.size() == whole_corpus.size();
        for (;;) {
            auto chosen = project_config(root, stage, index, whole, kind);
            if (!chosen) return culprits::Trial{culprits::Trial::Ended, std::move(chosen.error())};
            kind = chosen->kind;
            auto ran = fresh_run(
                [&](const fs::path& out) { return runner.run(*producer, root, chosen->path, out, limit); }, true);
            if (!ran && kind == ConfigKind::Existing && whole && ran.error().blames_corpus &&
                !ran.error().selects_nothing) {
                // The repository's configuration may select files beyond the governed corpus, and
                // one of those may be what the producer died on: the same options over the corpus
                // alone tell, and keep the repository's paths, baseUrl and the rest where they pass.
                if (auto own = project_config(root, stage, index, false, ConfigKind::Existing);
                    own && own->kind == ConfigKind::Existing &&
                    fresh_run([&](const fs::path& out) { return runner.run(*producer, root, own->path, out, limit); },
                              true))
                    ran = {};
            }
            if (!ran && kind == ConfigKind::Existing && ran.error().selects_nothing) {
                kind = ConfigKind::Derived;
                fell_back = true;
                continue;
            }
            // A run that fails over a file says "no files got indexed" too: when the repository's
            // own configuration, listing the files, indexes the probe, the search keeps to it.
            if (!ran && ran.error().blames_corpus && fell_back && kind == ConfigKind::Derived) {
                kind = ConfigKind::Existing;
                if (runs.probe().kind != culprits::Trial::Passed) kind = ConfigKind::Derived;
            }
            return trial_of(std::move(ran));
        }
    };
    runs.part = [&](const std::set<std::string>& index, const std::set<std::string>&) { return listing(index, true); };
    // The listed files are tried before the first run has chosen the configuration: where the
    // repository's selects nothing (one that does not parse), the derived one tries them, as it
    // would the first run.
    runs.alone = [&](const std::set<std::string>& files) {
        auto once = [&](ConfigKind as) {
            return fresh_run(
                [&](const fs::path& out) { return run_listing(runner, *producer, root, stage, files, as, out, limit); },
                false);
        };
        auto r = once(kind);
        if (!r && kind == ConfigKind::Existing && r.error().selects_nothing) r = once(ConfigKind::Derived);
        return trial_of(std::move(r));
    };
    runs.prefixes = {path_text(root) + "/"};

    culprits::Verdict verdict = culprits::settle(corpus, listed, runs);
    std::set<std::string> left_out;
    std::string left_out_note;
    for (int attempt = 0;; ++attempt) {
        if (attempt >= 2) return Failed{"scip-typescript 內部錯誤：fallback 迴圈未收斂"};
        if (!verdict.passed) {
            if (!verdict.to_confirm.empty()) verdict.to_confirm.insert(left_out.begin(), left_out.end());
            return Failed{std::move(verdict.failure), std::move(verdict.to_confirm)};
        }
        for (const auto& rel : verdict.left_out) corpus.erase(rel);
        left_out.insert(verdict.left_out.begin(), verdict.left_out.end());
        if (!left_out.empty()) {
            verdict.left_out = left_out;
            left_out_note = culprits::left_out_note("typescript", verdict);
        }
        if (verdict.everything_left_out) return Skipped{std::move(unnamed), std::move(left_out), std::move(left_out_note)};
        if (!output) return Failed{"scip-typescript 內部錯誤：通過的 run 未留下索引"};

        auto taken = build::take_run_index(stage, *output, "index.scip", "scip-typescript");
        output.reset();
        if (!taken) return Failed{std::move(taken.error())};
        scip::Index index = std::move(*taken);
        std::set<std::string> indexed;
        retain_documents(index, [&](const scip::Document& d) {
            std::string rel = js_ts_corpus::normalize_rel(d.relative_path());
            if (!corpus.contains(rel)) return false;
            indexed.insert(std::move(rel));
            return true;
        });
        {
            // The passes' work may be left once a stop has come.
            const common::AbandonOnStop passes;
            // The completion reads positions off tree-sitter, which counts LF lines only.
            git_lines::to_git_lines(index, root, git_lines::Breaks::TypeScript);
            if (common::work_abandoned()) return Failed{std::string(build::kStoppedInPasses)};
            ts_complete::complete(index, root, calls);
            if (common::work_abandoned()) return Failed{std::string(build::kStoppedInPasses)};
        }
        const std::size_t kept = static_cast<std::size_t>(index.documents_size());
        std::vector<std::string> missing;
        for (const auto& rel : corpus)
            if (!indexed.contains(rel)) missing.push_back(rel);
        std::string encoded;
        if (!index.SerializeToString(&encoded)) return Failed{fmt::format("SCIP 序列化失敗：{}", build::kEncodeError)};
        if (auto w = build::write_bytes(part, encoded); !w)
            return Failed{fmt::format("寫 {} 失敗：{}", path_text(part), w.error())};

        if (kind == ConfigKind::Existing) {
            if (kept > 0 && missing.empty()) break;
            // The derived configuration over what is left, searched as the first was: a file the
            // repository's configuration never selected may be one the producer cannot index.
            kind = ConfigKind::Derived;
            const std::size_t reruns = verdict.reruns;
            const auto elapsed = verdict.elapsed;
            const std::size_t listed_kept = verdict.listed_kept;
            verdict = culprits::settle(corpus, {}, runs);
            verdict.reruns += reruns;
            verdict.elapsed += elapsed;
            verdict.listed_kept += listed_kept;
            continue;
        }
        if (kept == 0)
            return Failed{fmt::format("scip-typescript derived config 索引 0 個 governed 文檔（語料 {} 檔）", corpus.size())};
        if (!missing.empty()) {
            std::vector<std::string> first(missing.begin(), missing.begin() + std::min<std::size_t>(3, missing.size()));
            return Failed{fmt::format("derived 語料集不符：indexed {} ≠ governed {}（例缺：{}）", kept, corpus.size(),
                                      fmt::join(first, "、"))};
        }
        break;
    }

    auto staged = common::read_unlinked_file(part);
    if (!staged) return Failed{fmt::format("讀 {} 失敗：{}", path_text(part), staged.error())};
    if (auto bounded = engine::check_index_bounds(*staged); !bounded)
        return Failed{fmt::format("staged partial 無法解析（{}）：{}", path_text(part), bounded.error())};
    scip::Index check;
    if (!check.ParseFromString(*staged))
        return Failed{fmt::format("staged partial 無法解析（{}）：{}", path_text(part), build::kDecodeError)};
    if (check.documents_size() == 0) return Failed{"staged partial 0 文檔"};
    for (const auto& d : check.documents())
        if (!corpus.contains(js_ts_corpus::normalize_rel(d.relative_path())))
            return Failed{fmt::format("staged partial 含非 governed 文檔：{}", d.relative_path())};
    return Staged{build::leg_version(asked_version, *producer), kind, static_cast<std::size_t>(check.documents_size()),
                  std::move(unnamed), std::move(left_out), std::move(left_out_note)};
}

}  // namespace tessary::ts_producer
