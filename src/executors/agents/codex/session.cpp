#include "executors/agents/codex/session.hpp"

#include <algorithm>
#include <ctime>
#include <fstream>

#include <fmt/format.h>

#include "executors/json_line.hpp"
#include "executors/agents/spawned.hpp"
#include "utils/datetime.hpp"
#include "utils/file_read.hpp"
#include "utils/json/writer.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
#include "utils/uuid.hpp"

namespace orvanta::executors::codex {

namespace fs = std::filesystem;
using utils::json::Json;

namespace {

auto log() { return utils::logger("executors::codex::session"); }

// The search itself; `top` tells failures of the sessions folder, which are reported,
// from those of sub-folders, which only end that branch.
std::optional<fs::path> search(const fs::path& dir, std::string_view session_id, bool top) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        if (top) throw SessionError::io(fmt::format("Failed to read directory {}: {}", dir.string(), ec.message()));
        return std::nullopt;
    }
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {
            if (top) throw SessionError::io("Failed to read directory entry: " + ec.message());
            return std::nullopt;
        }
        const fs::directory_entry& entry = *it;
        // Links are not followed, so a cycle of links cannot hold the search.
        if (entry.is_symlink(ec)) continue;
        if (entry.is_directory(ec)) {
            if (auto found = search(entry.path(), session_id, false)) return found;
            continue;
        }
        if (!entry.is_regular_file(ec)) continue;
        const std::string name = entry.path().filename().string();
        if (!utils::text::is_valid_utf8(name)) continue;
        if (name.starts_with("rollout-") && name.ends_with(".jsonl") && name.find(session_id) != std::string::npos)
            return entry.path();
    }
    if (ec) {
        if (top) throw SessionError::io("Failed to read directory entry: " + ec.message());
        return std::nullopt;
    }
    return std::nullopt;
}

std::string errno_text() { return std::error_code(errno, std::system_category()).message(); }

}  // namespace

fs::path SessionHandler::sessions_dir() {
    const auto home = agent_files::home();
    if (!home) throw SessionError::io("Could not determine home directory");
    return *home / ".codex" / "sessions";
}

fs::path SessionHandler::find_rollout_file(const fs::path& dir, std::string_view session_id) {
    if (!utils::Uuid::parse(session_id)) throw SessionError::history_format("Invalid session ID format");
    std::error_code ec;
    (void)fs::status(dir, ec);
    if (ec || !fs::exists(dir, ec)) throw SessionError::io("Sessions directory does not exist: " + dir.string());
    if (auto found = search(dir, session_id, true)) return *found;
    throw SessionError::not_found("Could not find rollout file for session_id: " + std::string(session_id));
}

void SessionHandler::rewrite_session_meta(Json& meta, std::string_view new_id) {
    if (!meta.is_object()) throw SessionError::history_format("First line of rollout file is not a JSON object");
    const auto payload = meta.find("payload");
    if (payload == meta.end() || !payload->is_object())
        throw SessionError::history_format("Rollout meta payload missing or not an object");
    (*payload)["id"] = std::string(new_id);
    if (!payload->contains("source")) (*payload)["source"] = "vscode";
}

fs::path SessionHandler::fork_rollout_file(std::string_view session_id) {
    const fs::path source = find_rollout_file(sessions_dir(), session_id);
    log()->debug("Forking rollout file: {}", source.string());
    // Codex's own file: read as a regular file only, so that a FIFO put in its place
    // never stalls the follow-up.
    std::string content;
    try {
        content = utils::files::read_regular_file(source);
    } catch (const std::system_error& e) {
        throw SessionError::io(fmt::format("Failed to open rollout file {}: {}", source.string(), e.code().message()));
    }
    const std::string_view whole(content);
    const std::size_t first_end = std::min(whole.find('\n'), whole.size());
    std::string_view rest = first_end < whole.size() ? whole.substr(first_end + 1) : std::string_view{};
    const std::string_view header = utils::text::trim(whole.substr(0, first_end));
    if (header.empty())
        throw SessionError::history_format(fmt::format("Rollout file {} missing header line", source.string()));
    Json meta;
    try {
        meta = executors::parse_json_line(header).value;
    } catch (const std::exception& e) {
        throw SessionError::history_format(
            fmt::format("Failed to parse first line JSON in {}: {}", source.string(), e.what()));
    }

    const std::string new_id = utils::Uuid::new_v4().to_string();
    const auto now = static_cast<std::time_t>(utils::DateTime::now().unix_seconds());
    std::tm local{};
    ::localtime_r(&now, &local);
    char date_dir[16];
    char stamp[32];
    std::strftime(date_dir, sizeof date_dir, "%Y/%m/%d", &local);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &local);
    const fs::path folder = sessions_dir() / date_dir;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        throw SessionError::io(fmt::format("Failed to create sessions directory {}: {}", folder.string(), ec.message()));
    const fs::path dest = folder / fmt::format("rollout-{}-{}.jsonl", stamp, new_id);
    std::ofstream out(dest, std::ios::binary | std::ios::trunc);
    if (!out) throw SessionError::io(fmt::format("Failed to create forked rollout {}: {}", dest.string(), errno_text()));

    rewrite_session_meta(meta, new_id);
    std::string meta_text;
    try {
        meta_text = utils::json::to_compact(meta);
    } catch (const std::exception& e) {
        throw SessionError::history_format(std::string("Failed to serialize modified meta: ") + e.what());
    }
    out << meta_text << '\n';
    if (!out) throw SessionError::io(fmt::format("Failed to write meta to {}: {}", dest.string(), errno_text()));
    // Every further line with its "\n" or "\r\n" end; a last line without one gets one.
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        std::string_view line = rest.substr(0, end);
        rest = end < rest.size() ? rest.substr(end + 1) : std::string_view{};
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out << line << '\n';
        if (!out) throw SessionError::io(fmt::format("Failed to write line to {}: {}", dest.string(), errno_text()));
    }
    out.flush();
    if (!out) throw SessionError::io(fmt::format("Failed to flush {}: {}", dest.string(), errno_text()));
    return dest;
}

std::string SessionHandler::extract_session_id_from_rollout_path(const fs::path& path) {
    const std::string name = path.filename().string();
    if (name.empty() || !utils::text::is_valid_utf8(name)) throw SessionError::history_format("Invalid rollout path");
    constexpr std::string_view suffix = ".jsonl";
    const std::string_view stem = std::string_view(name).substr(0, name.size() - suffix.size());
    if (!name.ends_with(suffix) || stem.size() < kUuidTextSize ||
        !utils::Uuid::parse(stem.substr(stem.size() - kUuidTextSize)))
        throw SessionError::history_format("Could not extract session id from filename: " + name);
    return std::string(stem.substr(stem.size() - kUuidTextSize));
}

}  // namespace orvanta::executors::codex
