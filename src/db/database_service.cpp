#include "db/database_service.hpp"

#include "db/migrations.hpp"
#include "utils/assets.hpp"
#include "utils/blocking.hpp"

namespace orvanta::db {

std::filesystem::path DatabaseService::default_path() { return utils::assets::asset_dir() / "db.sqlite"; }

DatabaseService DatabaseService::open(const std::filesystem::path& file, AfterConnect after_connect,
                                      PoolOptions pool_options) {
    auto pool = DbPool::open(file, sqlite::OpenOptions{}, pool_options, std::move(after_connect));
    pool->run_blocking([](sqlite::Connection& conn) { Migrator(embedded_migrations()).run(conn); });
    return DatabaseService(std::move(pool));
}

boost::asio::awaitable<DatabaseService> DatabaseService::new_() {
    co_return co_await utils::spawn_blocking([] { return open(default_path()); });
}

boost::asio::awaitable<DatabaseService> DatabaseService::new_with_after_connect(AfterConnect after_connect) {
    // Captured by reference: this frame outlives the blocking call.
    co_return co_await utils::spawn_blocking([&] { return open(default_path(), std::move(after_connect)); });
}

}  // namespace orvanta::db
