// The trace loader: a streaming read of the trace-event document. The outer object and the event
// list are framed here byte by byte; each framed value is decoded by simdjson on its own, so no
// structure of the whole file is ever held in memory.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <simdjson.h>

#include "core/common.h"
#include "core/common_json.h"
#include "core/fsutil.h"
#include "core/keyed_hash.h"
#include "snapshot/runtime_edges.h"

namespace tessary::runtime_edges {

namespace {

namespace fs = std::filesystem;
namespace od = simdjson::ondemand;

constexpr std::uint64_t kLargeTrace = 209'715'200;  // 200 MiB
constexpr std::size_t kChunk = std::size_t{8} << 20;
constexpr std::size_t kMaxDepth = common::kMaxJsonDepth;

std::string errno_text(int e) { return std::strerror(e); }

enum class FailKind { Read, Syntax, NotTrace };

struct Failure {
    FailKind kind;
    std::string message;
    std::uint64_t offset = 0;  // of the syntax error
};

// A JSON number token as the grammar writes it; simdjson refuses some valid ones (integers past
// 64 bits), which are still numbers.
bool lexical_number(std::string_view t) {
    std::size_t i = 0;
    auto digit = [&](std::size_t k) { return k < t.size() && t[k] >= '0' && t[k] <= '9'; };
    if (i < t.size() && t[i] == '-') ++i;
    if (!digit(i)) return false;
    if (t[i] == '0') ++i;
    else
        while (digit(i)) ++i;
    if (i < t.size() && t[i] == '.') {
        ++i;
        if (!digit(i)) return false;
        while (digit(i)) ++i;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        if (!digit(i)) return false;
        while (digit(i)) ++i;
    }
    return i == t.size();
}

std::string_view trim_ws(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// A number decoded as the event fields need it.
struct Num {
    enum Kind { Int, Big, Float } kind = Int;
    std::int64_t i = 0;  // Int
    double d = 0;        // Float
    std::string_view token;
};

// Python's text of a number: the integer's digits, or the float's shortest repr.
std::string number_text(const Num& n) {
    switch (n.kind) {
    case Num::Int: return std::to_string(n.i);
    case Num::Big: return std::string(n.token);
    case Num::Float:
        if (std::isinf(n.d)) return n.d > 0 ? "inf" : "-inf";
        return common::format_float(n.d);
    }
    return {};
}

class Loader {
public:
    Loader(int fd, std::string path_text) : fd_(fd), path_(std::move(path_text)) {
        buf_.resize(cap_ + simdjson::SIMDJSON_PADDING);
    }

    // Reads the whole document; on success `trace` holds the events of the last "traceEvents" key.
    std::optional<Failure> run(Trace& trace) {
        trace_ = &trace;
        if (!document()) return failure_;
        return std::nullopt;
    }

private:
    int fd_;
    std::string path_;
    std::vector<char> buf_;
    std::size_t cap_ = kChunk;
    std::size_t pos_ = 0, end_ = 0, mark_ = 0;
    std::uint64_t base_ = 0;  // file offset of buf_[0]
    bool eof_ = false;
    std::optional<Failure> failure_;
    od::parser parser_;
    Trace* trace_ = nullptr;
    bool has_trace_events_ = false;
    common::TextMap<LabelId> label_ids_;
    // The thread of the previous function event: consecutive events mostly share it.
    std::vector<FnEvent>* last_group_ = nullptr;
    ThreadKey last_key_;

    bool fail_syntax(std::string message, std::uint64_t offset) {
        failure_ = Failure{FailKind::Syntax, std::move(message), offset};
        return false;
    }
    bool fail_read(std::string message) {
        failure_ = Failure{FailKind::Read, std::move(message), 0};
        return false;
    }

    // More bytes after end_, keeping everything from mark_ on. False at the end of the file or on a
    // read error (failure_ set).
    bool more() {
        if (eof_) return false;
        if (mark_ > 0) {
            std::memmove(buf_.data(), buf_.data() + mark_, end_ - mark_);
            base_ += mark_;
            pos_ -= mark_;
            end_ -= mark_;
            mark_ = 0;
        }
        if (end_ == cap_) {
            cap_ *= 2;
            buf_.resize(cap_ + simdjson::SIMDJSON_PADDING);
        }
        ssize_t n;
        do n = ::read(fd_, buf_.data() + end_, cap_ - end_);
        while (n < 0 && errno == EINTR);
        if (n < 0) {
            eof_ = true;
            fail_read(errno_text(errno));
            return false;
        }
        if (n == 0) {
            eof_ = true;
            return false;
        }
        end_ += static_cast<std::size_t>(n);
        return true;
    }

    std::uint64_t offset() const { return base_ + pos_; }

    // The next byte after white space, or -1 at the end (or on a read error).
    int next_token() {
        for (;;) {
            while (pos_ < end_) {
                const char c = buf_[pos_];
                if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return static_cast<unsigned char>(c);
                ++pos_;
            }
            mark_ = pos_;
            if (!more()) return -1;
        }
    }

    // Frames the value at pos_: on success [start, pos_) holds it, with start == mark_. `outer`
    // levels of the document enclose it, so the whole document stays within kMaxDepth.
    bool frame_value(std::size_t& start, std::size_t& len, std::size_t outer) {
        const int first = next_token();
        if (failure_) return false;
        if (first < 0) return fail_syntax("Expecting value", offset());
        mark_ = pos_;
        const std::uint64_t at = offset();
        auto need = [&]() { return pos_ < end_ || more(); };
        if (first == '{' || first == '[') {
            std::vector<char> open;
            bool in_string = false;
            for (;;) {
                if (!need()) {
                    if (failure_) return false;
                    return fail_syntax(in_string ? "Unterminated string" : "Expecting closing bracket", offset());
                }
                const char* p = buf_.data() + pos_;
                const char* e = buf_.data() + end_;
                if (in_string) {
                    while (p < e && *p != '"' && *p != '\\') ++p;
                    pos_ = static_cast<std::size_t>(p - buf_.data());
                    if (p == e) continue;
                    if (*p == '\\') {
                        ++pos_;
                        if (!need()) continue;  // reports the unterminated string
                        ++pos_;
                        continue;
                    }
                    ++pos_;
                    in_string = false;
                    continue;
                }
                while (p < e && *p != '"' && *p != '{' && *p != '[' && *p != '}' && *p != ']') ++p;
                pos_ = static_cast<std::size_t>(p - buf_.data());
                if (p == e) continue;
                const char c = *p;
                ++pos_;
                if (c == '"') {
                    in_string = true;
                } else if (c == '{' || c == '[') {
                    open.push_back(c);
                    if (open.size() + outer > kMaxDepth)
                        return fail_syntax(common::json_too_deep_message(), offset() - 1);
                } else {
                    if (open.back() != (c == '}' ? '{' : '['))
                        return fail_syntax(fmt::format("Unexpected '{}'", c), offset() - 1);
                    open.pop_back();
                    if (open.empty()) break;
                }
            }
        } else if (first == '"') {
            ++pos_;
            for (;;) {
                if (!need()) {
                    if (failure_) return false;
                    return fail_syntax("Unterminated string", at);
                }
                const char c = buf_[pos_++];
                if (c == '\\') {
                    if (!need()) continue;
                    ++pos_;
                } else if (c == '"') {
                    break;
                }
            }
        } else {
            for (;;) {
                if (!need()) {
                    if (failure_) return false;
                    break;
                }
                const char c = buf_[pos_];
                if (c == ',' || c == '}' || c == ']' || c == ':' || c == ' ' || c == '\t' || c == '\n' || c == '\r')
                    break;
                ++pos_;
            }
            if (pos_ - mark_ == 0) return fail_syntax(fmt::format("Expecting value"), at);
        }
        start = mark_;
        len = pos_ - mark_;
        return true;
    }

    bool simd_error(simdjson::error_code e, std::uint64_t at) {
        if (e == simdjson::UTF8_ERROR) return fail_read("invalid UTF-8");
        return fail_syntax(simdjson::error_message(e), at);
    }

    // Decodes the framed value with simdjson; the value's own walk is `visit`.
    template <class Visit>
    bool decode(std::size_t start, std::size_t len, Visit&& visit) {
        const std::uint64_t at = base_ + start;
        od::document doc;
        auto e = parser_.iterate(buf_.data() + start, len, buf_.size() - start).get(doc);
        if (e) return simd_error(e, at);
        e = visit(doc);
        if (e) return simd_error(e, at);
        return true;
    }

    // Every value is decoded in full, so that a document with a flaw anywhere fails as a whole.
    simdjson::error_code validate(od::value v, std::size_t depth) {
        if (depth > kMaxDepth) return simdjson::DEPTH_ERROR;
        od::json_type t;
        if (auto e = v.type().get(t)) return e;
        switch (t) {
        case od::json_type::object: {
            od::object o;
            if (auto e = v.get_object().get(o)) return e;
            for (auto f : o) {
                od::field fld;
                if (auto e = std::move(f).get(fld)) return e;
                std::string_view k;
                if (auto e = fld.unescaped_key().get(k)) return e;
                if (auto e = validate(fld.value(), depth + 1)) return e;
            }
            return simdjson::SUCCESS;
        }
        case od::json_type::array: {
            od::array a;
            if (auto e = v.get_array().get(a)) return e;
            for (auto el : a) {
                od::value x;
                if (auto e = std::move(el).get(x)) return e;
                if (auto e = validate(x, depth + 1)) return e;
            }
            return simdjson::SUCCESS;
        }
        case od::json_type::number: {
            Num n;
            return read_number(v, n);
        }
        case od::json_type::string: {
            std::string_view s;
            return v.get_string().get(s);
        }
        case od::json_type::boolean: {
            bool b;
            return v.get_bool().get(b);
        }
        case od::json_type::null: {
            bool n = false;
            if (auto e = v.is_null().get(n)) return e;
            return n ? simdjson::SUCCESS : simdjson::N_ATOM_ERROR;
        }
        }
        return simdjson::TAPE_ERROR;
    }

    template <class V>
    simdjson::error_code read_number(V& v, Num& out) {
        std::string_view token;
        if constexpr (std::is_same_v<V, od::document>) {
            if (auto e = v.raw_json_token().get(token)) return e;
        } else {
            token = v.raw_json_token();
        }
        out.token = trim_ws(token);
        od::number n;
        if (v.get_number().get(n)) {
            // Past 64 bits: still a valid number, an integer or a float out of range.
            if (!lexical_number(out.token)) return simdjson::NUMBER_ERROR;
            if (out.token.find_first_of(".eE") == std::string_view::npos) {
                out.kind = Num::Big;
            } else {
                out.kind = Num::Float;
                out.d = out.token.starts_with('-') ? -std::numeric_limits<double>::infinity()
                                                   : std::numeric_limits<double>::infinity();
            }
            return simdjson::SUCCESS;
        }
        switch (n.get_number_type()) {
        case od::number_type::signed_integer:
            out.kind = Num::Int;
            out.i = n.get_int64();
            break;
        case od::number_type::unsigned_integer: out.kind = Num::Big; break;
        case od::number_type::floating_point_number:
            out.kind = Num::Float;
            out.d = n.get_double();
            break;
        }
        return simdjson::SUCCESS;
    }

    simdjson::error_code validate_document(od::document& doc) {
        od::json_type t;
        if (auto e = doc.type().get(t)) return e;
        switch (t) {
        case od::json_type::object:
        case od::json_type::array: {
            od::value v;
            if (auto e = doc.get_value().get(v)) return e;
            return validate(v, 1);
        }
        case od::json_type::number: {
            Num n;
            return read_number(doc, n);
        }
        case od::json_type::string: {
            std::string_view s;
            return doc.get_string().get(s);
        }
        case od::json_type::boolean: {
            bool b;
            return doc.get_bool().get(b);
        }
        case od::json_type::null: {
            bool n = false;
            if (auto e = doc.is_null().get(n)) return e;
            return n ? simdjson::SUCCESS : simdjson::N_ATOM_ERROR;
        }
        }
        return simdjson::TAPE_ERROR;
    }

    bool skip_value(std::size_t outer) {
        std::size_t s, l;
        if (!frame_value(s, l, outer)) return false;
        return decode(s, l, [&](od::document& d) { return validate_document(d); });
    }

    bool document() {
        const int first = next_token();
        if (failure_) return false;
        if (first != '{') {
            if (!skip_value(0)) return false;
            if (!at_end()) return false;
            return not_trace();
        }
        ++pos_;
        int c = next_token();
        if (c == '}') {
            ++pos_;
        } else {
            for (;;) {
                c = next_token();
                if (failure_) return false;
                if (c != '"') return fail_syntax("Expecting property name enclosed in double quotes", offset());
                std::size_t s, l;
                if (!frame_value(s, l, 1)) return false;
                std::string key;
                if (!decode(s, l, [&](od::document& d) {
                        std::string_view k;
                        auto e = d.get_string().get(k);
                        if (!e) key.assign(k);
                        return e;
                    }))
                    return false;
                c = next_token();
                if (failure_) return false;
                if (c != ':') return fail_syntax("Expecting ':' delimiter", offset());
                ++pos_;
                if (key == "traceEvents") {
                    has_trace_events_ = true;
                    if (!events()) return false;
                } else if (!skip_value(1)) {
                    return false;
                }
                c = next_token();
                if (failure_) return false;
                if (c == ',') {
                    ++pos_;
                    continue;
                }
                if (c == '}') {
                    ++pos_;
                    break;
                }
                return fail_syntax("Expecting ',' delimiter", offset());
            }
        }
        if (!at_end()) return false;
        if (!has_trace_events_) return not_trace();
        return true;
    }

    bool not_trace() {
        failure_ = Failure{FailKind::NotTrace, fmt::format("非 viztracer 格式（缺 traceEvents）: {}", path_), 0};
        return false;
    }

    bool at_end() {
        const int c = next_token();
        if (failure_) return false;
        if (c >= 0) return fail_syntax("Extra data", offset());
        return true;
    }

    // The value of "traceEvents": the event list when it is an array, else an empty list. A later
    // duplicate key replaces what an earlier one gave, as a dictionary would.
    bool events() {
        *trace_ = Trace{};
        label_ids_.clear();
        last_group_ = nullptr;
        const int c = next_token();
        if (failure_) return false;
        if (c != '[') return skip_value(1);
        ++pos_;
        if (next_token() == ']') {
            ++pos_;
            return true;
        }
        if (failure_) return false;
        for (;;) {
            std::size_t s, l;
            if (!frame_value(s, l, 2)) return false;
            ++trace_->total_events;
            if (!decode(s, l, [&](od::document& d) { return event(d); })) return false;
            const int n = next_token();
            if (failure_) return false;
            if (n == ',') {
                ++pos_;
                continue;
            }
            if (n == ']') {
                ++pos_;
                return true;
            }
            return fail_syntax("Expecting ',' delimiter", offset());
        }
    }

    // A key text of "tid" or "pid": a number's text, a string itself, anything else its compact
    // JSON text.
    simdjson::error_code key_text(od::value v, std::string& out, std::optional<std::int64_t>* int_value) {
        od::json_type t;
        if (auto e = v.type().get(t)) return e;
        switch (t) {
        case od::json_type::number: {
            Num n;
            if (auto e = read_number(v, n)) return e;
            if (int_value && n.kind == Num::Int) *int_value = n.i;
            out = number_text(n);
            return simdjson::SUCCESS;
        }
        case od::json_type::string: {
            std::string_view s;
            if (auto e = v.get_string().get(s)) return e;
            out.assign(s);
            return simdjson::SUCCESS;
        }
        default: {
            std::string_view raw;
            if (auto e = simdjson::to_json_string(v).get(raw)) return e;
            // Decoded once more on its own, so that its contents are checked like every value.
            const std::string copy(raw);
            od::parser p;
            const simdjson::padded_string padded(copy);
            od::document d;
            if (auto e = p.iterate(padded).get(d)) return e;
            if (auto e = validate_document(d)) return e;
            out.resize(copy.size());
            std::size_t n = 0;
            if (auto e = simdjson::minify(copy.data(), copy.size(), out.data(), n)) return e;
            out.resize(n);
            return simdjson::SUCCESS;
        }
        }
    }

    simdjson::error_code event(od::document& doc) {
        od::json_type t;
        if (auto e = doc.type().get(t)) return e;
        if (t != od::json_type::object) return validate_document(doc);
        od::object obj;
        if (auto e = doc.get_object().get(obj)) return e;
        bool fee = false, ph_x = false, has_tid = false, has_pid = false;
        bool dur_ok = false;
        std::int64_t dur = 0, ts = 0;
        std::optional<std::int64_t> pid_int;
        std::string tid_text, pid_text;
        std::string_view name;
        bool name_is_string = false;
        for (auto f : obj) {
            od::field fld;
            if (auto e = std::move(f).get(fld)) return e;
            std::string_view key;
            if (auto e = fld.unescaped_key().get(key)) return e;
            od::value v = fld.value();
            od::json_type vt;
            if (auto e = v.type().get(vt)) return e;
            if (key == "cat" || key == "ph") {
                bool& flag = key == "cat" ? fee : ph_x;
                flag = false;
                if (vt == od::json_type::string) {
                    std::string_view s;
                    if (auto e = v.get_string().get(s)) return e;
                    flag = s == (key == "cat" ? "fee" : "X");
                } else if (auto e = validate(v, 2)) {
                    return e;
                }
            } else if (key == "tid") {
                has_tid = true;
                if (auto e = key_text(v, tid_text, nullptr)) return e;
            } else if (key == "pid") {
                has_pid = true;
                pid_int.reset();
                if (auto e = key_text(v, pid_text, &pid_int)) return e;
            } else if (key == "dur" || key == "ts") {
                bool ok = false;
                std::int64_t x = 0;
                if (vt == od::json_type::number) {
                    Num n;
                    if (auto e = read_number(v, n)) return e;
                    ok = n.kind == Num::Int;
                    x = n.i;
                } else if (auto e = validate(v, 2)) {
                    return e;
                }
                if (key == "dur") {
                    dur_ok = ok;
                    dur = x;
                } else {
                    ts = ok ? x : 0;
                }
            } else if (key == "name") {
                name_is_string = vt == od::json_type::string;
                name = {};
                if (name_is_string) {
                    if (auto e = v.get_string().get(name)) return e;
                } else if (auto e = validate(v, 2)) {
                    return e;
                }
            } else if (auto e = validate(v, 2)) {
                return e;
            }
        }
        if (pid_int) trace_->pids.insert(*pid_int);
        if (!fee || !ph_x) return simdjson::SUCCESS;
        if (!has_tid || !dur_ok) {
            if (!trace_->bad_event) trace_->bad_event = std::string(name_is_string ? name : std::string_view{});
            return simdjson::SUCCESS;
        }
        if (trace_->bad_event) return simdjson::SUCCESS;
        ++trace_->function_events;
        if (!has_pid) pid_text.clear();
        if (!last_group_ || last_key_.first != pid_text || last_key_.second != tid_text) {
            last_key_ = ThreadKey{pid_text, tid_text};
            last_group_ = &trace_->threads[last_key_];
        }
        LabelId id;
        const std::string_view label = name_is_string ? name : std::string_view{};
        if (auto it = label_ids_.find(label); it != label_ids_.end()) {
            id = it->second;
        } else {
            id = static_cast<LabelId>(trace_->labels.size());
            trace_->labels.emplace_back(label);
            label_ids_.emplace(std::string(label), id);
        }
        last_group_->push_back(FnEvent{ts, dur, id});
        return simdjson::SUCCESS;
    }
};

// 1-based line and column of a byte offset, counted by reading the file again (error path only).
std::pair<std::uint64_t, std::uint64_t> line_column(const fs::path& path, std::uint64_t offset) {
    std::uint64_t line = 1, col = 1, at = 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {line, col};
    std::vector<char> buf(1 << 16);
    while (at < offset) {
        const ssize_t n = ::read(fd, buf.data(), std::min<std::uint64_t>(buf.size(), offset - at));
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') {
                ++line;
                col = 1;
            } else {
                ++col;
            }
        }
        at += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    return {line, col};
}

// Whether the whole file is UTF-8, read in chunks (a character cut by a chunk edge is carried).
bool file_is_utf8(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    std::vector<char> buf(kChunk + 4);
    std::size_t carry = 0;
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data() + carry, kChunk);
        if (n <= 0) {
            ok = carry == 0 || simdjson::validate_utf8(buf.data(), carry);
            break;
        }
        std::size_t len = carry + static_cast<std::size_t>(n);
        // Hold back an incomplete trailing sequence: at most three bytes after the last lead byte.
        std::size_t cut = len;
        for (std::size_t back = 1; back <= 3 && back <= len; ++back) {
            const unsigned char c = static_cast<unsigned char>(buf[len - back]);
            if ((c & 0xC0) == 0x80) continue;
            const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            if (need > back) cut = len - back;
            break;
        }
        if (!simdjson::validate_utf8(buf.data(), cut)) {
            ok = false;
            break;
        }
        carry = len - cut;
        std::memmove(buf.data(), buf.data() + cut, carry);
    }
    ::close(fd);
    return ok;
}

}  // namespace

