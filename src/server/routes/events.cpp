#include "server/routes/events.hpp"

#include <array>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "executors/logs/patch.hpp"
#include "server/error.hpp"
#include "services/events/event_service.hpp"
#include "utils/blocking.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace orvanta::server::routes {
namespace {

namespace asio = boost::asio;
using utils::msg_store::LogItem;
using utils::msg_store::LogMsg;
using utils::msg_store::LogStream;

std::shared_ptr<spdlog::logger> log() { return utils::logger("server::routes::events"); }

asio::awaitable<void> send_events(http::SseWriter& writer, std::shared_ptr<const deployment::Deployment> deployment,
                                  std::chrono::milliseconds keep_alive) {
    LogStream stream = deployment->stream_events();
    co_await forward_event_stream(writer, stream, keep_alive);
}

// What the stream holds at hand goes out in one write, up to this much of it.
constexpr std::size_t kBatchFrames = 256;
constexpr std::size_t kBatchBytes = 256 * 1024;

std::string_view text_of(const Frame& frame) {
    if (const auto* shared = std::get_if<std::shared_ptr<const std::string>>(&frame)) return **shared;
    if (const auto* own = std::get_if<std::string>(&frame)) return *own;
    return std::get<std::string_view>(frame);
}

// Messages taken from the stream and waiting to be sent, with their frames. A frame
// that is kept elsewhere is sent from there: the batch holds it, not a copy.
class FrameBatch {
public:
    explicit FrameBatch(const FrameBuilder& frame) : frame_(frame) {}

    void add(LogMsg msg) {
        Frame made = frame_ ? frame_(msg) : Frame(msg.to_ws_message_unchecked());
        bytes_ += text_of(made).size();
        entries_.push_back({std::move(msg), std::move(made)});
    }
    bool full() const { return entries_.size() >= kBatchFrames || bytes_ >= kBatchBytes; }

    /// The frames' texts, valid until the next `clear`.
    std::span<const std::string_view> texts() {
        texts_.clear();
        for (const auto& e : entries_) texts_.push_back(text_of(e.frame));
        return texts_;
    }
    void clear() {
        entries_.clear();
        bytes_ = 0;
    }

private:
    struct Entry {
        LogMsg msg;  // keeps a shared frame alive
        Frame frame;
    };
    const FrameBuilder& frame_;
    std::vector<Entry> entries_;
    std::vector<std::string_view> texts_;
    std::size_t bytes_ = 0;
};

// Thrown by the discarding side once the client's side has ended: the group ends
// the sender's wait (or write) through its cancellation.
struct ClientLeft {};

// The sender waits on the stream alone: the client's leaving reaches it as the
// cancellation of that wait, so that a wait costs no task, group or timer of its own.
asio::awaitable<void> send_frames(http::WebSocket& ws, LogStream& stream, const FrameBuilder& frame) {
    FrameBatch batch(frame);
    for (;;) {
        // A replay that has every message at hand may never wait: the client's leaving
        // is looked for between writes too.
        const auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return;
        // A replayed history is all there at once: wait only for what has yet to come.
        std::optional<LogItem> next;
        if (auto ready = stream.try_next()) {
            next = std::move(*ready);
        } else {
            next = co_await stream.next();
        }
        // The stream's end or error, after the frames before it have gone out.
        std::optional<LogItem> last;
        bool ended = !next;
        if (!ended) {
            if (next->ok()) {
                batch.add(std::move(*next).value());
            } else {
                last = std::move(*next);
            }
        }
        // Whatever else is already there joins the same write.
        while (!ended && !last && !batch.full()) {
            auto ready = stream.try_next();
            if (!ready) break;
            if (!*ready) {
                ended = true;
            } else if (!(*ready)->ok()) {
                last = std::move(**ready);
            } else {
                batch.add(std::move(**ready).value());
            }
        }
        const std::span<const std::string_view> texts = batch.texts();
        const bool sent = co_await ws.send_texts(texts);
        batch.clear();
        if (!sent || ended) co_return;
        if (last) {
            if (utils::msg_store::fell_behind(*last)) {
                // What follows would leave a hole in the page's document: the page reads
                // the close and opens the stream again from its start.
                co_await ws.close_with(kFellBehindCloseCode, kFellBehindCloseReason);
                co_return;
            }
            log()->error("stream error: {}", last->error().message);
            co_return;
        }
    }
}

asio::awaitable<void> discard_frames(http::WebSocket& ws) {
    for (;;) {
        // Named: GCC 12 mishandles a co_await result used straight as a loop condition.
        auto frame = co_await ws.receive();
        if (!frame) break;
    }
    throw ClientLeft{};
}

using WsHandler = std::function<asio::awaitable<void>(http::WebSocket&)>;

asio::awaitable<void> run_logging(http::WebSocket& ws, std::string close_text, WsHandler handler) {
    std::optional<std::string> failure;
    try {
        co_await handler(ws);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) log()->warn("{}{}", close_text, *failure);
}

WebSocketClosure closure_logging(std::string close_text, WsHandler handler) {
    return [close_text = std::move(close_text), handler = std::move(handler)](http::WebSocket& ws) {
        return run_logging(ws, close_text, handler);
    };
}

}  // namespace

