#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"

namespace orvanta::db {

/// One schema migration built into the executable.
struct Migration {
    std::int64_t version;          ///< creation time as yyyymmddhhmmss; the order of application
    std::string_view description;  ///< recorded as written
    std::string_view sql;          ///< one or more statements
    std::array<std::uint8_t, 48> checksum;  ///< SHA-384 of the script's bytes
};

/// A script file as embedded at build time (version, description and text).
struct EmbeddedScript {
    std::int64_t version;
    std::string_view description;
    std::string_view sql;
    /// The SHA-384 of `sql` (48 bytes) when computed at build time; none means it
    /// is computed from `sql`.
    const std::uint8_t* checksum = nullptr;
};

/// The embedded schema migrations, sorted by version, with the checksums computed
/// when they were embedded.
std::span<const Migration> embedded_migrations();

/// SHA-384 of `text`.
std::array<std::uint8_t, 48> sha384(std::string_view text);

/// Builds migrations from scripts (sorting them, computing the checksums not given).
std::vector<Migration> make_migrations(std::span<const EmbeddedScript> scripts);

/// The table that records the applied schema migrations.
inline constexpr std::string_view kMigrationTable = "_schema_migrations";

/// Brings a database up to date with an ordered list of migrations.
///
/// Before applying anything it refuses (MigrateError) a database with a partly
/// applied migration, with a recorded version the list does not hold, or with
/// a recorded checksum that differs from the script; then it applies every
/// missing migration in ascending order, each in a transaction of its own
/// together with its record row. A failing script is rolled back and stops the
/// run. Scripts may commit the runner's transaction to work with foreign keys
/// off, provided they leave a transaction open at their end.
class Migrator {
public:
    explicit Migrator(std::span<const Migration> migrations) : migrations_(migrations) {}

    /// Returns the versions applied by this run.
    std::vector<std::int64_t> run(sqlite::Connection& conn) const;

private:
    std::span<const Migration> migrations_;
};

}  // namespace orvanta::db
