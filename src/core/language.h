#pragma once
// The language of a source file by extension, and the producer legs a user can name.

#include <filesystem>
#include <optional>
#include <string_view>

namespace tessary::language {

struct LanguageFace {
    enum Value { Python, Rust, JavaScript, TypeScript };
    Value value;

    constexpr LanguageFace(Value v) : value(v) {}
    constexpr bool operator==(const LanguageFace&) const = default;
    constexpr auto operator<=>(const LanguageFace&) const = default;

    static std::optional<LanguageFace> from_path(const std::filesystem::path& path);
    // "python", "rust", "javascript", "typescript"
    std::string_view name() const;
};

struct ProducerFamily {
    // Declaration order is the order of a sorted set of families.
    enum Value { Python, Rust, TypeScript };
    Value value;

    constexpr ProducerFamily(Value v) : value(v) {}
    constexpr bool operator==(const ProducerFamily&) const = default;
    constexpr auto operator<=>(const ProducerFamily&) const = default;

    static std::optional<ProducerFamily> parse_cli(std::string_view word);
    // "python", "rust", "typescript"
    std::string_view name() const;
};

}  // namespace tessary::language
