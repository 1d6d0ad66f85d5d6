/*
 * Turns the parameter record of a tool call into the argument list of a command-line entry, or
 * into an invalid-params refusal. Most builders begin with start, which checks the repository root
 * and lays down the fixed words and --repo, and then append what the record sets. Client text is
 * kept from being read as an option in one of three ways: behind "--", joined as "--name=value",
 * or as the token after an option that takes a value. Output folders named here are also compared
 * with the repository on disk before they are passed on.
 */
#include "mcp/tool_args.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/common.h"

namespace tessary::mcp_server {

namespace fs = std::filesystem;

namespace {

// A refusal may quote a folder as the file system names it.
std::unexpected<RpcError> refuse(std::string_view message) {
    return std::unexpected(RpcError{kInvalidParams, common::terminal_safe(message)});
}

// The list joined with "," for "--files"; a name holding a comma cannot travel that way.
std::expected<std::string, RpcError> join_files(const std::vector<std::string>& files) {
    std::string joined;
    for (std::size_t i = 0; i < files.size(); ++i) {
        // Without this, "a,b.cc" would arrive as the two names "a" and "b.cc".
        if (files[i].find(',') != std::string::npos)
            return refuse(fmt::format("files 元素含逗號（comma-join argv 編碼限制）：{}", files[i]));
        if (i) joined += ',';
        joined += files[i];
    }
    return joined;
}

// A repository root the entries read with the text as given; a relative one would resolve
// against the server's own working folder.
ArgsOrRefusal start(std::initializer_list<std::string_view> words, const std::string& repo_root) {
    // The check also lets --repo and the root travel as two tokens: a path that starts with "/"
    // cannot look like an option. With the words scip_refs and --audit and root "/r", the list is
    // scip_refs, --audit, --repo, /r.
    if (auto ok = require_absolute("repo_root", repo_root); !ok) return std::unexpected(ok.error());
    ArgList args(words.begin(), words.end());
    args.push_back("--repo");
    args.push_back(repo_root);
    return args;
}

// A folder the entry writes into (and, for tours, prunes) must lie in the repository itself;
// symbolic links are followed before the comparison.
std::expected<void, RpcError> require_inside_repo(const std::string& repo_root, const std::string& out_dir) {
    // Callers must have checked that repo_root is absolute, since canonical would resolve a
    // relative one against the working folder.
    if (auto ok = require_absolute("out_dir", out_dir); !ok) return ok;
    std::error_code ec;
    // canonical needs the path to exist, so a missing repository is refused here.
    const fs::path root = fs::canonical(repo_root, ec);
    if (ec) return refuse(fmt::format("repo_root 無法解析：{}（{}）", repo_root, ec.message()));
    // The weak form accepts a folder that does not exist yet: it resolves the part that exists and
    // normalizes the rest as text.
    const fs::path dir = fs::weakly_canonical(out_dir, ec);
    if (ec) return refuse(fmt::format("out_dir 無法解析：{}（{}）", out_dir, ec.message()));
    auto d = dir.begin();
    // Compared name by name, not as text: for root /a/repo, /a/repo/out passes, while /a/repo-old
    // fails at the second name and /a runs out of names. The root itself passes.
    for (auto r = root.begin(); r != root.end(); ++r, ++d)
        if (d == dir.end() || *r != *d) return refuse(fmt::format("out_dir 須位於 repo_root（{}）之內，收到：{}", root.string(), out_dir));
    return {};
}

// The value is unsigned, so its token cannot begin with "-".
void add_count(ArgList& args, std::string_view option, std::uint64_t value) {
    args.emplace_back(option);
    args.push_back(fmt::format("{}", value));
}

}  // namespace

// Looks at the text alone; whether the path exists is not asked.
std::expected<void, RpcError> require_absolute(std::string_view field, const std::string& path) {
    if (!path.starts_with('/')) return refuse(fmt::format("{} 須為絕對路徑，收到：{}", field, path));
    return {};
}

// A symbol follows "--" so that one spelled like an option (--stamp-meta, --build-cache) stays a
// query text.
ArgsOrRefusal refs_args(const RefsParams& p, bool callers) {
    auto args = callers ? start({"scip_refs", "--callers"}, p.repo_root) : start({"scip_refs"}, p.repo_root);
    if (!args) return args;
    args->push_back("--");
    args->push_back(p.symbol);
    return args;
}

ArgsOrRefusal closure_args(const ClosureParams& p) {
    auto args = start({"scip_refs", "--closure"}, p.repo_root);
    if (!args) return args;
    // Must come before "--", or the depth would be read as query text. When unset, no option is
    // passed and the entry decides.
    if (p.depth) add_count(*args, "--depth", *p.depth);
    args->push_back("--");
    args->push_back(p.symbol);
    return args;
}

ArgsOrRefusal audit_args(const AuditParams& p) { return start({"scip_refs", "--audit"}, p.repo_root); }

ArgsOrRefusal build_args(const BuildParams& p) {
    // Only these three words get through, so the value can travel as a token of its own.
    if (p.producer && *p.producer != "rust" && *p.producer != "python" && *p.producer != "typescript")
        return refuse(fmt::format("producer 須為 rust、python 或 typescript，收到：{}", *p.producer));
    auto args = start({"build"}, p.repo_root);
    if (!args) return args;
    if (p.producer) {
        args->push_back("--producer");
        args->push_back(*p.producer);
    }
    if (p.json.value_or(false)) args->push_back("--json");
    return args;
}

// start runs first because require_inside_repo relies on a checked root. Without out_dir no folder
// is checked or passed, and the entry picks its own.
ArgsOrRefusal snapshot_args(const SnapshotParams& p) {
    auto args = start({"snapshot"}, p.repo_root);
    if (!args) return args;
    if (p.out_dir)
        if (auto ok = require_inside_repo(p.repo_root, *p.out_dir); !ok) return std::unexpected(ok.error());
    // The joined form keeps a label that begins with "-" the option's value.
    if (p.label) args->push_back("--label=" + *p.label);
    if (p.out_dir) {
        args->push_back("--out-dir");
        args->push_back(*p.out_dir);
    }
    return args;
}

// Does not use start, because the two snapshots go as positionals ahead of --repo. They must be
// absolute but may lie outside the repository; only the output folder is held to it.
ArgsOrRefusal delta_tour_args(const DeltaTourParams& p) {
    if (auto ok = require_absolute("repo_root", p.repo_root); !ok) return std::unexpected(ok.error());
    if (auto ok = require_absolute("snapshot_a", p.snapshot_a); !ok) return std::unexpected(ok.error());
    if (auto ok = require_absolute("snapshot_b", p.snapshot_b); !ok) return std::unexpected(ok.error());
    // The entry prunes expired tours in its output folder, so the default is checked as well.
    const std::string out_dir = p.out_dir ? *p.out_dir : fmt::format("{}/.tours/delta", p.repo_root);
    // The folder is then passed even when it is the default, so the one checked here is the one
    // the entry is given: root "/r" gives /r/.tours/delta.
    if (auto ok = require_inside_repo(p.repo_root, out_dir); !ok) return std::unexpected(ok.error());
    ArgList args{"delta_tour", p.snapshot_a, p.snapshot_b, "--repo", p.repo_root, "--out-dir", out_dir};
    if (p.ep) args.push_back("--ep=" + *p.ep);
    if (p.task) args.push_back("--task=" + *p.task);
    return args;
}

ArgsOrRefusal project_args(const ProjectParams& p) {
    // The plan is checked before the root, so when both are relative the refusal names the plan.
    if (auto ok = require_absolute("plan", p.plan); !ok) return std::unexpected(ok.error());
    auto args = start({"project"}, p.repo_root);
    if (!args) return args;
    args->push_back("--plan");
    args->push_back(p.plan);
    if (p.json.value_or(false)) args->push_back("--json");
    return args;
}

// graph_query reads the token after a value option as its value whatever it looks like, and it
// takes no positional after the operation word, so record texts cannot become options there.
namespace {

ArgsOrRefusal gq_start(std::string_view op, const std::string& repo_root) { return start({"graph_query", op}, repo_root); }

// An empty list adds no option at all, rather than --files with an empty value.
std::expected<void, RpcError> add_files(ArgList& args, const std::vector<std::string>& files) {
    auto joined = join_files(files);
    if (!joined) return std::unexpected(joined.error());
    if (!files.empty()) {
        args.push_back("--files");
        args.push_back(std::move(*joined));
    }
    return {};
}

}  // namespace

ArgsOrRefusal impact_radius_args(const GqUnionParams& p) {
    auto args = gq_start("impact_radius", p.repo_root);
    if (!args) return args;
    if (auto ok = add_files(*args, p.files); !ok) return std::unexpected(ok.error());
    if (p.max_depth) add_count(*args, "--depth", *p.max_depth);
    return args;
}

// The operation word comes from the caller and goes in unchecked.
ArgsOrRefusal files_only_args(const GqFilesOnlyParams& p, std::string_view op) {
    auto args = gq_start(op, p.repo_root);
    if (!args) return args;
    if (auto ok = add_files(*args, p.files); !ok) return std::unexpected(ok.error());
    return args;
}

ArgsOrRefusal union_limit_args(const GqUnionLimitParams& p, std::string_view op) {
    auto args = gq_start(op, p.repo_root);
    if (!args) return args;
    // An unset limit is sent as 10, unlike the depth of impact_radius, which is left out when
    // unset.
    add_count(*args, "--limit", p.limit.value_or(10));
    return args;
}

ArgsOrRefusal communities_args(const GqCommunitiesParams& p) {
    if (p.algorithm && *p.algorithm != "directory" && *p.algorithm != "leiden")
        return refuse(fmt::format("algorithm 須為 directory|leiden，收到：{}", *p.algorithm));
    auto args = gq_start("communities", p.repo_root);
    if (!args) return args;
    // Anything other than "standard" is sent as minimal, without a refusal.
    if (p.detail_level != "standard") {
        args->push_back("--detail-level");
        args->push_back("minimal");
    }
    // An unset algorithm compares unequal, so like "directory" it adds no flag.
    if (p.algorithm == "leiden") args->push_back("--leiden");
    return args;
}

ArgsOrRefusal arch_overview_args(const GqArchOverviewParams& p) {
    if (p.detail_level && *p.detail_level != "minimal" && *p.detail_level != "standard")
        return refuse(fmt::format("detail_level 須為 minimal|standard，收到：{}", *p.detail_level));
    auto args = gq_start("arch_overview", p.repo_root);
    if (!args) return args;
    // The limit travels as --max-results here, not as --limit.
    if (p.limit) add_count(*args, "--max-results", *p.limit);
    // An unset optional is unequal to "standard", so leaving the level out asks for minimal.
    if (p.detail_level != "standard") {
        args->push_back("--detail-level");
        args->push_back("minimal");
    }
    return args;
}

ArgsOrRefusal flows_args(const GqDetailParams& p) {
    auto args = gq_start("flows", p.repo_root);
    if (!args) return args;
    // Beyond the root, the limit is all of the record that reaches the entry.
    if (p.limit) add_count(*args, "--limit", *p.limit);
    return args;
}

ArgsOrRefusal minimal_context_args(const GqTaskParams& p) {
    // Joined here only for its refusal, so a comma in a file name is reported ahead of a relative
    // root; add_files joins again for the list itself.
    auto joined = join_files(p.files);
    if (!joined) return std::unexpected(joined.error());
    auto args = gq_start("minimal_context", p.repo_root);
    if (!args) return args;
    if (!p.task.empty()) {
        args->push_back("--task");
        args->push_back(p.task);
    }
    if (auto ok = add_files(*args, p.files); !ok) return std::unexpected(ok.error());
    return args;
}

ArgsOrRefusal review_context_args(const GqFilesParams& p) {
    auto args = gq_start("review_context", p.repo_root);
    if (!args) return args;
    if (auto ok = add_files(*args, p.files); !ok) return std::unexpected(ok.error());
    // As in impact_radius, an unset depth is left to the entry.
    if (p.max_depth) add_count(*args, "--depth", *p.max_depth);
    return args;
}

ArgsOrRefusal search_args(const GqSearchParams& p) {
    auto args = gq_start("search", p.repo_root);
    if (!args) return args;
    // The query is sent even when empty, and an unset limit becomes 20.
    args->push_back("--query");
    args->push_back(p.query);
    add_count(*args, "--limit", p.limit.value_or(20));
    return args;
}

ArgsOrRefusal symbols_args(const GqDocumentSymbolsParams& p) {
    auto args = gq_start("symbols", p.repo_root);
    if (!args) return args;
    // This operation takes the file through --query, the option that search uses for its text.
    args->push_back("--query");
    args->push_back(p.file);
    return args;
}

}  // namespace tessary::mcp_server
