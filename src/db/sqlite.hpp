#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <sqlite3.h>

#include "db/error.hpp"
#include "utils/datetime.hpp"
#include "utils/json/error.hpp"
#include "utils/uuid.hpp"

namespace orvanta::db::sqlite {

using utils::DateTime;
using utils::Uuid;
using Json = utils::json::Json;

class Connection;
class Row;

/// Texts of an enumeration stored as text, indexed by the enumerator's value.
/// Specialise with `static constexpr std::string_view name` (the type's name in
/// decode errors) and `static constexpr std::array<std::string_view, N> texts`.
template <class E>
struct EnumTexts;

template <class E, class = void>
struct IsStoredEnum : std::false_type {};
template <class E>
struct IsStoredEnum<E, std::void_t<decltype(EnumTexts<E>::texts)>> : std::true_type {};

/// The stored text of an enumerator.
template <class E>
    requires IsStoredEnum<E>::value
constexpr std::string_view to_text(E value) {
    return EnumTexts<E>::texts[static_cast<std::size_t>(value)];
}

/// The enumerator whose stored text is exactly `text` (bytes compared, case
/// sensitive), or none.
template <class E>
    requires IsStoredEnum<E>::value
constexpr std::optional<E> from_text(std::string_view text) {
    const auto& texts = EnumTexts<E>::texts;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i] == text) return static_cast<E>(i);
    }
    return std::nullopt;
}

/// As from_text(), throwing DecodeError "invalid value \"x\" for enum Name".
template <class E>
    requires IsStoredEnum<E>::value
E parse_enum(std::string_view text) {
    if (auto v = from_text<E>(text)) return *v;
    throw DecodeError(invalid_enum_value(text, EnumTexts<E>::name));
}

/// Binds every element of a list as a parameter of its own, for "IN (?, ?, ?)".
template <class T>
struct Each {
    std::span<const T> items;
};
template <class T>
Each<T> each(const std::vector<T>& items) {
    return Each<T>{std::span<const T>(items)};
}

/// "?, ?, ?" with one "?" per item, for the IN lists that the models build.
std::string placeholders(std::size_t count);

/// Time text that the system binds from its own clock: RFC 3339 with 0, 3, 6 or 9
/// fraction digits and the offset written "+00:00". Within this one form text
/// order is time order.
std::string to_bound_text(const DateTime& t);

/// How a value of type T is bound to a parameter and read from a column.
template <class T, class = void>
struct Codec;

/// One result row of a stepping statement. Valid until the next step.
class Row {
public:
    explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

    int size() const { return sqlite3_column_count(stmt_); }
    int type(int i) const { return sqlite3_column_type(stmt_, i); }
    bool is_null(int i) const { return type(i) == SQLITE_NULL; }
    std::string_view name(int i) const;
    /// Index of the result column named `name`; ColumnDecodeError when absent.
    int index(std::string_view name) const;

    template <class T>
    T get(int i) const {
        return Codec<T>::read(*this, i);
    }
    template <class T>
    T get(std::string_view column) const {
        return Codec<T>::read(*this, index(column));
    }

    std::int64_t raw_int64(int i) const { return sqlite3_column_int64(stmt_, i); }
    double raw_double(int i) const { return sqlite3_column_double(stmt_, i); }
    std::string_view raw_text(int i) const;
    std::span<const std::uint8_t> raw_blob(int i) const;

    /// Throws ColumnDecodeError naming column `i`.
    [[noreturn]] void fail(int i, std::string reason) const;
    /// Fails unless column `i` holds `expected` (an SQLITE_* storage class).
    void expect(int i, int expected) const;

private:
    sqlite3_stmt* stmt_;
};

/// A prepared statement borrowed from its connection's cache (or owned, when
/// the cache already lends the same text). Parameters are numbered from 1.
class Statement {
public:
    Statement(Connection& conn, sqlite3_stmt* stmt, bool cached);
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    ~Statement();

    /// Binds the arguments to parameters 1, 2, ... in order; `Each` spreads a list.
    template <class... A>
    void bind_all(const A&... args) {
        int index = 1;
        (bind_next(index, args), ...);
        if (index - 1 != sqlite3_bind_parameter_count(stmt_)) {
            throw DatabaseError(fmt_bind_count(index - 1));
        }
    }

