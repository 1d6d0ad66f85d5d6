/*
 * Words a finished child's status for messages, naming the signal where the switch knows it and
 * printing the bare number otherwise.
 */
#include "core/exit_status.h"

#include <csignal>
#include <cstring>

#include <fmt/format.h>

namespace tessary::common {

// The names are string literals, so the pointer stays valid and is not to be freed.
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
        case SIGCHLD: return "SIGCHLD";
        case SIGCONT: return "SIGCONT";
        case SIGSTOP: return "SIGSTOP";
        case SIGTSTP: return "SIGTSTP";
        case SIGTTIN: return "SIGTTIN";
        case SIGTTOU: return "SIGTTOU";
        case SIGURG: return "SIGURG";
        case SIGXCPU: return "SIGXCPU";
        case SIGXFSZ: return "SIGXFSZ";
        case SIGVTALRM: return "SIGVTALRM";
        case SIGPROF: return "SIGPROF";
        case SIGWINCH: return "SIGWINCH";
        // On Linux SIGPOLL has the same number as SIGIO; a case for it too would not compile.
        case SIGIO: return "SIGIO";
        case SIGSYS: return "SIGSYS";
#ifdef SIGSTKFLT
        // Some platforms lack this signal and the next, hence the preprocessor guards.
        case SIGSTKFLT: return "SIGSTKFLT";
#endif
#ifdef SIGPWR
        case SIGPWR: return "SIGPWR";
#endif
        // Real-time signals end here too, and callers must expect the null.
        default: return nullptr;
    }
}

std::string describe_exit(const ProcessResult& result) {
    // The exit code is printed only for a child that no signal ended. Signal 15 reads "signal: 15
    // (SIGTERM)", while an unnamed 40 reads "signal: 40".
    if (result.signaled) {
        if (const char* name = signal_name(result.term_signal))
            return fmt::format("signal: {} ({})", result.term_signal, name);
        return fmt::format("signal: {}", result.term_signal);
    }
    return fmt::format("exit status: {}", result.exit_code);
}

}  // namespace tessary::common
