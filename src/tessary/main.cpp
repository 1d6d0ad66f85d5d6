// Process entry of the command-line program.

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "core/common.h"
#include "core/dispatch.h"
#include "tessary/build_info.h"
#include "tq-freshness/tq_freshness.h"

namespace {

void write_all(std::FILE* stream, const std::string& text) {
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that closes the pipe early must get an orderly end, not a silent kill mid-work.
    std::signal(SIGPIPE, SIG_IGN);
    tq_freshness::stale_binary_warn("tessary", tessary::kBuildCommit);

    std::vector<std::string> args;
    args.reserve(argc > 0 ? static_cast<std::size_t>(argc - 1) : 0);
    for (int i = 1; i < argc; ++i) args.push_back(tessary::common::lossy_utf8(argv[i]));

    const tessary::ToolOutput result = tessary::dispatch(args);
    write_all(stdout, result.out);
    write_all(stderr, result.err);
    return result.code;
}
