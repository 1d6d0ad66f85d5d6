// Loaded into a program under test (LD_PRELOAD): counts the calls of memcmp and bcmp, which is
// how every comparison of two keys' text ends. A table whose keys share one hash value compares
// each new key with all the earlier ones; a sound table compares it with a few, so the count
// tells the two apart where a clock on a loaded machine cannot. The count is an 8-byte number at
// the start of the file TESSARY_MEMCMP_COUNTER names, shared with the test, which reads it while
// the program runs. Only the programs under test count (tessary, tessary-mcp): not a wrapper
// they run under (prlimit), nor what they start (git), whose comparisons depend on other things.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

using Compare = int (*)(const void*, const void*, std::size_t);
Compare g_memcmp = nullptr;
Compare g_bcmp = nullptr;
std::uint64_t* g_count = nullptr;

// For a call that comes before the loader has given this library the real functions.
int bytewise(const void* a, const void* b, std::size_t n) {
    const volatile unsigned char* x = static_cast<const unsigned char*>(a);
    const volatile unsigned char* y = static_cast<const unsigned char*>(b);
    for (std::size_t i = 0; i < n; ++i)
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    return 0;
}

__attribute__((constructor)) void start() {
    g_memcmp = reinterpret_cast<Compare>(::dlsym(RTLD_NEXT, "memcmp"));
    g_bcmp = reinterpret_cast<Compare>(::dlsym(RTLD_NEXT, "bcmp"));
    const char* path = std::getenv("TESSARY_MEMCMP_COUNTER");
    if (path == nullptr) return;
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return;
    exe[n] = '\0';
    const char* name = std::strrchr(exe, '/');
    name = name ? name + 1 : exe;
    if (std::strcmp(name, "tessary") != 0 && std::strcmp(name, "tessary-mcp") != 0) return;
    const int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    void* shared = ::mmap(nullptr, sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (shared != MAP_FAILED) g_count = static_cast<std::uint64_t*>(shared);
}

int counted(Compare real, const void* a, const void* b, std::size_t n) {
    if (g_count != nullptr) __atomic_fetch_add(g_count, 1, __ATOMIC_RELAXED);
    return real != nullptr ? real(a, b, n) : bytewise(a, b, n);
}

}  // namespace

extern "C" int memcmp(const void* a, const void* b, std::size_t n) { return counted(g_memcmp, a, b, n); }
extern "C" int bcmp(const void* a, const void* b, std::size_t n) { return counted(g_bcmp ? g_bcmp : g_memcmp, a, b, n); }
