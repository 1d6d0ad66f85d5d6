// The six dynamic-dispatch detectors, the full (searching) and resident rule sets, and the gate
// warning for a symbol that looks unused.

#include "audit/hazard.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace tessary::hazard {

namespace {

// Upper limit on the lines quoted in one finding; the counts are taken from the full result and
// are not cut.
constexpr std::size_t kEvidence = 5;

// Fills from `a` first and then from `b`, up to the limit: three prod and four test lines give the
// three prod lines and the first two test lines.
std::vector<std::string> first_lines(const std::vector<std::string>& a, const std::vector<std::string>& b = {}) {
    std::vector<std::string> out;
    for (const auto* list : {&a, &b})
        for (const auto& line : *list) {
            if (out.size() == kEvidence) return out;
            out.push_back(line);
        }
    return out;
}

// Search lines begin with their path, so a prefix test is enough to remove hits in the symbol's
// own file. When that file is unknown, the lines stay as they are.
void drop_own_file(std::vector<std::string>& lines, const SymbolFacts& facts) {
    if (!facts.file) return;
    std::erase_if(lines, [&](const std::string& line) { return line.starts_with(*facts.file); });
}

struct Split {
    ClassifiedLines lines;
    std::uint64_t prod = 0, test = 0;
};

// The counts are copied from the list sizes at once, so the summary, the detail and the total of a
// finding come from the same classification.
Split split(const std::vector<std::string>& lines, const profile::Profile* profile) {
    Split s{classify_rg_lines(lines, profile)};
    s.prod = s.lines.prod.size();
    s.test = s.lines.test.size();
    return s;
}

HazardFinding counted(std::string kind, std::string summary, std::vector<std::string> evidence, const Split& s) {
    return HazardFinding{std::move(kind), std::move(summary), std::move(evidence), {{"prod", s.prod}, {"test", s.test}},
                         s.prod + s.test};
}

// Shows at most three values and marks the rest: five values print as 'a', 'b', 'c' 等, while
// exactly three carry no mark.
std::string quoted_list(const std::vector<std::string>& values) {
    std::string out;
    for (std::size_t i = 0; i < values.size() && i < 3; ++i) {
        if (i) out += ", ";
        out += fmt::format("'{}'", values[i]);
    }
    if (values.size() >= 4) out += " 等";
    return out;
}

}  // namespace

// Looks for the enum's values as quoted text, since code that uses the string never names the
// class. No values means no search, as rg would have no pattern. Hits found only in tests still
// make a finding, but with no evidence lines, because just the prod lines are quoted.
Detected detect_strentenum_string_dispatch(const SymbolFacts& facts, const RgRunner& rg, const profile::Profile* profile) {
    if (!facts.is_strenum || facts.string_values.empty()) return std::nullopt;
    // -F takes the patterns literally, so the values need no escaping, and one -e per value covers
    // them all in a single search. A value red is searched as "red" with its quotes, which keeps
    // it from matching inside longer words.
    std::vector<std::string> args{"-F"};
    for (const auto& v : facts.string_values) {
        args.push_back("-e");
        args.push_back("\"" + v + "\"");
    }
    auto lines = rg(args);
    if (!lines) return std::unexpected(lines.error());
    drop_own_file(*lines, facts);
    if (lines->empty()) return std::nullopt;
    const Split s = split(*lines, profile);
    return counted("strentenum-string-dispatch",
                   fmt::format("StrEnum member 字串值 literal 消費 {} 處 prod + {} 處 test（YAML/config/dict key——靜態 callers 圖外）",
                               s.prod, s.test),
                   first_lines(s.lines.prod), s);
}

Detected detect_getattr_dispatch(const SymbolFacts& facts, const RgRunner& rg, const profile::Profile* profile) {
    // The pattern ends at the closing quote, so getattr(obj, "run") and getattr(self.x, 'run',
    // None) both match. The object has to be a plain or dotted name; a call such as
    // getattr(make(), "run") does not match. fmt::format reads this string, so a literal brace
    // added to it would have to be doubled.
    auto lines = rg({fmt::format("getattr\\(\\s*[A-Za-z_][A-Za-z0-9_.]*\\s*,\\s*[\"']{}[\"']", rg_escape(facts.name))});
    if (!lines) return std::unexpected(lines.error());
    drop_own_file(*lines, facts);
    if (lines->empty()) return std::nullopt;
    const Split s = split(*lines, profile);
    return counted("getattr-string-dispatch",
                   fmt::format("getattr(<obj>, \"{}\") 動態取得 {} prod + {} test 處", facts.name, s.prod, s.test),
                   first_lines(s.lines.prod, s.lines.test), s);
}

