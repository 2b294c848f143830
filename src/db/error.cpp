/*
 * Builds the texts of the database layer's exceptions and sorts SQLite failures by result code.
 * Constructors hand the finished text to DatabaseError and keep the parts a caller may branch on,
 * such as a code, a column or a migration version. A predicate compares either the low byte, for a
 * whole family of codes, or the full extended code, for one particular cause.
 */
#include "db/error.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include "utils/text.hpp"

namespace orvanta::db {

SqliteError::SqliteError(int code, std::string message)
    : DatabaseError(std::move(message)), code_(code) {}

bool SqliteError::is_constraint_violation() const { return primary_code() == SQLITE_CONSTRAINT; }
// Both codes mean a duplicate key and share the low byte 19: SQLITE_CONSTRAINT_UNIQUE is 2067 and
// 2067 & 0xff = 19, so is_constraint_violation() holds as well.
bool SqliteError::is_unique_violation() const {
    return code_ == SQLITE_CONSTRAINT_UNIQUE || code_ == SQLITE_CONSTRAINT_PRIMARYKEY;
}
bool SqliteError::is_foreign_key_violation() const { return code_ == SQLITE_CONSTRAINT_FOREIGNKEY; }
bool SqliteError::is_check_violation() const { return code_ == SQLITE_CONSTRAINT_CHECK; }
bool SqliteError::is_busy() const { return primary_code() == SQLITE_BUSY; }
bool SqliteError::is_full() const { return primary_code() == SQLITE_FULL; }

RowNotFound::RowNotFound()
    : DatabaseError("no rows returned by a query that expected to return at least one row") {}

// The base class is built first, so the message is formatted while both strings are intact; after
// that they are moved into the fields.
ColumnDecodeError::ColumnDecodeError(std::string column, std::string reason)
    : DecodeError(fmt::format("error occurred while decoding column \"{}\": {}", column, reason)),
      column_(std::move(column)),
      reason_(std::move(reason)) {}

PoolTimedOut::PoolTimedOut() : DatabaseError("pool timed out while waiting for an open connection") {}

namespace {
std::string migrate_message(MigrateError::Kind kind, std::int64_t version, const std::string& detail) {
    switch (kind) {
    case MigrateError::Kind::PartiallyApplied:
        return fmt::format(
            "migration {} is partially applied; try restoring from backup or resetting the database",
            version);
    case MigrateError::Kind::VersionMissing:
        return fmt::format("migration {} was previously applied but is missing in the resolved migrations",
                           version);
    case MigrateError::Kind::VersionMismatch:
        return fmt::format("migration {} was previously applied but has been modified", version);
    case MigrateError::Kind::Execute:
        return fmt::format("while executing migration {}: {}", version, detail);
    }
    // Reached only if `kind` holds none of the enumerators above; without a default case the
    // compiler can warn when a new Kind has no text.
    return "migration error";
}
}  // namespace

MigrateError::MigrateError(Kind kind, std::int64_t version, std::string detail)
    : DatabaseError(migrate_message(kind, version, detail)), kind_(kind), version_(version) {}

std::string invalid_enum_value(std::string_view text, std::string_view enum_name) {
    return fmt::format("invalid value {} for enum {}", utils::text::debug_quoted(text), enum_name);
}

}  // namespace orvanta::db
