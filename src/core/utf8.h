#pragma once
// Whether bytes are UTF-8 text, answered without the copy that lossy_utf8 makes: the passes ask
// it of every source file they read.

#include <string_view>

namespace tessary::common {

// True exactly when lossy_utf8(bytes) == bytes: no byte is replaced.
bool is_utf8(std::string_view bytes);

}  // namespace tessary::common
