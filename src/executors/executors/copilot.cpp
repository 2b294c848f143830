/*
 * Builds the Copilot command line, checks for its files in the home directory, and finds a run's
 * session ID. The ID comes from the log directory: Copilot is started with a log directory option,
 * and the watcher polls such a directory until a file named <uuid>.log appears. It then appends
 * the ID to the stdout stream as a marker line and also returns it.
 */
#include "executors/executors/copilot.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "utils/blocking.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
#include "utils/uuid.hpp"

namespace orvanta::executors {

// Optional flags are added only when set, and apply_overrides comes last so that it works on the
// complete command.
CommandBuilder Copilot::build_command_builder(const std::filesystem::path& log_dir) const {
    auto b = CommandBuilder("npx -y @github/copilot@0.0.337")
                 .params({"--no-color", "--log-level", "debug", "--log-dir", utils::text::from_utf8_lossy(log_dir.native())});
    if (allow_all_tools.value_or(false)) b = std::move(b).extend_params({"--allow-all-tools"});
    if (model) b = std::move(b).extend_params({"--model", *model});
    if (allow_tool) b = std::move(b).extend_params({"--allow-tool", *allow_tool});
    if (deny_tool) b = std::move(b).extend_params({"--deny-tool", *deny_tool});
    // The flag is repeated for each value: "a" and "b" give --add-dir a --add-dir b. The disabled
    // servers below follow the same pattern.
    if (add_dir)
        for (const auto& d : *add_dir) b = std::move(b).extend_params({"--add-dir", d});
    if (disable_mcp_server)
        for (const auto& s : *disable_mcp_server) b = std::move(b).extend_params({"--disable-mcp-server", s});
    return apply_overrides(std::move(b), *this);
}

std::optional<std::filesystem::path> Copilot::default_mcp_config_path() const {
    return agent_files::in_home(std::filesystem::path(".copilot") / "mcp-config.json");
}

AvailabilityInfo Copilot::get_availability_info() const {
    auto dir = agent_files::in_home(".copilot");
    if (dir && (agent_files::exists(*dir / "config.json") || agent_files::exists(*dir / "mcp-config.json")))
        return AvailabilityInfo::installation_found();
    return AvailabilityInfo::not_found();
}

// Accepts a name only if the part before ".log" parses as a UUID, so "session.log" is refused. The
// ID is returned exactly as spelled in the file name.
std::optional<std::string> copilot_session_id_from_log_name(std::string_view file_name) {
    if (!utils::text::is_valid_utf8(file_name) || file_name.size() < 4 || !file_name.ends_with(".log"))
        return std::nullopt;
    const std::string_view stem = file_name.substr(0, file_name.size() - 4);
    if (!utils::Uuid::parse(stem)) return std::nullopt;
    return std::string(stem);
}

// The parameters are taken by value because the coroutine outlives the call expression that starts
// it.
boost::asio::awaitable<std::optional<std::string>> watch_copilot_session_log(std::filesystem::path log_dir,
                                                                             StdoutAppender appender,
                                                                             std::chrono::milliseconds limit,
                                                                             std::chrono::milliseconds interval) {
    namespace fs = std::filesystem;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        // A named callable: a temporary with captures inside co_await is not safe with GCC 12.
        auto list = [log_dir]() -> std::optional<std::string> {
            std::error_code ec;
            fs::directory_iterator it(log_dir, ec);
            // A directory that cannot be opened, perhaps because it does not exist yet, counts as
            // nothing found, and the next round tries again.
            if (ec) return std::nullopt;
            for (; it != fs::directory_iterator(); it.increment(ec)) {
                if (ec) return std::nullopt;
                if (auto id = copilot_session_id_from_log_name(it->path().filename().native())) return id;
            }
            return std::nullopt;
        };
        // Listing a directory can block, so it runs through spawn_blocking instead of on the
        // coroutine's executor.
        auto found = co_await utils::spawn_blocking(list);
        if (found) {
            appender.append_line("[copilot-session] " + *found);
            co_return found;
        }
        const auto now = std::chrono::steady_clock::now();
        // Tested after the listing, so even a limit of zero gets one look.
        if (now >= deadline) break;
        // The last sleep is cut to the time left. With a limit of 1000 ms and an interval of 300
        // ms, ignoring listing time, looks come at 0, 300, 600, 900 and 1000 ms.
        timer.expires_after(std::min<std::chrono::steady_clock::duration>(interval, deadline - now));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    utils::logger("executors::copilot")
        ->error("Failed to find session ID: No <uuid>.log found in \"{}\"", log_dir.string());
    co_return std::nullopt;
}

}  // namespace orvanta::executors
