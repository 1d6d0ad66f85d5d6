// The option loop of scip_refs: its own reader with the shared parser's wording, then the
// cross-checks that settle which mode runs on which index.

#include <array>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "core/argparse.h"
#include "core/command_scope.h"
#include "pipeline/cli.h"

namespace tessary::cli {

namespace {

// parse_args matches full names and unique prefixes against this table: "--st" selects
// --stamp-meta, while "--c" fits both --callers and --closure and is refused as ambiguous. A name
// added here also needs a branch in the helpers below, whose last return takes whatever they do
// not name.
constexpr std::array<std::string_view, 9> kKnown = {"--index", "--repo",    "--stamp-meta", "--build-cache", "--help",
                                                    "--callers", "--closure", "--depth",      "--audit"};

bool takes_value(std::string_view name) { return name == "--index" || name == "--repo" || name == "--depth"; }

// The caller has already ruled out value-taking options and --help, so the last return stands for
// --build-cache. A new switch without its own line here would set build_cache.
bool& switch_of(ScipRefsArgs& a, std::string_view name) {
    if (name == "--audit") return a.audit;
    if (name == "--callers") return a.callers;
    if (name == "--closure") return a.closure;
    if (name == "--stamp-meta") return a.stamp_meta;
    return a.build_cache;
}

// Reached only for names that takes_value accepts, which leaves --depth for the last return.
std::optional<std::string>& value_of(ScipRefsArgs& a, std::string_view name) {
    if (name == "--index") return a.index;
    if (name == "--repo") return a.repo;
    return a.depth;
}

// A value-taking option refuses a following argument that looks like another option.
bool usable_as_value(const std::string& next) {
    // An empty string or a lone "-" counts as a value, and the early return keeps front() from
    // being called on an empty string.
    if (next.size() <= 1) return true;
    return next.front() != '-' || argparse::is_negative_numberish(next);
}

// Digits with an optional leading "+"; anything else (signs, blanks, overflow) is refused.
std::optional<std::uint64_t> parse_depth(std::string_view text) {
    std::string_view digits = text;
    // std::from_chars does not accept a leading "+", so it is dropped first: "+5" reads as 5, and
    // "+" alone is refused by the next check.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // Only digits get this far, so the error left to catch is overflow, as with
    // 99999999999999999999, which exceeds 64 bits.
    if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
    return v;
}

}  // namespace

ArgsOutcome parse_args(std::span<const std::string> args) {
    if (args.empty()) return ArgsError{"需提供子命令 scip_refs"};
    ScipRefsArgs a;
    bool positional_only = false;
    // args[0] is the subcommand name, so reading starts at 1.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto add_positional = [&]() -> std::optional<ArgsOutcome> {
            // The test is for presence, not for content: an empty query fills the slot too, and a
            // second positional after it is refused.
            if (a.query) return ArgsError{fmt::format("unrecognized arguments: {}", arg)};
            a.query = arg;
            return std::nullopt;
        };
        // Once "--" has been seen, even "--repo" or another "--" is taken as the query.
        if (positional_only) {
            if (auto e = add_positional()) return *e;
            continue;
        }
        if (arg == "--") {
            positional_only = true;
            continue;
        }
        if (arg == "-h" || arg == "--help") return ArgsHelp{};
        if (arg.size() <= 1) {
            if (auto e = add_positional()) return *e;
            continue;
        }
        if (!arg.starts_with("--")) {
            if (arg.front() == '-' && !argparse::is_negative_numberish(arg))
                return ArgsError{fmt::format("unrecognized arguments: {}", arg)};
            if (auto e = add_positional()) return *e;
            continue;
        }

        std::string_view body = std::string_view(arg).substr(2);
        std::string name = arg;
        std::optional<std::string> explicit_value;
        // The split is at the first "=", so "--index=a=b" gives the value "a=b" and "--index="
        // gives an empty one.
        if (auto eq = body.find('='); eq != std::string_view::npos) {
            name = "--" + std::string(body.substr(0, eq));
            explicit_value = std::string(body.substr(eq + 1));
        }
        std::string_view full;
        for (auto k : kKnown)
            if (k == name) full = k;
        // Prefixes are tried only when no full name matched. "--=x" leaves an empty stem, which
        // fits all nine names and is therefore ambiguous.
        if (full.empty()) {
            std::string_view stem = std::string_view(name).substr(2);
            int candidates = 0;
            for (auto k : kKnown) {
                if (k.substr(2).starts_with(stem)) {
                    full = k;
                    ++candidates;
                }
            }
            if (candidates == 0) return ArgsError{fmt::format("unrecognized arguments: {}", arg)};
            if (candidates > 1) return ArgsError{fmt::format("argument {}: ambiguous option", arg)};
        }

        // Catches abbreviated forms such as "--he", which the exact comparison near the top of the
        // loop lets through.
        if (full == "--help") return ArgsHelp{};
        if (!takes_value(full)) {
            if (explicit_value) return ArgsError{fmt::format("ignored explicit argument '{}'", *explicit_value)};
            switch_of(a, full) = true;
            continue;
        }
        // A value joined by "=" skips usable_as_value, so text that looks like an option can be
        // passed this way. When an option is repeated, the last value wins.
        if (explicit_value) {
            value_of(a, full) = *explicit_value;
            continue;
        }
        if (i + 1 >= args.size() || !usable_as_value(args[i + 1]))
            return ArgsError{fmt::format("argument {}: expected one argument", full)};
        value_of(a, full) = args[++i];
    }
    // Reached only when the whole line was read without a help request or an error.
    if (a.repo) common::note_command_repo(*a.repo);
    return a;
}

// Returns the text of the first broken rule, or nullopt when the combination is allowed. The order
// decides which message a line with several conflicts gets.
std::optional<std::string> cross_check(const ScipRefsArgs& a, std::uint64_t& depth) {
    const bool has_query = a.query.has_value();
    if (a.build_cache && (a.stamp_meta || a.audit || has_query || a.callers || a.closure))
        return "--build-cache 與 --stamp-meta/--audit/查詢互斥";
    if (a.stamp_meta && !a.build_cache) {
        if (a.audit || has_query || a.callers || a.closure) return "--stamp-meta 與 --audit/查詢互斥";
        if (!a.repo) return "--stamp-meta 需 --repo";
    }
    if (!a.stamp_meta && !a.build_cache) {
        if (has_query && a.audit) return "--audit 與查詢字串互斥";
        if (a.audit && !a.repo) return "--audit 需 --repo（graph_audit 目標）";
        if (a.callers && a.closure) return "--callers 與 --closure 互斥";
    }
    if (a.depth && !a.closure) return "--depth 僅伴 --closure 使用";
    depth = kDefaultDepth;
    if (a.depth) {
        auto v = parse_depth(*a.depth);
        // Text that is not a number and a number out of range share one message that quotes the
        // input: "0" and "10001" are refused, "1" and "10000" pass.
        if (!v || *v < 1 || *v > kMaxDepth) return fmt::format("--depth 需正整數（1-{}）：{}", kMaxDepth, *a.depth);
        depth = *v;
    }
    return std::nullopt;
}

}  // namespace tessary::cli
