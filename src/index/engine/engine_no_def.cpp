/*
 * Assembles the reply to a lookup that found nothing; the provenance text gets its line feed here.
 */
#include "index/engine/engine_no_def.h"

#include <fmt/format.h>

namespace tessary::engine {

NoDefAnswer no_def_lines(std::optional<std::string_view> provenance, std::string_view query) {
    std::string text;
    if (provenance) {
        text += *provenance;
        text += '\n';
    }
    text += fmt::format("[WARN] 查無 DEF：{}\n", query);
    return NoDefAnswer{std::move(text), 1};
}

}  // namespace tessary::engine
