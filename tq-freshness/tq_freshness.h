#pragma once
// Warns when the running program is an installed copy that lags its source checkout.
//
// Install convention: programs are installed from a checkout with
//   scripts/install.sh <checkout>/src/<program>
// into "$TESSARY_INSTALL_ROOT/bin" (default ~/.local/bin). Each program's entry lives in its own
// folder under the checkout's "src/" folder, which is the folder whose changes count as a lag.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tq_freshness {

inline constexpr std::string_view kInstallRootVar = "TESSARY_INSTALL_ROOT";
inline constexpr std::string_view kInstallRootDefault = "~/.local";
inline constexpr std::string_view kPackagesFolder = "src/";

void stale_binary_warn(std::string_view program, std::string_view built_commit);
std::optional<std::string> staleness(std::string_view program, std::string_view built_commit,
                                     const std::filesystem::path& checkout);
std::filesystem::path expand_home(std::string_view path);
// The source checkout: $TQ_REPO as given, else ~/Github/tessary.
std::filesystem::path checkout();
// The install root that the convention above names for this environment.
std::filesystem::path install_root();

}  // namespace tq_freshness
