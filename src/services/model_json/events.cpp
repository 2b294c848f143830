/*
 * Converts database change records to and from tagged JSON and wraps them as JSON Patch events. A
 * record's position in the RecordTypes variant ties everything together: it selects the tag when
 * encoding, and the tag's position selects the type when decoding. For pushing, make_event_patch
 * builds the event and to_json_patch turns it into the array to send.
 */
#include "services/model_json/events.hpp"

#include <array>

namespace orvanta::services::records {

namespace json = utils::json;

namespace {

// The order must match the alternatives of RecordTypes: index 4 is both DELETED_TASK and
// DeletedTask. Swapping two entries would still compile but mislabel records.
constexpr std::array<std::string_view, 8> kTypes = {
    "TASK",         "CHAT",        "EXECUTION_PROCESS",         "FOLLOW_UP_DRAFT",
    "DELETED_TASK", "DELETED_CHAT", "DELETED_EXECUTION_PROCESS", "DELETED_FOLLOW_UP_DRAFT",
};

// Selects the alternative by position, so the type to parse and the slot to fill cannot disagree.
template <std::size_t I>
RecordTypes decode_as(const json::Json& data) {
    return RecordTypes(std::in_place_index<I>, json::from_json<std::variant_alternative_t<I, RecordTypes::variant>>(data));
}

}  // namespace

std::string_view RecordTypes::type_name() const {
    return kTypes[index()];
}

json::Json RecordTypesCodec::encode(const RecordTypes& record) {
    json::Json out = json::Json::object();
    out["type"] = std::string(record.type_name());
    out["data"] = std::visit([](const auto& r) { return json::to_json(r); }, static_cast<const RecordTypes::variant&>(record));
    return out;
}

RecordTypes RecordTypesCodec::decode(const json::Json& value) {
    const std::size_t kind = json::read_tag(value, "type", kTypes, "adjacently tagged enum RecordTypes");
    const auto it = value.find("data");
    if (it == value.end()) json::throw_data_error("missing field `data`");
    try {
        switch (kind) {
        case 0: return decode_as<0>(*it);
        case 1: return decode_as<1>(*it);
        case 2: return decode_as<2>(*it);
        case 3: return decode_as<3>(*it);
        case 4: return decode_as<4>(*it);
        case 5: return decode_as<5>(*it);
        case 6: return decode_as<6>(*it);
        default: return decode_as<7>(*it);
        }
    } catch (json::DecodeError& e) {
        // Caught by non-const reference, so the bare throw passes on the same error with "data"
        // added to its path.
        e.prepend_key("data");
        throw;
    }
}

std::string_view db_op_name(int sqlite_op) {
    switch (sqlite_op) {
    case 18: return "insert";
    case 23: return "update";
    case 9: return "delete";
    default: return "unknown";
    }
}

EventPatch make_event_patch(std::uint64_t n, std::string db_op, RecordTypes record) {
    return EventPatch{"add", "/entries/" + std::to_string(n), EventPatchInner{std::move(db_op), std::move(record)}};
}

json::Json to_json_patch(const EventPatch& event) {
    json::Json patch = json::Json::array();
    patch.push_back(json::to_json(event));
    return patch;
}

}  // namespace orvanta::services::records
