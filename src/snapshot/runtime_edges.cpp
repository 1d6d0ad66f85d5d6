#include "snapshot/runtime_edges.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include "core/argparse.h"
#include "core/command_scope.h"
#include "core/common.h"
#include "core/common_json.h"
#include "core/fsutil.h"
#include "core/keyed_hash.h"

namespace tessary::runtime_edges {

namespace {

namespace fs = std::filesystem;
using common::Json;

constexpr std::string_view kHelp =
    "usage: runtime_edges [-h] [-o OUTPUT] [--top TOP] [--include INCLUDE]\n"
    "                     [--exclude EXCLUDE] [--repo-only | --no-repo-only]\n"
    "                     [--repo-root REPO_ROOT] trace\n"
    "\n"
    "runtime edge 抽取器——viztracer trace JSON → runtime 呼叫邊表。\n"
    "\n"
    "positional arguments:\n"
    "  trace                 viztracer trace JSON 路徑\n"
    "\n"
    "options:\n"
    "  -h, --help            show this help message and exit\n"
    "  -o, --output OUTPUT\n"
    "                        輸出邊表 JSON（預設 <trace>.edges.json）\n"
    "  --top TOP             只輸出前 N 邊（0=全部）\n"
    "  --include INCLUDE     只留 caller/callee 含 substr 的邊\n"
    "  --exclude EXCLUDE     移除 caller/callee 含 substr 的邊\n"
    "  --repo-only, --no-repo-only\n"
    "                        只保留至少一端 path 在 repo 內的邊（預設開——濾 import 噪音）\n"
    "  --repo-root REPO_ROOT\n"
    "                        repo-only 判定根（預設 cwd）\n";

const argparse::ArgSpec& spec() {
    static const argparse::ArgSpec s{
        {{"--output", "OUTPUT", "o"},
         {"--top", "TOP", std::nullopt},
         {"--include", "INCLUDE", std::nullopt},
         {"--exclude", "EXCLUDE", std::nullopt},
         {"--repo-only", std::nullopt, std::nullopt},
         {"--no-repo-only", std::nullopt, std::nullopt},
         {"--repo-root", "REPO_ROOT", std::nullopt}},
        {"trace"}};
    return s;
}

const RE2& path_suffix_re() {
    static const RE2 re(R"( \((.+?):\d+\)$)", RE2::Quiet);
    return re;
}

bool inside(std::string_view label, const fs::path& root) {
    auto path = event_path(label);
    return path && common::path_remainder(fs::path(*path), root).has_value();
}

bool contains(const EdgeRecord& r, std::string_view text) {
    return r.caller.find(text) != std::string::npos || r.callee.find(text) != std::string::npos;
}

}  // namespace

std::int64_t saturating_end(std::int64_t start, std::int64_t dur) {
    std::int64_t end;
    if (__builtin_add_overflow(start, dur, &end))
        return dur > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return end;
}

std::expected<std::vector<RawEdge>, std::string> extract_edges(Trace& trace) {
    if (trace.bad_event)
        return std::unexpected(fmt::format("fee/X 事件缺 tid/dur 欄位（非 viztracer 慣例格式）: {}",
                                           common::terminal_safe(*trace.bad_event)));
    if (trace.function_events == 0)
        return std::unexpected("無函式事件（trace 可能被 min_duration 全濾或非 viztracer 格式）");
    std::vector<RawEdge> edges;
    struct Open {
        std::int64_t end;
        LabelId label;
    };
    std::vector<Open> stack;
    for (auto& [key, events] : trace.threads) {
        // An enclosing call sorts before the calls it encloses: equal starts, longer first.
        std::stable_sort(events.begin(), events.end(), [](const FnEvent& a, const FnEvent& b) {
            if (a.start != b.start) return a.start < b.start;
            return a.dur > b.dur;
        });
        stack.clear();
        for (const auto& ev : events) {
            while (!stack.empty() && stack.back().end <= ev.start) stack.pop_back();
            if (!stack.empty()) edges.push_back(RawEdge{stack.back().label, ev.label, static_cast<double>(ev.dur)});
            stack.push_back(Open{saturating_end(ev.start, ev.dur), ev.label});
        }
    }
    return edges;
}

std::optional<std::string> event_path(std::string_view label) {
    std::string path;
    if (!RE2::PartialMatch(label, path_suffix_re(), &path)) return std::nullopt;
    return path;
}

std::string_view qualname(std::string_view label) {
    const auto cut = label.find(" (");
    return cut == std::string_view::npos ? label : label.substr(0, cut);
}

std::vector<RawEdge> repo_only_filter(const std::vector<RawEdge>& edges, const std::vector<std::string>& labels,
                                      std::string_view root) {
    const fs::path resolved = common::resolve(fs::path(root));
    // Each label's answer once per run: 0 unknown, 1 outside, 2 inside.
    std::vector<std::uint8_t> answer(labels.size(), 0);
    auto in = [&](LabelId id) {
        if (answer[id] == 0) answer[id] = inside(labels[id], resolved) ? 2 : 1;
        return answer[id] == 2;
    };
    std::vector<RawEdge> kept;
    for (const auto& e : edges)
        if (in(e.caller) || in(e.callee)) kept.push_back(e);
    return kept;
}

double py_median(const std::vector<double>& v) {
    const std::size_t n = v.size();
    if (n % 2 == 1) return v[n / 2];
    return (v[n / 2 - 1] + v[n / 2]) * 0.5;
}

double p95(const std::vector<double>& v) {
    const auto k = static_cast<std::size_t>(std::ceil(static_cast<double>(v.size()) * 0.95));
    return v[k - 1];
}

double to_ms(double us) {
    // nearbyint rounds halves to even under the default rounding mode.
    return std::nearbyint(us / 1000.0 * 100.0) / 100.0;
}

std::vector<EdgeRecord> aggregate(const std::vector<RawEdge>& edges, const std::vector<std::string>& labels) {
    // Labels that differ only in their path-and-line suffix share a qualified name.
    common::ViewMap<std::uint32_t> qual_ids;
    std::vector<std::uint32_t> qual_of(labels.size());
    std::vector<std::string_view> quals;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const auto q = qualname(labels[i]);
        auto [it, fresh] = qual_ids.emplace(q, static_cast<std::uint32_t>(quals.size()));
        if (fresh) quals.push_back(q);
        qual_of[i] = it->second;
    }
    std::unordered_map<std::uint64_t, std::size_t> index;
    std::vector<std::pair<std::uint64_t, std::vector<double>>> groups;
    for (const auto& e : edges) {
        const std::uint64_t key = (std::uint64_t{qual_of[e.caller]} << 32) | qual_of[e.callee];
        auto [it, fresh] = index.emplace(key, groups.size());
        if (fresh) groups.push_back({key, {}});
        groups[it->second].second.push_back(e.dur_us);
    }
    std::vector<EdgeRecord> records;
    records.reserve(groups.size());
    for (auto& [key, durs] : groups) {
        std::sort(durs.begin(), durs.end());
        records.push_back(EdgeRecord{std::string(quals[key >> 32]), std::string(quals[key & 0xFFFFFFFFu]), durs.size(),
                                     to_ms(py_median(durs)), to_ms(p95(durs))});
    }
    std::stable_sort(records.begin(), records.end(),
                     [](const EdgeRecord& a, const EdgeRecord& b) { return a.count > b.count; });
    return records;
}

