/*
 * Checks how chats are created, read, listed and removed, and how they hang together with tasks,
 * projects, worktrees and process rows. Each test starts from one project and one task, adds main
 * chats or sub-chats, and then compares what the model functions return. Raw SQL is used to look
 * at the stored column text, or to plant values such as an unknown role or an old creation time. A
 * returned chat is a snapshot, so tests read it again after an update to see the change.
 */
#include <gtest/gtest.h>

#include "model_helpers.hpp"

namespace orvanta::testing {
namespace {

class ChatModel : public ModelTest {
protected:
    // The order matters: the base set-up provides the database, and the task needs the project's
    // id.
    void SetUp() override {
        ModelTest::SetUp();
        project_ = project();
        task_ = task(project_.id);
    }

    // Only the id of `main` is passed on, so a record read before a later update is good enough:
    // the worktree path and branch the sub-chat takes over come from the stored row.
    Chat subchat(const Chat& main, const std::string& prompt = "review it") {
        return await(Chat::insert_subchat(pool(), main.id, ChatRole::Reviewer, claude_profile(), prompt));
    }

    Project project_;
    Task task_;
};

TEST_F(ChatModel, CreateStoresAMainChatWithCompactProfile) {
    const auto c = await(Chat::create(
        pool(), CreateChat{Json::parse(R"({"executor":"CLAUDE_CODE"})"), "develop", "first", "hidden"}, task_.id));
    // Both times must be equal on a new row, so they cannot come from two separate clock readings.
    EXPECT_EQ(c.created_at, c.updated_at);
    EXPECT_FALSE(c.worktree_deleted);
    EXPECT_EQ(c.chat_role, ChatRole::Main);
    EXPECT_EQ(c.main_chat_id, std::nullopt);
    EXPECT_EQ(c.container_ref, std::nullopt);
    EXPECT_EQ(c.base_branch, "develop");
    EXPECT_EQ(c.hidden_prompt, std::optional<std::string>("hidden"));
    // The raw column is compared because parsing would hide spacing: the profile is stored as
    // compact JSON, without a key for the absent variant.
    EXPECT_EQ(scalar<std::string>("SELECT executor_profile_id FROM chats WHERE id = ?", c.id),
              R"({"executor":"CLAUDE_CODE"})");
    // The separate executor column stays NULL; the profile is kept in executor_profile_id alone.
    EXPECT_EQ(scalar<std::optional<std::string>>("SELECT executor FROM chats WHERE id = ?", c.id), std::nullopt);
    const auto back = await(Chat::find_by_id(pool(), c.id));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->executor_profile_id, claude_profile());
    EXPECT_EQ(await(Chat::resolve_prompt(pool(), *back)), "first");
}

TEST_F(ChatModel, MissingTaskIsRefusedAndWritesNothing) {
    // The failure call after the create makes the test fail when nothing is thrown; without it a
    // missing error would go unnoticed.
    try {
        await(Chat::create(pool(), CreateChat(claude_profile(), "main", std::nullopt, std::nullopt), Uuid::new_v4()));
        ADD_FAILURE();
    } catch (const ChatError& e) {
        EXPECT_EQ(e.kind(), ChatError::Kind::TaskNotFound);
        EXPECT_STREQ(e.what(), "Task not found");
    }
    // The refused create must not leave a row behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM chats"), 0);
}

// Covers three stored values: the role "critic", which is read as Reviewer, an unknown role and an
// unreadable profile, which both make the read fail.
TEST_F(ChatModel, StoredRolesAndProfilesThatCannotBeRead) {
    const auto critic = chat(task_.id);
    exec("UPDATE chats SET chat_role = 'critic' WHERE id = ?", critic.id);
    EXPECT_EQ(await(Chat::find_by_id(pool(), critic.id))->chat_role, ChatRole::Reviewer);
    // The process rows of that chat read it as a reviewer too, so start-up
    // recovery (find_running) is not stopped by an old role.
    const auto ep = process(critic.id);
    EXPECT_EQ(ep.chat_role, ChatRole::Reviewer);
    EXPECT_EQ(await(ExecutionProcess::find_running(pool())).size(), 1u);

    const auto bad_role = chat(task_.id);
    // Role text is matched with its case: "Main" is unknown, although a main role exists.
    exec("UPDATE chats SET chat_role = 'Main' WHERE id = ?", bad_role.id);
    try {
        await(Chat::find_by_id(pool(), bad_role.id));
        ADD_FAILURE();
    } catch (const db::DecodeError& e) {
        EXPECT_EQ(std::string(e.what()), "Unknown chat_role for chat " + bad_role.id.to_string() + ": Main");
    }
    const auto bad_profile = chat(task_.id);
    for (const std::string text : {"", "plain words"}) {
        // Role and profile are both unreadable here, yet the error expected below names the
        // profile. This pins the order: the profile is decoded before the role.
        exec("UPDATE chats SET executor_profile_id = ?, chat_role = 'Main' WHERE id = ?", text, bad_profile.id);
        try {
            await(Chat::find_by_id(pool(), bad_profile.id));
            ADD_FAILURE();
        } catch (const db::DecodeError& e) {
            const std::string what = e.what();
            const std::string head = "Failed to deserialize executor_profile_id for chat " + bad_profile.id.to_string() + ": ";
            // rfind from position 0 can match nowhere but at the start, so this tests the prefix.
            // The parser's own message in between is left unchecked.
            EXPECT_EQ(what.rfind(head, 0), 0u) << what;
            // 8 is the length of ". Data: ". For "plain words", with 11 characters, the last 19
            // characters of the message are compared.
            EXPECT_EQ(what.substr(what.size() - text.size() - 8), ". Data: " + text) << what;
        }
    }
    // Other rows and later reads are unaffected.
    EXPECT_EQ(await(Chat::find_by_id(pool(), critic.id))->id, critic.id);
    // One unreadable row fails the whole list of the task. The list reports it as ChatError, while
    // the single read above lets db::DecodeError through.
    EXPECT_THROW(await(Chat::find_by_task_id(pool(), task_.id)), ChatError);
}

TEST_F(ChatModel, SubchatsWorkInTheirMainChatsWorktreeOneLevelDeep) {
    // A main chat without a worktree passes on nothing: the sub-chat is still created, with path
    // and branch empty.
    const auto bare = chat(task_.id);
    const auto first = subchat(bare);
    EXPECT_EQ(first.container_ref, std::nullopt);
    EXPECT_EQ(first.branch, std::nullopt);

    const auto main = chat(task_.id);
    await(Chat::update_container_ref_and_branch(pool(), main.id, "/wt/main", "feature"));
    // `main` was read before its path and branch were set, so the values expected below can only
    // come from the database.
    const auto sub = subchat(main, "check it");
    EXPECT_EQ(sub.main_chat_id, main.id);
    EXPECT_EQ(sub.chat_role, ChatRole::Reviewer);
    EXPECT_EQ(sub.container_ref, std::optional<std::string>("/wt/main"));
    EXPECT_EQ(sub.branch, std::optional<std::string>("feature"));
    EXPECT_EQ(sub.initial_prompt, std::optional<std::string>("check it"));
    EXPECT_EQ(sub.hidden_prompt, std::nullopt);
    EXPECT_EQ(sub.task_id, task_.id);

    try {
        subchat(sub);
        ADD_FAILURE();
    } catch (const ChatError& e) {
        EXPECT_STREQ(e.what(), "Validation error: Cannot create subchat of a subchat");
    }
    // An unknown main chat is a validation error with its own text, not the "Task not found" of a
    // plain create.
    try {
        await(Chat::insert_subchat(pool(), Uuid::new_v4(), ChatRole::Reviewer, claude_profile(), "x"));
        ADD_FAILURE();
    } catch (const ChatError& e) {
        EXPECT_STREQ(e.what(), "Validation error: Main chat not found");
    }

    // Deleting the main chat takes its sub-chats and empties the parent of child tasks.
    const auto child = task(project_.id, "child", main.id);
    await(Chat::delete_(pool(), main.id));
    EXPECT_FALSE(await(Chat::find_by_id(pool(), sub.id)));
    EXPECT_EQ(await(Task::find_by_id(pool(), child.id))->parent_chat_id, std::nullopt);
}

TEST_F(ChatModel, LoadContextChecksTheWholePath) {
    const auto c = chat(task_.id);
    const auto ctx = await(Chat::load_context(pool(), c.id, task_.id, project_.id));
    EXPECT_EQ(ctx.chat.id, c.id);
    EXPECT_EQ(ctx.task.id, task_.id);
    EXPECT_EQ(ctx.project.id, project_.id);

    const auto other_task = task(project_.id, "other");
    const auto other_project = project("/other");
    // Each pair breaks one link of the path: first another task of the same project, then the
    // right task under another project. The rows all exist, so it is the mismatch that must be
    // refused.
    for (const auto& [t, p] : std::vector<std::pair<Uuid, Uuid>>{{other_task.id, project_.id}, {task_.id, other_project.id}}) {
        try {
            await(Chat::load_context(pool(), c.id, t, p));
            ADD_FAILURE();
        } catch (const ChatError& e) {
            // Either mismatch is reported as a task that was not found.
            EXPECT_EQ(e.kind(), ChatError::Kind::TaskNotFound);
        }
    }
    EXPECT_EQ(await(Chat::resolve_prompt(pool(), c)), "task");
    EXPECT_EQ(await(Chat::parent_task(pool(), c))->id, task_.id);
}

// Each call changes one part of the chat, and the row is read once after the last of them. An
// update that wiped an earlier one's column would therefore show.
TEST_F(ChatModel, UpdatesStampTheirTimes) {
    const auto c = chat(task_.id);
    await(Chat::update_container_ref(pool(), c.id, "/wt"));
    await(Chat::update_branch(pool(), c.id, "b"));
    await(Chat::update_base_branch(pool(), c.id, "dev"));
    await(Chat::mark_setup_completed(pool(), c.id));
    await(Chat::update_hidden_prompt(pool(), c.id, "h"));
    await(Chat::update_initial_prompt(pool(), c.id, "i"));
    await(Chat::update_executor_profile_id(pool(), c.id, Json::parse(R"({"executor":"AMP","variant":"X"})")));
    const auto back = await(Chat::find_by_id(pool(), c.id));
    EXPECT_EQ(back->container_ref, std::optional<std::string>("/wt"));
    EXPECT_EQ(back->branch, std::optional<std::string>("b"));
    EXPECT_EQ(back->base_branch, "dev");
    EXPECT_TRUE(back->setup_completed_at);
    EXPECT_EQ(back->initial_prompt, std::optional<std::string>("i"));
    EXPECT_EQ(back->executor_profile_id["variant"], "X");
    // 19 characters is the length of a time such as "2025-01-03 00:00:00", without fraction or
    // offset.
    EXPECT_EQ(scalar<std::string>("SELECT updated_at FROM chats WHERE id = ?", c.id).size(), 19u);
    await(Chat::update_branch(pool(), Uuid::new_v4(), "nobody"));  // no row: no error
}

TEST_F(ChatModel, ListsShowMainChatsAndHidePlanContainers) {
    // A plan container is left out of find_main_chats and find_by_task_ids, but find_by_task_id
    // and find_root_chat still return it.
    const auto root = await(Chat::create_plan_container(
        pool(), CreateChat(claude_profile(), "main", std::nullopt, std::nullopt), task_.id));
    EXPECT_TRUE(await(Chat::find_main_chats(pool(), task_.id)).empty());
    EXPECT_EQ(await(Chat::find_by_task_id(pool(), task_.id)).size(), 1u);
    EXPECT_EQ(await(Chat::find_root_chat(pool(), task_.id))->id, root.id);
    EXPECT_TRUE(await(Chat::find_by_task_ids(pool(), {task_.id})).empty());

    // Once cleared, the former container is an ordinary main chat and counts in the lists below.
    await(Chat::clear_plan_container(pool(), root.id));
    const auto newer = chat(task_.id);
    // Moves the root's creation time far back so that `newer` is clearly later; two chats created
    // right after each other could carry the same time.
    exec("UPDATE chats SET created_at = '2000-01-01T00:00:00+00:00' WHERE id = ?", root.id);
    const auto sub_a = subchat(newer, "a");
    const auto sub_b = subchat(newer, "b");

    // Main chats come newest first. The two are `newer` and the former container; the sub-chats do
    // not count.
    const auto mains = await(Chat::find_main_chats(pool(), task_.id));
    ASSERT_EQ(mains.size(), 2u);
    EXPECT_EQ(mains[0].id, newer.id);
    EXPECT_EQ(await(Chat::find_main_chats(pool(), std::nullopt)).size(), 2u);
    EXPECT_EQ(await(Chat::find_by_task_id(pool(), task_.id)).size(), 2u);
    // The same task id given twice does not list its chats twice.
    EXPECT_EQ(await(Chat::find_by_task_ids(pool(), {task_.id, task_.id})).size(), 2u);
    EXPECT_TRUE(await(Chat::find_by_task_ids(pool(), {})).empty());
    // The root chat is the oldest one, the opposite end of the main chat list.
    EXPECT_EQ(await(Chat::find_root_chat(pool(), task_.id))->id, root.id);
    // Sub-chats are in order of creation, unlike the main chats.
    const auto subs = await(Chat::find_subchats(pool(), newer.id));
    ASSERT_EQ(subs.size(), 2u);
    EXPECT_EQ(subs[0].id, sub_a.id);
    EXPECT_EQ(subs[1].id, sub_b.id);
}

TEST_F(ChatModel, WorktreeBookkeeping) {
    const auto a = chat(task_.id);
    const auto b = chat(task_.id);
    // A chat qualifies once it has both a path and a branch, so the result stays empty until the
    // branch is set below. The last argument names a chat to leave out.
    EXPECT_FALSE(await(Chat::find_latest_with_worktree(pool(), task_.id, std::nullopt)));
    await(Chat::update_container_ref(pool(), a.id, "/wt/a"));
    EXPECT_FALSE(await(Chat::find_latest_with_worktree(pool(), task_.id, std::nullopt)));  // no branch yet
    await(Chat::update_branch(pool(), a.id, "a"));
    EXPECT_EQ(await(Chat::find_latest_with_worktree(pool(), task_.id, b.id))->id, a.id);
    EXPECT_FALSE(await(Chat::find_latest_with_worktree(pool(), task_.id, a.id)));  // the only candidate left out
    const auto sub = subchat(*await(Chat::find_by_id(pool(), a.id)));
    // The sub-chat has taken over a's path and branch, yet with a left out there is still no
    // result: sub-chats are not candidates.
    EXPECT_EQ(await(Chat::find_latest_with_worktree(pool(), task_.id, a.id)), std::nullopt);

    const auto active = await(Chat::find_active_worktrees(pool()));
    // The three are a, b and the sub-chat; b counts although it was never given a path.
    EXPECT_EQ(active.size(), 3u);
    const auto info = await(Chat::resolve_container_ref(pool(), "/wt/a"));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->task_id, task_.id);
    EXPECT_EQ(info->project_id, project_.id);
    // The main chat and its sub-chat share the path, so either id is a valid answer.
    EXPECT_TRUE(info->chat_id == a.id || info->chat_id == sub.id);
    EXPECT_FALSE(await(Chat::resolve_container_ref(pool(), "/wt/none")));

