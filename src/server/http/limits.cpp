#include "server/http/limits.hpp"

#include <sys/resource.h>

#include <climits>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "utils/log.hpp"

namespace orvanta::server::http {

DescriptorLimit raise_descriptor_limit() {
    auto log = utils::logger("server::http::limits");
    DescriptorLimit out;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        out.failure = std::strerror(errno);
        log->warn("Failed to read the open-file limit: {}", out.failure);
        return out;
    }
    out.before = out.after = limit.rlim_cur;
    out.hard = limit.rlim_max;
    rlim_t target = limit.rlim_max;
#ifdef __APPLE__
    // macOS refuses a soft limit above OPEN_MAX, even under an unlimited hard one.
    target = std::min<rlim_t>(target, OPEN_MAX);
#endif
    if (limit.rlim_cur < target) {
        rlimit raised = limit;
        raised.rlim_cur = target;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            out.after = raised.rlim_cur;
        } else {
            out.failure = std::strerror(errno);
        }
    }
    if (!out.failure.empty()) {
        log->warn("Failed to raise the open-file limit from {} to {}: {}", out.before, target, out.failure);
    } else if (out.after != out.before) {
        log->info("Open-file limit raised from {} to {}", out.before, out.after);
    } else {
        log->info("Open-file limit is {}", out.after);
    }
    return out;
}

std::uint64_t descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1024;
    return limit.rlim_cur;
}

std::size_t connection_limit_for(std::uint64_t descriptors) {
    // Half is kept back, at least 64 and at most 1024 descriptors: enough for
    // the database pool, running agents with their pipes, git and logs.
    const std::uint64_t reserve = std::clamp<std::uint64_t>(descriptors / 2, 64, 1024);
    if (descriptors <= reserve + 16) return 16;
    return static_cast<std::size_t>(descriptors - reserve);
}

}  // namespace orvanta::server::http
