#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/models/project.hpp"
#include "db/models/task.hpp"
#include "db/pool.hpp"

namespace orvanta::db::models {

enum class ChatRole { Main, Reviewer };

}  // namespace orvanta::db::models

template <>
struct orvanta::db::sqlite::EnumTexts<orvanta::db::models::ChatRole> {
    static constexpr std::string_view name = "ChatRole";
    static constexpr std::array<std::string_view, 2> texts = {"main", "reviewer"};
};

/// Roles are read as "main" or "reviewer"; the "critic" of older databases is a
/// reviewer wherever a role is read, so that such rows never stop a read.
template <>
struct orvanta::db::sqlite::Codec<orvanta::db::models::ChatRole> {
    static void bind(sqlite3_stmt* s, int i, orvanta::db::models::ChatRole v) {
        Codec<std::string_view>::bind(s, i, to_text(v));
    }
    static orvanta::db::models::ChatRole read(const Row& row, int i);
};

namespace orvanta::db::models {

struct ChatContext;
struct CreateChat;
struct ChatExecutionInfo;
struct ContainerInfo;

/// "main" and "reviewer", and the older "critic" as a reviewer; none otherwise.
std::optional<ChatRole> chat_role_from_stored_text(std::string_view text);

/// One conversation with an agent about a task, in a worktree. Main chats have
/// no `main_chat_id`; a sub-chat names its main chat there.
struct Chat {
    Uuid id;
    Uuid task_id;
    std::optional<Uuid> main_chat_id;
    ChatRole chat_role = ChatRole::Main;
    /// The worktree path; none until a worktree is created or reused for the chat.
    std::optional<std::string> container_ref;
    std::optional<std::string> branch;
    std::string base_branch;
    /// An `ExecutorProfileId` in its JSON form (an object); typed by the executor layer.
    Json executor_profile_id;
    bool worktree_deleted = false;
    std::optional<DateTime> setup_completed_at;
    DateTime created_at;
    DateTime updated_at;
    std::optional<std::string> initial_prompt;
    /// Sent to the agent, never shown: kept out of every JSON form.
    std::optional<std::string> hidden_prompt;

    // One chat
    static boost::asio::awaitable<std::optional<Chat>> find_by_id(DbPool& pool, Uuid id);
    /// find_by_id on `c`, inside the caller's transaction if there is one.
    static std::optional<Chat> read_by_id(sqlite::Connection& c, Uuid id);
    static boost::asio::awaitable<std::optional<Chat>> find_by_rowid(DbPool& pool, std::int64_t rowid);
    /// The chat with its task and project; ChatError TaskNotFound when the chat
    /// is not of that task or the task not of that project.
    static boost::asio::awaitable<ChatContext> load_context(DbPool& pool, Uuid chat_id, Uuid task_id,
                                                                   Uuid project_id);
    static boost::asio::awaitable<std::optional<Task>> parent_task(DbPool& pool, const Chat& chat);
    /// The initial prompt, else the task's prompt text.
    static boost::asio::awaitable<std::string> resolve_prompt(DbPool& pool, const Chat& chat);

    /// A new main chat of the task (ChatError TaskNotFound when it is missing).
    static boost::asio::awaitable<Chat> create(DbPool& pool, CreateChat data, Uuid task_id);
    /// As create(), marked as the task's plan container.
    static boost::asio::awaitable<Chat> create_plan_container(DbPool& pool, CreateChat data, Uuid task_id);
    /// A sub-chat of a main chat, in its worktree and on its branch.
    static boost::asio::awaitable<Chat> insert_subchat(DbPool& pool, Uuid main_chat_id, ChatRole role,
                                                       Json executor_profile_id, std::string prompt);

