#pragma once

#include <stdexcept>
#include <string>

namespace orvanta::services::events {

/// The error of the event service. Its text is the wrapped error's own text.
class EventError : public std::runtime_error {
public:
    enum class Kind {
        Database,       ///< an SQL driver error
        Serialization,  ///< a JSON error
        Other,
    };

    static EventError database(const std::exception& e) { return {Kind::Database, e.what()}; }
    static EventError serialization(const std::exception& e) { return {Kind::Serialization, e.what()}; }
    static EventError other(const std::string& text) { return {Kind::Other, text}; }

    Kind kind() const { return kind_; }

private:
    EventError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    Kind kind_;
};

}  // namespace orvanta::services::events
