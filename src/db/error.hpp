#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvanta::db {

/// The database error: every failure of the database layer (SQLite, decoding a
/// row, the pool, the migration runner) is one of these. Model operations pass
/// it on unchanged; its text is one line.
class DatabaseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A failed SQLite call; `code` is the extended result code.
class SqliteError : public DatabaseError {
public:
    SqliteError(int code, std::string message);
    int code() const { return code_; }
    /// The primary result code (SQLITE_CONSTRAINT, SQLITE_BUSY, ...).
    int primary_code() const { return code_ & 0xff; }
    bool is_constraint_violation() const;
    bool is_unique_violation() const;
    bool is_foreign_key_violation() const;
    bool is_check_violation() const;
    bool is_busy() const;
    /// The disk holding the database has no room left (SQLITE_FULL).
    bool is_full() const;

private:
    int code_;
};

/// A statement that had to yield a row yielded none.
class RowNotFound : public DatabaseError {
public:
    RowNotFound();
};

/// A row that cannot be turned into its record (the message names the fault).
class DecodeError : public DatabaseError {
public:
    using DatabaseError::DatabaseError;
};

/// One column of a row could not be read into its field.
class ColumnDecodeError : public DecodeError {
public:
    ColumnDecodeError(std::string column, std::string reason);
    const std::string& column() const { return column_; }
    const std::string& reason() const { return reason_; }

private:
    std::string column_;
    std::string reason_;
};

/// No connection became available within the pool's acquire time-out.
class PoolTimedOut : public DatabaseError {
public:
    PoolTimedOut();
};

/// A refusal or failure of the schema migration runner.
class MigrateError : public DatabaseError {
public:
    enum class Kind {
        PartiallyApplied,  ///< a recorded migration has success = false
        VersionMissing,    ///< a recorded version this build does not know
        VersionMismatch,   ///< a recorded checksum differs from the embedded script
        Execute,           ///< the script failed; `detail` is SQLite's message
    };
    MigrateError(Kind kind, std::int64_t version, std::string detail = {});
    Kind kind() const { return kind_; }
    std::int64_t version() const { return version_; }

private:
    Kind kind_;
    std::int64_t version_;
};

/// "invalid value \"<text>\" for enum <name>", the text quoted with escapes.
std::string invalid_enum_value(std::string_view text, std::string_view enum_name);

}  // namespace orvanta::db
