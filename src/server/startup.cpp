#include "server/startup.hpp"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "server/browser.hpp"
#include "server/error_reporting.hpp"
#include "server/http/listener.hpp"
#include "server/port.hpp"
#include "server/routes/router.hpp"
#include "server/web_assets.hpp"
#include "utils/assets.hpp"
#include "utils/log.hpp"
#include "utils/port_file.hpp"

namespace orvanta::server {
namespace {

namespace asio = boost::asio;

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

// The preferred port of an existing config.json; nothing when the file or the
// key is missing or unreadable.
std::optional<std::uint16_t> read_preferred_port(const std::filesystem::path& config_file) {
    std::ifstream in(config_file);
    if (!in) return std::nullopt;
    auto j = nlohmann::json::parse(in, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    auto it = j.find("preferred_backend_port");
    if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
    auto v = it->get<std::uint64_t>();
    if (v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

struct Listening {
    asio::ip::tcp::acceptor acceptor;
    std::string host;
    std::uint16_t port;
};

Listening start(asio::io_context& io) {
    auto log = utils::logger("server");

    std::filesystem::path data_dir;
    try {
        data_dir = utils::assets::asset_dir();
    } catch (const std::exception& e) {
        throw StartupError(StartupError::Kind::Io, e.what());
    }

    auto source = port::resolve_port(env("BACKEND_PORT"), read_preferred_port(data_dir / "config.json"));
    log->info("{}", source.description());

    const std::string host = env("HOST").value_or("127.0.0.1");
    asio::ip::tcp::acceptor acceptor(io);
    try {
        acceptor = port::bind_with_fallback(io.get_executor(), host, source);
    } catch (const port::BindError& e) {
        throw StartupError(StartupError::Kind::Io, e.what());
    }
    boost::system::error_code ec;
    auto local = acceptor.local_endpoint(ec);
    if (ec) throw StartupError(StartupError::Kind::Io, ec.message());
    const std::uint16_t bound_port = local.port();

    try {
        utils::port_file::write_port_file_sync(bound_port);
    } catch (const std::exception& e) {
        log->warn("Failed to write port file: {}", e.what());
    }
    if (!local.address().is_loopback()) {
        log->warn("Listening on {}, which other machines can reach: the API has no authentication", host);
    }
    return {std::move(acceptor), host, bound_port};
}

}  // namespace

std::string StartupError::printed() const {
    const char* name = kind_ == Kind::Io ? "Io" : kind_ == Kind::Deployment ? "Deployment" : "Other";
    return std::string(name) + "(" + what() + ")";
}

int run_server() {
    // A closed pipe is an error to handle where it happens, not a signal.
    std::signal(SIGPIPE, SIG_IGN);

    auto reporter = init_error_reporting_and_logging();
    if (!reporter) return 1;

    const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
    asio::io_context io(static_cast<int>(threads));
    try {
        auto listening = start(io);
        routes::RouterContext context;
        context.web_assets = [](std::string_view path) -> std::optional<routes::WebAsset> {
            if (const auto* asset = find_web_asset(path)) return routes::WebAsset{asset->path_view(), asset->bytes()};
            return std::nullopt;
        };
        auto router = routes::router(context);
        utils::logger("server")->info("Server running on http://{}:{}", listening.host, listening.port);
        if (!browser_open_disabled()) {
            utils::logger("server")->info("Opening browser...");
            spawn_browser_open(listening.port);
        }
        http::AccessPolicy policy{listening.acceptor.local_endpoint().address(), listening.port};
        asio::co_spawn(io, http::serve(std::move(listening.acceptor), router, policy), asio::detached);
    } catch (const StartupError& e) {
        reporter->flush();
        std::cerr << "Error: " << e.printed() << "\n";
        return 1;
    }

    std::vector<std::thread> workers;
    for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& t : workers) t.join();
    return 0;
}

}  // namespace orvanta::server
