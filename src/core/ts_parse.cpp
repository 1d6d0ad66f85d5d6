#include "core/ts_parse.h"

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace tessary::common {

// Every block handed to tree-sitter starts with this link; blocks taken outside a parse (a
// cursor's stack) are linked to nothing.
struct TsBlock {
    TsBlock* prev;
    TsBlock* next;
};
static_assert(sizeof(TsBlock) % alignof(std::max_align_t) == 0, "blocks keep malloc's alignment");

namespace {

std::atomic<std::uint64_t> trees_alive{0};
std::atomic<std::uint64_t> trees_peak{0};

}  // namespace

// A ring of the blocks of one parse around a head that holds no memory.
struct TsArena {
    TsBlock head{&head, &head};
    TsArena() {
        const std::uint64_t now = trees_alive.fetch_add(1, std::memory_order_relaxed) + 1;
        std::uint64_t peak = trees_peak.load(std::memory_order_relaxed);
        while (peak < now && !trees_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
        }
    }
    TsArena(const TsArena&) = delete;
    TsArena& operator=(const TsArena&) = delete;
    ~TsArena() {
        for (TsBlock* b = head.next; b != &head;) {
            TsBlock* next = b->next;
            std::free(b);
            b = next;
        }
        trees_alive.fetch_sub(1, std::memory_order_relaxed);
    }
};

void TsArenaRelease::operator()(TsArena* arena) const noexcept { delete arena; }

namespace {

// The parse this thread runs, whose blocks are kept on its ring.
thread_local TsArena* current_arena = nullptr;

std::atomic<std::uint64_t> parses{0};

void* hand_out(TsBlock* b) {
    if (b == nullptr) throw std::bad_alloc();
    if (TsArena* arena = current_arena) {
        b->prev = &arena->head;
        b->next = arena->head.next;
        arena->head.next->prev = b;
        arena->head.next = b;
    } else {
        b->prev = b->next = nullptr;
    }
    return b + 1;
}

TsBlock* block_of(void* p) { return static_cast<TsBlock*>(p) - 1; }

// These run inside tree-sitter's C code: a throw unwinds through its frames (compiled with unwind
// tables for this) to the parse or the walk that called it.
void* ts_alloc(std::size_t size) {
    if (size > SIZE_MAX - sizeof(TsBlock)) throw std::bad_alloc();
    return hand_out(static_cast<TsBlock*>(std::malloc(sizeof(TsBlock) + size)));
}

void* ts_alloc_zeroed(std::size_t count, std::size_t size) {
    if (size != 0 && count > (SIZE_MAX - sizeof(TsBlock)) / size) throw std::bad_alloc();
    return hand_out(static_cast<TsBlock*>(std::calloc(1, sizeof(TsBlock) + count * size)));
}

void* ts_resize(void* p, std::size_t size) {
    if (p == nullptr) return ts_alloc(size);
    if (size > SIZE_MAX - sizeof(TsBlock)) throw std::bad_alloc();
    TsBlock* old = block_of(p);
    // On failure the old block stays whole and on its ring: the parse gives it back.
    auto* b = static_cast<TsBlock*>(std::realloc(old, sizeof(TsBlock) + size));
    if (b == nullptr) throw std::bad_alloc();
    if (b != old && b->prev != nullptr) {
        b->prev->next = b;
        b->next->prev = b;
    }
    return b + 1;
}

void ts_release(void* p) {
    if (p == nullptr) return;
    TsBlock* b = block_of(p);
    if (b->prev != nullptr) {
        b->prev->next = b->next;
        b->next->prev = b->prev;
    }
    std::free(b);
}

// Before main: no tree-sitter object may exist that another allocator made.
[[maybe_unused]] const bool allocator_installed = [] {
    ts_set_allocator(ts_alloc, ts_alloc_zeroed, ts_resize, ts_release);
    return true;
}();

class ArenaScope {
public:
    explicit ArenaScope(TsArena* arena) : previous_(current_arena) { current_arena = arena; }
    ~ArenaScope() { current_arena = previous_; }
    ArenaScope(const ArenaScope&) = delete;
    ArenaScope& operator=(const ArenaScope&) = delete;

private:
    TsArena* previous_;
};

}  // namespace

std::uint64_t ts_parses() { return parses.load(std::memory_order_relaxed); }

std::uint64_t ts_trees_alive() { return trees_alive.load(std::memory_order_relaxed); }

std::uint64_t ts_trees_peak() { return trees_peak.load(std::memory_order_relaxed); }

void ts_trees_restart_peak() { trees_peak.store(trees_alive.load(std::memory_order_relaxed), std::memory_order_relaxed); }

TsTree ts_parse(const TSLanguage* language, std::string_view text) {
    if (text.size() > UINT32_MAX) throw std::bad_alloc();
    parses.fetch_add(1, std::memory_order_relaxed);
    std::unique_ptr<TsArena, TsArenaRelease> arena(new TsArena);
    TSTree* tree = nullptr;
    {
        // On a throw the parser is left as it was, half way: never deleted, its blocks go with
        // the arena.
        ArenaScope scope(arena.get());
        TSParser* parser = ts_parser_new();
        if (!ts_parser_set_language(parser, language)) {
            ts_parser_delete(parser);
            throw std::logic_error("tree-sitter grammar does not load in this runtime");
        }
        tree = ts_parser_parse_string(parser, nullptr, text.data(), static_cast<std::uint32_t>(text.size()));
        // The parser's blocks leave the ring; what stays on it is the tree's.
        ts_parser_delete(parser);
    }
    if (tree == nullptr) return {};
    return TsTree(tree, std::move(arena));
}

}  // namespace tessary::common
