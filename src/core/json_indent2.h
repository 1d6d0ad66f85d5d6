#pragma once
// The two-space JSON text form of the files beside an index (stamp, identity cache).

#include <string>

#include "core/common_json.h"

namespace tessary::common {

// Two-space indent, ": " after keys, one element per line, "{}" and "[]" when empty, UTF-8
// kept as is (invalid bytes replaced); no line feed after the last bracket.
std::string to_json_indent2(const Json& value);

}  // namespace tessary::common
