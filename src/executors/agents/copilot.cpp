#include "executors/agents/copilot.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "executors/error.hpp"
#include "executors/agents/prompt_turn.hpp"
#include "executors/logs/output_lines.hpp"
#include "executors/logs/patch.hpp"
#include "executors/logs/plain_text_processor.hpp"
#include "executors/logs/stderr_processor.hpp"
#include "utils/blocking.hpp"
#include "utils/path.hpp"
#include "utils/runtime.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
#include "utils/uuid.hpp"

namespace orvanta::executors {

namespace asio = boost::asio;

CommandBuilder Copilot::build_command_builder(const std::filesystem::path& log_dir) const {
    auto b = CommandBuilder("npx -y @github/copilot@0.0.343")
                 .params({"--no-color", "--log-level", "debug", "--log-dir", utils::text::from_utf8_lossy(log_dir.native())});
    if (allow_all_tools.value_or(false)) b = std::move(b).extend_params({"--allow-all-tools"});
    if (model) b = std::move(b).extend_params({"--model", *model});
    if (allow_tool) b = std::move(b).extend_params({"--allow-tool", *allow_tool});
    if (deny_tool) b = std::move(b).extend_params({"--deny-tool", *deny_tool});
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

std::optional<std::string> newest_copilot_session_log(const std::filesystem::path& log_dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::directory_iterator it(log_dir, ec);
    if (ec) return std::nullopt;
    std::optional<std::string> best;
    fs::file_time_type best_time{};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return best;
        auto id = copilot_session_id_from_log_name(it->path().filename().native());
        if (!id) continue;
        std::error_code tec;
        const auto t = it->last_write_time(tec);
        if (tec) continue;
        if (!best || t > best_time) {
            best = std::move(id);
            best_time = t;
        }
    }
    return best;
}

asio::awaitable<std::filesystem::path> create_copilot_log_dir(std::filesystem::path current_dir) {
    auto make = [current_dir = std::move(current_dir)]() -> std::filesystem::path {
        // Every level lives in the shared temporary folder: each one owner-only and ours.
        std::filesystem::path dir = utils::path::get_orvanta_temp_dir() / "copilot_logs";
        std::error_code ec;
        utils::path::ensure_private_folder(dir, ec);
        if (ec) throw std::system_error(ec);
        if (auto last = current_dir.filename(); !last.empty()) {
            dir /= last;
            utils::path::ensure_private_folder(dir, ec);
            if (ec) throw std::system_error(ec);
        }
        dir /= utils::Uuid::new_v4().to_string();
        utils::path::ensure_private_folder(dir, ec);
        if (ec) throw std::system_error(ec);
        return dir;
    };
    try {
        co_return co_await utils::spawn_blocking(std::move(make));
    } catch (const std::system_error& e) {
        throw ExecutorError::io(e.code());
    }
}

void strip_ansi_from_lines(std::vector<std::string>& lines) {
    for (auto& line : lines) {
        const bool ends_line = !line.empty() && line.back() == '\n';
        std::string clean = utils::text::strip_terminal_escapes(line, utils::text::Controls::Drop);
        if (ends_line && (clean.empty() || clean.back() != '\n')) clean.push_back('\n');
        line = std::move(clean);
    }
}

namespace {

asio::awaitable<SpawnedProcess> spawn_turn(const Copilot& settings, std::filesystem::path dir, std::string prompt,
                                           std::optional<std::string> session_id, ExecutionEnv exec_env) {
    const auto ex = co_await asio::this_coro::executor;
    std::filesystem::path log_dir = co_await create_copilot_log_dir(dir);
    const CommandBuilder builder = settings.build_command_builder(log_dir);
    std::string line;
    if (session_id) {
        line = builder.build_follow_up({"--resume", *session_id});
    } else {
        line = builder.build_initial();
    }
    std::string combined = settings.append_prompt.combine_prompt(prompt);
    std::vector<std::pair<std::string, std::string>> env{{"NODE_NO_WARNINGS", "1"}};
    prompt_turn::add_execution_marker(env, exec_env);
    ProcessGroupChild child = co_await prompt_turn::start(std::move(line), std::move(dir), std::move(env));
    co_await prompt_turn::write_and_close_stdin(child, std::move(combined));
    TeeStdout tee = tee_stdout_with_appender(child);
    auto closed = std::make_shared<std::atomic<bool>>(false);
    auto drain = [output = std::move(tee.duplicate), closed]() mutable -> asio::awaitable<void> {
        while (auto item = co_await output.next()) {
            if (!item->ok()) break;
        }
        closed->store(true);
    };
    asio::co_spawn(ex, std::move(drain), asio::detached);
    std::shared_ptr<const std::atomic<bool>> closed_view = closed;
    auto watch = watch_copilot_session_log(std::move(log_dir), std::move(tee.appender), std::chrono::seconds(600),
                                           std::chrono::milliseconds(200), std::move(closed_view));
    asio::co_spawn(ex, std::move(watch), asio::detached);
    co_return SpawnedProcess{std::move(child), std::nullopt, std::nullopt};
}

}  // namespace

// Copilot runs with the server's environment: of the execution's variables it is given
// only the marker that lets a stop find what it starts.
asio::awaitable<SpawnedProcess> Copilot::spawn(std::filesystem::path dir, std::string prompt, ExecutionEnv env) const {
    return spawn_turn(*this, std::move(dir), std::move(prompt), std::nullopt, std::move(env));
}

asio::awaitable<SpawnedProcess> Copilot::spawn_follow_up(std::filesystem::path dir, std::string prompt,
                                                         std::string session_id, ExecutionEnv env) const {
    return spawn_turn(*this, std::move(dir), std::move(prompt), std::move(session_id), std::move(env));
}

void normalize_copilot_logs(const asio::any_io_executor& ex, std::shared_ptr<utils::msg_store::MsgStore> store,
                            logs::Pacing pacing) {
    logs::EntryIndexProvider provider = logs::EntryIndexProvider::start_from(*store);
    auto turns = store->take_output_in_turns();
    logs::normalize_stderr_logs(ex, store, std::move(turns.stderr_stream), provider, pacing);
    auto task = [ex, store, out = std::move(turns.stdout_stream), provider,
                 pacing = std::move(pacing)]() mutable -> asio::awaitable<void> {
        logs::PlainTextLogProcessor::Options opts;
        opts.entry_factory = [](std::string text) { return logs::make_entry(logs::AssistantMessage{}, std::move(text)); };
        opts.flush_bytes = logs::kEntryFlushBytes;
        opts.lines_rewriter = strip_ansi_from_lines;
        opts.index_provider = provider;
        opts.now = pacing.now;
        logs::PlainTextLogProcessor processor(std::move(opts));
        logs::PaceTimer timer(ex, provider, pacing, [&] {
            if (auto patch = processor.show_held(false)) store->push_patch(std::move(*patch));
            return processor.held_due();
        });
        // The lines of one chunk are shown together: the growing entry is sent at most
        // once for them, not once a line.
        auto read_lines = [&](std::vector<std::string> lines) {
            std::vector<utils::json::Json> patches;
            auto lock = provider.lock_pushes();
            for (auto& line : lines) {
                if (line.starts_with(kCopilotSessionPrefix)) {
                    logs::coalesce_entry_patches(patches);
                    for (auto& patch : patches) store->push_patch(std::move(patch));
                    patches.clear();
                    store->push_session_id(
                        std::string(utils::text::trim(std::string_view(line).substr(kCopilotSessionPrefix.size()))));
                    continue;
                }
                line.push_back('\n');
                for (auto& patch : processor.process(std::move(line))) patches.push_back(std::move(patch));
            }
            logs::coalesce_entry_patches(patches);
            for (auto& patch : patches) store->push_patch(std::move(patch));
            timer.wake_at(processor.held_due());
        };
        co_await logs::read_output_lines_by_chunk(out, read_lines);
        auto lock = provider.lock_pushes();
        if (auto patch = processor.show_held(true)) store->push_patch(std::move(*patch));
    };
    asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& err) {
            utils::logger("executors::copilot")->error("Copilot log normaliser failed: {}", err.what());
        }
    });
}

