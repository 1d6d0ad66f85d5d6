#pragma once
// The SCIP index model, the symbol vocabulary and the queries over a loaded index.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/arena.h>

#include "proto/scip.pb.h"

namespace tessary::engine {

// The canonical path of `text`; the current directory for an empty text; the text unchanged when
// it cannot be canonicalised.
std::filesystem::path resolve_repo(std::string_view text);

// A decoded index. The message lives in an arena that this object owns, so every symbol text the
// queries hand out stays valid for the life of the object.
class LoadedIndex {
public:
    const scip::Index& index() const { return *index_; }

private:
    friend std::expected<LoadedIndex, std::string> load_index(const std::filesystem::path& path);
    std::unique_ptr<google::protobuf::Arena> arena_;
    scip::Index* index_ = nullptr;
};

std::expected<LoadedIndex, std::string> load_index(const std::filesystem::path& path);

}  // namespace tessary::engine