    template <class T>
    void bind(int index, const T& value) {
        Codec<T>::bind(stmt_, index, value);
    }

    /// Advances; true while a row is ready. Errors throw SqliteError.
    bool step();
    Row row() const { return Row(stmt_); }
    /// Steps to the end and returns the number of rows the statement changed.
    std::int64_t run();

    std::string_view sql() const;
    sqlite3_stmt* raw() const { return stmt_; }

private:
    template <class T>
    void bind_next(int& index, const T& value) {
        Codec<T>::bind(stmt_, index++, value);
    }
    template <class T>
    void bind_next(int& index, const Each<T>& list) {
        for (const auto& item : list.items) Codec<T>::bind(stmt_, index++, item);
    }
    std::string fmt_bind_count(int given) const;

    Connection* conn_;
    sqlite3_stmt* stmt_;
    bool cached_;
};

/// Reads one record from a row: `T::from_row(row)` when T declares it, else
/// column 0 through the codec (for scalar queries).
template <class T>
T read_row(const Row& row) {
    if constexpr (requires { T::from_row(row); }) {
        return T::from_row(row);
    } else {
        return row.get<T>(0);
    }
}

struct OpenOptions {
    bool create = true;
    std::chrono::milliseconds busy_timeout{5000};
    /// Write-ahead log: readers never wait for the writer of a large log append.
    bool wal = true;
    std::size_t statement_cache_capacity = 100;
    /// Page cache per connection, KiB.
    std::int64_t page_cache_kib = 8192;
    /// Bytes of the file read through a memory map shared by all connections
    /// (no copy per page read); 0 turns it off.
    std::int64_t mmap_bytes = 256 * 1024 * 1024;
};

/// One SQLite connection. Not thread-safe: one thread at a time uses it.
class Connection {
public:
    /// Opens (and with `create` makes) the file, then sets the busy timeout,
    /// "PRAGMA foreign_keys = ON" and the journal mode. Throws SqliteError.
    static std::unique_ptr<Connection> open(const std::filesystem::path& file, const OpenOptions& options = {});

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* handle() const { return db_; }
    std::chrono::steady_clock::time_point opened_at() const { return opened_at_; }

    /// Runs one or more statements without parameters as one batch; stops at the
    /// first failing statement and throws its error.
    void execute_batch(std::string_view sql);

    /// A prepared statement for `sql`, compiled once per connection and cached.
    Statement prepare(std::string_view sql);

    /// Runs a statement with bound arguments; returns the number of changed rows.
    template <class... A>
    std::int64_t execute(std::string_view sql, const A&... args) {
        auto timer = begin(sql);
        auto stmt = prepare(sql);
        stmt.bind_all(args...);
        return stmt.run();
    }

    /// The first row as T, or none when the statement yields no row.
    template <class T, class... A>
    std::optional<T> query_optional(std::string_view sql, const A&... args) {
        auto timer = begin(sql);
        auto stmt = prepare(sql);
        stmt.bind_all(args...);
        if (!stmt.step()) return std::nullopt;
        std::optional<T> out(read_row<T>(stmt.row()));
        // A write with RETURNING commits when it runs to its end; finish it so
        // that a failing commit is reported rather than lost at reset.
        if (!sqlite3_stmt_readonly(stmt.raw())) {
            while (stmt.step()) {
            }
        }
        return out;
    }

    /// The first row as T; RowNotFound when there is none.
    template <class T, class... A>
    T query_one(std::string_view sql, const A&... args) {
        auto row = query_optional<T>(sql, args...);
        if (!row) throw RowNotFound();
        return std::move(*row);
    }

    /// Every row as T; the first row that cannot be read fails the whole call.
    template <class T, class... A>
    std::vector<T> query_all(std::string_view sql, const A&... args) {
        auto timer = begin(sql);
        auto stmt = prepare(sql);
        stmt.bind_all(args...);
        std::vector<T> out;
        while (stmt.step()) out.push_back(read_row<T>(stmt.row()));
        return out;
    }

    /// Calls `f(row)` for every row.
    template <class F, class... A>
    void for_each(std::string_view sql, F&& f, const A&... args) {
        auto timer = begin(sql);
        auto stmt = prepare(sql);
        stmt.bind_all(args...);
        while (stmt.step()) f(stmt.row());
    }

