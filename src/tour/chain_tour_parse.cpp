// Reading call-stack documents: scenario blocks, frame trees and the identifier of a frame.

#include <algorithm>
#include <charconv>

#include <re2/re2.h>

#include "tour/chain_tour.h"

namespace tessary::chain_tour {

namespace {

// The code point at `i` of UTF-8 text and its length in bytes (a stray byte counts as one).
std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the text is read as a single byte, so the caller moves
    // forward and never past the end.
    if (len == 1 || i + len > s.size()) return {b, 1};
    char32_t cp = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    // Each following byte adds six bits: "│" is E2 94 82, which gives 2, then 0x94, then 0x2502.
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return {cp, len};
}

// The drawing that indents a frame line; anything else ends the indentation.
bool is_indent_char(char32_t c) { return c == U' ' || c == U'─' || c == U'│' || c == U'└' || c == U'├'; }

const RE2& ref_re() {
    // Python-style Unicode classes: \w as letters, numbers and "_", \d as decimal digits.
    static const RE2 re("([\\pL\\pN_./\\-]+\\.(?:py|rs)):(\\p{Nd}+)", RE2::Quiet);
    return re;
}

const RE2& ident_re() {
    static const RE2 re("([A-Za-z_][A-Za-z0-9_]*(?:\\.[A-Za-z0-9_]*)*)", RE2::Quiet);
    return re;
}

// ASCII decimal digits that fit a signed 64-bit number; anything else reads as 0.
std::int64_t line_number(std::string_view digits) {
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // ref_re also accepts decimal digits of other scripts; from_chars stops at those, and the end
    // check turns them into 0.
    if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
    return value;
}

}  // namespace

// A title stays in force for every fenced block until the next heading. A fence still open at the
// end of the text yields no block.
std::vector<ChainBlock> parse_blocks(std::string_view text) {
    std::vector<ChainBlock> blocks;
    std::string title;
    bool open = false;
    ChainBlock current;
    for (std::string_view line : tour::split_lines(text)) {
        const std::string_view lead = tour::trim_ws(line);
        // Inside an open fence a line starting with "#" is content, so it must not replace the
        // title.
        if (!open && lead.starts_with('#')) {
            const std::size_t cut = line.find_first_not_of("# ");
            title = std::string(tour::trim_ws(cut == std::string_view::npos ? std::string_view{} : line.substr(cut)));
            continue;
        }
        if (lead.starts_with("```")) {
            if (!open) {
                current = ChainBlock{title, {}};
            } else {
                // Only blocks with a branch mark are call trees; other code samples are dropped.
                const bool tree = std::any_of(current.lines.begin(), current.lines.end(), [](const std::string& l) {
                    return l.find("├") != std::string::npos || l.find("└") != std::string::npos;
                });
                if (tree) blocks.push_back(std::move(current));
                current = ChainBlock{};
            }
            open = !open;
            continue;
        }
        if (open) current.lines.emplace_back(line);
    }
    return blocks;
}

std::vector<Frame> parse_frames(const std::vector<std::string>& lines) {
    std::vector<Frame> frames;
    // Holds the chain of open ancestors with strictly growing indents. Indices are kept because
    // pointers into `frames` would break when it grows.
    std::vector<std::pair<std::size_t, std::size_t>> stack;  // (indent, frame index)
    for (const std::string& raw : lines) {
        const std::string_view line = raw;
        if (tour::trim_ws(line).empty()) continue;
        std::size_t indent = 0;
        std::size_t pos = 0;
        while (pos < line.size()) {
            auto [cp, len] = code_point_at(line, pos);
            if (!is_indent_char(cp)) break;
            // Counts characters, not bytes: "│  └─ " is 6 wide but 12 bytes long, while `pos`
            // follows the bytes for slicing.
            ++indent;
            pos += len;
        }
        const std::string_view content = tour::trim_ws(line.substr(pos));
        if (content.empty()) continue;

        while (!stack.empty() && stack.back().first >= indent) stack.pop_back();
        Frame f;
        // Frames at the same or a deeper indent were popped above. With indents 0, 4, 8, 4 the
        // last frame finds only the first one left and becomes its child at depth 1.
        if (!stack.empty()) f.parent = stack.back().second;
        f.depth = stack.size();
        f.prefix = std::string(line.substr(0, pos));

        std::string_view code = content;
        // A note needs two spaces before the mark and one after, or the mark at the very start, so
        // "a#b" alone stays code.
        if (content.find("  # ") != std::string_view::npos || content.starts_with('#')) {
            const std::size_t hash = content.find('#');
            code = tour::trim_ws(content.substr(0, hash));
            f.note = std::string(tour::trim_ws(content.substr(hash + 1)));
        }

        re2::StringPiece path, digits;
        re2::StringPiece input(code.data(), code.size());
        if (RE2::FindAndConsume(&input, ref_re(), &path, &digits)) {
            // `path` and `input` both point into the buffer of `code`, so subtracting pointers
            // gives the bounds of the reference.
            const auto start = static_cast<std::size_t>(path.data() - code.data());
            const auto end = static_cast<std::size_t>(input.data() - code.data());
            f.file = std::string(path.data(), path.size());
            f.line = line_number({digits.data(), digits.size()});
            std::string joined(code.substr(0, start));
            joined += code.substr(end);
            f.text = std::string(tour::trim_ws(joined));
        } else {
            f.text = std::string(code);
        }
        // Runs on the text without the reference, which keeps parts of the file name from being
        // chosen as the identifier.
        f.ident = best_ident(f.text);
        frames.push_back(std::move(f));
        stack.emplace_back(indent, frames.size() - 1);
    }
    return frames;
}

// Calls win over other names, then the longer text, then the earlier one. "await
// svc.load(user_config)" picks svc.load although user_config is longer, and returns "load".
std::string best_ident(std::string_view text) {
    struct Match {
        std::string_view text;
        bool call;
    };
    std::vector<Match> matches;
    re2::StringPiece input(text.data(), text.size());
    re2::StringPiece m;
    while (RE2::FindAndConsume(&input, ident_re(), &m)) {
        // FindAndConsume leaves `input` right behind the match, so its first character tells
        // whether a call follows.
        const bool call = !input.empty() && input[0] == '(';
        matches.push_back({{m.data(), m.size()}, call});
    }
    if (matches.empty()) return {};
    std::stable_sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
        if (a.call != b.call) return a.call;
        return a.text.size() > b.text.size();
    });
    const std::string_view best = matches.front().text;
    const std::size_t dot = best.rfind('.');
    return std::string(dot == std::string_view::npos ? best : best.substr(dot + 1));
}

}  // namespace tessary::chain_tour