asio::awaitable<std::optional<std::optional<LogItem>>> next_or_timer(LogStream& stream, asio::steady_timer& timer) {
    // A replayed history is all there at once: race the timer only for an item that
    // has yet to come.
    if (auto ready = stream.try_next()) co_return std::move(ready);
    auto ex = co_await asio::this_coro::executor;
    auto next_op = asio::co_spawn(ex, stream.next(), asio::deferred);
    auto tick_op = timer.async_wait(asio::deferred);
    auto group = asio::experimental::make_parallel_group(std::move(next_op), std::move(tick_op));
    auto waiting = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto [order, failure, item, ec] = co_await std::move(waiting);
    (void)ec;
    if (!failure) co_return std::optional<std::optional<LogItem>>(std::move(item));
    if (order[0] == 0) std::rethrow_exception(failure);
    co_return std::nullopt;
}

asio::awaitable<void> forward_event_stream(http::SseWriter& writer, LogStream& stream,
                                           std::chrono::milliseconds keep_alive, EventShape shape) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::vector<LogMsg> msgs;
    std::vector<http::SseEventText> events;
    std::size_t bytes = 0;
    const auto take = [&](LogItem&& item) {
        msgs.push_back(shape ? shape(std::move(item).value()) : std::move(item).value());
        bytes += msgs.back().sse_data().size();
    };
    for (;;) {
        timer.expires_after(keep_alive);
        auto next = co_await next_or_timer(stream, timer);
        if (!next) {
            if (!co_await writer.keep_alive()) co_return;
            continue;
        }
        bool stop = !*next || !(*next)->ok();
        if (!stop) take(std::move(**next));
        // Whatever else is already there joins the same write.
        while (!stop && msgs.size() < kBatchFrames && bytes < kBatchBytes) {
            auto ready = stream.try_next();
            if (!ready) break;
            stop = !*ready || !(*ready)->ok();
            if (!stop) take(std::move(**ready));
        }
        // The message keeps its written form: every subscriber sends the same text.
        events.clear();
        for (const auto& m : msgs) events.push_back({m.sse_event_name(), m.sse_data()});
        bool sent = true;
        if (!events.empty()) {
            const std::span<const http::SseEventText> batch(events);
            sent = co_await writer.send_all(batch);
        }
        msgs.clear();
        bytes = 0;
        if (!sent || stop) co_return;
    }
}

void mount_events_routes(http::Router& router, std::shared_ptr<const deployment::Deployment> deployment,
                         std::chrono::milliseconds keep_alive) {
    router.route("GET", "/api/events", [deployment, keep_alive](http::Request&) -> asio::awaitable<http::Response> {
        co_return get_events(deployment, keep_alive);
    });
}

http::Response get_events(std::shared_ptr<const deployment::Deployment> deployment,
                          std::chrono::milliseconds keep_alive) {
    http::Response response;
    response.status = 200;
    response.sse = [deployment = std::move(deployment), keep_alive](http::SseWriter& writer) {
        return send_events(writer, deployment, keep_alive);
    };
    return response;
}