void Copilot::normalize_logs(std::shared_ptr<utils::msg_store::MsgStore> store, const std::filesystem::path&) const {
    normalize_copilot_logs(utils::runtime::rt().executor(), std::move(store));
}

std::optional<std::string> copilot_session_id_from_log_name(std::string_view file_name) {
    if (!utils::text::is_valid_utf8(file_name) || file_name.size() < 4 || !file_name.ends_with(".log"))
        return std::nullopt;
    std::string_view stem = file_name.substr(0, file_name.size() - 4);
    // Copilot 0.0.340 and later name the log "session-<uuid>.log"; earlier ones "<uuid>.log".
    if (stem.starts_with(kCopilotSessionLogPrefix) && utils::Uuid::parse(stem.substr(kCopilotSessionLogPrefix.size())))
        stem.remove_prefix(kCopilotSessionLogPrefix.size());
    if (!utils::Uuid::parse(stem)) return std::nullopt;
    return std::string(stem);
}

boost::asio::awaitable<std::optional<std::string>> watch_copilot_session_log(std::filesystem::path log_dir,
                                                                             StdoutAppender appender,
                                                                             std::chrono::milliseconds limit,
                                                                             std::chrono::milliseconds interval,
                                                                             std::shared_ptr<const std::atomic<bool>> output_closed,
                                                                             std::chrono::milliseconds after_close) {
    namespace fs = std::filesystem;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::optional<std::chrono::steady_clock::time_point> closed_at;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        auto list = [log_dir] { return newest_copilot_session_log(log_dir); };
        auto found = co_await utils::spawn_blocking(list);
        if (found) {
            appender.append_line("[copilot-session] " + *found);
            co_return found;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        if (output_closed && output_closed->load() && !closed_at) closed_at = now;
        if (closed_at && now - *closed_at >= after_close) break;
        timer.expires_after(std::min<std::chrono::steady_clock::duration>(interval, deadline - now));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    utils::logger("executors::copilot")
        ->error("Failed to find session ID: No <uuid>.log found in {}", utils::text::debug_quoted(log_dir.string()));
    co_return std::nullopt;
}

}  // namespace orvanta::executors
