/*
 * Keeps follow-up drafts in the follow_up_drafts table and moves them through editing, queueing,
 * sending and clearing. A draft is sent by claiming it (sending goes from 0 to 1), then either
 * clearing it or releasing it for another try. The UPDATEs here add one to `version`, so a caller
 * holding an older number can detect that something was written since. State checks sit in the
 * WHERE clause of the statement that writes, so no other writer can slip in between check and
 * change.
 */
#include "db/models/follow_up_draft.hpp"

#include "utils/json/reader.hpp"
#include "utils/json/writer.hpp"

namespace orvanta::db::models {

namespace {

// Positions 0 to 10 are what FollowUpDraftRow::from_row reads, both for the SELECTs and for the
// RETURNING in claim_for_sending; keep the two in step.
constexpr std::string_view kColumns =
    "id, chat_id, prompt, queued, sending, variant, image_ids, created_at, updated_at, version, sent_version";

// All or nothing: one item that is not a string or not a UUID makes the whole list none, instead
// of a shortened list. A stored "[]" gives an empty list, which is not the same as none. Only
// DecodeError is caught, so other exceptions still reach the caller.
std::optional<std::vector<Uuid>> parse_image_ids(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    try {
        const auto value = utils::json::parse_strict(*text);
        if (!value.is_array()) return std::nullopt;
        std::vector<Uuid> ids;
        for (const auto& item : value) {
            if (!item.is_string()) return std::nullopt;
            auto id = Uuid::parse(item.get<std::string>());
            if (!id) return std::nullopt;
            ids.push_back(*id);
        }
        return ids;
    } catch (const utils::json::DecodeError&) {
        return std::nullopt;
    }
}

// `where` is pasted into the SQL as it stands and must refer to its single value as ?1, which
// `rowid` is bound to.
std::optional<FollowUpDraft> read_draft(sqlite::Connection& c, std::string_view where, std::int64_t rowid) {
    auto row = c.query_optional<FollowUpDraftRow>(
        "SELECT " + std::string(kColumns) + " FROM follow_up_drafts " + std::string(where), rowid);
    if (!row) return std::nullopt;
    return FollowUpDraft::from(std::move(*row));
}

}  // namespace

FollowUpDraftRow FollowUpDraftRow::from_row(const sqlite::Row& row) {
    FollowUpDraftRow r;
    r.id = row.get<Uuid>(0);
    r.chat_id = row.get<Uuid>(1);
    r.prompt = row.get<std::string>(2);
    r.queued = row.get<bool>(3);
    r.sending = row.get<bool>(4);
    r.variant = row.get<std::optional<std::string>>(5);
    r.image_ids = row.get<std::optional<std::string>>(6);
    r.created_at = row.get<DateTime>(7);
    r.updated_at = row.get<DateTime>(8);
    r.version = row.get<std::int64_t>(9);
    r.sent_version = row.get<std::optional<std::int64_t>>(10);
    return r;
}

FollowUpDraft FollowUpDraft::from(FollowUpDraftRow row) {
    FollowUpDraft d;
    d.id = row.id;
    d.chat_id = row.chat_id;
    d.prompt = std::move(row.prompt);
    d.queued = row.queued;
    d.sending = row.sending;
    d.variant = std::move(row.variant);
    d.image_ids = parse_image_ids(row.image_ids);
    d.created_at = row.created_at;
    d.updated_at = row.updated_at;
    d.version = row.version;
    d.sent_version = row.sent_version;
    return d;
}

boost::asio::awaitable<std::optional<FollowUpDraft>> FollowUpDraft::find_by_chat_id(DbPool& pool, Uuid chat_id) {
    co_return co_await pool.run([&](sqlite::Connection& c) { return read_by_chat_id(c, chat_id); });
}

// Does not suspend, so code already running inside a pool.run lambda can call it on the connection
// it holds; find_by_chat_id is just this wrapped in pool.run.
std::optional<FollowUpDraft> FollowUpDraft::read_by_chat_id(sqlite::Connection& c, Uuid chat_id) {
    auto row = c.query_optional<FollowUpDraftRow>(
        "SELECT " + std::string(kColumns) + " FROM follow_up_drafts WHERE chat_id = ?1", chat_id);
    if (!row) return std::nullopt;
    return FollowUpDraft::from(std::move(*row));
}

boost::asio::awaitable<std::optional<FollowUpDraft>> FollowUpDraft::find_by_rowid(DbPool& pool, std::int64_t rowid) {
    co_return co_await pool.run([&](sqlite::Connection& c) { return read_draft(c, "WHERE rowid = ?1", rowid); });
}

boost::asio::awaitable<void> FollowUpDraft::clear_after_send(DbPool& pool, Uuid chat_id) {
    co_await pool.run([&](sqlite::Connection& c) {
        // SQLite computes the right-hand sides from the row as it was before the UPDATE, so both
        // additions start from the same number: a draft at version 7 ends with version 8 and
        // sent_version 8. Any later write moves version to 9 and leaves sent_version at 8, which
        // is how the two come to differ.
        c.execute(
            "UPDATE follow_up_drafts "
            "SET prompt = '', queued = 0, sending = 0, image_ids = NULL, updated_at = CURRENT_TIMESTAMP, "
            "version = version + 1, sent_version = version + 1 "
            "WHERE chat_id = ?1",
            chat_id);
    });
}

boost::asio::awaitable<void> FollowUpDraft::release_sending(DbPool& pool, Uuid chat_id) {
    co_await pool.run([&](sqlite::Connection& c) {
        // The test on sending keeps the version still when there is nothing to release, for
        // example after the draft was already cleared. `queued` is not touched, so a released
        // draft can be claimed again.
        c.execute(
            "UPDATE follow_up_drafts SET sending = 0, updated_at = CURRENT_TIMESTAMP, version = version + 1 "
            "WHERE chat_id = ? AND sending = 1",
            chat_id);
    });
}

// Returns the count of changed rows; drafts that were not being sent keep their version and
// updated_at.
std::int64_t FollowUpDraft::release_all_sending(sqlite::Connection& c) {
    return c.execute(
        "UPDATE follow_up_drafts SET sending = 0, updated_at = CURRENT_TIMESTAMP, version = version + 1 "
        "WHERE sending = 1");
}

boost::asio::awaitable<std::int64_t> FollowUpDraft::release_all_sending(DbPool& pool) {
    co_return co_await pool.run([](sqlite::Connection& c) { return release_all_sending(c); });
}

boost::asio::awaitable<bool> FollowUpDraft::try_mark_sending(DbPool& pool, Uuid chat_id) {
    co_return co_await pool.run([&](sqlite::Connection& c) {
        // Test and claim are one statement: the first caller sets sending to 1, so a second one no
        // longer matches `sending = 0`, changes no row and gets false. False also covers a chat
        // without a draft, a draft that is not queued and an empty prompt.
        return c.execute(
                   "UPDATE follow_up_drafts "
                   "SET sending = 1, updated_at = CURRENT_TIMESTAMP, version = version + 1 "
                   "WHERE chat_id = ?1 "
                   "AND queued = 1 "
                   "AND sending = 0 "
                   "AND TRIM(prompt) != ''",
                   chat_id) > 0;
    });
}

boost::asio::awaitable<void> FollowUpDraft::create_empty(DbPool& pool, Uuid chat_id, Uuid id) {
    co_await pool.run([&](sqlite::Connection& c) {
        // Columns not named here, such as version and the timestamps, take the defaults of the
        // table.
        c.execute("INSERT INTO follow_up_drafts (id, chat_id, prompt, queued, sending) VALUES (?, ?, '', 0, 0)", id,
                  chat_id);
    });
}

namespace {

/// One UPDATE of the given fields, with `conditions` (each " AND ...") after the chat
/// id; the number of rows changed.
std::int64_t write_fields(sqlite::Connection& c, Uuid chat_id, const FollowUpDraftChanges& changes,
                          std::string_view conditions, std::optional<std::int64_t> version) {
    // The placeholders are positional, so `texts` must be filled in the same order as the "?"
    // marks are appended, followed by the chat id and then the version. With a prompt and a
    // cleared variant the SET part reads "prompt = ?, variant = NULL, updated_at = ...", with one
    // text bound before the chat id. `conditions` therefore must not hold a placeholder of its
    // own.
    std::string sql = "UPDATE follow_up_drafts SET ";
    std::vector<std::string> texts;
    if (changes.prompt) {
        sql += "prompt = ?, ";
        texts.push_back(*changes.prompt);
    }
    if (changes.variant) {
        if (*changes.variant) {
            sql += "variant = ?, ";
            texts.push_back(**changes.variant);
        } else {
            sql += "variant = NULL, ";
        }
    }
    if (changes.image_ids) {
        // An empty list is stored as "[]" and not as NULL, so parse_image_ids later reads it back
        // as an empty list.
        utils::json::Json ids = utils::json::Json::array();
        for (const auto& id : *changes.image_ids) ids.push_back(id.to_string());
        sql += "image_ids = ?, ";
        texts.push_back(utils::json::to_compact(ids));
    }
    // Each optional part above ends in a comma, which is valid only because these two assignments
    // always follow.
    sql += "updated_at = CURRENT_TIMESTAMP, version = version + 1 WHERE chat_id = ?";
    sql += conditions;
    if (version) {
        sql += " AND version = ?";
        return c.execute(sql, sqlite::each(texts), chat_id, *version);
    }
    return c.execute(sql, sqlite::each(texts), chat_id);
}

bool nothing_given(const FollowUpDraftChanges& changes) {
    return !changes.prompt && !changes.variant && !changes.image_ids;
}

}  // namespace

boost::asio::awaitable<bool> FollowUpDraft::update_fields(DbPool& pool, Uuid chat_id, FollowUpDraftChanges changes) {
    // Without this check write_fields would still run and raise the version although no field was
    // given.
    if (nothing_given(changes)) co_return false;
    co_await pool.run([&](sqlite::Connection& c) { write_fields(c, chat_id, changes, "", std::nullopt); });
    // True means that a statement ran, not that a draft was there to change; the row count is
    // dropped.
    co_return true;
}

boost::asio::awaitable<bool> FollowUpDraft::update_fields_if_current(DbPool& pool, Uuid chat_id,
                                                                     FollowUpDraftChanges changes,
                                                                     std::optional<std::int64_t> expected_version) {
    if (nothing_given(changes)) co_return false;
    co_return co_await pool.run([&](sqlite::Connection& c) {
        // A queued draft may be claimed at any moment, so its text is held fixed until it is taken
        // out of the queue.
        return write_fields(c, chat_id, changes, " AND queued = 0", expected_version) > 0;
    });
}

boost::asio::awaitable<bool> FollowUpDraft::set_queued_if_current(DbPool& pool, Uuid chat_id, bool queued,
                                                                  std::optional<bool> expected_queued,
                                                                  std::optional<std::int64_t> expected_version) {
    // Numbered parameters let one value serve both the NULL test and the comparison. With
    // expected_queued absent and expected_version 5, the first test passes by itself and the row
    // changes only if its version is 5.
    co_return co_await pool.run([&](sqlite::Connection& c) {
        // Absent expectations bind as NULL and pass.
        return c.execute(
                   "UPDATE follow_up_drafts SET queued = ?1, updated_at = CURRENT_TIMESTAMP, version = version + 1 "
                   "WHERE chat_id = ?2 AND (?3 IS NULL OR queued = ?3) AND (?4 IS NULL OR version = ?4)",
                   queued, chat_id, expected_queued, expected_version) > 0;
    });
}

// `version` is the number the claim returned, not the one before it. A draft at 4 is claimed and
// becomes 5; clearing at 5 leaves version and sent_version at 6. If another write made it 6 in the
// meantime, nothing matches, false is returned and the row keeps sending = 1 until it is released.
boost::asio::awaitable<bool> FollowUpDraft::clear_after_send_at(DbPool& pool, Uuid chat_id, std::int64_t version) {
    co_return co_await pool.run([&](sqlite::Connection& c) {
        return c.execute(
                   "UPDATE follow_up_drafts "
                   "SET prompt = '', queued = 0, sending = 0, image_ids = NULL, updated_at = CURRENT_TIMESTAMP, "
                   "version = version + 1, sent_version = version + 1 "
                   "WHERE chat_id = ?1 AND version = ?2",
                   chat_id, version) > 0;
    });
}

boost::asio::awaitable<std::optional<FollowUpDraft>> FollowUpDraft::claim_for_sending(DbPool& pool, Uuid chat_id) {
    co_return co_await pool.run([&](sqlite::Connection& c) -> std::optional<FollowUpDraft> {
        // RETURNING yields the row after the update, so the version handed back already includes
        // the claim's own increment and fits clear_after_send_at as it is. A separate read after
        // the claim could pick up a later write.
        auto row = c.query_optional<FollowUpDraftRow>(
            "UPDATE follow_up_drafts "
            "SET sending = 1, updated_at = CURRENT_TIMESTAMP, version = version + 1 "
            "WHERE chat_id = ?1 AND queued = 1 AND sending = 0 AND TRIM(prompt) != '' "
            "RETURNING " + std::string(kColumns),
            chat_id);
        if (!row) return std::nullopt;
        return FollowUpDraft::from(std::move(*row));
    });
}

// Unconditional, unlike set_queued_if_current: the version rises even when `queued` already had
// this value, so a caller holding the earlier version no longer matches.
boost::asio::awaitable<void> FollowUpDraft::set_queued(DbPool& pool, Uuid chat_id, bool queued) {
    co_await pool.run([&](sqlite::Connection& c) {
        c.execute(
            "UPDATE follow_up_drafts SET queued = ?, updated_at = CURRENT_TIMESTAMP, version = version + 1 "
            "WHERE chat_id = ?",
            queued, chat_id);
    });
}

}  // namespace orvanta::db::models
