#include "core/command_scope.h"

#include <cstdio>
#include <mutex>
#include <set>
#include <string>

#include "core/common.h"

namespace tessary::common {

struct CommandState {
    std::mutex mutex;
    std::set<std::string, std::less<>> warned;
    std::vector<std::filesystem::path> repos;
};

namespace {

thread_local std::shared_ptr<CommandState> tl_command;

}  // namespace

void begin_command() { tl_command = std::make_shared<CommandState>(); }

std::shared_ptr<CommandState> current_command() { return tl_command; }

JoinCommand::JoinCommand(std::shared_ptr<CommandState> command) : previous_(std::move(tl_command)) {
    tl_command = std::move(command);
}
JoinCommand::~JoinCommand() { tl_command = std::move(previous_); }

void note_command_repo(const std::filesystem::path& root) {
    if (root.empty()) return;
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(root, ec);
    std::filesystem::path resolved = resolve(ec ? root : absolute);
    if (!tl_command) tl_command = std::make_shared<CommandState>();
    std::lock_guard lock(tl_command->mutex);
    for (const auto& r : tl_command->repos)
        if (r == resolved) return;
    tl_command->repos.push_back(std::move(resolved));
}

std::filesystem::path working_repo(bool enclosing) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) {
        note_command_repo(".");
        return ".";
    }
    note_command_repo(cwd);
    if (enclosing) {
        // As git looks for its checkout: up from the working directory to the first ".git".
        for (fs::path dir = cwd;; dir = dir.parent_path()) {
            std::error_code probe;
            if (fs::exists(fs::symlink_status(dir / ".git", probe))) {
                note_command_repo(dir);
                break;
            }
            if (dir == dir.parent_path()) break;
        }
    }
    return cwd;
}

std::vector<std::filesystem::path> command_repos() {
    if (!tl_command) return {};
    std::lock_guard lock(tl_command->mutex);
    return tl_command->repos;
}

void warn_once(std::string_view line) {
    if (!tl_command) tl_command = std::make_shared<CommandState>();
    std::lock_guard lock(tl_command->mutex);
    if (tl_command->warned.contains(line)) return;
    tl_command->warned.emplace(line);
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace tessary::common
