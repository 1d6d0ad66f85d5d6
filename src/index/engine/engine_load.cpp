/*
 * Turns an index file into a decoded message held by a LoadedIndex, stopping with an error at the
 * first step that fails. The order matters: check_index_bounds walks the raw bytes before the
 * decoder allocates entries for them.
 */
#include <fmt/format.h>

#include "core/fsutil.h"
#include "index/engine/engine.h"

namespace tessary::engine {

std::expected<LoadedIndex, std::string> load_index(const std::filesystem::path& path) {
    auto bytes = common::read_regular_file(path, kIndexMaxBytes);
    if (!bytes) return std::unexpected(fmt::format("索引解析失敗（損壞/截斷？）：{}", bytes.error()));
    if (auto bounded = check_index_bounds(*bytes); !bounded)
        return std::unexpected(fmt::format("索引解析失敗：{}", bounded.error()));
    LoadedIndex loaded;
    loaded.arena_ = std::make_unique<google::protobuf::Arena>();
    // The message is created in the arena, which owns its memory, so both are kept in the same
    // LoadedIndex.
    loaded.index_ = google::protobuf::Arena::CreateMessage<scip::Index>(loaded.arena_.get());
    // Repeated fields of concatenated messages append, which is how merged indexes are written.
    if (!loaded.index_->ParseFromString(*bytes))
        return std::unexpected(std::string("索引解析失敗（損壞/截斷？）：") +
                               "failed to decode the SCIP Index message (truncated or not protobuf)");
    if (loaded.index_->documents_size() == 0) return std::unexpected(std::string("索引 0 文檔——空或損壞"));
    return loaded;
}

}  // namespace tessary::engine
