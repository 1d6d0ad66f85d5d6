#include "core/sqlite.h"

#include <new>

#include <fmt/format.h>

namespace tessary::common {

namespace {

thread_local const std::atomic<bool>* tl_cancel = nullptr;
enum class Stop { none, cancelled, budget };
thread_local Stop tl_stop = Stop::none;
// The budget that stopped the statement, for its message.
thread_local std::uint64_t tl_budget_steps = 0;

// SQLite calls this every kProgressOps virtual-machine steps of a running statement.
constexpr int kProgressOps = 1000;

int on_progress(void* context) {
    if (tl_cancel && tl_cancel->load(std::memory_order_relaxed)) {
        tl_stop = Stop::cancelled;
        return 1;
    }
    auto* budget = static_cast<StatementBudget*>(context);
    budget->spent += kProgressOps;
    if (budget->spent > budget->limit) {
        tl_stop = Stop::budget;
        tl_budget_steps = budget->limit;
        return 1;
    }
    return 0;
}

// A count of steps as it is read: in 億 or 萬 where it is a whole number of them.
std::string steps_text(std::uint64_t n) {
    if (n >= 100'000'000 && n % 100'000'000 == 0) return fmt::format("{} 億步", n / 100'000'000);
    if (n >= 10'000 && n % 10'000 == 0) return fmt::format("{} 萬步", n / 10'000);
    return fmt::format("{} 步", n);
}

// SQLite answers an allocation that failed with an error code; here it fails like every other
// allocation of the program, so that the command ends with the one line for memory.
void throw_if_out_of_memory(int rc) {
    if ((rc & 0xff) == SQLITE_NOMEM) throw std::bad_alloc();
}

// The text of a failed statement; an interruption says which of ours it was.
std::string failure_text(sqlite3* db, int rc) {
    throw_if_out_of_memory(rc);
    if ((rc & 0xff) == SQLITE_INTERRUPT) {
        const Stop why = tl_stop;
        tl_stop = Stop::none;
        if (why == Stop::cancelled) return "查詢已取消（呼叫端取消了請求）";
        if (why == Stop::budget)
            return fmt::format("查詢超過 {}的語句工作量上限而中止——資料庫內容異常（或遭改造）；刪除該檔後重建",
                               steps_text(tl_budget_steps));
    }
    return db ? std::string(sqlite3_errmsg(db)) : std::string(sqlite3_errstr(rc));
}

}  // namespace

ScopedCancel::ScopedCancel(const std::atomic<bool>* flag) : previous_(tl_cancel) { tl_cancel = flag; }
ScopedCancel::~ScopedCancel() { tl_cancel = previous_; }
const std::atomic<bool>* ScopedCancel::current() { return tl_cancel; }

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
        budget_ = std::move(o.budget_);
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
    const int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(failure_text(sqlite3_db_handle(s_), rc));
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

Db::Db(sqlite3* d) : d_(d), budget_(std::make_shared<StatementBudget>()) {
    // Every connection, ours or a repository's: no schema-borne SQL with side effects, no writes
    // that could corrupt the file through its own schema, and values of a bounded size. The
    // system's schemas hold no trigger, so none runs when a copy of a repository's file is
    // written either.
    sqlite3_db_config(d_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(d_, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_db_config(d_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(d_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_limit(d_, SQLITE_LIMIT_LENGTH, kMaxValueBytes);
    sqlite3_limit(d_, SQLITE_LIMIT_SQL_LENGTH, kMaxSqlBytes);
    sqlite3_limit(d_, SQLITE_LIMIT_EXPR_DEPTH, kMaxExprDepth);
    sqlite3_limit(d_, SQLITE_LIMIT_ATTACHED, 0);
    sqlite3_limit(d_, SQLITE_LIMIT_TRIGGER_DEPTH, 10);
    sqlite3_progress_handler(d_, kProgressOps, on_progress, budget_.get());
}

Db& Db::operator=(Db&& o) noexcept {
    if (this != &o) {
        close();
        d_ = o.d_;
        budget_ = std::move(o.budget_);
        source_ = std::move(o.source_);
        identity_ = o.identity_;
        o.d_ = nullptr;
    }
    return *this;
}

Db::~Db() { close(); }

void Db::set_source(std::filesystem::path path, FileIdentity identity) {
    source_ = std::move(path);
    identity_ = identity;
}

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
        throw_if_out_of_memory(rc);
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
    const int rc = sqlite3_exec(d_, s.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        const bool out_of_memory = (rc & 0xff) == SQLITE_NOMEM;
        std::string msg = out_of_memory                        ? std::string()
                          : (rc & 0xff) == SQLITE_INTERRUPT ? failure_text(d_, rc)
                          : err                             ? err
                                                            : sqlite3_errmsg(d_);
        sqlite3_free(err);
        throw_if_out_of_memory(rc);
        return std::unexpected(msg);
    }
    return {};
}

std::expected<Stmt, std::string> Db::prepare(std::string_view sql) {
    sqlite3_stmt* s = nullptr;
    // Preparing the first statement reads the schema, which runs statements of its own: their
    // steps count against the budget too.
    const int rc = sqlite3_prepare_v2(d_, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(failure_text(d_, rc));
    return Stmt(s, budget_);
}

std::expected<void, std::string> Db::guard_repository_reads(std::string_view shown, std::uint64_t budget_steps) {
    sqlite3_db_config(d_, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
    budget_->limit = budget_steps;
    // Triggers run only on writes, and no connection runs them: a schema may keep its own (a
    // full-text table's sync triggers, say).
    auto st = prepare(
        "SELECT type, name FROM sqlite_schema WHERE type = 'view' "
        "UNION ALL SELECT 'generated column', m.name || '.' || x.name FROM sqlite_schema AS m, "
        "pragma_table_xinfo(m.name) AS x WHERE m.type = 'table' AND x.hidden IN (2, 3) LIMIT 1");
    // A file that is no database at all fails the caller's own first statement, as it always has.
    if (!st) return {};
    auto row = st->step();
    if (row && *row)
        return std::unexpected(fmt::format(
            "{} 內含 {}「{}」——拒絕讀取：view 與 generated column 會在讀取時執行資料庫自帶的 SQL；刪除該檔後重建",
            shown, st->text(0), st->text(1)));
    return {};
}

std::string Db::errmsg() const { return d_ ? sqlite3_errmsg(d_) : "no connection"; }

}  // namespace tessary::common
