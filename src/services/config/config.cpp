/*
 * Loads the configuration file, falls back to defaults when it cannot be used, and saves it by
 * atomic replacement. At start-up initialize_config() loads, adjusts the value in memory, keeps an
 * unusable file aside, writes, and hands the result over as a SharedConfig. That first write is
 * not flushed, so flush_start_save() has to follow it. System errors from the file helpers become
 * ConfigError, except while loading, where they become a ConfigFileState.
 */
#include "services/config/config.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "executors/file_write.hpp"
#include "utils/file_read.hpp"
#include "utils/json/writer.hpp"
#include "utils/log.hpp"

namespace orvanta::services::config {

namespace json = utils::json;
namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() {
    return utils::logger("services::config");
}

// For ENOENT on Linux this gives "No such file or directory (os error 2)".
std::string os_error_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

[[noreturn]] void throw_os_error(int err) {
    throw ConfigError::io(os_error_text(err));
}

/// Reads the whole file; the errno of the failure otherwise. Anything but a regular
/// file (a FIFO would block the start for ever) counts as unreadable.
std::optional<std::string> read_whole_file(const fs::path& path, int& err) {
    try {
        return utils::files::read_regular_file(path);
    } catch (const std::system_error& e) {
        // err is written on failure alone, so the caller's initial 0 means that the read itself
        // worked.
        err = e.code().value();
        return std::nullopt;
    }
}

/// Writes `bytes` owner-only over `path` (through a link to its target), atomically.
void write_file_atomically(const fs::path& link_or_file, std::string_view bytes,
                           executors::files::Flush flush = executors::files::Flush::Now) {
    try {
        executors::files::write_atomically(link_or_file, bytes, S_IRUSR | S_IWUSR, true, flush);
    } catch (const std::system_error& e) {
        throw_os_error(e.code().value());
    }
}

std::string config_text(const Config& config) {
    try {
        return json::to_pretty(json::to_json(config));
    } catch (const std::exception& e) {
        throw ConfigError::json(e.what());
    }
}

}  // namespace

LoadedConfig load_config_file(const fs::path& path) {
    int err = 0;
    std::optional<std::string> text = read_whole_file(path, err);
    if (!text || !json::is_valid_utf8(*text)) {
        log()->info("No config file found, creating one");
        LoadedConfig loaded{Config::defaults(), ConfigFileState::Absent, std::move(text)};
        // Absent needs both no bytes and ENOENT. A file without read permission gives no bytes and
        // EACCES, and one with invalid UTF-8 gives bytes and err 0; both become Unreadable, so
        // that start-up keeps them aside. The test uses loaded.original because text has been
        // moved from.
        if (loaded.original || err != ENOENT) loaded.state = ConfigFileState::Unreadable;
        return loaded;
    }
    bool used_defaults = false;
    Config config = Config::from(*text, used_defaults);
    return {std::move(config), used_defaults ? ConfigFileState::Rejected : ConfigFileState::Accepted,
            std::move(text)};
}

Config load_config_from_file(const fs::path& path) {
    return load_config_file(path).config;
}

void save_config_to_file(const Config& config, const fs::path& path) {
    // The text is built before the write begins, so a JSON failure leaves the existing file
    // untouched.
    write_file_atomically(path, config_text(config));
}

boost::asio::awaitable<void> save_config_to_file_async(Config config, fs::path path) {
    // This function is not a coroutine and returns before the job runs, so the job has to own both
    // values.
    auto job = [config = std::move(config), path = std::move(path)] { save_config_to_file(config, path); };
    return utils::spawn_blocking(std::move(job));
}

fs::path keep_unused_config_file(const LoadedConfig& loaded, const fs::path& path) {
    // Every copy gets a name of its own: a second bad file never replaces the first copy.
    fs::path backup;
    try {
        // An empty file still counts as read bytes and is copied. Copying leaves the original in
        // place until the next save replaces it, while moving aside leaves nothing at path.
        if (loaded.original) {
            backup = executors::files::keep_bytes_aside(path, "bak", *loaded.original, S_IRUSR | S_IWUSR);
        } else {
            // Nothing we can read: move it aside whole, never write over it.
            backup = executors::files::move_aside(path, "bak");
        }
    } catch (const std::system_error& e) {
        throw_os_error(e.code().value());
    }
    log()->warn("The configuration file {} could not be used; the defaults are in effect and the file was kept as {}",
                path.string(), backup.string());
    return backup;
}

void prepare_loaded_config(Config& config, std::string_view app_version, const RecommendProfile& recommend) {
    // recommend may be an empty std::function, and calling that would throw. When it returns
    // nothing, the present profile stays.
    if (!config.onboarding_acknowledged && recommend) {
        if (auto profile = recommend()) config.executor_profile = std::move(*profile);
    }
    // An empty last_app_version differs from every version, so a first start comes in here too but
    // sets show_release_notes to false. Going from "1.2" to "1.3" sets it to true; the same
    // version leaves the flag as stored. The flag has to be worked out before the new version is
    // recorded.
    if (config.last_app_version != app_version) {
        config.show_release_notes = config.last_app_version.has_value();
        config.last_app_version = std::string(app_version);
    }
}

std::shared_ptr<SharedConfig> initialize_config(const fs::path& path, std::string_view app_version,
                                                const RecommendProfile& recommend) {
    LoadedConfig loaded = load_config_file(path);
    prepare_loaded_config(loaded.config, app_version, recommend);
    // Has to come before the write below, which replaces the file at path. If keeping the copy
    // fails, the exception ends start-up with that file not yet overwritten.
    if (loaded.state == ConfigFileState::Unreadable || loaded.state == ConfigFileState::Rejected)
        keep_unused_config_file(loaded, path);
    // Replaced whole now, but on the disk only with flush_start_save(): the server
    // listens first.
    write_file_atomically(path, config_text(loaded.config), executors::files::Flush::Later);
    auto shared = std::make_shared<SharedConfig>(std::move(loaded.config), path);
    // Without this mark flush_start_save() would return at once and the write above would never be
    // flushed by it.
    shared->note_unflushed_save();
    return shared;
}

void SharedConfig::flush_start_save() {
    // Held during the flush so that no save through SharedConfig replaces the file meanwhile.
    // Readers use the other mutex and do not wait.
    std::lock_guard writer(writer_mutex_);
    if (!unflushed_) return;
    try {
        executors::files::flush_file(path_);
    } catch (const std::system_error& e) {
        throw_os_error(e.code().value());
    }
    // Reached after a successful flush only, so a failed one can be tried again.
    unflushed_ = false;
}

void persist_port_to_config(SharedConfig& config, std::uint16_t port) {
    log()->debug("Persisting port {} to config file", port);
    auto error = config.apply_and_save([&](Config& c) { c.preferred_backend_port = port; });
    // apply_and_save() returns the save error instead of throwing it, so an unwritable file does
    // not stop the server.
    if (error) {
        log()->warn("Failed to save port to config (non-fatal): {}", error->what());
    } else {
        log()->info("Port {} saved to config for next startup", port);
    }
}

}  // namespace orvanta::services::config
