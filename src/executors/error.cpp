#include "executors/error.hpp"

namespace orvanta::executors {

ExecutorApprovalError ExecutorApprovalError::session_not_registered() {
    return {Kind::SessionNotRegistered, "executor approval session not registered"};
}

ExecutorApprovalError ExecutorApprovalError::request_failed(std::string detail) {
    return {Kind::RequestFailed, "executor approval request failed: " + detail};
}

ExecutorApprovalError ExecutorApprovalError::service_unavailable() {
    return {Kind::ServiceUnavailable, "executor approval service unavailable"};
}

ExecutorError ExecutorError::follow_up_not_supported(std::string detail) {
    return {Kind::FollowUpNotSupported, "Follow-up is not supported: " + detail};
}

ExecutorError ExecutorError::spawn_error(std::error_code code) {
    ExecutorError e(Kind::SpawnError, code.message());
    e.code_ = code;
    return e;
}

ExecutorError ExecutorError::spawn_error(std::error_code code, std::string message) {
    ExecutorError e(Kind::SpawnError, message);
    e.code_ = code;
    return e;
}

ExecutorError ExecutorError::unknown_executor_type(std::string detail) {
    return {Kind::UnknownExecutorType, "Unknown executor type: " + detail};
}

ExecutorError ExecutorError::io(std::error_code code, std::string message) {
    ExecutorError e(Kind::Io, "I/O error: " + (message.empty() ? code.message() : message));
    e.code_ = code;
    return e;
}

ExecutorError ExecutorError::json(std::string message) { return {Kind::Json, message}; }

ExecutorError ExecutorError::toml_serialize(std::string message) { return {Kind::TomlSerialize, message}; }

ExecutorError ExecutorError::toml_deserialize(std::string message) { return {Kind::TomlDeserialize, message}; }

ExecutorError ExecutorError::approval(const executors::ExecutorApprovalError& cause) {
    ExecutorError e(Kind::ExecutorApprovalError, cause.what());
    e.approval_kind_ = cause.kind();
    return e;
}

ExecutorError ExecutorError::executable_not_found(std::string program) {
    ExecutorError e(Kind::ExecutableNotFound, "Executable `" + program + "` not found in PATH");
    e.program_ = std::move(program);
    return e;
}

ExecutorError ExecutorError::auth_required(std::string detail) {
    return {Kind::AuthRequired, "Auth required: " + detail};
}

namespace {
std::string kivcli_text(KivCliError::Kind kind, const std::string& detail) {
    switch (kind) {
    case KivCliError::Kind::ExecutableMissing: return "KivCLI executable not found: " + detail;
    case KivCliError::Kind::Authentication: return "Authentication error: " + detail;
    case KivCliError::Kind::CommandFailed: return "Command execution failed: " + detail;
    case KivCliError::Kind::ResponseUnreadable: return "Failed to parse response: " + detail;
    }
    return detail;
}
}  // namespace

KivCliError::KivCliError(Kind kind, const std::string& detail)
    : std::runtime_error(kivcli_text(kind, detail)), kind_(kind), detail_(detail) {}

}  // namespace orvanta::executors
