/*
 * Stores each session's conversation as a JSON-lines file and builds a follow-up's first prompt
 * from it. Raw event lines pass through stored_history_line, which shortens, keeps or drops them,
 * before being appended. A fork copies one history to a new id, and the resume prompt wraps the
 * whole text around the current request. Paths are built by session_file, which checks the id
 * first, and files are opened for writing through one helper that sets their permissions.
 */
#include "executors/agents/acp/session.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "executors/agents/acp/events.hpp"
#include "executors/agents/spawned.hpp"
#include "utils/file_read.hpp"
#include "utils/json/writer.hpp"
#include "utils/text.hpp"
#include "utils/unique_fd.hpp"

namespace orvanta::executors::acp {

namespace fs = std::filesystem;

namespace {

// Reads the error code from errno, so call it directly after the failed call, or set errno first
// as make_private_dir does.
[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::system_category(), what);
}

// Creates `dir` owner-only when it is missing; an existing folder is kept as it is,
// and so is a link to a folder of the user's own (a user who keeps ~/.orvanta with
// the dotfiles links it). A link to a folder of another user is refused.
void make_private_dir(const fs::path& dir) {
    // Creating first and looking afterwards leaves no gap between a check and the creation. Only
    // EEXIST goes on to examine what is already there.
    if (::mkdir(dir.c_str(), 0700) == 0) return;
    if (errno != EEXIST) fail("Failed to create " + dir.string());
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) fail("Failed to create " + dir.string());
    if (S_ISDIR(st.st_mode)) return;
    // The order matters: lstat described the link itself, and stat then overwrites `st` with the
    // link's target, so the owner compared below is the target folder's.
    if (S_ISLNK(st.st_mode) && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        if (st.st_uid == ::geteuid()) return;
        throw std::system_error(std::make_error_code(std::errc::permission_denied),
                                "Refusing " + dir.string() + ": it links to a folder of another user");
    }
    // Reached for a plain file, a dangling link or a link to something other than a folder. errno
    // may hold a leftover value here, so it is set for fail().
    errno = ENOTDIR;
    fail("Failed to create " + dir.string());
}

// Opens `path` for writing without following a link in its place; new files are owner-only.
utils::UniqueFd open_for_write(const fs::path& path, int flags) {
    // O_NOFOLLOW concerns only the last part of the path, so a linked parent folder still works.
    // The mode 0600 applies only when the file is created, and O_CLOEXEC keeps the descriptor out
    // of programs started later.
    utils::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | flags, 0600));
    if (!fd) fail("Failed to open " + path.string());
    return fd;
}

// Loops because write may take only part of the text: if 4 of 10 bytes are taken, the remaining 6
// go in the next round. A call interrupted by a signal is repeated.
void write_all(const utils::UniqueFd& fd, std::string_view text, const fs::path& path) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd.get(), text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("Failed to write " + path.string());
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

Json one_key(const char* key, Json value) {
    Json out = Json::object();
    out[key] = std::move(value);
    return out;
}

}  // namespace

SessionManager SessionManager::open(std::string_view ns) {
    const auto home = agent_files::home();
    if (!home) throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                       "Could not determine home directory");
    // Made before the constructor runs, which would otherwise create this parent through
    // create_directories with default permissions instead of 0700.
    make_private_dir(*home / ".orvanta");
    return SessionManager(*home / ".orvanta" / std::string(ns));
}

SessionManager::SessionManager(fs::path base) : base_(std::move(base)) {
    std::error_code ec;
    // With `ec`, a failed check counts as "not a folder" instead of throwing, and the creation
    // below then reports the error. Missing parents get default permissions; only `base_` itself
    // is made owner-only.
    if (!fs::is_directory(base_, ec)) {
        if (base_.has_parent_path()) fs::create_directories(base_.parent_path());
        make_private_dir(base_);
    }
}

