/*
 * Keeps the index in its slot in step with the sources by rebuilding it on demand, under a lock
 * file in the slot's directory that lets one healer work while others wait. A query takes a
 * staleness snapshot, then the cooldown check, then the lock, and the rebuild itself runs with the
 * lock held. A second snapshot after the build tells a settled index from one that is still stale,
 * and a rebuild that did not settle leaves a churn marker whose age holds back later heals. The
 * derived database beside the index is built under the same lock where it can be had. The state
 * shared between processes is on disk: the slot, the lock and the marker.
 */
#include "index/build_heal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/common.h"
#include "core/fsutil.h"
#include "core/process.h"
#include "index/build.h"
#include "index/cache.h"
#include "index/engine/engine.h"
#include "index/engine/engine_staleness.h"
#include "index/engine/engine_stamp.h"
#include "index/engine/engine_walk.h"

namespace tessary::build {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Past this age a lock is taken over even when its holder's pid still runs or cannot be read from
// it.
constexpr auto kLockTakeoverAge = std::chrono::seconds(600);
// Counted from the caller's first try for the lock, not from each new holder, so a chain of peers
// does not stretch it.
constexpr auto kPeerWaitLimit = std::chrono::seconds(120);
constexpr auto kPeerPoll = std::chrono::milliseconds(200);
// Used when TESSARY_HEAL_COOLDOWN_SECS gives no other window; a setting of 0 turns the cooldown
// off.
constexpr std::uint64_t kDefaultCooldownSecs = 600;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Time since `path` was last modified; nothing when it cannot be read or lies in the future.
std::optional<std::chrono::nanoseconds> age_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    // A time in the future, as after the clock was set back, gives no age at all: such a lock does
    // not count as old and such a marker does not count as active.
    auto mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    auto now = std::chrono::system_clock::now();
    if (mtime > now) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now - mtime);
}

// A HEAD that differs from the recorded one overrides the cooldown, so a heal is not held back by
// the marker then. Callers ask this before is_stale(), so inside the window the answer carries the
// churn warning even if the snapshot itself is not stale.
bool cooldown_applies(const engine::StalenessSnapshot& s, const fs::path& slot) {
    return s.head_drift != engine::DriftState::Differs && churn_cooldown_active(slot);
}

