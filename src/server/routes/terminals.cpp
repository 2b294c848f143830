#include "server/routes/terminals.hpp"

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/models/execution_process.hpp"
#include "deployment/container_error.hpp"
#include "db/models/task.hpp"
#include "server/records/misc_records.hpp"
#include "server/records/query_records.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace orvanta::server::routes {
namespace {

namespace asio = boost::asio;
namespace models = db::models;
using services::terminal::PtyManager;
using services::terminal::TerminalError;
using services::terminal::TerminalStopping;
using utils::Uuid;
using Json = nlohmann::ordered_json;

std::shared_ptr<spdlog::logger> log() { return utils::logger("server::routes::terminals"); }

PtyManager& pty_of(const RouteContext& ctx) { return ctx.deployment->pty(); }

asio::awaitable<http::Response> create_terminal(const RouteContext& ctx, http::Request& request) {
    auto body = read_json_body<records::CreateTerminalRequest>(request);
    const Uuid task_id = body.task_id;
    std::optional<std::pair<Uuid, std::string>> started;
    std::optional<std::string> failure;
    bool stopping = false;
    {
        // The terminal's row is written under the task's turn, as every run's is: a
        // deletion either sees it or has removed the task before the lookup here.
        auto turn = co_await ctx.deployment->local_container().door().task_turn(task_id);
        auto task = co_await models::Task::find_by_id(ctx.deployment->db().pool(), task_id);
        if (!task) throw ApiError::not_found("Task not found");
        try {
            started = co_await pty_of(ctx).spawn_pty(task_id);
        } catch (const TerminalStopping& e) {
            stopping = true;
            failure = e.what();
        } catch (const TerminalError& e) {
            failure = e.what();
        }
    }
    if (failure) {
        if (stopping) throw deployment::ContainerError::stopping(*failure);
        if (failure->find("No worktree found") != std::string::npos) throw ApiError::not_found(*failure);
        throw ApiError::io(*failure);
    }
    Json data = Json::object();
    data["process_id"] = started->first.to_string();
    data["shell_name"] = started->second;
    co_return json_ok(std::move(data));
}

asio::awaitable<http::Response> list_terminals(const RouteContext& ctx, http::Request& request) {
    auto query = read_query<records::ListTerminalsQuery>(request);
    const Uuid task_id = query.task_id;
    auto rows = co_await models::ExecutionProcess::find_by_task_id_and_run_reason(
        ctx.deployment->db().pool(), task_id, models::ExecutionProcessRunReason::Terminal);
    auto& pty = pty_of(ctx);
    Json terminals = Json::array();
    for (const auto& row : rows) {
        if (row.status != models::ExecutionProcessStatus::Running || !pty.has_session(row.id)) continue;
        std::string shell = "unknown";
        try {
            shell = pty.get_shell_name(row.id);
        } catch (const TerminalError& e) {
            // Stopped in between.
            log()->debug("Terminal {} stopped while being listed: {}", row.id, e.what());
        }
        Json info = Json::object();
        info["process_id"] = row.id.to_string();
        info["task_id"] = task_id.to_string();
        info["shell_name"] = shell;
        info["started_at"] = row.started_at.to_rfc3339();
        info["status"] = "running";
        terminals.push_back(std::move(info));
    }
    Json data = Json::object();
    data["terminals"] = std::move(terminals);
    co_return json_ok(std::move(data));
}

asio::awaitable<http::Response> check_children(const RouteContext& ctx, http::Request& request) {
    auto path = read_path<Uuid>(request);
    auto counting = pty_of(ctx).count_child_processes(path);
    const std::uint64_t count = co_await failing_as(&ApiError::io, std::move(counting));
    Json data = Json::object();
    data["child_count"] = count;
    co_return json_ok(std::move(data));
}

asio::awaitable<http::Response> stop_terminal(const RouteContext& ctx, http::Request& request) {
    auto path = read_path<Uuid>(request);
    auto terminating = pty_of(ctx).terminate_pty(path);
    co_await failing_as(&ApiError::io, std::move(terminating));
    co_return json_ok(nullptr);
}

// The stream

Json server_message(std::string_view type, std::string_view key, Json value) {
    Json m = Json::object();
    m["type"] = type;
    m[std::string(key)] = std::move(value);
    return m;
}

// Lets the output side know that the browser has gone.
struct ClientGone {
    explicit ClientGone(asio::any_io_executor ex) : timer(std::move(ex), asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool done = false;
};

using Received = utils::broadcast::RecvResult<std::string>;

// The next chunk, or nothing once the browser has gone.
asio::awaitable<std::optional<Received>> next_chunk(utils::broadcast::Receiver<std::string>& output, ClientGone& gone) {
    auto ex = co_await asio::this_coro::executor;
    auto receiving = asio::co_spawn(ex, output.recv(), asio::deferred);
    auto watching = gone.timer.async_wait(asio::deferred);
    auto group = asio::experimental::make_parallel_group(std::move(receiving), std::move(watching));
    auto waiting = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto [order, failure, received, ec] = co_await std::move(waiting);
    (void)ec;
    if (order[0] == 0 && !failure) co_return std::optional<Received>(std::move(received));
    if (order[0] == 0) std::rethrow_exception(failure);
    co_return std::nullopt;
}

asio::awaitable<void> forward_output(http::WebSocket& ws, services::terminal::Attachment& attached, Uuid id,
                                     ClientGone& gone) {
    log()->debug("[{}] Output forwarding task started", id);
    for (;;) {
        if (gone.done) co_return;
        auto next = co_await next_chunk(attached.output, gone);
        if (!next) co_return;
        if (auto* chunk = std::get_if<std::string>(&*next)) {
            const std::string text = server_message("output", "data", utils::text::from_utf8_lossy(*chunk)).dump();
            if (!co_await ws.send_text(text)) {
                log()->warn("[{}] Failed to send output to WebSocket", id);
                break;
            }
        } else if (auto* lag = std::get_if<utils::broadcast::Lagged>(&*next)) {
            log()->warn("[{}] WebSocket lagged behind, skipped {} messages", id, lag->skipped);
        } else {
            log()->info("[{}] Broadcast channel closed (PTY exited)", id);
            break;
        }
    }
    log()->info("[{}] Sending exit message", id);
    Json code = nullptr;
    if (attached.end->exited) code = attached.end->exit_code.load();
    const std::string text = server_message("exit", "exit_code", std::move(code)).dump();
    co_await ws.send_text(text);
}

asio::awaitable<void> receive_messages(http::WebSocket& ws, PtyManager& pty, Uuid id, ClientGone& gone) {
    log()->debug("[{}] Starting message receive loop", id);
    for (;;) {
        auto frame = co_await ws.receive();
        if (!frame) break;
        records::TerminalClientMessage message;
        std::optional<std::string> parse_error;
        try {
            message = records::parse_terminal_client_message(*frame);
        } catch (const std::exception& e) {
            parse_error = e.what();
        }
        if (parse_error) {
            log()->warn("[{}] Failed to parse client message: {}", id, *parse_error);
            continue;
        }
        std::optional<std::string> failure;
        if (auto* input = std::get_if<records::TerminalClientMessage::Input>(&message.value)) {
            log()->debug("[{}] Received input: {} bytes", id, input->data.size());
            try {
                std::string bytes = std::move(input->data);
                co_await pty.write_input(id, std::move(bytes));
            } catch (const std::exception& e) {
                log()->error("[{}] Failed to write to PTY: {}", id, e.what());
                failure = "PTY write failed";
            }
        } else {
            const auto& size = std::get<records::TerminalClientMessage::Resize>(message.value);
            log()->info("[{}] Received resize: {}x{}", id, size.rows, size.cols);
            try {
                pty.resize_pty(id, size.rows, size.cols);
            } catch (const std::exception& e) {
                log()->error("[{}] Failed to resize PTY: {}", id, e.what());
                failure = "PTY resize failed";
            }
        }
        if (failure) {
            log()->error("[{}] Error processing message: {}", id, *failure);
            break;
        }
    }
    log()->debug("[{}] Message receive loop ended", id);
    gone.done = true;
    gone.timer.cancel();
}

asio::awaitable<void> stream_terminal(http::WebSocket& ws, std::shared_ptr<local_deployment::LocalDeployment> deployment,
                                      Uuid id) {
    using namespace asio::experimental::awaitable_operators;
    log()->debug("[{}] Starting WebSocket handler", id);
    auto& pty = deployment->pty();
    std::optional<services::terminal::Attachment> attached;
    try {
        attached.emplace(pty.attach(id));
    } catch (const std::exception& e) {
        log()->warn("[{}] terminal WS closed: {}", id, e.what());
        co_return;
    }
    if (!attached->history.empty()) {
        log()->debug("[{}] Sending {} bytes of buffered history", id, attached->history.size());
        const std::string text =
            server_message("history", "data", utils::text::from_utf8_lossy(attached->history)).dump();
        if (!co_await ws.send_text(text)) {
            log()->warn("[{}] terminal WS closed: WebSocket send failed", id);
            co_return;
        }
    }
    ClientGone gone(co_await asio::this_coro::executor);
    auto sending = forward_output(ws, *attached, id, gone);
    auto receiving = receive_messages(ws, pty, id, gone);
    co_await (std::move(sending) && std::move(receiving));
    log()->debug("[{}] Handler complete", id);
}

asio::awaitable<http::Response> stream_terminal_ws(const RouteContext& ctx, http::Request& request) {
    const auto id = read_path<Uuid>(request);
    std::optional<std::string> failure;
    try {
        (void)pty_of(ctx).get_shell_name(id);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) throw ApiError::io(*failure);
    http::Response response = http::Response::empty(101);
    response.websocket = [deployment = ctx.deployment, id](http::WebSocket& ws) {
        return stream_terminal(ws, deployment, id);
    };
    co_return response;
}

}  // namespace

void mount_terminal_routes(http::Router& router, RouteContextPtr context) {
    const auto with = bound_to(context);
    router.route("POST", "/api/terminals/create", with(&create_terminal));
    router.route("GET", "/api/terminals/list", with(&list_terminals));
    router.route("GET", "/api/terminals/{id}/check-children", with(&check_children));
    router.route("POST", "/api/terminals/{id}/stop", with(&stop_terminal));
    router.route("GET", "/api/terminals/{id}/stream", with(&stream_terminal_ws));
}

}  // namespace orvanta::server::routes
