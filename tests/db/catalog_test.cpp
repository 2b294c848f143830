// Task templates, images, workflows, applied rules and the task search.

#include <gtest/gtest.h>

#include "db/models/chat_applied_rule.hpp"
#include "db/models/follow_up_draft.hpp"
#include "db/models/image.hpp"
#include "db/models/spotlight.hpp"
#include "db/models/task_template.hpp"
#include "db/models/workflows.hpp"
#include "model_helpers.hpp"

namespace orvanta::testing {
namespace {

// Fixture for the tests below: each one starts with no task templates and with one project in
// project_. The helpers fix every value except the ones a test wants to vary.
class CatalogModel : public ModelTest {
protected:
    // The base set-up runs first, as the statements after it need its database. The template table
    // is emptied so that the exact counts and positions in the tests depend on nothing but the
    // rows they add.
    void SetUp() override {
        ModelTest::SetUp();
        exec("DELETE FROM task_templates");
        project_ = project();
    }
    TaskTemplate make_template(std::optional<Uuid> project_id, const std::string& name) {
        return await(TaskTemplate::create(pool(), CreateTaskTemplate(project_id, "title", "text", name)));
    }
    // The hash is the only input and also forms the first argument, so a second call with the same
    // hash repeats the whole row and must fail.
    Image image(const std::string& hash) {
        return await(Image::create(pool(), CreateImage(hash + ".png", "a.png", "image/png", 10, hash)));
    }
    Project project_;
};

// A template without a project is global. Names are unique within one scope, so the global "a" and
// the project's "a" can stand side by side.
TEST_F(CatalogModel, TemplatesAreGlobalOrOfOneProject) {
    make_template(std::nullopt, "b");
    make_template(std::nullopt, "a");
    const auto mine = make_template(project_.id, "a");
    // The expected order is global templates by name, then the project's. "b" is created before
    // "a" so that insertion order cannot pass for sorting.
    const auto all = await(TaskTemplate::find_all(pool()));
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].template_name, "a");
    EXPECT_EQ(all[0].project_id, std::nullopt);
    EXPECT_EQ(all[1].template_name, "b");
    EXPECT_EQ(all[2].id, mine.id);
    EXPECT_EQ(await(TaskTemplate::find_by_project_id(pool(), project_.id)).size(), 1u);
    // No project means the global templates alone, not all three.
    EXPECT_EQ(await(TaskTemplate::find_by_project_id(pool(), std::nullopt)).size(), 2u);
    // SQLite treats NULLs as distinct in a plain unique constraint, so a constraint on project and
    // name would let this second global "a" in. This line guards the global scope, the next one
    // the project scope.
    EXPECT_THROW(make_template(std::nullopt, "a"), db::SqliteError);
    EXPECT_THROW(make_template(project_.id, "a"), db::SqliteError);

    // An update writes every field it carries: the missing description clears the stored "text"
    // instead of keeping it.
    const auto updated = await(TaskTemplate::update(pool(), mine.id, UpdateTaskTemplate("t2", std::nullopt, "c")));
    EXPECT_EQ(updated.description, std::nullopt);
    EXPECT_EQ(updated.template_name, "c");
    // Updating an unknown id is an error, whereas deleting one reports zero rows, as the second
    // delete below shows.
    EXPECT_THROW(await(TaskTemplate::update(pool(), Uuid::new_v4(), UpdateTaskTemplate("t", std::nullopt, "d"))),
                 db::RowNotFound);
    EXPECT_EQ(await(TaskTemplate::delete_(pool(), mine.id)), 1u);
    EXPECT_EQ(await(TaskTemplate::delete_(pool(), mine.id)), 0u);
    EXPECT_FALSE(await(TaskTemplate::find_by_id(pool(), mine.id)));
}

