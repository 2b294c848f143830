/*
 * Runs a coroutine that feeds standard-error texts to a PlainTextLogProcessor and pushes the
 * resulting patches into the store. Notices found in the stream bypass the processor and become
 * entries of their own. A timer shows text that the processor holds back while no new chunk
 * arrives, and the end of the stream shows whatever is still held.
 */
#include "executors/logs/stderr_processor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "executors/logs/patch.hpp"
#include "executors/logs/plain_text_processor.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace orvanta::executors::logs {

namespace asio = boost::asio;

NormalizedEntry stderr_entry(std::string text) { return make_entry(ErrorMessage{}, utils::text::strip_terminal_escapes(text, utils::text::Controls::Drop)); }

NormalizedEntry notice_entry(const utils::log_msg::Notice& notice) {
    NormalizedEntryType type = ErrorMessage{};
    // Any kind other than System is shown as an error.
    if (notice.kind == utils::log_msg::Notice::Kind::System) type = SystemMessage{};
    return NormalizedEntry{notice.timestamp, std::move(type), notice.text, std::nullopt};
}

void normalize_stderr_logs(const asio::any_io_executor& ex, std::shared_ptr<utils::msg_store::MsgStore> store,
                           utils::msg_store::TextStream texts, EntryIndexProvider provider, Pacing pacing) {
    asio::co_spawn(
        ex,
        [ex, store = std::move(store), stream = std::move(texts), provider = std::move(provider),
         pacing = std::move(pacing)]() mutable -> asio::awaitable<void> {
            PlainTextLogProcessor::Options opts;
            opts.entry_factory = stderr_entry;
            // A pause alone ends an entry: a burst of error output (a crash trace) stays
            // one entry, whose re-sends `EntryPace` keeps in proportion to its text.
            opts.flush_idle = kStderrIdleFlush;
            opts.index_provider = provider;
            opts.now = pacing.now;
            PlainTextLogProcessor processor(std::move(opts));
            // Declared after the processor that its callback refers to, so it is destroyed first.
            PaceTimer timer(ex, provider, pacing, [&] {
                if (auto patch = processor.show_held(false)) store->push_patch(std::move(*patch));
                return processor.held_due();
            });
            // The push lock belongs to the loop body, so it is released before the next wait and
            // other producers can push meanwhile.
            while (auto item = co_await stream.next()) {
                // A failed item ends the loop just as the end of the stream does, and the held
                // text is still shown below.
                if (!item->ok()) break;
                // Indices are taken and their patches pushed under one lock, so adds
                // reach the store in index order across all producers.
                auto lock = provider.lock_pushes();
                std::string text = std::move(*item).value();
                if (auto notice = utils::log_msg::read_notice(text)) {
                    // The growing entry is closed before the notice takes its index, so text after
                    // the notice opens a new entry behind it.
                    if (auto patch = processor.conclude()) store->push_patch(std::move(*patch));
                    // This takes the push lock again while it is already held here, so it relies
                    // on a lock that one thread may take repeatedly.
                    add_normalized_entry(store, provider, notice_entry(*notice));
                    continue;
                }
                for (auto& patch : processor.process(std::move(text))) store->push_patch(std::move(patch));
                // Set anew after each chunk, since the stream may now fall silent with text still
                // held.
                timer.wake_at(processor.held_due());
            }
            auto lock = provider.lock_pushes();
            if (auto patch = processor.show_held(true)) store->push_patch(std::move(*patch));
        },
        [](std::exception_ptr e) {
            // Completion without an exception arrives here as a null pointer, which must not be
            // rethrown.
            if (!e) return;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                utils::logger("executors::logs::stderr_processor")
                    ->error("Error-output normalizer failed: {}", ex.what());
            }
        });
}

}  // namespace orvanta::executors::logs
