#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>

namespace orvanta::db {
class DatabaseError;
}
namespace orvanta::db::models {
class ChatError;
}
namespace orvanta::executors {
class ExecutorError;
}
namespace orvanta::services {
class GitServiceError;
class WorktreeError;
}  // namespace orvanta::services

namespace orvanta::deployment {

/// The error of every container-service operation. what() is the display text:
/// the wrapped error's own text, except `Io` ("Io error: ...") and `KillFailed`
/// ("Failed to kill process: ..."). `source()` keeps the wrapped error, when
/// there is one, so that callers can tell a missing row from other failures.
class ContainerError : public std::runtime_error {
public:
    enum class Kind { Git, Database, Executor, Worktree, Io, KillFailed, Chat, Gone, Stopping, Other };

    static ContainerError git(const services::GitServiceError& e);
    static ContainerError database(const db::DatabaseError& e);
    static ContainerError executor(const executors::ExecutorError& e);
    static ContainerError worktree(const services::WorktreeError& e);
    static ContainerError io(const std::string& text);
    static ContainerError io(std::error_code code);
    static ContainerError kill_failed(std::error_code code);
    static ContainerError chat(const db::models::ChatError& e);
    static ContainerError other(const std::string& message);
    /// What the work was for is gone (its task or chat deleted meanwhile): the
    /// request names something that no longer exists.
    static ContainerError gone(const std::string& message);
    /// The server is stopping and takes no new work: the request may be sent again
    /// once it runs again.
    static ContainerError stopping(const std::string& message);

    Kind kind() const { return kind_; }
    /// The wrapped error (empty for `Other`, `Io` from text and `KillFailed`).
    const std::exception_ptr& source() const { return source_; }
    /// Whether this is the database layer's row-not-found error.
    bool is_row_not_found() const;

private:
    ContainerError(Kind kind, const std::string& text, std::exception_ptr source = nullptr)
        : std::runtime_error(text), kind_(kind), source_(std::move(source)) {}
    Kind kind_;
    std::exception_ptr source_;
};

/// Turns the exception being handled into a ContainerError and throws it: a
/// ContainerError passes unchanged, the database, git, worktree, executor and
/// chat errors become their own cases, anything else `Other` with its text.
/// Call only inside a catch block.
[[noreturn]] void rethrow_as_container_error();

}  // namespace orvanta::deployment
