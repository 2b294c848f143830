// The deployment layer's own pieces: the coroutine read-write lock and the error texts.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/error.hpp"
#include "utils/async_rw_lock.hpp"
#include "deployment/container_error.hpp"
#include "deployment/deployment_error.hpp"
#include "deployment/locked_map.hpp"
#include "services/task/plan_manager.hpp"
#include "services/task/task_service.hpp"

namespace orvanta::testing {
namespace {

namespace asio = boost::asio;
using utils::AsyncRwLock;
using deployment::ContainerError;

TEST(AsyncRwLock, ReadersShareWritersExcludeAcrossThreads) {
    asio::io_context io;
    AsyncRwLock lock;
    std::atomic<int> readers{0};
    std::atomic<int> writers{0};
    std::atomic<bool> overlap{false};
    int counter = 0;
    for (int i = 0; i < 50; ++i) {
        asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
            asio::steady_timer t(co_await asio::this_coro::executor);
            if (i % 5 == 0) {
                auto g = co_await lock.write();
                if (writers.fetch_add(1) != 0 || readers.load() != 0) overlap = true;
                t.expires_after(std::chrono::milliseconds(1));
                co_await t.async_wait(asio::use_awaitable);  // held across a suspension
                ++counter;
                writers.fetch_sub(1);
            } else {
                auto g = co_await lock.read();
                readers.fetch_add(1);
                if (writers.load() != 0) overlap = true;
                t.expires_after(std::chrono::milliseconds(1));
                co_await t.async_wait(asio::use_awaitable);
                readers.fetch_sub(1);
            }
        }, asio::detached);
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(overlap);
    EXPECT_EQ(counter, 10);
}

TEST(AsyncRwLock, TryLocksDoNotWait) {
    AsyncRwLock lock;
    auto r = lock.try_read();
    ASSERT_TRUE(r);
    EXPECT_TRUE(lock.try_read());
    EXPECT_FALSE(lock.try_write());
    r->release();
    auto w = lock.try_write();
    ASSERT_TRUE(w);
    EXPECT_FALSE(lock.try_read());
}

TEST(LockedMap, InsertReplaceRemove) {
    asio::io_context io;
    deployment::LockedMap<int> map;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        const auto id = utils::Uuid::new_v4();
        co_await map.insert(id, 1);
        co_await map.insert(id, 2);
        EXPECT_EQ(co_await map.get(id), 2);
        EXPECT_EQ(map.try_get(id), 2);
        EXPECT_EQ(co_await map.remove(id), 2);
        EXPECT_FALSE(co_await map.get(id));
        EXPECT_FALSE(co_await map.remove(id));
    }, asio::detached);
    io.run();
}

TEST(ContainerError, DisplayTexts) {
    EXPECT_STREQ(ContainerError::io("broken").what(), "Io error: broken");
    EXPECT_STREQ(ContainerError::kill_failed(std::make_error_code(std::errc::no_such_process)).what(),
                 ("Failed to kill process: " + std::make_error_code(std::errc::no_such_process).message()).c_str());
    EXPECT_STREQ(ContainerError::other("Task has no worktree yet").what(), "Task has no worktree yet");
    auto nf = ContainerError::database(db::RowNotFound());
    EXPECT_STREQ(nf.what(), db::RowNotFound().what());
    EXPECT_TRUE(nf.is_row_not_found());
    EXPECT_FALSE(ContainerError::database(db::DatabaseError("x")).is_row_not_found());
}

TEST(DeploymentError, CasesKeepTheWrappedText) {
    try {
        try {
            throw db::DatabaseError("disk I/O error");
        } catch (...) {
            deployment::rethrow_as_deployment_error(deployment::DeploymentError::Kind::Other);
        }
    } catch (const deployment::DeploymentError& e) {
        EXPECT_EQ(e.kind(), deployment::DeploymentError::Kind::Database);
        EXPECT_STREQ(e.what(), "disk I/O error");
        EXPECT_EQ(e.kind_name(), "Database");
    }
}

TEST(TaskPaths, ContextFolderAndPlan) {
    services::task::TaskPathInfo info{".orvanta-tasks", "add-search-3f2a"};
    EXPECT_EQ(info.get_context_folder_path(), ".orvanta-tasks/add-search-3f2a");
    EXPECT_EQ(services::task::PlanManager::get_plan_path(info), ".orvanta-tasks/add-search-3f2a/plan.md");
}

}  // namespace
}  // namespace orvanta::testing
