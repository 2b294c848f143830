/*
 * Converts chained executor actions to and from JSON and gives the chain its copying, comparison
 * and destruction. The kind table, the variant's alternatives and the decoding switch are tied
 * together by position. A stored field is first tried as an action and otherwise kept as plain
 * JSON, which encoding hands back unchanged.
 */
#include "executors/actions.hpp"

#include <array>

namespace orvanta::executors {

namespace json = utils::json;

namespace {

// The order must match the alternatives of ExecutorActionType, because index() picks the name
// here, and the cases of read_step, which take the tag's position.
constexpr std::array<std::string_view, 4> kKinds = {
    "CodingAgentInitialRequest",
    "CodingAgentFollowUpRequest",
    "ScriptRequest",
    "TerminalRequest",
};

}  // namespace

std::string_view ExecutorActionType::kind_name() const {
    return kKinds[index()];
}

namespace {

constexpr std::string_view kActionTypeExpected = "internally tagged enum ExecutorActionType";

ExecutorActionType read_step(std::size_t kind, const json::Json& fields) {
    switch (kind) {
    case 0: return json::from_json<CodingAgentInitialRequest>(fields);
    case 1: return json::from_json<CodingAgentFollowUpRequest>(fields);
    case 2: return json::from_json<ScriptRequest>(fields);
    default: return json::from_json<TerminalRequest>(fields);
    }
}

}  // namespace

ExecutorActionType ExecutorActionTypeCodec::decode(const json::Json& value) {
    // As a sequence: the tag first, then the step's fields in their order.
    if (value.is_array()) {
        if (value.empty()) json::throw_data_error("invalid length 0, expected " + std::string(kActionTypeExpected));
        const std::size_t kind = json::read_tag_value(value.front(), kKinds);
        // For ["ScriptRequest", "ls", "Bash", "SetupScript"] the kind is 2 and read_step gets
        // ["ls", "Bash", "SetupScript"], so the fields line up with the record's order without the
        // tag.
        return read_step(kind, json::Json(value.begin() + 1, value.end()));
    }
    // The step's own fields sit beside "type", which their records ignore.
    return read_step(json::read_tag(value, "type", kKinds, kActionTypeExpected), value);
}

json::Json ExecutorActionTypeCodec::encode(const ExecutorActionType& typ) {
    json::Json out = json::Json::object();
    out["type"] = std::string(typ.kind_name());
    std::visit([&](const auto& step) { json::write_fields(step, out); }, typ);
    return out;
}

ExecutorAction::ExecutorAction(const ExecutorAction& other)
    : typ(other.typ), next_action(other.next_action ? std::make_unique<ExecutorAction>(*other.next_action) : nullptr) {}

ExecutorAction& ExecutorAction::operator=(const ExecutorAction& other) {
    if (this != &other) {
        // The full copy exists before the old chain is released, so assigning a later step of the
        // same chain to its head works, and a copy that throws leaves this action as it was.
        ExecutorAction copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// Unlinks the chain step by step so that a long chain is not freed by deep recursion.
ExecutorAction::~ExecutorAction() {
    std::unique_ptr<ExecutorAction> next = std::move(next_action);
    while (next) next = std::move(next->next_action);
}

bool operator==(const ExecutorAction& a, const ExecutorAction& b) {
    const ExecutorAction* x = &a;
    const ExecutorAction* y = &b;
    // Walks both chains in step instead of recursing. With two steps against three equal ones, x
    // ends first while y still points at a step, so the result is false.
    while (x && y) {
        if (!(x->typ == y->typ)) return false;
        x = x->next_action.get();
        y = y->next_action.get();
    }
    return x == nullptr && y == nullptr;
}

std::string to_compact_text(const ExecutorAction& action) {
    return json::to_compact(json::to_json(action));
}

ExecutorAction parse_executor_action(std::string_view text) {
    return json::from_text<ExecutorAction>(text);
}

ExecutorActionField ExecutorActionField::from_value(const json::Json& value) {
    try {
        return {json::from_json<ExecutorAction>(value)};
    } catch (const json::DecodeError&) {
        // Stored JSON of an older shape stays readable as it is.
        return {value};
    }
}

ExecutorActionField ExecutorActionField::from_text(std::string_view text) {
    // Parsing happens outside from_value's try block, so text that is not JSON throws to the
    // caller, while valid JSON of another shape is kept.
    return from_value(json::parse_strict(text));
}

json::Json ExecutorActionFieldCodec::encode(const ExecutorActionField& field) {
    if (const auto* action = field.action()) return json::to_json(*action);
    return std::get<json::Json>(field.value);
}

}  // namespace orvanta::executors
