/*
 * Opens the PCRE2 shared library at run time and fills a table of its entry points. The first call
 * to pcre_library does the work; the table or the error text is kept for later calls.
 */
#include "core/pcre.h"

#include <expected>
#include <string>

#include "core/shared_library.h"

// pcre2.h names every entry point after its code unit width (pcre2_compile_8).
#define TQ_PCRE_TEXT(x) #x
// The extra level lets pcre2_compile expand to pcre2_compile_8 before it is quoted.
#define TQ_PCRE_NAME(x) TQ_PCRE_TEXT(x)

namespace tessary::common {

const PcreLibrary& pcre_library() {
    static const std::expected<PcreLibrary, std::string> lib = []() -> std::expected<PcreLibrary, std::string> {
        auto h = open_library("PCRE2", {TESSARY_PCRE2_SONAME, TESSARY_PCRE2_PATH});
        if (!h) return std::unexpected(h.error());
        PcreLibrary p{};
        // Shared by the binds below, so one check after the last covers them all.
        std::string missing;
        bind_symbol(*h, TQ_PCRE_NAME(pcre2_compile), p.compile, missing);
        bind_symbol(*h, TQ_PCRE_NAME(pcre2_code_free), p.code_free, missing);
        bind_symbol(*h, TQ_PCRE_NAME(pcre2_substitute), p.substitute, missing);
        bind_symbol(*h, TQ_PCRE_NAME(pcre2_match_data_create_from_pattern), p.match_data_create_from_pattern, missing);
        bind_symbol(*h, TQ_PCRE_NAME(pcre2_match), p.match, missing);
        bind_symbol(*h, TQ_PCRE_NAME(pcre2_get_ovector_pointer), p.get_ovector_pointer, missing);
        bind_symbol(*h, TQ_PCRE_NAME(pcre2_match_data_free), p.match_data_free, missing);
        if (!missing.empty()) return std::unexpected(missing_symbol("PCRE2", missing));
        return p;
    }();
    // Must not return: without a value, *lib below is undefined.
    if (!lib) library_unavailable(lib.error());
    return *lib;
}

}  // namespace tessary::common
