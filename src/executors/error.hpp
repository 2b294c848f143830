#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace orvanta::executors {

/// Failure of an approval request made by an agent's executor.
class ExecutorApprovalError : public std::runtime_error {
public:
    enum class Kind { SessionNotRegistered, RequestFailed, ServiceUnavailable };

    static ExecutorApprovalError session_not_registered();
    static ExecutorApprovalError request_failed(std::string detail);
    static ExecutorApprovalError service_unavailable();

    Kind kind() const { return kind_; }

private:
    ExecutorApprovalError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    Kind kind_;
};

/// The error of every spawn and of the agents' own operations; what() is the display text.
class ExecutorError : public std::runtime_error {
public:
    enum class Kind {
        FollowUpNotSupported,
        SpawnError,
        UnknownExecutorType,
        Io,
        Json,
        TomlSerialize,
        TomlDeserialize,
        ExecutorApprovalError,
        ExecutableNotFound,
        AuthRequired,
    };

    static ExecutorError follow_up_not_supported(std::string detail);
    /// The operating system refused to start a child; shows the system error's text.
    static ExecutorError spawn_error(std::error_code code);
    /// The same with a display text of its own.
    static ExecutorError spawn_error(std::error_code code, std::string message);
    static ExecutorError unknown_executor_type(std::string detail);
    /// "I/O error: " followed by `message` (the system error's text when empty).
    static ExecutorError io(std::error_code code, std::string message = {});
    static ExecutorError json(std::string message);
    static ExecutorError toml_serialize(std::string message);
    static ExecutorError toml_deserialize(std::string message);
    static ExecutorError approval(const executors::ExecutorApprovalError& e);
    static ExecutorError executable_not_found(std::string program);
    static ExecutorError auth_required(std::string detail);

    Kind kind() const { return kind_; }
    /// The operating-system error of `SpawnError` and `Io`; empty otherwise.
    std::error_code code() const { return code_; }
    /// The program of `ExecutableNotFound`.
    const std::optional<std::string>& program() const { return program_; }
    /// The approval error's kind for `ExecutorApprovalError`.
    std::optional<executors::ExecutorApprovalError::Kind> approval_kind() const { return approval_kind_; }

private:
    ExecutorError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}

    Kind kind_;
    std::error_code code_;
    std::optional<std::string> program_;
    std::optional<executors::ExecutorApprovalError::Kind> approval_kind_;
};

/// The error of the kivcli agent.
class KivCliError : public std::runtime_error {
public:
    enum class Kind { ExecutableMissing, Authentication, CommandFailed, ResponseUnreadable };

    KivCliError(Kind kind, const std::string& detail);

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }

private:
    Kind kind_;
    std::string detail_;
};

}  // namespace orvanta::executors