// Needs no search: a symbol is taken as registered when its file lies under the registry's prefix
// and its name ends in the registry's suffix. The first registry that fits decides, so their order
// in the profile matters. The count is fixed at 1 and marks membership, not a number of uses.
std::optional<HazardFinding> detect_registry_auto_discovery(const SymbolFacts& facts,
                                                            const std::vector<profile::HazardRegistry>& registries) {
    if (!facts.found || !facts.file || registries.empty()) return std::nullopt;
    for (const auto& r : registries) {
        if (!facts.file->starts_with(r.package_prefix) || !facts.name.ends_with(r.suffix)) continue;
        HazardFinding f;
        f.kind = "registry-auto-discovery";
        f.summary = fmt::format(
            "經 {}() 註冊到 {}——callers 邊不含 registry 字串 spec_name dispatch 點；「0 callers 可刪」判斷對 registry 成員恆為誤導",
            r.register_fn, r.registry);
        if (!r.evidence.empty()) f.evidence.push_back(r.evidence);
        f.count = 1;
        return f;
    }
    return std::nullopt;
}

// Finds uses as a type, which leave no inheritance edge: "x: Reader", "-> Reader" and
// "isinstance(x, Reader". The closing \b keeps Reader from matching ReaderPool. Hits in the
// defining file are kept here, unlike in the getattr and enum detectors.
Detected detect_protocol_duck_typing(const SymbolFacts& facts, const RgRunner& rg, const profile::Profile* profile) {
    if (!facts.is_protocol) return std::nullopt;
    auto lines = rg({fmt::format("(?::\\s*|->\\s*|isinstance\\([^,]*,\\s*){}\\b", rg_escape(facts.name))});
    if (!lines) return std::unexpected(lines.error());
    if (lines->empty()) return std::nullopt;
    const Split s = split(*lines, profile);
    return counted("protocol-duck-typing",
                   fmt::format("Protocol 型別標註/檢查 {} prod + {} test 處——實作類消費不經繼承邊（structural typing）", s.prod,
                               s.test),
                   first_lines(s.lines.prod), s);
}

// Searches by module, not by symbol name, so all symbols of a module give the same result. Without
// a known module there is nothing to look for.
Detected detect_importlib_lazy_load(const SymbolFacts& facts, const RgRunner& rg, const profile::Profile* profile) {
    if (!facts.module) return std::nullopt;
    auto lines = rg({fmt::format("import_module\\(\\s*[\"']{}[\"']", rg_escape(*facts.module))});
    if (!lines) return std::unexpected(lines.error());
    if (lines->empty()) return std::nullopt;
    const Split s = split(*lines, profile);
    return counted("importlib-lazy-load", fmt::format("import_module(\"{}\") literal 引用——模組邊經字串", *facts.module),
                   first_lines(s.lines.prod, s.lines.test), s);
}

Detected detect_static_edge_gap(const SymbolFacts& facts, const std::set<std::string>* caller_files, const RgRunner& rg,
                                const std::optional<std::string>& method) {
    if (!caller_files) return std::nullopt;
    // With a method the search is for ".name(", a call on some object; otherwise for the bare name
    // followed by a parenthesis, where \b stops load( from matching reload(.
    const std::string pattern = method ? fmt::format("\\.{}\\(", rg_escape(*method))
                                       : fmt::format("\\b{}\\(", rg_escape(facts.name));
    const std::string label = method ? "." + *method : facts.name;
    auto lines = rg({pattern});
    if (!lines) return std::unexpected(lines.error());
    drop_own_file(*lines, facts);
    std::set<std::string> rg_files;
    // Several hits in one file collapse to one path, as the comparison is by file and not by call
    // site.
    for (const auto& line : *lines) rg_files.emplace(line_path(line));
    std::vector<std::string> missing;
    // set_difference needs both ranges sorted alike, which std::set provides. Paths are compared
    // as text, so callers must be spelled the way rg prints them.
    std::set_difference(rg_files.begin(), rg_files.end(), caller_files->begin(), caller_files->end(),
                        std::back_inserter(missing));
    if (missing.empty()) return std::nullopt;
    // Here a test file is known by the "tests/" prefix alone; the profile's classification is not
    // used.
    const auto test = static_cast<std::uint64_t>(
        std::count_if(missing.begin(), missing.end(), [](const std::string& p) { return p.starts_with("tests/"); }));
    const std::uint64_t prod = missing.size() - test;
    HazardFinding f;
    f.kind = "static-edge-gap";
    f.summary = fmt::format("{} 呼叫檔 {} 個不在 QGX callers（prod {} / test {}）——rg 可見但靜態圖漏邊", label,
                            missing.size(), prod, test);
    f.evidence = first_lines(missing);
    f.detail = {{"rg_files", rg_files.size()}, {"qgx_files", caller_files->size()}, {"missing_prod", prod}, {"missing_test", test}};
    f.count = missing.size();
    return f;
}

