#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <spdlog/spdlog.h>

#include "executors/logs/output_lines.hpp"
#include "executors/logs/entry_index.hpp"
#include "executors/logs/pacing.hpp"
#include "executors/logs/patch.hpp"
#include "executors/logs/stderr_processor.hpp"
#include "utils/msg_store.hpp"

namespace orvanta::executors {

/// The normaliser of an agent that writes one record a line on standard output.
/// Starts, on `ex`, the error-output task and a task that gives every line of the
/// store's output to the reader `make_reader(provider, pacing)` returns and pushes what
/// it gives. The reader has `process_line` (a line in; an output with `session_id` and
/// `patches`), `show_held(all)` (the patches of growing entries whose held-back text is
/// due, or all of them) and `held_due()` (when the next falls due). A line is read and
/// its output pushed under the provider's push lock, so that an index the reader takes
/// and its patch go out together. Returns at once; a failure is logged to `log` as
/// "<agent> log normaliser failed: " and its text.
template <class MakeReader>
void normalize_record_lines(const boost::asio::any_io_executor& ex, std::shared_ptr<utils::msg_store::MsgStore> store,
                            std::shared_ptr<spdlog::logger> log, std::string_view agent, logs::Pacing pacing,
                            MakeReader make_reader) {
    logs::EntryIndexProvider provider = logs::EntryIndexProvider::start_from(*store);
    auto turns = store->take_output_in_turns();
    logs::normalize_stderr_logs(ex, store, std::move(turns.stderr_stream), provider, pacing);
    auto reader = make_reader(provider, pacing);
    auto task = [ex, store = std::move(store), out = std::move(turns.stdout_stream), provider, pacing = std::move(pacing),
                 reader = std::move(reader)]() mutable -> boost::asio::awaitable<void> {
        auto push = [&](std::vector<utils::json::Json>& patches) {
            logs::coalesce_entry_patches(patches);
            for (auto& patch : patches) store->push_patch(std::move(patch));
            patches.clear();
        };
        logs::PaceTimer timer(ex, provider, pacing, [&] {
            auto held = reader.show_held(false);
            push(held);
            return reader.held_due();
        });
        // The lines of one chunk are read together and a growing entry is shown at most
        // once for them, so that its cost follows its text and not its number of lines.
        auto read_lines = [&](const std::vector<std::string>& lines) {
            std::vector<utils::json::Json> patches;
            auto lock = provider.lock_pushes();
            for (const auto& line : lines) {
                auto out = reader.process_line(line);
                if (out.session_id) {
                    push(patches);
                    store->push_session_id(std::move(*out.session_id));
                }
                for (auto& patch : out.patches) patches.push_back(std::move(patch));
            }
            for (auto& patch : reader.show_held(false)) patches.push_back(std::move(patch));
            push(patches);
            timer.wake_at(reader.held_due());
        };
        co_await logs::read_output_lines_by_chunk(out, read_lines);
        auto lock = provider.lock_pushes();
        auto held = reader.show_held(true);
        push(held);
    };
    auto on_end = [log = std::move(log), name = std::string(agent)](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& err) {
            log->error("{} log normaliser failed: {}", name, err.what());
        }
    };
    boost::asio::co_spawn(ex, std::move(task), std::move(on_end));
}

}  // namespace orvanta::executors
