/*
 * Serves the template routes and the container lookup as thin handlers over the database models. A
 * request under a template's id first passes a loader that puts the row on the request, and the
 * handlers take it from there with `loaded`. Create and update check their texts before anything
 * is written. Update and delete go back to the database by id, since the row can disappear after
 * the loader has read it, and then answer with `db::RowNotFound`. Handlers share no state beyond
 * the deployment, whose pool they use.
 */
#include "server/routes/task_templates.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/error.hpp"
#include "db/models/task_template.hpp"
#include "server/middleware/model_loaders.hpp"
#include "server/records/project_records.hpp"
#include "server/records/query_records.hpp"
#include "server/text_limits.hpp"

namespace orvanta::server::routes {
namespace {

namespace asio = boost::asio;
namespace json = utils::json;
namespace models = db::models;

namespace limits = server::text_limits;

// A template's title becomes a task's title (commit messages, branch names), its
// description the task's.
template <class Fields>
void check_template_texts(const Fields& t) {
    // Used for the create body and for the update body, whose title and template name are
    // optional; the shared member names are all it needs. On update it runs before the merge with
    // the stored row, so it looks at what the body carries.
    limits::require_text("title", t.title, limits::kTitleBytes);
    limits::require_text("description", t.description);
    limits::require_text("template_name", t.template_name, limits::kNameBytes);
}

asio::awaitable<http::Response> list_templates(const LocalDeploymentPtr& deployment, http::Request& request) {
    const auto q = read_query<records::TemplateListQuery>(request);
    std::vector<models::TaskTemplate> templates;
    // `global` has three states: true, false and absent. True together with a project is refused;
    // true alone lists the global templates; a project with false or absent lists that project's;
    // neither one lists everything.
    if (q.global == true && q.project_id) {
        throw db::DatabaseError("Cannot query both global and project-specific templates");
    }
    if (q.global == true) {
        // An empty project id selects the templates that belong to no project, which are the
        // global ones.
        templates = co_await models::TaskTemplate::find_by_project_id(pool_of(deployment), std::nullopt);
    } else if (q.project_id) {
        // Reached with `global` false or absent, so `global=false` beside a project changes
        // nothing.
        templates = co_await models::TaskTemplate::find_by_project_id(pool_of(deployment), q.project_id);
    } else if (!q.global) {
        // This tests that the parameter is absent, not that it is false. With `global=false` and
        // no project no branch runs and the list stays empty.
        templates = co_await models::TaskTemplate::find_all(pool_of(deployment));
    }
    // global=false without a project asks for neither kind: nothing.
    co_return json_ok(json::to_json(templates));
}

asio::awaitable<http::Response> create_template(const LocalDeploymentPtr& deployment, http::Request& request) {
    auto body = read_json_body<models::CreateTaskTemplate>(request);
    check_template_texts(body);
    auto created =
        co_await models::TaskTemplate::create(pool_of(deployment), std::move(body));
    co_return json_ok(json::to_json(created));
}

asio::awaitable<http::Response> get_template(http::Request& request) {
    co_return json_ok(json::to_json(loaded<models::TaskTemplate>(request)));
}

asio::awaitable<http::Response> update_template(const LocalDeploymentPtr& deployment, http::Request& request) {
    // Only the id is kept from the loaded row. The values to merge with are read again below,
    // after the body has been parsed, so they are more recent than the loader's.
    const auto id = loaded<models::TaskTemplate>(request).id;
    auto changes = read_json_body<records::UpdateTaskTemplate>(request);
    check_template_texts(changes);
    auto& pool = pool_of(deployment);
    auto current = co_await models::TaskTemplate::find_by_id(pool, id);
    if (!current) throw db::RowNotFound();
    // An absent or null key keeps the stored value; a description cannot be cleared here.
    std::optional<std::string> description = current->description;
    if (changes.description) description = changes.description;
    // The update takes a full set of values, so gaps are filled from the stored row: with title
    // "A" stored, a body of only `template_name` "B" writes title "A" and name "B".
    models::UpdateTaskTemplate data(changes.title.value_or(current->title), std::move(description),
                                    changes.template_name.value_or(current->template_name));
    auto updated = co_await models::TaskTemplate::update(pool, id, std::move(data));
    co_return json_ok(json::to_json(updated));
}

asio::awaitable<http::Response> delete_template(const LocalDeploymentPtr& deployment, http::Request& request) {
    const auto id = loaded<models::TaskTemplate>(request).id;
    const auto removed = co_await models::TaskTemplate::delete_(pool_of(deployment), id);
    // The loader found the row, so a count of zero means it was deleted in between; the second of
    // two crossing deletions is answered as not found.
    if (removed == 0) throw db::RowNotFound();
    co_return json_ok(nullptr);
}

asio::awaitable<http::Response> container_info(const LocalDeploymentPtr& deployment, http::Request& request) {
    auto query = read_query<records::ContainerInfoQuery>(request);
    std::string ref = std::move(query.ref);
    auto info = co_await models::Chat::resolve_container_ref(pool_of(deployment), std::move(ref));
    // A reference that resolves to nothing is answered as a missing row, not as success with null.
    if (!info) throw db::RowNotFound();
    co_return json_ok(json::to_json(*info));
}

}  // namespace

void mount_task_template_routes(http::Router& router, LocalDeploymentPtr deployment) {
    const auto with = bound_to(deployment);
    router.route("GET", "/api/templates", with(&list_templates));
    router.route("POST", "/api/templates", with(&create_template));
    // Mounted without `with` because this handler needs no deployment: it answers the row the
    // loader put on the request.
    router.route("GET", "/api/templates/{template_id}", get_template);
    router.route("PUT", "/api/templates/{template_id}", with(&update_template));
    router.route("DELETE", "/api/templates/{template_id}", with(&delete_template));
    // Only the pattern with an id gets the loader. The GET, PUT and DELETE handlers on it depend
    // on that, while listing and creating have no row to load.
    router.layer("/api/templates/{template_id}", middleware::load_task_template_middleware(deployment));
}

void mount_container_routes(http::Router& router, LocalDeploymentPtr deployment) {
    // No loader is mounted here, as the handler finds its row from the `ref` query parameter.
    router.route("GET", "/api/containers/info", bound_to(deployment)(&container_info));
}

}  // namespace orvanta::server::routes
