#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/models/task.hpp"
#include "db/pool.hpp"

namespace orvanta::db::models {

/// A task found by the quick search.
struct TaskSpotlightItem {
    Uuid id;
    std::string title;
    Uuid project_id;
    std::string project_name;
    TaskStatus status = TaskStatus::Todo;
    DateTime updated_at;

    static TaskSpotlightItem from_row(const sqlite::Row& row);

    /// Tasks that are not archived whose title or project name contains `query`
    /// (ASCII letters in any case; "%", "_" and "\" match themselves), most
    /// recently changed first; without a query (or a blank one) the newest
    /// tasks. `limit` defaults to 50; a negative limit is no limit.
    static boost::asio::awaitable<std::vector<TaskSpotlightItem>> search(DbPool& pool,
                                                                         std::optional<std::string> query,
                                                                         std::optional<std::int64_t> limit);
};

/// One result of the quick search (tagged "task" in JSON).
struct SpotlightItem {
    std::variant<TaskSpotlightItem> value;
};

struct SpotlightSearchResponse {
    std::vector<SpotlightItem> results;
};

/// The LIKE pattern that finds `text` anywhere, with "\", "%" and "_" escaped.
std::string spotlight_pattern(std::string_view text);

}  // namespace orvanta::db::models
