/*
 * Checks the follow-up draft and merge models against a migrated SQLite file, mostly by which
 * conditional writes land and what they do to the draft's version. SetUp arranges a chat under a
 * new task and project, plus an empty draft for the draft tests, which then read the row before
 * and after a write. The conditional writes answer with a boolean or an optional, so a refusal is
 * a normal result and not an exception. Two tests race eight threads through two pools over the
 * same file. The merge tests follow a pull request through its statuses and insert rows that the
 * table must reject.
 */
#include <gtest/gtest.h>

#include <thread>

#include "db/models/follow_up_draft.hpp"
#include "db/models/merge.hpp"
#include "model_helpers.hpp"

namespace orvanta::testing {
namespace {

// Starts each test with one chat whose draft has an empty prompt and is not queued.
class DraftModel : public ModelTest {
protected:
    void SetUp() override {
        // Has to come first: the rows arranged below need the open database behind pool().
        ModelTest::SetUp();
        chat_ = chat(task(project().id).id);
        await(FollowUpDraft::create_empty(pool(), chat_.id, Uuid::new_v4()));
    }
    // Reads the row afresh on each call, so a test sees what is stored and not a cached copy. The
    // optional is dereferenced unchecked: the draft must exist, and a test that deletes the chat
    // has to call find_by_chat_id itself.
    FollowUpDraft draft() { return *await(FollowUpDraft::find_by_chat_id(pool(), chat_.id)); }
    // An absent argument leaves its field as stored. For the variant the outer optional says
    // whether to write and the inner one what: std::nullopt keeps the variant, while a present but
    // empty inner optional sets it to NULL.
    void save(std::optional<std::string> prompt, std::optional<std::optional<std::string>> variant = std::nullopt) {
        FollowUpDraftChanges changes;
        changes.prompt = std::move(prompt);
        changes.variant = std::move(variant);
        await(FollowUpDraft::update_fields(pool(), chat_.id, changes));
    }
    Chat chat_;
};

TEST_F(DraftModel, ClaimingNeedsAQueuedNonBlankDraftAndSucceedsOnce) {
    EXPECT_FALSE(await(FollowUpDraft::try_mark_sending(pool(), chat_.id)));  // not queued
    save("   ");
    await(FollowUpDraft::set_queued(pool(), chat_.id, true));
    EXPECT_FALSE(await(FollowUpDraft::try_mark_sending(pool(), chat_.id)));  // blank prompt
    save("hello");
    // Read after save("hello"), so that the difference of one below counts the claim alone and not
    // the save.
    const auto before = draft();
    EXPECT_TRUE(await(FollowUpDraft::try_mark_sending(pool(), chat_.id)));
    const auto claimed = draft();
    EXPECT_TRUE(claimed.sending);
    EXPECT_EQ(claimed.version, before.version + 1);
    // The draft is still queued and has text, but it is already being sent. The refusal must also
    // leave the version alone, which the next line checks.
    EXPECT_FALSE(await(FollowUpDraft::try_mark_sending(pool(), chat_.id)));
    EXPECT_EQ(draft().version, claimed.version);
    // A chat without a draft is answered with false, not with an exception.
    EXPECT_FALSE(await(FollowUpDraft::try_mark_sending(pool(), Uuid::new_v4())));
}

TEST_F(DraftModel, ConcurrentSendersOnlyOneWins) {
    save("go");
    await(FollowUpDraft::set_queued(pool(), chat_.id, true));
    // A second pool over the same file stands for the other service of the process.
    auto other = db::DatabaseService::open(db_file_);
    std::atomic<int> wins{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < 8; ++i) {
        // i is captured by value because the loop changes it while the threads run. The rest is
        // captured by reference, which holds because the threads are joined before those locals
        // go. Odd i takes the fixture's pool and even i the second one, four senders each.
        senders.emplace_back([&, i] {
            auto& p = i % 2 ? pool() : other.pool();
            // run_sync gives the call an io_context of its own, so the threads do not share one
            // and their claims can overlap.
            if (run_sync(FollowUpDraft::try_mark_sending(p, chat_.id))) ++wins;
        });
    }
    for (auto& t : senders) t.join();
    EXPECT_EQ(wins.load(), 1);
}

TEST_F(DraftModel, ClearKeepsTheVariant) {
    FollowUpDraftChanges changes;
    changes.prompt = "p";
    // The inner optional is spelled out so that the outer one is present and the variant is
    // written.
    changes.variant = std::optional<std::string>("PLAN");
    changes.image_ids = std::vector<Uuid>{Uuid::new_v4()};
    EXPECT_TRUE(await(FollowUpDraft::update_fields(pool(), chat_.id, changes)));
    // A change set with no field filled in reports false.
    EXPECT_FALSE(await(FollowUpDraft::update_fields(pool(), chat_.id, FollowUpDraftChanges())));
    const auto before = draft();
    await(FollowUpDraft::clear_after_send(pool(), chat_.id));
    const auto after = draft();
    EXPECT_EQ(after.prompt, "");
    EXPECT_EQ(after.variant, std::optional<std::string>("PLAN"));
    // The image list goes back to NULL, which reads differently from an empty list.
    EXPECT_EQ(after.image_ids, std::nullopt);
    EXPECT_EQ(after.version, before.version + 1);
    // Clearing the draft of an unknown chat does nothing and does not throw.
    await(FollowUpDraft::clear_after_send(pool(), Uuid::new_v4()));
    save(std::nullopt, std::optional<std::string>());  // clear the variant explicitly
    EXPECT_EQ(draft().variant, std::nullopt);
}

TEST_F(DraftModel, ConditionalSavesLandOnlyOnTheDraftTheyChecked) {
    FollowUpDraftChanges changes;
    changes.prompt = "first";
    const auto at = draft().version;
    // at + 1 is a version the draft has not reached yet, so the save is refused and the prompt
    // stays empty.
    EXPECT_FALSE(await(FollowUpDraft::update_fields_if_current(pool(), chat_.id, changes, at + 1)));
    EXPECT_EQ(draft().prompt, "");
    EXPECT_TRUE(await(FollowUpDraft::update_fields_if_current(pool(), chat_.id, changes, at)));
    // One step, not two: the refused save before it did not move the version.
    EXPECT_EQ(draft().version, at + 1);
    // A queued draft is not saved over, whatever the version says.
    await(FollowUpDraft::set_queued(pool(), chat_.id, true));
    changes.prompt = "second";
    // With std::nullopt no version is compared, so the refusal can come from the queued flag
    // alone.
    EXPECT_FALSE(await(FollowUpDraft::update_fields_if_current(pool(), chat_.id, changes, std::nullopt)));
    EXPECT_EQ(draft().prompt, "first");

    // The queue write checks its expectations in the statement too.
    const auto now = draft();
    // The arguments after the chat are the new flag, the flag expected now and the version
    // expected now. The draft is queued, so expecting false fails although the version is right;
    // the next call has the right flag but a version one too low.
    EXPECT_FALSE(await(FollowUpDraft::set_queued_if_current(pool(), chat_.id, false, false, now.version)));
    EXPECT_FALSE(await(FollowUpDraft::set_queued_if_current(pool(), chat_.id, false, true, now.version - 1)));
    EXPECT_TRUE(await(FollowUpDraft::set_queued_if_current(pool(), chat_.id, false, true, now.version)));
    // Absent expectations are not checked. This call also queues the draft again after the one
    // above took it out of the queue.
    EXPECT_TRUE(await(FollowUpDraft::set_queued_if_current(pool(), chat_.id, true, std::nullopt, std::nullopt)));
    EXPECT_TRUE(draft().queued);
}

TEST_F(DraftModel, ConcurrentSavesAtOneVersionOnlyOneLands) {
    // Read once before the threads start, so that all eight name the same version and the first
    // save to land makes it stale for the other seven.
    const auto at = draft().version;
    auto other = db::DatabaseService::open(db_file_);
    std::atomic<int> wins{0};
    std::vector<std::thread> savers;
    for (int i = 0; i < 8; ++i) {
        savers.emplace_back([&, i] {
            FollowUpDraftChanges changes;
            changes.prompt = "text " + std::to_string(i);
            auto& p = i % 2 ? pool() : other.pool();
            if (run_sync(FollowUpDraft::update_fields_if_current(p, chat_.id, changes, at))) ++wins;
        });
    }
    for (auto& t : savers) t.join();
    EXPECT_EQ(wins.load(), 1);
    // Seven refused saves add nothing: the version ends at + 1, not at + 8.
    EXPECT_EQ(draft().version, at + 1);
}

TEST_F(DraftModel, SendEmptiesOnlyTheClaimedVersion) {
    save("send me");
    await(FollowUpDraft::set_queued(pool(), chat_.id, true));
    // Unlike try_mark_sending, this returns the claimed row, so the sender holds the text and the
    // version that belong together.
    const auto claimed = await(FollowUpDraft::claim_for_sending(pool(), chat_.id));
    ASSERT_TRUE(claimed);
    EXPECT_EQ(claimed->prompt, "send me");
    EXPECT_TRUE(claimed->sending);
    EXPECT_EQ(claimed->version, draft().version);
    EXPECT_FALSE(await(FollowUpDraft::claim_for_sending(pool(), chat_.id)));

    // Unqueued and rewritten while the send starts: the new text is not the one sent.
    await(FollowUpDraft::set_queued(pool(), chat_.id, false));
    save("written meanwhile");
    // Unqueuing and rewriting have each moved the version on, so the claimed one no longer matches
    // and the new text survives.
    EXPECT_FALSE(await(FollowUpDraft::clear_after_send_at(pool(), chat_.id, claimed->version)));
    EXPECT_EQ(draft().prompt, "written meanwhile");
    EXPECT_TRUE(await(FollowUpDraft::clear_after_send_at(pool(), chat_.id, draft().version)));
    EXPECT_EQ(draft().prompt, "");
    // Clearing also ends the sending state, which unqueuing and rewriting do not have to do.
    EXPECT_FALSE(draft().sending);
}

// Text that is not a JSON array of UUIDs reads as no list instead of failing the whole row, while
// "[]" is a list with nothing in it.
TEST_F(DraftModel, ImageIdsReadOnlyAsAnArrayOfUuids) {
    const auto a = Uuid::new_v4(), b = Uuid::new_v4();
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::vector<Uuid>>>> cases = {
        {std::nullopt, std::nullopt},
        {"plain words", std::nullopt},
        {"[]", std::vector<Uuid>{}},
        {"[\"" + a.to_string() + "\", \"" + b.to_string() + "\"]", std::vector<Uuid>{a, b}},
        {"[\"not a uuid\"]", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        // Written with plain SQL, because the model's own update takes UUIDs and could not store
        // the malformed texts.
        exec("UPDATE follow_up_drafts SET image_ids = ? WHERE chat_id = ?", text, chat_.id);
        EXPECT_EQ(draft().image_ids, want) << text.value_or("NULL");
    }
}

TEST_F(DraftModel, EveryUpdateEndsAtTheCurrentSecond) {
    // The statement itself writes an old time. Reading back another one shows that the database
    // sets the stamp, whichever code does the update.
    exec("UPDATE follow_up_drafts SET updated_at = '2000-01-01 00:00:00' WHERE chat_id = ?", chat_.id);
    const auto stored = scalar<std::string>("SELECT updated_at FROM follow_up_drafts WHERE chat_id = ?", chat_.id);
    EXPECT_NE(stored, "2000-01-01 00:00:00");
    // 19 characters are a date (10), a separator (1) and a time to the second (8), with no
    // fraction or offset.
    EXPECT_EQ(stored.size(), 19u);
    const auto version = draft().version;
    save("   ");
    await(FollowUpDraft::set_queued(pool(), chat_.id, false));  // a blank prompt is not queued
    // The save and the queue write add one each, even though the flag was false already.
    EXPECT_EQ(draft().version, version + 2);
    const auto rowid = scalar<std::int64_t>("SELECT rowid FROM follow_up_drafts WHERE chat_id = ?", chat_.id);
    EXPECT_EQ(await(FollowUpDraft::find_by_rowid(pool(), rowid))->chat_id, chat_.id);
    // A chat has at most one draft: a fresh id does not help.
    EXPECT_THROW(await(FollowUpDraft::create_empty(pool(), chat_.id, Uuid::new_v4())), db::SqliteError);
    // Deleting the chat takes its draft along.
    await(Chat::delete_(pool(), chat_.id));
    EXPECT_FALSE(await(FollowUpDraft::find_by_chat_id(pool(), chat_.id)));
}

class MergeModel : public ModelTest {
protected:
    void SetUp() override {
        ModelTest::SetUp();
        chat_ = chat(task(project().id).id);
    }
    Chat chat_;
};

TEST_F(MergeModel, PullRequestsMoveFromOpenToTheirEnd) {
    const auto direct = await(Merge::create_direct(pool(), chat_.id, "c0ffee", "main"));
    EXPECT_EQ(direct.merge_commit, "c0ffee");
    const auto pr = await(Merge::create_pr(pool(), chat_.id, "main", 12, "https://example.invalid/pr/12"));
    EXPECT_EQ(pr.pr_info.status, MergeStatus::Open);
    EXPECT_EQ(pr.pr_info.merged_at, std::nullopt);
    EXPECT_EQ(pr.pr_info.merge_commit_sha, std::nullopt);
    EXPECT_EQ(await(Merge::get_open_prs(pool())).size(), 1u);

    // Both rows may have been created at nearly the same moment. Dating the direct merge back
    // makes the newest-first order certain, so the pull request is at index 0 here and in the
    // lookups below.
    exec("UPDATE merges SET created_at = '2000-01-01T00:00:00+00:00' WHERE id = ?", direct.id);
    const auto all = await(Merge::find_by_chat_id(pool(), chat_.id));
    ASSERT_EQ(all.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<PrMerge>(all[0].value));
    EXPECT_EQ(Merge::merge_commit(all[0]), std::nullopt);
    EXPECT_EQ(Merge::merge_commit(all[1]), std::optional<std::string>("c0ffee"));

    // The database refuses this status, and the count after it shows that the pull request is
    // still open.
    EXPECT_THROW(await(Merge::update_status(pool(), pr.id, MergeStatus::Unknown, std::nullopt)), db::SqliteError);
    EXPECT_EQ(await(Merge::get_open_prs(pool())).size(), 1u);
    await(Merge::update_status(pool(), pr.id, MergeStatus::Merged, "abc"));
    EXPECT_TRUE(await(Merge::get_open_prs(pool())).empty());
    auto merged = std::get<PrMerge>(await(Merge::find_by_chat_id(pool(), chat_.id))[0].value);
    EXPECT_EQ(merged.pr_info.status, MergeStatus::Merged);
    EXPECT_TRUE(merged.pr_info.merged_at);
    EXPECT_EQ(merged.pr_info.merge_commit_sha, std::optional<std::string>("abc"));
    await(Merge::update_status(pool(), pr.id, MergeStatus::Closed, std::nullopt));
    merged = std::get<PrMerge>(await(Merge::find_by_chat_id(pool(), chat_.id))[0].value);
    // The merge time follows the status: leaving Merged clears it again.
    EXPECT_EQ(merged.pr_info.merged_at, std::nullopt);
}

TEST_F(MergeModel, RowsMustMatchTheirKind) {
    // A direct merge without its commit is refused; the second insert is a pull request with a URL
    // and a status but no number.
    EXPECT_THROW(exec("INSERT INTO merges (id, chat_id, merge_type, target_branch_name) VALUES (?, ?, 'direct', 'm')",
                      Uuid::new_v4(), chat_.id),
                 db::SqliteError);
    EXPECT_THROW(exec("INSERT INTO merges (id, chat_id, merge_type, pr_url, pr_status, target_branch_name) "
                      "VALUES (?, ?, 'pr', 'u', 'open', 'm')",
                      Uuid::new_v4(), chat_.id),
                 db::SqliteError);
}

}  // namespace
}  // namespace orvanta::testing
