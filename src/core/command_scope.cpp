#include "core/command_scope.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/common.h"

namespace tessary::common {

struct WarningCollector::Sink {
    std::mutex mutex;
    std::string text;
    bool open = true;

    // False when the collector no longer takes warnings.
    bool keep(std::string_view line) {
        std::lock_guard lock(mutex);
        if (!open) return false;
        text += line;
        if (!line.ends_with('\n')) text += '\n';
        return true;
    }
};

struct CommandState {
    std::mutex mutex;
    std::set<std::string, std::less<>> warned;
    std::vector<std::filesystem::path> repos;
    std::map<std::string, std::shared_future<VersionAnswer>, std::less<>> versions;
    std::set<std::string, std::less<>> starved;
    // Where its warnings go instead of standard error; fixed when the command begins.
    std::shared_ptr<WarningCollector::Sink> warnings;
};

namespace {

thread_local std::shared_ptr<CommandState> tl_command;
// The collector of the commands begun on this thread.
thread_local std::shared_ptr<WarningCollector::Sink> tl_collector;

}  // namespace

void begin_command() {
    tl_command = std::make_shared<CommandState>();
    tl_command->warnings = tl_collector;
}

WarningCollector::WarningCollector() : sink_(std::make_shared<Sink>()), previous_(std::move(tl_collector)) {
    tl_collector = sink_;
    begin_command();
}

WarningCollector::~WarningCollector() {
    // Warnings no answer took (the work ended by an exception) still reach standard error, and a
    // thread still at the command's work (a question left running) writes there from now on.
    const std::string left = take();
    if (!left.empty()) {
        std::fwrite(left.data(), 1, left.size(), stderr);
        std::fflush(stderr);
    }
    tl_collector = std::move(previous_);
}

std::string WarningCollector::take() {
    std::lock_guard lock(sink_->mutex);
    sink_->open = false;
    return std::move(sink_->text);
}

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
    if (!tl_command) begin_command();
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

void warn(std::string_view line) {
    std::shared_ptr<WarningCollector::Sink> sink = tl_command ? tl_command->warnings : tl_collector;
    if (sink && sink->keep(line)) return;
    std::string text(line);
    if (!text.ends_with('\n')) text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void warn_once(std::string_view line) {
    if (!tl_command) begin_command();
    {
        std::lock_guard lock(tl_command->mutex);
        if (tl_command->warned.contains(line)) return;
        tl_command->warned.emplace(line);
    }
    warn(line);
}

void note_starved_file(std::string_view path) {
    if (!tl_command) begin_command();
    std::lock_guard lock(tl_command->mutex);
    if (!tl_command->starved.contains(path)) tl_command->starved.emplace(path);
}

std::vector<std::string> take_starved_files() {
    if (!tl_command) return {};
    std::lock_guard lock(tl_command->mutex);
    std::vector<std::string> out(tl_command->starved.begin(), tl_command->starved.end());
    tl_command->starved.clear();
    return out;
}

std::shared_future<VersionAnswer> command_version_question(const std::string& key) {
    if (!tl_command) return {};
    std::lock_guard lock(tl_command->mutex);
    auto it = tl_command->versions.find(key);
    return it == tl_command->versions.end() ? std::shared_future<VersionAnswer>{} : it->second;
}

void note_command_version_question(const std::string& key, const std::shared_future<VersionAnswer>& asked) {
    if (!tl_command) return;
    std::lock_guard lock(tl_command->mutex);
    tl_command->versions.emplace(key, asked);
}

}  // namespace tessary::common
