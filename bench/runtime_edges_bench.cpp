// runtime_edges against a bare simdjson parse of the same trace.
//
//   runtime_edges_bench --tessary <bin> --scratch <dir> [--mb 500] [--keep]
//
// Writes a trace of nested calls on four threads (about --mb megabytes) into <dir>, then runs,
// each as its own process so that wall time and peak resident memory are the child's alone:
//   - `tessary runtime_edges <trace> --repo-root <dir>/repo`;
//   - this program with --bare-dom: simdjson's DOM parser over the whole file (the full parse);
//   - this program with --bare-ondemand: simdjson on demand, every event's fields visited.
// The trace is deleted at the end unless --keep is given.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <simdjson.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Run {
    int status = -1;
    double seconds = 0;
    double cpu_seconds = 0;  // user + system: steadier than wall time on a busy machine
    long max_rss_kb = 0;
};

Run spawn_wait(const std::vector<std::string>& argv, const fs::path& out_file = {}) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string out = out_file.empty() ? std::string("/dev/null") : out_file.string();
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    Run r;
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) return r;
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    struct rusage ru{};
    wait4(pid, &status, 0, &ru);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.max_rss_kb = ru.ru_maxrss;
    r.cpu_seconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                    static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    return r;
}

// Calls nested four deep per thread, like a tracer's complete events: each event closes after the
// calls it encloses, as viztracer writes them.
std::uint64_t generate(const fs::path& path, std::uint64_t target_bytes, const std::string& repo) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::vector<char> buf(1 << 22);
    std::setvbuf(f, buf.data(), _IOFBF, buf.size());
    std::uint64_t written = 0;
    auto put = [&](const std::string& s) {
        std::fwrite(s.data(), 1, s.size(), f);
        written += s.size();
    };
    put("{\"traceEvents\":[\n");
    std::int64_t ts[4] = {1000, 1000, 1000, 1000};
    bool first = true;
    std::uint64_t n = 0;
    while (written < target_bytes) {
        const int tid = static_cast<int>(n % 4);
        const std::int64_t base = ts[tid];
        const int fn = static_cast<int>(n % 40);
        // A caller with two callees, one of which calls a built-in.
        const std::string events[] = {
            fmt::format(R"j({{"pid":4242,"tid":{},"ts":{},"ph":"X","cat":"fee","dur":2,"name":"len"}})j", tid, base + 3),
            fmt::format(R"j({{"pid":4242,"tid":{},"ts":{},"ph":"X","cat":"fee","dur":6,"name":"helper_{} ({}/pkg/util_{}.py:{})"}})j",
                        tid, base + 2, fn, repo, fn % 7, 10 + fn),
            fmt::format(R"j({{"pid":4242,"tid":{},"ts":{},"ph":"X","cat":"fee","dur":3,"name":"format_{} ({}/pkg/fmt.py:{})"}})j",
                        tid, base + 9, fn % 5, repo, 40 + fn % 5),
            fmt::format(R"j({{"pid":4242,"tid":{},"ts":{},"ph":"X","cat":"fee","dur":12.5e0,"name":"handle_{} ({}/app/main.py:{})","args":{{"x":[1,2,{{"y":null}}]}}}})j",
                        tid, base + 1, fn % 11, repo, 100 + fn % 11),
        };
        for (const auto& e : events) {
            if (!first) put(",\n");
            first = false;
            if (&e == &events[3]) {
                // The enclosing call carries an integer duration; the fraction above is only text.
                std::string fixed = e;
                fixed.replace(fixed.find("12.5e0"), 6, "13");
                put(fixed);
            } else {
                put(e);
            }
        }
        ts[tid] = base + 20;
        ++n;
    }
    put("\n],\"viztracer_metadata\":{\"version\":\"0.16.0\"}}\n");
    std::fclose(f);
    return written;
}

int bare_dom(const char* path) {
    simdjson::dom::parser parser;
    simdjson::dom::element doc;
    if (parser.load(path).get(doc)) return 1;
    simdjson::dom::array events;
    if (doc["traceEvents"].get_array().get(events)) return 1;
    std::printf("%zu\n", events.size());
    return 0;
}

