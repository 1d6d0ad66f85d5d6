/*
 * Weighs the file times of index and stamp, the head recorded in the stamp and the repository's
 * current HEAD against each other. What is known goes into one line, and what is absent or
 * disagrees becomes a warning, so a failed read of one source does not hide the others.
 */
#include "index/engine/engine_provenance.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/common.h"
#include "core/common_json.h"
#include "index/engine/engine_stamp.h"
#include "index/engine/engine_walk.h"

namespace tessary::engine {

namespace fs = std::filesystem;
using common::Json;

namespace {

// The first `n` Unicode scalar values of a UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n) {
    // Each turn steps over one byte and the continuation bytes (10xxxxxx) after it, so the cut
    // never splits a character: two characters of C3 A9 31 78 end after byte 3.
    std::size_t i = 0;
    for (std::size_t count = 0; i < text.size() && count < n; ++count) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    return std::string(text.substr(0, i));
}

// How the stamped-at value reads inside the line, whatever its JSON type.
std::string stamped_at_text(const Json& meta) {
    // A missing key gives an empty text, on which source_line leaves out the parentheses; a null
    // value gives "None" and keeps them.
    auto it = meta.find("stamped_at");
    if (it == meta.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_null()) return "None";
    if (it->is_boolean()) return it->get<bool>() ? "True" : "False";
    if (it->is_number_float()) return common::format_float(it->get<double>());
    if (it->is_number()) return it->dump();
    return common::to_json_py_compact(*it);
}

// Nanoseconds are kept so that files written within the same second can still be ordered.
std::optional<SourceTime> mtime(const fs::path& p) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return SourceTime{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

}  // namespace

SourceLine source_line(const fs::path& index, std::optional<std::string_view> repo) {
    SourceLine r;
    const auto index_time = mtime(index);
    const auto stamp_time = mtime(meta_path(index));
    // Only a stamp strictly older than the index is outdated; equal times, or a time that could
    // not be read, count as current.
    const bool stamp_current = !index_time || !stamp_time || !(*stamp_time < *index_time);

    auto loaded = load_meta(index);
    for (auto& w : loaded.warnings) r.warnings.push_back(std::move(w));
    const auto& meta = loaded.meta;
    const std::string stamp_head =
        meta ? (*meta)["head"].get<std::string>() : std::string();  // load_meta guarantees a text head
    // The stamp is a file of the repository: what it holds is printed escaped.
    auto shown = [](std::string_view text, std::size_t n) { return common::terminal_safe(first_chars(text, n)); };

    std::optional<std::string> head;
    if (repo) {
        auto h = git_head(*repo);
        if (h) head = std::move(*h);
        else r.warnings.push_back(h.error());
    }
    // With neither source there is nothing to compare: the line stays absent and only the warnings
    // gathered so far are returned.
    if (!meta && !head) return r;

    if (meta && !stamp_current) r.warnings.emplace_back("[WARN] stamp 比索引檔舊——索引重生成後未重 stamp（跑 --stamp-meta）\n");

    std::vector<std::string> parts;
    // A stamp with an empty head is treated as no stamp. The source walk happens only in this
    // branch, because its result merely chooses between the two warnings.
    if (!meta || stamp_head.empty()) {
        bool sources_newer = false;
        if (repo && index_time) {
            auto walk = walk_sources(*repo);
            sources_newer = walk && walk->newest && *index_time < *walk->newest;
        }
        r.warnings.emplace_back(sources_newer
                                    ? "[WARN] index meta 未 stamp 且原始碼已較新——索引過期：跑 tessary build\n"
                                    : "[WARN] index meta 未 stamp（生成後跑 --stamp-meta）——[SRC] 缺 index 版本\n");
    } else {
        const std::string at = shown(stamped_at_text(*meta), 10);
        parts.push_back(at.empty() ? fmt::format("scip index @ {}", shown(stamp_head, 7))
                                   : fmt::format("scip index @ {}（{}）", shown(stamp_head, 7), at));
    }

    if (head) {
        parts.push_back(fmt::format("repo HEAD @ {}", shown(*head, 7)));
        if (meta) {
            auto it = meta->find("repo");
            if (it != meta->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
                std::error_code ec;
                // Reading *repo is valid here because head is only set when repo is. Resolving
                // links and relative parts lets "." match a stamped full path; if that fails, the
                // path is compared as given.
                auto canon = fs::canonical(fs::path(std::string(*repo)), ec);
                const std::string ours = common::lossy_utf8(ec ? std::string(*repo) : canon.native());
                if (ours != it->get_ref<const std::string&>())
                    r.warnings.push_back(fmt::format(
                        "[WARN] stamp 的 repo（{}）與 --repo 不符——index sha 歸屬可能錯（同名 basename？改用顯式 --index）\n",
                        common::terminal_safe(it->get_ref<const std::string&>())));
            }
            // The whole hashes are compared, although the message shows just seven characters of
            // each.
            if (stamp_head != *head)
                r.warnings.push_back(fmt::format(
                    "[WARN] repo HEAD 已離開 index 生成點（index @ {} vs HEAD @ {}）——重生索引並重跑 --stamp-meta後再查\n",
                    shown(stamp_head, 7), shown(*head, 7)));
        }
    }
    // No part exists when the stamp's head is empty and HEAD is unknown; the line is then absent
    // too.
    if (!parts.empty()) r.line = fmt::format("[SRC] {}", fmt::join(parts, " · "));
    return r;
}

}  // namespace tessary::engine
