/*
 * Holds what one command accumulates (warnings, notes, repositories, version questions) in a
 * shared block that the thread reaches through a thread-local pointer. Threads that help with the
 * work join the same block, so access to its fields goes through its mutex. Notes said once per
 * process also pass through a process-wide record: noted when first met, held by the command whose
 * report took them, said once that report is answered. A build runs in that order: open
 * BuildNotes, say notes, take them, report them; closing the scope warns about what remains. The
 * two locks are taken one after the other, never nested.
 */
#include "core/command_scope.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/common.h"

namespace tessary::common {

struct CommandState {
    std::mutex mutex;
    std::set<std::string, std::less<>> warned;
    std::vector<std::filesystem::path> repos;
    // Holds the future rather than the answer, so a second asker in the same command waits on the
    // question already running.
    std::map<std::string, std::shared_future<VersionAnswer>, std::less<>> versions;
    // A build of the command takes these notes into its report.
    bool keeps_build_notes = false;
    std::vector<std::string> build_notes;
    std::set<std::string, std::less<>> starved;
};

namespace {

// Empty until a command begins or is joined. Functions that record a warning, repository or
// starved file begin one on demand, while the readers return an empty result.
thread_local std::shared_ptr<CommandState> tl_command;

// The notes of build_note_once: which a build's report holds (its command; builds run side by
// side in the server, and one report says it), and which an answer has carried.
struct OnceNotes {
    std::mutex mutex;
    std::set<std::string, std::less<>> noted;
    // The pointer only identifies the holder; it is compared and never dereferenced.
    std::map<std::string, const CommandState*, std::less<>> held;
    std::set<std::string, std::less<>> said;
};

OnceNotes& once_notes() {
    static OnceNotes notes;
    return notes;
}

}  // namespace

// Installs a new block instead of clearing the old one, because threads that joined the earlier
// command may still be using it.
void begin_command() { tl_command = std::make_shared<CommandState>(); }

std::shared_ptr<CommandState> current_command() { return tl_command; }

// The pointer it replaces is restored on destruction, so a scope must end on the thread that
// opened it, inner scopes first. A null command leaves the thread working for none meanwhile.
JoinCommand::JoinCommand(std::shared_ptr<CommandState> command) : previous_(std::move(tl_command)) {
    tl_command = std::move(command);
}
JoinCommand::~JoinCommand() { tl_command = std::move(previous_); }

void note_command_repo(const std::filesystem::path& root) {
    if (root.empty()) return;
    std::error_code ec;
    // Made absolute first, because `resolve` leaves a relative path relative when it does not
    // exist.
    const std::filesystem::path absolute = std::filesystem::absolute(root, ec);
    std::filesystem::path resolved = resolve(ec ? root : absolute);
    if (!tl_command) begin_command();
    std::lock_guard lock(tl_command->mutex);
    for (const auto& r : tl_command->repos)
        if (r == resolved) return;
    tl_command->repos.push_back(std::move(resolved));
}

// With `enclosing` the checkout is only noted, not returned: from /a/b/c with /a/.git, both /a/b/c
// and /a are noted and /a/b/c is returned.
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
            // The root is its own parent, which is what ends the climb when no ".git" is found.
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
    // Written after the lock is released, so slow output does not hold up other threads of the
    // command.
    warn(line);
}

void build_note(std::string_view note) {
    while (note.ends_with('\n')) note.remove_suffix(1);
    if (const std::shared_ptr<CommandState> command = tl_command) {
        std::lock_guard lock(command->mutex);
        if (command->keeps_build_notes) {
            command->build_notes.emplace_back(note);
            return;
        }
    }
    warn(note);
}

void build_note_once(std::string_view note) {
    while (note.ends_with('\n')) note.remove_suffix(1);
    {
        OnceNotes& once = once_notes();
        std::lock_guard lock(once.mutex);
        if (once.said.contains(note) || once.held.contains(note)) return;
        once.noted.emplace(note);
    }
    if (!tl_command) begin_command();
    {
        std::lock_guard lock(tl_command->mutex);
        if (tl_command->keeps_build_notes) {
            for (const auto& pending : tl_command->build_notes)
                if (pending == note) return;
            tl_command->build_notes.emplace_back(note);
            return;
        }
    }
    // Outside a build the note enters neither `held` nor `said`, so a later build can still report
    // it.
    warn_once(note);
}

BuildNotes::BuildNotes() {
    if (!tl_command) begin_command();
    command_ = tl_command;
    std::lock_guard lock(command_->mutex);
    // A nested scope reads back true here, so only the outermost one turns collecting off and
    // flushes.
    previous_ = std::exchange(command_->keeps_build_notes, true);
}

BuildNotes::~BuildNotes() {
    std::vector<std::string> left;
    {
        std::lock_guard lock(command_->mutex);
        command_->keeps_build_notes = previous_;
        // An enclosing scope's build takes them still.
        if (!previous_) left = std::exchange(command_->build_notes, {});
    }
    if (!previous_) {
        // A report that held a note no answer carried (the build failed) lets it go: said here,
        // and by the next build's report again.
        OnceNotes& once = once_notes();
        std::lock_guard lock(once.mutex);
        for (auto it = once.held.begin(); it != once.held.end();) {
            if (it->second != command_.get()) {
                ++it;
                continue;
            }
            left.push_back(it->first);
            it = once.held.erase(it);
        }
    }
    for (const auto& note : left) warn(note);
}

std::vector<std::string> take_build_notes() {
    const std::shared_ptr<CommandState> command = tl_command;
    if (!command) return {};
    std::vector<std::string> taken;
    {
        std::lock_guard lock(command->mutex);
        taken = std::exchange(command->build_notes, {});
    }
    // A note of build_note_once goes into one report: the first to take it holds it.
    OnceNotes& once = once_notes();
    std::lock_guard lock(once.mutex);
    // Plain notes stay. A once-note already said is dropped, and so is one already held: if builds
    // A and B both collected it and A takes first, the insertion fails for B.
    std::erase_if(taken, [&](const std::string& note) {
        if (!once.noted.contains(note)) return false;
        if (once.said.contains(note)) return true;
        return !once.held.try_emplace(note, command.get()).second;
    });
    return taken;
}

void notes_reported(const std::vector<std::string>& notes) {
    OnceNotes& once = once_notes();
    std::lock_guard lock(once.mutex);
    for (const auto& note : notes) {
        if (!once.noted.contains(note)) continue;
        once.said.insert(note);
        once.held.erase(note);
    }
}

void note_starved_file(std::string_view path) {
    if (!tl_command) begin_command();
    std::lock_guard lock(tl_command->mutex);
    if (!tl_command->starved.contains(path)) tl_command->starved.emplace(path);
}

std::vector<std::string> take_starved_files() {
    if (!tl_command) return {};
    std::lock_guard lock(tl_command->mutex);
    // Copying from the ordered set gives the byte order callers are promised.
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
    // The first question recorded under a key stays; `emplace` ignores a later one.
    tl_command->versions.emplace(key, asked);
}

}  // namespace tessary::common
