/*
 * Wraps SQLite's C interface: opens configured connections, compiles and caches statements,
 * decodes columns and scopes transactions. A query borrows a Statement from the connection's
 * cache, binds its arguments, steps it and reads rows through codecs that check the storage class
 * first. Destroying the Statement resets it and frees its cache entry, so it must not outlive its
 * Connection. Destructors that run SQL log a failure instead of throwing.
 */
#include "db/sqlite.hpp"

#include <fmt/format.h>

#include "utils/json/writer.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace orvanta::db::sqlite {

namespace {

const std::shared_ptr<spdlog::logger>& sql_log() {
    // Never destroyed: pool threads may still time a statement while the process exits.
    static const auto& log = *new std::shared_ptr<spdlog::logger>(utils::logger("db::sqlite"));
    return log;
}

std::string_view storage_class_name(int type) {
    switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
    }
}

bool only_blank(std::string_view rest) {
    for (char c : rest) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ';') return false;
    }
    return true;
}

}  // namespace

std::string placeholders(std::size_t count) {
    std::string out;
    out.reserve(count * 3);
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) out += ", ";
        out += '?';
    }
    return out;
}

std::string to_bound_text(const DateTime& t) {
    std::string text = t.to_rfc3339();
    // The suffix decides how whole seconds sort against fractions. In byte order '+' comes before
    // '.', so "10:00:00+00:00" sorts before "10:00:00.500+00:00"; 'Z' comes after '.' and would
    // reverse them.
    if (!text.empty() && text.back() == 'Z') {
        text.pop_back();
        text += "+00:00";
    }
    return text;
}

std::string_view Row::name(int i) const {
    const char* n = sqlite3_column_name(stmt_, i);
    return n ? std::string_view(n) : std::string_view();
}

int Row::index(std::string_view column) const {
    const int n = size();
    for (int i = 0; i < n; ++i) {
        if (name(i) == column) return i;
    }
    throw ColumnDecodeError(std::string(column), "no column found for name");
}

// The text call must come first: it may convert the value to UTF-8, and the byte count then
// describes that form. The view points into SQLite's memory and ends with the next step or reset.
// NULL yields an empty view.
std::string_view Row::raw_text(int i) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    const int n = sqlite3_column_bytes(stmt_, i);
    return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
}

std::span<const std::uint8_t> Row::raw_blob(int i) const {
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
    const int n = sqlite3_column_bytes(stmt_, i);
    return p ? std::span<const std::uint8_t>(p, static_cast<std::size_t>(n)) : std::span<const std::uint8_t>();
}

void Row::fail(int i, std::string reason) const {
    std::string column(name(i));
    if (column.empty()) column = std::to_string(i);
    throw ColumnDecodeError(std::move(column), std::move(reason));
}

// Must run before a raw accessor on the same column, since SQLite's type answer is undefined once
// a value has been converted.
void Row::expect(int i, int expected) const {
    const int t = type(i);
    if (t == expected) return;
    if (t == SQLITE_NULL) fail(i, "unexpected NULL in a column that is not optional");
    fail(i, fmt::format("mismatched types: expected {}, found {}", storage_class_name(expected),
                        storage_class_name(t)));
}

Uuid Codec<Uuid>::read(const Row& row, int i) {
    row.expect(i, SQLITE_BLOB);
    const auto blob = row.raw_blob(i);
    if (auto id = Uuid::from_blob(blob)) return *id;
    row.fail(i, fmt::format("invalid UUID: expected 16 bytes, found {}", blob.size()));
}

DateTime Codec<DateTime>::read(const Row& row, int i) {
    row.expect(i, SQLITE_TEXT);
    const auto text = row.raw_text(i);
    if (auto t = DateTime::parse_sqlite(text)) return *t;
    row.fail(i, fmt::format("invalid date-time text {}", utils::text::debug_quoted(text)));
}

void Codec<Json>::bind(sqlite3_stmt* s, int i, const Json& v) {
    Codec<std::string>::bind(s, i, utils::json::to_compact(v));
}

Json Codec<Json>::read(const Row& row, int i) {
    row.expect(i, SQLITE_TEXT);
    try {
        return Json::parse(row.raw_text(i));
    } catch (const nlohmann::json::exception& e) {
        row.fail(i, e.what());
    }
}

