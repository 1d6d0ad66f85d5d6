#pragma once
// What a command or request that stopped on an exception says about it.

#include <string>
#include <string_view>

namespace tessary {

// What a command or request says when an allocation failed.
inline constexpr std::string_view kOutOfMemoryText = "記憶體不足（配置失敗）";

// The text of the exception being handled; call only inside a catch block. An allocation that
// failed says that memory ran out.
std::string exception_text();

}  // namespace tessary
