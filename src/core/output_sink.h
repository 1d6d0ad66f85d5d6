#pragma once
// Where an answer's text goes when it is written piece by piece instead of held whole: the
// program's standard output, or a string that keeps only the head a size cap lets through.

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace tessary::common {

class OutputSink {
public:
    virtual ~OutputSink() = default;
    virtual void write(std::string_view bytes) = 0;
    // True once nothing more written can reach the reader (a cap reached, a failed stream): a
    // writer may stop producing.
    virtual bool saturated() const { return false; }
};

// A stdio stream; the first failed write ends the writing, and failed() tells about it.
class StreamSink final : public OutputSink {
public:
    explicit StreamSink(std::FILE* stream) : stream_(stream) {}
    void write(std::string_view bytes) override;
    bool saturated() const override { return failed_; }
    bool failed() const { return failed_; }
    // The errno of the failed write.
    int error() const { return error_; }

private:
    std::FILE* stream_;
    bool failed_ = false;
    int error_ = 0;
};

// Appends to `text` until it holds `limit` bytes; what comes after is counted, not kept.
class CappedStringSink final : public OutputSink {
public:
    CappedStringSink(std::string& text, std::size_t limit) : text_(text), limit_(limit) {}
    void write(std::string_view bytes) override;
    bool saturated() const override { return dropped_ > 0; }
    std::size_t dropped() const { return dropped_; }

private:
    std::string& text_;
    std::size_t limit_;
    std::size_t dropped_ = 0;
};

}  // namespace tessary::common
