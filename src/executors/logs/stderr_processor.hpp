#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "executors/logs/entry.hpp"
#include "executors/logs/entry_index.hpp"
#include "executors/logs/pacing.hpp"
#include "utils/msg_store.hpp"

namespace orvanta::executors::logs {

/// How long error output must pause before the next text starts a new entry.
inline constexpr std::chrono::seconds kStderrIdleFlush{2};
/// Error output held back and shown in one go (OpenCode's, before its share session is
/// known) is cut into entries of about this many bytes.
inline constexpr std::size_t kStderrFlushBytes = 8192;

/// The error entry shown for a piece of a child's standard error.
NormalizedEntry stderr_entry(std::string text);

/// The entry of a notice of the server's, the same live and rebuilt.
NormalizedEntry notice_entry(const utils::log_msg::Notice& notice);

/// Starts, on `ex`, the task that turns the standard-error texts of `texts` (the
/// store's, history first, then live) into error entries, and the server's notices
/// among them into entries of their own, pushed into `store` with indices from
/// `provider`. Returns at once; the task ends with `texts`.
void normalize_stderr_logs(const boost::asio::any_io_executor& ex, std::shared_ptr<utils::msg_store::MsgStore> store,
                           utils::msg_store::TextStream texts, EntryIndexProvider provider, Pacing pacing = {});

}  // namespace orvanta::executors::logs
