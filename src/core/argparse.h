#pragma once
// The shared argument parser: a reduced set of Python argparse's rules and error wording.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessary::argparse {

struct OptionSpec {
    std::string_view long_name;                    // with its two dashes, e.g. "--repo"
    std::optional<std::string_view> value_name;    // present when the option takes one value
    std::optional<std::string_view> short_letter;  // one Unicode character (UTF-8), without the dash
};

struct ArgSpec {
    std::vector<OptionSpec> options;
    std::vector<std::string_view> positionals;  // all required
};

// Option values by long name: a flag maps to no value; an option not given has no entry.
using Options = std::map<std::string, std::optional<std::string>, std::less<>>;

struct Help {};
struct Error {
    std::string message;
};
struct Parsed {
    std::vector<std::string> positionals;
    Options options;

    bool has(std::string_view long_name) const { return options.find(long_name) != options.end(); }
    // The value of a value option that was given, else nothing.
    std::optional<std::string> value(std::string_view long_name) const;
};

using ParseOutcome = std::variant<Help, Error, Parsed>;

ParseOutcome parse(const ArgSpec& spec, std::span<const std::string> args);
bool is_negative_numberish(std::string_view text);
// A non-negative decimal with one optional leading "+", at most 2^64 - 1; nothing otherwise.
std::optional<std::uint64_t> parse_count(std::string_view text);
// The value of a value option, or "the following arguments are required: {}".
std::expected<std::string, std::string> required(const Options& options, std::string_view long_name);
std::filesystem::path repo_root(const Options& options);

}  // namespace tessary::argparse
