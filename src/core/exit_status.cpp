#include "core/exit_status.h"

#include <csignal>
#include <cstring>

#include <fmt/format.h>

namespace tessary::common {

namespace {

const char* signal_name(int sig) {
    switch (sig) {
        case SIGHUP: return "SIGHUP";
        case SIGINT: return "SIGINT";
        case SIGQUIT: return "SIGQUIT";
        case SIGILL: return "SIGILL";
        case SIGTRAP: return "SIGTRAP";
        case SIGABRT: return "SIGABRT";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        case SIGKILL: return "SIGKILL";
        case SIGUSR1: return "SIGUSR1";
        case SIGSEGV: return "SIGSEGV";
        case SIGUSR2: return "SIGUSR2";
        case SIGPIPE: return "SIGPIPE";
        case SIGALRM: return "SIGALRM";
        case SIGTERM: return "SIGTERM";
        default: return nullptr;
    }
}

}  // namespace

std::string describe_exit(const ProcessResult& result) {
    if (result.signaled) {
        if (const char* name = signal_name(result.term_signal))
            return fmt::format("signal: {} ({})", result.term_signal, name);
        return fmt::format("signal: {}", result.term_signal);
    }
    return fmt::format("exit status: {}", result.exit_code);
}

}  // namespace tessary::common
