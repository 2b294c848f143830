/*
 * Converts a TaskWithChatStatus to and from one flat JSON object by treating it as two records,
 * the Task and a private ChatFacts. Writing puts the task's fields first and the facts after them
 * into the same object; reading sorts the keys into two objects and decodes each on its own. The
 * profile helper at the end turns a task's stored text into a typed identifier.
 */
#include "services/model_json/task.hpp"

#include <array>
#include <string_view>

namespace orvanta::db::models {

namespace json = utils::json;

namespace {

// The members of TaskWithChatStatus beside the task itself.
struct ChatFacts {
    // The encoders fill this struct by position, so the member order must match their
    // initialisers; two swapped flags would still compile.
    bool has_in_progress_chat = false;
    bool has_merged_chat = false;
    bool last_chat_failed = false;
    bool is_started = false;
    std::optional<std::string> branch;
    std::string base_branch;

    // The record carries the outer type's name, since ChatFacts is known only here.
    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<ChatFacts>("TaskWithChatStatus",
                                    j::field("has_in_progress_chat", &ChatFacts::has_in_progress_chat),
                                    j::field("has_merged_chat", &ChatFacts::has_merged_chat),
                                    j::field("last_chat_failed", &ChatFacts::last_chat_failed),
                                    j::field("is_started", &ChatFacts::is_started),
                                    j::field("branch", &ChatFacts::branch),
                                    j::field("base_branch", &ChatFacts::base_branch));
    }
};

// Must hold the same keys as the record above: a key missing here would be sorted into the task's
// half when reading.
constexpr std::array<std::string_view, 6> kFactKeys = {"has_in_progress_chat", "has_merged_chat", "last_chat_failed",
                                                       "is_started",           "branch",          "base_branch"};

bool is_fact_key(std::string_view key) {
    for (auto k : kFactKeys)
        if (k == key) return true;
    return false;
}

}  // namespace

json::Json TaskWithChatStatusCodec::encode(const TaskWithChatStatus& value) {
    json::Json out = json::to_json(value.task);
    const ChatFacts facts{value.has_in_progress_chat, value.has_merged_chat, value.last_chat_failed,
                          value.is_started,           value.branch,          value.base_branch};
    json::write_fields(facts, out);
    return out;
}

void TaskWithChatStatusCodec::append_text(std::string& out, const TaskWithChatStatus& value) {
    out.push_back('{');
    bool first = true;
    // The same flag goes to both calls, so the facts continue the list of fields that the task
    // began.
    json::append_fields(out, value.task, first);
    const ChatFacts facts{value.has_in_progress_chat, value.has_merged_chat, value.last_chat_failed,
                          value.is_started,           value.branch,          value.base_branch};
    json::append_fields(out, facts, first);
    out.push_back('}');
}

TaskWithChatStatus TaskWithChatStatusCodec::decode(const json::Json& value) {
    if (!value.is_object()) json::throw_invalid_type(value, "struct TaskWithChatStatus");
    json::Json facts_part = json::Json::object();
    json::Json task_part = json::Json::object();
    // A key that is in neither record lands in the task's half, so the Task reader decides what
    // happens to it.
    for (const auto& [key, v] : value.items()) {
        (is_fact_key(key) ? facts_part : task_part)[key] = v;
    }
    // The facts are decoded before the task, so when both halves are bad the error thrown is the
    // one about the facts.
    ChatFacts facts = json::from_json<ChatFacts>(facts_part);
    TaskWithChatStatus out;
    out.task = json::from_json<Task>(task_part);
    out.has_in_progress_chat = facts.has_in_progress_chat;
    out.has_merged_chat = facts.has_merged_chat;
    out.last_chat_failed = facts.last_chat_failed;
    out.is_started = facts.is_started;
    out.branch = std::move(facts.branch);
    out.base_branch = std::move(facts.base_branch);
    return out;
}

}  // namespace orvanta::db::models

namespace orvanta::services::records {

std::optional<executors::ExecutorProfileId> default_executor_profile_id(const Task& task) {
    if (!task.default_executor_profile_id) return std::nullopt;
    try {
        // Only a DecodeError means "no profile"; other exceptions reach the caller.
        return executors::parse_executor_profile_id(*task.default_executor_profile_id);
    } catch (const utils::json::DecodeError&) {
        return std::nullopt;
    }
}

}  // namespace orvanta::services::records
