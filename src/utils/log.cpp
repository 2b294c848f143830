/*
 * Hands out one spdlog logger per target name and keeps them in a process-wide table, so that
 * settings applied later reach loggers callers already hold. An event that passes its logger's
 * level goes to the standard output sink and to a forwarding sink, which hands it to the installed
 * LogForwarder. One mutex guards the table, the sinks and the level; the forwarder has its own, so
 * it can be exchanged without touching the loggers.
 */
#include "utils/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <unordered_map>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "utils/text.hpp"

namespace orvanta::utils {
namespace {

class ForwardingSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    void set(std::shared_ptr<LogForwarder> f) {
        std::lock_guard lock(forwarder_mutex_);
        forwarder_ = std::move(f);
    }

protected:
    // base_sink calls this with its own mutex held, so forward runs for one event at a time and
    // must not log an emitted event itself.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // Copied under the lock and called outside it: set never waits for a slow forward, and the
        // copy keeps a replaced forwarder alive until its call ends.
        std::shared_ptr<LogForwarder> f;
        {
            std::lock_guard lock(forwarder_mutex_);
            f = forwarder_;
        }
        if (f) {
            f->forward(msg.level, std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                       std::string_view(msg.payload.data(), msg.payload.size()));
        }
    }
    void flush_() override {}

private:
    std::mutex forwarder_mutex_;
    std::shared_ptr<LogForwarder> forwarder_;
};

struct LogState {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
    std::vector<spdlog::sink_ptr> sinks;
    std::shared_ptr<ForwardingSink> forwarding = std::make_shared<ForwardingSink>();
    spdlog::level::level_enum own_level = spdlog::level::info;
    bool initialised = false;
};

// Never destroyed: a thread may log while the process ends.
LogState& state() {
    static LogState& s = *new LogState;
    return s;
}

bool is_own_target(std::string_view target) {
    for (auto root : kLogRoots) {
        if (target == root) return true;
        // "services::git" passes: 13 characters exceed 8 + 2 and "::" follows the root. A bare
        // "services::" does not.
        if (target.size() > root.size() + 2 && target.substr(0, root.size()) == root &&
            target.substr(root.size(), 2) == "::") {
            return true;
        }
    }
    return false;
}

void configure(spdlog::logger& l, const LogState& s) {
    l.sinks() = s.sinks;
    l.sinks().push_back(s.forwarding);
    l.set_level(is_own_target(l.name()) ? s.own_level : spdlog::level::warn);
    // Must follow the sink assignment: set_pattern gives formatters to the sinks the logger holds
    // at that moment.
    l.set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v", spdlog::pattern_time_type::utc);
    l.flush_on(spdlog::level::warn);
}

void ensure_default_sinks(LogState& s) {
    // True only for loggers requested before init_logging, which replaces this sink.
    if (s.sinks.empty()) {
        s.sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    }
}

}  // namespace

std::optional<spdlog::level::level_enum> parse_log_level(std::string_view text) {
    const std::string lower = utils::text::ascii_lower(text);
    if (lower == "error") return spdlog::level::err;
    if (lower == "warn" || lower == "warning") return spdlog::level::warn;
    if (lower == "info") return spdlog::level::info;
    if (lower == "debug") return spdlog::level::debug;
    if (lower == "trace") return spdlog::level::trace;
    if (lower == "off") return spdlog::level::off;
    return std::nullopt;
}

void init_logging(spdlog::level::level_enum own_level, bool colour) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.sinks.clear();
    if (colour) {
        s.sinks.push_back(std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::always));
    } else {
        s.sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    }
    s.own_level = own_level;
    s.initialised = true;
    // Existing loggers are changed in place, so pointers handed out earlier stay valid.
    for (auto& [name, l] : s.loggers) configure(*l, s);
}

void set_log_forwarder(std::shared_ptr<LogForwarder> forwarder) {
    state().forwarding->set(std::move(forwarder));
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.loggers.find(std::string(target));
    if (it != s.loggers.end()) return it->second;
    ensure_default_sinks(s);
    auto l = std::make_shared<spdlog::logger>(std::string(target));
    configure(*l, s);
    s.loggers.emplace(std::string(target), l);
    return l;
}

void exit_flushing_logs(int status) {
    {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        for (auto& [name, l] : s.loggers) l->flush();
    }
    // std::_Exit runs no exit handlers and may leave stdio buffers unwritten, so buffered text is
    // pushed out first.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace orvanta::utils