    static boost::asio::awaitable<void> update_container_ref(DbPool& pool, Uuid id, std::string container_ref);
    static boost::asio::awaitable<void> update_branch(DbPool& pool, Uuid id, std::string branch);
    static boost::asio::awaitable<void> update_container_ref_and_branch(DbPool& pool, Uuid id,
                                                                        std::string container_ref,
                                                                        std::string branch);
    static boost::asio::awaitable<void> update_base_branch(DbPool& pool, Uuid id, std::string base_branch);
    static boost::asio::awaitable<void> mark_setup_completed(DbPool& pool, Uuid id);
    static boost::asio::awaitable<void> update_hidden_prompt(DbPool& pool, Uuid id, std::string hidden_prompt);
    static boost::asio::awaitable<void> update_initial_prompt(DbPool& pool, Uuid id, std::string initial_prompt);
    static boost::asio::awaitable<void> clear_plan_container(DbPool& pool, Uuid id);
    static boost::asio::awaitable<void> update_executor_profile_id(DbPool& pool, Uuid id, Json executor_profile_id);
    /// Removes the chat, its sub-chats and everything under them.
    static boost::asio::awaitable<void> delete_(DbPool& pool, Uuid id);

    // Sets of chats
    /// The task's main chats, newest first, plan container included.
    static boost::asio::awaitable<std::vector<Chat>> find_by_task_id(DbPool& pool, Uuid task_id);
    /// Main chats of the tasks that are not plan containers, newest first.
    static boost::asio::awaitable<std::vector<Chat>> find_by_task_ids(DbPool& pool, std::vector<Uuid> task_ids);
    /// Main chats of the tasks, plan containers included (a task never started keeps
    /// its worktree on one), newest first.
    static boost::asio::awaitable<std::vector<Chat>> find_main_by_task_ids(DbPool& pool, std::vector<Uuid> task_ids);
    /// The main chats users see (no plan containers), newest first.
    static boost::asio::awaitable<std::vector<Chat>> find_main_chats(DbPool& pool, std::optional<Uuid> task_id);
    /// The sub-chats of a main chat, oldest first.
    static boost::asio::awaitable<std::vector<Chat>> find_subchats(DbPool& pool, Uuid main_chat_id);
    /// Keyed by chat id; ids without a chat have no entry.
    static boost::asio::awaitable<std::map<Uuid, ChatExecutionInfo>> find_execution_info(
        DbPool& pool, std::vector<Uuid> chat_ids);

    /// The newest main chat of the task whose worktree can be reused.
    static boost::asio::awaitable<std::optional<Chat>> find_latest_with_worktree(DbPool& pool, Uuid task_id,
                                                                                 std::optional<Uuid> exclude_chat_id);
    /// The task's oldest main chat.
    static boost::asio::awaitable<std::optional<Chat>> find_root_chat(DbPool& pool, Uuid task_id);
    static boost::asio::awaitable<std::optional<ContainerInfo>> resolve_container_ref(DbPool& pool,
                                                                                             std::string path);
    /// (chat id, worktree path) of every chat whose worktree is not marked deleted.
    static boost::asio::awaitable<std::vector<std::pair<Uuid, std::optional<std::string>>>> find_active_worktrees(
        DbPool& pool);
    /// The worktree folders of the tasks' main chats that are not marked deleted, as
    /// (task id, folder) pairs.
    static boost::asio::awaitable<std::vector<std::pair<Uuid, std::string>>> find_live_worktrees_of_tasks(
        DbPool& pool, std::vector<Uuid> task_ids);
    static boost::asio::awaitable<bool> container_ref_exists(DbPool& pool, std::string path);
    static boost::asio::awaitable<void> mark_worktree_deleted(DbPool& pool, Uuid id);
    /// Marks each chat's worktree deleted, one update per chat, all of them in one
    /// transaction. Throws the database error; then none of them is marked.
    static boost::asio::awaitable<void> mark_worktrees_deleted(DbPool& pool, std::vector<Uuid> ids);
    /// The number of chats changed; 0 for an empty list.
    static boost::asio::awaitable<std::uint64_t> mark_worktrees_deleted_for_tasks(DbPool& pool,
                                                                                  std::vector<Uuid> task_ids);
    static boost::asio::awaitable<std::uint64_t> mark_worktrees_restored_for_tasks(DbPool& pool,
                                                                                   std::vector<Uuid> task_ids);
};

/// The stored row of a chat, role and profile still as text.
struct ChatRow {
    Uuid id;
    Uuid task_id;
    std::optional<Uuid> main_chat_id;
    std::string chat_role;
    std::optional<std::string> container_ref;
    std::optional<std::string> branch;
    std::string base_branch;
    std::string executor_profile_id;
    bool worktree_deleted = false;
    std::optional<DateTime> setup_completed_at;
    std::optional<std::string> initial_prompt;
    std::optional<std::string> hidden_prompt;
    DateTime created_at;
    DateTime updated_at;

