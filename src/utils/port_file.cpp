#include "utils/port_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/std.h>

#include "utils/blocking.hpp"
#include "utils/file_read.hpp"
#include "utils/log.hpp"
#include "utils/path.hpp"
#include "utils/unique_fd.hpp"

namespace orvanta::utils::port_file {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

fs::path app_temp_dir(std::string_view app_name) {
    // The same temporary directory as every other folder of ours, whatever TMP says.
    fs::path dir = path::system_temp_dir() / std::string(app_name);
    std::error_code ec;
    path::ensure_private_folder(dir, ec);
    if (ec) throw std::system_error(ec, fmt::format("cannot create {}", dir.string()));
    return dir;
}

std::optional<std::uint16_t> parse_port_text(std::string_view text) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

fs::path write_port_file_sync(std::uint16_t port) {
    fs::path dir = app_temp_dir("orvanta");
    fs::path file = dir / "orvanta.port";
    logger("utils::port_file")->debug("Writing port {} to {:?}", port, file.string());
    UniqueFd fd{::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644)};
    if (fd.get() < 0) throw_errno(fmt::format("cannot open {}", file.string()));
    const std::string digits = std::to_string(port);
    std::size_t written = 0;
    while (written < digits.size()) {
        ssize_t n = ::write(fd.get(), digits.data() + written, digits.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(fmt::format("cannot write {}", file.string()));
        }
        written += static_cast<std::size_t>(n);
    }
    return file;
}

std::uint16_t read_port_file_sync(std::string_view app_name) {
    fs::path dir = app_temp_dir(app_name);
    fs::path file = dir / (std::string(app_name) + ".port");
    logger("utils::port_file")->debug("Reading port from {:?}", file.string());
    std::string text;
    try {
        text = files::read_regular_file(file, {.follow_links = false, .max_bytes = 64});
    } catch (const files::FileTooLarge&) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                fmt::format("invalid port in {}: the file is too long", file.string()));
    }
    auto port = parse_port_text(text);
    if (!port) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                fmt::format("invalid port in {}: {:?}", file.string(), text));
    }
    return *port;
}

boost::asio::awaitable<fs::path> write_port_file(std::uint16_t port) {
    // The closure is named: a temporary one inside co_await is destroyed twice by GCC 12.
    auto write = [port] { return write_port_file_sync(port); };
    co_return co_await spawn_blocking(std::move(write));
}

boost::asio::awaitable<std::uint16_t> read_port_file(std::string_view app_name) {
    // The closure is named: a temporary one inside co_await is destroyed twice by GCC 12.
    auto read = [name = std::string(app_name)] { return read_port_file_sync(name); };
    co_return co_await spawn_blocking(std::move(read));
}

}  // namespace orvanta::utils::port_file
