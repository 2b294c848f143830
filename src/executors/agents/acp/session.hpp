#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// The system's own history of ACP sessions: one JSON-lines file per session, which a
// follow-up turn copies and hands to a fresh agent session inside its first prompt.
namespace orvanta::executors::acp {

/// The histories of one agent kind, in ~/.orvanta/<namespace>. The folders are created
/// owner-only, and so is every history file. All operations are blocking file work
/// (run them on the blocking pool) and throw std::system_error naming the failed step.
class SessionManager {
public:
    /// Finds the home folder and creates the kind's folder. Throws std::system_error
    /// ("Could not determine home directory" when there is none).
    static SessionManager open(std::string_view ns);
    /// A store over `base`, created when missing.
    explicit SessionManager(std::filesystem::path base);

    const std::filesystem::path& base() const { return base_; }

    /// Appends the stored form of an event line to the session's file; a line that is no
    /// event, or of a kind that is not kept, is dropped without touching the file.
    void append_raw_line(std::string_view session_id, std::string_view raw_line) const;
    /// Copies the old session's file to the new id; an empty file when there is none.
    void fork_session(std::string_view old_id, std::string_view new_id) const;
    /// The whole history, or empty text when there is none.
    std::string read_session_raw(std::string_view session_id) const;
    /// The first prompt of a follow-up: the history wrapped around the current request.
    std::string generate_resume_prompt(std::string_view session_id, std::string_view current_prompt) const;

    /// Whether `id` can name a history file: 1 to 128 ASCII letters, digits, "-", "_"
    /// or ".", not starting with "."; so no id reaches outside the folder.
    static bool is_valid_history_id(std::string_view id);

    /// The file of one session. Throws std::system_error (invalid argument) for an id
    /// that is not a valid history id.
    std::filesystem::path session_file(std::string_view session_id) const;

private:
    std::filesystem::path base_;
};

/// The stored form of an event line, or empty text when the line is not kept.
std::string stored_history_line(std::string_view raw_line);

}  // namespace orvanta::executors::acp
