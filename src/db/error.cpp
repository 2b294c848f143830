#include "db/error.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

namespace orvanta::db {

SqliteError::SqliteError(int code, std::string message)
    : DatabaseError(std::move(message)), code_(code) {}

bool SqliteError::is_constraint_violation() const { return primary_code() == SQLITE_CONSTRAINT; }
bool SqliteError::is_unique_violation() const {
    return code_ == SQLITE_CONSTRAINT_UNIQUE || code_ == SQLITE_CONSTRAINT_PRIMARYKEY;
}
bool SqliteError::is_foreign_key_violation() const { return code_ == SQLITE_CONSTRAINT_FOREIGNKEY; }
bool SqliteError::is_check_violation() const { return code_ == SQLITE_CONSTRAINT_CHECK; }
bool SqliteError::is_busy() const { return primary_code() == SQLITE_BUSY; }

RowNotFound::RowNotFound()
    : DatabaseError("no rows returned by a query that expected to return at least one row") {}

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
    return "migration error";
}
}  // namespace

MigrateError::MigrateError(Kind kind, std::int64_t version, std::string detail)
    : DatabaseError(migrate_message(kind, version, detail)), kind_(kind), version_(version) {}

std::string quote_escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                out += fmt::format("\\u{{{:x}}}", c);
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    out.push_back('"');
    return out;
}

std::string invalid_enum_value(std::string_view text, std::string_view enum_name) {
    return fmt::format("invalid value {} for enum {}", quote_escaped(text), enum_name);
}

}  // namespace orvanta::db
