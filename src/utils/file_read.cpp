#include "utils/file_read.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "utils/text.hpp"
#include "utils/unique_fd.hpp"

namespace orvanta::utils::files {
namespace {

namespace fs = std::filesystem;

std::string shown(const fs::path& p) { return text::from_utf8_lossy(p.native()); }

[[noreturn]] void fail(int err, const fs::path& path, const char* what) {
    throw std::system_error(err, std::generic_category(), fmt::format("cannot {} {}", what, shown(path)));
}

}  // namespace

std::string read_regular_file(const fs::path& path, const ReadOptions& options) {
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (!options.follow_links) flags |= O_NOFOLLOW;
    UniqueFd fd{::open(path.c_str(), flags)};
    if (fd.get() < 0) fail(errno, path, "open");
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) fail(errno, path, "inspect");
    if (!S_ISREG(st.st_mode)) {
        const auto code = S_ISDIR(st.st_mode) ? std::make_error_code(std::errc::is_a_directory)
                                              : std::make_error_code(std::errc::invalid_argument);
        throw NotRegularFile(code, fmt::format("{} is not a regular file", shown(path)));
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (options.max_bytes && size > *options.max_bytes)
        throw FileTooLarge(size, fmt::format("{} holds {} bytes, more than {}", shown(path), size, *options.max_bytes));
    // Regular files never block; reads go on in the ordinary mode.
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);

    std::string out;
    out.reserve(static_cast<std::size_t>(size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno, path, "read");
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        // The file may grow while it is read.
        if (options.max_bytes && out.size() > *options.max_bytes)
            throw FileTooLarge(out.size(), fmt::format("{} grew past {} bytes", shown(path), *options.max_bytes));
    }
    return out;
}

std::optional<std::string> read_regular_file_if_exists(const fs::path& path, const ReadOptions& options) {
    try {
        return read_regular_file(path, options);
    } catch (const std::system_error& e) {
        if (e.code() == std::errc::no_such_file_or_directory) return std::nullopt;
        throw;
    }
}

}  // namespace orvanta::utils::files
