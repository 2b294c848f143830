#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/pool.hpp"

namespace orvanta::db::models {

using utils::DateTime;
using utils::Uuid;

struct CreateTaskTemplate {
    // Not an aggregate (see DbPool::run): no braced temporaries of it.
    CreateTaskTemplate() = default;
    CreateTaskTemplate(std::optional<Uuid> project_id_, std::string title_, std::optional<std::string> description_,
                       std::string template_name_)
        : project_id(project_id_),
          title(std::move(title_)),
          description(std::move(description_)),
          template_name(std::move(template_name_)) {}
    std::optional<Uuid> project_id;  ///< none for a global template
    std::string title;
    std::optional<std::string> description;
    std::string template_name;
};

struct UpdateTaskTemplate {
    // Not an aggregate (see DbPool::run): no braced temporaries of it.
    UpdateTaskTemplate() = default;
    UpdateTaskTemplate(std::string title_, std::optional<std::string> description_, std::string template_name_)
        : title(std::move(title_)), description(std::move(description_)), template_name(std::move(template_name_)) {}
    std::string title;
    std::optional<std::string> description;
    std::string template_name;
};

/// A prefill for a new task's title and description, global or of one project.
struct TaskTemplate {
    Uuid id;
    std::optional<Uuid> project_id;
    std::string title;
    std::optional<std::string> description;
    std::string template_name;
    DateTime created_at;
    DateTime updated_at;

    static TaskTemplate from_row(const sqlite::Row& row);

    /// Global templates first, each group by name.
    static boost::asio::awaitable<std::vector<TaskTemplate>> find_all(DbPool& pool);
    /// The project's templates only, or with none the global ones only; by name.
    static boost::asio::awaitable<std::vector<TaskTemplate>> find_by_project_id(DbPool& pool,
                                                                                std::optional<Uuid> project_id);
    static boost::asio::awaitable<std::optional<TaskTemplate>> find_by_id(DbPool& pool, Uuid id);
    static boost::asio::awaitable<TaskTemplate> create(DbPool& pool, CreateTaskTemplate data);
    /// Replaces title, description and name; RowNotFound for an unknown id.
    static boost::asio::awaitable<TaskTemplate> update(DbPool& pool, Uuid id, UpdateTaskTemplate data);
    /// The number of rows deleted (0 or 1).
    static boost::asio::awaitable<std::uint64_t> delete_(DbPool& pool, Uuid id);
};

}  // namespace orvanta::db::models