asio::awaitable<void> forward_log_stream(http::WebSocket& ws, LogStream stream, FrameBuilder frame) {
    auto ex = co_await asio::this_coro::executor;
    // Until one side fails: the client's leaving ends the sender; a sender that ends
    // of itself leaves the client's side to end.
    auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, send_frames(ws, stream, frame), asio::deferred),
                                                         asio::co_spawn(ex, discard_frames(ws), asio::deferred));
    auto both = group.async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
    auto [order, send_failure, discard_failure] = co_await std::move(both);
    (void)discard_failure;
    // The sender's failure counts unless it only followed the client's leaving.
    if (send_failure && order[0] == 0) std::rethrow_exception(send_failure);
}

namespace {

// The "add" patch of a STDOUT / STDERR entry, around the text as the message itself
// already wrote it ({"Stdout":<text>}): every viewer of a process shares that one
// escaped text, so a frame costs a copy, not another pass over the output.
std::string raw_entry_frame(std::uint64_t index, std::string_view kind, const LogMsg& msg) {
    const std::string_view written = msg.to_ws_message_unchecked();
    constexpr std::size_t kKeyLength = std::string_view(R"({"Stdout":)").size();  // "Stderr" alike
    const std::string_view text(written.data() + kKeyLength, written.size() - kKeyLength - 1);
    const std::string number = std::to_string(index);
    std::string frame;
    frame.reserve(text.size() + number.size() + 80);
    frame += R"({"JsonPatch":[{"op":"add","path":"/entries/)";
    frame += number;
    frame += R"(","value":{"type":")";
    frame += kind;
    frame += R"(","content":)";
    frame += text;
    frame += "}}]}";
    return frame;
}

// The entry frame of a Stdout or Stderr message at `index`.
std::string raw_output_frame(std::uint64_t index, const LogMsg& msg) {
    const auto* out = msg.get_if<utils::log_msg::Stdout>();
    const std::string& text = out ? out->text : msg.get_if<utils::log_msg::Stderr>()->text;
    // Text that is not UTF-8 is written differently inside a patch: the long way.
    if (!utils::text::is_valid_utf8(text)) {
        auto patch = out ? executors::logs::ConversationPatch::add_stdout(index, text)
                         : executors::logs::ConversationPatch::add_stderr(index, text);
        return std::string(LogMsg(utils::log_msg::JsonPatch{std::move(patch)}).to_ws_message_unchecked());
    }
    return raw_entry_frame(index, out ? "STDOUT" : "STDERR", msg);
}

bool is_output(const LogMsg& msg) { return msg.is<utils::log_msg::Stdout>() || msg.is<utils::log_msg::Stderr>(); }

}  // namespace

std::string raw_log_msg_to_ws_message(std::uint64_t& counter, const LogMsg& msg) {
    if (!is_output(msg)) return std::string(msg.to_ws_message_unchecked());
    return raw_output_frame(counter++, msg);
}

namespace {

// The frames of one process's latest messages. A frame depends on the message and its
// index only: it sits in the slot of its index beside its message, so that the viewers
// numbering the message alike find it there; the others make their own.
class ProcessFrames {
public:
    Frame frame(const LogMsg& msg, std::uint64_t index) {
        // Made under the lock: the viewers woken for a message all ask at once, and
        // one of them makes the frame (and checks the text) for all.
        std::lock_guard lock(mu_);
        Slot& slot = slots_[index % kSlots];
        // The same message in one payload, as a rule; compared by content otherwise.
        if (slot.frame && slot.index == index && slot.msg == msg) return slot.frame;
        auto made = std::make_shared<const std::string>(raw_output_frame(index, msg));
        // A late or lagging viewer's older index does not push out the frame the
        // viewers ahead of it are about to ask for.
        if (!slot.frame || index >= slot.index) slot = Slot{index, msg, made};
        return made;
    }

private:
    // Viewers in step ask within a few messages of each other.
    static constexpr std::size_t kSlots = 64;
    struct Slot {
        std::uint64_t index = 0;
        LogMsg msg;
        std::shared_ptr<const std::string> frame;
    };
    std::mutex mu_;
    std::array<Slot, kSlots> slots_;
};

}  // namespace

class RawLogFrames {
public:
    /// The frames of one process, shared while any of its viewers holds them.
    std::shared_ptr<ProcessFrames> of(utils::Uuid id) {
        std::lock_guard lock(mu_);
        std::erase_if(processes_, [](const auto& entry) { return entry.second.expired(); });
        auto& weak = processes_[id];
        auto frames = weak.lock();
        if (!frames) {
            frames = std::make_shared<ProcessFrames>();
            weak = frames;
        }
        return frames;
    }

private:
    std::mutex mu_;
    std::unordered_map<utils::Uuid, std::weak_ptr<ProcessFrames>> processes_;
};

