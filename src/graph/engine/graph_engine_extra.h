#pragma once
// What the analyses read of a node's `extra`, read from its text as it streams past, without
// building its tree: a graph may give one node millions of values there, and an answer needs a
// fact or two of the few nodes it concerns. Each reader takes what the text's tree would give
// (a repeated key's last value; nothing from a text that is no JSON object) in time linear in the
// text and memory bounded by its longest string.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::graph_engine {

// Whether `extra` is a JSON object with a member named `key`.
bool extra_has_key(std::string_view extra, std::string_view key);

// The member `key` of a JSON object `extra` when it is a string.
std::optional<std::string> extra_string(std::string_view extra, std::string_view key);

// Whether `match` accepts one of the decorators of a JSON object `extra`: its "decorators" when
// that is a string, or the strings of it when it is an array.
bool extra_decorator_matches(std::string_view extra, const std::function<bool(std::string_view)>& match);

// Hands `run` each element of the "bodies" array of a JSON object `extra` that is an array of two
// integers, as (first, last), in order; `restart` is called where each "bodies" member begins (a
// repeated key's runs replace the earlier ones). False when nothing `run` saw is to be kept: the
// text is no JSON object, or holds no "bodies".
bool extra_bodies(std::string_view extra, const std::function<void(std::int64_t, std::int64_t)>& run,
                  const std::function<void()>& restart);

}  // namespace tessary::graph_engine
