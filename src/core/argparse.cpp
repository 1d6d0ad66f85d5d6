/*
 * Walks the argument list once, left to right, and turns it into help, an error or a set of
 * options and positionals, guided by the caller's spec. Each argument goes to the handler for long
 * options, short options or positionals, and a handler either lets the walk go on or returns the
 * outcome that ends it. Help therefore wins only if no error comes before it. Missing positionals
 * are reported after the last argument. The free functions at the end read typed values out of the
 * result.
 */
#include "core/argparse.h"

#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "core/command_scope.h"
#include "core/fsutil.h"

namespace tessary::argparse {

namespace {

// Byte length of the UTF-8 character that starts with `lead`; a stray byte counts as one.
std::size_t utf8_char_len(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An empty stem matches too, so "--=x" is treated as a possible help option.
bool is_help_prefix(std::string_view stem) { return std::string_view("help").starts_with(stem); }

// Holds views of the spec and the arguments, so both must outlive the walk. `i` is shared: a
// handler that takes the next argument as its value moves it forward.
struct Walk {
    const ArgSpec& spec;
    std::span<const std::string> args;
    std::size_t i = 0;
    Parsed parsed;

    // Empty when the positional was taken, else the error that ends the walk.
    std::optional<ParseOutcome> add_positional(const std::string& arg) {
        if (parsed.positionals.size() >= spec.positionals.size())
            return Error{fmt::format("unrecognized arguments: {}", arg)};
        parsed.positionals.push_back(arg);
        return std::nullopt;
    }

    // The value of a value option taken from the next argument.
    std::optional<ParseOutcome> take_next_value(const OptionSpec& opt) {
        auto expected = [&] { return Error{fmt::format("argument {}: expected one argument", opt.long_name)}; };
        if (i + 1 >= args.size()) return expected();
        const std::string& next = args[i + 1];
        // A following word with a dash is taken for a forgotten value, except a lone "-" or
        // something like "-5". Other values with a leading dash need the inline form, "--repo=-x".
        if (!next.empty() && next.front() == '-' && next != "-" && !is_negative_numberish(next)) return expected();
        record(opt, next);
        ++i;
        return std::nullopt;
    }

    void record(const OptionSpec& opt, std::optional<std::string> value) {
        // A repeated option overwrites the earlier one. A flag is stored with no value, so its key
        // alone shows that it was given.
        parsed.options.insert_or_assign(std::string(opt.long_name), std::move(value));
    }

    std::optional<ParseOutcome> long_option(const std::string& arg) {
        std::string_view body = std::string_view(arg).substr(2);
        std::string key = arg;
        std::optional<std::string> inline_value;
        if (auto eq = body.find('='); eq != std::string_view::npos) {
            key = "--" + std::string(body.substr(0, eq));
            inline_value = std::string(body.substr(eq + 1));
        }
        if (key == "--help") return Help{};

        const OptionSpec* found = nullptr;
        for (const auto& opt : spec.options) {
            if (opt.long_name == key) {
                found = &opt;
                break;
            }
        }
        // An exact name was tried first, so a full name is never ambiguous with a longer one.
        // Otherwise a unique prefix is enough: "--di" finds "--direction". Help competes as well:
        // with "--hazard" in the spec, "--h" is ambiguous, "--ha" means hazard and "--he" gives
        // help.
        if (!found) {
            std::string_view stem = std::string_view(key).substr(2);
            std::vector<const OptionSpec*> candidates;
            for (const auto& opt : spec.options) {
                if (opt.long_name.size() >= 2 && opt.long_name.substr(2).starts_with(stem)) candidates.push_back(&opt);
            }
            bool help_prefix = is_help_prefix(stem);
            if (candidates.empty()) {
                if (help_prefix) return Help{};
                return Error{fmt::format("unrecognized arguments: {}", arg)};
            }
            if (candidates.size() > 1 || help_prefix) return Error{fmt::format("argument {}: ambiguous option", key)};
            found = candidates.front();
        }

        if (!found->value_name) {
            if (inline_value)
                return Error{fmt::format("argument {}: ignored explicit argument '{}'", found->long_name, *inline_value)};
            record(*found, std::nullopt);
            return std::nullopt;
        }
        if (inline_value) {
            record(*found, std::move(inline_value));
            return std::nullopt;
        }
        return take_next_value(*found);
    }

    std::optional<ParseOutcome> short_option(const std::string& arg) {
        // run() sends only arguments of at least two bytes here, so index 1 exists. The cap keeps
        // a character cut off at the end of the argument from reaching past it.
        std::size_t len = std::min(utf8_char_len(static_cast<unsigned char>(arg[1])), arg.size() - 1);
        std::string_view letter = std::string_view(arg).substr(1, len);
        std::string_view rest = std::string_view(arg).substr(1 + len);

        const OptionSpec* found = nullptr;
        for (const auto& opt : spec.options) {
            if (opt.short_letter && *opt.short_letter == letter) {
                found = &opt;
                break;
            }
        }
        if (!found) {
            // With no matching short option, "-5" is a positional value and not an unknown option.
            if (is_negative_numberish(arg)) return add_positional(arg);
            return Error{fmt::format("unrecognized arguments: {}", arg)};
        }
        if (!found->value_name) {
            if (!rest.empty())
                return Error{fmt::format("argument {}: ignored explicit argument '{}'", found->long_name, rest)};
            record(*found, std::nullopt);
            return std::nullopt;
        }
        if (!rest.empty()) {
            // "-n5" and "-n=5" give the same value; only the first equals sign is removed.
            if (rest.front() == '=') rest.remove_prefix(1);
            record(*found, std::string(rest));
            return std::nullopt;
        }
        return take_next_value(*found);
    }

    ParseOutcome run() {
        bool separated = false;
        for (i = 0; i < args.size(); ++i) {
            const std::string& arg = args[i];
            std::optional<ParseOutcome> stop;
            if (separated) {
                stop = add_positional(arg);
            } else if (arg == "--") {
                // Everything after this marker is positional, even "--json"; the marker itself is
                // not stored.
                separated = true;
            } else if (arg == "-h") {
                return Help{};
            } else if (arg.starts_with("--")) {
                stop = long_option(arg);
            } else if (arg.empty() || arg.front() != '-' || arg == "-") {
                stop = add_positional(arg);
            } else {
                stop = short_option(arg);
            }
            if (stop) return std::move(*stop);
        }
        if (parsed.positionals.size() < spec.positionals.size()) {
            std::string missing;
            for (std::size_t k = parsed.positionals.size(); k < spec.positionals.size(); ++k) {
                if (!missing.empty()) missing += ", ";
                missing += spec.positionals[k];
            }
            return Error{fmt::format("the following arguments are required: {}", missing)};
        }
        return std::move(parsed);
    }
};

}  // namespace

std::optional<std::string> Parsed::value(std::string_view long_name) const {
    auto it = options.find(long_name);
    if (it == options.end()) return std::nullopt;
    // Empty both for an option not given and for a flag given without a value, so this cannot tell
    // whether a flag is set.
    return it->second;
}

ParseOutcome parse(const ArgSpec& spec, std::span<const std::string> args) {
    Walk walk{spec, args, 0, {}};
    ParseOutcome outcome = walk.run();
    // The repository a command names is the one whose programs it must never start.
    if (const auto* parsed = std::get_if<Parsed>(&outcome))
        for (std::string_view name : {"--repo", "--repo-root"})
            if (auto repo = parsed->value(name); repo && !repo->empty()) common::note_command_repo(*repo);
    return outcome;
}

bool is_negative_numberish(std::string_view text) {
    // A space is enough, with or without a dash. The callers have checked for a leading dash
    // before asking, so text such as "-a b" passes as a value.
    if (text.find(' ') != std::string_view::npos) return true;
    if (text == "-") return true;
    if (text.size() >= 2 && text[0] == '-' && is_digit(text[1])) return true;
    if (text.size() >= 3 && text[0] == '-' && text[1] == '.' && is_digit(text[2])) return true;
    return false;
}

std::optional<std::uint64_t> parse_count(std::string_view text) {
    // One plus sign is allowed: "+5" gives 5, while "++5", "-5" and an empty text give nothing.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Catches numbers too large for 64 bits: 18446744073709551616 has only digits but is refused
    // instead of wrapping to 0.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

std::expected<std::string, std::string> required(const Options& options, std::string_view long_name) {
    auto it = options.find(long_name);
    // An option stored without a value counts as missing, but an empty text given as a value
    // passes.
    if (it == options.end() || !it->second)
        return std::unexpected(fmt::format("the following arguments are required: {}", long_name));
    return *it->second;
}

std::filesystem::path repo_root(const Options& options) {
    auto it = options.find(std::string_view("--repo"));
    if (it != options.end() && it->second) return common::resolve_repo_text(*it->second);
    return common::working_repo();
}

}  // namespace tessary::argparse
