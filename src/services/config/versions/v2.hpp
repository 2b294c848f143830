#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/config/versions/choice.hpp"
#include "utils/json/record.hpp"

// The editor and GitHub settings, and the notification settings of the formats before v15.
namespace orvanta::services::config::versions::v2 {

enum class EditorType {
    VsCode,
    Cursor,
    Windsurf,
    IntelliJIDEA,
    PyCharm,
    PhpStorm,
    GoLand,
    Rider,
    CLion,
    RustRover,
    WebStorm,
    RubyMine,
    DataGrip,
    DataSpell,
    Zed,
    Xcode,
    Custom,
};

constexpr auto json_enum(EditorType*) {
    using E = EditorType;
    return utils::json::enumeration<E>("EditorType", {
                                                         {E::VsCode, "VS_CODE"},
                                                         {E::Cursor, "CURSOR"},
                                                         {E::Windsurf, "WINDSURF"},
                                                         {E::IntelliJIDEA, "INTELLI_J_I_D_E_A"},
                                                         {E::PyCharm, "PY_CHARM"},
                                                         {E::PhpStorm, "PHP_STORM"},
                                                         {E::GoLand, "GO_LAND"},
                                                         {E::Rider, "RIDER"},
                                                         {E::CLion, "C_LION"},
                                                         {E::RustRover, "RUST_ROVER"},
                                                         {E::WebStorm, "WEB_STORM"},
                                                         {E::RubyMine, "RUBY_MINE"},
                                                         {E::DataGrip, "DATA_GRIP"},
                                                         {E::DataSpell, "DATA_SPELL"},
                                                         {E::Zed, "ZED"},
                                                         {E::Xcode, "XCODE"},
                                                         {E::Custom, "CUSTOM"},
                                                     });
}
inline ChoiceCodec<EditorType> json_codec(EditorType*) {
    return {};
}

/// The editor that opens projects, tasks and files. Opening lives in services/config/editor.
struct EditorConfig {
    EditorType editor_type = EditorType::VsCode;
    /// The command line of a CUSTOM editor; kept, and ignored, for the others.
    std::optional<std::string> custom_command;

    friend bool operator==(const EditorConfig&, const EditorConfig&) = default;

    /// The launcher and its arguments; for CUSTOM the command split at white space
    /// (no quoting), "code" when there is none, empty for a blank one.
    std::vector<std::string> get_command() const;

    /// A copy for one call: `editor_type` replaces the kind when it is an exact
    /// spelling, `custom_command` (an empty text included) replaces the command.
    EditorConfig with_custom_command(const std::optional<std::string>& editor_type,
                                     const std::optional<std::string>& custom_command) const;

    /// Starts the launcher with `path` as its last argument (no shell) and waits for it
    /// (up to two minutes; past that it is left open), falling back to the macOS
    /// application opener. Blocks through the runtime bridge: coroutines use
    /// `open_file_async`. Never call it holding the configuration lock. Throws
    /// OpenEditorError.
    void open_file(const std::string& path) const;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<EditorConfig>("EditorConfig", j::field("editor_type", &EditorConfig::editor_type),
                                       j::field("custom_command", &EditorConfig::custom_command));
    }
};

/// Credentials of the code-hosting service and the default base branch of pull requests.
struct GitHubConfig {
    std::optional<std::string> pat;
    std::optional<std::string> oauth_token;
    std::optional<std::string> username;
    std::optional<std::string> primary_email;
    std::optional<std::string> default_pr_base;

    friend bool operator==(const GitHubConfig&, const GitHubConfig&) = default;

    /// The settings of a new configuration: everything none but the base "main".
    static GitHubConfig defaults() {
        GitHubConfig c;
        c.default_pr_base = "main";
        return c;
    }

    /// The token the code-hosting features use: `pat` when present (even empty), else
    /// `oauth_token`, else none.
    std::optional<std::string> token() const;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<GitHubConfig>("GitHubConfig", j::field("pat", &GitHubConfig::pat),
                                       j::field("oauth_token", &GitHubConfig::oauth_token),
                                       j::field("username", &GitHubConfig::username),
                                       j::field("primary_email", &GitHubConfig::primary_email),
                                       j::field("default_pr_base", &GitHubConfig::default_pr_base));
    }
};

/// The sound names of the formats v13 and v14.
enum class SoundFile {
    AbstractSound1,
    AbstractSound2,
    AbstractSound3,
    AbstractSound4,
    AbstractSound5,
    CowMooing,
    PhoneVibration,
    Rooster,
};

constexpr auto json_enum(SoundFile*) {
    using S = SoundFile;
    return utils::json::enumeration<S>("SoundFile", {
                                                        {S::AbstractSound1, "ABSTRACT_SOUND1"},
                                                        {S::AbstractSound2, "ABSTRACT_SOUND2"},
                                                        {S::AbstractSound3, "ABSTRACT_SOUND3"},
                                                        {S::AbstractSound4, "ABSTRACT_SOUND4"},
                                                        {S::AbstractSound5, "ABSTRACT_SOUND5"},
                                                        {S::CowMooing, "COW_MOOING"},
                                                        {S::PhoneVibration, "PHONE_VIBRATION"},
                                                        {S::Rooster, "ROOSTER"},
                                                    });
}
inline ChoiceCodec<SoundFile> json_codec(SoundFile*) {
    return {};
}

/// The notification settings of the formats v13 and v14.
struct NotificationConfig {
    bool sound_enabled = true;
    bool push_enabled = true;
    SoundFile sound_file = SoundFile::AbstractSound5;

    friend bool operator==(const NotificationConfig&, const NotificationConfig&) = default;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<NotificationConfig>("NotificationConfig",
                                             j::field("sound_enabled", &NotificationConfig::sound_enabled),
                                             j::field("push_enabled", &NotificationConfig::push_enabled),
                                             j::field("sound_file", &NotificationConfig::sound_file));
    }
};

}  // namespace orvanta::services::config::versions::v2
