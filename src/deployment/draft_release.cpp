/*
 * Clears the sending mark of follow-up drafts with one UPDATE per call, for one chat or for all.
 */
#include "deployment/draft_release.hpp"

namespace orvanta::deployment {

boost::asio::awaitable<void> release_sending_draft(db::DbPool& pool, utils::Uuid chat_id) {
    co_await pool.run([&](db::sqlite::Connection& c) {
        // Matching only marked rows leaves the version of other drafts alone, so a second call in
        // a row changes nothing.
        c.execute(
            "UPDATE follow_up_drafts SET sending = 0, updated_at = CURRENT_TIMESTAMP, version = version + 1 "
            "WHERE chat_id = ? AND sending = 1",
            chat_id);
    });
}

boost::asio::awaitable<std::int64_t> release_all_sending_drafts(db::DbPool& pool) {
    co_return co_await pool.run([](db::sqlite::Connection& c) {
        return c.execute(
            "UPDATE follow_up_drafts SET sending = 0, updated_at = CURRENT_TIMESTAMP, version = version + 1 "
            "WHERE sending = 1");
    });
}

}  // namespace orvanta::deployment
