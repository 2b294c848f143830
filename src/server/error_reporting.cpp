/*
 * Turns log lines into error reports: lines below error level collect as breadcrumbs, and an error
 * line bundles them with the tags and user id into a JSON event. The last events stay in memory,
 * and with a reporting address each is also handed to the blocking pool for posting. One mutex
 * guards the shared state, while in_flight_ and idle_ let flush wait for deliveries.
 * init_error_reporting_and_logging builds the reporter and registers it as the log forwarder.
 */
#include "server/error_reporting.hpp"

#include <chrono>
#include <cstdlib>
#include <iostream>

#include <boost/asio/post.hpp>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "services/curl_socket.hpp"
#include "utils/blocking.hpp"

// Where error reports go; a setting of the build, empty unless it is given one.
#ifndef ORVANTA_ERROR_REPORTING_DSN
#define ORVANTA_ERROR_REPORTING_DSN ""
#endif

namespace orvanta::server {
namespace {

const char* level_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::err:
        case spdlog::level::critical: return "error";
        case spdlog::level::warn: return "warning";
        case spdlog::level::info: return "info";
        case spdlog::level::debug: return "debug";
        default: return "trace";
    }
}

}  // namespace

ErrorReporter::ErrorReporter(std::string dsn) : dsn_(std::move(dsn)) {}

ErrorReporter::~ErrorReporter() { flush(); }

void ErrorReporter::set_tag(const std::string& key, const std::string& value) {
    std::lock_guard lock(mutex_);
    tags_[key] = value;
}

void ErrorReporter::remove_tag(const std::string& key) {
    std::lock_guard lock(mutex_);
    tags_.erase(key);
}

void ErrorReporter::set_user_id(const std::string& id) {
    std::lock_guard lock(mutex_);
    user_id_ = id;
}

std::map<std::string, std::string> ErrorReporter::tags() const {
    std::lock_guard lock(mutex_);
    return tags_;
}

std::vector<std::string> ErrorReporter::kept_reports() const {
    std::lock_guard lock(mutex_);
    return {reports_.begin(), reports_.end()};
}

void ErrorReporter::forward(spdlog::level::level_enum level, std::string_view target, std::string_view message) {
    // The off level ranks above err in spdlog, so without this check it would be taken for a
    // report.
    if (level == spdlog::level::trace || level == spdlog::level::off) return;
    std::string body;
    {
        std::lock_guard lock(mutex_);
        if (level < spdlog::level::err) {
            breadcrumbs_.push_back({level_name(level), std::string(target), std::string(message)});
            while (breadcrumbs_.size() > kMaxBreadcrumbs) breadcrumbs_.pop_front();
            return;
        }
        nlohmann::ordered_json event;
        event["level"] = "error";
        event["release"] = ORVANTA_VERSION;
        event["environment"] = "production";
        event["logger"] = std::string(target);
        event["message"] = std::string(message);
        event["tags"] = tags_;
        if (!user_id_.empty()) event["user"] = {{"id", user_id_}};
        auto crumbs = nlohmann::ordered_json::array();
        for (const auto& b : breadcrumbs_) crumbs.push_back({{"level", b.level}, {"category", b.target}, {"message", b.message}});
        event["breadcrumbs"] = std::move(crumbs);
        // Each report carries only the breadcrumbs logged since the one before it: after info,
        // warn, error, error, the first report has two and the second none.
        breadcrumbs_.clear();
        // Log text may hold bytes that are not UTF-8; the replace handler substitutes them where
        // dump would otherwise throw.
        body = event.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        reports_.push_back(body);
        while (reports_.size() > kMaxKeptReports) reports_.pop_front();
        if (!active()) return;
        // Counted under the lock and before the post, so that flush cannot see zero while a report
        // is on its way to the pool.
        ++in_flight_;
    }
    send(std::move(body));
}

// Holding self keeps the reporter, and with it dsn_ and the mutex, alive until the delivery ends;
// shared_from_this needs a shared_ptr owner and throws std::bad_weak_ptr without one.
void ErrorReporter::send(std::string body) {
    // Delivery must never block the thread that logged; the blocking pool posts the
    // report with a short deadline.
    boost::asio::post(utils::blocking_pool(), [self = shared_from_this(), body = std::move(body)] {
        if (CURL* curl = curl_easy_init()) {
            curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
            curl_easy_setopt(curl, CURLOPT_URL, self->dsn_.c_str());
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
            // curl keeps only the pointer, so body has to outlive curl_easy_perform; the lambda's
            // capture sees to that.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
            curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
            curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
            services::open_sockets_close_on_exec(curl);
            curl_easy_perform(curl);
            curl_slist_free_all(headers);
            curl_easy_cleanup(curl);
        }
        // Reached even when curl gave no handle; otherwise the count would never fall and flush
        // would wait its full two seconds.
        std::lock_guard lock(self->mutex_);
        --self->in_flight_;
        self->idle_.notify_all();
    });
}

void ErrorReporter::flush() {
    std::unique_lock lock(mutex_);
    idle_.wait_for(lock, std::chrono::seconds(2), [this] { return in_flight_ == 0; });
}

std::string error_reporting_dsn() {
    // Set, even to nothing, the environment has the last word over the build.
    if (const char* dsn = std::getenv("ORVANTA_ERROR_REPORTING_DSN")) return dsn;
    return ORVANTA_ERROR_REPORTING_DSN;
}

std::shared_ptr<ErrorReporter> init_error_reporting_and_logging() {
    auto reporter = std::make_shared<ErrorReporter>(error_reporting_dsn());
    reporter->set_tag("source", "backend");

    const char* level_text = std::getenv("ORVANTA_LOG_LEVEL");
    auto level = utils::parse_log_level(level_text ? level_text : "info");
    // Leaving here, before init_logging, means that neither logging nor the forwarder is set up.
    if (!level) {
        std::cerr << "Failed to create tracing filter: invalid log level " << std::quoted(level_text ? level_text : "") << "\n";
        return nullptr;
    }
    const char* no_color = std::getenv("NO_COLOR");
    // An empty NO_COLOR counts as unset and passes true; a value such as "1" passes false.
    utils::init_logging(*level, no_color == nullptr || *no_color == '\0');
    utils::set_log_forwarder(reporter);
    return reporter;
}

}  // namespace orvanta::server
