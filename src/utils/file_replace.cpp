#include "utils/file_replace.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string_view>

#include "utils/unique_fd.hpp"

namespace orvanta::utils::files {

bool write_all(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

Replaced replace_in_folder(int dir_fd, const std::string& name, unsigned mode, Sync sync,
                           const std::function<bool(int)>& fill) {
    Replaced out;
    // The process id and a random part keep writers of one name apart, also across
    // processes; the name stays within the file system's limit for one name.
    std::random_device rd;
    out.temp_name = "." + name.substr(0, 180) + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(rd());
    const auto bits = static_cast<mode_t>(mode);
    UniqueFd fd(::openat(dir_fd, out.temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, bits));
    if (!fd) {
        out.error = errno;
        out.step = "create";
        return out;
    }
    auto abandon = [&](const char* step) {
        out.error = errno;
        out.step = step;
        fd.reset();
        ::unlinkat(dir_fd, out.temp_name.c_str(), 0);
        return out;
    };
    // openat() applied the umask; the file gets the intended bits.
    if (::fchmod(fd.get(), bits) != 0) return abandon("set the mode of");
    if (!fill(fd.get())) return abandon("write");
    if (sync == Sync::Now && ::fsync(fd.get()) != 0) return abandon("flush");
    if (::fstat(fd.get(), &out.written) != 0) return abandon("write");
    if (fd.close() != 0) return abandon("close");
    // Within the one folder: whatever was swapped in at the name is replaced as an
    // entry, never followed.
    if (::renameat(dir_fd, out.temp_name.c_str(), dir_fd, name.c_str()) != 0) return abandon("replace");
    // The rename itself reaches the disk with the folder's entry.
    if (sync == Sync::Now) ::fsync(dir_fd);
    return out;
}

}  // namespace orvanta::utils::files
