/*
 * Finds tasks for the quick search by a substring of their title or their project's name. search
 * first reduces a blank query to no query, then runs one of two statements built on the same
 * listing, with or without the LIKE conditions. from_row reads the listing's six columns by
 * position.
 */
#include "db/models/spotlight.hpp"

#include "utils/text.hpp"

namespace orvanta::db::models {

namespace {
// Ends in a space so that a WHERE clause can be appended. The project id comes before the title
// here, unlike in the struct.
constexpr std::string_view kListing =
    "SELECT t.id, p.id AS project_id, t.title, p.name as project_name, t.status, t.updated_at "
    "FROM tasks t JOIN projects p ON t.project_id = p.id ";

bool is_blank(std::string_view s) { return utils::text::trim(s).empty(); }
}  // namespace

std::string spotlight_pattern(std::string_view text) {
    // The text "5%_a" becomes "%5\%\_a%"; the outer percent signs stay wildcards.
    std::string out = "%";
    for (char c : text) {
        if (c == '\\' || c == '%' || c == '_') out += '\\';
        out += c;
    }
    out += '%';
    return out;
}

TaskSpotlightItem TaskSpotlightItem::from_row(const sqlite::Row& row) {
    TaskSpotlightItem item;
    item.id = row.get<Uuid>(0);
    item.project_id = row.get<Uuid>(1);
    item.title = row.get<std::string>(2);
    item.project_name = row.get<std::string>(3);
    item.status = row.get<TaskStatus>(4);
    item.updated_at = row.get<DateTime>(5);
    return item;
}

boost::asio::awaitable<std::vector<TaskSpotlightItem>> TaskSpotlightItem::search(DbPool& pool,
                                                                                std::optional<std::string> query,
                                                                                std::optional<std::int64_t> limit) {
    const std::int64_t n = limit.value_or(50);
    // Trimming serves this test alone: a query with other text keeps its outer spaces in the
    // pattern.
    if (query && is_blank(*query)) query.reset();
    co_return co_await pool.run([&](sqlite::Connection& c) {
        if (!query) {
            return c.query_all<TaskSpotlightItem>(
                std::string(kListing) + "WHERE t.archived_at IS NULL ORDER BY t.updated_at DESC LIMIT ?1", n);
        }
        // ?1 is used twice but bound once, which moves the limit to ?2.
        return c.query_all<TaskSpotlightItem>(
            std::string(kListing) +
                "WHERE t.archived_at IS NULL AND (t.title LIKE ?1 ESCAPE '\\' OR p.name LIKE ?1 ESCAPE '\\') "
                "ORDER BY t.updated_at DESC LIMIT ?2",
            spotlight_pattern(*query), n);
    });
}

}  // namespace orvanta::db::models
