#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "utils/json/error.hpp"

// The record of one thing that happened in an ACP session, as the harness writes it
// into the process's standard output and the normaliser reads it back.
namespace orvanta::executors::acp {

using utils::json::Json;

/// The kinds in their declaration order; the name of each is its JSON key.
enum class AcpEventKind {
    User,
    SessionStart,
    Message,
    Thought,
    ToolCall,
    ToolUpdate,
    Plan,
    AvailableCommands,
    CurrentMode,
    RequestPermission,
    Error,
    Done,
    Other,
    /// The user's answer to a permission request: {"toolCallId", "toolName", "status"}
    /// with the approval status as the approval routes write it.
    ApprovalResponse,
};

/// One event: its kind and the protocol's own payload, unchanged (text kinds hold a
/// JSON string, list kinds an array, the rest an object).
struct AcpEvent {
    AcpEventKind kind = AcpEventKind::Other;
    Json payload;

    static AcpEvent text(AcpEventKind kind, std::string value) { return {kind, Json(std::move(value))}; }

    /// The payload of a text kind; empty for the others.
    std::string text_payload() const { return payload.is_string() ? payload.get<std::string>() : std::string(); }

    bool operator==(const AcpEvent&) const = default;
};

std::string_view event_name(AcpEventKind kind);

/// The display text of an event: the compact one-key object {name: payload}; empty
/// text when it cannot be written.
std::string event_line(const AcpEvent& event);

/// Reads one line back: a JSON object with exactly one key naming a kind, whose value
/// has that kind's shape, and only white space after it, read by the bounded line
/// reader. Nothing for anything else.
std::optional<AcpEvent> parse_event_line(std::string_view line);

/// A tool call as it is kept in an event: the protocol's members without the update tag,
/// with the defaults ("kind" other, "status" pending, empty lists) left out.
Json tool_call_payload(const Json& update);

}  // namespace orvanta::executors::acp