// The lock names its holder's pid first; a holder that no longer runs cannot let it go.
bool holder_gone(const fs::path& lock) {
    // Every healer makes its lock a regular file: anything else at its name (a pipe, a link, to a
    // device above all, a folder) is no healer's, and is never opened.
    struct stat st {};
    if (::lstat(lock.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return true;
    auto text = common::read_file(lock);
    // An unreadable lock proves nothing about its holder, so it counts as held; only its age can
    // then free it.
    if (!text) return false;
    long pid = 0;
    const char* end = text->data() + text->size();
    auto [p, ec] = std::from_chars(text->data(), end, pid);
    // The pid counts only when a space follows it. The file exists before its text is written, so
    // a reader may find it empty or cut short: "12" out of "1234 ..." must not be taken for
    // process 12.
    if (ec != std::errc() || p == end || *p != ' ') return false;
    return common::process_gone(pid);
}

// A bare file name has no parent, so "." stands in; the lock made under it is the same file that
// lock_path_of names, which waiters poll. The two must keep agreeing.
fs::path slot_dir(const fs::path& slot) { return slot.has_parent_path() ? slot.parent_path() : fs::path("."); }

fs::path lock_path_of(const fs::path& slot) {
    return slot.has_parent_path() ? slot.parent_path() / kHealLockName : fs::path(kHealLockName);
}

// Adds whole seconds and the remaining nanoseconds apart: 2.5 s becomes 2 + 500000000 / 1e9.
double seconds_since(Clock::time_point start) {
    auto d = Clock::now() - start;
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - whole);
    return static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
}

void append(std::vector<std::string>& lines, std::vector<std::string> more) {
    for (auto& l : more) lines.push_back(std::move(l));
}

HealOutcome served_stale(std::vector<std::string> lines) {
    return HealOutcome{HealOutcome::ServedStale{std::move(lines)}};
}

HealOutcome failed(std::string message) { return HealOutcome{HealOutcome::Failed{std::move(message)}}; }

HealOutcome served_stale_with_reason(const std::string& message) {
    return served_stale({fmt::format("[WARN] {}——本次查詢以現存索引作答\n", message)});
}

// Answers from the index as it stands, without touching the lock or the marker, so the window
// keeps running from the last heal that failed to settle.
HealOutcome churn_serve_stale(const std::string& root, const fs::path& slot, const std::vector<fs::path>& roots) {
    std::vector<std::string> lines{
        "[WARN] 活躍編輯中（上次癒合未能收斂）——cooldown 內跳過重癒，本次查詢以現存索引作答\n"};
    append(lines, producer_drift_notes(root, slot, roots));
    return served_stale(std::move(lines));
}

// Tells a build that failed before publication from one that failed after it, since the graph step
// runs last. If the slot is still stale, the old index answers and the error is the reason. If it
// is now current, the index did get published and only the graph is missing, so this counts as
// healed, with zero for the seconds and the nodes.
HealOutcome heal_outcome_after_rebuild_err(const std::string& root, const fs::path& slot, const std::string& error) {
    auto snapshot = engine::evaluate_staleness(root, slot, identity::CachePolicy::Reuse);
    if (!snapshot) return failed(snapshot.error());
    if (snapshot->is_stale()) return served_stale_with_reason(error);
    return HealOutcome{HealOutcome::Healed{{fmt::format("[WARN] graph 未重建（{}）——下次顯式 build 補\n", error)}, 0, 0}};
}

// Needs the lock already held and does one build, never a loop: whatever the second snapshot says,
// the call ends with an answer. `start` is taken before the lock was sought, so the reported
// seconds include any wait for a peer.
HealOutcome run_heal_locked(const std::string& root, const fs::path& slot, const std::vector<fs::path>& roots,
                            const GraphStep& graph_step, HealLock lock, Clock::time_point start) {
    // `lock` lives to the end of this call, so every answer below lets it go.
    (void)lock;
    auto report = build_repo(root, std::nullopt, roots, graph_step);
    if (!report) {
        HealOutcome outcome = heal_outcome_after_rebuild_err(root, slot, report.error().message);
        // Only a stale answer gains the drift notes; the healed and failed ones go back as they
        // are.
        if (auto* stale = std::get_if<HealOutcome::ServedStale>(&outcome.value))
            append(stale->lines, producer_drift_notes(root, slot, roots));
        return outcome;
    }

    std::error_code ec;
    if (!fs::exists(slot, ec)) {
        // The build converged to an empty slot; its notes are bare texts, so end each with a line
        // feed to keep them from running together where they are printed.
        std::vector<std::string> lines;
        for (const auto& note : report->notes) lines.push_back(note.ends_with('\n') ? note : note + "\n");
        return HealOutcome{HealOutcome::Healed{std::move(lines), seconds_since(start), report->nodes}};
    }

    // Sources may have changed while the build ran, so its success alone does not prove the index
    // current.
    auto snapshot = engine::evaluate_staleness(root, slot, identity::CachePolicy::Reuse);
    if (!snapshot) return failed(snapshot.error());

    // Stays empty when the index cannot be loaded; the verdict then rests on the snapshot alone.
    std::optional<engine::DocDelta> delta;
    if (auto index = engine::load_index(slot)) {
        std::set<std::string> docs;
        for (const auto& doc : index->index().documents()) docs.insert(doc.relative_path());
        auto walk = engine::walk_sources(root);
        if (!walk) return failed(walk.error());
        // The files the build left out on purpose are no producer's gap.
        if (auto meta = engine::load_meta(slot).meta)
            for (auto& rel : engine::stamped_left_out(*meta))
                if (auto face = language::LanguageFace::from_path(fs::path(rel)); face && walk->map_for(*face).contains(rel))
                    docs.insert(std::move(rel));
        delta = engine::doc_set_delta(docs, *walk);
    }
    const bool delta_differs = delta && (delta->missing != 0 || delta->extra != 0);
    // Reads `delta` unchecked, so call it only where `delta_differs` holds.
    auto false_stale_line = [&](std::string_view tail) {
        return fmt::format(
            "[WARN] 偵測與 producer 語料不一致（false-stale：missing={}，extra={}，例：{}）——不迴圈，本次查詢以現存索引作答{}\n",
            delta->missing, delta->extra, common::terminal_safe(fmt::format("{}", fmt::join(delta->examples, "、"))), tail);
    };

    const bool stale = snapshot->is_stale();
    // Stale with no newer source, yet the indexed files are not the ones the walk finds: building
    // again would meet the same mismatch, so the marker stops later queries from repeating it.
    // This has to come before the plain stale case, which would blame it on an edit made during
    // the heal.
    if (!snapshot->newer_sources && stale && delta_differs) {
        write_churn_marker(slot);
        std::vector<std::string> lines{false_stale_line("（cooldown 內後續查詢不再重癒）")};
        append(lines, producer_drift_notes(root, slot, roots));
        return served_stale(std::move(lines));
    }
    if (stale) {
        write_churn_marker(slot);
        std::vector<std::string> lines{
            "[WARN] heal 期間原始碼又變動——本次查詢以現存索引作答（cooldown 內後續查詢不再重癒）\n"};
        append(lines, producer_drift_notes(root, slot, roots));
        return served_stale(std::move(lines));
    }

    // The index is current, so a marker from an earlier heal must not hold back the next one. It
    // is written anew just below if the file sets still differ.
    fs::remove(churn_marker(slot), ec);
    if (delta_differs) {
        write_churn_marker(slot);
        std::vector<std::string> lines{false_stale_line("")};
        append(lines, producer_drift_notes(root, slot, roots));
        return served_stale(std::move(lines));
    }
    // A heal that had to find (or check) files the producer cannot index says what that cost.
    std::vector<std::string> lines;
    // These notes are bare texts and get their line feed here; the drift notes already end in one.
    for (const auto& note : report->left_out_notes) lines.push_back(note + "\n");
    append(lines, producer_drift_notes(root, slot, roots));
    return HealOutcome{HealOutcome::Healed{std::move(lines), seconds_since(start), report->nodes}};
}

// Waits for the holder to let go, then judges the index afresh, since the peer may have healed it,
// left a churn marker or died. Each round ends in an answer, in this process healing under the
// lock, or in another wait because a different waiter got the lock first.
HealOutcome wait_peer_and_reevaluate(const std::string& root, const fs::path& slot, const std::vector<fs::path>& roots,
                                     const GraphStep& graph_step, Clock::time_point start) {
    const fs::path lock = lock_path_of(slot);
    for (;;) {
        std::error_code ec;
        while (fs::exists(lock, ec)) {
            // Leaves only the wait; the dead holder's lock is removed by acquire_heal_lock further
            // down.
            if (holder_gone(lock)) break;
            if (Clock::now() - start > kPeerWaitLimit) {
                std::vector<std::string> lines{
                    "[WARN] heal lock 等待逾時（併發 healer 未釋放）——本次查詢以現存索引作答\n"};
                append(lines, producer_drift_notes(root, slot, roots));
                return served_stale(std::move(lines));
            }
            std::this_thread::sleep_for(kPeerPoll);
        }

        auto snapshot = engine::evaluate_staleness(root, slot, identity::CachePolicy::Reuse);
        if (!snapshot) return failed(snapshot.error());
        // Comes before the stale check so that a peer whose heal did not settle is not followed by
        // every waiter trying the same rebuild in turn.
        if (cooldown_applies(*snapshot, slot)) return churn_serve_stale(root, slot, roots);
        if (!snapshot->is_stale()) return HealOutcome{HealOutcome::PeerHealed{}};

        // Several waiters can see the lock vanish at once, and only one can create the next. An
        // empty result means another won, so go round again.
        auto acquired = acquire_heal_lock(slot_dir(slot));
        if (!acquired) return served_stale_with_reason(acquired.error());
        if (acquired->has_value()) return run_heal_locked(root, slot, roots, graph_step, std::move(**acquired), start);
        std::this_thread::sleep_for(kPeerPoll);
    }
}

}  // namespace

