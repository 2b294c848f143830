#include "server/middleware/model_loaders.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "db/models/chat.hpp"
#include "db/models/execution_process.hpp"
#include "db/models/project.hpp"
#include "db/models/task.hpp"
#include "db/models/task_template.hpp"
#include "server/error.hpp"
#include "utils/json/path.hpp"
#include "utils/log.hpp"

namespace orvanta::server::middleware {
namespace {

namespace asio = boost::asio;
namespace json = utils::json;
using utils::Uuid;

std::shared_ptr<spdlog::logger> log() { return utils::logger("server::middleware::model_loaders"); }

template <class Row>
using Find = asio::awaitable<std::optional<Row>> (*)(db::DbPool&, Uuid);

/// The two log texts of one loader: "<missing> <id> not found", "<fetch> <id>: <error>".
struct Texts {
    const char* missing;
    const char* fetch;
};

template <class Path>
Uuid id_of(const Path& path) {
    if constexpr (std::is_same_v<Path, Uuid>) {
        return path;
    } else {
        return std::get<0>(path);
    }
}

template <class Path, class Row>
asio::awaitable<http::Response> load(DeploymentPtr deployment, Texts texts, Find<Row> find, http::Request& request,
                                     const http::Handler& next) {
    std::optional<Path> path;
    try {
        path = json::decode_path<Path>(request.params);
    } catch (const json::PathError& e) {
        // The loader answers its refusals itself, as it answers a missing row.
        co_return map_service_error(RequestError::path(e))->into_response();
    }
    const Uuid id = id_of(*path);

    std::optional<Row> row;
    std::optional<std::string> failure;
    try {
        row = co_await find(deployment->db().pool(), id);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        log()->error("{} {}: {}", texts.fetch, id, *failure);
        co_return http::Response::empty(500);
    }
    if (!row) {
        log()->error("{} {} not found", texts.missing, id);
        co_return http::Response::empty(404);
    }
    request.insert_extension<Row>(std::move(*row));
    co_return co_await next(request);
}

template <class Path, class Row>
http::Middleware loader(DeploymentPtr deployment, Texts texts, Find<Row> find) {
    return [deployment = std::move(deployment), texts, find](http::Request& request, const http::Handler& next) {
        return load<Path, Row>(deployment, texts, find, request, next);
    };
}

}  // namespace

http::Middleware load_project_middleware(DeploymentPtr deployment) {
    return loader<Uuid, db::models::Project>(std::move(deployment), {"Project", "Failed to fetch project"},
                                             &db::models::Project::find_by_id);
}

http::Middleware load_task_middleware(DeploymentPtr deployment) {
    return loader<Uuid, db::models::Task>(std::move(deployment), {"Task", "Failed to fetch task"},
                                          &db::models::Task::find_by_id);
}

http::Middleware load_task_for_file_ops_middleware(DeploymentPtr deployment) {
    return loader<std::tuple<Uuid, std::string>, db::models::Task>(
        std::move(deployment), {"Task", "Failed to fetch task"}, &db::models::Task::find_by_id);
}

http::Middleware load_task_for_plan_step_middleware(DeploymentPtr deployment) {
    return loader<std::tuple<Uuid, std::uint64_t>, db::models::Task>(
        std::move(deployment), {"Task", "Failed to fetch task"}, &db::models::Task::find_by_id);
}

http::Middleware load_chat_middleware(DeploymentPtr deployment) {
    return loader<Uuid, db::models::Chat>(std::move(deployment), {"Chat", "Failed to fetch Chat"},
                                          &db::models::Chat::find_by_id);
}

http::Middleware load_execution_process_middleware(DeploymentPtr deployment) {
    return loader<Uuid, db::models::ExecutionProcess>(std::move(deployment),
                                                      {"ExecutionProcess", "Failed to fetch execution process"},
                                                      &db::models::ExecutionProcess::find_by_id);
}

http::Middleware load_task_template_middleware(DeploymentPtr deployment) {
    return loader<Uuid, db::models::TaskTemplate>(std::move(deployment),
                                                  {"TaskTemplate", "Failed to fetch task template"},
                                                  &db::models::TaskTemplate::find_by_id);
}

}  // namespace orvanta::server::middleware
