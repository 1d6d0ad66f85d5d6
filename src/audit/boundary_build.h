#pragma once
// The PyO3 boundary sidecar: Rust items exposed to Python, the `.pyi` stubs that declare them,
// the join of the two and the per-commit SQLite file that records it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/profile.h"
#include "core/tool_output.h"

namespace tessary::boundary_build {

// ---- Rust side ----------------------------------------------------------------------------------

struct RsClass {
    std::string rs_path;
    std::string rust_name;
    std::string py_name;
    std::optional<std::string> module;
    std::uint32_t rs_line = 0;
};

struct RsMethod {
    std::string rs_path;
    std::string rust_type;
    std::string rust_name;
    std::string py_name;
    std::string method_kind;
    std::uint32_t rs_line = 0;
    bool explicit_name = false;
};

struct RsFunction {
    std::string rs_path;
    std::string rust_name;
    std::string py_name;
    std::optional<std::string> module;
    std::uint32_t rs_line = 0;
};

struct RustScan {
    std::vector<RsClass> classes;
    std::vector<RsMethod> methods;
    std::vector<RsFunction> functions;
};

// Line- and pattern-based; never fails (an unreadable file gives empty lists).
RustScan scan_rust_file(const std::filesystem::path& path, const std::filesystem::path& root);

struct AttrBlock {
    std::vector<std::string> texts;
    std::size_t next = 0;  // index of the first line after the block
};
AttrBlock collect_attrs(const std::vector<std::string_view>& lines, std::size_t start);
std::optional<std::string> attr_kind(std::string_view attr);
std::optional<std::string> attr_kv(std::string_view attr, std::string_view key);
bool word_re(std::string_view text, std::string_view word);
bool starts_word_re(std::string_view text, std::string_view prefix);
std::size_t impl_body_end(const std::vector<std::string_view>& lines, std::size_t start);
std::string screaming_snake(std::string_view name);
std::string crate_of(std::string_view path);

// ---- Stub side ----------------------------------------------------------------------------------

struct PyClass {
    std::string pyi_path;
    std::string name;
    std::uint32_t pyi_line = 0;
    std::map<std::string, std::uint32_t> methods;
    std::map<std::string, std::uint32_t> attributes;
};

struct PyFunction {
    std::string pyi_path;
    std::string name;
    std::uint32_t pyi_line = 0;
};

struct StubScan {
    std::vector<PyClass> classes;
    std::vector<PyFunction> functions;
};

std::expected<std::string, std::string> pyi_module(std::string_view path);
std::expected<StubScan, std::string> parse_pyi(const std::filesystem::path& stub, const std::filesystem::path& root);

// ---- Join and sidecar ---------------------------------------------------------------------------

struct Edge {
    std::string level;
    std::string py_symbol;
    std::string pyi_path;
    std::int64_t pyi_line = 0;
    std::string rs_symbol;
    std::string rs_path;
    std::int64_t rs_line = 0;
    std::string match_kind;
    std::optional<std::string> method_kind;
};

struct BoundaryStats {
    std::int64_t class_total = 0;
    std::int64_t class_matched = 0;
    std::int64_t rs_only_classes = 0;
    std::int64_t pyi_only_classes = 0;
    std::int64_t method_total = 0;
    std::int64_t method_matched = 0;
    std::map<std::string, std::int64_t> rs_only_methods;  // by method kind
    std::int64_t function_total = 0;
    std::int64_t function_matched = 0;
};

struct CoverageSummary {
    std::int64_t class_matched = 0;
    std::int64_t class_total = 0;
    double class_pct = 0.0;
    std::int64_t method_matched = 0;
    std::int64_t method_total = 0;
    double method_pct = 0.0;
    std::int64_t function_matched = 0;
    std::int64_t function_total = 0;
    double function_pct = 0.0;
};

struct KnownGaps {
    std::int64_t pyi_only_class_custom_data_macro_est = 0;
    std::int64_t rs_only_class_declared_not_stubbed = 0;
    std::int64_t rs_only_method_field_property = 0;
    std::int64_t rs_only_method_getter_empty_stub_est = 0;
    std::int64_t rs_only_method_variant_residual = 0;
};

using StubClasses = std::vector<std::pair<std::string, PyClass>>;        // (module, class)
using StubFunctions = std::vector<std::pair<std::string, PyFunction>>;  // (module, function)

struct BoundaryJoin {
    std::vector<Edge> edges;
    BoundaryStats stats;
};

BoundaryJoin build_boundary(const RustScan& rust, const StubClasses& stub_classes, const StubFunctions& stub_functions);

// One decimal, ties to the even digit; 0.0 when `total` is 0.
double coverage_pct(std::int64_t matched, std::int64_t total);
CoverageSummary coverage_summary(const BoundaryStats& stats);
KnownGaps known_gaps(const BoundaryStats& stats);
std::string coverage_json(const CoverageSummary& c);
std::string gaps_json(const KnownGaps& g);
// A record missing a key or holding a non-number is all zeros.
CoverageSummary parse_coverage(std::string_view json_text);
KnownGaps parse_gaps(std::string_view json_text);

// Written to a temporary beside the final name and renamed into place, so a failed write never
// replaces the good sidecar of that commit.
std::expected<std::filesystem::path, std::string> write_sidecar(const std::filesystem::path& root,
                                                               const std::string& commit,
                                                               const std::vector<Edge>& edges,
                                                               const BoundaryStats& stats,
                                                               const std::filesystem::path& out_dir);

// ---- Command ------------------------------------------------------------------------------------

// The repository root is taken literally; only `glob` carries pattern meaning.
std::vector<std::filesystem::path> glob_repo(const std::filesystem::path& root, std::string_view glob);
// True for a glob relative to the repository that never climbs out of it with "..".
bool glob_inside(std::string_view glob);
// A scan-root glob as the walk below `root` takes it: a relative glob without "..", or an
// absolute one that begins with the root (as given or resolved, or through a link to it) made
// relative; otherwise the refusal, which says whether the glob climbs with ".." or lies outside.
std::expected<std::string, std::string> repo_glob(const std::filesystem::path& root, std::string_view glob);
// The root joined with the glob's leading segments that hold no wildcard (an absolute glob's own
// leading segments).
std::filesystem::path glob_base(const std::filesystem::path& root, std::string_view glob);

// Every distinct scan root walks the tree once, so a profile may name at most this many.
inline constexpr std::size_t kMaxScanRoots = 256;

// The profile's scan roots as every scan uses them: each distinct (path, pyi) pair once, in file
// order, globs as written. A glob that `repo_glob` refuses is refused, and so are more than
// kMaxScanRoots distinct entries; the graph audit and the sidecar build refuse alike.
std::expected<std::vector<profile::ScanRoot>, std::string> checked_scan_roots(
    const std::filesystem::path& root, const std::vector<profile::ScanRoot>& roots);

std::expected<std::filesystem::path, std::string> default_out_dir(std::string_view repo);
std::expected<std::filesystem::path, std::string> build_sidecar(std::string_view repo,
                                                                const std::filesystem::path& out_dir);
ToolOutput run(const std::vector<std::string>& args);

}  // namespace tessary::boundary_build
