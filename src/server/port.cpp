#include "server/port.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "utils/log.hpp"
#include "utils/process.hpp"
#include "utils/text.hpp"

namespace orvanta::server::port {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Validates UTF-8; on failure returns the decoder's description.
std::optional<std::string> utf8_error(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = len != 0 && i + len <= s.size();
        for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) >> 6) == 2;
        if (!ok) return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
        i += len;
    }
    return std::nullopt;
}

}  // namespace

std::string PortSource::description() const {
    switch (kind) {
        case Kind::EnvVar: return fmt::format("Using port {} from BACKEND_PORT environment variable", port);
        case Kind::ConfigFile: return fmt::format("Using port {} from config (preferred_backend_port)", port);
        case Kind::Auto: break;
    }
    return "Using port auto-assignment (no port configured)";
}

std::variant<std::uint16_t, std::string> parse_port(std::string_view text) {
    std::string clean = utils::text::strip_terminal_escapes(text);
    if (auto err = utf8_error(clean)) return "Invalid UTF-8 in port string: " + *err;
    std::string_view t = utils::text::trim(clean);
    if (!t.empty() && t.front() == '+') {
        t.remove_prefix(1);
        if (t.empty()) return std::string("Invalid port number: invalid digit found in string");
    }
    if (t.empty()) return std::string("Invalid port number: cannot parse integer from empty string");
    std::uint32_t value = 0;
    bool overflow = false;
    for (char c : t) {
        if (c < '0' || c > '9') return std::string("Invalid port number: invalid digit found in string");
        if (!overflow) {
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
            if (value > 65535) overflow = true;
        }
    }
    if (overflow) return std::string("Invalid port number: number too large to fit in target type");
    return static_cast<std::uint16_t>(value);
}

PortSource resolve_port(const std::optional<std::string>& env_value, std::optional<std::uint16_t> configured) {
    auto log = utils::logger("server::port");
    if (env_value) {
        auto parsed = parse_port(*env_value);
        if (auto* err = std::get_if<std::string>(&parsed)) {
            log->warn("Failed to parse BACKEND_PORT environment variable '{}': {}, falling back to config or auto-assignment",
                      *env_value, *err);
        } else if (std::get<std::uint16_t>(parsed) == 0) {
            log->warn("Invalid port {} from BACKEND_PORT environment variable (must be 1-65535), falling back to config or auto-assignment", 0);
        } else {
            auto p = std::get<std::uint16_t>(parsed);
            log->info("Port {} specified via BACKEND_PORT environment variable", p);
            return PortSource::env_var(p);
        }
    }
    if (configured) {
        if (*configured != 0) {
            log->info("Port {} found in config (preferred_backend_port)", *configured);
            return PortSource::config_file(*configured);
        }
        log->warn("Invalid port {} in config (must be 1-65535), falling back to auto-assignment", 0);
    }
    log->info("No valid port configured, using auto-assignment");
    return PortSource::automatic();
}

namespace {

// Resolves `host` and binds the first address that takes `port`.
tcp::acceptor bind_one(const asio::any_io_executor& executor, const std::string& host, std::uint16_t port,
                       boost::system::error_code& ec) {
    tcp::resolver resolver(executor);
    auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
    if (ec) return tcp::acceptor(executor);
    if (results.empty()) {
        ec = asio::error::host_not_found;
        return tcp::acceptor(executor);
    }
    boost::system::error_code last = asio::error::host_not_found;
    for (const auto& entry : results) {
        tcp::acceptor acceptor(executor);
        boost::system::error_code e;
        acceptor.open(entry.endpoint().protocol(), e);
        // Asio opens sockets without close-on-exec.
        if (!e && !utils::process::set_close_on_exec(acceptor.native_handle())) {
            e = boost::system::error_code(errno, boost::system::system_category());
        }
        if (!e) acceptor.set_option(asio::socket_base::reuse_address(true), e);
        if (!e) acceptor.bind(entry.endpoint(), e);
        if (!e) acceptor.listen(asio::socket_base::max_listen_connections, e);
        if (!e) {
            ec = {};
            return acceptor;
        }
        last = e;
    }
    ec = last;
    return tcp::acceptor(executor);
}

}  // namespace

tcp::acceptor bind_with_fallback(const asio::any_io_executor& executor, const std::string& host,
                                 const PortSource& source) {
    auto log = utils::logger("server::port");
    const std::uint16_t port = source.kind == PortSource::Kind::Auto ? 0 : source.port;
    const std::string address = fmt::format("{}:{}", host, port);
    boost::system::error_code ec;
    auto acceptor = bind_one(executor, host, port, ec);
    if (!ec) return acceptor;

    if (ec == asio::error::address_in_use) {
        switch (source.kind) {
            case PortSource::Kind::EnvVar:
                log->error("Port {} (from BACKEND_PORT environment variable) is already in use. Cannot start server: the port specified in BACKEND_PORT is not available. To resolve this issue: 1. Stop the process using port {} 2. Or set BACKEND_PORT to a different port 3. Or unset BACKEND_PORT to allow automatic port selection",
                           port, port);
                throw BindError(std::make_error_code(std::errc::address_in_use),
                                fmt::format("Port {} specified in BACKEND_PORT environment variable is already in use. Stop the process using this port or choose a different port.", port));
            case PortSource::Kind::ConfigFile: {
                log->warn("Port {} (from config preferred_backend_port) is already in use", port);
                log->warn("Falling back to automatic port assignment");
                boost::system::error_code ec2;
                auto fallback = bind_one(executor, host, 0, ec2);
                if (ec2) {
                    log->error("Failed to bind to auto-assigned port: {}", ec2.message());
                    throw BindError(ec2, fmt::format("Failed to bind to auto-assigned port: {}", ec2.message()));
                }
                auto local = fallback.local_endpoint(ec2);
                if (ec2) throw BindError(ec2, ec2.message());
                log->info("Successfully bound to auto-assigned port {}", local.port());
                return fallback;
            }
            case PortSource::Kind::Auto:
                log->error("Unexpected failure binding to auto-assigned port: {}", ec.message());
                throw BindError(ec, fmt::format("Unexpected failure binding to auto-assigned port: {}", ec.message()));
        }
    }
    std::string text = ec == asio::error::host_not_found ? std::string("could not resolve to any address") : ec.message();
    log->error("Failed to bind to {}: {}", address, text);
    throw BindError(ec, fmt::format("Failed to bind to {}: {}", address, text));
}

}  // namespace orvanta::server::port