// Goes by bytes in fixed ASCII ranges, so the locale has no say. For example "a..b" passes, "../x"
// fails on its first character and "a/b" on the slash.
bool SessionManager::is_valid_history_id(std::string_view id) {
    if (id.empty() || id.size() > 128 || id.front() == '.') return false;
    for (const char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

fs::path SessionManager::session_file(std::string_view session_id) const {
    if (!is_valid_history_id(session_id))
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                "Invalid session id " + utils::text::from_utf8_lossy(session_id));
    return base_ / (std::string(session_id) + ".jsonl");
}

// Text blocks are shortened: a message block {"type":"text","text":"hi"} is stored as
// {"assistant":"hi"}, while a message block of another type keeps its full event line.
std::string stored_history_line(std::string_view raw_line) {
    auto event = parse_event_line(raw_line);
    if (!event) return {};
    // Returns a pointer into `block`, valid only while the event lives; callers copy the text out
    // at once.
    auto text_of = [](const Json& block) -> const Json* {
        if (!block.is_object()) return nullptr;
        const auto type = block.find("type");
        const auto text = block.find("text");
        if (type == block.end() || *type != "text" || text == block.end() || !text->is_string()) return nullptr;
        return &*text;
    };
    switch (event->kind) {
    case AcpEventKind::User:
        return utils::json::to_compact(one_key("user", event->payload));
    case AcpEventKind::Message:
        if (const Json* t = text_of(event->payload)) return utils::json::to_compact(one_key("assistant", *t));
        return event_line(*event);
    case AcpEventKind::Thought:
        if (const Json* t = text_of(event->payload)) return utils::json::to_compact(one_key("thinking", *t));
        return event_line(*event);
    // Kept as an update of the tool call it asks about, so the history holds the call and not the
    // question.
    case AcpEventKind::RequestPermission: {
        const AcpEvent update{AcpEventKind::ToolUpdate, event->payload["toolCall"]};
        return event_line(update);
    }
    case AcpEventKind::ToolCall:
    case AcpEventKind::ToolUpdate:
    case AcpEventKind::Plan:
    case AcpEventKind::AvailableCommands:
    case AcpEventKind::CurrentMode:
        return event_line(*event);
    // Dropped kinds are listed instead of using a default, so compiler warnings can point out a
    // newly added kind.
    case AcpEventKind::SessionStart:
    case AcpEventKind::Error:
    case AcpEventKind::Done:
    case AcpEventKind::Other:
    case AcpEventKind::ApprovalResponse:
        return {};
    }
    return {};
}

void SessionManager::append_raw_line(std::string_view session_id, std::string_view raw_line) const {
    std::string line = stored_history_line(raw_line);
    // Comes before session_file, so a dropped line does not throw even when the session id is
    // invalid.
    if (line.empty()) return;
    line.push_back('\n');
    const fs::path path = session_file(session_id);
    const auto fd = open_for_write(path, O_APPEND);
    write_all(fd, line, path);
}

void SessionManager::fork_session(std::string_view old_id, std::string_view new_id) const {
    const fs::path to = session_file(new_id);
    std::optional<std::string> history;
    // An invalid old id counts as no history, whereas an invalid new id has already thrown above.
    // The read must come before the O_TRUNC open, or forking an id onto itself would empty the
    // file first.
    if (is_valid_history_id(old_id)) history = utils::files::read_regular_file_if_exists(session_file(old_id));
    const auto fd = open_for_write(to, O_TRUNC);
    if (history) write_all(fd, *history, to);
}

std::string SessionManager::read_session_raw(std::string_view session_id) const {
    auto text = utils::files::read_regular_file_if_exists(session_file(session_id));
    if (!text) return {};
    // Appending and forking do not check the encoding, so bad bytes come to light here, before the
    // text enters a prompt.
    if (!utils::text::is_valid_utf8(*text))
        throw std::system_error(std::make_error_code(std::errc::illegal_byte_sequence),
                                "stream did not contain valid UTF-8");
    return std::move(*text);
}

// A session without a file still gives a full prompt, with nothing under the history heading.
std::string SessionManager::generate_resume_prompt(std::string_view session_id,
                                                   std::string_view current_prompt) const {
    const std::string history = read_session_raw(session_id);
    std::string out =
        "RESUME CONTEXT FOR CONTINUING TASK\n\n=== EXECUTION HISTORY ===\nThe following is the conversation history "
        "from this session:\n";
    out += history;
    out += "\n\n=== CURRENT REQUEST ===\n";
    out += current_prompt;
    out +=
        "\n\n=== INSTRUCTIONS ===\nYou are continuing work on the above task. The execution history shows the "
        "previous conversation in this session. Please continue from where the previous execution left off, taking "
        "into account all the context provided above.";
    return out;
}

}  // namespace orvanta::executors::acp