    /// The fourteen chat columns in the order above.
    static ChatRow from_row(const sqlite::Row& row);
    /// Reads the profile text (DecodeError "Failed to deserialize
    /// executor_profile_id for chat ...") and then the role (DecodeError
    /// "Unknown chat_role for chat ...").
    Chat into_chat() &&;
};

/// The input of a new main chat.
struct CreateChat {
    // Not an aggregate (see DbPool::run): no braced temporaries of it.
    CreateChat() = default;
    CreateChat(Json executor_profile_id_, std::string base_branch_, std::optional<std::string> initial_prompt_ = std::nullopt,
               std::optional<std::string> hidden_prompt_ = std::nullopt)
        : executor_profile_id(std::move(executor_profile_id_)),
          base_branch(std::move(base_branch_)),
          initial_prompt(std::move(initial_prompt_)),
          hidden_prompt(std::move(hidden_prompt_)) {}
    Json executor_profile_id;
    std::string base_branch;
    std::optional<std::string> initial_prompt;
    std::optional<std::string> hidden_prompt;
};

/// The body with which a user continues a chat.
struct CreateFollowUpChat {
    // Not an aggregate (see DbPool::run): no braced temporaries of it.
    CreateFollowUpChat() = default;
    std::string prompt;
    std::optional<std::string> executor;  ///< an agent key
    std::optional<std::string> variant;
    std::optional<std::vector<Uuid>> image_ids;
    /// The version of the chat's draft the sender's text was made from: only that
    /// version is emptied once the turn starts, so a draft saved meanwhile by
    /// another window keeps that window's text.
    std::optional<std::int64_t> draft_version;
};

struct ChatContext {
    Chat chat;
    Task task;
    Project project;
};

struct ContainerInfo {
    Uuid chat_id;
    Uuid task_id;
    Uuid project_id;
};

struct ChatExecutionInfo {
    bool exists = true;
    bool has_executor = false;
    bool is_running = false;
    std::vector<Uuid> execution_process_ids;
};

/// The neighbourhood of a chat in the task tree.
struct TaskRelationships {
    std::optional<Task> parent_task;
    Chat current_chat;
    std::vector<Task> children;
};

/// The error of the chat operations.
class ChatError : public std::runtime_error {
public:
    enum class Kind { Database, TaskNotFound, ProjectNotFound, ValidationError, BranchNotFound };

    static ChatError database(const DatabaseError& e) { return ChatError(Kind::Database, e.what()); }
    static ChatError task_not_found() { return ChatError(Kind::TaskNotFound, "Task not found"); }
    static ChatError project_not_found() { return ChatError(Kind::ProjectNotFound, "Project not found"); }
    static ChatError validation(std::string_view text) {
        return ChatError(Kind::ValidationError, "Validation error: " + std::string(text));
    }
    static ChatError branch_not_found(std::string_view branch) {
        return ChatError(Kind::BranchNotFound, "Branch not found: " + std::string(branch));
    }

    Kind kind() const { return kind_; }

private:
    ChatError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    Kind kind_;
};

}  // namespace orvanta::db::models
