#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/pool.hpp"

namespace orvanta::db {

/// A migration written as code, run once per database and recorded by name in
/// `custom_migrations`.
class CustomMigration {
public:
    virtual ~CustomMigration() = default;
    /// Unique among the custom migrations.
    virtual std::string_view name() const = 0;
    virtual boost::asio::awaitable<void> run(DbPool& pool) = 0;
};

/// "initial": does nothing; running it only leaves its row.
class InitialMigration : public CustomMigration {
public:
    std::string_view name() const override { return "initial"; }
    boost::asio::awaitable<void> run(DbPool& pool) override;
};

/// The custom migrations in the order of registration.
class CustomMigrationsRegistry {
public:
    /// The registry with `InitialMigration`.
    static CustomMigrationsRegistry create();

    void add(std::unique_ptr<CustomMigration> migration);

    /// Runs every registered migration without a row yet, in order, recording
    /// each once it succeeded. The first failure ends the run and is thrown.
    boost::asio::awaitable<void> run_all(DbPool& pool) const;

private:
    std::vector<std::shared_ptr<CustomMigration>> migrations_;
};

namespace custom_migrations {

/// Whether the custom migration `name` has run to completion on this database.
boost::asio::awaitable<bool> is_applied(DbPool& pool, std::string name);

/// Records `name`; a name already recorded stays as it is.
boost::asio::awaitable<void> mark_applied(DbPool& pool, std::string name);

}  // namespace custom_migrations

}  // namespace orvanta::db
