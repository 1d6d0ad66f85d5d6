#pragma once
// The call sites of the files a build has already parsed, kept from the moment their tree is read
// until the graph step asks for them. The completion parses every JavaScript and TypeScript
// document and many Python ones; a second parse of each for the graph was the largest part of a
// build's own work. A file's keys are kept without their path, one small record a call, so that
// holding them from the completion to the graph costs little beside the index itself.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/keyed_hash.h"
#include "syntax/py_calls.h"

namespace tessary::known_calls {

// One file's call-site keys without their path, in no particular order, and the warnings its
// reading gave, in order.
struct File {
    struct Site {
        std::uint32_t line = 0, column = 0;
        std::string name;
    };
    std::vector<Site> sites;
    std::vector<std::string> warnings;
};

// `sites` of one file; with `names` false every name is dropped (the graph matches JavaScript and
// TypeScript calls by position alone), and keys that then fall together are kept once.
File compact(py_calls::CallSites sites, bool names);

// The keys of `file` again, each under `path`.
py_calls::CallSites expand(std::string_view path, File file);

// The files of one build by repository-relative path, as its documents name them. Used by one
// thread at a time.
class Store {
public:
    // A later reading of the same path replaces the earlier.
    void put(std::string path, File file);
    // The file's keys, handed over once.
    std::optional<File> take(std::string_view path);
    std::size_t size() const { return files_.size(); }

private:
    common::TextMap<File> files_;
};

}  // namespace tessary::known_calls