std::shared_ptr<RawLogFrames> make_raw_log_frames() { return std::make_shared<RawLogFrames>(); }

asio::awaitable<void> handle_tasks_ws(http::WebSocket& ws, const deployment::Deployment& deployment,
                                      std::optional<utils::Uuid> project_id) {
    services::events::EventService events(deployment.db(), deployment.events_msg_store());
    std::optional<LogStream> stream;
    if (project_id) {
        stream.emplace(co_await events.stream_project_tasks(*project_id));
    } else {
        stream.emplace(co_await events.stream_all_tasks());
    }
    co_await forward_log_stream(ws, std::move(*stream));
}

asio::awaitable<void> handle_raw_logs_ws(http::WebSocket& ws, const deployment::Deployment& deployment,
                                         utils::Uuid execution_process_id, std::shared_ptr<RawLogFrames> frames,
                                         std::shared_ptr<LogStream> opened) {
    std::optional<LogStream> stream;
    if (opened) {
        stream.emplace(std::move(*opened));
    } else {
        // An ended process's stored log is parsed whole: not on the connection loop.
        auto opening = deployment.container().stream_raw_logs(execution_process_id);
        stream = co_await utils::spawn_blocking(std::move(opening));
    }
    if (!stream) throw std::runtime_error("Execution process not found");
    if (!frames) frames = make_raw_log_frames();
    auto shared = frames->of(execution_process_id);
    auto counter = std::make_shared<std::uint64_t>(0);
    FrameBuilder frame = [counter, shared](const LogMsg& msg) -> Frame {
        if (!is_output(msg)) return msg.to_ws_message_unchecked();
        return shared->frame(msg, (*counter)++);
    };
    co_await forward_log_stream(ws, std::move(*stream), std::move(frame));
}

asio::awaitable<void> handle_normalized_logs_ws(http::WebSocket& ws, LogStream stream) {
    co_await forward_log_stream(ws, std::move(stream));
}

asio::awaitable<void> handle_follow_up_draft_ws(http::WebSocket& ws, const deployment::Deployment& deployment,
                                                utils::Uuid chat_id) {
    services::events::EventService events(deployment.db(), deployment.events_msg_store());
    auto stream = co_await events.stream_chat_follow_up_draft(chat_id);
    co_await forward_log_stream(ws, std::move(stream));
}

WebSocketClosure tasks_ws_closure(std::shared_ptr<const deployment::Deployment> deployment,
                                  std::optional<utils::Uuid> project_id) {
    std::string close_text = project_id ? "tasks WS closed: " : "global tasks WS closed: ";
    auto handler = [deployment = std::move(deployment), project_id](http::WebSocket& ws) {
        return handle_tasks_ws(ws, *deployment, project_id);
    };
    return closure_logging(std::move(close_text), std::move(handler));
}

WebSocketClosure raw_logs_ws_closure(std::shared_ptr<const deployment::Deployment> deployment,
                                     utils::Uuid execution_process_id, std::shared_ptr<RawLogFrames> frames,
                                     std::shared_ptr<LogStream> opened) {
    auto handler = [deployment = std::move(deployment), execution_process_id, frames = std::move(frames),
                    opened = std::move(opened)](http::WebSocket& ws) {
        return handle_raw_logs_ws(ws, *deployment, execution_process_id, frames, opened);
    };
    return closure_logging("raw logs WS closed: ", std::move(handler));
}

WebSocketClosure normalized_logs_ws_closure(std::shared_ptr<LogStream> stream) {
    return [stream = std::move(stream)](http::WebSocket& ws) {
        return handle_normalized_logs_ws(ws, std::move(*stream));
    };
}

WebSocketClosure follow_up_draft_ws_closure(std::shared_ptr<const deployment::Deployment> deployment,
                                            utils::Uuid chat_id) {
    auto handler = [deployment = std::move(deployment), chat_id](http::WebSocket& ws) {
        return handle_follow_up_draft_ws(ws, *deployment, chat_id);
    };
    return closure_logging("follow-up draft WS closed: ", std::move(handler));
}

}  // namespace orvanta::server::routes
