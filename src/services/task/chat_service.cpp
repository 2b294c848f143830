/*
 * Creates a main chat in steps that build on one another: the row is inserted first because the
 * later steps need its id, then a worktree is shared if asked for, the hidden prompt is built, and
 * the first run is started last. The same chat object is carried through and returned.
 */
#include "services/task/chat_service.hpp"

#include "services/task/task_prompt.hpp"
#include "services/task/worktree_sharing.hpp"
#include "utils/json/record.hpp"

namespace orvanta::services::task {

namespace asio = boost::asio;
using db::models::Chat;

ChatService::ChatService(db::DatabaseService db, std::shared_ptr<config::SharedConfig> config,
                         std::shared_ptr<ContainerAccess> container)
    : db_(std::move(db)), config_(std::move(config)), container_(std::move(container)) {}

asio::awaitable<Chat> ChatService::create_chat(utils::Uuid task_id, executors::ExecutorProfileId profile,
                                               std::string base_branch, std::optional<std::string> initial_prompt,
                                               bool reuse_parent_worktree, bool auto_start) {
    auto& pool = db_.pool();
    db::models::CreateChat data(utils::json::to_json(profile), base_branch, initial_prompt);
    Chat chat = co_await Chat::create(pool, std::move(data), task_id);

    if (reuse_parent_worktree) {
        // The new chat belongs to the same task, so it is excluded from being picked as its own
        // source.
        const std::optional<utils::Uuid> exclude = chat.id;
        auto source = co_await WorktreeSharing::find_source_chat(pool, task_id, exclude);
        // Finding no source is not an error; the chat goes on without a shared worktree.
        if (source) {
            co_await WorktreeSharing::apply_worktree_reuse(pool, chat, *source);
            co_await WorktreeSharing::copy_project_files_and_images(pool, *container_, task_id, *source);
        }
    }

    // A chat of a task without a worktree or plan yet simply has no hidden prompt.
    std::optional<std::string> hidden;
    try {
        const auto mode = PromptMode::custom(initial_prompt);
        auto built = co_await TaskPromptService::build_hidden_prompt_for_chat(mode, pool, *config_, task_id, chat.id,
                                                                              profile.executor);
        hidden = std::move(built.hidden_prompt);
    } catch (const std::exception&) {
        hidden.reset();
    }
    if (hidden) {
        // Stored in the row and then set on the object, so start_chat and the caller see the same
        // prompt.
        co_await Chat::update_hidden_prompt(pool, chat.id, *hidden);
        chat.hidden_prompt = hidden;
    }

    if (auto_start) co_await container_->start_chat(chat, profile);
    co_return chat;
}

}  // namespace orvanta::services::task
