#pragma once

// Shared set-up of the database tests: a private environment, a real database
// file in a temporary folder, and a way to run the models' awaitables.

#include <exception>
#include <filesystem>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "db/database_service.hpp"
#include "support/temp_env.hpp"

namespace orvanta::testing {

using utils::DateTime;
using utils::Uuid;

/// Runs one awaitable to completion on a private io_context and returns its
/// result (or rethrows its exception).
template <class T>
T run_sync(boost::asio::awaitable<T> aw) {
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(io, std::move(aw), boost::asio::use_future);
    io.run();
    return fut.get();
}

class DbTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Made before TMPDIR points into this test's folder, which goes with the test.
        const auto& tmpl = migrated_template();
        env_.apply();
        db_file_ = env_.root() / "db.sqlite";
        std::filesystem::copy_file(tmpl, db_file_);
        db_ = db::DatabaseService::open(db_file_);
    }

    /// A database file with every migration applied, made once per test run and
    /// copied for each test (applying 66 migrations costs more than a copy).
    static const std::filesystem::path& migrated_template() {
        static TempDir dir;
        static const std::filesystem::path file = [] {
            auto path = dir.path() / "template.sqlite";
            db::DatabaseService::open(path);  // closed again at once: no WAL left beside it
            return path;
        }();
        return file;
    }

    db::DbPool& pool() { return db_.pool(); }

    /// Runs blocking SQL on a pooled connection (arranging rows for a test).
    template <class F>
    auto with_conn(F&& f) {
        return pool().run_blocking(std::forward<F>(f));
    }

    template <class T>
    T await(boost::asio::awaitable<T> aw) {
        return run_sync(std::move(aw));
    }

    TestEnv env_;
    std::filesystem::path db_file_;
    db::DatabaseService db_;
};

}  // namespace orvanta::testing
