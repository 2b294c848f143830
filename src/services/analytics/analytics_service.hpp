#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "services/config/config.hpp"
#include "utils/json/error.hpp"

namespace orvanta::services::analytics {

/// What the usage-analytics client needs; both are settings of the build.
struct AnalyticsConfig {
    std::string write_key;
    std::string data_plane_url;

    /// The build's values; none when the build carries no key or no address.
    static std::optional<AnalyticsConfig> from_env();
};

/// One message for the analytics service.
struct AnalyticsMessage {
    enum class Kind { Track, Identify };
    Kind kind = Kind::Track;
    std::optional<std::string> user_id;
    std::string anonymous_id;
    std::string event;          ///< empty for an identify
    utils::json::Json payload;  ///< the properties of a track, the traits of an identify
};

/// Sends one message at a time, blocking; throws std::runtime_error on failure.
class AnalyticsClient {
public:
    virtual ~AnalyticsClient() = default;
    virtual void send(const AnalyticsMessage& message) = 0;
};

/// The HTTP client: POSTs each message to "{url}/v1/track" or "{url}/v1/identify" with
/// the write key as the basic-auth user, each request limited to 10 seconds.
std::unique_ptr<AnalyticsClient> make_http_client(const AnalyticsConfig& config);

/// The JSON body of a message as the HTTP client sends it.
utils::json::Json message_body(const AnalyticsMessage& message);

/// The program's version and the device's properties, added to every event.
utils::json::Json common_properties();

/// Removes texts and structures under keys that could carry prompts, paths, repository
/// names or tokens, at any depth; flags, numbers and nulls stay.
void strip_private_properties(utils::json::Json& properties);

/// The one sender of usage events. Cheap to copy; copies share the client, the user
/// id and the configuration.
class AnalyticsService {
public:
    using ClientFactory = std::function<std::unique_ptr<AnalyticsClient>(const AnalyticsConfig&)>;

    /// Background sends run on `executor`; the client is made on the first message sent.
    AnalyticsService(boost::asio::any_io_executor executor, std::optional<AnalyticsConfig> config,
                     std::shared_ptr<config::SharedConfig> user_config, ClientFactory factory = &make_http_client);

    /// Adds the common properties and sends in the background; returns at once.
    void track(std::string event, std::optional<utils::json::Json> properties = std::nullopt);
    /// Re-reads the user id from the cloud token and sends an identify in the background.
    void identify(std::optional<utils::json::Json> traits = std::nullopt);
    std::optional<std::string> user_id() const;
    const std::string& anonymous_id() const { return anonymous_id_; }

    /// Sends one message unless analytics are off or unconfigured; logs its failures.
    boost::asio::awaitable<void> send_message(AnalyticsMessage message) const;

private:
    struct Shared {
        std::once_flag client_once;
        std::unique_ptr<AnalyticsClient> client;
        mutable std::shared_mutex user_mutex;
        std::optional<std::string> user_id;
    };

    boost::asio::any_io_executor executor_;
    std::string anonymous_id_;
    std::optional<AnalyticsConfig> config_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<config::SharedConfig> user_config_;
    ClientFactory factory_;
};

}  // namespace orvanta::services::analytics
