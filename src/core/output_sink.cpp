/*
 * Writes text to a stdio stream until the first failure, or to a size-capped string.
 */
#include "core/output_sink.h"

#include <algorithm>
#include <cerrno>

namespace tessary::common {

void StreamSink::write(std::string_view bytes) {
    if (failed_ || bytes.empty()) return;
    if (std::fwrite(bytes.data(), 1, bytes.size(), stream_) != bytes.size() || std::ferror(stream_)) {
        failed_ = true;
        error_ = errno;
    }
}

void CappedStringSink::write(std::string_view bytes) {
    // Text already past the limit leaves no room; a bare subtraction would wrap around to a huge
    // one.
    const std::size_t room = text_.size() < limit_ ? limit_ - text_.size() : 0;
    const std::size_t kept = std::min(room, bytes.size());
    text_.append(bytes.data(), kept);
    dropped_ += bytes.size() - kept;
}

}  // namespace tessary::common
