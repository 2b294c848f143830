#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <stdexcept>
#include <system_error>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace orvanta::server::port {

/// Where the listening port came from.
struct PortSource {
    enum class Kind { EnvVar, ConfigFile, Auto };
    Kind kind = Kind::Auto;
    std::uint16_t port = 0;  ///< 1-65535 for EnvVar and ConfigFile, 0 for Auto

    static PortSource env_var(std::uint16_t p) { return {Kind::EnvVar, p}; }
    static PortSource config_file(std::uint16_t p) { return {Kind::ConfigFile, p}; }
    static PortSource automatic() { return {Kind::Auto, 0}; }

    /// The sentence start-up logs about the choice.
    std::string description() const;
    bool operator==(const PortSource&) const = default;
};

/// Parses the text of BACKEND_PORT: terminal escape sequences and surrounding
/// white space are ignored, then an optional "+" and decimal digits. Returns the
/// port (0 included) or the error text.
std::variant<std::uint16_t, std::string> parse_port(std::string_view text);

/// Chooses the port: BACKEND_PORT (`env_value`, unset when empty optional), then
/// the configured preferred port, then automatic assignment. Logs each decision.
PortSource resolve_port(const std::optional<std::string>& env_value, std::optional<std::uint16_t> configured);

/// A bind failure, carrying the error kind and the text start-up prints.
class BindError : public std::runtime_error {
public:
    BindError(std::error_code code, const std::string& text) : std::runtime_error(text), code_(code) {}
    std::error_code code() const { return code_; }

private:
    std::error_code code_;
};

/// Binds a listener on `host` for the source's port. A busy BACKEND_PORT is an
/// error; a busy configured port falls back to an assigned one. Throws BindError.
boost::asio::ip::tcp::acceptor bind_with_fallback(const boost::asio::any_io_executor& executor,
                                                  const std::string& host, const PortSource& source);

}  // namespace orvanta::server::port
