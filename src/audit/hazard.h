#pragma once
// Dynamic-dispatch hazards of a Python symbol: facts about its class (from graph.db and its
// source), the rg searches that look for string dispatch, and the detectors built on them.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/profile.h"
#include "core/sqlite.h"

namespace tessary::hazard {

struct SymbolFacts {
    std::string name;
    std::vector<std::string> bases;
    std::vector<std::string> string_values;
    std::optional<std::string> file;
    std::optional<std::string> module;
    std::optional<std::string> kind;
    bool found = false;
    bool is_strenum = false;
    bool is_protocol = false;
};

struct HazardFinding {
    std::string kind;
    std::string summary;
    std::vector<std::string> evidence;
    std::vector<std::pair<std::string, std::uint64_t>> detail;
    std::uint64_t count = 0;
};

// Arguments between rg's fixed options and its path; answers the output lines.
using RgRunner = std::function<std::expected<std::vector<std::string>, std::string>(const std::vector<std::string>&)>;

struct ClassifiedLines {
    std::vector<std::string> prod;
    std::vector<std::string> test;
    std::vector<std::string> excluded;
};

// The tail of a typed symbol: the second "::" piece, else the whole symbol.
std::string_view symbol_tail(std::string_view symbol);
std::optional<std::string> method_name(std::string_view symbol);

// A node of graph.db as the symbol resolution reads it.
struct NodeMatch {
    std::string symbol;
    std::string qname;
    std::string file_path;
    std::string kind;
};

// The nodes a typed "Class.method" (or "<file>::Class.method") names in a graph whose nodes carry
// no parent name: those named by the method whose own symbol holds the class among its
// descriptors, in the file before "::" when one is given (relative to the repository or
// absolute). A tail without "." names none.
std::expected<std::vector<NodeMatch>, std::string> descriptor_nodes(common::Db& db, std::string_view symbol,
                                                                   std::string_view repo);

std::expected<SymbolFacts, std::string> symbol_facts(std::string_view symbol, std::string_view repo,
                                                     const profile::Profile* profile);
SymbolFacts parse_symbol_facts(std::string_view source, std::string_view class_name);
std::optional<std::string> fs_resolve_class_file(std::string_view class_name, std::string_view repo,
                                                 const profile::Profile* profile);

// Escapes exactly the characters rg's regex syntax treats as special: it refuses escapes of
// anything else (e.g. "\_").
std::string rg_escape(std::string_view text);
// rg's stdout as lines: "./" dropped, blank lines dropped, the rest untrimmed.
std::vector<std::string> rg_output_lines(std::string_view out);
std::string_view line_path(std::string_view line);

RgRunner make_rg_runner(const std::filesystem::path& root);
ClassifiedLines classify_rg_lines(const std::vector<std::string>& lines, const profile::Profile* profile);

using Detected = std::expected<std::optional<HazardFinding>, std::string>;

Detected detect_strentenum_string_dispatch(const SymbolFacts& facts, const RgRunner& rg, const profile::Profile* profile);
Detected detect_getattr_dispatch(const SymbolFacts& facts, const RgRunner& rg, const profile::Profile* profile);
Detected detect_protocol_duck_typing(const SymbolFacts& facts, const RgRunner& rg, const profile::Profile* profile);
Detected detect_importlib_lazy_load(const SymbolFacts& facts, const RgRunner& rg, const profile::Profile* profile);
std::optional<HazardFinding> detect_registry_auto_discovery(const SymbolFacts& facts,
                                                            const std::vector<profile::HazardRegistry>& registries);
Detected detect_static_edge_gap(const SymbolFacts& facts, const std::set<std::string>* caller_files, const RgRunner& rg,
                                const std::optional<std::string>& method);

std::expected<std::vector<HazardFinding>, std::string> full_findings(
    const SymbolFacts& facts, const std::vector<profile::HazardRegistry>& registries, const RgRunner& rg,
    const std::set<std::string>* caller_files, const profile::Profile* profile, const std::optional<std::string>& method);
std::vector<HazardFinding> resident_findings(const SymbolFacts& facts,
                                             const std::vector<profile::HazardRegistry>& registries);

inline constexpr std::uint64_t RG_TRIGGER_PROD = 2;

std::optional<std::string> hazard_gate_warning(std::uint64_t prod_total, const std::vector<HazardFinding>& findings,
                                               std::uint64_t threshold = RG_TRIGGER_PROD);

}  // namespace tessary::hazard
