// Process entry of the command-line program.

#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "core/common.h"
#include "core/exception_text.h"
#include "core/heap_pages.h"
#include "core/termination.h"
#include "core/tool_output.h"
#include "tessary/build_info.h"
#include "tessary/dispatch.h"
#include "tq-freshness/tq_freshness.h"

namespace {

// False when the stream did not take every byte (a full disk, a closed pipe).
bool write_all(std::FILE* stream, const std::string& text) {
    bool ok = text.empty() || std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    return std::fflush(stream) == 0 && ok && !std::ferror(stream);
}

int run(int argc, char** argv) {
    tq_freshness::stale_binary_warn("tessary", tessary::kBuildCommit);

    std::vector<std::string> args;
    args.reserve(argc > 0 ? static_cast<std::size_t>(argc - 1) : 0);
    for (int i = 1; i < argc; ++i) args.push_back(tessary::common::lossy_utf8(argv[i]));

    const tessary::ToolOutput result = tessary::dispatch(args);
    tessary::common::await_ending_stop();
    // A command stopped by a signal has removed what it staged; its own answer would only describe
    // the producers that were ended under it. One whose work was already published when the signal
    // came has completed it, and its answer is the outcome.
    const int stop = tessary::common::termination_signal();
    if (stop != 0 && !tessary::common::finished_before_stop()) {
        std::fputs(tessary::common::termination_line(stop), stderr);
        tessary::common::end_by_signal(stop);
    }
    const int late = stop != 0 ? stop : tessary::common::held_termination_signal();
    bool out_ok = write_all(stdout, result.out);
    int out_errno = errno;
    if (out_ok && result.out_stream) {
        tessary::common::StreamSink sink(stdout);
        result.out_stream(sink);
        out_ok = !sink.failed() && std::fflush(stdout) == 0 && !std::ferror(stdout);
        out_errno = sink.failed() ? sink.error() : errno;
    }
    write_all(stderr, result.err);
    if (late != 0) write_all(stderr, tessary::common::finished_line(late));
    // An answer that never reached its reader is not a success.
    if (!out_ok) {
        write_all(stderr, tessary::msg_line("FAIL", std::string("標準輸出寫入失敗：") + std::strerror(out_errno)));
        return result.code == 0 ? 1 : result.code;
    }
    return result.code;
}

}  // namespace

int main(int argc, char** argv) {
    tessary::common::fit_heaps_to_limit();
    tessary::common::use_large_heap_pages();
    tessary::common::watch_termination_signals();
    // A reader that closes the pipe early must get an orderly end, not a silent kill mid-work.
    std::signal(SIGPIPE, SIG_IGN);
    // What a command did not foresee (memory that ran out, a file that broke an assumption) ends
    // it with one line instead of an abort and a core dump.
    // The line for memory that ran out is written without allocating any.
    static constexpr char kOutOfMemory[] = "[FAIL] 命令中止：記憶體不足（配置失敗）\n";
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        tessary::common::await_ending_stop();
        std::fputs(kOutOfMemory, stderr);
        return 1;
    } catch (...) {
        tessary::common::await_ending_stop();
        try {
            write_all(stderr, tessary::msg_line("FAIL", "命令中止：" + tessary::exception_text()));
        } catch (...) {
            std::fputs(kOutOfMemory, stderr);
        }
        return 1;
    }
}
