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
#include "db/models/project.hpp"
#include "db/models/task.hpp"
#include "deployment/container_service.hpp"
#include "server/records/answer_records.hpp"
#include "server/records/chat_records.hpp"
#include "server/routes/chats.hpp"
#include "server/routes/events.hpp"
#include "server/text_limits.hpp"
#include "services/model_json/chat.hpp"
#include "services/model_json/diagnostic.hpp"
#include "services/rules/rules_service.hpp"
#include "utils/json/writer.hpp"
#include "utils/log.hpp"
#include "utils/prompt.hpp"
#include "utils/text.hpp"

namespace orvanta::server::routes {
namespace {

namespace asio = boost::asio;
namespace json = utils::json;
namespace models = db::models;
using models::ChatError;
using models::ExecutionProcess;
using models::ExecutionProcessRunReason;
using models::FollowUpDraft;
using utils::Uuid;

std::shared_ptr<spdlog::logger> log() { return utils::logger("server::routes::chats"); }

db::DbPool& pool_of(const RouteContext& ctx) { return ctx.deployment->db().pool(); }

/// Whether the chat's agent is at work: a kept process runs its setup, its turn or
/// its cleanup. A dev server or a terminal beside it is not the agent, and a draft
/// queued while only they run would otherwise wait for an end that never comes.
asio::awaitable<bool> chat_agent_is_running(const RouteContext& ctx, Uuid chat_id) {
    const auto processes = co_await ExecutionProcess::find_by_chat_id(pool_of(ctx), chat_id, false);
    for (const auto& p : processes) {
        if (p.status != models::ExecutionProcessStatus::Running) continue;
        if (p.run_reason == ExecutionProcessRunReason::DevServer || p.run_reason == ExecutionProcessRunReason::Terminal) {
            continue;
        }
        co_return true;
    }
    co_return false;
}

/// What one follow-up sends: the visible prompt, its images, the chosen
/// configuration, and where it comes from.
struct FollowUpInput {
    FollowUpInput() = default;
    std::string prompt;
    std::optional<std::string> variant;
    std::optional<std::vector<Uuid>> image_ids;
    /// The agent asked for; honoured only when the chat has no session yet.
    std::optional<executors::BaseCodingAgent> executor;
    /// A queued draft always resumes a session and carries no hidden prompt.
    bool from_draft = false;
};

struct FollowUpStarted {
    ExecutionProcess process;
    /// The profile the chat keeps from now on, when the request chose a new agent.
    std::optional<executors::ExecutorProfileId> to_store;
};

/// The profile of the chat's newest coding-agent turn.
asio::awaitable<executors::ExecutorProfileId> newest_turn_profile(const RouteContext& ctx, Uuid chat_id,
                                                                  bool from_draft) {
    const auto latest = co_await ExecutionProcess::find_latest_by_chat_and_run_reason(
        pool_of(ctx), chat_id, ExecutionProcessRunReason::CodingAgent);
    if (!latest) {
        if (from_draft) throw ChatError::validation("Couldn't find initial coding agent process, has it run yet?");
        throw ChatError::validation("Couldn't find initial coding agent process");
    }
    std::optional<std::string> unreadable;
    std::optional<executors::ExecutorAction> action;
    try {
        action = executors::parse_executor_action(json::to_compact(latest->executor_action));
    } catch (const json::DecodeError& e) {
        unreadable = e.what();
    }
    if (unreadable) throw ChatError::validation(*unreadable);
    const auto profile = deployment::coding_agent_profile(*action);
    if (!profile) throw ChatError::validation("Couldn't find profile from initial request");
    co_return *profile;
}

/// Resumes (or, for a direct follow-up on a chat without a session, begins) the
/// chat's agent session with the input's prompt, the rules that newly apply and the
/// project's cleanup script after it.
asio::awaitable<FollowUpStarted> start_follow_up(const RouteContext& ctx, const models::Chat& loaded_chat,
                                                 FollowUpInput input) {
    auto& pool = pool_of(ctx);
    auto& container = ctx.deployment->container();
    co_await container.ensure_container_exists(loaded_chat);
    // A chat that had no worktree has one now, recorded on its row: the turn runs there.
    models::Chat chat = loaded_chat;
    auto fresh = co_await models::Chat::find_by_id(pool, chat.id);
    if (fresh) chat = std::move(*fresh);

    const auto session_id = co_await ExecutionProcess::find_latest_session_id_by_chat(pool, chat.id);
    if (!session_id && input.from_draft) {
        throw ChatError::validation("Couldn't find a prior session_id, please create a new chat");
    }

    executors::ExecutorProfileId profile;
    std::optional<executors::ExecutorProfileId> to_store;
    if (session_id) {
        profile = co_await newest_turn_profile(ctx, chat.id, input.from_draft);
        profile.variant = input.variant;
    } else {
        profile = executors::parse_executor_profile_id(json::to_compact(chat.executor_profile_id));
        if (input.executor) {
            profile = executors::ExecutorProfileId{*input.executor, input.variant};
            to_store = profile;
        } else if (input.variant) {
            profile.variant = input.variant;
        }
    }

    const auto task = co_await models::Chat::parent_task(pool, chat);
    if (!task) throw db::RowNotFound();
    const auto project = co_await models::Task::parent_project(pool, *task);
    if (!project) throw db::RowNotFound();

    std::string visible = std::move(input.prompt);
    if (input.image_ids) {
        co_await models::TaskImage::associate_many_dedup(pool, task->id, *input.image_ids);
        const auto& images = ctx.deployment->hooks().images;
        if (chat.container_ref && images) {
            const std::filesystem::path worktree(*chat.container_ref);
            co_await images->copy_follow_up_images(worktree, *input.image_ids);
            visible = images->canonicalise_image_paths(std::move(visible), worktree);
        }
    }

    std::unique_ptr<executors::ExecutorAction> cleanup;
    if (project->cleanup_script) {
        cleanup = std::make_unique<executors::ExecutorAction>(executors::ScriptRequest{
            *project->cleanup_script, executors::ScriptRequestLanguage::Bash, executors::ScriptContext::CleanupScript});
    }

    std::optional<std::string> rules;
    try {
        rules = co_await services::rules::RulesService::get_rules_prompt_for_chat(
            pool, project->id, chat.id, visible, chat.container_ref, profile.executor, false);
    } catch (const std::exception& e) {
        log()->warn("Follow-up of chat {} runs without its rules: {}", chat.id, e.what());
        rules.reset();
    }

    std::optional<executors::ExecutorAction> action;
    if (session_id) {
        const std::vector<std::optional<std::string>> hidden = {rules};
        action.emplace(executors::CodingAgentFollowUpRequest{utils::prompt::build_full_prompt(visible, hidden),
                                                             *session_id, profile},
                       std::move(cleanup));
    } else {
        const std::vector<std::optional<std::string>> hidden = {chat.hidden_prompt, rules};
        action.emplace(executors::CodingAgentInitialRequest{utils::prompt::build_full_prompt(visible, hidden), profile},
                       std::move(cleanup));
    }
    auto process = co_await container.start_execution(chat, std::move(*action), ExecutionProcessRunReason::CodingAgent);
    co_return FollowUpStarted{std::move(process), std::move(to_store)};
}

/// Sends a draft its caller has claimed. Whatever ends the send before the agent
/// starts gives the claim back (the draft stays queued for the next end of a run)
/// and is thrown to the caller; after the start only the version that was claimed
/// is emptied, so text saved meanwhile stays.
asio::awaitable<ExecutionProcess> start_follow_up_from_draft(const RouteContext& ctx, const models::Chat& chat,
                                                             const FollowUpDraft& draft) {
    auto& pool = pool_of(ctx);
    FollowUpInput input;
    input.prompt = draft.prompt;
    input.variant = draft.variant;
    input.image_ids = draft.image_ids;
    input.from_draft = true;
    std::optional<FollowUpStarted> started;
    std::exception_ptr failure;
    try {
        started = co_await start_follow_up(ctx, chat, std::move(input));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        std::optional<std::string> release_failure;
        try {
            co_await FollowUpDraft::release_sending(pool, chat.id);
        } catch (const std::exception& e) {
            release_failure = e.what();
        }
        if (release_failure) {
            log()->error("Failed to release the follow-up draft of chat {}: {}", chat.id, *release_failure);
        }
        std::rethrow_exception(failure);
    }
    try {
        if (!co_await FollowUpDraft::clear_after_send_at(pool, chat.id, draft.version)) {
            co_await FollowUpDraft::release_sending(pool, chat.id);
        }
    } catch (const std::exception& e) {
        // The follow-up runs; a draft that keeps its text is only a nuisance.
        log()->warn("Follow-up draft of chat {} keeps its text: {}", chat.id, e.what());
    }
    co_return std::move(started->process);
}

/// The background sender of a draft queued while the queue route could not claim it.
asio::awaitable<void> send_queued_follow_up(RouteContextPtr ctx, models::Chat chat) {
    std::optional<FollowUpDraft> claimed;
    try {
        if (co_await chat_agent_is_running(*ctx, chat.id)) co_return;
        const auto draft = co_await FollowUpDraft::find_by_chat_id(pool_of(*ctx), chat.id);
        if (!draft || !draft->queued || draft->sending || utils::text::trim(draft->prompt).empty()) co_return;
        claimed = co_await FollowUpDraft::claim_for_sending(pool_of(*ctx), chat.id);
    } catch (const std::exception& e) {
        log()->warn("Queued follow-up for chat {} was not claimed: {}", chat.id, e.what());
        co_return;
    }
    if (!claimed) co_return;
    std::optional<std::string> failure;
    try {
        co_await start_follow_up_from_draft(*ctx, chat, *claimed);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // Nobody waits for this task: the log is the only place the failure can go.
    if (failure) log()->warn("Queued follow-up for chat {} was not sent: {}", chat.id, *failure);
}

/// After a write that left the draft queued: sends it at once when the chat is idle
/// and the claim is ours. A failed send is thrown (the claim already given back).
asio::awaitable<void> start_if_idle(const RouteContextPtr& ctx, const models::Chat& chat, bool spawn_when_not_claimed) {
    if (co_await chat_agent_is_running(*ctx, chat.id)) co_return;
    std::optional<FollowUpDraft> claimed;
    try {
        claimed = co_await FollowUpDraft::claim_for_sending(pool_of(*ctx), chat.id);
    } catch (const std::exception& e) {
        log()->warn("Queued follow-up for chat {} was not claimed: {}", chat.id, e.what());
        claimed.reset();
    }
    if (claimed) {
        co_await start_follow_up_from_draft(*ctx, chat, *claimed);
        co_return;
    }
    if (!spawn_when_not_claimed) {
        log()->debug("Follow-up draft for chat {} already being sent or not eligible", chat.id);
        co_return;
    }
    auto executor = co_await asio::this_coro::executor;
    RouteContextPtr copy = ctx;
    models::Chat chat_copy = chat;
    asio::co_spawn(executor, send_queued_follow_up(std::move(copy), std::move(chat_copy)), asio::detached);
}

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

json::Json draft_json(const FollowUpDraft& draft) {
    return json::to_json(records::FollowUpDraftResponse::from(draft));
}

// Routes

asio::awaitable<http::Response> follow_up(const RouteContextPtr& ctx, http::Request& request) {
    const auto chat = loaded<models::Chat>(request);
    auto payload = read_json_body<models::CreateFollowUpChat>(request);
    // A variant names one of the agent's configurations.
    server::text_limits::require_text("variant", payload.variant, server::text_limits::kNameBytes);
    auto& pool = pool_of(*ctx);

    log()->info("{}", chat_debug_form(chat));
    // The draft as the request found it: only that version is emptied after the
    // start, so that text saved or queued while the turn starts is kept. A sender
    // that names the version its text was made from empties only that one: text
    // another window saved since is that window's, not what was sent.
    const auto draft_before = co_await FollowUpDraft::find_by_chat_id(pool, chat.id);
    const std::optional<std::int64_t> draft_version = payload.draft_version;

    FollowUpInput input;
    input.prompt = std::move(payload.prompt);
    input.variant = std::move(payload.variant);
    input.image_ids = std::move(payload.image_ids);
    if (payload.executor) input.executor = executors::agent_from_key(*payload.executor);
    auto started = co_await start_follow_up(*ctx, chat, std::move(input));

    if (started.to_store) {
        std::optional<std::string> failure;
        try {
            co_await models::Chat::update_executor_profile_id(pool, chat.id, json::to_json(*started.to_store));
        } catch (const db::DatabaseError& e) {
            failure = e.what();
        }
        if (failure) throw ApiError::wrapped(ApiError::Kind::Chat, "ChatError", *failure);
    }
    // A queued draft is a message sent from another window, waiting for its turn: this
    // follow-up does not stand for it, so it stays and goes out when this turn ends.
    if (draft_before && !draft_before->queued) {
        try {
            co_await FollowUpDraft::clear_after_send_at(pool, chat.id, draft_version.value_or(draft_before->version));
        } catch (const std::exception& e) {
            // The turn runs; a draft that keeps its text is only a nuisance.
            log()->warn("Follow-up draft of chat {} keeps its text: {}", chat.id, e.what());
        }
    }
    co_return json_ok(json::to_json(records::ExecutionProcessResponse::from(std::move(started.process))));
}

asio::awaitable<http::Response> save_follow_up_draft(const RouteContextPtr& ctx, http::Request& request) {
    const auto chat = loaded<models::Chat>(request);
    const auto payload = read_json_body<records::UpdateFollowUpDraftRequest>(request);
    if (payload.variant) server::text_limits::require_text("variant", *payload.variant, server::text_limits::kNameBytes);
    auto& pool = pool_of(*ctx);

    auto draft = co_await FollowUpDraft::find_by_chat_id(pool, chat.id);
    if (!draft) {
        co_await FollowUpDraft::create_empty(pool, chat.id, Uuid::new_v4());
        draft = co_await FollowUpDraft::find_by_chat_id(pool, chat.id);
        if (!draft) throw db::RowNotFound();
    }
    if (draft->queued) throw ApiError::conflict("Draft is queued; click Edit to unqueue before editing");
    if (payload.version && *payload.version != draft->version) {
        throw ApiError::conflict("Draft changed, please retry with latest");
    }

    const auto changes = payload.changes();
    const bool has_changes = changes.prompt || changes.variant || changes.image_ids;
    if (has_changes) {
        // The checks above hold inside the statement too: a draft queued or saved by
        // another request since the read is not overwritten.
        const bool written = co_await FollowUpDraft::update_fields_if_current(pool, chat.id, changes, payload.version);
        if (!written) {
            const auto now = co_await FollowUpDraft::find_by_chat_id(pool, chat.id);
            if (now && now->queued) throw ApiError::conflict("Draft is queued; click Edit to unqueue before editing");
            throw ApiError::conflict("Draft changed, please retry with latest");
        }
        if (payload.image_ids && !payload.image_ids->empty()) {
            const auto task = co_await models::Chat::parent_task(pool, chat);
            if (!task) throw db::RowNotFound();
            co_await models::TaskImage::associate_many_dedup(pool, task->id, *payload.image_ids);
        }
    }

    const auto current = co_await FollowUpDraft::find_by_chat_id(pool, chat.id);
    if (current && current->queued) co_await start_if_idle(ctx, chat, false);

    const auto last = co_await FollowUpDraft::find_by_chat_id(pool, chat.id);
    if (last) co_return json_ok(draft_json(*last));
    records::FollowUpDraftResponse fallback;
    fallback.chat_id = chat.id;
    fallback.variant = "DEFAULT";
    co_return json_ok(json::to_json(fallback));
}

asio::awaitable<http::Response> set_follow_up_queue(const RouteContextPtr& ctx, http::Request& request) {
    const auto chat = loaded<models::Chat>(request);
    const auto payload = read_json_body<records::SetQueueRequest>(request);
    auto& pool = pool_of(*ctx);

    const auto draft = co_await FollowUpDraft::find_by_chat_id(pool, chat.id);
    if (!draft) throw ApiError::conflict("No draft to queue");
    if (payload.expected_queued && *payload.expected_queued != draft->queued) {
        throw ApiError::conflict("Draft state changed, please refresh and try again");
    }
    if (payload.expected_version && *payload.expected_version != draft->version) {
        throw ApiError::conflict("Draft changed, please refresh and try again");
    }
    // Whether a queue request queues depends on the prompt as read: the write lands
    // only on that same version of the draft.
    const bool queued = payload.queued && !utils::text::trim(draft->prompt).empty();
    const bool written = co_await FollowUpDraft::set_queued_if_current(pool, chat.id, queued, payload.expected_queued,
                                                                       draft->version);
    if (!written) {
        const auto now = co_await FollowUpDraft::find_by_chat_id(pool, chat.id);
        if (now && payload.expected_queued && *payload.expected_queued != now->queued) {
            throw ApiError::conflict("Draft state changed, please refresh and try again");
        }
        throw ApiError::conflict("Draft changed, please refresh and try again");
    }

    const auto current = co_await FollowUpDraft::find_by_chat_id(pool, chat.id);
    if (current && current->queued) co_await start_if_idle(ctx, chat, true);

    const auto last = co_await FollowUpDraft::find_by_chat_id(pool, chat.id);
    if (!last) throw db::RowNotFound();
    co_return json_ok(draft_json(*last));
}

/// The refusal of a request that asks for a WebSocket route without an upgrade.
std::optional<http::Response> refuse_without_upgrade(const http::Request& request) {
    std::string value(request.header("Upgrade").value_or(""));
    for (auto& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (value == "websocket") return std::nullopt;
    return http::Response::text(426, "Expected a WebSocket upgrade request");
}

asio::awaitable<http::Response> stream_follow_up_draft_ws(const RouteContextPtr& ctx, http::Request& request) {
    const auto chat = loaded<models::Chat>(request);
    if (auto refusal = refuse_without_upgrade(request)) co_return std::move(*refusal);
    http::Response response = http::Response::empty(101);
    response.websocket = follow_up_draft_ws_closure(ctx->deployment, chat.id);
    co_return response;
}

}  // namespace

void mount_follow_up_routes(http::Router& router, RouteContextPtr context) {
    auto with = [context](asio::awaitable<http::Response> (*handler)(const RouteContextPtr&, http::Request&)) {
        return [context, handler](http::Request& request) { return handler(context, request); };
    };
    route_with_chat(router, context, "POST", "/api/chats/{id}/follow-up", with(&follow_up));
    route_with_chat(router, context, "PUT", "/api/chats/{id}/follow-up-draft", with(&save_follow_up_draft));
    route_with_chat(router, context, "GET", "/api/chats/{id}/follow-up-draft/stream/ws",
                    with(&stream_follow_up_draft_ws));
    route_with_chat(router, context, "POST", "/api/chats/{id}/follow-up-draft/queue", with(&set_follow_up_queue));
}

}  // namespace orvanta::server::routes
