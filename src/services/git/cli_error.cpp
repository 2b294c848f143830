/*
 * Builds the exception that failed git commands throw and renders it as text. Each factory fixes a
 * kind, composes the sentence that what() returns and hands over the bare payload separately, so
 * callers can branch on kind() and read text() or seconds() without parsing the message. The
 * constructor is private, so outside code makes fresh errors through the factories.
 */
#include <fmt/format.h>

#include "services/git/cli.hpp"
#include "utils/text.hpp"

namespace orvanta::services {

using utils::text::debug_quoted;

GitCliError::GitCliError(Kind kind, std::string text, std::uint64_t seconds, std::string display)
    : std::runtime_error(std::move(display)), kind_(kind), text_(std::move(text)), seconds_(seconds) {}

GitCliError GitCliError::not_available() {
    return GitCliError(Kind::NotAvailable, "", 0, "git executable not found or not runnable");
}
GitCliError GitCliError::command_failed(std::string text) {
    // Composed before `text` is moved from below; "boom" gives what() "git command failed: boom"
    // while text() stays "boom".
    auto d = "git command failed: " + text;
    return GitCliError(Kind::CommandFailed, std::move(text), 0, std::move(d));
}
GitCliError GitCliError::auth_failed(std::string text) {
    auto d = "authentication failed: " + text;
    return GitCliError(Kind::AuthFailed, std::move(text), 0, std::move(d));
}
GitCliError GitCliError::push_rejected(std::string text) {
    auto d = "push rejected: " + text;
    return GitCliError(Kind::PushRejected, std::move(text), 0, std::move(d));
}
GitCliError GitCliError::rebase_in_progress() {
    return GitCliError(Kind::RebaseInProgress, "", 0, "rebase in progress in this worktree");
}
GitCliError GitCliError::timeout(std::uint64_t seconds) {
    return GitCliError(Kind::Timeout, "", seconds, fmt::format("git command timed out after {} seconds", seconds));
}

std::string GitCliError::debug() const {
    switch (kind_) {
        case Kind::NotAvailable: return "NotAvailable";
        case Kind::CommandFailed: return "CommandFailed(" + debug_quoted(text_) + ")";
        case Kind::AuthFailed: return "AuthFailed(" + debug_quoted(text_) + ")";
        case Kind::PushRejected: return "PushRejected(" + debug_quoted(text_) + ")";
        case Kind::RebaseInProgress: return "RebaseInProgress";
        case Kind::Timeout: return fmt::format("Timeout({})", seconds_);
    }
    // Reached only when kind_ holds no listed enumerator; without a default case, compilers can
    // warn about an unhandled new kind.
    return "Unknown";
}

}  // namespace orvanta::services