TEST_F(CatalogModel, ImagesAreLinkedOnceInTheirOrder) {
    const auto t = task(project_.id);
    const auto a = image("a"), b = image("b");
    EXPECT_EQ(await(Image::find_by_hash(pool(), "a"))->id, a.id);
    EXPECT_THROW(image("a"), db::SqliteError);
    await(TaskImage::associate_many_dedup(pool(), t.id, {b.id}));
    // This call repeats an id within its own list and names b, which is already linked. Just one
    // new row may result, so the table holds 2 links and not 4.
    await(TaskImage::associate_many_dedup(pool(), t.id, {a.id, a.id, b.id}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_images"), 2);
    const auto linked = await(Image::find_by_task_id(pool(), t.id));
    ASSERT_EQ(linked.size(), 2u);
    EXPECT_EQ(linked[0].id, b.id);  // attached first, created second
    // An id without an image row makes the call fail; it is not skipped like a duplicate.
    EXPECT_THROW(await(TaskImage::associate_many_dedup(pool(), t.id, {Uuid::new_v4()})), db::SqliteError);
    await(TaskImage::delete_by_task_id(pool(), t.id));
    EXPECT_TRUE(await(Image::find_by_task_id(pool(), t.id)).empty());
}

// An image can be in use in two ways: through a task link or through the id list of a follow-up
// draft. One image is set up for each way and a third for neither.
TEST_F(CatalogModel, OrphansAreImagesThatNothingUses) {
    const auto t = task(project_.id);
    const auto linked = image("linked");
    const auto drafted = image("drafted");
    const auto loose = image("loose");
    await(TaskImage::associate_many_dedup(pool(), t.id, {linked.id}));
    const auto c = chat(t.id);
    await(FollowUpDraft::create_empty(pool(), c.id, Uuid::new_v4()));
    FollowUpDraftChanges changes;
    changes.image_ids = std::vector<Uuid>{drafted.id};
    await(FollowUpDraft::update_fields(pool(), c.id, changes));
    // This second draft holds an id list that is not JSON. The orphan query has to get past it
    // without failing and still see the reference in the readable draft.
    exec("INSERT INTO follow_up_drafts (id, chat_id, image_ids) VALUES (?, ?, 'garbage')", Uuid::new_v4(),
         chat(t.id).id);

    auto orphans = await(Image::find_orphaned_images(pool()));
    ASSERT_EQ(orphans.size(), 1u);
    EXPECT_EQ(orphans[0].id, loose.id);

    await(Task::delete_(pool(), t.id));  // the task, its links and the drafts go
    orphans = await(Image::find_orphaned_images(pool()));
    // The image rows outlive the task. With the link and the drafts gone, linked and drafted join
    // loose, which makes 3.
    EXPECT_EQ(orphans.size(), 3u);
    await(Image::delete_(pool(), loose.id));
    EXPECT_FALSE(await(Image::find_by_id(pool(), loose.id)));
}

TEST_F(CatalogModel, WorkflowsUpsertKeepsCreationTime) {
    EXPECT_EQ(calculate_content_hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // A final line feed changes the hash, so content is hashed without trimming.
    EXPECT_NE(calculate_content_hash("a"), calculate_content_hash("a\n"));
    await(Workflow::upsert_default(pool(), "default-one", "One", "# v1"));
    // The creation time is moved far into the past so that a second upsert that rewrote it would
    // show. Two calls in quick succession could otherwise carry equal times.
    exec("UPDATE workflows SET created_at = '2000-01-01 00:00:00.000' WHERE id = 'default-one'");
    await(Workflow::upsert_default(pool(), "default-one", "One", "# v2"));
    const auto w = await(Workflow::find_by_id(pool(), "default-one"));
    EXPECT_EQ(w->content, "# v2");
    EXPECT_EQ(w->content_hash, calculate_content_hash("# v2"));
    EXPECT_EQ(scalar<std::string>("SELECT created_at FROM workflows WHERE id = 'default-one'"), "2000-01-01 00:00:00.000");
    EXPECT_FALSE(w->is_custom);

    const auto other = project("/other");
    // Without a project a custom workflow is global; the two after it belong to one project each.
    await(Workflow::upsert_custom(pool(), "a-custom", "Aaa", "# c", "/home/u/.orvanta/workflows/a.md", std::nullopt));
    await(Workflow::upsert_custom(pool(), "p-custom", "Mine", "# c", "/repos/app/wf.md", project_.id));
    await(Workflow::upsert_custom(pool(), "o-custom", "Theirs", "# c", "/other/wf.md", other.id));
    const auto listed = await(Workflow::find_all_for_project(pool(), project_.id));
    std::vector<std::string> ids;
    for (const auto& x : listed) ids.push_back(x.id);
    // Defaults come before custom workflows, although "Aaa" would sort ahead of "One". The other
    // project's "o-custom" is absent, and "default-auto-workflow" is already there before the test
    // inserts anything.
    EXPECT_EQ(ids, (std::vector<std::string>{"default-auto-workflow", "default-one", "a-custom", "p-custom"}));
    // The two defaults and "a-custom" make 3; workflows of a project are not global.
    EXPECT_EQ(await(Workflow::find_global(pool())).size(), 3u);
    EXPECT_EQ(await(Workflow::find_global_custom_sources(pool())),
              (std::vector<std::pair<std::string, std::string>>{{"a-custom", "/home/u/.orvanta/workflows/a.md"}}));
    EXPECT_EQ(await(Workflow::find_project_custom_sources(pool(), project_.id)).size(), 1u);
    await(Workflow::delete_(pool(), "a-custom"));
    EXPECT_FALSE(await(Workflow::find_by_id(pool(), "a-custom")));
}

TEST_F(CatalogModel, AppliedRulesAreRecordedOnce) {
    const auto c = chat(task(project_.id).id);
    await(ChatAppliedRule::record_many(pool(), c.id, {"B"}));
    await(ChatAppliedRule::record_many(pool(), c.id, {"A", "A", "B"}));
    auto paths = await(ChatAppliedRule::find_rule_paths_by_chat_id(pool(), c.id));
    // Sorted here so that the test does not depend on the order in which paths are returned.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"A", "B"}));
    // 32 characters is the length of 16 bytes in hex without hyphens; the hyphenated form would
    // have 36.
    EXPECT_EQ(scalar<std::string>("SELECT id FROM chat_applied_rules LIMIT 1").size(), 32u);
    try {
        // A chat that does not exist is refused by the database, and the caller sees that as this
        // model's own error type.
        await(ChatAppliedRule::record_many(pool(), Uuid::new_v4(), {"C"}));
        ADD_FAILURE();
    } catch (const ChatAppliedRuleError& e) {
        EXPECT_EQ(e.kind(), ChatAppliedRuleError::Kind::Database);
    }
}

TEST_F(CatalogModel, SearchMatchesLiterallyAndNewestFirst) {
    // Creates a task and then overwrites its update time, so the given dates decide the order and
    // not the moment of creation. The returned record was read before that change; the tests use
    // its id.
    const auto titled = [&](const std::string& title, const char* updated) {
        const auto t = task(project_.id, title);
        exec("UPDATE tasks SET updated_at = ? WHERE id = ?", std::string(updated), t.id);
        return t;
    };
    // Titles come in near pairs: with "%" or "_" taken as wildcards, "50%" would also find "500
    // users" and "a_b" would find "axb". The archived task is the newest and contains "50%", so it
    // would show up at once if archived tasks were not left out.
    const auto percent = titled("reach 50% coverage", "2025-01-03 00:00:00");
    titled("reach 500 users", "2025-01-02 00:00:00");
    const auto underscore = titled("rename a_b", "2025-01-01 00:00:00");
    titled("rename axb", "2025-01-04 00:00:00");
    const auto slash = titled("path c:\\temp", "2025-01-05 00:00:00");
    const auto archived = titled("archived 50%", "2025-01-06 00:00:00");
    await(Task::archive_many(pool(), {archived.id}));

    const auto search = [&](std::optional<std::string> q, std::optional<std::int64_t> limit = std::nullopt) {
        std::vector<Uuid> out;
        for (const auto& item : await(TaskSpotlightItem::search(pool(), q, limit))) out.push_back(item.id);
        return out;
    };
    EXPECT_EQ(search("50%"), std::vector<Uuid>{percent.id});
    EXPECT_EQ(search("a_b"), std::vector<Uuid>{underscore.id});
    EXPECT_EQ(search("c:\\te"), std::vector<Uuid>{slash.id});
    EXPECT_EQ(search("REACH 50").size(), 2u);  // ASCII letters in any case
    EXPECT_EQ(search("   ").size(), 5u);       // blank: the newest tasks
    EXPECT_EQ(search(std::nullopt)[0], slash.id);
    EXPECT_TRUE(search(" reach").empty());      // the leading blank stays in the pattern
    // A limit of 0 means no results, unlike a negative one.
    EXPECT_TRUE(search("app", 0).empty());
    EXPECT_EQ(search("app", -1).size(), 5u);    // project name matches; negative: no limit
    EXPECT_EQ(search(std::nullopt, 2).size(), 2u);
    // Backslash, percent and underscore each get a backslash in front, so a\%_ becomes a\\\%\_ and
    // the added outer percent signs are the only wildcards.
    EXPECT_EQ(spotlight_pattern("a\\%_"), "%a\\\\\\%\\_%");
}

}  // namespace
}  // namespace orvanta::testing
