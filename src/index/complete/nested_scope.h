#pragma once
// What the completions of both languages share when they name what a function declares inside
// it: how deep and how long such a name may grow, and how namesakes in one scope are told apart.
//
// Each nested name repeats every name around it, so a source that nests deep or names long would
// make symbols (and the index and graph that repeat them) grow with the square of its size. Real
// code nests a few levels with short names: past the bounds a declaration stays local to its
// document, with everything it declares.
//
// A namesake declared again in a function's scope is a function of its own: the scope's
// descriptor takes a disambiguator, "run(+1).inner()." beside "run().inner().".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/keyed_hash.h"
#include "proto/scip.pb.h"

namespace tessary::nested_scope {

inline constexpr std::uint32_t kMaxDepth = 16;
inline constexpr std::size_t kMaxSymbol = 1024;

// How many functions and classes a symbol's last descriptor lies in, counted from the outermost
// function ("…/f().g()." is 1, "…/A#m().g()." 1, "…/f().A#m()." 2, "…/A#m()." and "…/f()." 0).
// Escaped names ("`…`") are read whole.
std::uint32_t nesting_depth(std::string_view symbol);

// Whether a symbol lies past the bounds: nested too deep, or nested and too long.
inline bool out_of_bounds(std::string_view symbol) {
    const std::uint32_t depth = nesting_depth(symbol);
    return depth > kMaxDepth || (depth > 0 && symbol.size() > kMaxSymbol);
}

// Makes local every symbol that `doc` defines inside a function past the bounds (what it
// declares lies past them too), at each of its occurrences and in the document's symbol
// information; the number of symbols made local.
std::size_t localize_out_of_bounds(scip::Document& doc);

// Numbers the namesakes of scopes. The first number tried for a (scope, descriptor) pair is one
// past the last one given to it, so the k-th namesake costs no more than the first.
class Namesakes {
public:
    // `scope` + `descriptor` with a disambiguator in the scope's last descriptor
    // ("…/run()." → "…/run(+1).inner()."), the lowest number at or past the pair's last one for
    // which `taken` answers false. Nothing when the scope is no plain function ("…/run().").
    template <class Taken>
    std::optional<std::string> next(std::string_view scope, std::string_view descriptor, const Taken& taken) {
        if (!scope.ends_with("().")) return std::nullopt;
        const std::string_view head = scope.substr(0, scope.size() - 2);
        std::string key;
        key.reserve(scope.size() + descriptor.size());
        key.append(scope).append(descriptor);
        std::size_t& n = last_[key];
        for (;;) {
            std::string minted = disambiguated(head, ++n, descriptor);
            if (!taken(minted)) return minted;
        }
    }

private:
    static std::string disambiguated(std::string_view head, std::size_t n, std::string_view descriptor);
    common::TextMap<std::size_t> last_;
};

}  // namespace tessary::nested_scope