    // Marking sets a flag and keeps the path: the chat is no longer offered as the latest
    // worktree, while container_ref_exists still finds "/wt/a".
    await(Chat::mark_worktree_deleted(pool(), a.id));
    EXPECT_FALSE(await(Chat::find_latest_with_worktree(pool(), task_.id, std::nullopt)));
    EXPECT_TRUE(await(Chat::container_ref_exists(pool(), "/wt/a")));
    EXPECT_FALSE(await(Chat::container_ref_exists(pool(), "/wt/b")));
    // An unknown id matches no row and is not an error.
    await(Chat::mark_worktree_deleted(pool(), Uuid::new_v4()));

    // Many at once: the listed ones, unknown ids ignored; nothing listed, nothing done.
    await(Chat::mark_worktrees_deleted(pool(), {}));
    EXPECT_FALSE(await(Chat::find_by_id(pool(), b.id))->worktree_deleted);
    await(Chat::mark_worktrees_deleted(pool(), {b.id, Uuid::new_v4()}));
    EXPECT_TRUE(await(Chat::find_by_id(pool(), b.id))->worktree_deleted);
    // The mark set on a earlier did not spread to its sub-chat, although the two share a path.
    EXPECT_FALSE(await(Chat::find_by_id(pool(), sub.id))->worktree_deleted);
}