    std::int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
    std::int64_t changes() const { return sqlite3_changes64(db_); }
    bool in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
    /// A cheap round trip through the engine; false when the connection is unusable.
    bool ping();
    /// Frees the page cache's pages that no statement holds; they are read again
    /// when next needed.
    void release_memory() { sqlite3_db_release_memory(db_); }
    /// Bytes of heap the page cache holds right now.
    std::int64_t cache_bytes() const;

    /// Throws SqliteError for result code `rc` with this connection's message.
    [[noreturn]] void throw_error(int rc) const;

    /// Logs the statement at debug level when done, at warn level past one second.
    class StatementTimer {
    public:
        explicit StatementTimer(std::string_view sql);
        ~StatementTimer();
        StatementTimer(const StatementTimer&) = delete;
        StatementTimer& operator=(const StatementTimer&) = delete;

    private:
        std::string_view sql_;
        std::chrono::steady_clock::time_point start_;
    };
    static StatementTimer begin(std::string_view sql) { return StatementTimer(sql); }

private:
    friend class Statement;
    Connection(sqlite3* db, std::size_t cache_capacity);
    void give_back(sqlite3_stmt* stmt);

    struct CacheEntry {
        std::string sql;
        sqlite3_stmt* stmt;
        bool lent;
    };
    sqlite3* db_;
    std::size_t cache_capacity_;
    std::list<CacheEntry> cache_;  // most recently used first
    std::unordered_map<std::string_view, std::list<CacheEntry>::iterator> cache_index_;
    std::chrono::steady_clock::time_point opened_at_;
};

/// A transaction on one connection: begun at construction, rolled back at
/// destruction unless committed.
class Transaction {
public:
    enum class Mode { Deferred, Immediate };
    explicit Transaction(Connection& conn, Mode mode = Mode::Deferred);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void commit();
    Connection& connection() { return conn_; }

private:
    Connection& conn_;
    bool open_ = true;
};

/// While it lives, commits on the connection do not wait for the disk (synchronous =
/// NORMAL): for writes that are made again at the next start when a power cut takes
/// them back. The database stays whole either way; a later commit that waits for the
/// disk takes these with it. The setting before is restored at destruction.
class UnsyncedCommits {
public:
    explicit UnsyncedCommits(Connection& conn);
    ~UnsyncedCommits();
    UnsyncedCommits(const UnsyncedCommits&) = delete;
    UnsyncedCommits& operator=(const UnsyncedCommits&) = delete;

private:
    Connection& conn_;
    std::int64_t previous_;
};

// Codecs

namespace detail {
[[noreturn]] void throw_bind_error(sqlite3_stmt* stmt, int rc);
inline void check_bind(sqlite3_stmt* stmt, int rc) {
    if (rc != SQLITE_OK) throw_bind_error(stmt, rc);
}
}  // namespace detail

template <>
struct Codec<std::nullopt_t> {
    static void bind(sqlite3_stmt* s, int i, std::nullopt_t) { detail::check_bind(s, sqlite3_bind_null(s, i)); }
};

template <>
struct Codec<std::nullptr_t> {
    static void bind(sqlite3_stmt* s, int i, std::nullptr_t) { detail::check_bind(s, sqlite3_bind_null(s, i)); }
};

template <>
struct Codec<bool> {
    static void bind(sqlite3_stmt* s, int i, bool v) { detail::check_bind(s, sqlite3_bind_int(s, i, v ? 1 : 0)); }
    /// 0 is false, any other integer true.
    static bool read(const Row& row, int i) {
        row.expect(i, SQLITE_INTEGER);
        return row.raw_int64(i) != 0;
    }
};

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
    static void bind(sqlite3_stmt* s, int i, I v) {
        detail::check_bind(s, sqlite3_bind_int64(s, i, static_cast<sqlite3_int64>(v)));
    }
    static I read(const Row& row, int i) {
        row.expect(i, SQLITE_INTEGER);
        const std::int64_t v = row.raw_int64(i);
        if constexpr (!std::is_same_v<I, std::int64_t>) {
            if (v < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
                (v > 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))) {
                row.fail(i, "integer out of range: " + std::to_string(v));
            }
        }
        return static_cast<I>(v);
    }
};

