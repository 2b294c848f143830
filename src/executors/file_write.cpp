/*
 * Replaces, flushes and sets aside files. write_atomically works through a temporary file; after
 * Flush::Later the caller completes the work with flush_file, which resolves links the same way
 * and so reaches the same file. The three aside functions share place_aside: it proposes names,
 * and each of them supplies the step that claims one and reports a taken name as false.
 */
#include "executors/file_write.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "utils/datetime.hpp"
#include "utils/file_replace.hpp"
#include "utils/unique_fd.hpp"

namespace orvanta::executors::files {
namespace {

namespace fs = std::filesystem;

// Reads errno when called, so a caller must put the wanted code back first if another call may
// have changed it.
[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::system_category(), what);
}

// A user who keeps the file elsewhere through a link (dotfiles) keeps the link.
fs::path link_target(const fs::path& link_or_file) {
    std::error_code ec;
    if (fs::is_symlink(link_or_file, ec)) {
        // canonical follows a whole chain of links and needs the target to exist; for a dangling
        // link it fails, and the path is used as given.
        fs::path target = fs::canonical(link_or_file, ec);
        if (!ec) return target;
    }
    return link_or_file;
}

// A new name is a change to the folder, so the folder is flushed for the name to survive a crash.
// Errors are ignored here. A bare "a.json" has no parent and means the current folder.
void flush_folder_of(const fs::path& path) {
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const utils::UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd) ::fsync(dfd.get());
}

}  // namespace

void write_atomically(const fs::path& link_or_file, std::string_view bytes, unsigned new_mode, bool force_mode,
                      Flush flush) {
    const fs::path path = link_target(link_or_file);
    mode_t mode = static_cast<mode_t>(new_mode);
    struct stat st {};
    // Only the permission bits are kept: a st_mode of 0100600 gives 0600. If stat fails, as for a
    // new file, new_mode stands.
    if (!force_mode && ::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;

    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    utils::UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dfd) fail("cannot create a file in " + dir.string());
    const auto sync = flush == Flush::Now ? utils::files::Sync::Now : utils::files::Sync::Later;
    const auto replaced = utils::files::replace_in_folder(
        dfd.get(), path.filename().string(), mode, sync, [bytes](int fd) { return utils::files::write_all(fd, bytes); });
    dfd.reset();
    if (replaced.error == 0) return;
    errno = replaced.error;
    if (std::string_view(replaced.step) == "replace") fail("cannot replace " + path.string());
    fail("cannot " + std::string(replaced.step) + " " + (dir / replaced.temp_name).string());
}

void flush_file(const fs::path& link_or_file) {
    const fs::path path = link_target(link_or_file);
    // The link is resolved already, so O_NOFOLLOW makes the open fail if a link still stands at
    // this path.
    utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) fail("cannot open " + path.string());
    if (::fsync(fd.get()) != 0) fail("cannot flush " + path.string());
    fd.reset();
    flush_folder_of(path);
}

namespace {

// Runs `place` with fresh names beside `path` ("<name>.<reason>-<seconds>[-n]") until
// one is free: `place` returns false when its target exists already.
template <class Place>
fs::path place_aside(const fs::path& path, std::string_view reason, Place place) {
    // Read once, so the tries share one stem: for reason "bad" at second 1700000000, a.json gives
    // a.json.bad-1700000000, then the same with -1, up to -999.
    const auto secs = utils::DateTime::now().unix_seconds();
    const std::string stem = path.filename().string() + "." + std::string(reason) + "-" + std::to_string(secs);
    for (int n = 0; n < 1000; ++n) {
        fs::path target = path.parent_path() / (n == 0 ? stem : stem + "-" + std::to_string(n));
        if (place(target)) return target;
    }
    throw std::system_error(std::make_error_code(std::errc::file_exists), "no free name beside " + path.string());
}

}  // namespace

fs::path keep_aside(const fs::path& path, std::string_view reason) {
    return place_aside(path, reason, [&](const fs::path& target) {
        std::error_code ec;
        // With copy_options::none an existing target is an error and is not overwritten; that
        // error alone leads to the next name.
        if (fs::copy_file(path, target, fs::copy_options::none, ec)) return true;
        if (ec != std::errc::file_exists) throw std::system_error(ec, "cannot copy " + path.string());
        return false;
    });
}

fs::path keep_bytes_aside(const fs::path& path, std::string_view reason, std::string_view bytes, unsigned mode) {
    return place_aside(path, reason, [&](const fs::path& target) {
        utils::UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
        if (!fd) {
            if (errno == EEXIST) return false;
            fail("cannot create " + target.string());
        }
        // From here on the file is this call's own, so a failure unlinks it instead of leaving a
        // partial copy.
        auto abandon = [&](const std::string& what) {
            fd.reset();
            const int saved = errno;
            ::unlink(target.c_str());
            errno = saved;
            fail(what);
        };
        // open cuts the mode by the umask, so 0666 under umask 022 becomes 0644; fchmod sets the
        // full mode.
        if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) abandon("cannot set the mode of " + target.string());
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                abandon("cannot write " + target.string());
            }
            // write may take fewer bytes than asked: if it takes 4 of 10, the next turn writes 6
            // from offset 4.
            done += static_cast<std::size_t>(n);
        }
        if (::fsync(fd.get()) != 0) abandon("cannot flush " + target.string());
        if (fd.close() != 0) {
            const int saved = errno;
            ::unlink(target.c_str());
            errno = saved;
            fail("cannot close " + target.string());
        }
        return true;
    });
}

fs::path move_aside(const fs::path& path, std::string_view reason) {
    return place_aside(path, reason, [&](const fs::path& target) {
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
        if (errno == EEXIST) return false;
        // These two codes mean that the flag is not supported, so only they lead on to the plain
        // rename.
        if (errno != EINVAL && errno != ENOSYS) fail("cannot move " + path.string());
        // A file system without the no-replace rename: look first.
        struct stat st {};
        // lstat does not follow links, so a dangling link also counts as a taken name.
        if (::lstat(target.c_str(), &st) == 0) return false;
        if (::rename(path.c_str(), target.c_str()) != 0) fail("cannot move " + path.string());
        return true;
    });
}

}  // namespace orvanta::executors::files
