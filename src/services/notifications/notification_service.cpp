/*
 * Tells the user that an execution has ended, with a sound and a desktop notification made by
 * helper programs of the platform. The service builds the text and passes it to a player and a
 * notifier, which turn it into command lines for the launcher. Sound files and the toast script
 * are first copied from the embedded assets into a cache folder, because the programs need a path
 * to read. The launcher finds programs through process-wide kept PATH lookups, starts them and
 * leaves their end to a background watch. Under WSL2, paths are also rewritten for Windows with a
 * root learned from PowerShell.
 */
#include "services/notifications/notification_service.hpp"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "utils/assets.hpp"
#include "utils/blocking.hpp"
#include "utils/embedded_assets.hpp"
#include "utils/file_replace.hpp"
#include "utils/log.hpp"
#include "utils/platform.hpp"
#include "utils/process.hpp"
#include "utils/runtime.hpp"
#include "utils/text.hpp"
#include "utils/unique_fd.hpp"

namespace orvanta::services::notifications {

namespace fs = std::filesystem;
using config::SoundFile;

namespace {

auto log() { return utils::logger("services::notifications::notification_service"); }

// Both the key of the embedded asset and the name of its cached copy.
constexpr std::string_view kToastScript = "toast-notification.ps1";

// A program looked up on PATH, and whether this lookup searched (rather than
// reusing a recent answer).
struct Lookup {
    std::optional<std::string> path;
    bool fresh = true;
};

// Every notice and sound looks its program up. A pass that archives thousands of
// tasks sends a notice for each, and a PATH search per notice was most of its
// time: an answer, found or not, is kept for a short while, so that a program
// installed or removed meanwhile is still noticed soon.
class ProgramLookups {
public:
    static constexpr std::chrono::seconds kKeep{30};

    // The mutex is held around the map only, not during the PATH search, so two threads may search
    // for the same program at once; the later answer then replaces the earlier one.
    Lookup find(const std::string& program) {
        // A name with a slash is taken as a path and returned unchecked; if nothing is there, the
        // failure shows up when it is started.
        if (program.find('/') != std::string::npos) return {program, true};
        const auto now = std::chrono::steady_clock::now();
        // A changed search path is searched afresh.
        std::string key = utils::process::search_path();
        // A NUL can occur in neither part, so it keeps different pairs apart. Without it, search
        // path "/usr/b" with program "in" and "/usr/bi" with "n" would share the key "/usr/bin".
        key += '\0';
        key += program;
        {
            std::lock_guard lock(mutex_);
            auto it = kept_.find(key);
            // An answer 29 seconds old is reused, and one exactly 30 seconds old is searched
            // again. A kept "not found" is returned the same way, as an empty path.
            if (it != kept_.end() && now - it->second.at < kKeep) return {it->second.path, false};
        }
        std::optional<std::string> path;
        if (auto found = utils::process::find_in_path(program)) path = found->string();
        std::lock_guard lock(mutex_);
        // The size is tested before inserting, so the map grows to 65 entries and the next new
        // answer empties it first. Losing entries costs no more than repeated searches.
        if (kept_.size() > 64) kept_.clear();  // a few programs, under a few search paths
        kept_[std::move(key)] = Kept{path, now};
        return {std::move(path), true};
    }

