// scip-python whose index comes out short of documents, as a producer's does that passes over files
// it was given and still exits 0: it runs the real one (TESSARY_TEST_REAL_SCIP_PYTHON) with its
// arguments and then takes documents out of the index it wrote at "--output". Each document is a
// field of the index's one message of its own, so what is left is a valid, shorter index.
//
// Which documents go: the last one; with TESSARY_TEST_SHORT_STATE naming a file that holds a
// number (the test's seed, advanced every run), every run draws anew how many documents it keeps,
// at least one and one fewer than it wrote at most. An index of one document is left whole.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

bool read_varint(const std::string& bytes, std::size_t& at, std::uint64_t& value) {
    value = 0;
    for (int shift = 0; at < bytes.size() && shift < 64; shift += 7) {
        const auto byte = static_cast<unsigned char>(bytes[at++]);
        value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) return true;
    }
    return false;
}

// The top-level fields of a message: where each begins and ends, and its number. Nothing when the
// bytes are not a message of length-delimited and varint fields.
struct Field {
    std::size_t from, to;
    std::uint64_t number;
};
bool fields_of(const std::string& bytes, std::vector<Field>& out) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t from = at;
        std::uint64_t key = 0, value = 0;
        if (!read_varint(bytes, at, key)) return false;
        switch (key & 7) {
            case 0:
                if (!read_varint(bytes, at, value)) return false;
                break;
            case 2:
                if (!read_varint(bytes, at, value) || value > bytes.size() - at) return false;
                at += value;
                break;
            default:
                return false;
        }
        out.push_back({from, at, key >> 3});
    }
    return true;
}

// How many of `n` documents a run keeps.
std::size_t kept_of(std::size_t n) {
    const char* state_file = std::getenv("TESSARY_TEST_SHORT_STATE");
    if (state_file == nullptr || *state_file == '\0') return n - 1;
    std::uint64_t state = 0;
    {
        std::ifstream in(state_file);
        in >> state;
    }
    state = (state * 1103515245 + 12345) % 2147483648;
    std::ofstream(state_file) << state << "\n";
    return 1 + static_cast<std::size_t>((state / 65536) % (n - 1));
}

}  // namespace

int main(int argc, char** argv) {
    const char* real = std::getenv("TESSARY_TEST_REAL_SCIP_PYTHON");
    if (real == nullptr) return 127;
    std::vector<char*> args{const_cast<char*>(real)};
    std::string output;
    for (int i = 1; i < argc; ++i) {
        args.push_back(argv[i]);
        if (std::string(argv[i]) == "--output" && i + 1 < argc) output = argv[i + 1];
    }
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, real, nullptr, nullptr, args.data(), environ) != 0) return 127;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    if (!WIFEXITED(status)) return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (WEXITSTATUS(status) != 0 || output.empty() || argc < 2 || std::string(argv[1]) != "index")
        return WEXITSTATUS(status);

    std::string bytes;
    {
        std::ifstream in(output, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::vector<Field> fields;
    if (!fields_of(bytes, fields)) return 0;
    std::size_t documents = 0;
    for (const auto& f : fields) documents += f.number == 2 ? 1 : 0;
    if (documents < 2) return 0;
    const std::size_t keep = kept_of(documents);
    std::string shorter;
    std::size_t seen = 0;
    for (const auto& f : fields) {
        if (f.number == 2 && seen++ >= keep) continue;
        shorter.append(bytes, f.from, f.to - f.from);
    }
    std::ofstream(output, std::ios::binary | std::ios::trunc) << shorter;
    return 0;
}
