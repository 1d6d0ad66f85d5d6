/*
 * Computes SipHash over text or a row id under a key that is drawn on first use and then kept for
 * the life of the process. The key comes from getrandom, then from /dev/urandom, and last from a
 * mix of clocks, process id and addresses. Hash values therefore differ between runs and must not
 * be stored or compared across processes.
 */
#include "core/keyed_hash.h"

#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace tessary::common {
namespace {

// b must lie between 1 and 63: at 0 the right shift would be by 64, which is undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

std::uint64_t load_le64(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    return v;
}

// The four state words, mixed by additions that wrap modulo 2^64, rotations and xors. The order of
// the steps is part of the algorithm; changing it changes every hash.
struct SipState {
    std::uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
};

// Whole reads or nothing: a short read would leave part of the key predictable.
bool read_urandom(void* out, std::size_t size) {
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    auto* p = static_cast<unsigned char*>(out);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, p + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return got == size;
}

bool draw_random(void* out, std::size_t size) {
    auto* p = static_cast<unsigned char*>(out);
    std::size_t got = 0;
    while (got < size) {
        // GRND_NONBLOCK makes the call fail instead of waiting while the kernel's pool is not yet
        // initialised; the fallback then fills the whole buffer again from its start.
        const ssize_t n = ::getrandom(p + got, size - got, GRND_NONBLOCK);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return read_urandom(out, size);
        got += static_cast<std::size_t>(n);
    }
    return true;
}

SipKey draw_key() {
    SipKey key;
    std::uint64_t words[2];
    if (draw_random(words, sizeof words)) {
        key.k0 = words[0];
        key.k1 = words[1];
        return key;
    }
    // No random source at all (a sandbox without /dev): the clock, the process id and the
    // address layout still differ from run to run, which a committed file cannot foresee.
    const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    const auto wall = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    const auto here = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&key));
    const auto code = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&draw_key));
    const SipKey mix{now ^ code, wall ^ here};
    char seed[16];
    const std::uint64_t pid = static_cast<std::uint64_t>(::getpid());
    std::memcpy(seed, &pid, 8);
    std::memcpy(seed + 8, &now, 8);
    // The two halves hash different lengths of the seed, the process id alone and then the id with
    // the clock, so they come from different inputs.
    key.k0 = siphash<2, 4>(mix, std::string_view(seed, 8));
    key.k1 = siphash<2, 4>(mix, std::string_view(seed, 16));
    return key;
}

}  // namespace

template <int C, int D>
std::uint64_t siphash(const SipKey& key, std::string_view bytes) noexcept {
    SipState s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL, key.k0 ^ 0x6c7967656e657261ULL,
               key.k1 ^ 0x7465646279746573ULL};
    const char* p = bytes.data();
    // Rounds down to a multiple of 8: 13 bytes give one whole word and a tail of 5.
    const std::size_t whole = bytes.size() & ~std::size_t{7};
    for (std::size_t i = 0; i < whole; i += 8) {
        const std::uint64_t m = load_le64(p + i);
        s.v3 ^= m;
        for (int r = 0; r < C; ++r) s.round();
        s.v0 ^= m;
    }
    // The top byte holds the length modulo 256, and the tail of at most 7 bytes fills the bits
    // below it. For 13 bytes the top byte is 0x0d and the tail takes bits 0 to 39. This word is
    // mixed in even when the tail is empty. The cast to unsigned char stops a byte of 0x80 or more
    // from sign-extending over the others.
    std::uint64_t last = static_cast<std::uint64_t>(bytes.size()) << 56;
    const std::size_t tail = bytes.size() - whole;
    for (std::size_t i = 0; i < tail; ++i)
        last |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[whole + i])) << (8 * i);
    s.v3 ^= last;
    for (int r = 0; r < C; ++r) s.round();
    s.v0 ^= last;
    s.v2 ^= 0xff;
    for (int r = 0; r < D; ++r) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// The template body is visible only in this source file, so another pair of round counts needs its
// own instantiation here.
template std::uint64_t siphash<1, 3>(const SipKey&, std::string_view) noexcept;
template std::uint64_t siphash<2, 4>(const SipKey&, std::string_view) noexcept;

const SipKey& process_hash_key() {
    // A function-local static is initialised once even when several threads arrive together, so
    // they all hash under one key.
    static const SipKey key = draw_key();
    return key;
}

std::uint64_t keyed_hash(std::string_view text) noexcept { return siphash<1, 3>(process_hash_key(), text); }

std::size_t KeyedHash::operator()(std::int64_t id) const noexcept {
    char bytes[sizeof id];
    // The bytes go in as the host stores them; the order need not be portable, as the key is
    // private to the process.
    std::memcpy(bytes, &id, sizeof id);
    return static_cast<std::size_t>(keyed_hash(std::string_view(bytes, sizeof bytes)));
}

}  // namespace tessary::common