namespace {

// Copies a pipe to an unnamed file in the temporary directory and answers that file, read from
// its start.
std::expected<int, std::string> spool_pipe(int pipe_fd) {
    std::error_code ec;
    fs::path dir = fs::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    const int out = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (out < 0) return std::unexpected(errno_text(errno));
    std::vector<char> buf(1 << 16);
    for (;;) {
        const ssize_t n = ::read(pipe_fd, buf.data(), buf.size());
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(out);
            return std::unexpected(errno_text(e));
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                const int e = errno;
                ::close(out);
                return std::unexpected(errno_text(e));
            }
            done += w;
        }
    }
    if (::lseek(out, 0, SEEK_SET) != 0) {
        const int e = errno;
        ::close(out);
        return std::unexpected(errno_text(e));
    }
    return out;
}

}  // namespace

std::expected<Loaded, std::string> load_trace(const fs::path& path) {
    const std::string shown = common::terminal_safe(common::path_text(path));
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(fmt::format("{} stat 失敗：{}", shown, errno_text(errno)));
    // Non-blocking, and a regular file or a pipe only: a device in a trace's place would be read
    // without end.
    int fd = common::open_read_nonblocking(path);
    if (fd < 0) return std::unexpected(fmt::format("{} 讀取失敗：{}", shown, errno_text(errno)));
    if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode))) {
        ::close(fd);
        return std::unexpected(fmt::format("{} 不是一般檔案——拒絕讀取", shown));
    }
    // A pipe the user named (`<(zcat t.json.gz)`) is copied to a private unnamed file first: the
    // error paths read the document a second time.
    fs::path reread = path;
    if (S_ISFIFO(st.st_mode)) {
        // Until the pipe's writer comes, a read would see an end: wait for its first bytes (or its
        // end) on this same descriptor. Opening the pipe again to wait would wait for ever when a
        // quick writer came, wrote everything and left between the two opens.
        pollfd ready{fd, POLLIN, 0};
        int polled = 0;
        while ((polled = ::poll(&ready, 1, -1)) < 0 && errno == EINTR) {
        }
        const int flags = polled < 0 ? -1 : ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
            const int e = errno;
            ::close(fd);
            return std::unexpected(fmt::format("{} 讀取失敗：{}", shown, errno_text(e)));
        }
        auto spooled = spool_pipe(fd);
        ::close(fd);
        if (!spooled) return std::unexpected(fmt::format("{} 讀取失敗：{}", shown, spooled.error()));
        fd = *spooled;
        reread = fmt::format("/proc/self/fd/{}", fd);
        if (::fstat(fd, &st) != 0) {
            const int e = errno;
            ::close(fd);
            return std::unexpected(fmt::format("{} 讀取失敗：{}", shown, errno_text(e)));
        }
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    Loaded loaded;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > kLargeTrace)
        loaded.note = fmt::format("[WARN] {} {}MB：json.load 中（數十秒級）\n", common::terminal_safe(common::path_text(path.filename())),
                                  size / 1'048'576);
    Loader loader(fd, shown);
    auto failure = loader.run(loaded.trace);
    if (!failure) return loaded;
    // Only a well-formed document reaches this verdict: every byte of it was decoded.
    if (failure->kind == FailKind::NotTrace) return std::unexpected(failure->message);
    if (failure->kind == FailKind::Read) return std::unexpected(fmt::format("{} 讀取失敗：{}", shown, failure->message));
    // A file that is not UTF-8 fails as unreadable wherever its flaw lies, before any syntax error.
    if (!file_is_utf8(reread)) return std::unexpected(fmt::format("{} 讀取失敗：invalid UTF-8", shown));
    const auto [line, col] = line_column(reread, failure->offset);
    return std::unexpected(fmt::format("{} JSON 解析失敗：{}: line {} column {} (char {})", shown, failure->message, line,
                                       col, failure->offset));
}

}  // namespace tessary::runtime_edges