// Runs the detectors in a fixed order, which is also the order of the result. The first failed
// search ends the run and drops the findings collected so far, so a caller never takes a partial
// list for a complete one.
std::expected<std::vector<HazardFinding>, std::string> full_findings(
    const SymbolFacts& facts, const std::vector<profile::HazardRegistry>& registries, const RgRunner& rg,
    const std::set<std::string>* caller_files, const profile::Profile* profile, const std::optional<std::string>& method) {
    std::vector<HazardFinding> out;
    // Separates the three outcomes of a detector: an error is passed on, no finding is skipped,
    // and a finding is moved into the list.
    const auto take = [&](Detected d) -> std::expected<void, std::string> {
        if (!d) return std::unexpected(d.error());
        if (*d) out.push_back(std::move(**d));
        return {};
    };
    if (auto r = take(detect_strentenum_string_dispatch(facts, rg, profile)); !r) return std::unexpected(r.error());
    if (auto r = take(detect_getattr_dispatch(facts, rg, profile)); !r) return std::unexpected(r.error());
    if (auto f = detect_registry_auto_discovery(facts, registries)) out.push_back(std::move(*f));
    if (auto r = take(detect_protocol_duck_typing(facts, rg, profile)); !r) return std::unexpected(r.error());
    if (auto r = take(detect_importlib_lazy_load(facts, rg, profile)); !r) return std::unexpected(r.error());
    if (auto r = take(detect_static_edge_gap(facts, caller_files, rg, method)); !r) return std::unexpected(r.error());
    return out;
}

// Uses only the symbol's facts and the registries, so it starts no search. The enum and protocol
// findings therefore carry count 0 and no evidence, which means "not measured", not "no uses". The
// getattr, importlib and edge-gap kinds cannot appear here, as they depend on a search.
std::vector<HazardFinding> resident_findings(const SymbolFacts& facts,
                                             const std::vector<profile::HazardRegistry>& registries) {
    std::vector<HazardFinding> out;
    if (facts.is_strenum && !facts.string_values.empty())
        out.push_back({"strentenum-string-dispatch",
                       fmt::format("StrEnum class（{}）——member 字串值 literal 消費在靜態 callers 圖外",
                                   quoted_list(facts.string_values)),
                       {}, {}, 0});
    if (auto f = detect_registry_auto_discovery(facts, registries)) out.push_back(std::move(*f));
    if (facts.is_protocol)
        out.push_back({"protocol-duck-typing", "Protocol subclass——實作類消費不經繼承邊（structural typing）", {}, {}, 0});
    return out;
}

// Warns only when few callers and at least one hazard come together, the case where deleting the
// symbol looks right but may not be. The threshold is inclusive: with 2, a symbol with two prod
// callers still warns and one with three does not. The text has no line end.
std::optional<std::string> hazard_gate_warning(std::uint64_t prod_total, const std::vector<HazardFinding>& findings,
                                               std::uint64_t threshold) {
    if (findings.empty() || prod_total > threshold) return std::nullopt;
    std::string kinds;
    for (const auto& f : findings) {
        if (!kinds.empty()) kinds += "、";
        kinds += f.kind;
    }
    return fmt::format("[WARN] 靜態 prod callers 僅 {} 但命中 {} 類 dynamic hazard（{}）——「無引用可刪」判斷需先查 hazard 明細",
                       prod_total, findings.size(), kinds);
}

}  // namespace tessary::hazard