template <>
struct Codec<double> {
    static void bind(sqlite3_stmt* s, int i, double v) { detail::check_bind(s, sqlite3_bind_double(s, i, v)); }
    static double read(const Row& row, int i) {
        if (row.type(i) == SQLITE_INTEGER) return static_cast<double>(row.raw_int64(i));
        row.expect(i, SQLITE_FLOAT);
        return row.raw_double(i);
    }
};

template <>
struct Codec<std::string_view> {
    static void bind(sqlite3_stmt* s, int i, std::string_view v) {
        detail::check_bind(s, sqlite3_bind_text64(s, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    }
};

template <>
struct Codec<std::string> {
    static void bind(sqlite3_stmt* s, int i, const std::string& v) { Codec<std::string_view>::bind(s, i, v); }
    static std::string read(const Row& row, int i) {
        row.expect(i, SQLITE_TEXT);
        return std::string(row.raw_text(i));
    }
};

template <>
struct Codec<const char*> {
    static void bind(sqlite3_stmt* s, int i, const char* v) { Codec<std::string_view>::bind(s, i, v); }
};

template <std::size_t N>
struct Codec<char[N]> {
    static void bind(sqlite3_stmt* s, int i, const char (&v)[N]) {
        Codec<std::string_view>::bind(s, i, std::string_view(v, N - 1));
    }
};

template <>
struct Codec<std::filesystem::path> {
    static void bind(sqlite3_stmt* s, int i, const std::filesystem::path& v) {
        Codec<std::string_view>::bind(s, i, v.native());
    }
    static std::filesystem::path read(const Row& row, int i) {
        row.expect(i, SQLITE_TEXT);
        return std::filesystem::path(std::string(row.raw_text(i)));
    }
};

template <>
struct Codec<std::vector<std::uint8_t>> {
    static void bind(sqlite3_stmt* s, int i, const std::vector<std::uint8_t>& v) {
        detail::check_bind(s, sqlite3_bind_blob64(s, i, v.data(), v.size(), SQLITE_TRANSIENT));
    }
    static std::vector<std::uint8_t> read(const Row& row, int i) {
        row.expect(i, SQLITE_BLOB);
        auto b = row.raw_blob(i);
        return {b.begin(), b.end()};
    }
};

/// A UUID is its 16 bytes as a BLOB, also in columns declared TEXT.
template <>
struct Codec<Uuid> {
    static void bind(sqlite3_stmt* s, int i, const Uuid& v) {
        detail::check_bind(s, sqlite3_bind_blob(s, i, v.bytes().data(), 16, SQLITE_TRANSIENT));
    }
    static Uuid read(const Row& row, int i);
};

/// Times are bound as RFC 3339 text (+00:00) and read from any of the stored forms.
template <>
struct Codec<DateTime> {
    static void bind(sqlite3_stmt* s, int i, const DateTime& v) { Codec<std::string>::bind(s, i, to_bound_text(v)); }
    static DateTime read(const Row& row, int i);
};

/// JSON values are bound as compact text and read back from text.
template <>
struct Codec<Json> {
    static void bind(sqlite3_stmt* s, int i, const Json& v);
    static Json read(const Row& row, int i);
};

template <class E>
struct Codec<E, std::enable_if_t<std::is_enum_v<E> && IsStoredEnum<E>::value>> {
    static void bind(sqlite3_stmt* s, int i, E v) { Codec<std::string_view>::bind(s, i, to_text(v)); }
    static E read(const Row& row, int i) {
        row.expect(i, SQLITE_TEXT);
        const auto text = row.raw_text(i);
        if (auto v = from_text<E>(text)) return *v;
        row.fail(i, invalid_enum_value(text, EnumTexts<E>::name));
    }
};

template <class T>
struct Codec<std::optional<T>> {
    static void bind(sqlite3_stmt* s, int i, const std::optional<T>& v) {
        if (v) {
            Codec<T>::bind(s, i, *v);
        } else {
            detail::check_bind(s, sqlite3_bind_null(s, i));
        }
    }
    static std::optional<T> read(const Row& row, int i) {
        if (row.is_null(i)) return std::nullopt;
        return Codec<T>::read(row, i);
    }
};

}  // namespace orvanta::db::sqlite
