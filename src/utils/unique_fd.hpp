#pragma once

#include <cerrno>
#include <unistd.h>

#include <utility>

namespace orvanta::utils {

/// An open file descriptor, closed by its owner on every way out of its scope.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    /// Closes the descriptor held, if any, and holds `fd` instead. `errno` is kept,
    /// so a way out that reports a failure still reports its own.
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            const int saved = errno;
            ::close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }
    /// Closes the descriptor now, for a caller to whom the close's outcome matters
    /// (a written file's last error may come only here): 0, or -1 with `errno` set.
    /// Nothing is held afterwards, whatever the outcome.
    int close() {
        if (fd_ < 0) return 0;
        return ::close(std::exchange(fd_, -1));
    }
    /// Gives the descriptor up to a new owner.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

}  // namespace orvanta::utils
