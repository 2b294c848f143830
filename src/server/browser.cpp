#include "server/browser.hpp"

#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "utils/env.hpp"
#include "utils/log.hpp"
#include "utils/platform.hpp"
#include "utils/process.hpp"
#include "utils/runtime.hpp"
#include "utils/text.hpp"

namespace orvanta::server {
namespace {

namespace asio = boost::asio;
namespace process = utils::process;

// The desktop opener returns once it has handed the address over; give up waiting
// after half a minute.
constexpr auto kOpenerDeadline = std::chrono::seconds(30);
// WSL's opener is not waited for, only reaped for as long as this.
constexpr auto kWslOpenerReap = std::chrono::minutes(10);

// Starts the opener from the search path, its standard streams on the null device
// (unless WSL's, which inherits them), in a process group of its own.
asio::awaitable<std::string> open_url(std::string url) {
    const auto argv = browser_command(url);
    const bool wsl = argv.front() == "powershell.exe";
    int error = 0;
    const auto program = process::find_program(argv.front(), error);
    if (!program) co_return fmt::format("cannot start {}: {}", argv.front(), std::strerror(error));
    process::Command cmd;
    cmd.program = program->string();
    cmd.args.assign(argv.begin() + 1, argv.end());
    process::SpawnOptions options;
    if (!wsl) options.in = options.out = options.err = process::Stream::Null;
    const auto ex = co_await asio::this_coro::executor;
    std::optional<process::Child> child;
    std::string failure;
    try {
        child.emplace(process::spawn(ex, cmd, options));
    } catch (const process::SpawnError& e) {
        failure = fmt::format("cannot start {}: {}", argv.front(), std::strerror(e.code().value()));
    }
    if (!child) co_return failure;
    if (wsl) {
        process::watch_in_background(std::move(*child), kWslOpenerReap, process::AtLimit::LetGo);
        co_return std::string();
    }
    const auto status = co_await child->wait_for(kOpenerDeadline);
    if (!status) {
        process::watch_in_background(std::move(*child), kWslOpenerReap, process::AtLimit::LetGo);
        co_return fmt::format("{} did not finish", argv.front());
    }
    if (status->success()) co_return std::string();
    co_return fmt::format("{} exited with status {}", argv.front(), status->code.value_or(128 + status->signal.value_or(0)));
}

asio::awaitable<void> open_and_report(std::string url, std::function<void(const std::string&)> on_failure) {
    std::string failure;
    try {
        auto opening = open_url(std::move(url));
        failure = co_await std::move(opening);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty() && on_failure) on_failure(failure);
}

}  // namespace

bool browser_open_disabled() {
    const auto v = utils::env::get("DISABLE_BROWSER_OPEN");
    if (!v) return false;
    return utils::text::ascii_lower(*v) == "true";
}

std::vector<std::string> browser_command(const std::string& url) {
    if (utils::is_wsl2()) return {"powershell.exe", "-Command", "Start-Process '" + url + "'"};
#ifdef __APPLE__
    return {"/usr/bin/open", url};
#else
    return {"xdg-open", url};
#endif
}

void spawn_url_open(std::string url, std::function<void(const std::string&)> on_failure) {
    asio::co_spawn(utils::runtime::rt().executor(), open_and_report(std::move(url), std::move(on_failure)),
                   asio::detached);
}

void spawn_browser_open(std::uint16_t port) {
    spawn_url_open("http://127.0.0.1:" + std::to_string(port), [port](const std::string& failure) {
        utils::logger("server::browser")
            ->warn("Failed to open browser automatically: {}. Please open http://127.0.0.1:{} manually.", failure, port);
    });
}

}  // namespace orvanta::server
