/*
 * Builds usage messages and sends them over HTTP in the background. A track filters the caller's
 * properties and adds version and device data, while an identify refreshes the user id from the
 * cloud token; both spawn a coroutine that ends in send_message. That drops the message when
 * analytics are off or unconfigured, and otherwise runs a blocking send that makes the client on
 * first use. Copies of the service share the client and user id through one Shared object, which
 * lets each task work on its own copy.
 */
#include "services/analytics/analytics_service.hpp"

#include <array>
#include <stdexcept>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <curl/curl.h>

#include "services/curl_socket.hpp"
#include "utils/blocking.hpp"
#include "utils/jwt.hpp"
#include "utils/log.hpp"
#include "utils/platform.hpp"
#include "utils/text.hpp"
#include "utils/uuid.hpp"

#ifndef ORVANTA_ANALYTICS_WRITE_KEY
#define ORVANTA_ANALYTICS_WRITE_KEY ""
#endif
#ifndef ORVANTA_ANALYTICS_URL
#define ORVANTA_ANALYTICS_URL ""
#endif

namespace orvanta::services::analytics {

namespace asio = boost::asio;
using utils::json::Json;

namespace {

auto log() { return utils::logger("services::analytics::analytics_service"); }

std::string id_text(const std::optional<std::string>& id) { return id ? "Some(\"" + *id + "\")" : "None"; }

std::optional<std::string> user_id_from(const config::Config& c) {
    auto token = c.cloud.get_access_token();
    if (!token) return std::nullopt;
    return utils::jwt::extract_user_id_from_jwt(*token);
}

class HttpClient final : public AnalyticsClient {
public:
    explicit HttpClient(AnalyticsConfig config) : config_(std::move(config)) {}

