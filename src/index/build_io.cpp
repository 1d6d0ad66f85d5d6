/*
 * Carries the build legs through a producer's run: how it is started, how its failures are worded,
 * and how its output becomes a decoded index. `producer_options` is settled before the run;
 * `take_run_index` comes after a run that passed and turns the file left in the run folder into a
 * `scip::Index`. Failures travel back as message text in `std::expected`, while conditions a leg
 * can live with become build notes and the leg goes on.
 */
#include "index/build_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "core/command_scope.h"
#include "core/common.h"
#include "core/fresh_dir.h"
#include "core/repo_fs.h"
#include "index/engine/engine.h"
#include "index/engine/engine_staleness.h"

namespace tessary::build {

// A file that cannot be statted gets the same answer as one that is too small, so a producer that
// wrote nothing at all is reported as an empty index.
std::expected<void, std::string> check_min_size(const std::filesystem::path& part) {
    struct stat st;
    if (::stat(part.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) < engine::kMinIndexBytes)
        return std::unexpected(std::string(kEmptyIndex));
    return {};
}

// `resolved_root` must already be resolved, since only the joined path is resolved here. With root
// `/r` and `a` linking to `/x`, `a/b.ts` resolves to `/x/b.ts`, which has no remainder under `/r`,
// so the answer is true.
bool leads_outside(const std::filesystem::path& resolved_root, std::string_view rel) {
    return !common::path_remainder(common::resolve(resolved_root / std::filesystem::path(std::string(rel))),
                                   resolved_root);
}

std::expected<void, std::string> write_bytes(const std::filesystem::path& path, std::string_view bytes) {
    return common::write_owned_file(path, bytes);
}

common::ProcessOptions producer_options(const std::filesystem::path& root) {
    common::ProcessOptions options;
    options.env_set.emplace_back("PATH", common::system_path_value(root));
    options.stall = common::producer_stall_bound();
    // Whatever a producer starts ends with it, and with this process, even when no stall bound
    // is set.
    options.contain = true;
    return options;
}

std::string stalled_message(std::string_view name, std::chrono::milliseconds bound, std::string_view said) {
    // The bound is cut to whole seconds for the text: 1500 ms reads as 1.
    std::string text = fmt::format(
        "{} 停滯：{} 秒無進展（行程群組未用 CPU、未輸出）——已結束它與它啟動的行程；確實需要更久時設 "
        "TESSARY_PRODUCER_STALL_SECS（秒，0 = 不設限）",
        name, std::chrono::duration_cast<std::chrono::seconds>(bound).count());
    // What it said before it stopped, quoting the repository's files.
    if (!said.empty()) text += "：\n" + common::terminal_safe(said, true);
    return text;
}

std::string guard_lost_message(std::string_view name) {
    return fmt::format(
        "{} 中止：看管它的 guard 行程被終止或停住——已結束它與它啟動的行程（producer 不在無 guard 下續跑）；重跑 build",
        name);
}

void say_untraced(std::string_view name) {
    // Tracing is refused to the process, not to one build: a server that lives for days says it
    // once for each producer, in the first report that carries it, not in every build.
    common::build_note_once(fmt::format(
        "[WARN] {} 未受 guard 追蹤（ptrace 不可用）——僅以行程群組看管：tessary 與 guard 一併被終止時，"
        "離開該群組的行程可能續跑",
        name));
}

std::optional<std::string> leg_version(const std::shared_future<common::VersionAnswer>& asked,
                                       const std::filesystem::path& producer) {
    // Waits here until the version question has been settled; the future is shared, so several
    // legs can read the same answer.
    const common::VersionAnswer& answer = asked.get();
    if (answer.unanswered) common::build_note(common::unanswered_version_line(producer));
    return answer.line;
}

std::expected<scip::Index, std::string> take_run_index(const common::HeldDir& stage, const common::HeldDir& run,
                                                       std::string_view name, std::string_view producer,
                                                       struct timespec* mtime) {
    const std::filesystem::path produced = run.shown() / std::string(name);
    auto bytes = common::read_file_at(run.fd(), std::string(name), mtime);
    if (!bytes) return std::unexpected(fmt::format("讀 {} 失敗：{}", common::path_text(produced), bytes.error()));
    // The bytes are in memory by now, so the folder goes before they are judged: an output that
    // fails the bounds or the decoding leaves no folder behind. A failed read returns earlier,
    // with the folder still in place.
    common::remove_held(stage, run.name());
    // The bounds are checked on the raw bytes, before protobuf allocates messages for them.
    if (auto bounded = engine::check_index_bounds(*bytes); !bounded)
        return std::unexpected(
            fmt::format("{} 產出無法解析（{}）：{}", producer, common::path_text(produced), bounded.error()));
    scip::Index index;
    if (!index.ParseFromString(*bytes))
        return std::unexpected(fmt::format("{} 產出無法解析（{}）：{}", producer, common::path_text(produced), kDecodeError));
    return index;
}

}  // namespace tessary::build