    /// A kept path that failed to start is searched again next time.
    void forget(const std::string& path) {
        std::lock_guard lock(mutex_);
        // Entries are matched by the path found and not by key, since the launcher may have been
        // given an already resolved path. Kept "not found" answers hold no path and stay.
        std::erase_if(kept_, [&](const auto& entry) { return entry.second.path == path; });
    }

private:
    struct Kept {
        std::optional<std::string> path;
        std::chrono::steady_clock::time_point at;
    };
    std::mutex mutex_;
    std::unordered_map<std::string, Kept> kept_;
};

ProgramLookups& program_lookups() {
    // Allocated once and not deleted, so it can still be used while other statics are being
    // destroyed at exit.
    static ProgramLookups* lookups = new ProgramLookups();
    return *lookups;
}

std::optional<std::string> resolve_program(const std::string& program) { return program_lookups().find(program).path; }

std::string path_text(const fs::path& p) { return utils::text::from_utf8_lossy(p.string()); }

/// Writes `bytes` to `path` unless a non-empty file is there already, whole under a
/// fresh name renamed over it, so a player started meanwhile never reads half a file.
fs::path ensure_cached(const fs::path& path, std::string_view bytes, std::string_view create_text,
                       std::string_view write_text) {
    std::error_code ec;
    // A missing file sets the error code, so missing and empty files both go on to be written.
    const auto size = fs::file_size(path, ec);
    if (!ec && size > 0) return path;
    fs::create_directories(path.parent_path(), ec);
    if (ec) throw std::runtime_error("Failed to create cache directory: " + ec.message());
    const utils::UniqueFd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) throw std::runtime_error(std::string(create_text) + std::system_category().message(errno));
    const auto write = [bytes](int fd) { return utils::files::write_all(fd, bytes); };
    const auto replaced =
        utils::files::replace_in_folder(dir.get(), path.filename().string(), 0644, utils::files::Sync::Later, write);
    if (replaced.error) {
        const std::string_view step = replaced.step;
        // The step's name picks the message: "create" and "set the mode of" count as creating the
        // file, anything else as writing it. The two names must stay equal to those that
        // replace_in_folder reports.
        const bool creating = step == "create" || step == "set the mode of";
        throw std::runtime_error(std::string(creating ? create_text : write_text) +
                                 std::system_category().message(replaced.error));
    }
    return path;
}

// Works byte by byte, so "a\r\nb" becomes "a b" with a single space, while a lone carriage return
// vanishes without leaving one.
std::string replace_line_breaks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\n') {
            out += ' ';
        } else if (c != '\r') {
            out += c;
        }
    }
    return out;
}

/// A PowerShell string literal that expands nothing: single quotes, each inner one doubled.
std::string powershell_literal(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    out += '\'';
    return out;
}

std::string windows_path_text(WslPaths* wsl, const fs::path& p) {
    if (wsl) {
        // When the root is unknown, the path is passed on in its Linux form, so the program is
        // still started.
        if (auto converted = wsl->wsl_to_windows_path(p)) return *converted;
    }
    return path_text(p);
}

}  // namespace

// A program that is missing or does not start is reported before this returns; a bad exit or a
// timeout is reported later, from the background watch. The callback must therefore own whatever
// it needs.
void ProcessLauncher::launch(utils::process::Command cmd, OnFailure on_failure) {
    const Lookup program = program_lookups().find(cmd.program);
    if (!program.path) {
        // Said once per search, not for every notice of a long pass.
        if (on_failure && program.fresh) on_failure(cmd.program + " not found");
        return;
    }
    // Starting the resolved path keeps it the same string that forget matches below.
    cmd.program = *program.path;
    // Filled inside the try block but used after it, hence the optional.
    std::optional<utils::process::Child> child;
    try {
        child.emplace(utils::process::spawn(utils::runtime::rt().executor(), cmd));
    } catch (const utils::process::SpawnError& e) {
        // The kept answer may be stale, for instance when the program was removed within the last
        // 30 seconds, so the next launch searches again.
        program_lookups().forget(*program.path);
        if (on_failure) on_failure(e.code().message());
        return;
    }
    // Awaited on the runtime; a program that outlives the limit goes with its group.
    auto report = [on_failure = std::move(on_failure)](std::optional<utils::process::ExitStatus> status) {
        if (!on_failure) return;
        // No status means that the time limit was reached. An exit with code 0 matches none of the
        // branches and is not reported.
        if (!status) {
            on_failure("timed out");
        } else if (status->code && *status->code != 0) {
            on_failure("exit status " + std::to_string(*status->code));
        } else if (status->signal) {
            on_failure("ended by signal " + std::to_string(*status->signal));
        }
    };
    utils::process::watch_in_background(std::move(*child), limit_, utils::process::AtLimit::Stop, std::move(report));
}