HealLock::HealLock(fs::path path, dev_t dev, ino_t ino, std::string content)
    : path_(std::move(path)), dev_(dev), ino_(ino), content_(std::move(content)) {}

// The moved-from lock is made inactive, or its destructor would unlink the file while the new
// owner still relies on it. The lock passes through several such moves on its way into
// run_heal_locked.
HealLock::HealLock(HealLock&& other) noexcept
    : path_(std::move(other.path_)), dev_(other.dev_), ino_(other.ino_), content_(std::move(other.content_)),
      active_(other.active_) {
    other.active_ = false;
}

bool HealLock::still_ours() const {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_) return false;
    // A freed inode number is often handed straight to the next file created, so the same number
    // alone does not prove the file is ours; its content (pid and creation time) tells a taker's
    // lock apart, since a takeover only happens long after this one was created.
    auto text = common::read_file(path_);
    return text && *text == content_;
}

// Removes the file only if it is still the one this object made. After a takeover the name belongs
// to another healer, and unlinking it would let a third one in beside it.
HealLock::~HealLock() {
    if (!active_) return;
    if (still_ours()) ::unlink(path_.c_str());
}

// Rebuilds the database derived from `index` when the cache gives a reason to call it stale, and
// returns at once otherwise. The lock spares duplicate work but is not required: if it cannot be
// made, or a peer keeps it beyond the wait limit, the build goes ahead without it.
std::expected<void, std::string> ensure_refs_db(const fs::path& index) {
    const fs::path db = cache::sqlite_path(index);
    if (!cache::stale_reason(index, db)) return {};
    const Clock::time_point start = Clock::now();
    // Declared outside the loop so that the lock stays held through the load and the build, until
    // the function returns.
    std::optional<HealLock> held;
    for (;;) {
        auto acquired = acquire_heal_lock(slot_dir(index));
        // A slot where no lock can be made still gets its database; the rename keeps readers whole.
        if (!acquired) break;
        if (acquired->has_value()) {
            held.emplace(std::move(**acquired));
            break;
        }
        if (Clock::now() - start > kPeerWaitLimit) break;
        std::this_thread::sleep_for(kPeerPoll);
        // The peer may have built this very database while we slept, which leaves nothing to do.
        if (!cache::stale_reason(index, db)) return {};
    }
    // Checked again under the lock, because a peer can finish between the last check and our
    // taking it.
    if (held && !cache::stale_reason(index, db)) return {};
    auto loaded = engine::load_index(index);
    if (!loaded) return std::unexpected(loaded.error());
    auto built = cache::build_db(*loaded, db, engine::stamped_head(index));
    if (!built) return std::unexpected(fmt::format("衍生 db 構建失敗：{}：{}", db.string(), common::trim_end(built.error())));
    return {};
}

