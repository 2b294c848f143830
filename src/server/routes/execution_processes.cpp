#include "server/routes/execution_processes.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>


#include "db/models/execution_process.hpp"
#include "db/models/execution_process_logs.hpp"
#include "server/middleware/model_loaders.hpp"
#include "server/records/answer_records.hpp"
#include "server/records/query_records.hpp"
#include "server/routes/events.hpp"
#include "services/events/event_service.hpp"
#include "utils/blocking.hpp"
#include "utils/log.hpp"


namespace orvanta::server::routes {
namespace {

namespace asio = boost::asio;
namespace json = utils::json;
namespace models = db::models;
using utils::msg_store::LogMsg;
using utils::msg_store::LogStream;

std::shared_ptr<spdlog::logger> log() { return utils::logger("server::routes::execution_processes"); }

json::Json responses(std::vector<models::ExecutionProcess> processes) {
    json::Json out = json::Json::array();
    for (auto& process : processes) {
        out.push_back(json::to_json(records::ExecutionProcessResponse::from(std::move(process))));
    }
    return out;
}

asio::awaitable<http::Response> list_processes(const LocalDeploymentPtr& deployment, http::Request& request) {
    const auto q = read_query<records::ExecutionProcessListQuery>(request);
    auto& pool = deployment->db().pool();
    std::vector<models::ExecutionProcess> processes;
    if (q.with_subchats) {
        processes = co_await models::ExecutionProcess::find_by_chat_id_with_subchats(pool, q.chat_id,
                                                                                    q.show_soft_deleted);
    } else {
        processes = co_await models::ExecutionProcess::find_by_chat_id(pool, q.chat_id, q.show_soft_deleted);
    }
    co_return json_ok(responses(std::move(processes)));
}

/// A message of the process list on its way out: patches carry processes in their
/// response form.
LogMsg sanitised(LogMsg msg) {
    if (const auto* patch = msg.get_if<utils::log_msg::JsonPatch>()) {
        return LogMsg(utils::log_msg::JsonPatch{records::rewrite_execution_process_patch(patch->patch)});
    }
    return msg;
}

asio::awaitable<void> send_process_list(http::SseWriter& writer, std::shared_ptr<LogStream> stream,
                                        std::chrono::milliseconds keep_alive) {
    co_await forward_event_stream(writer, *stream, keep_alive, &sanitised);
}

asio::awaitable<http::Response> stream_process_list(const LocalDeploymentPtr& deployment,
                                                    std::chrono::milliseconds keep_alive, http::Request& request) {
    const auto q = read_query<records::ExecutionProcessListQuery>(request);
    services::events::EventService events(deployment->db(), deployment->events_msg_store());
    // Opened before the answer: a snapshot that cannot be read is the event error.
    auto stream = std::make_shared<LogStream>(
        co_await events.stream_chat_execution_processes(q.chat_id, q.show_soft_deleted, q.with_subchats));
    http::Response response;
    response.status = 200;
    response.sse = [stream, keep_alive](http::SseWriter& writer) {
        return send_process_list(writer, stream, keep_alive);
    };
    co_return response;
}

asio::awaitable<http::Response> get_process(http::Request& request) {
    co_return json_ok(json::to_json(records::ExecutionProcessResponse::from(loaded<models::ExecutionProcess>(request))));
}

asio::awaitable<http::Response> stop_process(const LocalDeploymentPtr& deployment, http::Request& request) {
    auto process = loaded<models::ExecutionProcess>(request);
    const deployment::StopOutcome outcome;
    auto stopping = deployment->container().stop_execution(std::move(process), outcome);
    co_await failing_as(&container_failure, std::move(stopping));
    co_return json_ok(nullptr);
}

[[noreturn]] void process_not_found() {
    throw ApiError::wrapped(ApiError::Kind::ExecutionProcess, "ExecutionProcessError", "Execution process not found",
                            404);
}

asio::awaitable<http::Response> stream_raw_logs_ws(const LocalDeploymentPtr& deployment,
                                                   const std::shared_ptr<RawLogFrames>& frames, http::Request& request) {
    if (auto refusal = refuse_without_upgrade(request)) co_return std::move(*refusal);
    const auto id = loaded<models::ExecutionProcess>(request).id;
    // Opened before the upgrade, to answer 404 when there is no log; the socket then
    // sends this stream from its start, numbering its own entries.
    auto opening = deployment->container().stream_raw_logs(id);
    auto stream = co_await utils::spawn_blocking(std::move(opening));
    if (!stream) process_not_found();
    http::Response response = http::Response::empty(101);
    response.websocket = raw_logs_ws_closure(deployment, id, frames, std::make_shared<LogStream>(std::move(*stream)));
    co_return response;
}

asio::awaitable<http::Response> stream_normalized_logs_ws(const LocalDeploymentPtr& deployment,
                                                          http::Request& request) {
    if (auto refusal = refuse_without_upgrade(request)) co_return std::move(*refusal);
    const auto id = loaded<models::ExecutionProcess>(request).id;
    // Rebuilding a conversation parses its whole stored log, and one answer of it is
    // written out whole: for a long one that is far longer than a connection loop may
    // be held, so both run on the blocking pool.
    auto opening = deployment->container().stream_normalized_logs(id);
    auto stream = co_await utils::spawn_blocking(std::move(opening));
    if (!stream) process_not_found();
    http::Response response = http::Response::empty(101);
    response.websocket = normalized_logs_ws_closure(std::make_shared<LogStream>(std::move(*stream)));
    co_return response;
}

[[noreturn]] void refuse_as_too_long() {
    throw ApiError(ApiError::Kind::BadRequest, 413,
                   "The conversation is too long for one answer; read it on its normalized-log socket");
}

// The answer's body, or nothing once it would pass `limit` bytes. Runs off the loop.
asio::awaitable<std::optional<std::string>> whole_conversation(LocalDeploymentPtr deployment, utils::Uuid id,
                                                               std::size_t limit) {
    auto stream = co_await deployment->container().stream_normalized_logs(id);
    if (!stream) process_not_found();
    // Written as text: the frames already are, and a tree of a long conversation
    // would cost more than the answer itself.
    constexpr std::string_view kHead = R"({"success":true,"data":[)";
    constexpr std::string_view kTail = R"(],"error_data":null,"message":null})";
    std::string body(kHead);
    bool first = true;
    for (;;) {
        auto item = co_await stream->next();
        if (!item) break;
        if (!item->ok()) {
            log()->error("stream error: {}", item->error().message);
            throw ApiError::io(item->error().message);
        }
        const std::string_view frame = item->value().to_ws_message_unchecked();
        if (body.size() + frame.size() + 1 + kTail.size() > limit) co_return std::nullopt;
        if (!first) body += ',';
        first = false;
        body += frame;
    }
    body += kTail;
    co_return body;
}

/// The whole conversation of an ended process in one answer: the messages its
/// normalized-log socket would send, one frame each, as the envelope's array. A
/// page reads a long finished conversation this way in one piece rather than frame
/// by frame; a running process has no end yet and is followed on the socket, and
/// so is one whose answer would pass `limit` bytes (413: the socket streams it).
/// A stored log longer than `limit` is refused before anything is rebuilt: its
/// conversation is of its order, and the page, which asks here first, would
/// otherwise wait for a rebuild of `limit` bytes only to be sent to the socket.
asio::awaitable<http::Response> get_normalized_logs(const LocalDeploymentPtr& deployment, std::size_t limit,
                                                    http::Request& request) {
    const auto process = loaded<models::ExecutionProcess>(request);
    if (process.status == models::ExecutionProcessStatus::Running) {
        throw ApiError::conflict("Execution process is still running");
    }
    const auto stored = co_await models::ExecutionProcessLogs::byte_size_of(deployment->db().pool(), process.id);
    if (stored && static_cast<std::uint64_t>(*stored) > limit) refuse_as_too_long();
    auto reading = whole_conversation(deployment, process.id, limit);
    auto body = co_await utils::spawn_blocking(std::move(reading));
    if (!body) refuse_as_too_long();
    co_return http::Response::json(200, std::move(*body));
}

}  // namespace

void mount_execution_process_routes(http::Router& router, LocalDeploymentPtr deployment,
                                    std::chrono::milliseconds keep_alive, std::size_t whole_log_limit) {
    const auto with = bound_to(deployment);
    // The two log sockets send no close frame of their own, but one: a viewer that
    // falls behind what the process's store keeps (raw output past its bound) is
    // closed with 4000 "fell behind" (kFellBehindCloseCode), and the page opens the
    // socket again and builds its document afresh; opened again, it reads what the
    // store dropped from the stored log, and falls behind no more. The conversation
    // is never dropped from a process's store, so the normalized socket of a live
    // process never is.
    // The viewers of one process send the frames of its messages made once for all.
    enum class Loads { Nothing, Process };
    const RouteRow<Loads> rows[] = {
        {"GET", "/api/execution-processes", with(&list_processes), Loads::Nothing},
        {"GET", "/api/execution-processes/stream",
         [deployment, keep_alive](http::Request& request) { return stream_process_list(deployment, keep_alive, request); },
         Loads::Nothing},
        {"GET", "/api/execution-processes/{id}", get_process, Loads::Process},
        {"POST", "/api/execution-processes/{id}/stop", with(&stop_process), Loads::Process},
        {"GET", "/api/execution-processes/{id}/raw-logs/ws",
         [deployment, frames = make_raw_log_frames()](http::Request& request) {
             return stream_raw_logs_ws(deployment, frames, request);
         },
         Loads::Process},
        {"GET", "/api/execution-processes/{id}/normalized-logs/ws", with(&stream_normalized_logs_ws), Loads::Process},
        {"GET", "/api/execution-processes/{id}/normalized-logs",
         [deployment, whole_log_limit](http::Request& request) {
             return get_normalized_logs(deployment, whole_log_limit, request);
         },
         Loads::Process},
    };
    mount_table(router, rows, Loads::Process, middleware::load_execution_process_middleware(deployment));
}

}  // namespace orvanta::server::routes
