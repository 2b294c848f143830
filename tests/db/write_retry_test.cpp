// The one policy for writes the database refuses for a while.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "db/error.hpp"
#include "db/write_retry.hpp"

namespace orvanta::db {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

TEST(WriteRetry, PausesDoubleUpToTheLongestAndStartAgainAfterASuccess) {
    WriteRetryPauses pauses;
    std::vector<long> seen;
    for (int i = 0; i < 7; ++i) seen.push_back(pauses.after_failure().count());
    EXPECT_EQ(seen, (std::vector<long>{100, 200, 400, 800, 1600, 2000, 2000}));
    EXPECT_EQ(pauses.failures(), 7u);
    EXPECT_FALSE(pauses.exhausted());
    pauses.reset();
    EXPECT_EQ(pauses.after_failure(), milliseconds(100));
    WriteRetryPauses no_time({milliseconds(1), milliseconds(1), std::chrono::minutes(0)});
    EXPECT_FALSE(no_time.exhausted());
    (void)no_time.after_failure();
    EXPECT_TRUE(no_time.exhausted());
}

// A busy database is asked again as soon as the lock may be free: a try that waited for
// it is followed by no pause, one that came back at once waits out the first pause from
// its start, and neither grows. A full disk's pauses double, also after a busy spell.
TEST(WriteRetry, ABusyDatabaseIsAskedAgainAtOnceAndItsPausesNeverGrow) {
    WriteFailure busy{"locked", false, true};
    WriteFailure full{"full", true, false};
    WriteRetryPauses pauses;
    std::vector<long> seen;
    for (const auto& [failure, took] :
         std::vector<std::pair<WriteFailure, milliseconds>>{{busy, milliseconds(5000)}, {busy, milliseconds(5000)},
                                                            {busy, milliseconds(30)},   {busy, milliseconds(0)},
                                                            {busy, milliseconds(5000)}, {full, milliseconds(0)},
                                                            {full, milliseconds(0)},    {busy, milliseconds(0)}}) {
        seen.push_back(pauses.after_failure(failure, took).count());
    }
    EXPECT_EQ(seen, (std::vector<long>{0, 0, 70, 100, 0, 100, 200, 100}));
    EXPECT_EQ(pauses.failures(), 8u);
}

// A full disk or a busy database is waited out; any other failure is answered at once.
TEST(WriteRetry, OnlyFailuresThatPassWithTimeAreTriedAgain) {
    constexpr int kNoConnection = -1;
    struct Case {
        const char* name;
        std::vector<int> codes;  // the result of each try, SQLITE_OK ends; kNoConnection: the pool's wait ran out
        int tries;
        bool written;
    };
    const Case cases[] = {
        {"full, then room", {SQLITE_FULL, SQLITE_FULL, SQLITE_OK}, 3, true},
        {"busy, then free", {SQLITE_BUSY, SQLITE_OK}, 2, true},
        {"no connection free, then one", {kNoConnection, SQLITE_OK}, 2, true},
        {"a constraint", {SQLITE_CONSTRAINT, SQLITE_OK}, 1, false},
    };
    const WriteRetryPolicy quick{milliseconds(1), milliseconds(2), std::chrono::minutes(1)};
    for (const auto& c : cases) {
        int tries = 0;
        std::vector<long> pauses;
        auto write = [&]() -> asio::awaitable<void> {
            const int code = c.codes[static_cast<std::size_t>(tries++)];
            if (code == kNoConnection) throw PoolTimedOut();
            if (code != SQLITE_OK) throw SqliteError(code, "refused");
            co_return;
        };
        auto waiting = [&](const WriteFailure& failure, milliseconds pause) {
            EXPECT_TRUE(failure.passes());
            pauses.push_back(pause.count());
        };
        asio::io_context io;
        auto done = asio::co_spawn(io, retry_write(write, waiting, false, quick), asio::use_future);
        io.run();
        const auto failure = done.get();
        EXPECT_EQ(tries, c.tries) << c.name;
        EXPECT_EQ(!failure, c.written) << c.name;
        EXPECT_EQ(pauses.size(), static_cast<std::size_t>(c.written ? c.tries - 1 : 0)) << c.name;
        if (failure) {
            EXPECT_FALSE(failure->passes()) << c.name;
        }
    }
}

}  // namespace
}  // namespace orvanta::db
