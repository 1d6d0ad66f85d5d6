#pragma once
// The optional repository profile `.tessary.toml`.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace toml {
inline namespace v3 {
class node;
}
}  // namespace toml

namespace tessary::profile {

struct ModuleRule {
    std::string prefix;
    std::int64_t depth = 1;
};

struct ScanRoot {
    std::string path;
    std::string pyi;
};

struct HazardRegistry {
    std::string package_prefix;
    std::string suffix;
    std::string register_fn;
    std::string registry;
    std::string evidence;
};

struct Profile {
    std::vector<ModuleRule> modules;
    std::vector<std::string> exclude{".venv/"};
    std::vector<ScanRoot> scan_roots;
    std::vector<HazardRegistry> hazard_registries;
};

// No file: no profile. A file that does not validate: the first failure's message.
std::expected<std::optional<Profile>, std::string> load_profile(const std::filesystem::path& root);

bool is_excluded(std::string_view rel_path, const Profile* profile);
std::vector<std::pair<std::string, std::string>> effective_excludes(const Profile* profile);
std::string module_of(std::string_view rel_path, const Profile* profile);
// An RE2 pattern text. Thousands of module rules can make it too large to compile: check ok().
std::string claims_regex(const Profile* profile);

std::string py_repr(const toml::node& value);
std::string schema_msg(std::string_view profile_path, std::string_view detail);

}  // namespace tessary::profile
