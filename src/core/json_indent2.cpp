/*
 * Prints a Json tree as indented text by recursion: the public function starts at depth 0 and each
 * nested container is written one depth deeper into the same string. For example, {"a":[1]} puts
 * "a" after two spaces, 1 after four, and the closing bracket of the array after two.
 */
#include "core/json_indent2.h"

namespace tessary::common {

namespace {

void put(std::string& out, const Json& v, int depth) {
    switch (v.type()) {
        case Json::value_t::object: {
            if (v.empty()) {
                out += "{}";
                return;
            }
            out += "{\n";
            bool first = true;
            for (const auto& [key, item] : v.items()) {
                if (!first) out += ",\n";
                first = false;
                out.append(static_cast<std::size_t>(depth + 1) * 2, ' ');
                // Wrapping the key in a Json string lets dump quote and escape it; the replace
                // handler keeps invalid UTF-8 from throwing.
                out += Json(key).dump(-1, ' ', false, Json::error_handler_t::replace);
                out += ": ";
                put(out, item, depth + 1);
            }
            out += '\n';
            out.append(static_cast<std::size_t>(depth) * 2, ' ');
            out += '}';
            return;
        }
        case Json::value_t::array: {
            if (v.empty()) {
                out += "[]";
                return;
            }
            out += "[\n";
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ",\n";
                first = false;
                out.append(static_cast<std::size_t>(depth + 1) * 2, ' ');
                put(out, item, depth + 1);
            }
            out += '\n';
            out.append(static_cast<std::size_t>(depth) * 2, ' ');
            out += ']';
            return;
        }
        // Floats take their text from format_float rather than from dump, which handles the
        // remaining scalars.
        case Json::value_t::number_float: out += format_float(v.get<double>()); return;
        default: out += v.dump(-1, ' ', false, Json::error_handler_t::replace); return;
    }
}

}  // namespace

std::string to_json_indent2(const Json& value) {
    std::string out;
    put(out, value, 0);
    return out;
}

}  // namespace tessary::common