    void send(const AnalyticsMessage& message) override {
        std::string url = config_.data_plane_url;
        while (!url.empty() && url.back() == '/') url.pop_back();
        url += message.kind == AnalyticsMessage::Kind::Track ? "/v1/track" : "/v1/identify";
        const std::string body = message_body(message).dump();
        CURL* curl = curl_easy_init();
        if (!curl) throw std::runtime_error("the HTTP client could not be created");
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(curl, CURLOPT_USERNAME, config_.write_key.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, "");
        // libcurl keeps only pointers to the body and the header list, so both must live until
        // curl_easy_perform returns. Setting this option also makes the request a POST.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
        // Keeps libcurl from using signals for its time-outs, which do not mix with sends on
        // several threads.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        services::open_sockets_close_on_exec(curl);
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        const CURLcode rc = curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        // Checked after the clean-up, so that neither throw leaks the handle or the headers.
        // Redirects are not followed, so a 302 counts as a failure just as a 500 does.
        if (rc != CURLE_OK) throw std::runtime_error(std::string("request failed: ") + curl_easy_strerror(rc));
        if (status < 200 || status > 299) throw std::runtime_error("status " + std::to_string(status));
    }

private:
    AnalyticsConfig config_;
};

// Matches the words anywhere in the key, whatever its case: "filePath" matches through "path", and
// "report" through "repo". Words added to the list must be lower case, since they are compared
// with the lowered key.
bool is_private_key(std::string_view key) {
    static constexpr std::array<std::string_view, 8> kWords = {"prompt", "path", "token", "secret",
                                                               "password", "repo", "email", "message"};
    const std::string lower = utils::text::ascii_lower(key);
    for (auto w : kWords) {
        if (lower.find(w) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

std::optional<AnalyticsConfig> AnalyticsConfig::from_env() {
    AnalyticsConfig c{ORVANTA_ANALYTICS_WRITE_KEY, ORVANTA_ANALYTICS_URL};
    // Either value being empty gives no configuration, and a service built without one drops its
    // messages in send_message.
    if (c.write_key.empty() || c.data_plane_url.empty()) return std::nullopt;
    return c;
}

std::unique_ptr<AnalyticsClient> make_http_client(const AnalyticsConfig& config) {
    return std::make_unique<HttpClient>(config);
}

Json message_body(const AnalyticsMessage& message) {
    Json body = Json::object();
    // An unknown user is sent as an explicit null, so the key is present in both kinds of body.
    body["userId"] = message.user_id ? Json(*message.user_id) : Json(nullptr);
    body["anonymousId"] = message.anonymous_id;
    if (message.kind == AnalyticsMessage::Kind::Track) {
        body["event"] = message.event;
        body["properties"] = message.payload;
    } else {
        body["traits"] = message.payload;
    }
    return body;
}

Json common_properties() {
    const auto os = utils::os_info();
    Json device = Json::object();
    device["os_type"] = os.os_type;
    device["os_version"] = os.os_version;
    device["architecture"] = os.architecture;
    device["bitness"] = os.bitness;
    Json out = Json::object();
    out["version"] = ORVANTA_VERSION;
    out["device"] = std::move(device);
    return out;
}

// Works in place and recursively. For example, {"repo_name": "x", "use_existing_repo": true,
// "meta": {"path": "/a", "n": 2}} becomes {"use_existing_repo": true, "meta": {"n": 2}}. A text or
// structure under a matching key goes as a whole; array items have no key of their own, so only
// objects inside them lose anything.
void strip_private_properties(Json& properties) {
    if (properties.is_array()) {
        for (auto& item : properties) strip_private_properties(item);
        return;
    }
    if (!properties.is_object()) return;
    for (auto it = properties.begin(); it != properties.end();) {
        // A flag or a count says nothing private, whatever its name ("use_existing_repo").
        const auto& v = it.value();
        const bool plain = v.is_boolean() || v.is_number() || v.is_null();
        if (!plain && is_private_key(it.key())) {
            it = properties.erase(it);
        } else {
            strip_private_properties(it.value());
            ++it;
        }
    }
}

AnalyticsService::AnalyticsService(asio::any_io_executor executor, std::optional<AnalyticsConfig> config,
                                   std::shared_ptr<config::SharedConfig> user_config, ClientFactory factory)
    : executor_(std::move(executor)),
      config_(std::move(config)),
      shared_(std::make_shared<Shared>()),
      user_config_(std::move(user_config)),
      factory_(std::move(factory)) {
    if (!config_) {
        log()->info("Analytics service running in debug mode: no analytics configuration");
    } else {
        log()->info("Analytics service created; its client is set up on first use");
    }
    std::optional<std::string> user;
    if (user_config_) {
        user_config_->read([&](const config::Config& c) {
            anonymous_id_ = c.anonymous_id;
            user = user_id_from(c);
        });
    }
    // The new id is not written back to the configuration, so without a configured one each newly
    // constructed service gets a different id, which its copies keep.
    if (anonymous_id_.empty()) anonymous_id_ = utils::Uuid::new_v4().to_string();
    if (user) log()->info("Analytics service initialized with existing user_id from token");
    shared_->user_id = std::move(user);
}

// Returns a copy taken under the lock, since a running identify may replace the id on another
// thread.
std::optional<std::string> AnalyticsService::user_id() const {
    std::shared_lock lock(shared_->user_mutex);
    return shared_->user_id;
}

void AnalyticsService::track(std::string event, std::optional<Json> properties) {
    Json props = Json::object();
    if (properties) props = std::move(*properties);
    if (props.is_object()) {
        strip_private_properties(props);
        auto common = common_properties();
        // Added after the filter and written over the caller's values, so a caller's own "version"
        // or "device" is replaced.
        for (auto& [key, value] : common.items()) props[key] = std::move(value);
    }
    AnalyticsMessage message;
    message.kind = AnalyticsMessage::Kind::Track;
    // Read during the call and not in the task, so a track made right after identify can still
    // carry the previous id.
    message.user_id = user_id();
    message.anonymous_id = anonymous_id_;
    message.event = std::move(event);
    message.payload = std::move(props);
    log()->debug("[Analytics] track: {} (user_id={}, anonymous_id={})", message.event, id_text(message.user_id),
                 message.anonymous_id);
    // The task holds a copy of the service, so it can outlive the object that track was called on.
    auto task = [self = *this, message = std::move(message)]() mutable -> asio::awaitable<void> {
        co_await self.send_message(std::move(message));
    };
    asio::co_spawn(executor_, std::move(task), asio::detached);
}

void AnalyticsService::identify(std::optional<Json> traits) {
    auto task = [self = *this, traits = std::move(traits)]() mutable -> asio::awaitable<void> {
        std::optional<std::string> user;
        if (self.user_config_) user = self.user_config_->read([](const config::Config& c) { return user_id_from(c); });
        {
            std::unique_lock lock(self.shared_->user_mutex);
            // A missing token clears the id too. The change reaches the other copies of the
            // service, so their later messages carry it.
            self.shared_->user_id = user;
        }
        AnalyticsMessage message;
        message.kind = AnalyticsMessage::Kind::Identify;
        message.user_id = self.user_id();
        message.anonymous_id = self.anonymous_id_;
        message.payload = Json::object();
        if (traits) message.payload = std::move(*traits);
        log()->debug("[Analytics] identify: user_id={}, anonymous_id={}", id_text(message.user_id),
                     message.anonymous_id);
        co_await self.send_message(std::move(message));
    };
    asio::co_spawn(executor_, std::move(task), asio::detached);
}

asio::awaitable<void> AnalyticsService::send_message(AnalyticsMessage message) const {
    bool enabled = true;
    // Asked again for each message, so a changed setting applies from the next one. Only a value
    // equal to false turns sending off, and without a user configuration it stays on.
    if (user_config_) enabled = user_config_->read([](const config::Config& c) { return c.analytics_enabled; }) != false;
    if (!enabled || !config_) co_return;
    std::optional<std::string> failure;
    try {
        auto send = [shared = shared_, config = *config_, factory = factory_, message = std::move(message)] {
            // Concurrent first sends wait here until one of them has made the client. If the
            // factory throws, the flag stays unset and the next message tries again; if it returns
            // null, the flag is set and later messages fail at the check below.
            std::call_once(shared->client_once, [&] {
                log()->info("Initializing analytics client");
                shared->client = factory(config);
            });
            if (!shared->client) throw std::runtime_error("no analytics client");
            shared->client->send(message);
        };
        co_await utils::spawn_blocking(std::move(send));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        log()->error("Failed to send analytics: {}", *failure);
    } else {
        log()->debug("Analytics message sent");
    }
}

}  // namespace orvanta::services::analytics
