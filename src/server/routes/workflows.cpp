/*
 * Answers the workflow requests from the deployment's database pool. Each handler reads its query
 * or path first, then awaits the store or the sync service, and moves the result into a record
 * that goes out as JSON. An optional project id picks the scope of both the list and the sync.
 * Failures leave as exceptions: 400 for a malformed project id, 409 for a workflow text that does
 * not parse or a sync that reports an error.
 */
#include "server/routes/workflows.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/error.hpp"
#include "db/models/workflows.hpp"
#include "server/error.hpp"
#include "server/records/misc_records.hpp"
#include "server/records/query_records.hpp"
#include "services/workflow/workflow_sync.hpp"
#include "utils/json/path.hpp"
#include "utils/json/rejection.hpp"
#include "utils/json/writer.hpp"
#include "utils/workflow_parser.hpp"

namespace orvanta::server::routes {
namespace {

namespace asio = boost::asio;
namespace json = utils::json;
using db::models::Workflow;
using services::workflow::WorkflowSyncError;
using services::workflow::WorkflowSyncService;

// The project id of a query: none when absent, a 400 for text that is no UUID.
std::optional<utils::Uuid> project_id_of(const std::optional<std::string>& text) {
    // Only an absent parameter means "no project"; text that is present but empty still goes to
    // the parser.
    if (!text) return std::nullopt;
    std::string reason;
    auto id = utils::Uuid::parse(*text, reason);
    if (!id) throw ApiError::bad_request("Invalid project_id: " + reason);
    return id;
}

}  // namespace

// Each route's closure holds its own share of the deployment, because the handlers take it by
// reference and may be suspended while they still use it.
void mount_workflows_routes(http::Router& router, std::shared_ptr<const deployment::Deployment> deployment) {
    router.route("GET", "/api/workflows",
                 [deployment](http::Request& request) { return list_workflows(*deployment, request); });
    router.route("POST", "/api/workflows/sync",
                 [deployment](http::Request& request) { return sync_workflows(*deployment, request); });
    router.route("GET", "/api/workflows/{id}",
                 [deployment](http::Request& request) { return get_workflow(*deployment, request); });
}

asio::awaitable<http::Response> list_workflows(const deployment::Deployment& deployment, http::Request& request) {
    const auto query = read_query<records::WorkflowListQuery>(request);
    const auto project_id = project_id_of(query.project_id);
    auto& pool = deployment.db().pool();
    std::vector<Workflow> rows;
    if (project_id) {
        rows = co_await Workflow::find_all_for_project(pool, *project_id);
    } else {
        rows = co_await Workflow::find_global(pool);
    }
    std::vector<records::WorkflowSummary> out;
    out.reserve(rows.size());
    for (auto& row : rows) {
        records::WorkflowSummary s;
        s.id = std::move(row.id);
        s.name = std::move(row.name);
        s.is_custom = row.is_custom;
        // The field stays unset for a workflow without a project, so a list for one project can
        // mix both kinds.
        if (row.project_id) s.project_id = row.project_id->to_string();
        out.push_back(std::move(s));
    }
    co_return json_ok(json::to_json(out));
}

asio::awaitable<http::Response> get_workflow(const deployment::Deployment& deployment, http::Request& request) {
    const auto id = read_path<std::string>(request);
    auto row = co_await Workflow::find_by_id(deployment.db().pool(), id);
    if (!row) throw db::RowNotFound();

    std::optional<utils::workflow::WorkflowDefinition> def;
    std::optional<std::string> failure;
    try {
        // The text is parsed anew on each request. The id and name answered below come from the
        // parsed definition, not from the row's own columns.
        def = utils::workflow::WorkflowParser::parse(row->content, row->id);
    } catch (const utils::workflow::WorkflowParseError& e) {
        failure = e.what();
    }
    // Past this check `def` is certain to hold a value, which the unchecked accesses below rely
    // on.
    if (failure) throw ApiError::conflict(*failure);

    records::WorkflowDetail detail;
    detail.id = std::move(def->id);
    detail.name = std::move(def->name);
    for (auto& step : def->steps) {
        records::WorkflowStepInfo info;
        info.name = std::move(step.name);
        info.instructions = std::move(step.instructions);
        detail.steps.push_back(std::move(info));
    }
    co_return json_ok(json::to_json(detail));
}

asio::awaitable<http::Response> sync_workflows(const deployment::Deployment& deployment, http::Request& request) {
    const auto query = read_query<records::WorkflowSyncQuery>(request);
    const auto project_id = project_id_of(query.project_id);
    auto& pool = deployment.db().pool();
    services::workflow::WorkflowSyncResult result;
    std::optional<std::string> failure;
    try {
        if (project_id) {
            result = co_await WorkflowSyncService::sync_for_project(pool, *project_id);
        } else {
            result = co_await WorkflowSyncService::sync_all(pool);
        }
    } catch (const WorkflowSyncError& e) {
        // Only the sync service's own error becomes a 409; a different exception passes through
        // unchanged.
        failure = e.what();
    }
    if (failure) throw ApiError::conflict(*failure);
    records::WorkflowSyncResult answer;
    answer.added = result.added;
    answer.updated = result.updated;
    answer.removed = result.removed;
    co_return json_ok(json::to_json(answer));
}

}  // namespace orvanta::server::routes
