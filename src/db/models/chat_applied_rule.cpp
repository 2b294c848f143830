/*
 * Stores which rule files a chat has received and reads them back. The pool-based methods turn a
 * DatabaseError into ChatAppliedRuleError, while the read on a given connection lets it through
 * unchanged.
 */
#include "db/models/chat_applied_rule.hpp"

namespace orvanta::db::models {

boost::asio::awaitable<void> ChatAppliedRule::record_many(DbPool& pool, Uuid chat_id,
                                                          std::vector<std::string> rule_paths) {
    try {
        co_await pool.run([&](sqlite::Connection& c) {
            for (const auto& path : rule_paths) {
                // A path listed twice, or recorded by an earlier call, hits the conflict clause
                // and leaves its first row untouched.
                c.execute(
                    "INSERT INTO chat_applied_rules (chat_id, rule_path) VALUES (?, ?) "
                    "ON CONFLICT(chat_id, rule_path) DO NOTHING",
                    chat_id, path);
            }
        });
    } catch (const DatabaseError& e) {
        throw ChatAppliedRuleError::database(e);
    }
}

boost::asio::awaitable<std::vector<std::string>> ChatAppliedRule::find_rule_paths_by_chat_id(DbPool& pool,
                                                                                            Uuid chat_id) {
    try {
        co_return co_await pool.run([&](sqlite::Connection& c) { return read_rule_paths_by_chat_id(c, chat_id); });
    } catch (const DatabaseError& e) {
        throw ChatAppliedRuleError::database(e);
    }
}

// Runs on the caller's connection, so ChatTurnReading::read can include it in its own transaction.
std::vector<std::string> ChatAppliedRule::read_rule_paths_by_chat_id(sqlite::Connection& c, Uuid chat_id) {
    return c.query_all<std::string>("SELECT rule_path FROM chat_applied_rules WHERE chat_id = ?", chat_id);
}

}  // namespace orvanta::db::models
