#pragma once
// Runtime call edges: a trace-event JSON file of a Python run (viztracer's "fee"/"X" complete
// events) becomes a table of caller → callee edges with call counts and duration percentiles.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/tool_output.h"

namespace tessary::runtime_edges {

using LabelId = std::uint32_t;

// One complete function event of a thread.
struct FnEvent {
    std::int64_t start = 0;  // µs
    std::int64_t dur = 0;    // µs
    LabelId label = 0;
};

// (pid text, tid text): the groups are walked in this key's bytewise order.
using ThreadKey = std::pair<std::string, std::string>;

// What the loader keeps of a trace: never the document itself, only the function events of
// every thread (labels interned once), the header facts and the first malformed function event.
struct Trace {
    std::vector<std::string> labels;  // by LabelId
    std::map<ThreadKey, std::vector<FnEvent>> threads;
    std::set<std::int64_t> pids;       // integer pids of every event, whatever its kind
    std::uint64_t total_events = 0;    // elements of the event list
    std::uint64_t function_events = 0; // "fee"/"X" events that passed the tid/dur check
    std::optional<std::string> bad_event;  // name of the first "fee"/"X" event without tid or integer dur
};

struct Loaded {
    Trace trace;
    std::string note;  // empty, or the large-file warning line
};

// Streams the file: it is read in chunks and every element of the event list is decoded on its
// own, so memory follows the events kept, not the file's size. Failures: stat, read (also invalid
// UTF-8), JSON syntax (with line and column), and a document without "traceEvents".
std::expected<Loaded, std::string> load_trace(const std::filesystem::path& path);

struct RawEdge {
    LabelId caller = 0;
    LabelId callee = 0;
    double dur_us = 0;
};

// The stack walk per thread, threads in key order (each thread's events are sorted in place);
// fails on the first malformed function event and when no function event was found.
std::expected<std::vector<RawEdge>, std::string> extract_edges(Trace& trace);

// Edges with at least one end whose source path lies under the resolved root.
std::vector<RawEdge> repo_only_filter(const std::vector<RawEdge>& edges, const std::vector<std::string>& labels,
                                      std::string_view root);

std::optional<std::string> event_path(std::string_view label);
std::string_view qualname(std::string_view label);

struct EdgeRecord {
    std::string caller;
    std::string callee;
    std::uint64_t count = 0;
    double p50_ms = 0;
    double p95_ms = 0;
};

// Merged by qualified (caller, callee), ordered by count descending, first-seen order on ties.
std::vector<EdgeRecord> aggregate(const std::vector<RawEdge>& edges, const std::vector<std::string>& labels);

// `values` sorted ascending, at least one element.
double py_median(const std::vector<double>& values);
// Index ceil(n × 0.95) − 1 of the sorted values.
double p95(const std::vector<double>& values);
// µs → ms at two decimals, ties to even.
double to_ms(double us);
// start + dur clamped to the 64-bit range.
std::int64_t saturating_end(std::int64_t start, std::int64_t dur);

ToolOutput run(const std::vector<std::string>& args);

}  // namespace tessary::runtime_edges
