#pragma once
// How a finished child process's status reads in messages.

#include <string>

#include "core/process.h"

namespace tessary::common {

// "SIGTERM" and the like; nothing for a number without a name here.
const char* signal_name(int sig);

// "exit status: 3", or "signal: 9 (SIGKILL)" for a child ended by a signal.
std::string describe_exit(const ProcessResult& result);

}  // namespace tessary::common
