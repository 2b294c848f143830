#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "services/config/versions/v2.hpp"
#include "utils/json/record.hpp"

// Opening paths in the user's editor. The launchers are started with an argument
// vector, never through a shell; `EditorConfig::open_file` and the GitHub token rule
// are defined here.
namespace orvanta::services::config {

using versions::v2::EditorConfig;
using versions::v2::EditorType;
using versions::v2::GitHubConfig;

enum class EditorErrorType { NotFound, PermissionDenied, Unknown };

constexpr auto json_enum(EditorErrorType*) {
    using E = EditorErrorType;
    return utils::json::enumeration<E>(
        "EditorErrorType", {{E::NotFound, "NOT_FOUND"}, {E::PermissionDenied, "PERMISSION_DENIED"}, {E::Unknown, "UNKNOWN"}});
}

/// The name of an editor in errors and help texts ("VS Code", "IntelliJ IDEA", ...).
std::string_view editor_display_name(EditorType type);

/// A failure to open a path in the editor; its display text is `message`.
class OpenEditorError : public std::runtime_error {
public:
    OpenEditorError(std::string editor_type, EditorErrorType error_type, std::string message,
                    std::optional<std::string> install_url, std::optional<std::string> help_text);

    static OpenEditorError not_found(EditorType type);
    static OpenEditorError permission_denied(EditorType type);
    static OpenEditorError unknown(EditorType type, std::string_view details);

    /// The display name of the editor, not its configuration spelling.
    std::string editor_type;
    EditorErrorType error_type;
    std::string message;
    std::optional<std::string> install_url;
    std::optional<std::string> help_text;
};

/// The JSON form: `editor_type`, `error_type`, `message`, `install_url`, `help_text`,
/// all always written.
struct OpenEditorErrorCodec {
    static utils::json::Json encode(const OpenEditorError& e);
};
inline OpenEditorErrorCodec json_codec(OpenEditorError*) {
    return {};
}

/// EditorConfig::open_file as a coroutine: the launcher is awaited on the runtime.
/// Throws OpenEditorError.
boost::asio::awaitable<void> open_file_async(EditorConfig editor, std::string path);

}  // namespace orvanta::services::config
