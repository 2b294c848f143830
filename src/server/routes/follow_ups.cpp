// A chat's next turn: the direct follow-up, the follow-up draft (save, queue and its
// live stream) and the sending of a queued draft.

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "db/error.hpp"
#include "db/models/chat.hpp"
#include "db/models/execution_process.hpp"
#include "db/models/follow_up_draft.hpp"
#include "db/models/image.hpp"
#include "db/models/task.hpp"
#include "deployment/container_service.hpp"
#include "local_deployment/chat_turns.hpp"
#include "server/records/answer_records.hpp"
#include "server/middleware/model_loaders.hpp"
#include "server/records/chat_records.hpp"
#include "server/routes/chats.hpp"
#include "server/routes/events.hpp"
#include "server/text_limits.hpp"
#include "services/model_json/chat.hpp"
#include "services/model_json/diagnostic.hpp"
#include "utils/json/writer.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace orvanta::server::routes {
namespace {

namespace asio = boost::asio;
namespace json = utils::json;
namespace models = db::models;
using models::ChatError;
using models::FollowUpDraft;
using utils::Uuid;

// Writes under the name of the chat routes, so a log filter on that name covers these lines too.
std::shared_ptr<spdlog::logger> log() { return utils::logger("server::routes::chats"); }

// The reference leads into the deployment's container, so the caller must keep the deployment
// alive while using it, also across a co_await.
local_deployment::TurnDoor& door_of(const LocalDeploymentPtr& deployment) { return deployment->local_container().door(); }

/// The background sender of a draft queued while the queue route could not claim it.
asio::awaitable<void> send_queued_follow_up(LocalDeploymentPtr deployment, models::Chat chat) {
    // Both parameters are values because the task is detached and may run on after the request has
    // ended. The outcome is not looked at: if the draft is again not claimed, the task ends
    // without a log line.
    std::optional<std::string> failure;
    try {
        co_await door_of(deployment).send_queued_draft(chat, local_deployment::TurnSource::QueuedDraft);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // Nobody waits for this task: the log is the only place the failure can go.
    if (failure) log()->warn("Queued follow-up for chat {} was not sent: {}", chat.id, *failure);
}

/// After a write that left the draft queued: sends it at once when no run of the chat
/// goes on and the claim is ours. A failed send is thrown (the claim already given back).
asio::awaitable<void> start_if_idle(const LocalDeploymentPtr& deployment, const models::Chat& chat, bool spawn_when_not_claimed) {
    using Outcome = local_deployment::QueuedSend::Outcome;
    // Awaited within the request, so an exception from a failed send reaches the client of the
    // route that called.
    const auto sent = co_await door_of(deployment).send_queued_draft(chat, local_deployment::TurnSource::QueuedDraft);
    if (sent.outcome != Outcome::NotClaimed) co_return;
    // Saving passes false and leaves it at a debug line; queueing passes true and gets a second
    // attempt in the background.
    if (!spawn_when_not_claimed) {
        log()->debug("Follow-up draft for chat {} already being sent or not eligible", chat.id);
        co_return;
    }
    // The task runs on the same executor as this request. The copies are made here because the
    // references belong to the caller, whose frame may be gone when the task runs.
    auto executor = co_await asio::this_coro::executor;
    LocalDeploymentPtr copy = deployment;
    models::Chat chat_copy = chat;
    asio::co_spawn(executor, send_queued_follow_up(std::move(copy), std::move(chat_copy)), asio::detached);
}

// Gives None for no value and the quoted text inside Some( ) otherwise, so a missing text and an
// empty one look different in the log.
std::string optional_debug(const std::optional<std::string>& text) {
    if (!text) return "None";
    return "Some(" + utils::text::debug_quoted(*text) + ")";
}

/// Every field of the chat with its value, for the log line of a follow-up.
std::string chat_debug_form(const models::Chat& chat) {
    std::string main_chat = "None";
    if (chat.main_chat_id) main_chat = "Some(" + chat.main_chat_id->to_string() + ")";
    std::string setup = "None";
    if (chat.setup_completed_at) setup = "Some(" + chat.setup_completed_at->to_rfc3339() + ")";
    // Doubled braces are how fmt writes a literal brace. The 14 placeholders are filled by
    // position, so a new field must be added at the same place in the text and in the arguments.
    return fmt::format(
        "Chat {{ id: {}, task_id: {}, main_chat_id: {}, chat_role: {}, container_ref: {}, branch: {}, base_branch: {}, "
        "executor_profile_id: {}, worktree_deleted: {}, setup_completed_at: {}, created_at: {}, updated_at: {}, "
        "initial_prompt: {}, hidden_prompt: {} }}",
        chat.id.to_string(), chat.task_id.to_string(), main_chat,
        chat.chat_role == models::ChatRole::Main ? "Main" : "Reviewer", optional_debug(chat.container_ref),
        optional_debug(chat.branch), utils::text::debug_quoted(chat.base_branch),
        json::to_compact(chat.executor_profile_id), chat.worktree_deleted, setup, chat.created_at.to_rfc3339(),
        chat.updated_at.to_rfc3339(), optional_debug(chat.initial_prompt), optional_debug(chat.hidden_prompt));
}

// Both draft routes answer through this record, so a saved draft and a queued one have the same
// shape for the client.
json::Json draft_json(const FollowUpDraft& draft) {
    return json::to_json(records::FollowUpDraftResponse::from(draft));
}

// Routes

asio::awaitable<http::Response> follow_up(const LocalDeploymentPtr& deployment, http::Request& request) {
    // The chat was put into the request by the middleware that the table at the end adds; a route
    // without that row setting would have none to read here.
    const auto chat = loaded<models::Chat>(request);
    auto payload = read_json_body<models::CreateFollowUpChat>(request);
    // A variant names one of the agent's configurations.
    server::text_limits::require_text("variant", payload.variant, server::text_limits::kNameBytes);
    // Logged before the turn is handed over, so the line is there even when the turn is then
    // refused.
    log()->info("{}", chat_debug_form(chat));

    // The handler only fills in the request; starting the turn is left to the door, whose
    // exceptions pass through unchanged.
    local_deployment::TurnRequest turn;
    turn.source = local_deployment::TurnSource::Message;
    turn.prompt = std::move(payload.prompt);
    turn.variant = std::move(payload.variant);
    turn.image_ids = std::move(payload.image_ids);
    turn.draft_version = payload.draft_version;
    // When no executor is named, the field keeps the default of TurnRequest.
    if (payload.executor) turn.executor = executors::agent_from_key(*payload.executor);
    local_deployment::TurnDoor& door = door_of(deployment);
    auto process = co_await door.send_message(chat, std::move(turn));
    co_return json_ok(json::to_json(records::ExecutionProcessResponse::from(std::move(process))));
}

// Checks the draft, writes the changes under the same conditions, links new images to the task and
// answers with the row as it then stands. The draft is read again after the waits because other
// requests can change it during any of them.
asio::awaitable<http::Response> save_follow_up_draft(const LocalDeploymentPtr& deployment, http::Request& request) {
    const auto chat = loaded<models::Chat>(request);
    const auto payload = read_json_body<records::UpdateFollowUpDraftRequest>(request);
    if (payload.variant) server::text_limits::require_text("variant", *payload.variant, server::text_limits::kNameBytes);
    auto& pool = pool_of(deployment);

    auto draft = co_await FollowUpDraft::find_by_chat_id(pool, chat.id);
    // The first save for a chat creates an empty row, because the update below needs one to
    // change. Reading it back gives the queued flag and the version as the database holds them.
    if (!draft) {
        co_await FollowUpDraft::create_empty(pool, chat.id, Uuid::new_v4());
        draft = co_await FollowUpDraft::find_by_chat_id(pool, chat.id);
        if (!draft) throw db::RowNotFound();
    }
    if (draft->queued) throw ApiError::conflict("Draft is queued; click Edit to unqueue before editing");
    // The version is optional. A client that sends 3 while the row stands at 4 is refused; one
    // that sends none skips this check but is still stopped by a queued draft.
    if (payload.version && *payload.version != draft->version) {
        throw ApiError::conflict("Draft changed, please retry with latest");
    }

    const auto changes = payload.changes();
    const bool has_changes = changes.prompt || changes.variant || changes.image_ids;
    // A body without changes writes nothing, but still runs on to the queue check and the answer
    // below.
    if (has_changes) {
        // The checks above hold inside the statement too: a draft queued or saved by
        // another request since the read is not overwritten.
        const bool written = co_await FollowUpDraft::update_fields_if_current(pool, chat.id, changes, payload.version);
        if (!written) {
            // This read only chooses the message: the write has already failed, and the row tells
            // whether queueing or another save got in between.
            const auto now = co_await FollowUpDraft::find_by_chat_id(pool, chat.id);
            if (now && now->queued) throw ApiError::conflict("Draft is queued; click Edit to unqueue before editing");
            throw ApiError::conflict("Draft changed, please retry with latest");
        }
        // Images are linked only after the write has succeeded, so a refused save leaves no links
        // behind. An empty list adds none, and links made earlier are not removed here.
        if (payload.image_ids && !payload.image_ids->empty()) {
            const auto task = co_await models::Chat::parent_task(pool, chat);
            if (!task) throw db::RowNotFound();
            co_await models::TaskImage::associate_many_dedup(pool, task->id, *payload.image_ids);
        }
    }

    const auto current = co_await FollowUpDraft::find_by_chat_id(pool, chat.id);
    // This route never queues a draft, and a queued one was refused above. If it is queued now,
    // another request did that in the meantime, so no background attempt is asked for.
    if (current && current->queued) co_await start_if_idle(deployment, chat, false);

    // The send above may have changed the row, so the answer is read anew.
    const auto last = co_await FollowUpDraft::find_by_chat_id(pool, chat.id);
    if (last) co_return json_ok(draft_json(*last));
    // If the row has gone by now, the client gets an empty draft with the chat's id and the
    // variant "DEFAULT" rather than an error.
    records::FollowUpDraftResponse fallback;
    fallback.chat_id = chat.id;
    fallback.variant = "DEFAULT";
    co_return json_ok(json::to_json(fallback));
}

// Sets or clears the queued flag under the client's expectations, then tries to send a draft that
// is queued. Unlike saving, it creates no draft: without one the request is a conflict.
asio::awaitable<http::Response> set_follow_up_queue(const LocalDeploymentPtr& deployment, http::Request& request) {
    const auto chat = loaded<models::Chat>(request);
    const auto payload = read_json_body<records::SetQueueRequest>(request);
    auto& pool = pool_of(deployment);

    const auto draft = co_await FollowUpDraft::find_by_chat_id(pool, chat.id);
    if (!draft) throw ApiError::conflict("No draft to queue");
    // Both expectations are optional. A client that expects false while the draft is already
    // queued is told to refresh, and nothing is written.
    if (payload.expected_queued && *payload.expected_queued != draft->queued) {
        throw ApiError::conflict("Draft state changed, please refresh and try again");
    }
    if (payload.expected_version && *payload.expected_version != draft->version) {
        throw ApiError::conflict("Draft changed, please refresh and try again");
    }
    // Whether a queue request queues depends on the prompt as read: the write lands
    // only on that same version of the draft.
    const bool queued = payload.queued && !utils::text::trim(draft->prompt).empty();
    // The version passed is the one just read, not the client's, so the guard holds even when the
    // client sent none: read at 5 and saved by another request as 6, the write does not land. A
    // prompt of blanks is written as not queued, and the answer shows that instead of an error.
    const bool written = co_await FollowUpDraft::set_queued_if_current(pool, chat.id, queued, payload.expected_queued,
                                                                       draft->version);
    if (!written) {
        // Read only to tell the two conflicts apart: a changed queued flag has its own text, and
        // everything else counts as a changed draft.
        const auto now = co_await FollowUpDraft::find_by_chat_id(pool, chat.id);
        if (now && payload.expected_queued && *payload.expected_queued != now->queued) {
            throw ApiError::conflict("Draft state changed, please refresh and try again");
        }
        throw ApiError::conflict("Draft changed, please refresh and try again");
    }

    const auto current = co_await FollowUpDraft::find_by_chat_id(pool, chat.id);
    // With true, a draft that cannot be claimed now gets one more attempt in the background, and
    // this request does not wait for it.
    if (current && current->queued) co_await start_if_idle(deployment, chat, true);

    const auto last = co_await FollowUpDraft::find_by_chat_id(pool, chat.id);
    // A row that has vanished is an error here, while saving answers with an empty draft.
    if (!last) throw db::RowNotFound();
    co_return json_ok(draft_json(*last));
}

asio::awaitable<http::Response> stream_follow_up_draft_ws(const LocalDeploymentPtr& deployment, http::Request& request) {
    const auto chat = loaded<models::Chat>(request);
    // A plain GET is refused before any stream is set up.
    if (auto refusal = refuse_without_upgrade(request)) co_return std::move(*refusal);
    http::Response response = http::Response::empty(101);
    // The closure is given the deployment and the chat's id, not the request or the loaded chat.
    response.websocket = follow_up_draft_ws_closure(deployment, chat.id);
    co_return response;
}

}  // namespace

void mount_follow_up_routes(http::Router& router, RouteContextPtr context) {
    const auto with = bound_to(context->deployment);
    // Every one of them runs on the chat its id names.
    enum class Loads { Chat };
    // Each handler here reads the loaded chat, so a new row needs Loads::Chat as well.
    const RouteRow<Loads> rows[] = {
        {"POST", "/api/chats/{id}/follow-up", with(&follow_up), Loads::Chat},
        {"PUT", "/api/chats/{id}/follow-up-draft", with(&save_follow_up_draft), Loads::Chat},
        {"GET", "/api/chats/{id}/follow-up-draft/stream/ws", with(&stream_follow_up_draft_ws), Loads::Chat},
        {"POST", "/api/chats/{id}/follow-up-draft/queue", with(&set_follow_up_queue), Loads::Chat},
    };
    // The middleware is tied to the Loads value given before it, which every row above carries.
    mount_table(router, rows, Loads::Chat, middleware::load_chat_middleware(context->deployment));
}

}  // namespace orvanta::server::routes
