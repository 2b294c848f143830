/*
 * Stores and queries chats, the rows that tie a task to its agent profile, branch and worktree. A
 * read goes through a ChatRow of plain column values and then into_chat(), which checks the role
 * and the profile JSON, so bad stored data surfaces as a DecodeError. Work on a connection happens
 * in a lambda given to pool.run, and some operations also wrap their failures as ChatError. A main
 * chat has no main_chat_id; a subchat points at one and shares its worktree. Main chats may also
 * be plan containers, which some listings hide.
 */
#include "db/models/chat.hpp"

#include <fmt/format.h>

#include "utils/json/reader.hpp"
#include "utils/json/writer.hpp"

namespace orvanta::db::sqlite {

// Reads a role column directly as an enum, with the same accepted texts as into_chat(). Nothing is
// returned after fail(), so it must not return.
models::ChatRole Codec<models::ChatRole>::read(const Row& row, int i) {
    row.expect(i, SQLITE_TEXT);
    const auto text = row.raw_text(i);
    if (auto role = models::chat_role_from_stored_text(text)) return *role;
    row.fail(i, invalid_enum_value(text, "ChatRole"));
}

}  // namespace orvanta::db::sqlite

namespace orvanta::db::models {

namespace {

// The order is a contract with ChatRow::from_row, which reads by position 0 to 13, and
// load_context repeats it with a table prefix; change all three together. is_plan_container is not
// listed, so a loaded Chat does not tell whether it is a plan container.
constexpr std::string_view kColumns =
    "id, task_id, main_chat_id, chat_role, container_ref, branch, base_branch, executor_profile_id, "
    "worktree_deleted, setup_completed_at, initial_prompt, hidden_prompt, created_at, updated_at";

// The clause is pasted into the SQL as it stands, so values belong in bound parameters and not in
// `where`.
std::string select_where(std::string_view where) {
    return "SELECT " + std::string(kColumns) + " FROM chats " + std::string(where);
}

// Converts the rows in query order. One row that into_chat() rejects throws and fails the whole
// list; bad rows are not skipped.
template <class... A>
std::vector<Chat> query_chats(sqlite::Connection& c, const std::string& sql, const A&... args) {
    auto rows = c.query_all<ChatRow>(sql, args...);
    std::vector<Chat> out;
    out.reserve(rows.size());
    for (auto& row : rows) out.push_back(std::move(row).into_chat());
    return out;
}

// An empty optional means no row matched; a row that matched but cannot be decoded throws instead.
template <class... A>
std::optional<Chat> query_chat(sqlite::Connection& c, const std::string& sql, const A&... args) {
    auto row = c.query_optional<ChatRow>(sql, args...);
    if (!row) return std::nullopt;
    return std::move(*row).into_chat();
}

/// Checks the outline of an `ExecutorProfileId` (an object naming its agent, or
/// the two-element array form); the agent key itself is the executor layer's.
Json read_profile_id(std::string_view text) {
    Json value = utils::json::parse_strict(text);
    if (value.is_object()) {
        const bool has_executor = value.contains("executor");
        const bool has_profile = value.contains("profile");
        // `profile` is accepted as another name for `executor`, so exactly one of the two must be
        // present. {"profile":"X"} passes, while an object with both is reported as a duplicate
        // even if the values agree.
        if (!has_executor && !has_profile) utils::json::throw_data_error("missing field `executor`");
        if (has_executor && has_profile) utils::json::throw_data_error("duplicate field `executor`");
        const Json& agent = has_executor ? value["executor"] : value["profile"];
        if (!agent.is_string()) utils::json::throw_invalid_type(agent, "a string");
    } else if (value.is_array()) {
        // Only a lower bound: ["X"] is refused with length 1, while ["X", null] passes. Just the
        // first element is checked, and it has to be a string.
        if (value.size() < 2) {
            utils::json::throw_data_error(
                fmt::format("invalid length {}, expected struct ExecutorProfileId with 2 elements", value.size()));
        }
        if (!value[0].is_string()) utils::json::throw_invalid_type(value[0], "a string");
    } else {
        utils::json::throw_invalid_type(value, "struct ExecutorProfileId");
    }
    return value;
}

// Asio awaitables start when awaited, so the wrapped work runs inside this try and its
// DatabaseError comes out as a ChatError. Exceptions outside the DatabaseError family pass through
// unchanged.
template <class T>
boost::asio::awaitable<T> as_chat_error(boost::asio::awaitable<T> aw) {
    try {
        co_return co_await std::move(aw);
    } catch (const DatabaseError& e) {
        throw ChatError::database(e);
    }
}

// Shared by create() and create_plan_container(), which differ only in the flag. Looking the task
// up first lets a missing one be reported as task_not_found rather than as a failed INSERT.
boost::asio::awaitable<Chat> insert_main_chat(DbPool& pool, CreateChat data, Uuid task_id, bool plan_container) {
    auto task = co_await as_chat_error(Task::find_by_id(pool, task_id));
    if (!task) throw ChatError::task_not_found();
    const Uuid id = Uuid::new_v4();
    // One reading of the clock serves both columns, so a new chat has equal created_at and
    // updated_at.
    const DateTime now = DateTime::now();
    std::string profile = utils::json::to_compact(data.executor_profile_id);
    // The lambda may capture by reference because this coroutine stays suspended, with its
    // parameters and locals alive, until run() completes.
    co_return co_await as_chat_error(pool.run([&](sqlite::Connection& c) {
        // RETURNING yields the stored row in the order of kColumns, so the result passes the same
        // decoding as a later read, without a second query.
        auto row = c.query_one<ChatRow>(
            "INSERT INTO chats (id, task_id, chat_role, executor_profile_id, base_branch, initial_prompt, "
            "hidden_prompt, is_plan_container, worktree_deleted, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, FALSE, ?9, ?10) RETURNING " +
                std::string(kColumns),
            id, task_id, ChatRole::Main, profile, data.base_branch, data.initial_prompt, data.hidden_prompt,
            plan_container, now, now);
        return std::move(row).into_chat();
    }));
}

}  // namespace

// The match is exact and case-sensitive. Two stored texts, "reviewer" and "critic", give the same
// role, so a role read as Reviewer does not reveal which one the row holds.
std::optional<ChatRole> chat_role_from_stored_text(std::string_view text) {
    if (text == "main") return ChatRole::Main;
    if (text == "reviewer" || text == "critic") return ChatRole::Reviewer;
    return std::nullopt;
}

// Positions follow kColumns. Role and profile stay raw text here, so that into_chat() can name the
// chat in its error.
ChatRow ChatRow::from_row(const sqlite::Row& row) {
    ChatRow r;
    r.id = row.get<Uuid>(0);
    r.task_id = row.get<Uuid>(1);
    r.main_chat_id = row.get<std::optional<Uuid>>(2);
    r.chat_role = row.get<std::string>(3);
    r.container_ref = row.get<std::optional<std::string>>(4);
    r.branch = row.get<std::optional<std::string>>(5);
    r.base_branch = row.get<std::string>(6);
    r.executor_profile_id = row.get<std::string>(7);
    r.worktree_deleted = row.get<bool>(8);
    r.setup_completed_at = row.get<std::optional<DateTime>>(9);
    r.initial_prompt = row.get<std::optional<std::string>>(10);
    r.hidden_prompt = row.get<std::optional<std::string>>(11);
    r.created_at = row.get<DateTime>(12);
    r.updated_at = row.get<DateTime>(13);
    return r;
}

// Consumes the row: strings are moved out, so a ChatRow must not be used again afterwards. Both
// checks come before the moves.
Chat ChatRow::into_chat() && {
    Chat chat;
    try {
        // Parsed first, while the text is still in the row, because the error below quotes it in
        // full. The JSON reader's own DecodeError is replaced by the database layer's, which
        // callers catch as a DatabaseError.
        chat.executor_profile_id = read_profile_id(executor_profile_id);
    } catch (const utils::json::DecodeError& e) {
        throw DecodeError(fmt::format("Failed to deserialize executor_profile_id for chat {}: {}. Data: {}", id,
                                      e.what(), executor_profile_id));
    }
    const auto role = chat_role_from_stored_text(chat_role);
    if (!role) throw DecodeError(fmt::format("Unknown chat_role for chat {}: {}", id, chat_role));
    chat.id = id;
    chat.task_id = task_id;
    chat.main_chat_id = main_chat_id;
    chat.chat_role = *role;
    chat.container_ref = std::move(container_ref);
    chat.branch = std::move(branch);
    chat.base_branch = std::move(base_branch);
    chat.worktree_deleted = worktree_deleted;
    chat.setup_completed_at = setup_completed_at;
    chat.created_at = created_at;
    chat.updated_at = updated_at;
    chat.initial_prompt = std::move(initial_prompt);
    chat.hidden_prompt = std::move(hidden_prompt);
    return chat;
}

// One chat

boost::asio::awaitable<std::optional<Chat>> Chat::find_by_id(DbPool& pool, Uuid id) {
    co_return co_await pool.run([&](sqlite::Connection& c) { return read_by_id(c, id); });
}

// The synchronous form of find_by_id, for code that already holds a connection, for example inside
// a transaction.
std::optional<Chat> Chat::read_by_id(sqlite::Connection& c, Uuid id) {
    return query_chat(c, select_where("WHERE id = ?"), id);
}

// Looks up by SQLite's internal rowid, the number that update hooks report, rather than by the
// chat's UUID.
boost::asio::awaitable<std::optional<Chat>> Chat::find_by_rowid(DbPool& pool, std::int64_t rowid) {
    co_return co_await pool.run([&](sqlite::Connection& c) { return query_chat(c, select_where("WHERE rowid = ?"), rowid); });
}

// Loads a chat with its task and project after checking that the three ids belong together. Fails
// with a ChatError if any link is wrong.
boost::asio::awaitable<ChatContext> Chat::load_context(DbPool& pool, Uuid chat_id, Uuid task_id, Uuid project_id) {
    auto chat = co_await as_chat_error(pool.run([&](sqlite::Connection& c) {
        // The joins enforce the chain from chat to task to project. An existing chat asked for
        // under another project's id therefore gives no row, and that is reported as
        // task_not_found.
        return query_chat(c,
                          "SELECT ta.id, ta.task_id, ta.main_chat_id, ta.chat_role, ta.container_ref, ta.branch, "
                          "ta.base_branch, ta.executor_profile_id, ta.worktree_deleted, ta.setup_completed_at, "
                          "ta.initial_prompt, ta.hidden_prompt, ta.created_at, ta.updated_at "
                          "FROM chats ta JOIN tasks t ON ta.task_id = t.id JOIN projects p ON t.project_id = p.id "
                          "WHERE ta.id = ?1 AND t.id = ?2 AND p.id = ?3",
                          chat_id, task_id, project_id);
    }));
    if (!chat) throw ChatError::task_not_found();
    auto task = co_await as_chat_error(Task::find_by_id(pool, task_id));
    // These reads run after the join and apart from it, so a row found there may have been deleted
    // since; hence the renewed checks.
    if (!task) throw ChatError::task_not_found();
    auto project = co_await as_chat_error(Project::find_by_id(pool, project_id));
    if (!project) throw ChatError::project_not_found();
    co_return ChatContext{std::move(*chat), std::move(*task), std::move(*project)};
}

// The chat is held by reference across the await, so it must outlive the operation. Failures stay
// plain DatabaseErrors.
boost::asio::awaitable<std::optional<Task>> Chat::parent_task(DbPool& pool, const Chat& chat) {
    co_return co_await Task::find_by_id(pool, chat.task_id);
}

boost::asio::awaitable<std::string> Chat::resolve_prompt(DbPool& pool, const Chat& chat) {
    // Being present is what counts: an initial prompt that is an empty string is returned as it
    // is, and only a NULL falls back to a prompt built from the task.
    if (chat.initial_prompt) co_return *chat.initial_prompt;
    auto task = co_await as_chat_error(Task::find_by_id(pool, chat.task_id));
    if (!task) throw ChatError::task_not_found();
    co_return Task::to_prompt(*task);
}

boost::asio::awaitable<Chat> Chat::create(DbPool& pool, CreateChat data, Uuid task_id) {
    co_return co_await insert_main_chat(pool, std::move(data), task_id, false);
}

// The flag keeps the chat out of find_by_task_ids and find_main_chats until clear_plan_container()
// resets it. find_by_task_id, find_main_by_task_ids and find_root_chat return it regardless.
boost::asio::awaitable<Chat> Chat::create_plan_container(DbPool& pool, CreateChat data, Uuid task_id) {
    co_return co_await insert_main_chat(pool, std::move(data), task_id, true);
}

// Adds a chat below a main chat. Task, base branch, container reference and branch are copied from
// the main chat as they are now; the update functions change one row by id, so a later change to
// the main chat does not reach its subchats.
boost::asio::awaitable<Chat> Chat::insert_subchat(DbPool& pool, Uuid main_chat_id, ChatRole role,
                                                  Json executor_profile_id, std::string prompt) {
    auto main = co_await as_chat_error(Chat::find_by_id(pool, main_chat_id));
    if (!main) throw ChatError::validation("Main chat not found");
    // Keeps the tree one level deep, which lets `main_chat_id IS NULL` stand for a main chat
    // throughout the queries below.
    if (main->main_chat_id) throw ChatError::validation("Cannot create subchat of a subchat");
    const Uuid id = Uuid::new_v4();
    const DateTime now = DateTime::now();
    std::string profile = utils::json::to_compact(executor_profile_id);
    co_return co_await as_chat_error(pool.run([&](sqlite::Connection& c) {
        auto row = c.query_one<ChatRow>(
            "INSERT INTO chats (id, task_id, main_chat_id, chat_role, executor_profile_id, base_branch, "
            "container_ref, branch, initial_prompt, is_plan_container, worktree_deleted, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, FALSE, FALSE, ?10, ?11) RETURNING " +
                std::string(kColumns),
            id, main->task_id, main->id, role, profile, main->base_branch, main->container_ref, main->branch, prompt, now,
            now);
        return std::move(row).into_chat();
    }));
}

// An id that matches no chat updates nothing and raises no error; the other updates by id behave
// the same way.
boost::asio::awaitable<void> Chat::update_container_ref(DbPool& pool, Uuid id, std::string container_ref) {
    co_await pool.run([&](sqlite::Connection& c) {
        c.execute("UPDATE chats SET container_ref = ?1, updated_at = ?2 WHERE id = ?3", container_ref,
                  DateTime::now(), id);
    });
}

boost::asio::awaitable<void> Chat::update_branch(DbPool& pool, Uuid id, std::string branch) {
    co_await pool.run([&](sqlite::Connection& c) {
        c.execute("UPDATE chats SET branch = ?1, updated_at = ?2 WHERE id = ?3", branch, DateTime::now(), id);
    });
}

// One statement sets both columns, so no reader sees the new container reference with the old
// branch.
boost::asio::awaitable<void> Chat::update_container_ref_and_branch(DbPool& pool, Uuid id, std::string container_ref,
                                                                   std::string branch) {
    co_await pool.run([&](
                          sqlite::Connection& c) {
        c.execute("UPDATE chats SET container_ref = ?1, branch = ?2, updated_at = ?3 WHERE id = ?4", container_ref,
                  branch, DateTime::now(), id);
    });
}

boost::asio::awaitable<void> Chat::update_base_branch(DbPool& pool, Uuid id, std::string base_branch) {
    co_await pool.run([&](sqlite::Connection& c) {
        // datetime('now') is evaluated by SQLite and gives UTC text in whole seconds.
        c.execute("UPDATE chats SET base_branch = ?1, updated_at = datetime('now') WHERE id = ?2", base_branch, id);
    });
}

boost::asio::awaitable<void> Chat::mark_setup_completed(DbPool& pool, Uuid id) {
    co_await pool.run([&](sqlite::Connection& c) {
        // A repeated call overwrites the earlier completion time. Within one statement SQLite
        // keeps 'now' fixed, so both columns get the same value.
        c.execute("UPDATE chats SET setup_completed_at = datetime('now'), updated_at = datetime('now') WHERE id = ?1",
                  id);
    });
}

// Reports database failures as ChatError, as update_initial_prompt does, whereas the other updates
// let the DatabaseError through.
boost::asio::awaitable<void> Chat::update_hidden_prompt(DbPool& pool, Uuid id, std::string hidden_prompt) {
    co_await as_chat_error(pool.run([&](sqlite::Connection& c) {
        c.execute("UPDATE chats SET hidden_prompt = ?1, updated_at = datetime('now') WHERE id = ?2", hidden_prompt,
                  id);
    }));
}

boost::asio::awaitable<void> Chat::update_initial_prompt(DbPool& pool, Uuid id, std::string initial_prompt) {
    co_await as_chat_error(pool.run([&](sqlite::Connection& c) {
        c.execute("UPDATE chats SET initial_prompt = ?1, updated_at = datetime('now') WHERE id = ?2", initial_prompt,
                  id);
    }));
}

// Turns a plan container into an ordinary main chat for the listings that filter on the flag;
// nothing else in the row but updated_at changes.
boost::asio::awaitable<void> Chat::clear_plan_container(DbPool& pool, Uuid id) {
    co_await pool.run([&](sqlite::Connection& c) {
        c.execute("UPDATE chats SET is_plan_container = 0, updated_at = datetime('now') WHERE id = ?1", id);
    });
}

boost::asio::awaitable<void> Chat::update_executor_profile_id(DbPool& pool, Uuid id, Json executor_profile_id) {
    // Written in the compact JSON form used at creation. The outline is not checked here;
    // into_chat() checks it at the next read.
    std::string profile = utils::json::to_compact(executor_profile_id);
    co_await pool.run([&](sqlite::Connection& c) {
        c.execute("UPDATE chats SET executor_profile_id = ?1, updated_at = datetime('now') WHERE id = ?2", profile, id);
    });
}

boost::asio::awaitable<void> Chat::delete_(DbPool& pool, Uuid id) {
    co_await pool.run([&](sqlite::Connection& c) { c.execute("DELETE FROM chats WHERE id = ?1", id); });
}

// Sets of chats

boost::asio::awaitable<std::vector<Chat>> Chat::find_by_task_id(DbPool& pool, Uuid task_id) {
    // Lists the main chats newest first, plan containers included. The rowid breaks ties between
    // equal created_at values, so the order is repeatable.
    co_return co_await as_chat_error(pool.run([&](sqlite::Connection& c) {
        return query_chats(c, select_where("WHERE task_id = ?1 AND main_chat_id IS NULL ORDER BY created_at DESC, rowid DESC"),
                           task_id);
    }));
}

boost::asio::awaitable<std::vector<Chat>> Chat::find_by_task_ids(DbPool& pool, std::vector<Uuid> task_ids) {
    // With no ids the answer is known, so no connection is taken from the pool.
    if (task_ids.empty()) co_return std::vector<Chat>{};
    co_return co_await as_chat_error(pool.run([&](sqlite::Connection& c) {
        // The number of placeholders must equal the number of values that each() binds; both come
        // from task_ids, so three ids give three markers and three values.
        return query_chats(c,
                           select_where("WHERE task_id IN (" + sqlite::placeholders(task_ids.size()) +
                                        ") AND is_plan_container = 0 AND main_chat_id IS NULL ORDER BY created_at DESC, rowid DESC"),
                           sqlite::each(task_ids));
    }));
}

// Differs from find_by_task_ids in one point: plan containers are included.
boost::asio::awaitable<std::vector<Chat>> Chat::find_main_by_task_ids(DbPool& pool, std::vector<Uuid> task_ids) {
    if (task_ids.empty()) co_return std::vector<Chat>{};
    co_return co_await as_chat_error(pool.run([&](sqlite::Connection& c) {
        return query_chats(c,
                           select_where("WHERE task_id IN (" + sqlite::placeholders(task_ids.size()) +
                                        ") AND main_chat_id IS NULL ORDER BY created_at DESC, rowid DESC"),
                           sqlite::each(task_ids));
    }));
}

boost::asio::awaitable<std::vector<Chat>> Chat::find_main_chats(DbPool& pool, std::optional<Uuid> task_id) {
    co_return co_await pool.run([&](sqlite::Connection& c) {
        // Without a task the listing covers the main chats of all tasks; both branches leave out
        // plan containers.
        if (!task_id) {
            return query_chats(
                c, select_where("WHERE is_plan_container = 0 AND main_chat_id IS NULL ORDER BY created_at DESC, rowid DESC"));
        }
        return query_chats(
            c,
            select_where(
                "WHERE task_id = ?1 AND is_plan_container = 0 AND main_chat_id IS NULL ORDER BY created_at DESC, rowid DESC"),
            *task_id);
    });
}

// Subchats come oldest first, unlike the lists of main chats, and are returned whatever their
// role.
boost::asio::awaitable<std::vector<Chat>> Chat::find_subchats(DbPool& pool, Uuid main_chat_id) {
    co_return co_await pool.run([&](sqlite::Connection& c) {
        return query_chats(c, select_where("WHERE main_chat_id = ?1 ORDER BY created_at ASC, rowid ASC"), main_chat_id);
    });
}

// Gathers the execution state of many chats with two queries, one for the flags and one for the
// process ids. An id without a chat row is missing from the map, so callers must handle absence; a
// repeated id still gives one entry.
boost::asio::awaitable<std::map<Uuid, ChatExecutionInfo>> Chat::find_execution_info(DbPool& pool,
                                                                                   std::vector<Uuid> chat_ids) {
    if (chat_ids.empty()) co_return std::map<Uuid, ChatExecutionInfo>{};
    co_return co_await pool.run([&](sqlite::Connection& c) {
        std::string list;
        for (std::size_t i = 0; i < chat_ids.size(); ++i) {
            if (i != 0) list += ',';
            // Numbered markers, for example ?1,?2,?3 for three ids. The same text goes into both
            // statements, and each binds chat_ids from the start.
            list += '?' + std::to_string(i + 1);
        }
        std::map<Uuid, ChatExecutionInfo> out;
        // The LEFT JOIN keeps chats without processes: their ep columns are NULL, so the count is
        // 0 and the CASE falls to 0, making both flags false. A chat with a finished setup script
        // and a running coding agent gets true for both. A process running for another reason
        // counts for has_executor but not for is_running.
        c.for_each(
            "SELECT c.id as chat_id, 1 as chat_exist, COUNT(DISTINCT ep.id) > 0 as has_executor, "
            "MAX(CASE WHEN ep.status = 'running' AND ep.run_reason IN ('setupscript', 'cleanupscript', "
            "'codingagent') THEN 1 ELSE 0 END) as is_running "
            "FROM chats c LEFT JOIN execution_processes ep ON ep.chat_id = c.id "
            "WHERE c.id IN (" +
                list + ") GROUP BY c.id",
            [&](const sqlite::Row& row) {
                ChatExecutionInfo info;
                info.exists = true;
                info.has_executor = row.get<bool>("has_executor");
                info.is_running = row.get<std::int64_t>("is_running") > 0;
                out.emplace(row.get<Uuid>("chat_id"), std::move(info));
            },
            sqlite::each(chat_ids));
        // A separate query, since the grouped one yields a single row per chat. It has no ORDER
        // BY, so the process ids come in no promised order.
        c.for_each(
            "SELECT chat_id, id as execution_process_id FROM execution_processes WHERE chat_id IN (" + list + ")",
            [&](const sqlite::Row& row) {
                auto it = out.find(row.get<Uuid>("chat_id"));
                // Entries come from the first query alone; a process whose chat gave no row there
                // is skipped.
                if (it != out.end()) it->second.execution_process_ids.push_back(row.get<Uuid>("execution_process_id"));
            },
            sqlite::each(chat_ids));
        return out;
    });
}

// Finds the newest main chat of a task whose worktree can still be used: it has a container
// reference and a branch and is not marked deleted. `exclude_chat_id` lets a chat look for one
// other than itself.
boost::asio::awaitable<std::optional<Chat>> Chat::find_latest_with_worktree(DbPool& pool, Uuid task_id,
                                                                            std::optional<Uuid> exclude_chat_id) {
    co_return co_await pool.run([&](sqlite::Connection& c) {
        if (exclude_chat_id) {
            return query_chat(c,
                              select_where("WHERE task_id = ?1 AND id != ?2 AND container_ref IS NOT NULL AND branch "
                                           "IS NOT NULL AND worktree_deleted = 0 AND main_chat_id IS NULL "
                                           "ORDER BY created_at DESC, rowid DESC LIMIT 1"),
                              task_id, *exclude_chat_id);
        }
        return query_chat(c,
                          select_where("WHERE task_id = ?1 AND container_ref IS NOT NULL AND branch IS NOT NULL AND "
                                       "worktree_deleted = 0 AND main_chat_id IS NULL ORDER BY created_at DESC, rowid DESC LIMIT 1"),
                          task_id);
    });
}

// The oldest main chat of the task, with rowid settling ties. Plan containers and chats whose
// worktree was deleted count as well.
boost::asio::awaitable<std::optional<Chat>> Chat::find_root_chat(DbPool& pool, Uuid task_id) {
    co_return co_await pool.run([&](sqlite::Connection& c) {
        return query_chat(c, select_where("WHERE task_id = ?1 AND main_chat_id IS NULL ORDER BY created_at ASC, rowid ASC LIMIT 1"),
                          task_id);
    });
}

// Maps a worktree path back to its chat, task and project. The path must equal the stored text
// exactly, and the result is empty when nothing matches.
boost::asio::awaitable<std::optional<ContainerInfo>> Chat::resolve_container_ref(DbPool& pool, std::string path) {
    co_return co_await pool.run([&](sqlite::Connection& c) -> std::optional<ContainerInfo> {
        std::optional<ContainerInfo> out;
        auto stmt = c.prepare(
            "SELECT ta.id as chat_id, ta.task_id as task_id, t.project_id as project_id "
            "FROM chats ta JOIN tasks t ON ta.task_id = t.id WHERE ta.container_ref = ?1");
        stmt.bind_all(path);
        // A single step reads at most one row. Subchats carry a copy of their main chat's path,
        // and the task and project are the same for those rows.
        if (stmt.step()) {
            const auto row = stmt.row();
            out = ContainerInfo{row.get<Uuid>(0), row.get<Uuid>(1), row.get<Uuid>(2)};
        }
        return out;
    });
}

// Lists chats not marked deleted, including those that never got a container, hence the optional
// path. Subchats are included, so one path can appear more than once.
boost::asio::awaitable<std::vector<std::pair<Uuid, std::optional<std::string>>>> Chat::find_active_worktrees(
    DbPool& pool) {
    co_return co_await pool.run([&](sqlite::Connection& c) {
        std::vector<std::pair<Uuid, std::optional<std::string>>> out;
        c.for_each("SELECT id, container_ref FROM chats WHERE worktree_deleted = FALSE", [&](const sqlite::Row& row) {
            out.emplace_back(row.get<Uuid>(0), row.get<std::optional<std::string>>(1));
        });
        return out;
    });
}

// The first element of a pair is the task id, not the chat id, and a task with several live
// worktrees appears several times. Leaving out subchats avoids repeating a path they copied, and
// the NOT NULL filter allows a plain string.
boost::asio::awaitable<std::vector<std::pair<Uuid, std::string>>> Chat::find_live_worktrees_of_tasks(
    DbPool& pool, std::vector<Uuid> task_ids) {
    std::vector<std::pair<Uuid, std::string>> out;
    if (task_ids.empty()) co_return out;
    co_await pool.run([&](sqlite::Connection& c) {
        c.for_each("SELECT task_id, container_ref FROM chats WHERE task_id IN (" + sqlite::placeholders(task_ids.size()) +
                       ") AND main_chat_id IS NULL AND container_ref IS NOT NULL AND worktree_deleted = FALSE",
                   [&](const sqlite::Row& row) { out.emplace_back(row.get<Uuid>(0), row.get<std::string>(1)); },
                   sqlite::each(task_ids));
    });
    co_return out;
}

// EXISTS yields one row whether or not there is a match, so query_one has a row to read. Chats
// whose worktree is marked deleted count too.
boost::asio::awaitable<bool> Chat::container_ref_exists(DbPool& pool, std::string path) {
    co_return co_await pool.run([&](sqlite::Connection& c) {
        return c.query_one<bool>("SELECT EXISTS(SELECT 1 FROM chats WHERE container_ref = ?1)", path);
    });
}

// Changes the record only; no directory is touched here, and container_ref and branch keep their
// values.
boost::asio::awaitable<void> Chat::mark_worktree_deleted(DbPool& pool, Uuid id) {
    co_await pool.run([&](sqlite::Connection& c) {
        c.execute("UPDATE chats SET worktree_deleted = TRUE, updated_at = datetime('now') WHERE id = ?1", id);
    });
}

boost::asio::awaitable<void> Chat::mark_worktrees_deleted(DbPool& pool, std::vector<Uuid> ids) {
    if (ids.empty()) co_return;
    co_await pool.run([&](sqlite::Connection& c) {
        // Immediate mode takes SQLite's write lock at the start rather than at the first UPDATE,
        // and one commit covers the batch. If an update throws, commit() is not reached and the
        // earlier ones are not committed.
        sqlite::Transaction tx(c, sqlite::Transaction::Mode::Immediate);
        for (const auto& id : ids) {
            c.execute("UPDATE chats SET worktree_deleted = TRUE, updated_at = datetime('now') WHERE id = ?1", id);
        }
        tx.commit();
    });
}

// Works by task and so covers subchats and plan containers too. Rows already marked deleted still
// match and get a new updated_at.
boost::asio::awaitable<std::uint64_t> Chat::mark_worktrees_deleted_for_tasks(DbPool& pool, std::vector<Uuid> task_ids) {
    if (task_ids.empty()) co_return 0;
    co_return co_await pool.run([&](sqlite::Connection& c) {
        return static_cast<std::uint64_t>(
            c.execute("UPDATE chats SET worktree_deleted = TRUE, updated_at = datetime('now') WHERE task_id IN (" +
                          sqlite::placeholders(task_ids.size()) + ")",
                      sqlite::each(task_ids)));
    });
}

// The reverse of mark_worktrees_deleted_for_tasks, with the same selection: it clears the mark on
// the tasks' chats whether or not they have a container reference.
boost::asio::awaitable<std::uint64_t> Chat::mark_worktrees_restored_for_tasks(DbPool& pool,
                                                                              std::vector<Uuid> task_ids) {
    if (task_ids.empty()) co_return 0;
    co_return co_await pool.run([&](sqlite::Connection& c) {
        return static_cast<std::uint64_t>(
            c.execute("UPDATE chats SET worktree_deleted = FALSE, updated_at = datetime('now') WHERE task_id IN (" +
                          sqlite::placeholders(task_ids.size()) + ")",
                      sqlite::each(task_ids)));
    });
}

// Collects the tasks around a chat: the one its task was started from and those started from the
// chat itself. If the task's parent_chat_id names a chat of task A, then A is the parent task.
// `chat` is used again after several awaits and must stay alive until the end.
boost::asio::awaitable<TaskRelationships> Task::find_relationships_for_chat(DbPool& pool, const Chat& chat) {
    auto task = co_await Task::find_by_id(pool, chat.task_id);
    // Fails with a DatabaseError type, not a ChatError, when the chat's own task is gone.
    if (!task) throw RowNotFound();
    std::optional<Task> parent_task;
    if (task->parent_chat_id) {
        std::optional<Chat> parent_chat;
        try {
            parent_chat = co_await Chat::find_by_id(pool, *task->parent_chat_id);
        } catch (const DatabaseError&) {
            // An unreadable parent chat only leaves the parent task out.
        }
        // Outside the try on purpose of scope: only reading the parent chat is forgiven, while a
        // failure reading its task or the children ends the call. A parent chat that no longer
        // exists leaves the parent task empty.
        if (parent_chat) parent_task = co_await Task::find_by_id(pool, parent_chat->task_id);
    }
    auto children = co_await Task::find_children_by_chat_id(pool, chat.id);
    co_return TaskRelationships{std::move(parent_task), chat, std::move(children)};
}

}  // namespace orvanta::db::models
