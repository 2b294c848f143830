#pragma once

#include <stdexcept>
#include <string>

namespace orvanta::server {

/// A failure that ends start-up; printed as "Error: <Variant>(<text>)".
class StartupError : public std::runtime_error {
public:
    enum class Kind { Io, Deployment, Other };
    StartupError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    Kind kind() const { return kind_; }
    /// The variant name followed by the carried error's text in parentheses.
    std::string printed() const;

private:
    Kind kind_;
};

/// Brings the server up in its fixed order and serves until the process is
/// stopped from outside. A failed start-up ends the process with status 1 after
/// printing its error, without returning.
int run_server();

}  // namespace orvanta::server
