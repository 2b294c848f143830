// A process's output on its way to the store and the stored log: pieces of one
// stream joined, and a run read as ended only once its log is stored.

#include "local_deployment/fixture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <sqlite3.h>

#include <thread>

#include "local_deployment/process_log.hpp"
#include "utils/msg_store.hpp"
#include "utils/unique_fd.hpp"

namespace orvanta::testing {
namespace {

using models::ExecutionProcessRunReason;
using models::ExecutionProcessStatus;
using utils::log_msg::LogMsg;
using utils::log_msg::Stderr;
using utils::log_msg::Stdout;

class ProcessLogTest : public DeploymentFixture {
protected:
    // A process row for a log to belong to.
    Uuid process_row() {
        if (!task_) task_ = make_task(make_project());
        auto chat = make_chat(*task_);
        auto row = loop_.run(models::ExecutionProcess::create(
            pool(),
            models::CreateExecutionProcess{chat.id, utils::json::to_json(script("true")),
                                           ExecutionProcessRunReason::DevServer},
            Uuid::new_v4(), std::nullopt));
        return row.id;
    }

    // The read end of a new pipe as a reader takes it, and its write end.
    std::pair<executors::ProcessGroupChild::Pipe, utils::UniqueFd> pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        return {executors::ProcessGroupChild::Pipe(loop_.executor(), fds[0]), utils::UniqueFd(fds[1])};
    }

