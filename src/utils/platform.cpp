#include "utils/platform.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "utils/env.hpp"
#include "utils/log.hpp"

namespace orvanta::utils {

bool is_wsl2() {
    static const bool answer = [] {
        auto log = logger("utils");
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

}  // namespace orvanta::utils
