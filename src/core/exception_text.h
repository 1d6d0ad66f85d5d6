#pragma once
// What a command or request that stopped on an exception says about it.

#include <string>

namespace tessary {

// The text of the exception being handled; call only inside a catch block. An allocation that
// failed says that memory ran out.
std::string exception_text();

}  // namespace tessary