WslPaths& WslPaths::shared() {
    static WslPaths* paths = new WslPaths();
    return *paths;
}

// The lock is released while PowerShell runs, so callers that arrive before the first answer may
// each run it. They do not wait for one another.
std::optional<std::string> WslPaths::get_wsl_root_path() {
    {
        std::lock_guard lock(mutex_);
        // The outer optional says whether an answer is kept, the inner one whether a root was
        // found. A kept failure is thus returned as none without asking again.
        if (root_) return *root_;
    }
    std::optional<std::string> result;
    auto program = resolve_program(powershell_);
    if (!program) {
        log()->error("Failed to execute PowerShell pwd command: {} not found", powershell_);
    } else {
        // The command runs in "/", so the location it prints is the Windows name of the WSL root.
        // The replacement drops everything up to and including "::", which leaves only the path of
        // a location written as provider::path.
        utils::process::Command cmd{*program, {"-c", "(Get-Location).Path -replace '^.*::', ''"}, fs::path("/"), {}};
        try {
            auto out = utils::process::run_capture(cmd, std::chrono::seconds(10));
            if (out.timed_out) {
                log()->error("Failed to execute PowerShell pwd command: timed out");
            } else if (!utils::text::is_valid_utf8(out.stdout_bytes)) {
                log()->error("Failed to parse PowerShell pwd output as UTF-8: invalid UTF-8");
            } else {
                // The output ends with a line break, which would otherwise sit in the middle of
                // each converted path.
                result = std::string(utils::text::trim(out.stdout_bytes));
                log()->info("WSL root path detected: {}", *result);
            }
        } catch (const std::exception& e) {
            log()->error("Failed to execute PowerShell pwd command: {}", e.what());
        }
    }
    std::lock_guard lock(mutex_);
    // If another thread stored an answer meanwhile, that one stays for later callers, while this
    // call still returns its own.
    if (!root_) root_ = result;
    return result;
}

std::optional<std::string> WslPaths::wsl_to_windows_path(const fs::path& path) {
    const auto text = path_text(path);
    if (text.empty() || text.front() != '/') {
        log()->debug("Using relative path as-is: {}", text);
        return text;
    }
    auto root = get_wsl_root_path();
    if (!root) {
        log()->error("Failed to determine WSL root path for conversion: {}", text);
        return std::nullopt;
    }
    // The text begins with a slash, which serves as the separator: root R and "/tmp/a.wav" give
    // "R/tmp/a.wav". The slashes inside the path are not turned round.
    auto result = *root + text;
    log()->debug("WSL path converted: {} -> {}", text, result);
    return result;
}

void AfplayPlayer::play(const fs::path& file) {
    // No failure callback is passed, so a sound that cannot be played leaves no trace here.
    launcher_->launch(utils::process::Command{program_, {path_text(file)}, std::nullopt, {}});
}

void PowerShellPlayer::play(const fs::path& file) {
    const auto path = windows_path_text(wsl_, file);
    // PlaySync returns when the sound has ended. With the asynchronous Play, PowerShell would exit
    // at once and cut the sound off.
    launcher_->launch(utils::process::Command{
        program_, {"-c", "(New-Object Media.SoundPlayer " + powershell_literal(path) + ").PlaySync()"}, std::nullopt, {}});
}

// Programs are resolved here to choose one, and the launcher then gets the full path and does not
// search again. The choice rests on being found alone: if that program fails to play, the next one
// is not tried. With none found, nothing is played.
void LinuxPlayer::play(const fs::path& file) {
    for (const auto& program : programs_) {
        auto found = resolve_program(program);
        if (!found) continue;
        launcher_->launch(utils::process::Command{*found, {path_text(file)}, std::nullopt, {}});
        return;
    }
}

void OsascriptNotifier::show(const std::string& title, const std::string& message) {
    // Both texts stand inside double-quoted AppleScript literals, where a bare quote would end the
    // literal early.
    const auto script = "display notification \"" + escape_applescript(message) + "\" with title \"" +
                        escape_applescript(title) + "\" sound name \"Glass\"";
    launcher_->launch(utils::process::Command{program_, {"-e", script}, std::nullopt, {}});
}

