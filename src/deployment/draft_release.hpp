#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "db/pool.hpp"
#include "utils/uuid.hpp"

namespace orvanta::deployment {

/// Puts a chat's draft that is marked as being sent back into the queue (it stays
/// queued, so the next end of a run tries it again). Throws the database error.
boost::asio::awaitable<void> release_sending_draft(db::DbPool& pool, utils::Uuid chat_id);

/// The same for every draft; at start-up no send can be in progress. The number released.
boost::asio::awaitable<std::int64_t> release_all_sending_drafts(db::DbPool& pool);

}  // namespace orvanta::deployment
