#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "executors/logs/entry.hpp"
#include "utils/approvals.hpp"
#include "utils/json/error.hpp"

// The two records the executor writes into a Codex execution's log beside Codex's own
// lines, and the envelope in which Codex events arrive.
namespace orvanta::executors::codex {

using utils::json::Json;

/// {"ApprovalResponse":{"call_id","tool_name","approval_status"}}: one decided approval.
struct ApprovalRecord {
    std::string call_id;
    std::string tool_name;  // "codex.exec_command" or "codex.apply_patch"
    utils::approvals::ApprovalStatus approval_status;

    /// The record as one line without its line break; empty when it cannot be written.
    std::string raw() const;
    /// The record a whole line holds, or none.
    static std::optional<ApprovalRecord> decode(std::string_view line);
    std::string display_tool_name() const;
    /// A denial or a time-out as an entry; nothing for the other outcomes.
    std::optional<logs::NormalizedEntry> to_normalized_entry_opt() const;
};

/// {"LaunchError":{"error"}} or {"AuthRequired":{"error"}}: why the turn failed.
struct ErrorRecord {
    enum class Kind { LaunchError, AuthRequired } kind = Kind::LaunchError;
    std::string error;

    std::string raw() const;
    static std::optional<ErrorRecord> decode(std::string_view line);
};

/// The event of a Codex notification's "params": {"msg": event, ...} or [event].
std::optional<Json> codex_notification_msg(const Json& params);

}  // namespace orvanta::executors::codex
