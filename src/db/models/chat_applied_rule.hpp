#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/pool.hpp"

namespace orvanta::db::models {

using utils::DateTime;
using utils::Uuid;

/// A rule file already added to a chat's prompt.
struct ChatAppliedRule {
    std::string id;  ///< 32 hex digits made by SQLite
    Uuid chat_id;
    std::string rule_path;
    DateTime applied_at;

    /// Records each path in order (one already recorded is no error); the first
    /// failing insert ends the walk (ChatAppliedRuleError), earlier ones stay.
    static boost::asio::awaitable<void> record_many(DbPool& pool, Uuid chat_id, std::vector<std::string> rule_paths);
    /// The chat's recorded paths, in no particular order.
    static boost::asio::awaitable<std::vector<std::string>> find_rule_paths_by_chat_id(DbPool& pool, Uuid chat_id);
    /// The chat's recorded paths on `c` (its database error as it is).
    static std::vector<std::string> read_rule_paths_by_chat_id(sqlite::Connection& c, Uuid chat_id);
};

class ChatAppliedRuleError : public std::runtime_error {
public:
    enum class Kind { Database, RuleNotFound };

    static ChatAppliedRuleError database(const DatabaseError& e) {
        return ChatAppliedRuleError(Kind::Database, e.what());
    }
    static ChatAppliedRuleError rule_not_found() { return ChatAppliedRuleError(Kind::RuleNotFound, "Rule not found"); }
    Kind kind() const { return kind_; }

private:
    ChatAppliedRuleError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    Kind kind_;
};

}  // namespace orvanta::db::models