namespace detail {
void throw_bind_error(sqlite3_stmt* stmt, int rc) {
    sqlite3* db = sqlite3_db_handle(stmt);
    throw SqliteError(rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}
}  // namespace detail

Statement::Statement(Connection& conn, sqlite3_stmt* stmt, bool cached)
    : conn_(&conn), stmt_(stmt), cached_(cached) {}

Statement::Statement(Statement&& other) noexcept
    : conn_(other.conn_), stmt_(other.stmt_), cached_(other.cached_) {
    // A null handle marks the moved-from object, whose destructor then does nothing; otherwise the
    // statement would be handed back or finalized twice.
    other.stmt_ = nullptr;
}

Statement::~Statement() {
    if (!stmt_) return;
    // Reset comes before the entry is free again, since it ends the statement's hold on locks. It
    // keeps old bindings, so those are cleared separately, or the next borrower could inherit
    // them.
    if (cached_) {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        conn_->give_back(stmt_);
    } else {
        sqlite3_finalize(stmt_);
    }
}

bool Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    conn_->throw_error(rc);
}

// SQLite updates this count for INSERT, UPDATE and DELETE; after other statements it still shows
// the count of the previous write.
std::int64_t Statement::run() {
    while (step()) {
    }
    return conn_->changes();
}

std::string_view Statement::sql() const {
    const char* s = sqlite3_sql(stmt_);
    return s ? std::string_view(s) : std::string_view();
}

std::string Statement::fmt_bind_count(int given) const {
    return fmt::format("statement expects {} parameters but {} were given: {}",
                       sqlite3_bind_parameter_count(stmt_), given, sql());
}

Connection::Connection(sqlite3* db, std::size_t cache_capacity)
    : db_(db), cache_capacity_(cache_capacity), opened_at_(std::chrono::steady_clock::now()) {}

Connection::~Connection() {
    for (auto& entry : cache_) sqlite3_finalize(entry.stmt);
    cache_.clear();
    cache_index_.clear();
    sqlite3_close_v2(db_);
}

std::unique_ptr<Connection> Connection::open(const std::filesystem::path& file, const OpenOptions& options) {
    sqlite3* db = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    if (options.create) flags |= SQLITE_OPEN_CREATE;
    const int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
    // SQLite can hand out a handle even when opening fails, so it must be closed, after its
    // message is copied.
    if (rc != SQLITE_OK) {
        std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        throw SqliteError(rc, fmt::format("{}: {}", message, file.string()));
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, static_cast<int>(options.busy_timeout.count()));
    std::unique_ptr<Connection> conn(new Connection(db, options.statement_cache_capacity));
    conn->execute_batch("PRAGMA foreign_keys = ON;");
    // Synchronous stays at SQLite's FULL: a commit answered as done survives a power
    // loss. Work that writes many rows batches them into few transactions instead.
    if (options.wal) conn->execute_batch("PRAGMA journal_mode = WAL;");
    // Sorts and materialised subqueries of the list statements stay off the disk.
    conn->execute_batch(fmt::format("PRAGMA temp_store = MEMORY; PRAGMA cache_size = -{}; PRAGMA mmap_size = {};",
                                    options.page_cache_kib, options.mmap_bytes));
    return conn;
}

void Connection::throw_error(int rc) const { throw SqliteError(rc, sqlite3_errmsg(db_)); }

void Connection::execute_batch(std::string_view sql) {
    auto timer = begin(sql);
    // sqlite3_exec needs NUL-terminated text, which a string_view does not promise.
    const std::string text(sql);
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        std::string what = message ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        throw SqliteError(sqlite3_extended_errcode(db_) ? sqlite3_extended_errcode(db_) : rc, std::move(what));
    }
}

