#pragma once
// The one SQLite handle and statement wrapper: every value is bound, never spliced into SQL.

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::common {

// "file:" URI of a path, with the characters that a URI would take as syntax percent-encoded.
// Makes a text literal inside a LIKE pattern whose escape character is "\\".
std::string like_escape(std::string_view text);

std::string sqlite_file_uri(const std::filesystem::path& path, std::string_view query = {});

class Stmt {
public:
    Stmt() = default;
    explicit Stmt(sqlite3_stmt* s) : s_(s) {}
    Stmt(Stmt&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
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
};

class Db {
public:
    Db() = default;
    explicit Db(sqlite3* d) : d_(d) {}
    Db(Db&& o) noexcept : d_(o.d_) { o.d_ = nullptr; }
    Db& operator=(Db&& o) noexcept;
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    ~Db();

    // Opens `uri_or_path` with the given flags; SQLITE_OPEN_URI is always added.
    static std::expected<Db, std::string> open(const std::string& uri_or_path, int flags);
    // Read-write, created when missing.
    static std::expected<Db, std::string> open_rw(const std::filesystem::path& path);

    std::expected<void, std::string> exec(std::string_view sql);
    std::expected<Stmt, std::string> prepare(std::string_view sql);
    std::string errmsg() const;
    sqlite3* raw() const { return d_; }
    explicit operator bool() const { return d_ != nullptr; }
    void close();

private:
    sqlite3* d_ = nullptr;
};

}  // namespace tessary::common
