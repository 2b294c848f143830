// The log of a run under load and across a crash of the server.

#include "local_deployment/fixture.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>

#include "db/database_service.hpp"
#include "db/models/follow_up_draft.hpp"
#include "utils/assets.hpp"
#include "utils/log_capture.hpp"

extern char** environ;

namespace orvanta::testing {
namespace {

using models::ExecutionProcessRunReason;
using models::ExecutionProcessStatus;
using utils::log_msg::LogMsg;

class LogsTest : public DeploymentFixture {};

// Every line of `text` is the next number, zero-padded to nine digits.
::testing::AssertionResult numbered_lines(const std::string& text, std::size_t expected_lines) {
    std::size_t n = 0;
    std::size_t pos = 0;
    char want[16];
    while (pos < text.size()) {
        const auto end = text.find('\n', pos);
        if (end == std::string::npos) return ::testing::AssertionFailure() << "unterminated line at " << pos;
        ++n;
        std::snprintf(want, sizeof want, "%09zu", n);
        if (text.compare(pos, end - pos, want) != 0) {
            return ::testing::AssertionFailure() << "line " << n << " is " << text.substr(pos, end - pos);
        }
        pos = end + 1;
    }
    if (n != expected_lines) return ::testing::AssertionFailure() << n << " lines, expected " << expected_lines;
    return ::testing::AssertionSuccess();
}

TEST_F(LogsTest, HundredMegabytesReachTheStoredLogInOrderAndALateSubscriberSeesAll) {
    start();
    auto task = make_task(make_project());
    auto chat = chat_with_worktree(task);
    constexpr std::size_t kLines = 10'485'760;  // 10 bytes each: 100 MiB
    auto p = loop_.run(container().start_execution(
        chat, script("seq -f '%09.0f' 1 " + std::to_string(kLines)), ExecutionProcessRunReason::DevServer));

    auto store = loop_.run(container().msg_store_for_execution(p.id));
    ASSERT_TRUE(store);
    ASSERT_TRUE(wait_until([&] { return store->total_bytes() > 20'000'000 || !loop_.run(deployment_->msg_stores()->contains(p.id)); },
                           std::chrono::seconds(120)));
    // Joins mid-run: the history first, then the live messages, up to the end marker.
    auto late = boost::asio::co_spawn(
        loop_.executor(),
        [store]() -> boost::asio::awaitable<std::string> {
            std::string out;
            auto stream = store->history_plus_stream();
            for (;;) {
                auto item = co_await stream.next();
                if (!item || !item->ok()) break;
                if (auto* s = item->value().get_if<utils::log_msg::Stdout>()) out += s->text;
                if (item->value().is<utils::log_msg::Finished>()) break;
            }
            co_return out;
        },
        boost::asio::use_future);
    store.reset();

    auto done = wait_finished(p.id, std::chrono::seconds(300));
    EXPECT_EQ(done.status, ExecutionProcessStatus::Completed);
    ASSERT_EQ(late.wait_for(std::chrono::seconds(300)), std::future_status::ready);
    EXPECT_TRUE(numbered_lines(late.get(), kLines));
    wait_released(p.id);
    EXPECT_TRUE(numbered_lines(stored_stdout(p.id), kLines));
}

// ---- a full disk ----

// The data folder on a small filesystem of its own, mounted for the test (which needs
// the right to mount; without it the test is skipped).
class FullDiskTest : public LogsTest {
protected:
    void SetUp() override {
        LogsTest::SetUp();
        data_ = utils::assets::asset_dir();
        if (::mount("tmpfs", data_.c_str(), "tmpfs", 0, "size=16m,mode=0700") != 0) {
            GTEST_SKIP() << "cannot mount a small filesystem here: " << std::strerror(errno);
        }
        mounted_ = true;
    }
    void TearDown() override {
        LogsTest::TearDown();
        if (mounted_) ::umount2(data_.c_str(), MNT_DETACH);
    }