int bare_ondemand(const char* path) {
    simdjson::padded_string json;
    if (simdjson::padded_string::load(path).get(json)) return 1;
    simdjson::ondemand::parser parser;
    simdjson::ondemand::document doc;
    if (parser.iterate(json).get(doc)) return 1;
    std::uint64_t n = 0, fields = 0;
    simdjson::ondemand::array events;
    if (doc["traceEvents"].get_array().get(events)) return 1;
    for (auto ev : events) {
        simdjson::ondemand::object o;
        if (ev.get_object().get(o)) return 1;
        for (auto f : o) {
            std::string_view k;
            if (f.unescaped_key().get(k)) return 1;
            ++fields;
        }
        ++n;
    }
    std::printf("%llu %llu\n", static_cast<unsigned long long>(n), static_cast<unsigned long long>(fields));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "--bare-dom") return bare_dom(args[1].c_str());
    if (args.size() == 2 && args[0] == "--bare-ondemand") return bare_ondemand(args[1].c_str());
    fs::path tessary, scratch;
    std::uint64_t mb = 500;
    bool keep = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--tessary" && i + 1 < args.size()) tessary = args[++i];
        else if (args[i] == "--scratch" && i + 1 < args.size()) scratch = args[++i];
        else if (args[i] == "--mb" && i + 1 < args.size()) mb = std::stoull(args[++i]);
        else if (args[i] == "--keep") keep = true;
        else {
            std::fprintf(stderr, "usage: runtime_edges_bench --tessary BIN --scratch DIR [--mb N] [--keep]\n");
            return 2;
        }
    }
    if (tessary.empty() || scratch.empty()) return 2;
    const fs::path self = fs::canonical("/proc/self/exe");
    const fs::path repo = scratch / "repo";
    fs::create_directories(repo);
    if (!fs::exists(repo / ".git")) {
        spawn_wait({"/usr/bin/git", "init", "-q", repo.string()});
        spawn_wait({"/usr/bin/git", "-C", repo.string(), "-c", "user.name=bench", "-c", "user.email=bench@example.invalid",
                    "commit", "-q", "--allow-empty", "-m", "bench"});
    }
    const fs::path trace = scratch / "bench-trace.json";
    const auto t0 = std::chrono::steady_clock::now();
    const std::uint64_t bytes = generate(trace, mb * 1'000'000, fs::canonical(repo).string());
    const double gen_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("trace: %s, %.1f MB, generated in %.1f s\n", trace.c_str(), static_cast<double>(bytes) / 1e6, gen_s);

    // A first pass warms the page cache, so every run below reads the file from memory.
    spawn_wait({self.string(), "--bare-dom", trace.string()});
    const Run dom = spawn_wait({self.string(), "--bare-dom", trace.string()});
    const Run od = spawn_wait({self.string(), "--bare-ondemand", trace.string()});
    const Run tq = spawn_wait({tessary.string(), "runtime_edges", trace.string(), "--repo-root", repo.string(),
                               "-o", (scratch / "bench-trace.edges.json").string()},
                              scratch / "runtime_edges.out");
    auto row = [&](const char* name, const Run& r) {
        std::printf("%-32s exit %d  wall %7.2f s (%.2fx DOM)  cpu %7.2f s (%.2fx DOM)  %8.1f MB peak RSS\n", name,
                    r.status, r.seconds, r.seconds / dom.seconds, r.cpu_seconds, r.cpu_seconds / dom.cpu_seconds,
                    static_cast<double>(r.max_rss_kb) / 1024.0);
    };
    row("simdjson DOM parse (bare)", dom);
    row("simdjson on-demand walk (bare)", od);
    row("tessary runtime_edges", tq);
    std::ifstream report(scratch / "runtime_edges.out");
    std::string line;
    while (std::getline(report, line)) std::printf("  | %s\n", line.c_str());
    if (!keep) {
        fs::remove(trace);
        fs::remove(scratch / "bench-trace.edges.json");
        fs::remove(scratch / "runtime_edges.out");
    }
    return tq.status == 0 ? 0 : 1;
}