// The script is cached under utils::cache_dir(), whatever folder the service was given. If it
// cannot be written, the notice is logged as failed and dropped.
void ToastNotifier::show(const std::string& title, const std::string& message) {
    fs::path script;
    try {
        script = toast_script_path(utils::cache_dir());
    } catch (const std::exception& e) {
        log()->error("Failed to get PowerShell script: {}", e.what());
        return;
    }
    // PowerShell passes everything after "-File" and the script's path to the script itself, so
    // its own options have to come before that. The Bypass policy lets the script file run where
    // the machine's policy would refuse it. Title and message travel as plain arguments, so they
    // need no PowerShell quoting.
    launcher_->launch(utils::process::Command{program_,
                                              {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File",
                                               windows_path_text(wsl_, script), "-Title", clean_toast_text(title),
                                               "-Message", clean_toast_text(message)},
                                              std::nullopt,
                                              {}});
}

void NotifySendNotifier::show(const std::string& title, const std::string& message) {
    // The "--" ends the options, so a title such as "-v" is shown as text and not read as a flag.
    // The expiry is in milliseconds.
    launcher_->launch(utils::process::Command{program_, {"--expire-time=10000", "--", title, message}, std::nullopt, {}},
                      [](std::string error) { log()->error("Failed to send Linux notification: {}", error); });
}

PlatformLayers platform_layers(const PlatformCommands& commands, std::shared_ptr<Launcher> launcher) {
#if defined(__APPLE__)
    return {std::make_shared<AfplayPlayer>(launcher, commands.afplay),
            std::make_shared<OsascriptNotifier>(launcher, commands.osascript)};
#else
    if (utils::is_wsl2()) {
        // The shared instance is never destroyed, so the player and the notifier can hold it as a
        // plain pointer. Sharing it also lets both use one kept root.
        auto* wsl = &WslPaths::shared();
        return {std::make_shared<PowerShellPlayer>(launcher, commands.powershell, wsl),
                std::make_shared<ToastNotifier>(launcher, commands.powershell, wsl)};
    }
    return {std::make_shared<LinuxPlayer>(launcher, commands.linux_players),
            std::make_shared<NotifySendNotifier>(launcher, commands.notify_send)};
#endif
}

std::string_view sound_file_name(SoundFile sound) {
    switch (sound) {
        case SoundFile::Announcement: return "announcement.wav";
        case SoundFile::Bells: return "bells.wav";
        case SoundFile::Chime: return "chime.wav";
        case SoundFile::Doorbell: return "doorbell.wav";
        case SoundFile::Drop: return "drop.wav";
        case SoundFile::Harp: return "harp.wav";
        case SoundFile::Piano: return "piano.wav";
        case SoundFile::Tone: return "tone.wav";
    }
    // Reached only by a value outside the enumerators. With no default case in the switch,
    // compilers can warn when a new sound is not handled.
    return "chime.wav";
}

// Chime, for example, is cached as "sound-chime.wav". The size is checked here already so that the
// embedded bytes are fetched only when they have to be written.
fs::path cached_sound_path(SoundFile sound, const fs::path& cache_dir) {
    const auto name = std::string(sound_file_name(sound));
    const auto path = cache_dir / ("sound-" + name);
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (!ec && size > 0) return path;
    auto bytes = utils::assets::SoundAssets::get(name);
    if (!bytes) throw std::runtime_error("Embedded sound file not found: " + name);
    return ensure_cached(path, *bytes, "Failed to create cached sound file: ",
                         "Failed to write sound data to cached file: ");
}

fs::path toast_script_path(const fs::path& cache_dir) {
    const auto path = cache_dir / kToastScript;
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    // Any non-empty copy wins over the embedded script, so a changed script takes effect only
    // under a new name or once the old copy is gone.
    if (!ec && size > 0) return path;
    auto bytes = utils::assets::ScriptAssets::get(kToastScript);
    if (!bytes) throw std::runtime_error("Embedded PowerShell script not found: toast-notification.ps1");
    return ensure_cached(path, *bytes, "Failed to create PowerShell script file: ",
                         "Failed to write PowerShell script data: ");
}

