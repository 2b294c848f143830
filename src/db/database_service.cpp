#include "db/database_service.hpp"

#include "db/migrations.hpp"
#include "utils/assets.hpp"
#include "utils/blocking.hpp"

namespace orvanta::db {

std::filesystem::path DatabaseService::default_path() { return utils::assets::asset_dir() / "db.sqlite"; }

namespace {
// No memory map: every connection maps the file for itself, so each page that a
// connection touched counts in the process's resident memory once per connection
// (two pools of up to ten). The page cache of 8 MiB holds the board list's pages
// (a 10,000-task board's tasks and activity rows take about 4 MiB), fills only as
// pages are read and goes when an idle connection closes.
sqlite::OpenOptions connection_options() {
    sqlite::OpenOptions o;
    o.mmap_bytes = 0;
    o.page_cache_kib = 8192;
    return o;
}

}  // namespace

DatabaseService DatabaseService::open(const std::filesystem::path& file, AfterConnect after_connect,
                                      PoolOptions pool_options) {
    auto pool = DbPool::open(file, connection_options(), pool_options, std::move(after_connect));
    pool->run_blocking([](sqlite::Connection& conn) { Migrator(embedded_migrations()).run(conn); });
    return DatabaseService(std::move(pool));
}

DatabaseService DatabaseService::open_beside(AfterConnect after_connect, PoolOptions pool_options) const {
    auto first = pool_->take_idle();
    if (!first) return open(pool_->file(), std::move(after_connect), pool_options);
    return DatabaseService(
        DbPool::adopt(std::move(first), pool_->file(), connection_options(), pool_options, std::move(after_connect)));
}

boost::asio::awaitable<DatabaseService> DatabaseService::create() {
    co_return co_await utils::spawn_blocking([] { return open(default_path()); });
}

boost::asio::awaitable<DatabaseService> DatabaseService::create_with_after_connect(AfterConnect after_connect) {
    // Captured by reference: this frame outlives the blocking call.
    co_return co_await utils::spawn_blocking([&] { return open(default_path(), std::move(after_connect)); });
}

}  // namespace orvanta::db
