#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "deployment/deployment.hpp"
#include "server/http/router.hpp"
#include "utils/msg_store.hpp"
#include "utils/uuid.hpp"

namespace orvanta::server::routes {

/// Idle time after which the event stream sends its keep-alive comment.
inline constexpr std::chrono::milliseconds kEventsKeepAlive{15'000};

/// GET /api/events: the global event store's history, then its live messages, as
/// Server-Sent Events, with ":" after each `keep_alive` of silence.
void mount_events_routes(http::Router& router, std::shared_ptr<const deployment::Deployment> deployment,
                         std::chrono::milliseconds keep_alive = kEventsKeepAlive);

/// The answer of GET /api/events (it has no error answer).
http::Response get_events(std::shared_ptr<const deployment::Deployment> deployment,
                          std::chrono::milliseconds keep_alive = kEventsKeepAlive);

/// A change made to each message before it is sent as an event.
using EventShape = std::function<utils::msg_store::LogMsg(utils::msg_store::LogMsg)>;

/// Sends every message of `stream` as a Server-Sent Event (its `sse_event_name` and
/// `sse_data`, after `shape` when given), those at hand together in one write, and ":"
/// after each `keep_alive` of silence. Stops at the end of the stream, at an error
/// item or once the client has gone.
boost::asio::awaitable<void> forward_event_stream(http::SseWriter& writer, utils::msg_store::LogStream& stream,
                                                  std::chrono::milliseconds keep_alive, EventShape shape = {});

/// The stream's next item, or nothing when `timer` fires first. An item that became
/// ready while the wait was being called off is still returned, never dropped.
boost::asio::awaitable<std::optional<std::optional<utils::msg_store::LogItem>>> next_or_timer(
    utils::msg_store::LogStream& stream, boost::asio::steady_timer& timer);

// Live WebSocket views

/// The text frame of one message: a text the message keeps (valid as long as the
/// message), the connection's own, or one shared with other connections.
using Frame = std::variant<std::string_view, std::string, std::shared_ptr<const std::string>>;
/// Makes the frame of one message.
using FrameBuilder = std::function<Frame(const utils::msg_store::LogMsg&)>;

/// The close of a log socket whose reader fell behind what its store keeps
/// (`msg_store::kFellBehind`): the page opens the stream again and builds its
/// document afresh from the replay.
inline constexpr std::uint16_t kFellBehindCloseCode = 4000;
inline constexpr std::string_view kFellBehindCloseReason = "fell behind";

/// Sends every message of `stream` as one text frame (by `frame`, by default
/// `LogMsg::to_ws_message_unchecked`) while discarding
/// whatever the client sends. What the stream holds at hand goes out in one write.
/// Stops at the end of the stream, at an error item (logged "stream error: ..."),
/// at a failed send or when the client has gone; returns once the client's side has
/// ended too. Sends no close frame, except after the stream's `kFellBehind` item:
/// then `kFellBehindCloseCode` with `kFellBehindCloseReason`.
boost::asio::awaitable<void> forward_log_stream(http::WebSocket& ws, utils::msg_store::LogStream stream,
                                                FrameBuilder frame = {});

/// A raw-log message as its frame: stdout and stderr as "add" patches of STDOUT /
/// STDERR entries at the connection's running index `counter` (then increased), the
/// end marker as {"finished":true}.
std::string raw_log_msg_to_ws_message(std::uint64_t& counter, const utils::msg_store::LogMsg& msg);

/// The raw-log frames of the processes being watched, each made once for the viewers
/// that give its message the same index (those that joined together). One per router;
/// thread-safe.
class RawLogFrames;
std::shared_ptr<RawLogFrames> make_raw_log_frames();

/// The task board of one project (or of all tasks). Throws the event error when the
/// snapshot cannot be read.
boost::asio::awaitable<void> handle_tasks_ws(http::WebSocket& ws, const deployment::Deployment& deployment,
                                             std::optional<utils::Uuid> project_id);
/// A process's raw output, its frames shared through `frames` (none: not shared),
/// from `opened` when its HTTP handler already opened it (otherwise opened here, off
/// the connection loop). Throws "Execution process not found" when there is none.
boost::asio::awaitable<void> handle_raw_logs_ws(http::WebSocket& ws, const deployment::Deployment& deployment,
                                                utils::Uuid execution_process_id,
                                                std::shared_ptr<RawLogFrames> frames = nullptr,
                                                std::shared_ptr<utils::msg_store::LogStream> opened = nullptr);
/// A process's normalized conversation, from the stream its HTTP handler obtained.
boost::asio::awaitable<void> handle_normalized_logs_ws(http::WebSocket& ws, utils::msg_store::LogStream stream);
/// A chat's follow-up draft. Throws the event error when the draft cannot be read.
boost::asio::awaitable<void> handle_follow_up_draft_ws(http::WebSocket& ws, const deployment::Deployment& deployment,
                                                       utils::Uuid chat_id);

/// The upgrade closure an HTTP handler puts into `Response::websocket`: runs the
/// forwarder and logs its error at warn level after the endpoint's close text.
using WebSocketClosure = std::function<boost::asio::awaitable<void>(http::WebSocket&)>;
/// "tasks WS closed: " (with a project) or "global tasks WS closed: " (without).
WebSocketClosure tasks_ws_closure(std::shared_ptr<const deployment::Deployment> deployment,
                                  std::optional<utils::Uuid> project_id);
/// "raw logs WS closed: ".
WebSocketClosure raw_logs_ws_closure(std::shared_ptr<const deployment::Deployment> deployment,
                                     utils::Uuid execution_process_id, std::shared_ptr<RawLogFrames> frames = nullptr,
                                     std::shared_ptr<utils::msg_store::LogStream> opened = nullptr);
/// The normalized forwarder never fails: nothing is logged.
WebSocketClosure normalized_logs_ws_closure(std::shared_ptr<utils::msg_store::LogStream> stream);
/// "follow-up draft WS closed: ".
WebSocketClosure follow_up_draft_ws_closure(std::shared_ptr<const deployment::Deployment> deployment,
                                            utils::Uuid chat_id);

}  // namespace orvanta::server::routes
