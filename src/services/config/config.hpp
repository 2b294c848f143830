#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "executors/profile_id.hpp"
#include "services/config/versions/v16.hpp"
#include "utils/blocking.hpp"

namespace orvanta::services::config {

using versions::v16::AutoArchiveAfter;
using versions::v16::CloudConfig;
using versions::v16::Config;
using versions::v16::EditorConfig;
using versions::v16::EditorType;
using versions::v16::GitHubConfig;
using versions::v16::NotificationConfig;
using versions::v16::RemoteBackendConfig;
using versions::v16::SoundFile;
using versions::v16::ThemeMode;
using versions::v16::UiLanguage;

/// The error of loading and saving the configuration.
class ConfigError : public std::runtime_error {
public:
    enum class Kind { Io, Json, Validation };

    /// An I/O failure; the text is the I/O error's own.
    static ConfigError io(const std::string& text) { return ConfigError(Kind::Io, text); }
    /// A JSON failure; the text is the JSON error's own.
    static ConfigError json(const std::string& text) { return ConfigError(Kind::Json, text); }
    /// "Validation error: " followed by the message.
    static ConfigError validation(const std::string& message) {
        return ConfigError(Kind::Validation, "Validation error: " + message);
    }

    Kind kind() const { return kind_; }

private:
    ConfigError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    Kind kind_;
};

/// What was found at the configuration path.
enum class ConfigFileState {
    Absent,      ///< no file: the defaults, nothing to keep
    Accepted,    ///< a format accepted the text (perhaps an earlier one, upgraded)
    Unreadable,  ///< something is there but could not be read as UTF-8 text
    Rejected,    ///< text that no format accepts: the defaults were taken
};

struct LoadedConfig {
    Config config;
    ConfigFileState state = ConfigFileState::Absent;
    /// The file's bytes when they could be read (also for Rejected and invalid UTF-8).
    std::optional<std::string> original;
};

/// Reads and converts the file; the defaults when it cannot be read or no format
/// accepts it, and says which happened. Blocking. Never fails.
LoadedConfig load_config_file(const std::filesystem::path& path);

/// The configuration in `path`, or the defaults. Blocking. Never fails.
Config load_config_from_file(const std::filesystem::path& path);

/// Writes `config` in the pretty layout, owner-only (0600), through a temporary file
/// in the same folder that is flushed and renamed over `path`, so a crash never leaves
/// a truncated file. Creates no folders. Blocking: call it on the blocking pool.
/// Throws ConfigError (Json or Io).
void save_config_to_file(const Config& config, const std::filesystem::path& path);

/// save_config_to_file() run on the blocking pool.
boost::asio::awaitable<void> save_config_to_file_async(Config config, std::filesystem::path path);

/// Keeps the file at `path` aside under a name of its own beside it
/// ("<name>.bak-<seconds>[-n]", owner-only), so earlier copies are never replaced: the
/// read bytes are copied when there are any, else the file is moved aside. Logs where
/// the copy is and gives its path. Blocking. Throws ConfigError (Io).
std::filesystem::path keep_unused_config_file(const LoadedConfig& loaded, const std::filesystem::path& path);

/// The one configuration of the process and the file it is saved to. Readers get
/// copies under a shared lock; every change is serialised with its save, so the file
/// and the value in memory change in the same order.
class SharedConfig {
public:
    SharedConfig(Config initial, std::filesystem::path path) : value_(std::move(initial)), path_(std::move(path)) {}
    SharedConfig(const SharedConfig&) = delete;
    SharedConfig& operator=(const SharedConfig&) = delete;

    const std::filesystem::path& path() const { return path_; }

    /// A copy of the whole configuration.
    Config read() const {
        std::shared_lock lock(value_mutex_);
        return value_;
    }

    /// Calls f(const Config&) under the read lock; keep f short and non-blocking.
    template <class F>
    auto read(F&& f) const -> std::invoke_result_t<F&, const Config&> {
        std::shared_lock lock(value_mutex_);
        return std::forward<F>(f)(std::as_const(value_));
    }