// The tree runs through chats: a child task names the chat it came from as parent, so task, chat,
// child task, child chat and grandchild form one chain.
TEST_F(ChatModel, ArchivingMarksTheWorktreesOfATaskTree) {
    const auto root_chat = chat(task_.id);
    const auto child = task(project_.id, "child", root_chat.id);
    const auto child_chat = chat(child.id);
    const auto grandchild = task(project_.id, "grandchild", child_chat.id);
    chat(grandchild.id);
    chat(task(project_.id, "unrelated").id);

    auto tree = await(Task::find_all_subtask_ids(pool(), task_.id));
    // The root task's own id is put in front so that its chat is marked together with those of its
    // subtasks.
    tree.insert(tree.begin(), task_.id);
    // One chat each for root, child and grandchild makes 3. The count over the whole table
    // confirms that the unrelated task's chat was not touched.
    EXPECT_EQ(await(Chat::mark_worktrees_deleted_for_tasks(pool(), tree)), 3u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chats WHERE worktree_deleted = 1"), 3);
    EXPECT_EQ(await(Chat::mark_worktrees_restored_for_tasks(pool(), tree)), 3u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chats WHERE worktree_deleted = 1"), 0);
    EXPECT_EQ(await(Chat::mark_worktrees_deleted_for_tasks(pool(), {})), 0u);

    // Asked from the middle of the chain, the result looks both ways: up to the task that owns the
    // parent chat, and down to the tasks started from this chat.
    const auto rel = await(Task::find_relationships_for_chat(pool(), child_chat));
    ASSERT_TRUE(rel.parent_task);
    EXPECT_EQ(rel.parent_task->id, task_.id);
    EXPECT_EQ(rel.current_chat.id, child_chat.id);
    ASSERT_EQ(rel.children.size(), 1u);
    EXPECT_EQ(rel.children[0].id, grandchild.id);
}

// Four chats stand for four states: no process, a dev server only, a running coding agent and a
// finished setup script.
TEST_F(ChatModel, ExecutionInfoOfSeveralChats) {
    using R = ExecutionProcessRunReason;
    const auto idle = chat(task_.id);
    const auto dev = chat(task_.id);
    process(dev.id, R::DevServer);
    const auto busy = chat(task_.id);
    const auto busy_run = process(busy.id, R::CodingAgent);
    const auto done = chat(task_.id);
    const auto done_run = process(done.id, R::SetupScript);
    finish(done_run.id, ExecutionProcessStatus::Completed);

    const auto missing = Uuid::new_v4();
    // Six ids go in and four entries come out: the unknown id gets none, and the repeated busy.id
    // shares one.
    const auto info = await(Chat::find_execution_info(pool(), {idle.id, dev.id, busy.id, done.id, missing, busy.id}));
    EXPECT_EQ(info.size(), 4u);
    EXPECT_EQ(info.count(missing), 0u);
    EXPECT_TRUE(info.at(idle.id).exists);
    // A chat without processes still has an entry, which sets it apart from one that does not
    // exist.
    EXPECT_FALSE(info.at(idle.id).has_executor);
    EXPECT_TRUE(info.at(idle.id).execution_process_ids.empty());
    EXPECT_TRUE(info.at(dev.id).has_executor);
    // A running dev server does not make the chat count as running, though it does count for
    // has_executor.
    EXPECT_FALSE(info.at(dev.id).is_running);
    EXPECT_TRUE(info.at(busy.id).is_running);
    // The repeated id must not list the process twice.
    EXPECT_EQ(info.at(busy.id).execution_process_ids, std::vector<Uuid>{busy_run.id});
    EXPECT_TRUE(info.at(done.id).has_executor);
    EXPECT_FALSE(info.at(done.id).is_running);
    EXPECT_TRUE(await(Chat::find_execution_info(pool(), {})).empty());
}

TEST_F(ChatModel, DeletingATaskDeletesItsChats) {
    const auto c = chat(task_.id);
    // The rowid is SQLite's own integer key, separate from the UUID. It is read with SQL here and
    // then used to find the same chat again.
    const auto rowid = scalar<std::int64_t>("SELECT rowid FROM chats WHERE id = ?", c.id);
    EXPECT_EQ(await(Chat::find_by_rowid(pool(), rowid))->id, c.id);
    await(Task::delete_(pool(), task_.id));
    EXPECT_FALSE(await(Chat::find_by_id(pool(), c.id)));
}

}  // namespace
}  // namespace orvanta::testing