Statement Connection::prepare(std::string_view sql) {
    if (auto it = cache_index_.find(sql); it != cache_index_.end()) {
        auto entry = it->second;
        // A text whose entry is lent falls through to a fresh compile, so nested uses of one query
        // keep separate cursors.
        if (!entry->lent) {
            entry->lent = true;
            cache_.splice(cache_.begin(), cache_, entry);
            return Statement(*this, entry->stmt, true);
        }
    }
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                      &stmt, &tail);
    if (rc != SQLITE_OK) throw_error(rc);
    if (!stmt) throw DatabaseError(fmt::format("statement text holds no statement: {}", sql));
    // SQLite compiles just the first statement and leaves the tail after it: "SELECT 1; " passes,
    // "SELECT 1; SELECT 2" is refused.
    if (tail && !only_blank(std::string_view(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail)))) {
        sqlite3_finalize(stmt);
        throw DatabaseError(fmt::format("statement text holds more than one statement: {}", sql));
    }
    // When the same text is cached but lent, this copy stays outside the cache and its Statement
    // finalizes it.
    if (cache_capacity_ == 0 || cache_index_.count(sql)) {
        return Statement(*this, stmt, false);
    }
    cache_.push_front(CacheEntry{std::string(sql), stmt, true});
    // The key views the string inside the list node, whose address is stable; a view of the
    // caller's text could dangle.
    cache_index_.emplace(std::string_view(cache_.front().sql), cache_.begin());
    // Evict the least recently used statements that nobody holds.
    for (auto it = std::prev(cache_.end()); cache_.size() > cache_capacity_;) {
        // The front entry is the new, lent one and stays, so the cache may exceed its capacity
        // while statements are lent. With capacity 2 and new C, free B, lent A from front to back,
        // A is skipped and B evicted.
        if (it == cache_.begin()) break;
        auto victim = it--;
        if (victim->lent) continue;
        // The index entry goes first, because its key reads the string that the list erase
        // destroys.
        cache_index_.erase(std::string_view(victim->sql));
        sqlite3_finalize(victim->stmt);
        cache_.erase(victim);
    }
    return Statement(*this, stmt, true);
}

void Connection::give_back(sqlite3_stmt* stmt) {
    for (auto& entry : cache_) {
        if (entry.stmt == stmt) {
            entry.lent = false;
            return;
        }
    }
}

bool Connection::ping() {
    try {
        // A transaction still open is discarded here, so ping must not be called in the middle of
        // one.
        if (in_transaction()) execute_batch("ROLLBACK;");
        query_one<std::int64_t>("SELECT 1");
        return true;
    } catch (const DatabaseError&) {
        return false;
    }
}

std::int64_t Connection::cache_bytes() const {
    int current = 0;
    int high = 0;
    sqlite3_db_status(db_, SQLITE_DBSTATUS_CACHE_USED, &current, &high, 0);
    return current;
}

Connection::StatementTimer::StatementTimer(std::string_view sql)
    : sql_(sql), start_(std::chrono::steady_clock::now()) {}

// Runs during unwinding too, so failed statements are timed as well. The text is held as a view
// and must outlive the timer. 1500 ms logs a warning; exactly 1 s goes to debug.
Connection::StatementTimer::~StatementTimer() {
    const auto elapsed = std::chrono::steady_clock::now() - start_;
    const auto& log = sql_log();
    if (elapsed > std::chrono::seconds(1)) {
        log->warn("slow statement ({} ms): {}",
                  std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), sql_);
    } else if (log->should_log(spdlog::level::debug)) {
        log->debug("statement ({} us): {}", std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count(),
                   sql_);
    }
}

Transaction::Transaction(Connection& conn, Mode mode) : conn_(conn) {
    // If BEGIN throws, the destructor never runs. Immediate takes the write lock now rather than
    // at the first write. SQLite refuses BEGIN inside an open transaction, so these do not nest.
    conn_.execute_batch(mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN");
}

Transaction::~Transaction() {
    if (!open_) return;
    try {
        // SQLite may roll back by itself after some errors, such as a full disk; a ROLLBACK would
        // then fail for lack of a transaction.
        if (conn_.in_transaction()) conn_.execute_batch("ROLLBACK");
    } catch (const std::exception& e) {
        sql_log()->error("rolling back a transaction failed: {}", e.what());
    }
}

void Transaction::commit() {
    conn_.execute_batch("COMMIT");
    // Cleared only after COMMIT succeeds: if it throws, for example on a busy database, the
    // destructor still rolls back.
    open_ = false;
}

UnsyncedCommits::UnsyncedCommits(Connection& conn)
    : conn_(conn), previous_(conn.query_optional<std::int64_t>("PRAGMA synchronous").value_or(2)) {
    conn_.execute_batch("PRAGMA synchronous = NORMAL");
}

UnsyncedCommits::~UnsyncedCommits() {
    // The setting takes no lock and touches no file: on an open connection, setting
    // it back does not fail.
    try {
        conn_.execute_batch(fmt::format("PRAGMA synchronous = {}", previous_));
    } catch (const std::exception& e) {
        sql_log()->error("restoring the synchronous setting failed: {}", e.what());
    }
}

}  // namespace orvanta::db::sqlite
