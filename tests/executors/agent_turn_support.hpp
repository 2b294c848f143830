#pragma once

// One agent turn played the way the framework plays it (start, read the captured
// output to its end, wait for the child), and the conversation its output becomes.

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "executors/agents/spawned.hpp"
#include "executors/logs/patch.hpp"
#include "support.hpp"
#include "utils/json/writer.hpp"
#include "utils/runtime.hpp"

namespace orvanta::executors::testing {

using utils::json::Json;

struct Turn {
    std::string out;
    std::string err;
    std::optional<ExitStatus> status;
};

inline asio::awaitable<Turn> play_turn(asio::awaitable<SpawnedProcess> start) {
    SpawnedProcess spawned = co_await std::move(start);
    Turn turn;
    auto out = spawned.group_child.take_stdout();
    auto err = spawned.group_child.take_stderr();
    turn.out = co_await read_all(*out);
    if (err) turn.err = co_await read_all(*err);
    turn.status = co_await spawned.group_child.wait_for(std::chrono::seconds(10));
    co_return turn;
}

/// Plays the turn on the process-wide runtime, where the executors' own tasks run.
inline Turn play(asio::awaitable<SpawnedProcess> start) { return utils::runtime::block_on(play_turn(std::move(start))); }

struct Conversation {
    std::vector<std::string> session_ids;
    std::map<std::uint64_t, logs::NormalizedEntry> entries;
    std::vector<Json> patches;

    /// Entries in index order.
    std::vector<logs::NormalizedEntry> list() const {
        std::vector<logs::NormalizedEntry> out;
        for (const auto& [i, e] : entries) out.push_back(e);
        return out;
    }
    std::vector<std::string> contents() const {
        std::vector<std::string> out;
        for (const auto& [i, e] : entries) out.push_back(e.content);
        return out;
    }
};

/// The store of a finished run holding `out` and `err`, normalised by `start` on an
/// event loop of its own until every task has ended.
inline Conversation normalise(const std::string& out, const std::string& err,
                              const std::function<void(const asio::any_io_executor&,
                                                       std::shared_ptr<utils::msg_store::MsgStore>)>& start) {
    auto store = std::make_shared<utils::msg_store::MsgStore>();
    if (!out.empty()) store->push(utils::log_msg::Stdout{out});
    if (!err.empty()) store->push(utils::log_msg::Stderr{err});
    store->push_finished();
    asio::io_context io;
    start(io.get_executor(), store);
    io.run_for(std::chrono::seconds(20));
    Conversation c;
    for (const auto& m : store->get_history()) {
        if (const auto* s = m.get_if<utils::log_msg::SessionId>()) c.session_ids.push_back(s->id);
        if (const auto* p = m.get_if<utils::log_msg::JsonPatch>()) {
            c.patches.push_back(p->patch);
            if (auto e = logs::extract_normalized_entry_from_patch(p->patch)) c.entries.insert_or_assign(e->first, e->second);
        }
    }
    return c;
}

/// The lines of a file.
inline std::vector<std::string> file_lines(const fs::path& p) {
    std::vector<std::string> out;
    std::ifstream in(p);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

/// The kind of an entry as its JSON tag ("assistant_message", "tool_use", ...).
inline std::string kind_of(const logs::NormalizedEntry& e) {
    return logs::entry_type_to_json(e.entry_type)["type"].get<std::string>();
}

}  // namespace orvanta::executors::testing