namespace {

// Whether `path` is (or links to) something other than a regular file or folder: renaming over
// it would put a regular file in the place of a device or a pipe.
bool names_device_or_pipe(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return false;
    return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

std::expected<void, std::string> write_into(const fs::path& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            return std::unexpected(std::string(std::strerror(e)));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
    return {};
}

}  // namespace

ToolOutput run(const std::vector<std::string>& args) {
    if (args.empty()) return ToolOutput::fail("需提供子命令 runtime_edges");
    const auto outcome = argparse::parse(spec(), std::span(args).subspan(1));
    if (std::holds_alternative<argparse::Help>(outcome)) return ToolOutput::ok(std::string(kHelp));
    if (const auto* err = std::get_if<argparse::Error>(&outcome)) return ToolOutput::fail(err->message);
    const auto& parsed = std::get<argparse::Parsed>(outcome);

    std::string root_text;
    if (auto r = parsed.value("--repo-root")) {
        root_text = common::absolute_repo_text(*r);
    } else {
        root_text = common::working_repo().string();
    }
    const bool repo_only = !parsed.has("--no-repo-only");
    const std::string top_text = parsed.value("--top").value_or("0");
    const auto top = argparse::parse_count(top_text);
    if (!top) return ToolOutput::fail(fmt::format("argument --top: invalid int value: '{}'", top_text));

    const std::string& trace_text = parsed.positionals.at(0);
    const fs::path trace_path(trace_text);
    auto loaded = load_trace(trace_path);
    if (!loaded) return ToolOutput::crash(loaded.error());
    Trace& trace = loaded->trace;
    auto raw = extract_edges(trace);
    if (!raw) return ToolOutput::crash(raw.error());
    const std::uint64_t total_edges = raw->size();
    std::vector<RawEdge> kept = repo_only ? repo_only_filter(*raw, trace.labels, root_text) : std::move(*raw);
    const bool filtered_all = repo_only && total_edges > 0 && kept.empty();
    auto records = aggregate(kept, trace.labels);

    if (auto inc = parsed.value("--include"))
        std::erase_if(records, [&](const EdgeRecord& r) { return !contains(r, *inc); });
    if (auto exc = parsed.value("--exclude"))
        std::erase_if(records, [&](const EdgeRecord& r) { return contains(r, *exc); });
    if (*top >= 1 && *top < records.size()) records.resize(*top);

    fs::path out_path;
    const bool named_output = parsed.value("--output").has_value();
    if (auto o = parsed.value("--output")) {
        out_path = *o;
    } else {
        out_path = trace_path.parent_path() / (trace_path.stem().string() + ".edges.json");
    }

    Json pids = Json::array();
    for (auto p : trace.pids) pids.push_back(p);
    auto meta = common::make_meta("tessary.runtime_edges", fs::path(root_text), std::nullopt,
                                  {{"trace", trace_text},
                                   {"repo_only", repo_only},
                                   {"pids", pids},
                                   {"total_events", trace.total_events},
                                   {"total_edges", total_edges}});
    if (!meta) return ToolOutput::crash(meta.error());

    Json edges = Json::array();
    for (const auto& r : records) {
        Json e = Json::object();
        e["caller"] = r.caller;
        e["callee"] = r.callee;
        e["count"] = r.count;
        e["p50_ms"] = r.p50_ms;
        e["p95_ms"] = r.p95_ms;
        edges.push_back(std::move(e));
    }
    Json doc = Json::object();
    doc["_meta"] = std::move(*meta);
    doc["edges"] = std::move(edges);
    // Published by rename: a full disk leaves the previous table whole, and a link at the output's
    // name is replaced, never written through. A device or a pipe the user named stays what it is
    // and receives the table.
    const std::string text = common::to_json_indent1(doc);
    auto w = named_output && names_device_or_pipe(out_path) ? write_into(out_path, text)
                                                              : common::publish_file(out_path, text);
    if (!w)
        return ToolOutput::crash(fmt::format("{} 寫入失敗：{}", common::path_text(out_path), w.error()));

    std::string out = loaded->note;
    const std::string shown_out = common::terminal_safe(common::path_text(out_path));
    out += fmt::format("[OK] {} edges from {} events -> {}\n", records.size(), trace.total_events, shown_out);
    out += fmt::format("[LOG] rg '\"callee\"' {} | head -20；load 0.0s / extract+agg 0.0s\n", shown_out);
    if (filtered_all)
        out += fmt::format(
            "[WARN] repo-only 濾除全部 {} 邊——trace 內 path 與 --repo-root（{}）不符？（從 repo root 執行或顯式指定）\n",
            total_edges, root_text);
    for (std::size_t i = 0; i < records.size() && i < 5; ++i)
        out += fmt::format("  top: {} -> {} x{} p50={}ms\n", common::terminal_safe(records[i].caller),
                           common::terminal_safe(records[i].callee), records[i].count,
                           common::format_float(records[i].p50_ms));
    if (trace.pids.size() >= 2)
        out += fmt::format("[WARN] 多進程 trace（pids=[{}]）：邊按 (pid,tid) 分組，跨進程邊不在此列\n",
                           fmt::join(trace.pids, ", "));
    return ToolOutput::ok(std::move(out));
}

}  // namespace tessary::runtime_edges