// Has three results: a lock that the caller now owns, an empty optional when a peer holds it, and
// an error when no lock can be made here. It does not wait for a living holder; it loops only
// after an abandoned lock is gone.
std::expected<std::optional<HealLock>, std::string> acquire_heal_lock(const fs::path& dir) {
    const fs::path lock = dir / kHealLockName;
    for (;;) {
        // O_EXCL makes creating the file the test itself: of several processes trying at once, one
        // succeeds and the rest fail.
        int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            const std::string content = fmt::format("{} {}\n", ::getpid(), engine::utc_now_iso());
            std::size_t done = 0;
            // A write may be interrupted or take only part of the text, so go on from `done`. A
            // real failure ends the loop but keeps the lock.
            while (done < content.size()) {
                ssize_t n = ::write(fd, content.data() + done, content.size() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            struct stat st {};
            ::fstat(fd, &st);
            ::close(fd);
            // Only the bytes that reached the file are kept, so still_ours() compares equal even
            // after a short write.
            return std::optional<HealLock>(std::in_place, lock, st.st_dev, st.st_ino, content.substr(0, done));
        }
        // Saved now because the stat below may overwrite errno, and the message must give the
        // reason the create failed.
        const int create_err = errno;
        // Follows a symbolic link, so a dangling one is a lock that cannot be made, not a peer's.
        struct stat st {};
        if (::stat(lock.c_str(), &st) != 0)
            return std::unexpected(fmt::format("無法建立 heal lock（{}）：{}", dir.string(), errno_text(create_err)));
        auto age = age_of(lock);
        // A dead holder's lock is free at once; the age matters for one whose pid is running or
        // unreadable. At 599 s such a lock is still respected, at 601 s it is taken.
        const bool abandoned = holder_gone(lock) || (age && *age > kLockTakeoverAge);
        if (!abandoned) return std::optional<HealLock>();
        // Abandoned by a holder that died: take it over. Gone already, another query took it over
        // first; one that cannot be removed (a folder, above all) is no peer's, and no wait for one
        // ever ends.
        if (::unlink(lock.c_str()) != 0) {
            const int unlink_err = errno;
            if (unlink_err == ENOENT) continue;
            return std::unexpected(fmt::format("無法建立 heal lock（{}）：{}", dir.string(), errno_text(unlink_err)));
        }
    }
}

// Goes for the lock without asking about staleness or cooldown, so a free lock means a rebuild
// even of a current index. Both checks do apply if a peer holds the lock, through the wait.
HealOutcome heal_now(const std::string& repo, const std::vector<fs::path>& producer_roots, const GraphStep& graph_step) {
    const std::string root = engine::resolve_repo(repo).string();
    const fs::path slot = engine::default_index_path(root);
    const Clock::time_point start = Clock::now();
    auto acquired = acquire_heal_lock(slot_dir(slot));
    if (!acquired) return served_stale_with_reason(acquired.error());
    if (!acquired->has_value()) return wait_peer_and_reevaluate(root, slot, producer_roots, graph_step, start);
    return run_heal_locked(root, slot, producer_roots, graph_step, std::move(**acquired), start);
}

bool churn_cooldown_active(const fs::path& slot) {
    const std::uint64_t window = common::seconds_setting("TESSARY_HEAL_COOLDOWN_SECS", kDefaultCooldownSecs);
    if (window == 0) return false;
    auto age = age_of(churn_marker(slot));
    if (!age) return false;
    // Fractions are dropped: with a window of 600, a marker aged 599.9 s counts as 599 and is
    // active, while one of 600 s is not.
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(*age).count();
    return static_cast<std::uint64_t>(whole) < window;
}

// The marker is empty and its modification time is the record, so writing it again restarts the
// window. O_NOFOLLOW makes the open fail on a symbolic link rather than truncate its target. A
// failure goes unreported and merely means no new cooldown.
void write_churn_marker(const fs::path& slot) {
    int fd = ::open(churn_marker(slot).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) ::close(fd);
}

// The check made ahead of a query: the lock is sought only once the index is known to be stale and
// no cooldown applies, so a current index costs no lock file.
HealOutcome ensure_fresh(const std::string& repo, const std::vector<fs::path>& producer_roots,
                         const GraphStep& graph_step) {
    const fs::path root_path = engine::resolve_repo(repo);
    const std::string root = root_path.string();
    const fs::path slot = engine::default_index_path(root);

    struct stat st {};
    // With no index in the slot there is nothing to heal, and the answer is Fresh without a build;
    // a first index has to come from another call.
    if (::stat(slot.c_str(), &st) != 0) return HealOutcome{HealOutcome::Fresh{}};

    auto snapshot = engine::evaluate_staleness(root, slot, identity::CachePolicy::Reuse);
    if (!snapshot) return failed(snapshot.error());
    if (cooldown_applies(*snapshot, slot)) return churn_serve_stale(root, slot, producer_roots);
    if (!snapshot->is_stale()) return HealOutcome{HealOutcome::Fresh{}};

    const Clock::time_point start = Clock::now();
    auto acquired = acquire_heal_lock(slot_dir(slot));
    // Without a lock no rebuild is tried; the existing index answers, with the reason and the
    // drift notes.
    if (!acquired) {
        std::vector<std::string> lines{fmt::format("[WARN] {}——本次查詢以現存索引作答\n", acquired.error())};
        append(lines, producer_drift_notes(root, slot, producer_roots));
        return served_stale(std::move(lines));
    }
    if (!acquired->has_value()) return wait_peer_and_reevaluate(root, slot, producer_roots, graph_step, start);
    return run_heal_locked(root, slot, producer_roots, graph_step, std::move(**acquired), start);
}

}  // namespace tessary::build
