#include "utils/temp_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "utils/path.hpp"

namespace orvanta::utils {

PrivateTempDir::PrivateTempDir(std::string_view prefix) {
    std::string templ = (path::system_temp_dir() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(templ.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "cannot create a folder in " +
                                                                    path::system_temp_dir().string());
    }
    path_ = templ;
}

PrivateTempDir::~PrivateTempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace orvanta::utils
