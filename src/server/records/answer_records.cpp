#include "server/records/answer_records.hpp"

#include <exception>
#include <string_view>

#include "executors/action_spawn.hpp"
#include "utils/log.hpp"

namespace orvanta::server::records {

namespace {

constexpr std::string_view kCollectionPath = "/execution_processes";

/// The response form of a stream value, or none when it is not a process or its
/// response cannot be written.
std::optional<Json> response_value(const Json& value) {
    try {
        auto process = json::from_json<ExecutionProcess>(value);
        return json::to_json(ExecutionProcessResponse::from(std::move(process)));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

ExecutionProcessResponse ExecutionProcessResponse::from(ExecutionProcess process) {
    ExecutionProcessResponse r;
    try {
        r.executor_action =
            executors::with_sanitized_prompts(json::from_json<executors::ExecutorAction>(process.executor_action));
    } catch (const json::DecodeError& e) {
        utils::logger("server::records::answer_records")
            ->warn("Failed to deserialize executor_action, returning None to prevent potential prompt leakage "
                   "process_id={} error={}",
                   process.id, e.what());
    }
    r.id = process.id;
    r.chat_id = process.chat_id;
    r.chat_role = process.chat_role;
    r.run_reason = process.run_reason;
    r.before_head_commit = std::move(process.before_head_commit);
    r.after_head_commit = std::move(process.after_head_commit);
    r.status = process.status;
    r.exit_code = process.exit_code;
    r.dropped = process.dropped;
    r.started_at = process.started_at;
    r.completed_at = process.completed_at;
    r.created_at = process.created_at;
    r.updated_at = process.updated_at;
    return r;
}

Json rewrite_execution_process_patch(Json operations) {
    if (!operations.is_array()) return operations;
    for (auto& operation : operations) {
        if (!operation.is_object()) continue;
        const auto op = operation.find("op");
        const auto path = operation.find("path");
        const auto value = operation.find("value");
        if (op == operation.end() || !op->is_string() || path == operation.end() || !path->is_string() ||
            value == operation.end())
            continue;
        const auto& kind = op->get_ref<const std::string&>();
        const std::string_view where = path->get_ref<const std::string&>();
        if ((kind == "add" || kind == "replace") && where.size() > kCollectionPath.size() &&
            where.starts_with(kCollectionPath) && where[kCollectionPath.size()] == '/') {
            if (auto rewritten = response_value(*value)) *value = std::move(*rewritten);
        } else if (kind == "replace" && where == kCollectionPath && value->is_object()) {
            for (auto member : value->items()) {
                if (auto rewritten = response_value(member.value())) member.value() = std::move(*rewritten);
            }
        }
    }
    return operations;
}

ImageResponse ImageResponse::from_image(db::models::Image image) {
    ImageResponse r;
    r.id = image.id;
    r.file_path = std::string(kWorktreeImagesFolder) + "/" + image.file_path;
    r.original_name = std::move(image.original_name);
    r.mime_type = std::move(image.mime_type);
    r.size_bytes = image.size_bytes;
    r.hash = std::move(image.hash);
    r.created_at = image.created_at;
    r.updated_at = image.updated_at;
    return r;
}

FollowUpDraftResponse FollowUpDraftResponse::from(const db::models::FollowUpDraft& draft) {
    return {draft.chat_id, draft.prompt, draft.queued, draft.variant, draft.image_ids, draft.version, draft.sent_version};
}

}  // namespace orvanta::server::records
