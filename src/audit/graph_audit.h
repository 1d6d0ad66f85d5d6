#pragma once
// Rust completeness audit of graph.db: every function and method that rust-analyzer lists for a
// source file must have as many nodes of that name in the graph. Definitions that the graph
// builder merged away (one type, one method name, several impl blocks) show up as missing items.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/sqlite.h"
#include "core/tool_output.h"

namespace tessary::graph_audit {

// Insertion-ordered counter of texts (every count >= 1).
struct OrderedCounter {
    std::vector<std::string> order;
    std::map<std::string, std::uint64_t, std::less<>> counts;

    void bump(std::string_view text);
    std::uint64_t total() const;
};

struct TimedOut {};
// The listing program ended unsuccessfully (non-zero status or a signal): its output is not trusted.
struct ListingFailed {
    std::string how;
};
// The listing could not be had at all; this ends the audit.
struct ListingError {
    std::string message;
};
using SymbolListing = std::variant<OrderedCounter, TimedOut, ListingFailed, ListingError>;

struct RiskEntry {
    std::filesystem::path file;
    std::string type;
    std::vector<std::string> overlap;  // sorted by bytes, at least one name
};

struct RiskScan {
    std::vector<RiskEntry> entries;
    // Files that could not be read, with the system's error text: their risk is unknown.
    std::vector<std::pair<std::filesystem::path, std::string>> unreadable;
};

struct MissingItem {
    std::string file;
    std::string symbol;
    std::uint64_t ra_count = 0;
    std::uint64_t db_count = 0;
};

struct AuditResult {
    std::vector<RiskEntry> risk_files;
    std::uint64_t audited_files = 0;
    std::uint64_t total_symbols = 0;
    std::vector<MissingItem> missing;
    std::vector<std::string> errors;    // texts without a line end
    std::vector<std::string> warnings;  // complete lines
};

struct NotApplicable {
    std::vector<std::string> names;
};
struct Partial {
    std::vector<std::string> names;
};
struct Full {};
struct CoverageError {
    std::string message;
};
using CoverageDecision = std::variant<NotApplicable, Partial, Full, CoverageError>;

inline constexpr std::string_view kEmptyGraph = "空 graph（無可查節點）";
inline constexpr std::string_view kNoRustAnalyzer = "rust-analyzer 不在 PATH——rustup component add rust-analyzer";
inline constexpr std::string_view kZeroSymbols = "全部檔案 rust-analyzer 符號數為 0——輸出格式漂移或環境錯誤";
inline constexpr std::chrono::milliseconds kListingLimit{60'000};

// The missing-graph text with every "{graph}" replaced by the graph path.
std::string missing_graph_message(const std::filesystem::path& graph);

std::optional<std::filesystem::path> which(const std::filesystem::path& root);
CoverageDecision coverage_decision(const std::filesystem::path& graph);

std::expected<std::vector<std::filesystem::path>, std::string> scan_files(std::string_view root);
// The files are read beneath `root`; one that a link leads out of it is unreadable.
RiskScan risk_scan(const std::vector<std::filesystem::path>& files, const std::filesystem::path& root);
OrderedCounter parse_ra_symbols(std::string_view output);
SymbolListing ra_symbols(const std::filesystem::path& root, const std::filesystem::path& file, const std::filesystem::path& program,
                         std::chrono::milliseconds limit = kListingLimit);
// Name → node count of the file's functions; a query the graph cannot answer is an error.
std::expected<std::map<std::string, std::uint64_t, std::less<>>, std::string> db_functions(
    common::Db& db, const std::filesystem::path& file);

using Lister = std::function<SymbolListing(const std::filesystem::path&)>;
std::expected<AuditResult, std::string> audit(std::string_view root, const std::filesystem::path& graph, bool all,
                                              const Lister& lister = {});

// The `graph_audit` subcommand.
ToolOutput run(const std::vector<std::string>& args);

}  // namespace tessary::graph_audit
