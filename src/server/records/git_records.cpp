/*
 * Writes the two tagged unions of the git answers, each as one flat JSON object with the tag
 * beside the fields of the variant held.
 */
#include "server/records/git_records.hpp"

namespace orvanta::db::models {

utils::json::Json MergeCodec::encode(const Merge& merge) {
    utils::json::Json out = utils::json::Json::object();
    std::visit(
        [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            // Every variant but DirectMerge gets "pr", so a third one would need its own tag here.
            out["type"] = std::is_same_v<M, DirectMerge> ? "direct" : "pr";
            utils::json::write_fields(m, out);
        },
        merge.value);
    return out;
}

}  // namespace orvanta::db::models

namespace orvanta::server::records {

Json GitOperationErrorCodec::encode(const GitOperationError& error) {
    Json out = Json::object();
    if (const auto* conflicts = std::get_if<GitOperationError::MergeConflicts>(&error.value)) {
        out["type"] = "merge_conflicts";
        out["message"] = conflicts->message;
        out["op"] = json::to_json(conflicts->op);
    } else {
        // The tag goes out alone, as this variant has no fields.
        out["type"] = "rebase_in_progress";
    }
    return out;
}

}  // namespace orvanta::server::records
