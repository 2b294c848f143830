/*
 * Parses one terminal frame strictly into an input or a resize. The text becomes JSON, the tag
 * picks the variant, and that variant's record reads the fields; a DecodeError from any of these
 * steps is rethrown without its key path.
 */
#include "server/records/misc_records.hpp"

namespace orvanta::server::records {

namespace {

// The order matters: read_tag gives an index into this list, and 0 is taken as input.
constexpr std::string_view kTerminalKinds[] = {"input", "resize"};
constexpr std::string_view kTerminalExpected = "internally tagged enum TerminalClientMessage";

template <class Variant>
TerminalClientMessage fields_from_array(const Json::array_t& items) {
    constexpr std::size_t fields = json::kRecordDecl<Variant>.size;
    // The tag counts as one element: Resize has two fields, so ["resize", 24, 80] fits and a
    // fourth element is refused with "expected 3 elements".
    if (items.size() > fields + 1)
        json::throw_data_error("invalid length " + std::to_string(items.size()) + ", expected " +
                               std::to_string(fields + 1) + " elements in sequence");
    // Drops the tag, leaving the fields in record order.
    const Json rest(Json::array_t(items.begin() + 1, items.end()));
    return {json::from_json<Variant>(rest)};
}

TerminalClientMessage decode_terminal_message(const Json& doc) {
    if (doc.is_array()) {
        const auto& items = doc.get_ref<const Json::array_t&>();
        if (items.empty()) json::throw_data_error("missing field `type`");
        // Wraps the first element in an object so that both forms share read_tag.
        Json tag = Json::object();
        tag["type"] = items.front();
        const std::size_t kind = json::read_tag(tag, "type", kTerminalKinds, kTerminalExpected);
        if (kind == 0) return fields_from_array<TerminalClientMessage::Input>(items);
        return fields_from_array<TerminalClientMessage::Resize>(items);
    }
    const std::size_t kind = json::read_tag(doc, "type", kTerminalKinds, kTerminalExpected);
    if (kind == 0) return {json::from_json<TerminalClientMessage::Input>(doc)};
    return {json::from_json<TerminalClientMessage::Resize>(doc)};
}

}  // namespace

TerminalClientMessage parse_terminal_client_message(std::string_view text) {
    try {
        return decode_terminal_message(json::parse_strict(text));
    } catch (const json::DecodeError& e) {
        // The terminal reports the reader's message alone, without the key path.
        json::DecodeError plain(e.kind(), e.message());
        if (e.has_position()) plain.set_position(e.line(), e.column());
        throw plain;
    }
}

}  // namespace orvanta::server::records
