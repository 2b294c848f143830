/*
 * Runs short shell scripts as child processes and checks both outlets of the stdout tee: a
 * duplicate text stream for the caller, and the pipe in the child's stdout slot, into which extra
 * lines can be injected. The tee tests first read the duplicate, then give up the appender, and
 * then read the slot to its end, since that pipe stays open while an appender lives. The session
 * log tests check how an id is taken from a file name, and that the watcher announces it through
 * the same appender.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "executors/error.hpp"
#include "executors/agents/copilot.hpp"
#include "executors/stdout_dup.hpp"
#include "support.hpp"
#include "utils/shell.hpp"

namespace orvanta::executors {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using testing::AgentEnv;

ProcessGroupChild start(const asio::any_io_executor& ex, const std::string& script) {
    return spawn_process_group(ex, utils::shell::get_shell_command(script), StdinMode::Null);
}

// Joins the text items until next() gives an empty optional. An error item only sets `error` and
// is skipped; it does not end the stream.
asio::awaitable<std::string> drain(utils::msg_store::TextStream& s, std::size_t* chunks = nullptr, bool* error = nullptr) {
    std::string out;
    while (auto item = co_await s.next()) {
        if (!item->ok()) {
            if (error) *error = true;
            continue;
        }
        if (chunks) {
            ++*chunks;
            // One read of 4096 bytes can grow threefold when each byte is invalid UTF-8, as U+FFFD
            // takes three bytes.
            EXPECT_LE(item->value().size(), 4096u * 3);
        }
        out += item->value();
    }
    co_return out;
}

TEST(StdoutTee, CopiesTheAgentOutputAndInjectsWholeLines) {
    // Declared first and so destroyed last: the old environment comes back only after the
    // io_context is gone.
    AgentEnv env;
    // 4095 bytes then a two-byte character: the first read ends inside it.
    const std::string script = "printf '%4095s' '' | tr ' ' a; printf '\\303\\251 and 10000 more\\n'; "
                               "head -c 10000 /dev/zero | tr '\\0' b; printf '\\n'";
    // Octal 303 251 in the script are the bytes C3 A9 here. The whole text is 4095 + 2 + 16 +
    // 10000 + 1 = 14114 bytes.
    std::string expected(4095, 'a');
    expected += "\xC3\xA9 and 10000 more\n" + std::string(10000, 'b') + "\n";

    asio::io_context ctx;
    std::string duplicate, captured;
    std::size_t chunks = 0;
    // The captures live in the lambda, a temporary that lasts until the end of this full
    // expression. That covers the whole run, so the coroutine can use them after each suspension.
    testing::run(ctx, [&]() -> asio::awaitable<void> {
        auto child = start(co_await asio::this_coro::executor, script);
        auto tee = tee_stdout_with_appender(child);
        EXPECT_TRUE(child.stdout_slot());
        // Held by pointer so that reset() can end its life at a chosen point, while `tee` itself
        // lives on to the end of the coroutine.
        auto appender = std::make_unique<StdoutAppender>(std::move(tee.appender));
        duplicate = co_await drain(tee.duplicate, &chunks);
        // The agent's output has ended; the captured side stays open while an appender lives.
        appender->append_line("[copilot-session] abc");
        // append_line adds a line feed even to text that already ends with one, hence the empty
        // last line in the expected text.
        appender->append_line("ends with a line feed\n");
        appender.reset();
        captured = co_await testing::read_all(*child.stdout_slot());
        (void)co_await child.wait_for(std::chrono::seconds(5));
    }());
    // Compared as booleans: a failure must not print 14 KB of text.
    EXPECT_TRUE(duplicate == expected) << duplicate.size() << " bytes";
    // With reads of at most 4096 bytes, 14114 bytes need at least four, so three chunks is a loose
    // lower bound.
    EXPECT_GE(chunks, 3u);
    EXPECT_TRUE(captured == expected + "[copilot-session] abc\nends with a line feed\n\n")
        << captured.size() << " bytes, ending " << captured.substr(captured.size() > 60 ? captured.size() - 60 : 0);
}

// A line injected while the agent has a line half written goes before that line, never
// into it; past the held bound the injected line waits for the agent's next line feed.
TEST(StdoutTee, AnInjectedLineNeverSplitsTheAgentsLine) {
    // `before_bytes` must be what `before` really prints. Too small a number could let the
    // injection come before the half line has been read; too large a one keeps the test waiting
    // until the script gives up.
    struct Case {
        const char* name;
        std::string before;  // shell commands writing what comes before the injection
        std::size_t before_bytes;
        std::string after;
        std::string expected;
    };
    const std::string long_half(70000, 'a');
    // In "whole then half" the finished line has gone through and "half" is held back, so the
    // injected line lands between them. In the last case 70000 bytes are too many to hold: they go
    // out first, and the injection waits for the line feed after "tail". Where the output ends
    // without a line feed, as with "end" and "more", the captured text still gets one.
    const Case cases[] = {
        {"half line", "printf half", 4, "printf ' line\\nnext\\n'", "[ev] x\nhalf line\nnext\n"},
        {"whole then half", "printf 'whole\\nhalf'", 10, "printf ' line\\n'", "whole\n[ev] x\nhalf line\n"},
        {"nothing yet", "true", 0, "printf 'one\\n'", "[ev] x\none\n"},
        {"ends unfinished", "printf end", 3, "true", "[ev] x\nend\n"},
        {"past the held bound", "head -c 70000 /dev/zero | tr '\\0' a", 70000, "printf 'tail\\nmore'",
         long_half + "tail\n[ev] x\nmore\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentEnv env;
        // The script polls for this file between its two halves, so the test decides when the
        // second one is written. It stops waiting after 3000 sleeps of 0.01 s, about 30 s, so a
        // failed test cannot hang on it.
        const fs::path go = env.root() / "go";
        const std::string script = c.before + "; i=0; while [ ! -e " + shell_word(go.string()) +
                                   " ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done; " + c.after;
        asio::io_context ctx;
        std::string captured;
        testing::run(ctx, [&]() -> asio::awaitable<void> {
            auto child = start(co_await asio::this_coro::executor, script);
            auto tee = tee_stdout_with_appender(child);
            auto appender = std::make_unique<StdoutAppender>(std::move(tee.appender));
            std::size_t seen = 0;
            // Bytes seen in the duplicate have been read by the tee, so the half line is known to
            // be there before the injection. The captured side has no reader yet, and the
            // duplicate must still advance through 70000 bytes.
            while (seen < c.before_bytes) {
                auto item = co_await tee.duplicate.next();
                if (!item || !item->ok()) break;
                seen += item->value().size();
            }
            appender->append_line("[ev] x");
            // Only after the append: released earlier, the script could finish its line before the
            // injection.
            orvanta::testing::write_file(go, "");
            (void)co_await drain(tee.duplicate);
            appender.reset();
            captured = co_await testing::read_all(*child.stdout_slot());
            (void)co_await child.wait_for(std::chrono::seconds(5));
        }());
        EXPECT_TRUE(captured == c.expected) << captured.size() << " bytes: "
                                            << captured.substr(captured.size() > 80 ? captured.size() - 80 : 0);
    }
}

// Octal 377 is the byte FF, which never occurs in UTF-8. The captured side keeps it raw, while the
// duplicate gets EF BF BD, the encoding of U+FFFD.
TEST(StdoutTee, InvalidUtf8IsReplacedOnlyInTheCopy) {
    AgentEnv env;
    asio::io_context ctx;
    std::string duplicate, captured;
    testing::run(ctx, [&]() -> asio::awaitable<void> {
        auto child = start(co_await asio::this_coro::executor, "printf 'a\\377b\\n'");
        auto tee = tee_stdout_with_appender(child);
        { auto drop = std::move(tee.appender); }
        duplicate = co_await drain(tee.duplicate);
        captured = co_await testing::read_all(*child.stdout_slot());
        (void)co_await child.wait_for(std::chrono::seconds(5));
    }());
    // The literal is split because "b" is a hex digit and would otherwise be read as part of the
    // escape.
    EXPECT_EQ(captured, "a\xFF" "b\n");
    EXPECT_EQ(duplicate, "a\xEF\xBF\xBD" "b\n");
}

TEST(StdoutTee, NeedsTheChildsStdout) {
    AgentEnv env;
    asio::io_context ctx;
    testing::run(ctx, [&]() -> asio::awaitable<void> {
        auto child = start(co_await asio::this_coro::executor, "true");
        // Leaves the slot empty, the state in which the tee must throw.
        child.take_stdout();
        try {
            (void)tee_stdout_with_appender(child);
            ADD_FAILURE();
        } catch (const ExecutorError& e) {
            EXPECT_EQ(e.kind(), ExecutorError::Kind::Io);
            EXPECT_STREQ(e.what(), "I/O error: Child process has no stdout");
        }
        // The pipe writer installs a pipe into the empty slot; only what is written to it is captured.
        auto writer = create_stdout_pipe_writer(child);
        EXPECT_TRUE(child.stdout_slot());
        co_await asio::async_write(writer, asio::buffer(std::string_view("from the executor\n")), asio::use_awaitable);
        // Without the close, read_all would never reach the end of the pipe.
        writer.close();
        EXPECT_EQ(co_await testing::read_all(*child.stdout_slot()), "from the executor\n");
        (void)co_await child.wait_for(std::chrono::seconds(5));
    }());
}

TEST(CopilotSessionLog, FileNames) {
    // An id is returned as written, with its case, braces or urn prefix kept. Only one lower-case
    // "session-" is taken off, and what remains must be a UUID; a name that is not valid UTF-8
    // gives no id.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"0b5f2a3c-1d2e-4f50-8a9b-0c1d2e3f4a5b.log", "0b5f2a3c-1d2e-4f50-8a9b-0c1d2e3f4a5b"},
        {"0B5F2A3C1D2E4F508A9B0C1D2E3F4A5B.log", "0B5F2A3C1D2E4F508A9B0C1D2E3F4A5B"},
        {"{0b5f2a3c-1d2e-4f50-8a9b-0c1d2e3f4a5b}.log", "{0b5f2a3c-1d2e-4f50-8a9b-0c1d2e3f4a5b}"},
        {"urn:uuid:0b5f2a3c-1d2e-4f50-8a9b-0c1d2e3f4a5b.log", "urn:uuid:0b5f2a3c-1d2e-4f50-8a9b-0c1d2e3f4a5b"},
        {"session-0b5f2a3c-1d2e-4f50-8a9b-0c1d2e3f4a5b.log", "0b5f2a3c-1d2e-4f50-8a9b-0c1d2e3f4a5b"},
        {"session-.log", std::nullopt},
        {"session-session-0b5f2a3c-1d2e-4f50-8a9b-0c1d2e3f4a5b.log", std::nullopt},
        {"Session-0b5f2a3c-1d2e-4f50-8a9b-0c1d2e3f4a5b.log", std::nullopt},
        {".log", std::nullopt},
        {"session.log", std::nullopt},
        {"0b5f2a3c-1d2e-4f50-8a9b-0c1d2e3f4a5b.txt", std::nullopt},
        {"\xff\xfe.log", std::nullopt},
    };
    for (const auto& [name, id] : cases) EXPECT_EQ(copilot_session_id_from_log_name(name), id) << name;
}

TEST(CopilotSessionLog, WatchInjectsTheIdOrGivesUp) {
    AgentEnv env;
    const fs::path logs = env.root() / "copilot-logs";
    asio::io_context ctx;
    std::optional<std::string> found, missing;
    std::string captured;
    testing::run(ctx, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto child = start(ex, "true");
        auto tee = tee_stdout_with_appender(child);
        // The folder does not exist for the first 150 ms, so the watcher has to keep polling past
        // a missing folder.
        asio::steady_timer later(ex, std::chrono::milliseconds(150));
        auto create = [&]() -> asio::awaitable<void> {
            co_await later.async_wait(asio::use_awaitable);
            fs::create_directories(logs);
            // Ends in ".log" but holds no id, so the watcher must pass over it.
            orvanta::testing::write_file(logs / "notes.log", "");
            orvanta::testing::write_file(logs / "5c4b3a29-1807-4f6e-9d8c-7b6a5f4e3d2c.log", "");
        };
        // Both coroutines run side by side and the result comes when both are done. create()
        // yields nothing, so the value is the watcher's alone.
        found = co_await (watch_copilot_session_log(logs, tee.appender, std::chrono::seconds(5),
                                                    std::chrono::milliseconds(20)) &&
                          create());
        // This folder never appears: the watcher must give up with no id and inject nothing, which
        // is why one line is expected in the end.
        missing = co_await watch_copilot_session_log(env.root() / "nowhere", tee.appender,
                                                     std::chrono::milliseconds(100), std::chrono::milliseconds(20));
        { auto drop = std::move(tee.appender); }
        (void)co_await drain(tee.duplicate);
        captured = co_await testing::read_all(*child.stdout_slot());
        (void)co_await child.wait_for(std::chrono::seconds(5));
    }());
    EXPECT_EQ(found, "5c4b3a29-1807-4f6e-9d8c-7b6a5f4e3d2c");
    EXPECT_FALSE(missing);
    EXPECT_EQ(captured, "[copilot-session] 5c4b3a29-1807-4f6e-9d8c-7b6a5f4e3d2c\n");
}

}  // namespace
}  // namespace orvanta::executors
