#pragma once
// The identity cache's binary form, read in place: a header, a table of fixed-size entries in
// key order, and the bytes of their paths and digests.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::identity {

class MappedEntries {
public:
    struct View {
        std::string_view rel;
        std::string_view hash;
        std::uint64_t size = 0;
        std::uint64_t mtime_s = 0;
        std::uint32_t mtime_ns = 0;
    };

    // Maps `path` and checks its whole structure. The error begins "讀取失敗：" when the file
    // could not be read (`missing` says whether it was absent) and "解析失敗：" when it is not a
    // cache of this form.
    static std::expected<std::shared_ptr<const MappedEntries>, std::string> open(const std::filesystem::path& path,
                                                                                bool& missing);
    MappedEntries(const MappedEntries&) = delete;
    MappedEntries& operator=(const MappedEntries&) = delete;
    ~MappedEntries();

    std::uint32_t version() const { return version_; }
    std::string_view algo() const { return algo_; }
    std::string_view repo() const { return repo_; }
    std::size_t size() const { return count_; }
    View at(std::size_t i) const;
    std::optional<std::size_t> index_of(std::string_view rel) const;

private:
    MappedEntries() = default;
    const unsigned char* base_ = nullptr;
    std::size_t length_ = 0;
    std::uint32_t version_ = 0;
    std::string_view algo_, repo_;
    const unsigned char* table_ = nullptr;
    const unsigned char* blob_ = nullptr;
    std::size_t count_ = 0;
};

}  // namespace tessary::identity
