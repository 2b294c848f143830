#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/models/execution_process.hpp"
#include "services/config/config.hpp"
#include "utils/process.hpp"

namespace orvanta::services::notifications {

/// Starts player and notifier programs. Nobody waits for them; the launcher reaps
/// each one in the background and ends its process group after a time limit.
class Launcher {
public:
    /// Called with a reason when the program could not start or did not exit 0.
    using OnFailure = std::function<void(std::string)>;
    virtual ~Launcher() = default;
    virtual void launch(utils::process::Command cmd, OnFailure on_failure = {}) = 0;
};

/// The launcher of the server: each program leads a process group of its own with
/// the server's standard streams, and is killed with its group after `limit`.
class ProcessLauncher final : public Launcher {
public:
    explicit ProcessLauncher(std::chrono::milliseconds limit = std::chrono::seconds(60)) : limit_(limit) {}
    void launch(utils::process::Command cmd, OnFailure on_failure = {}) override;

private:
    std::chrono::milliseconds limit_;
};

/// Plays a cached sound file.
class SoundPlayer {
public:
    virtual ~SoundPlayer() = default;
    virtual void play(const std::filesystem::path& file) = 0;
};

/// Shows a desktop notification.
class DesktopNotifier {
public:
    virtual ~DesktopNotifier() = default;
    virtual void show(const std::string& title, const std::string& message) = 0;
};

/// The programs the platform layers start; a bare name is looked up on PATH when
/// the program starts.
struct PlatformCommands {
    std::string afplay = "afplay";
    std::string osascript = "osascript";
    std::string powershell = "powershell.exe";
    std::string notify_send = "notify-send";
    /// Tried in order; the first one found plays the sound.
    std::vector<std::string> linux_players = {"paplay", "aplay"};
};

/// The Windows path of the WSL root, asked of PowerShell once per process (the
/// first finished lookup is kept, a failure included).
class WslPaths {
public:
    explicit WslPaths(std::string powershell = "powershell.exe") : powershell_(std::move(powershell)) {}
    /// The process-wide instance.
    static WslPaths& shared();

    std::optional<std::string> get_wsl_root_path();
    /// A relative (or empty) path unchanged; an absolute one after the root, with no
    /// separator added; nothing when the root is unknown.
    std::optional<std::string> wsl_to_windows_path(const std::filesystem::path& path);

private:
    std::string powershell_;
    std::mutex mutex_;
    std::optional<std::optional<std::string>> root_;
};

/// `afplay` with the file.
class AfplayPlayer final : public SoundPlayer {
public:
    AfplayPlayer(std::shared_ptr<Launcher> launcher, std::string program)
        : launcher_(std::move(launcher)), program_(std::move(program)) {}
    void play(const std::filesystem::path& file) override;

private:
    std::shared_ptr<Launcher> launcher_;
    std::string program_;
};

/// PowerShell's `Media.SoundPlayer`; `wsl` converts the path first.
class PowerShellPlayer final : public SoundPlayer {
public:
    PowerShellPlayer(std::shared_ptr<Launcher> launcher, std::string program, WslPaths* wsl)
        : launcher_(std::move(launcher)), program_(std::move(program)), wsl_(wsl) {}
    void play(const std::filesystem::path& file) override;

private:
    std::shared_ptr<Launcher> launcher_;
    std::string program_;
    WslPaths* wsl_;
};

/// The first of the Linux sound players found on PATH.
class LinuxPlayer final : public SoundPlayer {
public:
    LinuxPlayer(std::shared_ptr<Launcher> launcher, std::vector<std::string> programs)
        : launcher_(std::move(launcher)), programs_(std::move(programs)) {}
    void play(const std::filesystem::path& file) override;

private:
    std::shared_ptr<Launcher> launcher_;
    std::vector<std::string> programs_;
};

/// An AppleScript `display notification` through `osascript`.
class OsascriptNotifier final : public DesktopNotifier {
public:
    OsascriptNotifier(std::shared_ptr<Launcher> launcher, std::string program)
        : launcher_(std::move(launcher)), program_(std::move(program)) {}
    void show(const std::string& title, const std::string& message) override;

private:
    std::shared_ptr<Launcher> launcher_;
    std::string program_;
};

/// The embedded toast script through PowerShell; `wsl` converts the script's path.
class ToastNotifier final : public DesktopNotifier {
public:
    ToastNotifier(std::shared_ptr<Launcher> launcher, std::string program, WslPaths* wsl)
        : launcher_(std::move(launcher)), program_(std::move(program)), wsl_(wsl) {}
    void show(const std::string& title, const std::string& message) override;

private:
    std::shared_ptr<Launcher> launcher_;
    std::string program_;
    WslPaths* wsl_;
};

/// `notify-send` with a display time of 10 seconds; a failure is logged.
class NotifySendNotifier final : public DesktopNotifier {
public:
    NotifySendNotifier(std::shared_ptr<Launcher> launcher, std::string program)
        : launcher_(std::move(launcher)), program_(std::move(program)) {}
    void show(const std::string& title, const std::string& message) override;

private:
    std::shared_ptr<Launcher> launcher_;
    std::string program_;
};

/// The player and notifier of the platform this server was built for (WSL2 asked at run time).
struct PlatformLayers {
    std::shared_ptr<SoundPlayer> player;
    std::shared_ptr<DesktopNotifier> notifier;
};
PlatformLayers platform_layers(const PlatformCommands& commands, std::shared_ptr<Launcher> launcher);

/// The embedded file name of a sound ("chime.wav").
std::string_view sound_file_name(config::SoundFile sound);
/// The cached copy of a sound in `cache_dir`, written when missing or empty. Throws
/// std::runtime_error with the failing step's text.
std::filesystem::path cached_sound_path(config::SoundFile sound, const std::filesystem::path& cache_dir);
/// The cached toast script in `cache_dir`, written when missing or empty. Throws
/// std::runtime_error with the failing step's text.
std::filesystem::path toast_script_path(const std::filesystem::path& cache_dir);

/// The text AppleScript shows: backslashes and double quotes escaped, line feeds
/// turned into spaces, carriage returns removed.
std::string escape_applescript(std::string_view text);
/// Line feeds turned into spaces, carriage returns removed.
std::string clean_toast_text(std::string_view text);

/// Sounds and desktop notifications. Never fails towards its callers.
class NotificationService {
public:
    /// An empty `cache_dir` means `utils::cache_dir()` at each use.
    NotificationService(std::shared_ptr<SoundPlayer> player, std::shared_ptr<DesktopNotifier> notifier,
                        std::filesystem::path cache_dir = {});

    /// Plays the sound when `sound_enabled`, then shows the notification when
    /// `push_enabled`; returns once both programs have been started.
    boost::asio::awaitable<void> notify(config::NotificationConfig settings, std::string title, std::string message);
    /// The completion notice of an execution (none while it still runs; no sound when killed).
    boost::asio::awaitable<void> notify_execution_halted(const config::SharedConfig& config,
                                                         db::models::ExecutionContext context);

    void play_sound_notification(config::SoundFile sound);
    void show_desktop_notification(const std::string& title, const std::string& message);

private:
    std::filesystem::path cache_dir() const;

    std::shared_ptr<SoundPlayer> player_;
    std::shared_ptr<DesktopNotifier> notifier_;
    std::filesystem::path cache_dir_;
};

}  // namespace orvanta::services::notifications
