#pragma once

// Helpers of the executor tests: an environment of the test's own (HOME, XDG folders,
// TMPDIR, SHELL, PATH), executable scripts, and running coroutines to completion.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "support/temp_env.hpp"

#include "executors/approvals.hpp"
#include "executors/logs/patch.hpp"
#include "utils/msg_store.hpp"

namespace orvanta::executors::testing {

namespace fs = std::filesystem;
namespace asio = boost::asio;

/// The test's own HOME, XDG folders and TMPDIR, bash as SHELL, and a PATH that starts
/// with a folder of the test's own fake programs.
class AgentEnv {
public:
    AgentEnv() {
        env_.apply();
        fs::create_directories(bin());
        save("SHELL");
        save("PATH");
        ::setenv("SHELL", fs::exists("/bin/bash") ? "/bin/bash" : "/bin/sh", 1);
        const char* path = std::getenv("PATH");
        ::setenv("PATH", (bin().string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    }
    ~AgentEnv() {
        for (const auto& [k, v] : saved_) {
            if (v) ::setenv(k.c_str(), v->c_str(), 1);
            else ::unsetenv(k.c_str());
        }
    }

    fs::path home() const { return env_.home(); }
    fs::path root() const { return env_.root(); }
    fs::path bin() const { return env_.root() / "bin"; }
    fs::path data_dir() const { return env_.data_dir(); }

private:
    void save(const char* name) {
        const char* v = std::getenv(name);
        saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    orvanta::testing::TestEnv env_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

/// Writes an executable script.
inline void write_script(const fs::path& p, const std::string& text) {
    orvanta::testing::write_file(p, text);
    ::chmod(p.c_str(), 0755);
}

/// A script that prints each of its arguments on a line of its own.
inline constexpr const char* kPrintArgv = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done\n";

/// Runs `op` on a fresh io_context until it completes and gives its result.
template <class T>
T run(asio::io_context& ctx, asio::awaitable<T> op) {
    std::optional<T> out;
    auto fut = asio::co_spawn(
        ctx,
        [&out, op = std::move(op)]() mutable -> asio::awaitable<void> { out.emplace(co_await std::move(op)); },
        asio::use_future);
    ctx.restart();
    ctx.run();
    fut.get();
    return std::move(*out);
}

inline void run(asio::io_context& ctx, asio::awaitable<void> op) {
    auto fut = asio::co_spawn(ctx, std::move(op), asio::use_future);
    ctx.restart();
    ctx.run();
    fut.get();
}

template <class F>
auto run_fn(F f) {
    asio::io_context ctx;
    return run(ctx, f());
}

/// Everything readable from a pipe until its end.
inline asio::awaitable<std::string> read_all(asio::posix::stream_descriptor& pipe) {
    std::string out;
    char buf[4096];
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n = co_await pipe.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        out.append(buf, n);
        if (ec) break;
    }
    co_return out;
}

/// An approval service that approves every request at once: a stand-in for the user.
class ApproveAll final : public ExecutorApprovalService {
public:
    asio::awaitable<utils::approvals::ApprovalStatus> request_tool_approval(std::string, utils::json::Json,
                                                                            std::string) override {
        co_return utils::approvals::ApprovalStatus::approved();
    }
};

/// A normaliser's run over a store that already holds an entry at `first_index` and
/// the `history` messages when it starts, then gets the `live` ones and the end
/// marker: the store afterwards, the entries' texts by index, and whether the
/// normaliser's tasks ended at the marker.
struct HistoryThenLive {
    std::shared_ptr<utils::msg_store::MsgStore> store;
    std::map<std::uint64_t, std::string> entries;
    bool ended = false;
};

inline HistoryThenLive run_history_then_live(
    const std::function<void(const asio::any_io_executor&, std::shared_ptr<utils::msg_store::MsgStore>)>& normalize,
    std::uint64_t first_index, const std::vector<utils::log_msg::LogMsg>& history,
    const std::vector<utils::log_msg::LogMsg>& live) {
    HistoryThenLive out;
    out.store = std::make_shared<utils::msg_store::MsgStore>();
    out.store->push_patch(
        logs::ConversationPatch::add_normalized_entry(first_index, logs::make_entry(logs::SystemMessage{}, "earlier")));
    for (const auto& m : history) out.store->push(m);
    asio::io_context io;
    normalize(io.get_executor(), out.store);
    io.run_for(std::chrono::milliseconds(50));
    for (const auto& m : live) out.store->push(m);
    out.store->push_finished();
    io.restart();
    io.run_for(std::chrono::seconds(5));
    out.ended = io.stopped();
    for (const auto& m : out.store->get_history()) {
        if (const auto* p = m.get_if<utils::log_msg::JsonPatch>()) {
            if (auto e = logs::extract_normalized_entry_from_patch(p->patch)) out.entries[e->first] = e->second.content;
        }
    }
    return out;
}

}  // namespace orvanta::executors::testing
