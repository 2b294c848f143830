// The deployment layer's own pieces: the locked map and the error texts.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "db/error.hpp"
#include "deployment/container_error.hpp"
#include "deployment/deployment_error.hpp"
#include "deployment/locked_map.hpp"
#include "utils/async_test_util.hpp"

namespace orvanta::testing {
namespace {

namespace asio = boost::asio;
using deployment::ContainerError;

// Covers three separate pieces with no state shared between the tests: a map keyed by Uuid, the
// texts of container errors, and the turning of a caught database error into a deployment error.
// The map is driven through coroutines on a local io_context, the other two are plain calls. A
// second insert under one id replaces the first value, and a missing id gives an empty result
// instead of an exception.
TEST(LockedMap, InsertReplaceRemove) {
    asio::io_context io;
    deployment::LockedMap<int> map;
    run_async(io, [&]() -> asio::awaitable<void> {
        const auto id = utils::Uuid::new_v4();
        co_await map.insert(id, 1);
        co_await map.insert(id, 2);
        EXPECT_EQ(co_await map.get(id), 2);
        EXPECT_EQ(map.try_get(id), 2);
        EXPECT_EQ(co_await map.remove(id), 2);
        EXPECT_FALSE(co_await map.get(id));
        EXPECT_FALSE(co_await map.remove(id));
    }());
}

TEST(ContainerError, DisplayTexts) {
    EXPECT_STREQ(ContainerError::io("broken").what(), "Io error: broken");
    EXPECT_STREQ(ContainerError::kill_failed(std::make_error_code(std::errc::no_such_process)).what(),
                 ("Failed to kill process: " + std::make_error_code(std::errc::no_such_process).message()).c_str());
    EXPECT_STREQ(ContainerError::other("Task has no worktree yet").what(), "Task has no worktree yet");
    auto nf = ContainerError::database(db::RowNotFound());
    EXPECT_STREQ(nf.what(), db::RowNotFound().what());
    // The wrapped error's type decides this answer: RowNotFound gives true, a general
    // DatabaseError gives false.
    EXPECT_TRUE(nf.is_row_not_found());
    EXPECT_FALSE(ContainerError::database(db::DatabaseError("x")).is_row_not_found());
}

TEST(DeploymentError, CasesKeepTheWrappedText) {
    try {
        try {
            throw db::DatabaseError("disk I/O error");
        } catch (...) {
            // Called inside the handler because it takes no exception argument and works on the
            // one being handled. Other is passed, yet Database comes out, so the caught type
            // outranks the given kind.
            deployment::rethrow_as_deployment_error(deployment::DeploymentError::Kind::Other);
        }
    } catch (const deployment::DeploymentError& e) {
        EXPECT_EQ(e.kind(), deployment::DeploymentError::Kind::Database);
        EXPECT_STREQ(e.what(), "disk I/O error");
        EXPECT_EQ(e.kind_name(), "Database");
        return;
    }
    FAIL() << "the database error was not rethrown as a deployment error";
}

}  // namespace
}  // namespace orvanta::testing
