/*
 * Turns node kind names into tables indexed by symbol id, so a walk tests a kind by lookup instead
 * of comparing strings.
 */
#include "core/ts_grammars.h"

namespace tessary::common {

std::vector<bool> kind_ids(const TSLanguage* language, std::string_view kind) {
    const std::uint32_t count = ts_language_symbol_count(language);
    std::vector<bool> ids(count, false);
    for (std::uint32_t s = 0; s < count; ++s) {
        const char* name = ts_language_symbol_name(language, static_cast<TSSymbol>(s));
        // Several ids can share a name, so the scan goes on after a match.
        if (name && kind == name && ts_language_symbol_type(language, static_cast<TSSymbol>(s)) != TSSymbolTypeAuxiliary)
            ids[s] = true;
    }
    return ids;
}

std::vector<bool> kind_ids(const TSLanguage* language, std::initializer_list<std::string_view> kinds) {
    std::vector<bool> ids(ts_language_symbol_count(language), false);
    for (std::string_view kind : kinds) {
        const std::vector<bool> one = kind_ids(language, kind);
        // Both tables have the language's symbol count as size; an unknown kind marks nothing.
        for (std::size_t s = 0; s < ids.size(); ++s) ids[s] = ids[s] || one[s];
    }
    return ids;
}

}  // namespace tessary::common
