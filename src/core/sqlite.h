#pragma once
// The one SQLite handle and statement wrapper: every value is bound, never spliced into SQL.

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::common {

// "file:" URI of a path, with the characters that a URI would take as syntax percent-encoded.
// Makes a text literal inside a LIKE pattern whose escape character is "\\".
std::string like_escape(std::string_view text);

std::string sqlite_file_uri(const std::filesystem::path& path, std::string_view query = {});

// Bounds every connection carries: a value (string, blob or row) of at most kMaxValueBytes, a
// statement text of at most kMaxSqlBytes, expressions at most kMaxExprDepth deep. A database read
// from a repository also gets a budget of kRepositorySqlSteps virtual-machine steps in all.
inline constexpr int kMaxValueBytes = 32 * 1024 * 1024;
inline constexpr int kMaxSqlBytes = 16 * 1024 * 1024;
inline constexpr int kMaxExprDepth = 200;
// Views and generated columns are refused and triggers never run, so the budget is a backstop
// against a forged file whose rows make a statement run without end. It counts the work done, not
// the time it took, so a busy machine never reaches it: the analyses of a graph of hundreds of
// thousands of nodes stay far below it, and it is about a minute of one idle core's work.
inline constexpr std::uint64_t kRepositorySqlSteps = 3'000'000'000;

// The virtual-machine steps a connection's statements have run, against its budget.
struct StatementBudget {
    std::uint64_t limit = UINT64_MAX;
    std::uint64_t spent = 0;
};

// While alive, every statement run on this thread stops as soon as `flag` holds true (a client
// that cancelled its call frees the worker at once). Scopes nest; the innermost wins.
class ScopedCancel {
public:
    explicit ScopedCancel(const std::atomic<bool>* flag);
    // The flag of the innermost scope on this thread, for work handed to another thread.
    static const std::atomic<bool>* current();
    ~ScopedCancel();
    ScopedCancel(const ScopedCancel&) = delete;
    ScopedCancel& operator=(const ScopedCancel&) = delete;

private:
    const std::atomic<bool>* previous_;
};

class Stmt {
public:
    Stmt() = default;
    // `budget` is the connection's, kept alive while the statement may still run.
    explicit Stmt(sqlite3_stmt* s, std::shared_ptr<StatementBudget> budget = nullptr) : s_(s), budget_(std::move(budget)) {}
    Stmt(Stmt&& o) noexcept : s_(o.s_), budget_(std::move(o.budget_)) { o.s_ = nullptr; }
    Stmt& operator=(Stmt&& o) noexcept;
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    ~Stmt();

    // Indexes are 1-based, as in SQL.
    Stmt& bind(int i, std::string_view v);
    Stmt& bind(int i, std::int64_t v);
    Stmt& bind(int i, int v) { return bind(i, static_cast<std::int64_t>(v)); }
    Stmt& bind(int i, double v);
    Stmt& bind_null(int i);
    Stmt& bind(int i, std::nullopt_t) { return bind_null(i); }

    // true: a row is ready; false: done. The error is SQLite's text.
    std::expected<bool, std::string> step();
    // Runs to completion, then resets for the next use (bindings are cleared too).
    std::expected<void, std::string> run();
    void reset();

    bool is_null(int col) const;
    std::int64_t int64(int col) const;
    double real(int col) const;
    std::string text(int col) const;
    std::string_view text_view(int col) const;  // valid until the next step
    int columns() const;
    sqlite3_stmt* raw() const { return s_; }

private:
    sqlite3_stmt* s_ = nullptr;
    std::shared_ptr<StatementBudget> budget_;
};

// A file as stat names it; two readings that agree are the same file, unreplaced.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};

class Db {
public:
    Db() = default;
    Db(Db&& o) noexcept
        : d_(o.d_), budget_(std::move(o.budget_)), source_(std::move(o.source_)), identity_(o.identity_) {
        o.d_ = nullptr;
    }
    Db& operator=(Db&& o) noexcept;
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    ~Db();

    // Opens `uri_or_path` with the given flags; SQLITE_OPEN_URI is always added.
    static std::expected<Db, std::string> open(const std::string& uri_or_path, int flags);
    // Read-write, created when missing.
    static std::expected<Db, std::string> open_rw(const std::filesystem::path& path);

    // For a database that a repository may have committed: views are switched off, statements
    // stop after `budget_steps` virtual-machine steps in all, and a schema holding a view or a generated column
    // is refused (each would run the database's own SQL where a table is read). Triggers run
    // only on writes and are off on every connection, so they are read past. `shown` names the
    // file in the message.
    std::expected<void, std::string> guard_repository_reads(
        std::string_view shown, std::uint64_t budget_steps = kRepositorySqlSteps);

    std::expected<void, std::string> exec(std::string_view sql);
    std::expected<Stmt, std::string> prepare(std::string_view sql);
    std::string errmsg() const;
    sqlite3* raw() const { return d_; }
    explicit operator bool() const { return d_ != nullptr; }
    void close();

    // The file a read-only connection reads and which file that was when it was opened; a
    // second connection may read beside this one only when it opened the same file.
    void set_source(std::filesystem::path path, FileIdentity identity);
    const std::filesystem::path& source() const { return source_; }
    const std::optional<FileIdentity>& source_identity() const { return identity_; }

private:
    explicit Db(sqlite3* d);
    sqlite3* d_ = nullptr;
    std::shared_ptr<StatementBudget> budget_;
    std::filesystem::path source_;
    std::optional<FileIdentity> identity_;
};

}  // namespace tessary::common
