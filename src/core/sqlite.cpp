#include "core/sqlite.h"

#include <fmt/format.h>

namespace tessary::common {

std::string like_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\' || c == '%' || c == '_') out += '\\';
        out += c;
    }
    return out;
}

std::string sqlite_file_uri(const std::filesystem::path& path, std::string_view query) {
    std::string uri = "file:";
    const std::string& text = path.native();
    // "file://x" would name an authority: a path beginning with "//" gets an empty one first.
    if (text.starts_with("//")) uri += "//";
    for (char c : text) {
        switch (c) {
            case '?': uri += "%3F"; break;
            case '#': uri += "%23"; break;
            case '%': uri += "%25"; break;
            default: uri += c;
        }
    }
    if (!query.empty()) {
        uri += '?';
        uri += query;
    }
    return uri;
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
    if (this != &o) {
        if (s_) sqlite3_finalize(s_);
        s_ = o.s_;
        o.s_ = nullptr;
    }
    return *this;
}

Stmt::~Stmt() {
    if (s_) sqlite3_finalize(s_);
}

Stmt& Stmt::bind(int i, std::string_view v) {
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
}
Stmt& Stmt::bind(int i, std::int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
}
Stmt& Stmt::bind(int i, double v) {
    sqlite3_bind_double(s_, i, v);
    return *this;
}
Stmt& Stmt::bind_null(int i) {
    sqlite3_bind_null(s_, i);
    return *this;
}

std::expected<bool, std::string> Stmt::step() {
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(std::string(sqlite3_errmsg(sqlite3_db_handle(s_))));
}

std::expected<void, std::string> Stmt::run() {
    while (true) {
        auto r = step();
        if (!r) {
            reset();
            return std::unexpected(r.error());
        }
        if (!*r) break;
    }
    reset();
    return {};
}

void Stmt::reset() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
}

bool Stmt::is_null(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
std::int64_t Stmt::int64(int col) const { return sqlite3_column_int64(s_, col); }
double Stmt::real(int col) const { return sqlite3_column_double(s_, col); }
std::string Stmt::text(int col) const { return std::string(text_view(col)); }
std::string_view Stmt::text_view(int col) const {
    const unsigned char* p = sqlite3_column_text(s_, col);
    if (!p) return {};
    return {reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(s_, col))};
}
int Stmt::columns() const { return sqlite3_column_count(s_); }

Db& Db::operator=(Db&& o) noexcept {
    if (this != &o) {
        close();
        d_ = o.d_;
        o.d_ = nullptr;
    }
    return *this;
}

Db::~Db() { close(); }

void Db::close() {
    if (d_) sqlite3_close_v2(d_);
    d_ = nullptr;
}

std::expected<Db, std::string> Db::open(const std::string& uri_or_path, int flags) {
    sqlite3* d = nullptr;
    int rc = sqlite3_open_v2(uri_or_path.c_str(), &d, flags | SQLITE_OPEN_URI, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = d ? sqlite3_errmsg(d) : sqlite3_errstr(rc);
        if (d) sqlite3_close_v2(d);
        return std::unexpected(msg);
    }
    return Db(d);
}

std::expected<Db, std::string> Db::open_rw(const std::filesystem::path& path) {
    return open(sqlite_file_uri(path), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

std::expected<void, std::string> Db::exec(std::string_view sql) {
    std::string s(sql);
    char* err = nullptr;
    if (sqlite3_exec(d_, s.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errmsg(d_);
        sqlite3_free(err);
        return std::unexpected(msg);
    }
    return {};
}

std::expected<Stmt, std::string> Db::prepare(std::string_view sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(d_, sql.data(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK)
        return std::unexpected(std::string(sqlite3_errmsg(d_)));
    return Stmt(s);
}

std::string Db::errmsg() const { return d_ ? sqlite3_errmsg(d_) : "no connection"; }

}  // namespace tessary::common
