#pragma once
// The innermost function span around many positions: enclosing_span's answer, found without
// scanning every span of the file for every position. A minified file puts thousands of
// functions on one line, where a scan per reference makes attribution quadratic.

#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "index/engine/engine.h"

namespace tessary::engine {

class SpanFinder {
public:
    // Borrows `spans`, which must outlive the finder and stay unchanged.
    explicit SpanFinder(const SpansByFile& spans);
    ~SpanFinder();
    SpanFinder(const SpanFinder&) = delete;
    SpanFinder& operator=(const SpanFinder&) = delete;

    // What enclosing_span(spans, rel_path, line, column) answers, as a pointer into `spans`.
    const FnSpan* enclosing(std::string_view rel_path, std::int64_t line, std::int64_t column);

    // A file is laid out for lookups once it has been asked this many times: fewer questions
    // cost less as plain scans than the layout's sort.
    static constexpr std::uint32_t kScansBeforeLayout = 8;

    // The spans looked at so far: every span of the file for a scan and for a layout, one for an
    // answer read off a layout. The work a caller's tests count, as a clock cannot on a shared
    // machine.
    std::uint64_t visits() const { return visits_; }

private:
    struct File;
    const SpansByFile& spans_;
    std::uint64_t visits_ = 0;
    std::unordered_map<const std::vector<FnSpan>*, std::unique_ptr<File>> files_;
};

}  // namespace tessary::engine
