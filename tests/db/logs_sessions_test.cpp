/*
 * Checks how the output of an execution process and its executor session are stored, working on a
 * database through the fixture's pool. Log lines reach the row of their process either one at a
 * time through append_log_line or grouped by a LogLineBatcher, and parse_logs turns the text of
 * that row back into messages. A batcher is started on an executor, fed with push and ended by
 * awaiting finish; the tests wait for finish before they join the thread pool it runs on.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "db/models/execution_process_logs.hpp"
#include "db/models/executor_session.hpp"
#include "model_helpers.hpp"
#include "support/wait.hpp"

namespace orvanta::testing {
namespace {

using utils::log_msg::LogMsg;

// Stores a project, task, chat and process before each test, so that logs and sessions have a
// process to belong to.
class LogsModel : public ModelTest {
protected:
    void SetUp() override {
        ModelTest::SetUp();
        // Evaluated from the inside out, because each row needs the id of the one before it:
        // project, task, chat, process.
        process_ = process(chat(task(project().id).id).id);
    }
    ExecutionProcess process_;
};

TEST_F(LogsModel, AppendsConcatenateAndCountBytes) {
    // A process that has written nothing has no log row at all; the first append creates it.
    EXPECT_FALSE(await(ExecutionProcessLogs::find_by_execution_id(pool(), process_.id)));
    // The accented letter takes two bytes in UTF-8, so this text has five characters but six
    // bytes.
    const std::string first = LogMsg(utils::log_msg::Stdout{"h\xC3\xA9llo"}).to_stored_line();
    const std::string second = LogMsg(utils::log_msg::Stderr{"oops"}).to_stored_line();
    await(ExecutionProcessLogs::append_log_line(pool(), process_.id, first));
    auto row = await(ExecutionProcessLogs::find_by_execution_id(pool(), process_.id));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->byte_size, static_cast<std::int64_t>(first.size()));  // bytes, not characters
    const auto first_time = row->inserted_at;
    // The stored time counts milliseconds: the second append must fall in a later one.
    ASSERT_TRUE(orvanta::testing::wait_until([&] { return utils::DateTime::now().unix_millis() > first_time.unix_millis(); }));
    await(ExecutionProcessLogs::append_log_line(pool(), process_.id, second));
    row = await(ExecutionProcessLogs::find_by_execution_id(pool(), process_.id));
    EXPECT_EQ(row->logs, first + second);
    EXPECT_EQ(row->byte_size, static_cast<std::int64_t>(first.size() + second.size()));
    // Each append also moves inserted_at, so the column tells when the log last grew.
    EXPECT_GT(row->inserted_at, first_time);
    const auto messages = ExecutionProcessLogs::parse_logs(*row);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], LogMsg(utils::log_msg::Stdout{"h\xC3\xA9llo"}));
    EXPECT_EQ(messages[1], LogMsg(utils::log_msg::Stderr{"oops"}));
}

TEST(ParseLogs, LinesBlanksAndFailures) {
    const std::string a = R"({"Stdout":"a"})";
    const std::string b = R"({"Stderr":"b"})";
    struct Case {
        std::string logs;
        std::size_t messages;
    };
    // Blank lines give no message, CRLF ends a line as well as LF does, the last line may lack its
    // newline, and spaces around the JSON are ignored.
    for (const auto& c : std::vector<Case>{{"", 0},
                                           {"\n\n", 0},
                                           {"   \n \t \n", 0},
                                           {a + "\r\n" + b + "\r\n", 2},
                                           {a + "\n" + b, 2},
                                           {"  " + a + "  \n", 1}}) {
        ExecutionProcessLogs record;
        record.logs = c.logs;
        EXPECT_EQ(ExecutionProcessLogs::parse_logs(record).size(), c.messages) << c.logs;
    }
    // One unreadable line fails the whole parse: the valid messages before and after it are not
    // returned.
    ExecutionProcessLogs broken;
    broken.logs = a + "\nnot json\n" + b + "\n";
    EXPECT_THROW(ExecutionProcessLogs::parse_logs(broken), utils::log_msg::LogMsgParseError);
}

TEST_F(LogsModel, SessionsKeepTheirLatestIdAndGoWithTheProcess) {
    const auto s = await(
        ExecutorSession::create(pool(), CreateExecutorSession(process_.chat_id, process_.id, "do it"), Uuid::new_v4()));
    EXPECT_EQ(s.session_id, std::nullopt);
    EXPECT_EQ(s.prompt, std::optional<std::string>("do it"));
    EXPECT_EQ(s.created_at, s.updated_at);
    await(ExecutorSession::update_session_id(pool(), process_.id, "one"));
    // The later id replaces the earlier one, and the summary update that follows must leave it in
    // place.
    await(ExecutorSession::update_session_id(pool(), process_.id, "two"));
    await(ExecutorSession::update_summary(pool(), process_.id, "done"));
    const auto back = await(ExecutorSession::find_by_execution_process_id(pool(), process_.id));
    EXPECT_EQ(back->session_id, std::optional<std::string>("two"));
    EXPECT_EQ(back->summary, std::optional<std::string>("done"));
    // Equality is allowed because the updates can fall in the same tick of the stored time as the
    // creation.
    EXPECT_GE(back->updated_at, s.updated_at);
    // Updating a process that has no session changes nothing and is no error; an exception here
    // would fail the test.
    await(ExecutorSession::update_summary(pool(), Uuid::new_v4(), "nobody"));

    await(ExecutionProcessLogs::append_log_line(pool(), process_.id, R"({"Stdout":"x"})" "\n"));
    // Only the process row is deleted by hand; its log and its session must disappear along with
    // it.
    exec("DELETE FROM execution_processes WHERE id = ?", process_.id);
    EXPECT_FALSE(await(ExecutionProcessLogs::find_by_execution_id(pool(), process_.id)));
    EXPECT_FALSE(await(ExecutorSession::find_by_execution_process_id(pool(), process_.id)));
}

TEST_F(LogsModel, BatcherStoresEveryLineInOrderWithFewWrites) {
    boost::asio::thread_pool io(2);
    auto batcher = LogLineBatcher::start(pool(), process_.id, io.get_executor());
    std::string expected;
    for (int i = 0; i < 2000; ++i) {
        auto line = LogMsg(utils::log_msg::Stdout{"line " + std::to_string(i)}).to_stored_line();
        expected += line;
        batcher->push(std::move(line));
    }
    // finish is a coroutine, so it is spawned on the thread pool while this thread blocks on the
    // future. The row is compared only after that, when the last lines have been written.
    auto fut = boost::asio::co_spawn(io, batcher->finish(), boost::asio::use_future);
    fut.get();
    const auto row = await(ExecutionProcessLogs::find_by_execution_id(pool(), process_.id));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->logs, expected);
    EXPECT_EQ(row->byte_size, static_cast<std::int64_t>(expected.size()));
    // Fewer than 20 writes for 2000 lines means that a write carries more than 100 lines on
    // average.
    EXPECT_LT(batcher->writes(), 20u);
    io.join();
}

// A finished log is rarely read again: the pages its last append read do not stay
// in the cache of the connection the pool lends next.
TEST_F(LogsModel, FinishedBatcherLeavesNoPagesOfItsLogCached) {
    boost::asio::thread_pool io(1);
    auto batcher = LogLineBatcher::start(pool(), process_.id, io.get_executor());
    // 2000 lines of 2000 characters each give the 4 MB that the limit below is measured against.
    const std::string text(2000, 'x');
    for (int i = 0; i < 2000; ++i) batcher->push(LogMsg(utils::log_msg::Stdout{text}).to_stored_line());
    boost::asio::co_spawn(io, batcher->finish(), boost::asio::use_future).get();
    // SQLite reports this figure for one connection, so it is read inside a job, on the connection
    // the pool lends next.
    const int cached = await(pool().run([](Connection& c) {
        int used = 0, highest = 0;
        sqlite3_db_status(c.handle(), SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0);
        return used;
    }));
    // The log is 4 MB; the schema's pages read back since are a few dozen kilobytes.
    EXPECT_LT(cached, 512 * 1024);
    io.join();
}

TEST_F(LogsModel, BatcherWritesWithinItsDelayWithoutBeingFinished) {
    boost::asio::thread_pool io(1);
    auto batcher = LogLineBatcher::start(pool(), process_.id, io.get_executor(), std::chrono::milliseconds(50));
    batcher->push(R"({"Stdout":"early"})" "\n");
    std::optional<ExecutionProcessLogs> row;
    // The result of the wait is left unused, since the assertion on row below fails in the same
    // case and with a clearer message.
    orvanta::testing::wait_until([&] {
        row = await(ExecutionProcessLogs::find_by_execution_id(pool(), process_.id));
        return row.has_value();
    }, std::chrono::seconds(2), std::chrono::milliseconds(20));
    ASSERT_TRUE(row) << "the line was not written while the process still ran";
    EXPECT_EQ(row->logs, R"({"Stdout":"early"})" "\n");
    boost::asio::co_spawn(io, batcher->finish(), boost::asio::use_future).get();
    io.join();
}

}  // namespace
}  // namespace orvanta::testing
