#pragma once

// What the agents' settings records share: the appended prompt, enumerations
// read as a name or a one-member object, and the per-run MCP server map.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "utils/json/record.hpp"

namespace orvanta::executors {

using utils::json::Json;

/// Text added to the end of every prompt an agent receives.
struct AppendPrompt {
    std::optional<std::string> text;

    /// The prompt directly followed by the text (nothing in between); the prompt alone
    /// when no text is set.
    std::string combine_prompt(std::string_view prompt) const {
        std::string out(prompt);
        if (text) out += *text;
        return out;
    }

    bool operator==(const AppendPrompt&) const = default;
};

namespace settings_detail {

/// Fails as the settings readers do: null is named "unit value".
template <class Src>
[[noreturn]] void invalid_type(Src& s, std::string_view expected) {
    if (s.is_null()) {
        // A text that only begins like null ("not json") is a syntax error first.
        s.read_null();
        s.data_error("invalid type: unit value, expected " + std::string(expected));
    }
    s.invalid_type(expected);
}

/// Reads a settings record from an object only, naming "struct <name>" otherwise.
template <class T, class Src>
T read_settings(Src& s) {
    if (s.kind() != utils::json::ValueKind::Object)
        invalid_type(s, "struct " + std::string(utils::json::kRecordDecl<T>.name));
    return utils::json::read_value<T>(s);
}

}  // namespace settings_detail

struct AppendPromptCodec {
    template <class Src>
    static AppendPrompt read(Src& s) {
        if (s.is_null()) {
            s.read_null();
            return {};
        }
        return AppendPrompt{s.read_string("a string")};
    }
    static Json encode(const AppendPrompt& a) { return a.text ? Json(*a.text) : Json(nullptr); }
};
inline AppendPromptCodec json_codec(AppendPrompt*) { return {}; }

/// An enumeration of a settings record: its name as a string, or an object with that
/// name as its only member holding null or an empty object. Written as the string.
template <class E>
struct SettingsEnumCodec {
    template <class Src>
    static E read(Src& s) {
        using utils::json::ValueKind;
        const auto names = utils::json::enum_names<E>();
        auto named = [&](std::string_view text) -> E {
            if (auto v = utils::json::enum_from_string<E>(text)) return *v;
            s.data_error(utils::json::unknown_variant_message(text, names));
        };
        if (s.kind() == ValueKind::String) return named(s.read_string("string or map"));
        if (s.kind() != ValueKind::Object) settings_detail::invalid_type(s, "string or map");
        s.begin_object();
        std::string_view key;
        if (!s.next_key(key)) s.data_error("invalid value: map, expected map with a single key");
        const E value = named(std::string(key));
        s.enter_value();
        if (s.is_null()) {
            s.read_null();
        } else if (s.kind() == ValueKind::Object) {
            s.begin_object();
            std::string_view inner;
            if (s.next_key(inner)) s.data_error("invalid type: map, expected unit");
            s.end_object();
        } else {
            s.invalid_type("unit");
        }
        if (s.next_key(key)) s.data_error("invalid value: map, expected map with a single key");
        s.end_object();
        return value;
    }
    static Json encode(E value) { return Json(std::string(utils::json::enum_to_string(value))); }
};

/// MCP server definitions by server name, kept as given; compared without regard to order.
using McpServerMap = std::map<std::string, Json>;

/// `injected_mcp_config`: an object only (null refused); a name given twice keeps the later value.
struct McpServerMapCodec {
    template <class Src>
    static McpServerMap read(Src& s) {
        if (s.kind() != utils::json::ValueKind::Object) settings_detail::invalid_type(s, "a map");
        McpServerMap out;
        s.begin_object();
        std::string_view key;
        while (s.next_key(key)) {
            std::string name(key);
            s.enter_value();
            out.insert_or_assign(std::move(name), s.read_json());
        }
        s.end_object();
        return out;
    }
    static Json encode(const McpServerMap& m) {
        Json out = Json::object();
        for (const auto& [k, v] : m) out[k] = v;
        return out;
    }
};

}  // namespace orvanta::executors
