#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "utils/log.hpp"

namespace orvanta::server {

/// A breadcrumb or report as the error reporter keeps it.
struct ReportEvent {
    std::string level;
    std::string target;
    std::string message;
};

/// Collects error reports and breadcrumbs from the log. It sends a report only
/// when a reporting address is configured (`error_reporting_dsn`, empty by
/// default); otherwise it keeps the last reports in memory and sends nothing.
class ErrorReporter final : public utils::LogForwarder, public std::enable_shared_from_this<ErrorReporter> {
public:
    static constexpr std::size_t kMaxBreadcrumbs = 100;
    static constexpr std::size_t kMaxKeptReports = 50;

    explicit ErrorReporter(std::string dsn);
    ~ErrorReporter() override;

    /// Whether reports leave the process.
    bool active() const { return !dsn_.empty(); }

    void set_tag(const std::string& key, const std::string& value);
    void remove_tag(const std::string& key);
    void set_user_id(const std::string& id);

    void forward(spdlog::level::level_enum level, std::string_view target, std::string_view message) override;

    /// The reports built so far (the newest last), each with its breadcrumbs.
    std::vector<std::string> kept_reports() const;
    std::map<std::string, std::string> tags() const;

    /// Waits up to two seconds for reports still being delivered.
    void flush();

private:
    void send(std::string body);

    const std::string dsn_;
    mutable std::mutex mutex_;
    std::deque<ReportEvent> breadcrumbs_;
    std::deque<std::string> reports_;
    std::map<std::string, std::string> tags_;
    std::string user_id_;
    std::size_t in_flight_ = 0;
    std::condition_variable idle_;
};

/// The address error reports go to: ORVANTA_ERROR_REPORTING_DSN when it is set (an
/// empty value sends nothing), else the build's; empty means nothing is sent.
std::string error_reporting_dsn();

/// Sets up logging and error reporting from the environment (the log-level
/// variable ORVANTA_LOG_LEVEL, NO_COLOR). Returns nothing and prints
/// "Failed to create tracing filter" when the level is not accepted.
std::shared_ptr<ErrorReporter> init_error_reporting_and_logging();

}  // namespace orvanta::server