    static void put(const utils::UniqueFd& fd, const std::string& text) {
        ASSERT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    std::optional<models::Task> task_;

    static std::vector<LogMsg> output_of(const std::vector<LogMsg>& messages) {
        std::vector<LogMsg> out;
        for (const auto& m : messages) {
            if (m.is<Stdout>() || m.is<Stderr>()) out.push_back(m);
        }
        return out;
    }
};

// Pieces of one stream read close together become one message, in the store and the
// stored log alike; the text is the same byte for byte and in order, a message never
// holds both streams, and none is cut (a long output is several whole pieces).
TEST_F(ProcessLogTest, PiecesOfOneStreamAreJoinedAndNothingIsCut) {
    start();
    struct Case {
        const char* name;
        int lines;
        int stderr_every;  // a line of standard error after every so many lines; 0: none
        std::size_t line_bytes;
    };
    const Case cases[] = {
        {"one stream", 200, 0, 8},
        {"both streams", 200, 40, 8},
        {"past the size of a message", 40, 0, 10000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = process_row();
        auto store = std::make_shared<utils::msg_store::MsgStore>();
        // A window longer than the test: what is joined does not depend on the machine's pace.
        auto log = std::make_shared<local_deployment::ProcessLog>(id, store, deployment_->db(), loop_.executor(),
                                                                  std::nullopt, std::chrono::hours(1));
        auto [out_read, out] = pipe();
        auto [err_read, err] = pipe();
        log->spawn_reader(std::move(out_read), false);
        log->spawn_reader(std::move(err_read), true);
        std::string want_out;
        std::string want_err;
        for (int i = 0; i < c.lines; ++i) {
            std::string line = std::to_string(i) + ":" + std::string(c.line_bytes, static_cast<char>('a' + i % 26)) + "\n";
            put(out, line);
            want_out += line;
            if (c.stderr_every > 0 && i % c.stderr_every == c.stderr_every - 1) {
                const std::string e = "error " + std::to_string(i) + "\n";
                put(err, e);
                want_err += e;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        out.reset();
        err.reset();
        ASSERT_TRUE(wait_until([&] { return log->output_closed(); }));
        loop_.run(log->finish());

        const auto live = output_of(store->get_history());
        std::string got_out;
        std::string got_err;
        for (const auto& m : live) {
            if (const auto* o = m.get_if<Stdout>()) {
                got_out += o->text;
                EXPECT_LE(o->text.size(), local_deployment::ProcessLog::kJoinLimit);
            } else {
                got_err += m.get_if<Stderr>()->text;
            }
        }
        EXPECT_EQ(got_out, want_out);
        EXPECT_EQ(got_err, want_err);
        const std::size_t total = want_out.size() + want_err.size();
        // Two messages in a row hold more than fits in one, or the second would have joined the first.
        const std::size_t most = 2 * (total / local_deployment::ProcessLog::kJoinLimit) + 1;
        if (c.stderr_every == 0) {
            EXPECT_LE(live.size(), most) << live.size() << " messages";
        } else {
            // Each line of standard error ends the output joined before it.
            EXPECT_LE(live.size(), 2u * static_cast<std::size_t>(c.lines / c.stderr_every) + 1) << live.size();
        }
        const auto stored = stored_log(id);
        ASSERT_EQ(stored.size(), live.size());
        for (std::size_t i = 0; i < live.size(); ++i) EXPECT_EQ(stored[i], live[i]) << i;
    }
}

// Joined output waits for its window only: a piece is pushed with no more to follow
// and the pipe still open, and a message pushed meanwhile comes after it.
TEST_F(ProcessLogTest, JoinedOutputIsPushedWhenItsWindowEndsOrAMessageFollows) {
    start();
    const auto id = process_row();
    auto store = std::make_shared<utils::msg_store::MsgStore>();
    auto log = std::make_shared<local_deployment::ProcessLog>(id, store, deployment_->db(), loop_.executor());
    auto [out_read, out] = pipe();
    log->spawn_reader(std::move(out_read), false);
    put(out, "first\n");
    ASSERT_TRUE(wait_until([&] { return output_of(store->get_history()).size() == 1; }));

    auto [slow_read, slow] = pipe();
    auto held = std::make_shared<local_deployment::ProcessLog>(process_row(), store, deployment_->db(),
                                                               loop_.executor(), std::nullopt, std::chrono::hours(1));
    held->spawn_reader(std::move(slow_read), false);
    put(slow, "second\n");
    ASSERT_TRUE(holds_for([&] { return output_of(store->get_history()).size() == 1; }, std::chrono::milliseconds(50)));
    held->push(LogMsg(Stderr{"after\n"}));
    const auto live = output_of(store->get_history());
    ASSERT_EQ(live.size(), 3u);
    EXPECT_EQ(live[1], LogMsg(Stdout{"second\n"}));
    EXPECT_EQ(live[2], LogMsg(Stderr{"after\n"}));
    out.reset();
    slow.reset();
    ASSERT_TRUE(wait_until([&] { return log->output_closed() && held->output_closed(); }));
    loop_.run(log->finish());
    loop_.run(held->finish());
}

// A reader that finds the run ended finds its whole output stored, also when another
// writer held the database while the run ended.
TEST_F(ProcessLogTest, ARunReadAsEndedHasItsWholeLogStored) {
    start();
    auto chat = chat_with_worktree(make_task(make_project()));
    const auto go = scripts_ / "go";
    auto p = loop_.run(container().start_execution(
        chat, script("seq 1 20000\nwhile [ ! -e " + go.string() + " ]; do sleep 0.02; done\nseq 20001 60000\n"),
        ExecutionProcessRunReason::DevServer));
    std::string want;
    for (int i = 1; i <= 60000; ++i) want += std::to_string(i) + "\n";
    ASSERT_TRUE(wait_until([&] { return stored_stdout(p.id).size() == want.find("20001\n"); }));

    // Another writer takes the write lock; the run prints the rest and ends meanwhile.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(pool().file().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    write_file(go, "");
    auto store = loop_.run(container().msg_store_for_execution(p.id));
    ASSERT_TRUE(store);
    ASSERT_TRUE(wait_until([&] { return store->total_bytes() >= want.size(); }));
    store.reset();
    ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);

    std::optional<models::ExecutionProcess> row;
    ASSERT_TRUE(wait_until(
        [&] {
            row = process(p.id);
            return row && row->status != ExecutionProcessStatus::Running;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(1)));
    // Read right after the end was seen.
    const auto stored = stored_stdout(p.id);
    EXPECT_EQ(row->status, ExecutionProcessStatus::Completed);
    EXPECT_EQ(stored.size(), want.size());
    EXPECT_TRUE(stored == want);
    wait_released(p.id);
}

// Whoever reads a run as ended reads its whole log, whether it ended by itself or was
// stopped: the log's last write comes before the row's end. A trigger keeps the stored
// output as it was when the row left "running", which a reader then saw.
TEST_F(ProcessLogTest, ARunReadAsEndedOrStoppedFindsItsWholeOutputStored) {
    start();
    loop_.run(pool().run([](db::sqlite::Connection& c) {
        c.execute_batch(
            "CREATE TABLE log_at_end (logs TEXT NOT NULL);"
            "CREATE TRIGGER log_at_end AFTER UPDATE OF status ON execution_processes "
            "WHEN NEW.status != 'running' BEGIN "
            "INSERT INTO log_at_end SELECT COALESCE((SELECT logs FROM execution_process_logs "
            "WHERE execution_id = NEW.id), ''); END;");
    }));
    auto chat = chat_with_worktree(make_task(make_project()));
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "stopped" : "ends by itself");
        loop_.run(pool().run([](db::sqlite::Connection& c) { c.execute_batch("DELETE FROM log_at_end"); }));
        const auto go = scripts_ / (stopped ? "never" : "end-now");
        // Writing until its very end, so that its last lines wait in the batcher then.
        auto p = loop_.run(container().start_execution(
            chat,
            script("i=0\nwhile [ ! -e " + go.string() + " ]; do i=$((i+1)); echo \"line $i\";"
                   " if [ $((i % 50)) = 0 ]; then sleep 0.01; fi; done\necho last\n"),
            ExecutionProcessRunReason::DevServer));
        ASSERT_TRUE(wait_until([&] { return stored_stdout(p.id).find("line 200\n") != std::string::npos; }));
        if (stopped) {
            loop_.run(container().stop_execution(p));
        } else {
            write_file(go, "");
        }
        const auto status = stopped ? ExecutionProcessStatus::Killed : ExecutionProcessStatus::Completed;
        EXPECT_EQ(wait_finished(p.id).status, status);
        wait_released(p.id);
        const auto at_end = loop_.run(pool().run([](db::sqlite::Connection& c) {
            auto stmt = c.prepare("SELECT logs FROM log_at_end");
            std::vector<std::string> out;
            while (stmt.step()) out.push_back(stmt.row().get<std::string>(0));
            return out;
        }));
        ASSERT_EQ(at_end.size(), 1u);
        models::ExecutionProcessLogs seen;
        seen.logs = at_end[0];
        std::string seen_stdout;
        for (const auto& m : models::ExecutionProcessLogs::parse_logs(seen)) {
            if (const auto* out = m.get_if<utils::log_msg::Stdout>()) seen_stdout += out->text;
        }
        const auto whole = stored_stdout(p.id);
        EXPECT_EQ(seen_stdout.size(), whole.size()) << "stored when the row ended";
        EXPECT_TRUE(seen_stdout == whole);
        EXPECT_EQ(whole.ends_with("last\n"), !stopped);
    }
}

}  // namespace
}  // namespace orvanta::testing
