#pragma once
// The tour manifest `manifest.toml`: which generator made each tour, from which sources, at which
// commit, and the registry of delta arcs. Read with toml++, written line by line by `dump`.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/tool_output.h"

namespace tessary::tour_manifest {

struct Value;
using List = std::vector<Value>;
using Table = std::map<std::string, Value, std::less<>>;
// A date, a time or both, kept as TOML wrote it; the writer refuses it.
struct Datetime {
    std::string text;
    bool operator==(const Datetime&) const = default;
};

// One TOML value of any of the seven kinds.
struct Value {
    std::variant<std::string, std::int64_t, double, bool, Datetime, List, Table> data;

    Value() = default;
    Value(std::string v) : data(std::move(v)) {}
    Value(const char* v) : data(std::string(v)) {}
    Value(std::int64_t v) : data(v) {}
    Value(int v) : data(std::int64_t{v}) {}
    Value(double v) : data(v) {}
    Value(bool v) : data(v) {}
    Value(Datetime v) : data(std::move(v)) {}
    Value(List v) : data(std::move(v)) {}
    Value(Table v) : data(std::move(v)) {}

    const std::string* text() const { return std::get_if<std::string>(&data); }
    const List* list() const { return std::get_if<List>(&data); }
    bool operator==(const Value&) const = default;
};

// A row, keys in byte order (tour rows and delta-arc rows alike).
using Row = Table;

struct Manifest {
    std::optional<Value> version;
    std::map<std::string, Row, std::less<>> tours;  // by manifest key
    std::vector<Row> delta_arcs;                    // in file order
    std::vector<std::pair<std::string, Value>> extras;
};

// An empty manifest when nothing can be found at the path; otherwise the file parsed, or
// "{} 讀取失敗：{}" / "{} TOML 解析失敗：{}".
std::expected<Manifest, std::string> load(const std::filesystem::path& path);

// The whole file text, or the first key or value the file cannot express.
std::expected<std::string, std::string> render(const Manifest& manifest);
// Writes `render` to the path through a temporary and a rename, so a reader or a crash never
// meets half a file. The folder must exist. A write failure is "{} 寫入失敗：{}".
std::expected<void, std::string> dump(const std::filesystem::path& path, const Manifest& manifest);

std::string toml_key(std::string_view key);
std::expected<std::string, std::string> toml_value(const Value& value);
// A TOML basic string: the JSON string form with DEL written as \u007f.
std::string quote_text(std::string_view text);

// Replaces the tour row of `key` whole with exactly generator, sources and anchored_commit.
void upsert(Manifest& manifest, std::string_view key, std::string_view generator,
            const std::vector<std::string>& sources, std::string_view anchored_commit);
// Puts the row built from `fields` (a later pair of one key wins) where the first row with the
// same text "arcId" stood, or appends it.
void upsert_delta_arc(Manifest& manifest, const std::vector<std::pair<std::string, Value>>& fields);

// (HEAD, "") or ("unknown", the warning line naming the repository).
std::pair<std::string, std::string> git_head(const std::filesystem::path& repo);

// The nearest ancestor of the resolved path (itself first) named ".tours", else its topmost one.
std::filesystem::path tours_root_of(const std::filesystem::path& path);

// Serialises the manifest's writers: an advisory lock on the folder that holds the manifest,
// held from before the load until after the write so that concurrent updates cannot drop each
// other's rows. Released when the object goes away.
class Lock {
public:
    // Blocks until the lock is held. When the folder cannot be opened (no corpus folder yet) the
    // writer goes on unlocked: its own write then fails and says why.
    static Lock acquire(const std::filesystem::path& manifest_path);
    Lock(Lock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Lock& operator=(Lock&&) = delete;
    Lock(const Lock&) = delete;
    ~Lock();
    bool held() const { return fd_ >= 0; }

private:
    explicit Lock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// --- The `tour_manifest` subcommand -------------------------------------------------------------

// Every file named "*.tour" at any depth below `dir` (the folder itself taken literally).
std::vector<std::filesystem::path> glob_tours(const std::filesystem::path& dir);

struct ScanResult {
    Manifest manifest;
    std::string warning;
};
// Adds a skeleton row for every tour of the corpus that has none yet.
std::expected<ScanResult, std::string> init_scan(const std::filesystem::path& repo, std::string_view corpus_dir);

ToolOutput run(const std::vector<std::string>& args);

}  // namespace tessary::tour_manifest
