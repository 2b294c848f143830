// Database change events through a real hooked pool over a real SQLite file.

#include <functional>

#include "db/models/execution_process_logs.hpp"
#include "db/models/executor_session.hpp"
#include "services/events_db_test.hpp"
#include "services/model_json/task.hpp"
#include "utils/json/record.hpp"

namespace orvanta::services::events {
namespace {

using namespace testing_support;
using db::sqlite::Connection;
using namespace std::chrono_literals;
namespace models = db::models;

// Rows that only set the scene are mostly written through plain_.pool(), whose changes give no
// patches. The change under test goes through hooked(). A test takes mark() right before that
// change and then asks patches_since() for the patches that came after it, naming the count it
// expects. The size is asserted before any indexing, so a missing patch ends the test instead of
// reading past the end of the vector.
class EventsHookTest : public HookedDbTest {};

TEST(ChangeNames, OperationsAndTables) {
    // The codes are the ones SQLite hands to its update hook: SQLITE_INSERT is 18, SQLITE_UPDATE
    // 23 and SQLITE_DELETE 9. A code outside these three, such as 7 here, maps to Unknown and
    // raises no error.
    EXPECT_EQ(change_operation_from_code(18), ChangeOperation::Insert);
    EXPECT_EQ(change_operation_from_code(23), ChangeOperation::Update);
    EXPECT_EQ(change_operation_from_code(9), ChangeOperation::Delete);
    EXPECT_EQ(change_operation_from_code(7), ChangeOperation::Unknown);
    EXPECT_EQ(to_text(ChangeOperation::Unknown), "unknown");
    // A table name has to match exactly, letter case included, so "Tasks" and "TASKS" give nullopt
    // just as the shortened "task" does. "projects" is a real table of this database, yet it has
    // no ChangedTable value of its own here.
    const std::pair<const char*, std::optional<ChangedTable>> cases[] = {
        {"tasks", ChangedTable::Tasks},
        {"chats", ChangedTable::Chats},
        {"execution_processes", ChangedTable::ExecutionProcesses},
        {"follow_up_drafts", ChangedTable::FollowUpDrafts},
        {"Tasks", std::nullopt},
        {"TASKS", std::nullopt},
        {"task", std::nullopt},
        {"projects", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [name, table] : cases) EXPECT_EQ(changed_table_from_name(name), table) << name;
}

// One row is taken through insert, update and delete, with a new mark before each step so that
// every count covers that step alone. The three steps give add, replace and remove on the same
// task path.
TEST_F(EventsHookTest, TaskInsertUpdateDeleteGiveTypedPatches) {
    auto p = project(hooked());
    auto m = mark();
    auto t = task(hooked(), p.id);
    auto added = patches_since(m, 1);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(op0(added[0])["op"], "add");
    EXPECT_EQ(op0(added[0])["path"], task_path(t.id));
    const Json& value = op0(added[0])["value"];
    EXPECT_EQ(value["id"], t.id.to_string());
    // These keys belong to the list entry with its chat status, beyond the plain columns of a
    // task. The test asks only that they are present, since their values depend on chats and this
    // task has none.
    for (const char* key : {"has_in_progress_chat", "has_merged_chat", "last_chat_failed", "is_started", "branch",
                            "base_branch"}) {
        EXPECT_TRUE(value.contains(key)) << key;
    }

    m = mark();
    run(models::Task::update_status(hooked(), t.id, models::TaskStatus::InProgress));
    auto replaced = patches_since(m, 1);
    ASSERT_EQ(replaced.size(), 1u);
    EXPECT_EQ(op0(replaced[0])["op"], "replace");
    EXPECT_EQ(op0(replaced[0])["path"], task_path(t.id));
    EXPECT_EQ(op0(replaced[0])["value"]["status"], "inprogress");

    m = mark();
    // The count of 1 shows that the row was really deleted, so the patch below answers a real
    // change. A remove names the path alone and must carry no value.
    EXPECT_EQ(run(models::Task::delete_(hooked(), t.id)), 1u);
    auto removed = patches_since(m, 1);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(op0(removed[0])["op"], "remove");
    EXPECT_EQ(op0(removed[0])["path"], task_path(t.id));
    EXPECT_FALSE(op0(removed[0]).contains("value"));
}

TEST_F(EventsHookTest, ArchivedTaskUpdateIsAGenericEntry) {
    auto p = project(hooked());
    // The task is created and archived through the plain pool, so neither step leaves a patch or
    // uses up an entry number before the update under test.
    auto t = task(plain_.pool(), p.id);
    run(models::Task::archive_many(plain_.pool(), {t.id}));
    auto m = mark();
    run(models::Task::update_status(hooked(), t.id, models::TaskStatus::Done));
    auto got = patches_since(m, 1);
    ASSERT_EQ(got.size(), 1u);
    // An archived task is not in the task list, so there is no /tasks entry to replace. The change
    // is appended as a numbered entry: the patch operation is "add" although the row was updated,
    // and the database operation is kept in db_op.
    EXPECT_EQ(op0(got[0])["op"], "add");
    // The numbering of generic entries starts at 1, and this is the first one in the test.
    EXPECT_EQ(op0(got[0])["path"], "/entries/1");
    EXPECT_EQ(op0(got[0])["value"]["db_op"], "update");
    EXPECT_EQ(op0(got[0])["value"]["record"]["type"], "TASK");
    EXPECT_EQ(op0(got[0])["value"]["record"]["data"]["id"], t.id.to_string());
}

TEST_F(EventsHookTest, ChatChangesRefreshTheirTask) {
    auto p = project(plain_.pool());
    auto t = task(plain_.pool(), p.id);
    auto m = mark();
    // A chat has no path of its own in the patches. Inserting one changes what its task's list
    // entry shows, so the insert comes out as a replace of the task.
    auto c = chat(hooked(), t.id);
    auto inserted = patches_since(m, 1);
    ASSERT_EQ(inserted.size(), 1u);
    EXPECT_EQ(op0(inserted[0])["op"], "replace");
    EXPECT_EQ(op0(inserted[0])["path"], task_path(t.id));

    m = mark();
    run(models::Chat::update_branch(hooked(), c.id, "feature-x"));
    auto updated = patches_since(m, 1);
    ASSERT_EQ(updated.size(), 1u);
    EXPECT_EQ(op0(updated[0])["path"], task_path(t.id));
    // The branch is a column of the chat but is read here from the task's entry, which shows that
    // the entry was built again after the update and not merely sent a second time.
    EXPECT_EQ(op0(updated[0])["value"]["branch"], "feature-x");

    // The deleted chat's task is known from the row as it was before the delete.
    m = mark();
    run(models::Chat::delete_(hooked(), c.id));
    auto deleted = patches_since(m, 1);
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(op0(deleted[0])["op"], "replace");
    EXPECT_EQ(op0(deleted[0])["path"], task_path(t.id));
}

// A chat update sends its task's entry again whatever columns it changed, the
// worktree mark and the update time alone included, one row or many at once.
TEST_F(EventsHookTest, EveryChatUpdateResendsItsTask) {
    // The update receives the three chats made for its own round of the loop, so no case works on
    // rows that an earlier case has already changed.
    struct Case {
        const char* name;
        std::function<void(const std::vector<models::Chat>&)> update;
    };
    const std::vector<Case> cases = {
        {"worktree mark", [&](const auto& chats) { run(models::Chat::mark_worktree_deleted(hooked(), chats[0].id)); }},
        {"worktree marks of several",
         [&](const auto& chats) {
             std::vector<Uuid> ids;
             for (const auto& c : chats) ids.push_back(c.id);
             run(models::Chat::mark_worktrees_deleted(hooked(), ids));
         }},
        {"update time",
         [&](const auto& chats) {
             // Plain SQL, without the model, sets nothing but updated_at. The patch therefore has
             // to come from the row change itself, not from something a model method does besides.
             hooked().run_blocking([&](Connection& conn) {
                 conn.execute("UPDATE chats SET updated_at = '2030-01-02 03:04:05' WHERE id = ?", chats[0].id);
             });
         }},
        {"branch", [&](const auto& chats) { run(models::Chat::update_branch(hooked(), chats[0].id, "moved")); }},
    };
    auto p = project(plain_.pool());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<models::Chat> chats;
        // Each chat gets a task of its own, so three updated chats must give three different
        // paths. With one shared task the set of paths would shrink to one, and a chat left out
        // would go unnoticed.
        for (int i = 0; i < 3; ++i) chats.push_back(chat(plain_.pool(), task(plain_.pool(), p.id).id));
        // The case's name decides how many patches are expected: 3 for "worktree marks of several"
        // and 1 for the others. The text here has to stay the same as the name in the table above,
        // or that case would expect a single patch.
        const std::size_t rows = std::string_view(c.name) == "worktree marks of several" ? chats.size() : 1;
        auto m = mark();
        c.update(chats);
        auto got = patches_since(m, rows);
        ASSERT_EQ(got.size(), rows);
        // The paths are compared as sets because the order of the patches within one statement is
        // not part of this test.
        std::set<std::string> paths, expected;
        for (const auto& patch : got) {
            EXPECT_EQ(op0(patch)["op"], "replace");
            paths.insert(op0(patch)["path"].get<std::string>());
        }
        for (std::size_t i = 0; i < rows; ++i) expected.insert(task_path(chats[i].task_id));
        EXPECT_EQ(paths, expected);
    }
}

TEST_F(EventsHookTest, ArchivedTaskChatGivesChatRecord) {
    auto p = project(plain_.pool());
    auto t = task(plain_.pool(), p.id);
    auto c = chat(plain_.pool(), t.id);
    run(models::Task::archive_many(plain_.pool(), {t.id}));
    auto m = mark();
    // The chat's task is archived and so has no list entry to refresh. The patch falls back to a
    // generic entry holding the chat's own record, where a listed task would have given a replace
    // on its path.
    run(models::Chat::update_branch(hooked(), c.id, "b"));
    auto got = patches_since(m, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(op0(got[0])["value"]["record"]["type"], "CHAT");
    EXPECT_EQ(op0(got[0])["value"]["db_op"], "update");
}

TEST_F(EventsHookTest, ProcessChangesGiveProcessPatchThenTaskRefresh) {
    auto p = project(plain_.pool());
    auto t = task(plain_.pool(), p.id);
    auto c = chat(plain_.pool(), t.id);

    auto m = mark();
    // One process change gives two patches in a fixed order, first the process's own and then its
    // task's. The running process is what turns has_in_progress_chat to true in the second.
    auto ep = process(hooked(), c.id);
    auto inserted = patches_since(m, 2);
    ASSERT_EQ(inserted.size(), 2u);
    EXPECT_EQ(op0(inserted[0])["op"], "add");
    EXPECT_EQ(op0(inserted[0])["path"], process_path(ep.id));
    EXPECT_EQ(op0(inserted[0])["value"]["status"], "running");
    EXPECT_EQ(op0(inserted[1])["op"], "replace");
    EXPECT_EQ(op0(inserted[1])["path"], task_path(t.id));
    EXPECT_EQ(op0(inserted[1])["value"]["has_in_progress_chat"], true);

    m = mark();
    run(models::ExecutionProcess::update_completion(hooked(), ep.id, models::ExecutionProcessStatus::Completed, 0));
    auto updated = patches_since(m, 2);
    ASSERT_EQ(updated.size(), 2u);
    EXPECT_EQ(op0(updated[0])["op"], "replace");
    EXPECT_EQ(op0(updated[0])["value"]["status"], "completed");
    EXPECT_EQ(op0(updated[1])["path"], task_path(t.id));

    m = mark();
    // After this delete the process can no longer be looked up, yet both patches need facts from
    // it: its id for the remove, and its chat to find the task that is sent again.
    hooked().run_blocking([&](Connection& conn) { conn.execute("DELETE FROM execution_processes WHERE id = ?", ep.id); });
    auto deleted = patches_since(m, 2);
    ASSERT_EQ(deleted.size(), 2u);
    EXPECT_EQ(op0(deleted[0])["op"], "remove");
    EXPECT_EQ(op0(deleted[0])["path"], process_path(ep.id));
    EXPECT_EQ(op0(deleted[1])["op"], "replace");
    EXPECT_EQ(op0(deleted[1])["path"], task_path(t.id));
}

TEST_F(EventsHookTest, DraftChangesAreGenericEntriesWithTheirChat) {
    auto p = project(plain_.pool());
    auto t = task(plain_.pool(), p.id);
    auto c = chat(plain_.pool(), t.id);

    auto m = mark();
    // Drafts have no typed path in the store, so their changes are numbered entries even though
    // the task is listed. The record carries chat_id, which tells whose draft it is.
    run(models::FollowUpDraft::create_empty(hooked(), c.id, Uuid::new_v4()));
    auto inserted = patches_since(m, 1);
    ASSERT_EQ(inserted.size(), 1u);
    EXPECT_EQ(op0(inserted[0])["path"], "/entries/1");
    EXPECT_EQ(op0(inserted[0])["value"]["db_op"], "insert");
    EXPECT_EQ(op0(inserted[0])["value"]["record"]["type"], "FOLLOW_UP_DRAFT");
    EXPECT_EQ(op0(inserted[0])["value"]["record"]["data"]["chat_id"], c.id.to_string());

    m = mark();
    // Only the prompt is set in the changes, and both notices below must already show it, because
    // the record holds the row as read back after the update.
    models::FollowUpDraftChanges changes;
    changes.prompt = "next";
    EXPECT_TRUE(run(models::FollowUpDraft::update_fields(hooked(), c.id, changes)));
    // The table's updated_at trigger changes the row a second time: two notices.
    auto updated = patches_since(m, 2);
    ASSERT_EQ(updated.size(), 2u);
    std::set<std::string> paths;
    for (const auto& patch : updated) {
        paths.insert(op0(patch)["path"].get<std::string>());
        EXPECT_EQ(op0(patch)["value"]["db_op"], "update");
        EXPECT_EQ(op0(patch)["value"]["record"]["data"]["prompt"], "next");
    }
    // The entry numbers go on from the insert's 1 and are not reset by mark(): the two notices of
    // this one update take 2 and 3. The set leaves open which of them comes first.
    EXPECT_EQ(paths, (std::set<std::string>{"/entries/2", "/entries/3"}));

    m = mark();
    hooked().run_blocking([&](Connection& conn) { conn.execute("DELETE FROM follow_up_drafts WHERE chat_id = ?", c.id); });
    auto deleted = patches_since(m, 1);
    ASSERT_EQ(deleted.size(), 1u);
    const Json& record = op0(deleted[0])["value"]["record"];
    EXPECT_EQ(op0(deleted[0])["value"]["db_op"], "delete");
    // A deleted draft has its own record type. It still has to carry the chat's id, since the row
    // is gone and a reader could not find out otherwise which chat lost its draft.
    EXPECT_EQ(record["type"], "DELETED_FOLLOW_UP_DRAFT");
    EXPECT_EQ(record["data"]["chat_id"], c.id.to_string());
    EXPECT_TRUE(record["data"]["rowid"].is_number_integer());
}

TEST_F(EventsHookTest, OtherTablesAndPlainConnectionsGiveNothing) {
    // The mark is taken before any row is written, so the single check at the end covers the
    // hooked writes to other tables as well as the plain writes to tasks, chats and processes.
    auto m = mark();
    auto p = project(hooked());
    hooked().run_blocking(
        [&](Connection& conn) { conn.execute("UPDATE projects SET name = 'renamed' WHERE id = ?", p.id); });
    auto t = task(plain_.pool(), p.id);
    auto c = chat(plain_.pool(), t.id);
    auto ep = process(plain_.pool(), c.id);
    // Log lines and executor sessions are written through the hooked pool, so their silence comes
    // from the table they belong to and not from the connection used.
    run(models::ExecutionProcessLogs::append_log_line(hooked(), ep.id, "{\"Stdout\":\"hi\"}\n"));
    models::CreateExecutorSession session;
    session.chat_id = c.id;
    session.execution_process_id = ep.id;
    run(models::ExecutorSession::create(hooked(), session, Uuid::new_v4()));
    EXPECT_TRUE(patches_since(m, 0).empty());
}

TEST_F(EventsHookTest, ChangesAppearOnlyAfterCommit) {
    auto p = project(plain_.pool());
    auto m = mark();
    // The lease is held until the end of the test. The patch has to arrive while the connection is
    // still out of the pool, so handing it back cannot be what publishes the change.
    auto lease = hooked().acquire();
    db::sqlite::Transaction tx(*lease);
    const Uuid id = Uuid::new_v4();
    lease->execute(
        "INSERT INTO tasks (id, project_id, title, status) VALUES (?, ?, 'in tx', 'todo')", id, p.id);
    // A patch for the uncommitted row would be counted with the commit's below.
    EXPECT_EQ(mark(), m);
    tx.commit();
    lease->execute("SELECT 1");  // the connection goes on being used
    auto got = patches_since(m, 1);
    ASSERT_EQ(got.size(), 1u);
    // Read after the commit: the row is there, so it is an addition, not a deletion.
    EXPECT_EQ(op0(got[0])["op"], "add");
    EXPECT_EQ(op0(got[0])["path"], task_path(id));
}

// A transaction's changes are handled one after another: their patches come in the
// order of the rows, however many there are.
TEST_F(EventsHookTest, ChangesOfOneTransactionArriveInTheirOrder) {
    auto p = project(plain_.pool());
    auto m = mark();
    std::vector<Uuid> ids;
    {
        // The lease is declared before the transaction, so on leaving the block the transaction is
        // destroyed first and the connection goes back to the pool with none open.
        auto lease = hooked().acquire();
        db::sqlite::Transaction tx(*lease);
        for (int i = 0; i < 40; ++i) {
            ids.push_back(Uuid::new_v4());
            lease->execute("INSERT INTO tasks (id, project_id, title, status) VALUES (?, ?, ?, 'todo')", ids.back(),
                           p.id, "task " + std::to_string(i));
        }
        tx.commit();
        lease->execute("SELECT 1");
    }
    auto got = patches_since(m, ids.size());
    ASSERT_EQ(got.size(), ids.size());
    // Patch i must name the row inserted at step i. The index is printed on failure to show where
    // the order first breaks.
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(op0(got[i])["path"], task_path(ids[i])) << i;
}

// A transaction of many rows is read back a slice at a time; its messages are
// still each change's own, in the rows' order, whatever each one comes to.
TEST_F(EventsHookTest, ManyChangesOfOneTransactionGiveEachChangesMessage) {
    auto p = project(plain_.pool());
    std::vector<models::Task> listed;
    std::vector<models::Chat> chats;
    for (int i = 0; i < 6; ++i) {
        listed.push_back(task(plain_.pool(), p.id, "listed " + std::to_string(i)));
        chats.push_back(chat(plain_.pool(), listed.back().id));
    }
    // This archived task and its chat give generic entries, and "gone" gives a removal. Together
    // with the six listed pairs, one transaction mixes changes that need different lookups when
    // they are read back.
    auto archived = task(plain_.pool(), p.id, "archived");
    auto archived_chat = chat(plain_.pool(), archived.id);
    run(models::Task::archive_many(plain_.pool(), {archived.id}));
    auto gone = task(plain_.pool(), p.id, "gone");
    auto m = mark();
    {
        auto lease = hooked().acquire();
        db::sqlite::Transaction tx(*lease);
        // The rowid makes each chat's branch different ('b-1', 'b-2' and so on), so a message
        // built from a neighbour's row would differ from the expected entry.
        for (const auto& c : chats) lease->execute("UPDATE chats SET branch = 'b-' || rowid WHERE id = ?", c.id);
        lease->execute("UPDATE chats SET branch = 'x' WHERE id = ?", archived_chat.id);
        lease->execute("UPDATE tasks SET title = 'archived, renamed' WHERE id = ?", archived.id);
        lease->execute("UPDATE tasks SET status = 'inreview' WHERE id = ?", listed[0].id);
        lease->execute("DELETE FROM tasks WHERE id = ?", gone.id);
        tx.commit();
        lease->execute("SELECT 1");
    }
    // Ten changes give ten messages in statement order: 0 to 5 for the listed chats, 6 for the
    // archived task's chat, 7 for the archived task, 8 for the status of listed[0] and 9 for the
    // delete.
    auto got = patches_since(m, 10);
    ASSERT_EQ(got.size(), 10u);
    // The expected value is read from the database after the commit, through the plain pool, and
    // made into JSON the same way as a list entry. It dereferences the result, so it may be called
    // only for tasks that are still listed.
    auto entry_json = [&](const Uuid& id) {
        auto entry = run(models::Task::find_listed_with_chat_status(plain_.pool(), id));
        return utils::json::to_json(*entry);
    };
    for (std::size_t i = 0; i < chats.size(); ++i) {
        EXPECT_EQ(op0(got[i])["op"], "replace") << i;
        EXPECT_EQ(op0(got[i])["path"], task_path(listed[i].id)) << i;
        // The first task is changed twice in this transaction, by its chat's branch and then by
        // its own status. Its first message is checked by operation and path, and its whole value
        // is compared at message 8.
        if (i > 0) {
            EXPECT_EQ(op0(got[i])["value"], entry_json(listed[i].id)) << i;
        }
    }
    EXPECT_EQ(op0(got[6])["value"]["record"]["type"], "CHAT");
    EXPECT_EQ(op0(got[6])["value"]["record"]["data"]["branch"], "x");
    EXPECT_EQ(op0(got[7])["value"]["record"]["type"], "TASK");
    EXPECT_EQ(op0(got[7])["value"]["record"]["data"]["title"], "archived, renamed");
    EXPECT_EQ(op0(got[8])["op"], "replace");
    EXPECT_EQ(op0(got[8])["value"], entry_json(listed[0].id));
    EXPECT_EQ(op0(got[9])["op"], "remove");
    EXPECT_EQ(op0(got[9])["path"], task_path(gone.id));
}

// The kept list texts: given out only while no commit that touched a listed table
// is under way or has ended since the text was read.
TEST_F(EventsHookTest, ListTextsLastUntilACommitTouchesAListedTable) {
    auto p = project(hooked());
    auto t = task(hooked(), p.id);
    // The cache is reached through a hooked connection and used after that connection has gone
    // back to the pool. A plain connection has none and gives null.
    auto lists = hooked().run_blocking([](Connection& c) { return list_text_cache_of(c); });
    ASSERT_NE(lists, nullptr);
    EXPECT_EQ(plain_.pool().run_blocking([](Connection& c) { return list_text_cache_of(c); }), nullptr);
    const std::optional<Uuid> board = p.id;
    auto text = std::make_shared<const std::string>("board");
    // Stores the text under the stamp of this very moment, as a reader would whose list was read
    // with no commit in between. The steps below call it again wherever a commit has emptied the
    // entry.
    auto keep = [&] { lists->store(board, lists->stamp(), text); };

    keep();
    // The pointers are compared, so the cache must hand back the same string object and not an
    // equal copy. The nullopt key is an entry of its own and stays empty when a project's text is
    // stored.
    EXPECT_EQ(lists->find(board), text);
    EXPECT_EQ(lists->find(std::nullopt), nullptr);
    // Tables no list shows, and a transaction rolled back, leave it.
    auto c = chat(plain_.pool(), t.id);
    auto ep = process(plain_.pool(), c.id);
    keep();
    run(models::ExecutionProcessLogs::append_log_line(hooked(), ep.id, "{\"Stdout\":\"hi\"}\n"));
    hooked().run_blocking([&](Connection& conn) {
        // The transaction is never committed, so it is rolled back when the lambda ends. A
        // rollback leaves the listed rows as they were, and the kept text still describes them.
        db::sqlite::Transaction tx(conn);
        conn.execute("UPDATE tasks SET title = 'never' WHERE id = ?", t.id);
    });
    EXPECT_EQ(lists->find(board), text);

    // Each listed table's commit ends it; a text read before it is not kept.
    const std::function<void(Connection&)> changes[] = {
        [&](Connection& conn) { conn.execute("UPDATE tasks SET title = 'renamed' WHERE id = ?", t.id); },
        [&](Connection& conn) { conn.execute("UPDATE chats SET branch = 'b' WHERE id = ?", c.id); },
        [&](Connection& conn) { conn.execute("UPDATE execution_processes SET status = 'completed' WHERE id = ?", ep.id); },
        [&](Connection& conn) { conn.execute("UPDATE projects SET name = 'renamed' WHERE id = ?", p.id); },
    };
    for (std::size_t i = 0; i < std::size(changes); ++i) {
        keep();
        // This stamp stands for a reader who read the list before the commit and stores it late.
        // After the commit the stamp is out of date, so the store below must have no effect, or
        // old text would be given out as current.
        const auto stamp = lists->stamp();
        hooked().run_blocking(changes[i]);
        EXPECT_EQ(lists->find(board), nullptr) << i;
        lists->store(board, stamp, text);
        EXPECT_EQ(lists->find(board), nullptr) << i;
    }

    // While a commit is under way (visible, perhaps) nothing is given out.
    keep();
    // The two halves of a commit are called by hand to stop in the middle of one. The end of the
    // commit does not bring the old text back: it has to be stored again under a new stamp before
    // find() returns it.
    lists->commit_begins();
    EXPECT_EQ(lists->find(board), nullptr);
    lists->commit_ends();
    EXPECT_EQ(lists->find(board), nullptr);
    keep();
    EXPECT_EQ(lists->find(board), text);
}

TEST_F(EventsHookTest, RolledBackChangesGiveNothing) {
    auto p = project(plain_.pool());
    auto m = mark();
    {
        // No commit is called, so leaving the block rolls the insert back before the connection
        // returns to the pool.
        auto lease = hooked().acquire();
        db::sqlite::Transaction tx(*lease);
        lease->execute("INSERT INTO tasks (id, project_id, title, status) VALUES (?, ?, 'gone', 'todo')",
                       Uuid::new_v4(), p.id);
    }
    // The hooked pool is used once more after the rollback. Had the insert been kept as a pending
    // change, this later statement would give it a chance to come out.
    hooked().run_blocking([](Connection& conn) { conn.execute("SELECT 1"); });
    EXPECT_TRUE(patches_since(m, 0).empty());
}

TEST_F(EventsHookTest, DeleteCarriesTheDeletedRowsIdsEvenWhenItsRowidIsReused) {
    auto p = project(plain_.pool());
    auto old_task = task(plain_.pool(), p.id, "old");
    // The rowid is read before the delete, to be compared with the new row's further down.
    const auto old_rowid = plain_.pool().run_blocking([&](Connection& conn) {
        return conn.query_one<std::int64_t>("SELECT rowid FROM tasks WHERE id = ?", old_task.id);
    });
    const Uuid new_id = Uuid::new_v4();
    auto m = mark();
    hooked().run_blocking([&](Connection& conn) {
        // Delete and insert share one transaction, so both are looked at after the commit, when
        // the old rowid already belongs to the new row. A lookup by rowid would then find the new
        // task, and the removal would name the wrong id.
        db::sqlite::Transaction tx(conn);
        conn.execute("DELETE FROM tasks WHERE id = ?", old_task.id);
        // The freed rowid goes to the next row.
        conn.execute("INSERT INTO tasks (id, project_id, title, status) VALUES (?, ?, 'new', 'todo')", new_id, p.id);
        tx.commit();
    });
    // This checks the test's own premise. If SQLite had given the new row another rowid, the
    // patches below would prove nothing about reuse.
    EXPECT_EQ(plain_.pool().run_blocking([&](Connection& conn) {
        return conn.query_one<std::int64_t>("SELECT rowid FROM tasks WHERE id = ?", new_id);
    }), old_rowid);
    auto got = patches_since(m, 2);
    ASSERT_EQ(got.size(), 2u);
    // Operation and path are compared in pairs, so a removal of the new task or an addition of the
    // old one would not pass. Their order is left open.
    std::set<std::pair<std::string, std::string>> ops;
    for (const auto& patch : got) ops.emplace(op0(patch)["op"], op0(patch)["path"]);
    EXPECT_TRUE(ops.count({"remove", task_path(old_task.id)}));
    EXPECT_TRUE(ops.count({"add", task_path(new_id)}));
}

TEST_F(EventsHookTest, PushChatTaskUpdateResendsTheTask) {
    auto p = project(plain_.pool());
    auto t = task(plain_.pool(), p.id);
    auto c = chat(plain_.pool(), t.id);
    // The service reads through the plain pool and writes to the same store as the hook. No row
    // changes here, so the one patch comes from the explicit call.
    EventService events(plain_, store_);
    auto m = mark();
    run(events.push_chat_task_update(c.id));
    run(events.push_chat_task_update(Uuid::new_v4()));  // no such chat: nothing, no error
    auto got = patches_since(m, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(op0(got[0])["op"], "replace");
    EXPECT_EQ(op0(got[0])["path"], task_path(t.id));
}

TEST(EventPatches, IdsAreEscapedPointerSegments) {
    // The nil id gives a fixed text to compare with. A UUID's text holds neither "/" nor "~", the
    // two characters that a JSON Pointer escapes, so the id stands in the path unchanged.
    EXPECT_EQ(task_patch::remove(Uuid::nil())[0]["path"], "/tasks/00000000-0000-0000-0000-000000000000");
    auto patch = execution_process_patch::remove(Uuid::nil());
    ASSERT_EQ(patch.size(), 1u);
    EXPECT_EQ(patch[0]["op"], "remove");
    EXPECT_EQ(patch[0]["path"], "/execution_processes/00000000-0000-0000-0000-000000000000");
}

}  // namespace
}  // namespace orvanta::services::events
