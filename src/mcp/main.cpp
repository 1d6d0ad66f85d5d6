// Process entry of the MCP server program.

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/common.h"
#include "core/heap_pages.h"
#include "core/memory_reserve.h"
#include "core/tool_output.h"
#include "mcp/mcp_server.h"
#include "mcp/tool_exec.h"
#include "tessary/build_info.h"
#include "tq-freshness/tq_freshness.h"

namespace {

constexpr std::string_view kHelp =
    "tessary-mcp — MCP server: --stdio (harness-owned) | no args: streamable-http 127.0.0.1:8200/mcp "
    "(launchd-owned)\n";

void write_out(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

std::shared_ptr<const tessary::mcp_server::ToolLayer> make_tools() {
    return std::make_shared<tessary::mcp_server::TessaryToolLayer>();
}

}  // namespace

int main(int argc, char** argv) {
    tessary::common::fit_heaps_to_limit();
    // A request that runs out of memory must fail alone: its unwinding needs room of its own.
    tessary::common::arm_memory_reserve(tessary::common::memory_reserve_slice_for_limits(), 4);
    // A client that disconnects mid-answer must cost that answer only, not the server.
    std::signal(SIGPIPE, SIG_IGN);
    tq_freshness::stale_binary_warn("tessary", tessary::kBuildCommit);

    for (int i = 1; i < argc; ++i) {
        const std::string arg = tessary::common::lossy_utf8(argv[i]);
        if (arg == "--stdio") continue;
        if (arg == "-V" || arg == "--version") {
            write_out(tessary::version_face() + "\n");
            return 0;
        }
        if (arg == "-h" || arg == "--help") {
            write_out(kHelp);
            return 0;
        }
        std::string line = "[FAIL] unknown argument: " + arg + " (supported: --stdio; no args = HTTP resident mode)\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        return 2;
    }

    if (argc > 1) {
        // The protocol keeps the real standard output to itself; anything else that would write to
        // descriptor 1 lands on standard error instead.
        std::fflush(stdout);
        // Close-on-exec, so no child the tools start can write onto the client's channel.
        const int protocol_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        if (protocol_fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
            std::fputs("[FAIL] stdio serve 失敗：cannot set up standard output\n", stderr);
            return 2;
        }
        const int status = tessary::mcp_server::serve_stdio(make_tools(), STDIN_FILENO, protocol_fd);
        ::close(protocol_fd);
        return status;
    }

    std::optional<std::string_view> port_text;
    const char* raw_port = std::getenv("TESSARY_MCP_PORT");
    std::string port_value;
    if (raw_port) {
        port_value = raw_port;
        // A value that is not valid UTF-8 counts as unset.
        if (tessary::common::lossy_utf8(port_value) == port_value) port_text = port_value;
    }
    return tessary::mcp_server::serve(make_tools, tessary::mcp_server::parse_port(port_text));
}
