/*
 * Runs the registered code migrations one after another, using rows of the `custom_migrations`
 * table to skip those already done. `run_all` asks `is_applied` for each name, awaits the
 * migration and then calls `mark_applied`.
 */
#include "db/custom_migrations.hpp"

#include "utils/log.hpp"

namespace orvanta::db {

namespace custom_migrations {

boost::asio::awaitable<bool> is_applied(DbPool& pool, std::string name) {
    // The lambda can hold `name` by reference because the coroutine's frame owns the by-value
    // parameter until the awaited call ends.
    co_return co_await pool.run([&](sqlite::Connection& c) {
        return c.query_one<bool>("SELECT EXISTS(SELECT 1 FROM custom_migrations WHERE name = ?)", name);
    });
}

boost::asio::awaitable<void> mark_applied(DbPool& pool, std::string name) {
    co_await pool.run([&](sqlite::Connection& c) {
        c.execute("INSERT OR IGNORE INTO custom_migrations (name) VALUES (?)", name);
    });
}

}  // namespace custom_migrations

boost::asio::awaitable<void> InitialMigration::run(DbPool&) { co_return; }

CustomMigrationsRegistry CustomMigrationsRegistry::create() {
    CustomMigrationsRegistry registry;
    registry.add(std::make_unique<InitialMigration>());
    return registry;
}

void CustomMigrationsRegistry::add(std::unique_ptr<CustomMigration> migration) {
    migrations_.push_back(std::move(migration));
}

boost::asio::awaitable<void> CustomMigrationsRegistry::run_all(DbPool& pool) const {
    const auto log = utils::logger("services::services::migrations");
    log->info("Running custom migrations...");
    for (const auto& migration : migrations_) {
        const std::string name(migration->name());
        if (co_await custom_migrations::is_applied(pool, name)) {
            log->debug("Migration '{}' already applied, skipping", name);
            continue;
        }
        log->info("Running migration: '{}'", name);
        co_await migration->run(pool);
        // The row is written after the migration and in a separate pool call. A stop between the
        // two leaves no row, so the next `run_all` runs that migration again; its work must bear
        // repeating.
        co_await custom_migrations::mark_applied(pool, name);
        log->info("Migration '{}' completed successfully", name);
    }
    log->info("All custom migrations completed");
}

}  // namespace orvanta::db
