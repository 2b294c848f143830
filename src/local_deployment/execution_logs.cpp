#include "local_deployment/execution_logs.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/models/execution_process_logs.hpp"
#include "db/models/executor_session.hpp"
#include "executors/logs/entry.hpp"
#include "executors/logs/patch.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace orvanta::local_deployment {

namespace asio = boost::asio;
using utils::log_msg::Finished;
using utils::log_msg::JsonPatch;
using utils::log_msg::LogMsg;
using utils::log_msg::SessionId;
using utils::log_msg::Stderr;

namespace {

auto log() { return utils::logger("local_deployment::execution_logs"); }

}  // namespace

std::string truncate_summary(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    std::size_t cut = limit;
    // Back up to the start of the character that byte `limit` falls into.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut)) + "...";
}

ExecutionLogs::ExecutionLogs(asio::any_io_executor executor, const db::DatabaseService& db,
                             std::shared_ptr<deployment::MsgStoreMap> msg_stores, const ContainerTimings& timings,
                             ContainerHold hold)
    : executor_(std::move(executor)),
      db_(db),
      timings_(timings),
      hold_(std::move(hold)),
      msg_stores_(std::move(msg_stores)) {
    const auto& file = db_.pool().file();
    if (!file.empty() && file.native() != ":memory:" && file.has_parent_path()) {
        spill_dir_ = file.parent_path() / "log-spill";
    }
}

asio::awaitable<std::shared_ptr<ProcessLog>> ExecutionLogs::open(Uuid id) {
    // Its raw output is in the database too: the bound drops that alone, never the
    // conversation, so a viewer that joins late or reads slowly misses nothing of it.
    utils::msg_store::MsgStoreOptions options;
    options.keep_conversation = true;
    auto store = std::make_shared<utils::msg_store::MsgStore>(options);
    auto process_log = std::make_shared<ProcessLog>(id, store, db_, executor_, spill_dir_);
    co_await msg_stores_->insert(id, store);
    co_await logs_->insert(id, process_log);
    co_return process_log;
}

asio::awaitable<void> ExecutionLogs::push_stderr(Uuid id, std::string message) {
    if (auto process_log = co_await logs_->get(id)) {
        (*process_log)->push(LogMsg(Stderr{std::move(message)}));
    } else if (auto store = co_await msg_stores_->get(id)) {
        (*store)->push(LogMsg(Stderr{std::move(message)}));
    }
}

asio::awaitable<void> ExecutionLogs::flush_stored(Uuid id) {
    auto process_log = co_await logs_->get(id);
    if (!process_log) co_return;
    if (!co_await (*process_log)->flush(kStoredLogWait)) {
        log()->warn("The log of execution {} is not all stored yet; its end is recorded first, and the rest of the "
                    "log follows once the database takes it",
                    id);
    }
}

asio::awaitable<void> ExecutionLogs::finish(Uuid id, bool pause_for_subscribers, bool output_waited) {
    if (auto process_log = co_await logs_->remove(id)) {
        // What the group wrote just before it ended belongs in the log; a descendant
        // that escaped the group may keep the pipe open, so the wait is bounded.
        const auto drain = std::min(timings_.output_drain, std::chrono::milliseconds(2000));
        if (!output_waited && !co_await (*process_log)->wait_output_closed(drain)) {
            log()->debug("Output of execution {} still open; ending its log anyway", id);
        }
        co_await (*process_log)->finish();
    }
    auto guard = co_await msg_stores_->lock().write();
    auto& entries = msg_stores_->entries();
    auto it = entries.find(id);
    if (it == entries.end()) {
        run_ended(id);
        co_return;
    }
    auto store = std::move(it->second);
    entries.erase(it);
    store->push_finished();
    // Told once the store is out of the map: whatever registers for the run from now on
    // finds it gone.
    run_ended(id);
    if (!pause_for_subscribers) co_return;
    // The map stays locked for the pause, so that no new subscriber joins a log that is ending.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(timings_.store_release_pause);
    co_await timer.async_wait(asio::use_awaitable);
    if (const auto holders = store.use_count() - 1; holders > 0) {
        log()->error("Message store of execution {} still has {} other holder(s) after the process ended", id,
                     holders);
    }
}