    /// Changes the value in memory only (nothing is saved). Waits for a running save.
    template <class F>
    void write(F&& f) {
        std::lock_guard writer(writer_mutex_);
        std::unique_lock lock(value_mutex_);
        std::forward<F>(f)(value_);
    }

    /// Applies f(Config&) to a copy, saves the copy and only then makes it the shared
    /// value; on a failed save the shared value stays as it was. Blocking (file I/O).
    /// Throws ConfigError, or whatever f throws.
    template <class F>
    void update_and_save(F&& f) {
        std::lock_guard writer(writer_mutex_);
        Config next = read();
        std::forward<F>(f)(next);
        save_config_to_file(next, path_);
        unflushed_ = false;
        std::unique_lock lock(value_mutex_);
        value_ = std::move(next);
    }

    /// Replaces the whole value, saving it first (the configuration route). Blocking.
    void replace_and_save(Config next) {
        update_and_save([&](Config& c) { c = std::move(next); });
    }

    /// Applies f(Config&) to the shared value and then saves it; the change stays in
    /// memory when the save fails, whose error is returned. Blocking.
    template <class F>
    std::optional<ConfigError> apply_and_save(F&& f) {
        std::lock_guard writer(writer_mutex_);
        Config snapshot;
        {
            std::unique_lock lock(value_mutex_);
            std::forward<F>(f)(value_);
            snapshot = value_;
        }
        try {
            save_config_to_file(snapshot, path_);
            unflushed_ = false;
        } catch (const ConfigError& e) {
            return e;
        }
        return std::nullopt;
    }

    /// Start-up replaced the file without waiting for the disk (initialize_config()).
    void note_unflushed_save() {
        std::lock_guard writer(writer_mutex_);
        unflushed_ = true;
    }

    /// Brings the start-up's save to the disk, unless a later save already did or
    /// there was none. Blocking. Throws ConfigError (Io).
    void flush_start_save();

    /// update_and_save() run on the blocking pool; this value must outlive the wait.
    /// Inside a coroutine, name a capturing `f` before the co_await (see detail above).
    template <class F>
    boost::asio::awaitable<void> update_and_save_async(F f) {
        auto job = [this, f = std::move(f)]() mutable { update_and_save(f); };
        return utils::spawn_blocking(std::move(job));
    }

private:
    mutable std::shared_mutex value_mutex_;
    std::mutex writer_mutex_;
    Config value_;
    const std::filesystem::path path_;
    bool unflushed_ = false;  // under writer_mutex_
};

/// Recommends an executor profile while onboarding is unacknowledged; none when no
/// agent is available.
using RecommendProfile = std::function<std::optional<executors::ExecutorProfileId>()>;

/// The configuration step of start-up: loads `path` (creating, upgrading or falling
/// back to the defaults), puts a recommended profile in place while onboarding is
/// unacknowledged, records `app_version` in `last_app_version` (setting
/// `show_release_notes` when another version was recorded), keeps a file that was
/// not used aside (keep_unused_config_file()), and saves. The save replaces the file
/// whole but does not wait for the disk: call flush_start_save() once the server
/// listens. Blocking. Throws ConfigError when the copy or the save fails; start-up
/// then ends.
std::shared_ptr<SharedConfig> initialize_config(const std::filesystem::path& path, std::string_view app_version,
                                                const RecommendProfile& recommend = {});

/// The in-memory part of start-up steps 2 and 3, for a loaded record.
void prepare_loaded_config(Config& config, std::string_view app_version, const RecommendProfile& recommend);

/// Saves the bound port as `preferred_backend_port` so the next start prefers it.
/// Holds the configuration's writer lock across the change and the save; a failed save
/// is logged and the value stays in memory. Blocking: run it on the blocking pool.
void persist_port_to_config(SharedConfig& config, std::uint16_t port);

}  // namespace orvanta::services::config
