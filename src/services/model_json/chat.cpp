/*
 * Normalizes a chat's stored profile by passing its JSON through ExecutorProfileId and back,
 * strictly when decoding and leniently when encoding, and also offers it as a typed value.
 */
#include "services/model_json/chat.hpp"

namespace orvanta::db::models {

namespace json = utils::json;

json::Json ProfileIdValueCodec::decode(const json::Json& value) {
    return json::to_json(json::from_json<executors::ExecutorProfileId>(value));
}

json::Json ProfileIdValueCodec::encode(const json::Json& value) {
    // Only DecodeError falls back to the stored value; other exceptions still reach the caller.
    try {
        return json::to_json(json::from_json<executors::ExecutorProfileId>(value));
    } catch (const json::DecodeError&) {
        return value;
    }
}

}  // namespace orvanta::db::models

namespace orvanta::services::records {

executors::ExecutorProfileId executor_profile_id(const Chat& chat) {
    return utils::json::from_json<executors::ExecutorProfileId>(chat.executor_profile_id);
}

}  // namespace orvanta::services::records
