#pragma once

#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "db/pool.hpp"

namespace orvanta::db {

/// The handle of the system's one SQLite database, a pool of connections over
/// `db.sqlite`. Copies share the pool; the pool lives while any copy does.
class DatabaseService {
public:
    /// An empty handle (no pool); only for holding a place.
    DatabaseService() = default;

    /// Opens `db.sqlite` in the application-data directory with a plain pool and
    /// applies the pending migrations. Throws DatabaseError (MigrateError for the
    /// runner's refusals and failing scripts). Runs the blocking part off the
    /// caller's executor.
    static boost::asio::awaitable<DatabaseService> create();

    /// As create(), with `after_connect` run on every connection the pool opens,
    /// before that connection serves anyone.
    static boost::asio::awaitable<DatabaseService> create_with_after_connect(AfterConnect after_connect);

    /// The blocking form of both constructors, for any database file.
    static DatabaseService open(const std::filesystem::path& file, AfterConnect after_connect = {},
                                PoolOptions pool_options = {});

    /// A second handle over this one's file whose connections all pass through
    /// `after_connect`. Its first connection is an idle one of this handle's, whose
    /// migrations this process already ran: it is neither migrated nor set up again,
    /// and the schema it has read serves at once. Without an idle connection to take
    /// it opens as open() does. Blocking.
    DatabaseService open_beside(AfterConnect after_connect, PoolOptions pool_options = {}) const;

    /// The application-data directory joined with "db.sqlite".
    static std::filesystem::path default_path();

    /// The pool every model operation takes.
    DbPool& pool() const { return *pool_; }
    const std::shared_ptr<DbPool>& shared_pool() const { return pool_; }
    explicit operator bool() const { return pool_ != nullptr; }

private:
    explicit DatabaseService(std::shared_ptr<DbPool> pool) : pool_(std::move(pool)) {}

    std::shared_ptr<DbPool> pool_;
};

}  // namespace orvanta::db