// Each input character is handled once, so the added backslashes are not escaped again: say "hi"
// becomes say \"hi\", and a single backslash becomes two.
std::string escape_applescript(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += ' '; break;
            case '\r': break;
            default: out += c;
        }
    }
    return out;
}

std::string clean_toast_text(std::string_view text) { return replace_line_breaks(text); }

// The player or the notifier may be null; that kind of notice is then skipped.
NotificationService::NotificationService(std::shared_ptr<SoundPlayer> player,
                                         std::shared_ptr<DesktopNotifier> notifier, fs::path cache_dir)
    : player_(std::move(player)), notifier_(std::move(notifier)), cache_dir_(std::move(cache_dir)) {}

fs::path NotificationService::cache_dir() const { return cache_dir_.empty() ? utils::cache_dir() : cache_dir_; }

// Nothing happens until the coroutine is awaited, and then it runs through without suspending. The
// launcher does not wait for the programs, so the notification can appear while the sound is still
// playing.
boost::asio::awaitable<void> NotificationService::notify(config::NotificationConfig settings, std::string title,
                                                         std::string message) {
    if (settings.sound_enabled) play_sound_notification(settings.sound_file);
    if (settings.push_enabled) show_desktop_notification(title, message);
    co_return;
}

void NotificationService::play_sound_notification(SoundFile sound) {
    fs::path file;
    try {
        file = cached_sound_path(sound, cache_dir());
    } catch (const std::exception& e) {
        // The error ends here, so a sound that cannot be cached does not keep notify from showing
        // the notification.
        log()->error("Failed to create cached sound file: {}", e.what());
        return;
    }
    if (player_) player_->play(file);
}

void NotificationService::show_desktop_notification(const std::string& title, const std::string& message) {
    if (notifier_) notifier_->show(title, message);
}

// The context is taken by value, so the references into it stay valid for the whole coroutine. The
// config is a reference and must live until the coroutine is awaited.
boost::asio::awaitable<void> NotificationService::notify_execution_halted(const config::SharedConfig& config,
                                                                          db::models::ExecutionContext context) {
    using db::models::ExecutionProcessStatus;
    // The lambda returns a copy, so the change made below for killed processes does not reach the
    // shared configuration.
    auto settings = config.read([](const config::Config& c) { return c.notifications; });
    const auto& task_title = context.task.title;
    std::string outcome;
    switch (context.execution_process.status) {
        case ExecutionProcessStatus::Running:
            log()->warn("Tried to notify chat completion for {} but process is still running!",
                        context.chat.id.to_string());
            co_return;
        case ExecutionProcessStatus::Completed: outcome = "\u2705 '" + task_title + "' completed successfully"; break;
        case ExecutionProcessStatus::Failed: outcome = "\u274C '" + task_title + "' execution failed"; break;
        case ExecutionProcessStatus::Killed:
            outcome = "\U0001F6D1 '" + task_title + "' execution cancelled by user";
            settings.sound_enabled = false;
            break;
    }
    std::string agent;
    const auto& profile = context.chat.executor_profile_id;
    // The profile is free-form JSON, so its shape is checked before it is indexed. If any check
    // fails, the agent stays empty and the message ends with a bare "Executor: ".
    if (profile.is_object() && profile.contains("executor") && profile["executor"].is_string()) {
        agent = profile["executor"].get<std::string>();
    }
    // A chat without a branch has not got its worktree yet; say so rather than leave the line empty.
    std::string branch = "(none)";
    if (context.chat.branch) branch = *context.chat.branch;
    // Three lines, for example "Branch: fix-login" as the second. They stay separate for
    // notify-send, while the AppleScript and toast notifiers join them with spaces.
    std::string message = outcome + "\nBranch: " + branch + "\nExecutor: " + agent;
    std::string title = "Task Complete: " + task_title;
    co_await notify(settings, std::move(title), std::move(message));
}

}  // namespace orvanta::services::notifications