void ExecutionLogs::push_error(Uuid id, const std::string& text) { push_entry(id, utils::log_msg::Notice::Kind::Error, text); }

void ExecutionLogs::push_notice(Uuid id, const std::string& text) {
    push_entry(id, utils::log_msg::Notice::Kind::System, text);
}

void ExecutionLogs::push_entry(Uuid id, utils::log_msg::Notice::Kind kind, const std::string& text) {
    auto process_log = logs_->try_get(id);
    auto store = process_log ? (*process_log)->store() : msg_stores_->try_get(id).value_or(nullptr);
    if (!store) return;
    // The notice reaches the conversation through the normaliser's error-output reader,
    // in the log's order, and the stored log as a line of its own kind: one entry, the
    // same live and rebuilt.
    LogMsg msg(utils::log_msg::notice_message({kind, utils::DateTime::now().to_rfc3339(), text}));
    if (process_log) (*process_log)->push(std::move(msg));
    else store->push(std::move(msg));
}

void ExecutionLogs::spawn_session_id_writer(Uuid id) {
    // Standard output and error reach the stored log through the process's ProcessLog;
    // this task keeps the agent's session id on its executor session. It reads the
    // conversation, which the store never drops, so it sees every session id.
    auto store = msg_stores_->try_get(id).value_or(nullptr);
    if (!store) return;
    auto stream = std::make_shared<utils::msg_store::LogStream>(
        store->history_plus_stream(utils::msg_store::Kinds::Conversation));
    store.reset();
    asio::co_spawn(
        executor_,
        [hold = hold_(), self = this, id, stream]() -> asio::awaitable<void> {
            std::optional<std::string> written;
            auto write = [&](std::string session_id) -> asio::awaitable<void> {
                if (written == session_id) co_return;
                std::optional<std::string> error;
                try {
                    co_await db::models::ExecutorSession::update_session_id(self->db_.pool(), id, session_id);
                    written = session_id;
                } catch (const std::exception& e) {
                    error = e.what();
                }
                if (error) {
                    log()->error("Failed to update session_id {} for execution process {}: {}", session_id, id,
                                 *error);
                }
            };
            for (;;) {
                auto item = co_await stream->next();
                if (!item || !item->ok()) break;
                if (const auto* s = item->value().get_if<SessionId>()) co_await write(s->id);
                if (item->value().is<Finished>()) break;
            }
        },
        asio::detached);
}

std::optional<std::string> ExecutionLogs::last_assistant_message(Uuid id) {
    deployment::MsgStorePtr store;
    {
        auto guard = msg_stores_->lock().try_read();
        if (!guard) return std::nullopt;
        auto& entries = msg_stores_->entries();
        auto it = entries.find(id);
        if (it == entries.end()) return std::nullopt;
        store = it->second;
    }
    // From the newest back, a few messages at a time: a long run's history is far
    // larger than the message looked for, which is most often among the last.
    std::optional<std::string> summary;
    store->newest_conversation_match([&](const LogMsg& m) {
        if (!m.is<JsonPatch>()) return false;
        // The entry's kind is written as it is named: a patch whose text does not name
        // it holds no such entry, and is not read. A run of plain output has an entry
        // per line between its end and its last answer.
        if (m.sse_data().find(R"("assistant_message")") == std::string_view::npos) return false;
        const auto* patch = m.get_if<JsonPatch>();
        auto found = executors::logs::extract_normalized_entry_from_patch(patch->patch);
        if (!found) return false;
        if (!std::holds_alternative<executors::logs::AssistantMessage>(found->second.entry_type)) return false;
        const auto content = utils::text::trim(found->second.content);
        if (content.empty()) return false;
        summary = truncate_summary(content);
        return true;
    });
    return summary;
}

asio::awaitable<void> ExecutionLogs::replay_spills() {
    if (!spill_dir_) co_return;
    std::optional<std::string> error;
    try {
        const std::filesystem::path dir = *spill_dir_;
        co_await db::models::ExecutionProcessLogs::replay_spills(db_.pool(), dir);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (error) log()->error("Failed to replay the spilled logs of an earlier run: {}", *error);
}

}  // namespace orvanta::local_deployment
