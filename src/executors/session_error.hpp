/*
 * Pairs each failure kind with a fixed message prefix and keeps the bare detail beside the full
 * text. The constructor is private, so errors are made through the factories and kind and prefix
 * can't disagree.
 */
#pragma once

#include <stdexcept>
#include <string>

namespace orvanta::executors {

/// The error of the stored agent-session history; what() is the display text.
class SessionError : public std::runtime_error {
public:
    enum class Kind { HistoryFormat, Io, NotFound };

    static SessionError history_format(const std::string& detail) {
        return {Kind::HistoryFormat, "Session history format error: " + detail, detail};
    }
    static SessionError io(const std::string& detail) { return {Kind::Io, "Session I/O error: " + detail, detail}; }
    static SessionError not_found(const std::string& detail) {
        return {Kind::NotFound, "Session not found: " + detail, detail};
    }

    Kind kind() const { return kind_; }
    // For history_format("x"), what() is "Session history format error: x" and this is "x".
    const std::string& detail() const { return detail_; }

private:
    SessionError(Kind kind, const std::string& text, std::string detail)
        : std::runtime_error(text), kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

}  // namespace orvanta::executors
