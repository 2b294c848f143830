#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/pool.hpp"

namespace orvanta::db::models {

using utils::DateTime;
using utils::Uuid;

/// The draft row as selected; `image_ids` still as its stored JSON text.
struct FollowUpDraftRow {
    Uuid id;
    Uuid chat_id;
    std::string prompt;
    bool queued = false;
    bool sending = false;
    std::optional<std::string> variant;
    std::optional<std::string> image_ids;
    DateTime created_at;
    DateTime updated_at;
    std::int64_t version = 0;
    std::optional<std::int64_t> sent_version;

    static FollowUpDraftRow from_row(const sqlite::Row& row);
};

/// The changes of one save of a draft; what is absent is not touched.
struct FollowUpDraftChanges {
    // Not an aggregate (see DbPool::run): no braced temporaries of it.
    FollowUpDraftChanges() = default;
    std::optional<std::string> prompt;
    /// Absent: untouched; holding none: cleared; holding a text: set.
    std::optional<std::optional<std::string>> variant;
    std::optional<std::vector<Uuid>> image_ids;
};

/// The pending follow-up prompt of a chat (at most one per chat).
struct FollowUpDraft {
    Uuid id;
    Uuid chat_id;
    std::string prompt;
    bool queued = false;
    bool sending = false;
    std::optional<std::string> variant;
    std::optional<std::vector<Uuid>> image_ids;
    DateTime created_at;
    DateTime updated_at;
    std::int64_t version = 0;
    /// The version the draft took when a sent follow-up last emptied it; equal to
    /// `version` while nothing was written since.
    std::optional<std::int64_t> sent_version;

    /// Every field taken over; `image_ids` read as a JSON array of UUID strings,
    /// none when NULL or not such an array.
    static FollowUpDraft from(FollowUpDraftRow row);

    static boost::asio::awaitable<std::optional<FollowUpDraft>> find_by_chat_id(DbPool& pool, Uuid chat_id);
    /// find_by_chat_id on `c`, inside the caller's transaction if there is one.
    static std::optional<FollowUpDraft> read_by_chat_id(sqlite::Connection& c, Uuid chat_id);
    static boost::asio::awaitable<std::optional<FollowUpDraft>> find_by_rowid(DbPool& pool, std::int64_t rowid);
    /// Empties the draft after its follow-up was sent; keeps `variant`.
    static boost::asio::awaitable<void> clear_after_send(DbPool& pool, Uuid chat_id);
    /// As clear_after_send, but only while the draft is still at `version`: text saved
    /// after the send began is not what was sent. True when the draft was emptied.
    static boost::asio::awaitable<bool> clear_after_send_at(DbPool& pool, Uuid chat_id, std::int64_t version);
    /// Claims a queued draft with a non-blank prompt for sending; of concurrent
    /// callers exactly one gets true.
    static boost::asio::awaitable<bool> try_mark_sending(DbPool& pool, Uuid chat_id);
    /// The same claim, answering the draft as the claim left it (what is to be sent,
    /// and the version to clear after the send); none when the claim failed.
    static boost::asio::awaitable<std::optional<FollowUpDraft>> claim_for_sending(DbPool& pool, Uuid chat_id);
    /// Puts a draft marked as being sent back into the queue (it stays queued, so the
    /// next end of a run tries it again).
    static boost::asio::awaitable<void> release_sending(DbPool& pool, Uuid chat_id);
    /// The same for every draft (at start-up no send can be in progress); the number released.
    static boost::asio::awaitable<std::int64_t> release_all_sending(DbPool& pool);
    /// release_all_sending() on `c`, inside the caller's transaction if there is one.
    static std::int64_t release_all_sending(sqlite::Connection& c);

    /// The empty draft of a chat that has none (a second one fails as UNIQUE).
    static boost::asio::awaitable<void> create_empty(DbPool& pool, Uuid chat_id, Uuid id);
    /// Saves the given changes; false (and no statement) when nothing is given.
    static boost::asio::awaitable<bool> update_fields(DbPool& pool, Uuid chat_id, FollowUpDraftChanges changes);
    static boost::asio::awaitable<void> set_queued(DbPool& pool, Uuid chat_id, bool queued);

    /// Saves the given changes in one statement that lands only on a draft that is not
    /// queued and, when `expected_version` is given, still at that version. False when
    /// no row changed (or nothing was given); the caller tells which from a new read.
    static boost::asio::awaitable<bool> update_fields_if_current(DbPool& pool, Uuid chat_id,
                                                                 FollowUpDraftChanges changes,
                                                                 std::optional<std::int64_t> expected_version);
    /// Sets `queued` in one statement that lands only while the draft still has the
    /// expected queued state and version (each checked when given). False when no row
    /// changed.
    static boost::asio::awaitable<bool> set_queued_if_current(DbPool& pool, Uuid chat_id, bool queued,
                                                              std::optional<bool> expected_queued,
                                                              std::optional<std::int64_t> expected_version);
};

}  // namespace orvanta::db::models
