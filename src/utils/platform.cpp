#include "utils/platform.hpp"

#include <sys/utsname.h>

#include <cctype>
#include <optional>
#include <string_view>

#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "utils/env.hpp"
#include "utils/log.hpp"

namespace orvanta::utils {

bool is_wsl2() {
    static const bool answer = [] {
        auto log = logger("utils::platform");
        if (env::get("WSL_DISTRO_NAME") || env::get("WSLENV")) {
            log->debug("WSL2 detected via environment variables");
            return true;
        }
        std::ifstream in("/proc/version");
        if (in) {
            std::stringstream ss;
            ss << in.rdbuf();
            const std::string text = ss.str();
            if (text.find("WSL2") != std::string::npos || text.find("microsoft") != std::string::npos) {
                log->debug("WSL2 detected via /proc/version");
                return true;
            }
        }
        log->debug("WSL2 not detected");
        return false;
    }();
    return answer;
}

namespace {

std::string text_or(const char* value, std::string_view fallback) {
    if (value == nullptr || *value == '\0') return std::string(fallback);
    return value;
}

// The leading dotted numbers of a release text ("6.1.0-18-amd64" -> "6.1.0").
std::string dotted_version(std::string_view release) {
    std::size_t end = 0;
    while (end < release.size() &&
           (std::isdigit(static_cast<unsigned char>(release[end])) || (end > 0 && release[end] == '.'))) {
        ++end;
    }
    while (end > 0 && release[end - 1] == '.') --end;
    if (end == 0) return "Unknown";
    return std::string(release.substr(0, end));
}

#if defined(__APPLE__)
std::optional<std::string> macos_product_version() {
    char buf[64] = {};
    std::size_t size = sizeof buf;
    if (::sysctlbyname("kern.osproductversion", buf, &size, nullptr, 0) != 0 || size == 0) return std::nullopt;
    return std::string(buf);
}
#endif

}  // namespace

OsInfo os_info() {
    OsInfo info;
    struct utsname name {};
    const bool known = ::uname(&name) == 0;
#if defined(__APPLE__)
    info.os_type = "Mac OS";
    if (auto v = macos_product_version()) {
        info.os_version = dotted_version(*v);
    } else {
        info.os_version = known ? dotted_version(name.release) : "Unknown";
    }
#else
    info.os_type = known ? text_or(name.sysname, "Unknown") : "Unknown";
    info.os_version = known ? dotted_version(name.release) : "Unknown";
#endif
    info.architecture = known ? text_or(name.machine, "unknown") : "unknown";
    if constexpr (sizeof(void*) == 8) {
        info.bitness = "64-bit";
    } else if constexpr (sizeof(void*) == 4) {
        info.bitness = "32-bit";
    } else {
        info.bitness = "unknown bitness";
    }
    return info;
}

}  // namespace orvanta::utils
