/*
 * Opens a path in the configured editor and describes the failure when that does not work.
 * open_file() and open_file_async() both lead to open_with(), which takes the command line from
 * get_command(), runs it with run_editor_command() and, for a built-in editor, falls back to the
 * macOS "open -a" command with the application names in kEditors. The LaunchOutcome of each
 * attempt decides whether to stop, try the next name or throw an OpenEditorError, which the codec
 * turns into JSON. The same table supplies display names and install links.
 */
#include "services/config/editor.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "services/config/config.hpp"
#include "utils/log.hpp"
#include "utils/process.hpp"
#include "utils/runtime.hpp"

namespace orvanta::services::config {

namespace json = utils::json;
namespace asio = boost::asio;
namespace process = utils::process;

namespace {

// One row of the editor table. An empty entry in app_names is skipped by open_with(), and an empty
// install_url means that the error carries no link.
struct EditorInfo {
    std::string_view program;
    std::string_view display_name;
    std::array<std::string_view, 2> app_names;
    std::string_view install_url;
};

// Indexed by EditorType.
constexpr std::array<EditorInfo, 17> kEditors = {{
    {"code", "VS Code", {"Visual Studio Code", {}}, "https://code.visualstudio.com/download"},
    {"cursor", "Cursor", {"Cursor", {}}, "https://cursor.com/downloads"},
    {"windsurf", "Windsurf", {"Windsurf", {}}, "https://windsurf.com/download"},
    {"idea", "IntelliJ IDEA", {"IntelliJ IDEA", "IntelliJ IDEA CE"}, "https://www.jetbrains.com/idea/download/"},
    {"pycharm", "PyCharm", {"PyCharm", "PyCharm CE"}, "https://www.jetbrains.com/pycharm/download/"},
    {"phpstorm", "PhpStorm", {"PhpStorm", {}}, "https://www.jetbrains.com/phpstorm/download/"},
    {"goland", "GoLand", {"GoLand", {}}, "https://www.jetbrains.com/go/download/"},
    {"rider", "Rider", {"Rider", {}}, "https://www.jetbrains.com/rider/download/"},
    {"clion", "CLion", {"CLion", {}}, "https://www.jetbrains.com/clion/download/"},
    {"rustrover", "RustRover", {"RustRover", {}}, "https://www.jetbrains.com/rust/download/"},
    {"webstorm", "WebStorm", {"WebStorm", {}}, "https://www.jetbrains.com/webstorm/download/"},
    {"rubymine", "RubyMine", {"RubyMine", {}}, "https://www.jetbrains.com/ruby/download/"},
    {"datagrip", "DataGrip", {"DataGrip", {}}, "https://www.jetbrains.com/datagrip/download/"},
    {"dataspell", "DataSpell", {"DataSpell", {}}, "https://www.jetbrains.com/dataspell/download/"},
    {"zed", "Zed", {"Zed", {}}, "https://zed.dev/download"},
    {"xed", "Xcode", {"Xcode", {}}, "https://apps.apple.com/app/xcode/id497799835"},
    {"code", "Custom Editor", {}, {}},
}};

// The enum value is the index and is not range-checked, so a new EditorType needs a row at the
// matching position and a larger array.
const EditorInfo& info(EditorType type) {
    return kEditors[static_cast<std::size_t>(type)];
}

// A launcher that stays in the foreground longer than this is left running: the
// editor is open, and the caller should not wait on it forever.
constexpr auto kLauncherDeadline = std::chrono::seconds(120);

// Covers the ASCII blanks and the wider Unicode spaces, such as the no-break space U+00A0 and the
// ideographic space U+3000. The zero width space U+200B is not among them, so it stays part of a
// word.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

/// Decodes one UTF-8 sequence at s[i]; a malformed byte counts as one non-space character.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    // The caller must pass i below s.size(). Each path moves i forward by at least one byte, which
    // is what ends the caller's loop. The high bits of this first byte tell how many more bytes
    // belong to the character.
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t extra = 0;
    char32_t c = 0;
    if (b < 0x80) {
        ++i;
        return b;
    } else if ((b & 0xE0) == 0xC0) {
        extra = 1;
        c = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
        extra = 2;
        c = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
        extra = 3;
        c = b & 0x07;
    } else {
        // A continuation byte without a lead, or a byte from 0xF8 up, cannot start a sequence. It
        // is passed over alone as U+FFFD, which is not a space.
        ++i;
        return 0xFFFD;
    }
    // i + extra is the index of the last byte needed. With 5 bytes in s and a two-byte lead at
    // index 4, that is 5, so the sequence is cut off and must not be read.
    if (i + extra >= s.size()) {
        ++i;
        return 0xFFFD;
    }
    for (std::size_t k = 1; k <= extra; ++k) {
        const auto cont = static_cast<unsigned char>(s[i + k]);
        if ((cont & 0xC0) != 0x80) {
            // Skips the lead byte alone, so the byte that broke the sequence is looked at again.
            // For C3 20 the space is still seen and still ends the word.
            ++i;
            return 0xFFFD;
        }
        // Each continuation byte adds six bits: E3 80 80 starts with 0x03, becomes 0xC0 and then
        // 0x3000, the ideographic space.
        c = (c << 6) | (cont & 0x3F);
    }
    i += extra + 1;
    return c;
}

// Cuts words out of s by byte position, so malformed bytes are kept as they were. Quotes and
// backslashes have no special meaning: a program path with a space in it becomes two words.
std::vector<std::string> split_unicode_whitespace(std::string_view s) {
    std::vector<std::string> words;
    std::size_t i = 0;
    std::size_t start = std::string_view::npos;
    while (i < s.size()) {
        // The position before decoding is where a space begins, and so where the word before it
        // ends; i is already past the space.
        const std::size_t at = i;
        const char32_t c = next_code_point(s, i);
        if (is_unicode_space(c)) {
            // start is npos between words, so leading or repeated spaces add no empty words: "code
            // -n" gives "code" and "-n".
            if (start != std::string_view::npos) words.emplace_back(s.substr(start, at - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = at;
        }
    }
    // Adds the last word when the text does not end in a space.
    if (start != std::string_view::npos) words.emplace_back(s.substr(start));
    return words;
}

// PermissionDenied is kept apart from Failure because open_with() stops at the first and goes on
// to the next candidate after the second.
enum class LaunchOutcome { Success, Failure, PermissionDenied };

/// Starts `program` (found on the search path) with `args` and `path` last, inheriting
/// the server's folder, environment and standard streams, and awaits its exit.
asio::awaitable<LaunchOutcome> run_editor_command(std::string program, std::vector<std::string> args,
                                                  std::string path) {
    int err = 0;
    const auto ex = co_await asio::this_coro::executor;
    // Stays empty both when the program is not found and when it cannot be started, so one check
    // below handles both, with the reason in err.
    std::optional<process::Child> child;
    if (const auto found = process::find_program(program, err)) {
        process::Command cmd;
        cmd.program = found->string();
        cmd.args = std::move(args);
        // The path is an argument of its own, so spaces in it do not split it.
        cmd.args.push_back(path);
        try {
            child.emplace(process::spawn(ex, cmd));
        } catch (const process::SpawnError& e) {
            err = e.code().value();
        }
    }
    if (!child) {
        if (err == EPERM || err == EACCES) co_return LaunchOutcome::PermissionDenied;
        utils::logger("services::config::editor")
            ->error("Failed to execute editor command: program={}, path={}, error={}", program, path,
                    std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
        co_return LaunchOutcome::Failure;
    }
    // An empty result means that the deadline passed with the launcher still running. An exit in
    // time counts as Success or Failure by its status.
    if (const auto status = co_await child->wait_for(kLauncherDeadline)) {
        co_return status->success() ? LaunchOutcome::Success : LaunchOutcome::Failure;
    }
    utils::logger("services::config::editor")
        ->warn("Editor launcher {} still runs after {} s; leaving it open", program, kLauncherDeadline.count());
    // Hands the child to the background watcher, since this coroutine ends now. The outcome is
    // Success because a launcher that is still running is taken as an open editor; Failure would
    // make open_with() open the path a second time.
    process::watch_in_background(std::move(*child), std::chrono::milliseconds(0), process::AtLimit::LetGo);
    co_return LaunchOutcome::Success;
}

/// The editor's launcher for `path`, then the application opener under each of its
/// application names.
asio::awaitable<void> open_with(EditorConfig editor, std::string path) {
    const std::vector<std::string> command = editor.get_command();
    // Happens for a custom command made of spaces alone, which splits into no words. Without this
    // check command[0] below would read past the end.
    if (command.empty()) throw OpenEditorError::unknown(editor.editor_type, "No editor command configured");

    // A relative path that starts with "-" would reach the launcher as an option.
    std::string target = path;
    if (!path.empty() && path[0] == '-') target = "./" + path;

    // The words after the program come before the path: a custom command "code --wait" for
    // /src/a.txt runs code with --wait and /src/a.txt.
    std::vector<std::string> args(command.begin() + 1, command.end());
    auto launching = run_editor_command(command[0], std::move(args), target);
    switch (co_await std::move(launching)) {
    case LaunchOutcome::Success: co_return;
    case LaunchOutcome::PermissionDenied: throw OpenEditorError::permission_denied(editor.editor_type);
    case LaunchOutcome::Failure: break;
    }
    // A custom editor has no application names to try, so a failed command is final.
    if (editor.editor_type == EditorType::Custom) throw OpenEditorError::not_found(EditorType::Custom);

    // For IntelliJ IDEA, when idea fails, this tries open -a "IntelliJ IDEA" and then open -a
    // "IntelliJ IDEA CE". Where there is no open program each attempt is a Failure and the loop
    // ends in the not-found error.
    for (std::string_view app : info(editor.editor_type).app_names) {
        if (app.empty()) continue;
        std::vector<std::string> open_args{"-a", std::string(app)};
        auto opening = run_editor_command("open", std::move(open_args), target);
        switch (co_await std::move(opening)) {
        case LaunchOutcome::Success: co_return;
        case LaunchOutcome::PermissionDenied: throw OpenEditorError::permission_denied(editor.editor_type);
        // Leaves the switch, not the loop, so the next name gets its turn.
        case LaunchOutcome::Failure: break;
        }
    }
    throw OpenEditorError::not_found(editor.editor_type);
}

}  // namespace

std::string_view editor_display_name(EditorType type) {
    return info(type).display_name;
}

// The base class is initialised before the members, so it copies message_ before the member moves
// from it.
OpenEditorError::OpenEditorError(std::string editor_type_, EditorErrorType error_type_, std::string message_,
                                 std::optional<std::string> install_url_, std::optional<std::string> help_text_)
    : std::runtime_error(message_),
      editor_type(std::move(editor_type_)),
      error_type(error_type_),
      message(std::move(message_)),
      install_url(std::move(install_url_)),
      help_text(std::move(help_text_)) {}

OpenEditorError OpenEditorError::not_found(EditorType type) {
    const auto& e = info(type);
    const std::string name(e.display_name);
    std::optional<std::string> url;
    // The custom editor has no link in the table, so its url stays empty instead of holding an
    // empty string.
    if (!e.install_url.empty()) url = std::string(e.install_url);
    return OpenEditorError(name, EditorErrorType::NotFound, "Failed to open " + name, std::move(url),
                           name + " may not be installed or not in your PATH.");
}

OpenEditorError OpenEditorError::permission_denied(EditorType type) {
    const std::string name(info(type).display_name);
    return OpenEditorError(name, EditorErrorType::PermissionDenied, "Permission denied when opening " + name,
                           std::nullopt, "Check file permissions and try again.");
}

// The details go into the message itself: "Failed to open Custom Editor: No editor command
// configured". There is no link or help text.
OpenEditorError OpenEditorError::unknown(EditorType type, std::string_view details) {
    const std::string name(info(type).display_name);
    return OpenEditorError(name, EditorErrorType::Unknown, "Failed to open " + name + ": " + std::string(details),
                           std::nullopt, std::nullopt);
}

// All five keys are set even when install_url or help_text holds nothing, so the object keeps the
// same shape for each error.
json::Json OpenEditorErrorCodec::encode(const OpenEditorError& e) {
    json::Json out = json::Json::object();
    out["editor_type"] = e.editor_type;
    out["error_type"] = json::to_json(e.error_type);
    out["message"] = e.message;
    out["install_url"] = json::to_json(e.install_url);
    out["help_text"] = json::to_json(e.help_text);
    return out;
}

}  // namespace orvanta::services::config

namespace orvanta::services::config::versions::v2 {

// Gives the program first and its arguments after it. A built-in editor gives one word and ignores
// custom_command. A custom editor without a command falls back to "code", while one with a blank
// command gives an empty list, which open_with() rejects.
std::vector<std::string> EditorConfig::get_command() const {
    if (editor_type != EditorType::Custom) return {std::string(info(editor_type).program)};
    if (!custom_command) return {"code"};
    return split_unicode_whitespace(*custom_command);
}

// Works on a copy and leaves this object as it was. A kind that does not parse keeps the present
// type without an error. A command is stored whatever the type, but get_command() uses it for
// Custom alone.
EditorConfig EditorConfig::with_custom_command(const std::optional<std::string>& kind,
                                               const std::optional<std::string>& command) const {
    EditorConfig out = *this;
    if (kind) {
        if (auto parsed = json::enum_from_string<EditorType>(*kind)) out.editor_type = *parsed;
    }
    if (command) out.custom_command = *command;
    return out;
}

// Holds the calling thread until open_with() ends, and each launcher tried may take up to
// kLauncherDeadline. OpenEditorError is the failure to expect; coroutines should await
// open_file_async() instead.
void EditorConfig::open_file(const std::string& path) const { utils::runtime::block_on(config::open_with(*this, path)); }

std::optional<std::string> GitHubConfig::token() const {
    // The pat field wins over the OAuth token whenever it is set; the result is empty when neither
    // is.
    if (pat) return pat;
    return oauth_token;
}

}  // namespace orvanta::services::config::versions::v2

namespace orvanta::services::config {

// Takes both arguments by value and moves them on, so the caller's own objects may be gone by the
// time the returned awaitable runs.
boost::asio::awaitable<void> open_file_async(EditorConfig editor, std::string path) {
    return open_with(std::move(editor), std::move(path));
}

}  // namespace orvanta::services::config
