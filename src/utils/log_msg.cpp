#include "utils/log_msg.hpp"

namespace orvanta::utils::log_msg {
namespace {

// Text payloads are UTF-8 by contract; stray bytes are replaced rather than
// turning a whole log line into an error.
std::string dump_text(const std::string& s) {
    return Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool ops_have_op_first(const Json& patch) {
    if (!patch.is_array()) return true;
    for (const auto& op : patch) {
        if (op.is_object() && op.contains("op") && op.begin().key() != "op") return false;
    }
    return true;
}

std::string wrap(std::string_view key, const std::string& value_text) {
    std::string out;
    out.reserve(value_text.size() + key.size() + 5);
    out += "{\"";
    out += key;
    out += "\":";
    out += value_text;
    out += '}';
    return out;
}

}  // namespace

std::string patch_to_text(const Json& patch) {
    if (ops_have_op_first(patch)) return patch.dump(-1, ' ', false, Json::error_handler_t::strict);
    Json ordered = Json::array();
    for (const auto& op : patch) {
        if (!op.is_object() || !op.contains("op")) {
            ordered.push_back(op);
            continue;
        }
        Json o = Json::object();
        o["op"] = op.at("op");
        for (auto it = op.begin(); it != op.end(); ++it) {
            if (it.key() != "op") o[it.key()] = it.value();
        }
        ordered.push_back(std::move(o));
    }
    return ordered.dump(-1, ' ', false, Json::error_handler_t::strict);
}

std::size_t LogMsg::approx_bytes() const {
    return std::visit(
        [](const auto& v) -> std::size_t {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Stdout> || std::is_same_v<T, Stderr>) {
                return v.text.size() + 14;
            } else if constexpr (std::is_same_v<T, JsonPatch>) {
                try {
                    return patch_to_text(v.patch).size() + 18;
                } catch (const Json::exception&) {
                    return 20;
                }
            } else if constexpr (std::is_same_v<T, SessionId>) {
                return v.id.size() + 18;
            } else {
                return 16;
            }
        },
        value_);
}

SseEvent LogMsg::to_sse_event() const {
    return std::visit(
        [](const auto& v) -> SseEvent {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Stdout>) {
                return {"stdout", v.text};
            } else if constexpr (std::is_same_v<T, Stderr>) {
                return {"stderr", v.text};
            } else if constexpr (std::is_same_v<T, JsonPatch>) {
                try {
                    return {"json_patch", patch_to_text(v.patch)};
                } catch (const Json::exception&) {
                    return {"json_patch", "[]"};
                }
            } else if constexpr (std::is_same_v<T, SessionId>) {
                return {"session_id", v.id};
            } else {
                return {"finished", ""};
            }
        },
        value_);
}

std::string LogMsg::to_ws_message_unchecked() const {
    if (is<Finished>()) return R"({"finished":true})";
    try {
        return to_json_text();
    } catch (const Json::exception&) {
        return R"({"error":"serialization_failed"})";
    }
}

std::string LogMsg::to_json_text() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Stdout>) {
                return wrap("Stdout", dump_text(v.text));
            } else if constexpr (std::is_same_v<T, Stderr>) {
                return wrap("Stderr", dump_text(v.text));
            } else if constexpr (std::is_same_v<T, JsonPatch>) {
                return wrap("JsonPatch", patch_to_text(v.patch));
            } else if constexpr (std::is_same_v<T, SessionId>) {
                return wrap("SessionId", dump_text(v.id));
            } else {
                return "\"Finished\"";
            }
        },
        value_);
}

Json LogMsg::to_json() const {
    return std::visit(
        [](const auto& v) -> Json {
            using T = std::decay_t<decltype(v)>;
            Json j = Json::object();
            if constexpr (std::is_same_v<T, Stdout>) {
                j["Stdout"] = v.text;
            } else if constexpr (std::is_same_v<T, Stderr>) {
                j["Stderr"] = v.text;
            } else if constexpr (std::is_same_v<T, JsonPatch>) {
                j["JsonPatch"] = v.patch;
            } else if constexpr (std::is_same_v<T, SessionId>) {
                j["SessionId"] = v.id;
            } else {
                j = "Finished";
            }
            return j;
        },
        value_);
}

LogMsg LogMsg::from_json(const Json& j) {
    if (j.is_string()) {
        if (j.get_ref<const std::string&>() == "Finished") return Finished{};
        throw LogMsgParseError("unknown log message variant " + j.dump());
    }
    if (!j.is_object() || j.size() != 1) throw LogMsgParseError("a log message is an object with a single key");
    const auto& key = j.begin().key();
    const auto& value = j.begin().value();
    if (key == "JsonPatch") {
        if (!value.is_array()) throw LogMsgParseError("JsonPatch expects an array of operations");
        return JsonPatch{value};
    }
    if (!value.is_string()) throw LogMsgParseError("log message \"" + key + "\" expects a string");
    const auto& s = value.get_ref<const std::string&>();
    if (key == "Stdout") return Stdout{s};
    if (key == "Stderr") return Stderr{s};
    if (key == "SessionId") return SessionId{s};
    throw LogMsgParseError("unknown log message variant \"" + key + "\"");
}

LogMsg LogMsg::from_json_text(std::string_view text) {
    Json j;
    try {
        j = Json::parse(text);
    } catch (const Json::parse_error& e) {
        throw LogMsgParseError(e.what());
    }
    return from_json(j);
}

std::string SseEvent::to_wire() const {
    std::string out;
    out.reserve(event.size() + data.size() + 16);
    out += "event: ";
    out += event;
    out += '\n';
    if (!data.empty()) {
        std::size_t start = 0;
        for (std::size_t i = 0; i <= data.size(); ++i) {
            const bool end = i == data.size();
            if (!end && data[i] != '\n' && data[i] != '\r') continue;
            out += "data: ";
            out.append(data, start, i - start);
            out += '\n';
            if (end) break;
            // A CR LF pair is one line break.
            if (data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n') ++i;
            start = i + 1;
        }
    }
    out += '\n';
    return out;
}

LogMsg LogMsgCodec::decode(const Json& j) {
    try {
        return LogMsg::from_json(j);
    } catch (const LogMsgParseError& e) {
        json::throw_data_error(e.what());
    }
}

}  // namespace orvanta::utils::log_msg