    // Writes a file until the filesystem has no room left.
    void fill_disk() {
        const int fd = ::open((data_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(64 * 1024, 'x');
        for (;;) {
            const ssize_t n = ::write(fd, block.data(), block.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
        }
        ::close(fd);
    }

    std::filesystem::path data_;
    bool mounted_ = false;
};

// A run whose disk fills up: every line a client was shown is in the stored log once
// the disk has room again, and a stop meanwhile ends the run and succeeds at once.
TEST_F(FullDiskTest, EveryLineAClientSawIsStoredOnceTheDiskHasRoomAgain) {
    start();
    auto task = make_task(make_project());
    auto chat = chat_with_worktree(task);
    auto p = loop_.run(container().start_execution(
        chat,
        script("i=0\nwhile :; do\n  for j in 1 2 3 4 5 6 7 8 9 10; do echo \"line $i\"; i=$((i+1)); done\n"
               "  sleep 0.01\ndone\n"),
        ExecutionProcessRunReason::DevServer));
    auto store = loop_.run(container().msg_store_for_execution(p.id));
    ASSERT_TRUE(store);
    auto client = store->history_plus_stream();
    store.reset();
    std::string seen;
    std::size_t seen_lines = 0;
    bool finished = false;
    const auto read_until = [&](std::size_t lines) {
        while (!finished && seen_lines < lines) {
            auto item = loop_.run(client.next(), std::chrono::seconds(30));
            if (!item || !item->ok()) {
                finished = true;
                break;
            }
            if (const auto* out = item->value().get_if<utils::log_msg::Stdout>()) {
                seen += out->text;
                seen_lines += static_cast<std::size_t>(std::count(out->text.begin(), out->text.end(), '\n'));
            }
            finished = item->value().is<utils::log_msg::Finished>();
        }
    };
    read_until(200);
    ASSERT_TRUE(wait_until([&] { return stored_stdout(p.id).find("line 100\n") != std::string::npos; }));

    fill_disk();
    // Shown to the client while nothing can be written.
    read_until(seen_lines + 3000);
    ASSERT_FALSE(finished);

    const auto before = std::chrono::steady_clock::now();
    EXPECT_NO_THROW(loop_.run(container().stop_execution(p)));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(60));  // not held by the full disk
    read_until(static_cast<std::size_t>(-1));
    EXPECT_TRUE(finished);

    std::filesystem::remove(data_ / "filler");
    EXPECT_TRUE(wait_until([&] { return stored_stdout(p.id) == seen; }, std::chrono::seconds(60)))
        << stored_stdout(p.id).size() << " bytes stored of " << seen.size() << " seen";
    EXPECT_TRUE(wait_until([&] { return process(p.id)->status == ExecutionProcessStatus::Killed; },
                           std::chrono::seconds(60)));
    for (const auto& m : stored_log(p.id)) EXPECT_FALSE(m.is<utils::log_msg::Stderr>()) << m.to_json_text();
}

// A run that ends on its own while the disk is full: its final status is recorded
// once there is room again, not left as running until the next start.
TEST_F(FullDiskTest, ARunThatEndsOnAFullDiskIsRecordedOnceThereIsRoom) {
    LogCaptureGuard logged;
    start();
    auto chat = chat_with_worktree(make_task(make_project()));
    const auto go = scripts_ / "end-now";
    auto p = loop_.run(container().start_execution(
        chat, script("echo started\nwhile [ ! -e " + go.string() + " ]; do sleep 0.05; done\necho ending\n"),
        ExecutionProcessRunReason::DevServer));
    ASSERT_TRUE(wait_until([&] { return stored_stdout(p.id) == "started\n"; }));

    fill_disk();
    write_file(go, "");
    // The run ends at once; its status cannot be written meanwhile, and waits.
    const auto waiting = "Completion of execution process " + p.id.to_string() + " waits for room on the disk";
    ASSERT_TRUE(wait_until([&] { return !logged.capture->find(spdlog::level::warn, waiting).empty(); },
                           std::chrono::seconds(60)));
    EXPECT_EQ(process(p.id)->status, ExecutionProcessStatus::Running);

    std::filesystem::remove(data_ / "filler");
    EXPECT_TRUE(wait_until([&] { return process(p.id)->status == ExecutionProcessStatus::Completed; },
                           std::chrono::seconds(60)));
    EXPECT_EQ(process(p.id)->exit_code, 0);
    EXPECT_TRUE(wait_until([&] { return stored_stdout(p.id) == "started\nending\n"; }, std::chrono::seconds(60)))
        << stored_stdout(p.id);
}

// ---- a server killed during a run ----

constexpr const char* kChildDirVar = "ORVANTA_TEST_SERVER_CHILD_DIR";

// Run only as the child of the test below: a server that starts a run and waits to be killed.
TEST_F(LogsTest, ServerChildRunsUntilKilled) {
    const char* dir = std::getenv(kChildDirVar);
    if (dir == nullptr) GTEST_SKIP() << "only run by ServerKilledDuringARun";
    start();
    auto task = make_task(make_project());
    auto chat = chat_with_worktree(task);
    loop_.run(models::FollowUpDraft::create_empty(pool(), chat.id, Uuid::new_v4()));
    models::FollowUpDraftChanges changes;
    changes.prompt = "after the run";
    loop_.run(models::FollowUpDraft::update_fields(pool(), chat.id, changes));
    loop_.run(models::FollowUpDraft::set_queued(pool(), chat.id, true));
    const std::filesystem::path out(dir);
    auto p = loop_.run(container().start_execution(
        chat,
        script("echo $$ > " + (out / "script.pid").string() +
               "\ni=0; while true; do i=$((i+1)); printf 'line %09d\\n' $i; sleep 0.002; done"),
        ExecutionProcessRunReason::CodingAgent));
    write_file(out / "ids", p.id.to_string() + "\n" + chat.id.to_string() + "\n");
    std::this_thread::sleep_for(std::chrono::seconds(120));
}

TEST(ServerKill, ServerKilledDuringARunLeavesAFailedRowAGaplessLogAndAQueuedDraft) {
    TestEnv env;
    env.apply();
    const auto out = env.root() / "child";
    std::filesystem::create_directories(out);
    ::setenv(kChildDirVar, out.c_str(), 1);
    std::string filter = "--gtest_filter=LogsTest.ServerChildRunsUntilKilled";
    std::string self = "/proc/self/exe";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t server = -1;
    ASSERT_EQ(::posix_spawn(&server, self.c_str(), nullptr, nullptr, argv, environ), 0);
    ::unsetenv(kChildDirVar);

    std::string ids;
    ASSERT_TRUE(wait_until([&] { return (ids = read_file(out / "ids")).size() > 70; }, std::chrono::seconds(60)));
    const auto exec_id = *Uuid::parse(ids.substr(0, 36));
    const auto chat_id = *Uuid::parse(ids.substr(37, 36));
    const auto db_path = env.data_dir() / "db.sqlite";
    auto db = db::DatabaseService::open(db_path);
    Loop& loop = shared_loop();
    auto stored = [&] {
        std::string text;
        auto rec = loop.run(models::ExecutionProcessLogs::find_by_execution_id(db.pool(), exec_id));
        if (!rec) return text;
        for (const auto& m : models::ExecutionProcessLogs::parse_logs(*rec)) {
            if (auto* s = m.get_if<utils::log_msg::Stdout>()) text += s->text;
        }
        return text;
    };
    ASSERT_TRUE(wait_until(
        [&] {
            const auto t = stored();
            return std::count(t.begin(), t.end(), '\n') > 200;
        },
        std::chrono::seconds(60)));

    ::kill(server, SIGKILL);
    int status = 0;
    ::waitpid(server, &status, 0);
    const auto script_pid = std::stoi(read_file(out / "script.pid"));
    ::killpg(script_pid, SIGKILL);

    // Every line written before the kill is there, in order, without a gap.
    const auto text = stored();
    std::size_t n = 0;
    std::size_t pos = 0;
    char want[32];
    while (true) {
        const auto end = text.find('\n', pos);
        if (end == std::string::npos) break;
        ++n;
        std::snprintf(want, sizeof want, "line %09zu", n);
        ASSERT_EQ(text.substr(pos, end - pos), want);
        pos = end + 1;
    }
    EXPECT_GT(n, 200u);

    // The restarted server closes the run; the queued draft waits on.
    {
        local_deployment::LocalDeploymentOptions options;
        options.app_version = "0.0.0-test";
        options.timings = fast_timings();
        auto deployment = loop.run(local_deployment::LocalDeployment::create(loop.executor(), options));
        loop.run(deployment->cleanup_orphan_executions());
        auto row = *loop.run(models::ExecutionProcess::find_by_id(deployment->db().pool(), exec_id));
        EXPECT_EQ(row.status, ExecutionProcessStatus::Failed);
        EXPECT_TRUE(row.completed_at);
        EXPECT_FALSE(row.exit_code);
        auto draft = *loop.run(models::FollowUpDraft::find_by_chat_id(deployment->db().pool(), chat_id));
        EXPECT_TRUE(draft.queued);
        EXPECT_FALSE(draft.sending);
        EXPECT_EQ(draft.prompt, "after the run");
        // The restart may add what the killed server had kept only on disk, never change what was stored.
        const auto after = stored();
        EXPECT_GE(after.size(), text.size());
        EXPECT_EQ(after.compare(0, text.size(), text), 0);
    }
}

}  // namespace
}  // namespace orvanta::testing
