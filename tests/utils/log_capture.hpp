#pragma once

// Collects the log events the code under test emits.

#include <mutex>
#include <string>
#include <vector>

#include "utils/log.hpp"

namespace orvanta::testing {

class LogCapture : public utils::LogForwarder {
public:
    struct Event {
        spdlog::level::level_enum level;
        std::string target;
        std::string message;
    };

    /// Installs a fresh capture; `level` is the level of the system's own targets.
    static std::shared_ptr<LogCapture> install(spdlog::level::level_enum level = spdlog::level::debug) {
        utils::init_logging(level, false);
        auto c = std::make_shared<LogCapture>();
        utils::set_log_forwarder(c);
        return c;
    }
    ~LogCapture() override = default;

    void forward(spdlog::level::level_enum level, std::string_view target, std::string_view message) override {
        std::lock_guard lock(mu_);
        events_.push_back({level, std::string(target), std::string(message)});
    }

    std::vector<Event> events() const {
        std::lock_guard lock(mu_);
        return events_;
    }

    /// Messages at `level` that contain `needle`.
    std::vector<std::string> find(spdlog::level::level_enum level, std::string_view needle) const {
        std::vector<std::string> out;
        for (const auto& e : events()) {
            if (e.level == level && e.message.find(needle) != std::string::npos) out.push_back(e.message);
        }
        return out;
    }

private:
    mutable std::mutex mu_;
    std::vector<Event> events_;
};

/// Removes the capture at the end of a scope; one at trace level puts the level back
/// to debug, so that later tests do not print their trace lines.
struct LogCaptureGuard {
    explicit LogCaptureGuard(spdlog::level::level_enum level = spdlog::level::debug)
        : capture(LogCapture::install(level)), level_(level) {}
    ~LogCaptureGuard() {
        utils::set_log_forwarder(nullptr);
        if (level_ < spdlog::level::debug) utils::init_logging(spdlog::level::debug, false);
    }
    LogCaptureGuard(const LogCaptureGuard&) = delete;
    LogCaptureGuard& operator=(const LogCaptureGuard&) = delete;

    std::shared_ptr<LogCapture> capture;

private:
    spdlog::level::level_enum level_;
};

}  // namespace orvanta::testing
