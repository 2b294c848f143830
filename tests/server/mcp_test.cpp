// The MCP endpoint through the real listener: the transport's status codes, the
// handshake and dispatch, the six tools over the real database, session expiry
// and bounds, deletion that stops the task's agent, the official TypeScript
// client, and a fake agent that reaches the endpoint from its run.

#include <cstdlib>

#include "db/models/execution_process.hpp"
#include "server/mcp/mcp_service.hpp"
#include "server/mcp_client.hpp"
#include "server/routes/mcp.hpp"

#include "support/fake_claude.hpp"

namespace orvanta::testing {
namespace {

using namespace std::chrono_literals;

// The helpers bind the shared MCP client functions to the fixture's own listener on `port_`.
// `post` and `open_session` can also aim at another port, but `request` and `tool` talk to `port_`
// only, so a test that mounts a second router has to build its later requests itself.
class McpTest : public RouteFixture {
protected:
    // Port 0 means the fixture's listener: a default argument cannot name the member `port_`, so
    // the choice is made in the body. The handshake test leaves `session` empty because it has no
    // session yet.
    HttpReply post(const Json& message, const std::string& session = {}, std::uint16_t port = 0) {
        return mcp_post(port != 0 ? port : port_, message, session);
    }
    std::string open_session(std::uint16_t port = 0) { return open_mcp_session(port != 0 ? port : port_); }
    Json request(const std::string& session, const std::string& method, Json params = Json::object()) {
        return mcp_request(port_, session, method, std::move(params));
    }
    // The pair holds the tool's own document first and its error flag second. A refusal at the
    // JSON-RPC level has no such document, so tests of those go through `request` and read
    // `error`.
    std::pair<Json, bool> tool(const std::string& session, const std::string& name, Json arguments) {
        return mcp_tool(port_, session, name, std::move(arguments));
    }

    /// A second router with only the MCP endpoint, mounted with `options`.
    std::uint16_t serve_mcp_with(server::mcp::McpOptions options) {
        // Each call builds a new router and returns the port it is served on. `options` is taken
        // by value, so a caller may change its copy afterwards and mount again without touching
        // the first endpoint.
        auto router = std::make_shared<server::http::Router>();
        server::routes::mount_mcp_routes(*router, server::routes::make_route_context(deployment_), options);
        return serve_on_loopback(loop_.executor(), router);
    }
};

// The order matters: the table needs `live` open for its last two rows and the notification checks
// use it too, so the DELETE that ends the session comes at the end.
TEST_F(McpTest, TransportAnswersItsStatusCodesAndTexts) {
    const std::string live = open_session();
    // A valid initialize body, so the 406 and 415 rows that send it can be refused for their
    // headers alone.
    const Json init = rpc(1, "initialize");
    struct Case {
        std::string method, headers, body;
        int status;
        std::string text;
    };
    const std::string json_only = "Accept: application/json\r\nContent-Type: application/json\r\n";
    // A POST without a session may only be an initialize, hence 422 for tools/list, while an id
    // the server does not know gives 401. GET and DELETE need a session, so its absence is a 401
    // there. In the last row the id of a live session is followed by two non-ASCII bytes: the
    // answer is the 422 of a missing header and not the 401 of an unknown session.
    const std::vector<Case> cases = {
        {"PUT", kMcpHeaders, "{}", 405, "Method Not Allowed"},
        {"POST", json_only, init.dump(), 406,
         "Not Acceptable: Client must accept both application/json and text/event-stream"},
        {"GET", "Accept: application/json\r\n", "", 406, "Not Acceptable: Client must accept text/event-stream"},
        {"POST", "Accept: application/json, text/event-stream\r\nContent-Type: text/plain\r\n", init.dump(), 415,
         "Unsupported Media Type: Content-Type must be application/json"},
        {"POST", kMcpHeaders, rpc(1, "tools/list").dump(), 422, "Unexpected message, expect initialize request"},
        {"POST", std::string(kMcpHeaders) + "Mcp-Session-Id: nope\r\n", rpc(2, "ping").dump(), 401,
         "Unauthorized: Session not found"},
        {"GET", "Accept: text/event-stream\r\n", "", 401, "Unauthorized: Session ID is required"},
        {"GET", "Accept: text/event-stream\r\nMcp-Session-Id: nope\r\n", "", 401, "Unauthorized: Session not found"},
        {"DELETE", "", "", 401, "Unauthorized: Session ID is required"},
        {"POST", std::string(kMcpHeaders) + "Mcp-Session-Id: " + live + "\r\n", Json::array({rpc(2, "ping")}).dump(),
         501, "Batch requests are not supported yet"},
        // A value with anything but visible ASCII counts as no header at all.
        {"POST", std::string(kMcpHeaders) + "Mcp-Session-Id: " + live + "\xc3\xa9\r\n", rpc(2, "ping").dump(), 422,
         "Unexpected message, expect initialize request"},
    };
    for (const auto& c : cases) {
        auto reply = http_request(port_, c.method, "/mcp", c.body, c.headers);
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.headers;
        EXPECT_EQ(reply.body, c.text) << c.method << " " << c.headers;
        // Only the refusal of an unsupported method must also name the methods that are supported.
        if (c.status == 405) {
            EXPECT_EQ(header_value(reply.head, "Allow"), "GET, POST, DELETE");
        }
    }
    // The JSON stops after a colon, while the headers are the accepted ones. The 415 therefore
    // comes from reading the body, not from the content type, and only the text tells the two
    // apart.
    auto garbage = http_request(port_, "POST", "/mcp", "{\"jsonrpc\":", kMcpHeaders);
    EXPECT_EQ(garbage.status, 415);
    // `rfind` with position 0 looks at the very start only, so a result of 0 means "starts with".
    // What follows the prefix is the parser's detail and is left open.
    EXPECT_EQ(garbage.body.rfind("fail to deserialize request body ", 0), 0u) << garbage.body;

    // A client's notification and response are taken without an answer.
    EXPECT_EQ(post(Json{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}}, live).status, 202);
    // The id 9 answers no request that this test received, and the response is still accepted.
    EXPECT_EQ(post(Json{{"jsonrpc", "2.0"}, {"id", 9}, {"result", Json::object()}}, live).status, 202);

    // The session header is enough to close a session; no Accept or Content-Type is sent.
    auto closed = http_request(port_, "DELETE", "/mcp", "", "Mcp-Session-Id: " + live + "\r\n");
    EXPECT_EQ(closed.status, 202);
    EXPECT_TRUE(closed.body.empty());
    // A closed session is answered with the same status and text as an id that was never issued.
    auto after = post(rpc(3, "ping"), live);
    EXPECT_EQ(after.status, 401);
    EXPECT_EQ(after.body, "Unauthorized: Session not found");
}

TEST_F(McpTest, ForeignOriginIsRefusedOnEveryMethod) {
    // The GET and DELETE carry no session id and would be a 401 without the Origin header, and the
    // initialize would succeed. A 403 on all three shows that the origin is judged before the rest
    // of the request.
    for (const std::string method : {"GET", "POST", "DELETE"}) {
        auto reply = http_request(port_, method, "/mcp", method == "POST" ? rpc(1, "initialize").dump() : "",
                                  std::string(kMcpHeaders) + "Origin: http://evil.example\r\n");
        EXPECT_EQ(reply.status, 403) << method;
    }
    // The same initialize passes when the origin names the listener's own host and port.
    auto own = http_request(port_, "POST", "/mcp", rpc(1, "initialize").dump(),
                            std::string(kMcpHeaders) + "Origin: http://127.0.0.1:" + std::to_string(port_) + "\r\n");
    EXPECT_EQ(own.status, 200);
}

TEST_F(McpTest, HandshakeNegotiatesTheVersionAndDescribesTheServer) {
    // Pairs of the version asked for and the version answered. 2024-11-05 and 2025-03-26 come back
    // as asked, while the later 2025-06-18 is answered with 2025-03-26. No round sends a session
    // id, so each is a handshake of its own.
    for (const auto& [asked, answered] : std::vector<std::pair<std::string, std::string>>{
             {"2024-11-05", "2024-11-05"}, {"2025-06-18", "2025-03-26"}, {"2025-03-26", "2025-03-26"}}) {
        auto reply = post(rpc(1, "initialize", {{"protocolVersion", asked}}));
        ASSERT_EQ(reply.status, 200) << reply.body;
        // The reply body wraps the JSON-RPC message as an event; `event_data` takes the message
        // out before `result` is read.
        const Json result = event_data(reply.body)["result"];
        EXPECT_EQ(result["protocolVersion"], answered) << asked;
        EXPECT_EQ(result["serverInfo"], (Json{{"name", "orvanta"}, {"version", "1.0.0"}}));
        // The compact text is compared whole, so a further capability, or a setting inside
        // `tools`, would fail here.
        EXPECT_EQ(result["capabilities"].dump(), R"({"tools":{}})");
        const std::string instructions = result["instructions"];
        // This is the length in bytes. Any edit to the instructions changes it, and the official
        // client's test below expects the same number.
        EXPECT_EQ(instructions.size(), 531u);
        EXPECT_NE(instructions.find("tasks in a project`."), std::string::npos);
    }

    // A request before the initialized notification ends the session's start.
    auto reply = post(rpc(1, "initialize", {{"protocolVersion", "2025-03-26"}}));
    // The id of a new session travels in a header of the initialize reply, not in its JSON.
    const std::string early = header_value(reply.head, "Mcp-Session-Id");
    // The first 401 alone could mean that just this request was refused. The notification that
    // would normally complete the handshake then gets a 401 as well, which shows that the session
    // itself is gone.
    EXPECT_EQ(post(rpc(2, "tools/list"), early).status, 401);
    EXPECT_EQ(post(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, early).status, 401);
}

TEST_F(McpTest, DispatchListsToolsWithTheirSchemasAndRefusesWhatItDoesNotOffer) {
    const std::string s = open_session();
    const Json tools = request(s, "tools/list")["result"]["tools"];
    ASSERT_EQ(tools.size(), 6u);
    // Keyed by name because the order in which the tools are listed is not part of the check.
    std::map<std::string, Json> by_name;
    for (const auto& t : tools) {
        EXPECT_EQ(t.size(), 3u) << t.dump();  // name, description, inputSchema only
        by_name[t["name"]] = t;
    }
    EXPECT_EQ(by_name["delete_task"]["description"],
              "Delete a task/ticket from a project. `project_id` and `task_id` are required!");
    // The raw strings need the delimiter J because the schema contains `)"` after "default: 50",
    // which would end a plain raw string. The adjacent pieces join into one line. Comparing
    // against `dump()` makes the order of the keys count, and here it is not alphabetical.
    const std::string list_tasks_schema =
        R"J({"type":"object","properties":{"project_id":{"type":"string","description":"The ID of the project )J"
        R"J(to list tasks from"},"status":{"type":"string","description":"Optional status filter: 'todo', )J"
        R"J('inprogress', 'inreview', 'done', 'cancelled'","nullable":true},"limit":{"type":"integer",)J"
        R"J("format":"int32","description":"Maximum number of tasks to return (default: 50)","nullable":true}},)J"
        R"J("required":["project_id"],"title":"ListTasksRequest","$schema":"http://json-schema.org/draft-07/)J"
        R"J(schema#"})J";
    EXPECT_EQ(by_name["list_tasks"]["inputSchema"].dump(), list_tasks_schema);
    EXPECT_EQ(by_name["create_task"]["inputSchema"]["required"], (Json{"project_id", "title", "workflow_id"}));
    // A tool without arguments still publishes a schema, with a title and a description but no
    // `properties`.
    const Json empty = by_name["list_projects"]["inputSchema"];
    EXPECT_EQ(empty["title"], "EmptyObject");
    EXPECT_FALSE(empty.contains("properties"));
    EXPECT_EQ(empty["description"],
              "This is commonly used for representing empty objects in MCP messages.\n\nwithout returning any specific "
              "data.");

    struct Case {
        std::string method;
        Json params;
        int code;
        std::string message_prefix;
    };
    // An unknown method is -32601 with its own name as the message; a known method with a bad tool
    // name or bad arguments is -32602. Tool names are case-sensitive, the string "10" is not
    // converted to a number, and 2.5 is not rounded. The project id "x" is no UUID, yet the
    // complaint is about `limit`: arguments are deserialized before a tool looks at their values.
    // A call without `arguments` fails on the first missing field.
    const std::vector<Case> refusals = {
        {"prompts/get", Json::object(), -32601, "prompts/get"},
        {"resources/read", Json::object(), -32601, "resources/read"},
        {"tools/call", {{"name", "List_Projects"}}, -32602, "tool not found"},
        {"tools/call", {{"name", "list_tasks"}, {"arguments", {{"project_id", "x"}, {"limit", "10"}}}}, -32602,
         "failed to deserialize parameters: "},
        {"tools/call", {{"name", "list_tasks"}, {"arguments", {{"project_id", "x"}, {"limit", 2.5}}}}, -32602,
         "failed to deserialize parameters: "},
        {"tools/call", {{"name", "update_task"}}, -32602, "failed to deserialize parameters: missing field `project_id`"},
        {"tools/call", {{"name", "create_task"}, {"arguments", {{"project_id", "x"}, {"title", "t"}}}}, -32602,
         "failed to deserialize parameters: missing field `workflow_id`"},
    };
    for (const auto& c : refusals) {
        const Json answer = request(s, c.method, c.params);
        ASSERT_TRUE(answer.contains("error")) << answer.dump();
        EXPECT_EQ(answer["error"]["code"], c.code) << c.params.dump();
        EXPECT_EQ(answer["error"]["message"].get<std::string>().rfind(c.message_prefix, 0), 0u) << answer.dump();
        EXPECT_FALSE(answer["error"].contains("data"));
    }
    // Listing resources is answered with an empty list, although reading one is refused above as
    // an unknown method.
    EXPECT_EQ(request(s, "resources/list")["result"].dump(), R"({"resources":[]})");
    EXPECT_EQ(request(s, "ping")["result"].dump(), "{}");
    // An argument the tool does not know is ignored: the document equals that of a call with none.
    EXPECT_EQ(tool(s, "list_projects", {{"x", 1}}).first, tool(s, "list_projects", Json::object()).first);
}

// A lone surrogate escape is no text: the body does not read, wherever it
// stands, and is never read as something else.
TEST_F(McpTest, LoneSurrogateAnywhereIsABodyThatDoesNotRead) {
    const auto project = make_project();
    const std::string s = open_session();
    // Written by hand: a JSON library would not write a lone surrogate.
    const auto create_body = [&](const std::string& id, const std::string& title) {
        return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":"create_task",)"
               R"("arguments":{"project_id":")" + project.id.to_string() + R"(","title":")" + title +
               R"(","workflow_id":"two-steps"}}})";
    };
    const std::string in_session = std::string(kMcpHeaders) + "Mcp-Session-Id: " + s + "\r\n";
    const struct {
        std::string body;
        std::string headers;
    } refused[] = {
        {R"({"jsonrpc":"2.0","id":"a\ud800","method":"initialize","params":{"protocolVersion":"2025-03-26"}})",
         kMcpHeaders},
        {R"({"jsonrpc":"2.0","id":"a\ud800","method":"tools/list","params":{}})", kMcpHeaders},
        {R"({"jsonrpc":"2.0","id":"a\ud800","method":"tools/list","params":{}})", in_session},
        {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"list_projects\udc00"}})", in_session},
        {create_body("9", R"(x\ud800)"), in_session},
        {create_body("9", R"(\udc00x)"), in_session},
        {create_body("9", R"(\\\ud800)"), in_session},
        {create_body("9", R"(\ud800\u0041)"), in_session},
    };
    // Counts the project's tasks through the endpoint itself. Equal counts before and after the
    // loop show that no refused create_task left a row behind.
    const auto listed = [&] { return tool(s, "list_tasks", {{"project_id", project.id.to_string()}}).first["tasks"].size(); };
    const auto tasks_before = listed();
    for (const auto& c : refused) {
        const auto reply = http_request(port_, "POST", "/mcp", c.body, c.headers);
        EXPECT_EQ(reply.status, 415) << c.body << "\n" << reply.body;
        EXPECT_EQ(reply.body.rfind("fail to deserialize request body ", 0), 0u) << reply.body;
        EXPECT_NE(reply.body.find("surrogate"), std::string::npos) << reply.body;
        // Matters most for the initialize row: no id in the reply means that the unreadable
        // request opened no session.
        EXPECT_EQ(header_value(reply.head, "Mcp-Session-Id"), "") << c.body;
    }
    EXPECT_EQ(listed(), tasks_before);

    // A pair of surrogates is one character, an escaped backslash before "u" no
    // escape, and a noncharacter is text like any other.
    for (const char* fine : {R"(\ud83d\ude00)", R"(\\ud800)", R"(\ufdd0)", "\xEF\xB7\x90"}) {
        const auto reply = http_request(port_, "POST", "/mcp", create_body("9", fine), in_session);
        EXPECT_EQ(reply.status, 200) << reply.body;
        const Json answer = event_data(reply.body);
        ASSERT_TRUE(answer.contains("result")) << fine << " " << answer.dump();
        EXPECT_FALSE(answer["result"]["isError"].get<bool>()) << answer.dump();
    }
}

// One task is carried through the whole test: created, listed, updated, read, named in calls that
// must fail, and deleted at the end. The failing calls depend on it still being there.
TEST_F(McpTest, ToolsCreateReadUpdateAndDeleteTasksWithTheirErrorObjects) {
    const auto project = make_project();
    const std::string pid = project.id.to_string();
    const std::string s = open_session();
    const std::string other = open_session();

    // An empty title is accepted, whereas a blank `workflow_id` is refused in the table below.
    auto [created, created_error] = tool(s, "create_task",
                                         {{"project_id", pid}, {"title", ""}, {"workflow_id", "two-steps"}});
    ASSERT_FALSE(created_error) << created.dump();
    const std::string tid = created["task_id"];
    EXPECT_EQ(created.dump(), Json({{"success", true}, {"task_id", tid}, {"message", "Task created successfully"}}).dump());

    // The other session sees it: both go to the same database.
    auto [listed, listed_error] = tool(other, "list_tasks", {{"project_id", pid}, {"limit", 0}});
    ASSERT_FALSE(listed_error);
    EXPECT_EQ(listed["count"], 1);
    // The limit of 0 is raised to 1, which is why the task is still returned, and a filter that
    // was not given is reported as null.
    EXPECT_EQ(listed["applied_filters"].dump(), R"({"status":null,"limit":1})");
    EXPECT_EQ(listed["tasks"][0]["status"], "todo");
    EXPECT_EQ(listed["tasks"][0]["has_in_progress_chat"], false);
    // Date and time up to the seconds take 19 characters, as in "2025-03-26T10:20:30". The offset
    // is searched for in what follows, so a fraction of a second may stand in between. A shorter
    // text would make `substr` throw.
    EXPECT_EQ(listed["tasks"][0]["created_at"].get<std::string>().substr(19).find("+00:00") != std::string::npos,
              true);

    auto [updated, updated_error] =
        tool(s, "update_task", {{"project_id", pid}, {"task_id", tid}, {"status", "In-Progress"}, {"title", "T"}});
    ASSERT_FALSE(updated_error) << updated.dump();
    // The input was "In-Progress", so case is ignored and the hyphen accepted. The reply uses the
    // hyphen too, unlike the 'inprogress' that the schema and the error texts show.
    EXPECT_EQ(updated["task"]["status"], "in-progress");
    EXPECT_EQ(updated["task"]["has_merged_chat"], nullptr);
    // Reads the row itself, so that the check does not rest on the tool's own reply.
    EXPECT_EQ(loop_.run(models::Task::find_by_id(pool(), uuid_of(tid)))->status, models::TaskStatus::InProgress);
    // No dot means that `updated_at` is given in whole seconds.
    const std::string updated_at = updated["task"]["updated_at"];
    EXPECT_EQ(updated_at.find('.'), std::string::npos) << updated_at;

    auto [got, got_error] = tool(s, "get_task", {{"project_id", pid}, {"task_id", tid}});
    EXPECT_FALSE(got_error);
    EXPECT_EQ(got["task"]["title"], "T");
    EXPECT_EQ(got["project_name"], "demo");

    // A well-formed id with no row behind it, which separates "not found" from "invalid format".
    const std::string stranger = Uuid::new_v4().to_string();
    struct Case {
        std::string name;
        Json arguments;
        std::string expected;  // the whole error document, compact
    };
    // Several rows break two rules at once to fix the order of the checks. A bad status is
    // reported before an unknown project or task, a blank `workflow_id` before a malformed project
    // id, and an unknown project before an unknown workflow. U+00A0 and U+3000 count as blank, yet
    // " two-steps" is looked up with its space and not found. The NUL strings pass their length 3,
    // since a plain literal would end at the NUL.
    const std::vector<Case> errors = {
        {"list_tasks", {{"project_id", "NOT-A-UUID"}},
         R"({"success":false,"error":"Invalid project ID format. Must be a valid UUID.","project_id":"NOT-A-UUID"})"},
        {"list_tasks", {{"project_id", stranger}, {"status", "started"}},
         R"({"success":false,"error":"Invalid status filter. Valid values: 'todo', 'inprogress', 'inreview', 'done', )"
         R"('cancelled'","provided_status":"started"})"},
        {"list_tasks", {{"project_id", stranger}},
         R"({"success":false,"error":"Project not found","project_id":")" + stranger + R"("})"},
        {"get_task", {{"project_id", "x"}, {"task_id", "y"}},
         R"({"success":false,"error":"Invalid project ID format"})"},
        {"get_task", {{"project_id", stranger}, {"task_id", tid}},
         R"({"success":false,"error":"Task or project not found"})"},
        {"create_task", {{"project_id", "bad"}, {"title", "t"}, {"workflow_id", "  "}},
         R"({"success":false,"error":"workflow_id is required and cannot be empty. Use 'default-spec-and-build' as )"
         R"(the default workflow."})"},
        {"create_task", {{"project_id", pid}, {"title", std::string("a\0b", 3)}, {"workflow_id", "two-steps"}},
         R"({"success":false,"error":"title must not contain a NUL character"})"},
        {"update_task", {{"project_id", pid}, {"task_id", tid}, {"description", std::string("a\0b", 3)}},
         R"({"success":false,"error":"description must not contain a NUL character"})"},
        {"create_task", {{"project_id", "bad"}, {"title", "t"}, {"workflow_id", "\u00a0\u3000"}},
         R"({"success":false,"error":"workflow_id is required and cannot be empty. Use 'default-spec-and-build' as )"
         R"(the default workflow."})"},
        {"create_task", {{"project_id", stranger}, {"title", "t"}, {"workflow_id", "nope"}},
         R"({"success":false,"error":"Project not found","project_id":")" + stranger + R"("})"},
        {"create_task", {{"project_id", pid}, {"title", "t"}, {"workflow_id", " two-steps"}},
         R"({"success":false,"error":"Workflow ' two-steps' not found. Available workflow IDs can be retrieved by )"
         R"(querying the workflows table.","workflow_id":" two-steps"})"},
        {"update_task", {{"project_id", pid}, {"task_id", stranger}, {"status", "started"}},
         R"({"success":false,"error":"Invalid status. Valid values: 'todo', 'inprogress', 'inreview', 'done', )"
         R"('cancelled'","provided_status":"started"})"},
        {"update_task", {{"project_id", stranger}, {"task_id", tid}},
         R"({"success":false,"error":"Task not found in the specified project","task_id":")" + tid +
             R"(","project_id":")" + stranger + R"("})"},
        {"delete_task", {{"project_id", stranger}, {"task_id", tid}},
         R"({"success":false,"error":"Task not found in the specified project"})"},
    };
    // None of these calls may change the task. If the delete_task with the wrong project removed
    // it, the real deletion after the loop would fail.
    for (const auto& c : errors) {
        auto [document, is_error] = tool(s, c.name, c.arguments);
        EXPECT_TRUE(is_error) << c.name << " " << c.arguments.dump();
        // Comparing the compact text pins the order of the keys and rules out extra ones:
        // list_tasks repeats the project id in its error, get_task does not.
        EXPECT_EQ(document.dump(), c.expected) << c.name << " " << c.arguments.dump();
    }

    // The braces are accepted as another spelling of the same UUID, and the reply returns the id
    // as the caller wrote it, not in its normal form.
    const std::string braced = "{" + tid + "}";
    auto [deleted, deleted_error] = tool(s, "delete_task", {{"project_id", pid}, {"task_id", braced}});
    EXPECT_FALSE(deleted_error) << deleted.dump();
    EXPECT_EQ(deleted["deleted_task_id"], braced);
    EXPECT_FALSE(loop_.run(models::Task::find_by_id(pool(), uuid_of(tid))));
    // Deleting twice is an error and not a silent success, with the same text as for a task of
    // another project.
    auto [again, again_error] = tool(s, "delete_task", {{"project_id", pid}, {"task_id", tid}});
    EXPECT_TRUE(again_error);
    EXPECT_EQ(again["error"], "Task not found in the specified project");
}

TEST_F(McpTest, ResultsThatCannotBeWrittenAreFailures) {
    // The rows go in through the models because a JSON request body has to be UTF-8 and could not
    // carry these bytes. Neither 0xFF nor 0xFE occurs in valid UTF-8.
    models::CreateProject data;
    data.name = "broken";
    data.icon = "x";
    data.git_repo_path = std::string("/tmp/not-utf8-\xff");
    const auto project = loop_.run(models::Project::create(pool(), std::move(data), Uuid::new_v4()));
    models::CreateTask task;
    task.project_id = project.id;
    task.title = "not utf-8 \xfe";
    loop_.run(models::Task::create(pool(), std::move(task), Uuid::new_v4()));

    const std::string s = open_session();
    // The project list fails on the repository path and the task list on the title. In both cases
    // the single bad row fails the whole call rather than being left out.
    const std::vector<std::pair<Json, std::string>> cases = {
        {{{"name", "list_projects"}}, "Failed to serialize projects"},
        {{{"name", "list_tasks"}, {"arguments", {{"project_id", project.id.to_string()}}}}, "Failed to serialize tasks"},
    };
    for (const auto& [params, text] : cases) {
        // `request` is used instead of `tool` because the text here is a plain sentence, not a
        // JSON document. The failure is still a tool result with `isError` set, not a JSON-RPC
        // error.
        const Json answer = request(s, "tools/call", params);
        EXPECT_EQ(answer["result"]["content"][0]["text"], text);
        EXPECT_EQ(answer["result"]["isError"], true) << text;
    }
}

TEST_F(McpTest, DeletingATaskStopsItsAgentAndRemovesItsWorktree) {
    auto project = registered_project();
    const Json task = created_task(project);
    const std::string tid = task["id"];
    ASSERT_EQ(call("POST", "/api/tasks/" + tid + "/start", "{}").status, 200);
    // The agent starts after the reply to /start, so the test waits for its pids. It must stop
    // here if none appear, because `front()` on an empty list is undefined.
    ASSERT_TRUE(wait_until([&] { return !agent_pids().empty(); }, 30s));
    // Both the agent and its helper process are remembered, since stopping only the agent could
    // leave the helper running.
    const auto [agent, helper] = agent_pids().front();
    const auto worktree = all_worktrees_.front();
    ASSERT_TRUE(std::filesystem::exists(worktree));

    const std::string s = open_session();
    auto [deleted, is_error] = tool(s, "delete_task", {{"project_id", project.id.to_string()}, {"task_id", tid}});
    EXPECT_FALSE(is_error) << deleted.dump();
    // The end of the processes is polled for up to 10 seconds, as it may become visible a little
    // after the reply. The worktree and the database are looked at only after this wait.
    EXPECT_TRUE(wait_until([&] { return !process_alive(agent) && !process_alive(helper); }, 10s));
    EXPECT_FALSE(std::filesystem::exists(worktree));
    // No execution may still be recorded as running, or the database would disagree with the
    // processes that have ended.
    EXPECT_TRUE(loop_.run(models::ExecutionProcess::find_running(pool())).empty());
    EXPECT_FALSE(loop_.run(models::Task::find_by_id(pool(), uuid_of(tid))));
}

TEST_F(McpTest, IdleSessionsExpireAndTheirNumberIsBounded) {
    server::mcp::McpOptions options;
    options.idle_timeout = 400ms;
    options.max_sessions = 2;
    const auto port = serve_mcp_with(options);
    // Sends the request by hand because `request` would go to the fixture's listener, where this
    // session does not exist.
    auto ping = [&](const std::string& session) {
        return http_request(port, "POST", "/mcp", rpc(5, "ping").dump(),
                            std::string(kMcpHeaders) + "Mcp-Session-Id: " + session + "\r\n");
    };

    const std::string idle = open_session(port);
    // Its last use was before open_session returned: once the time-out has run from
    // here, the session is past it.
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + options.idle_timeout + 1ms);
    // This is the first ping on the session. An earlier one would have counted as a use and moved
    // the expiry.
    auto expired = ping(idle);
    EXPECT_EQ(expired.status, 401);
    EXPECT_EQ(expired.body, "Unauthorized: Session not found");

    // An hour keeps expiry out of the second half, so a session can only disappear because of the
    // limit, which is still 2.
    options.idle_timeout = 1h;
    const auto bounded = serve_mcp_with(options);
    // With room for two, `first` and `second` fill the endpoint. Opening `third` is not refused;
    // it pushes out `first`, which has gone unused the longest.
    const std::string first = open_session(bounded);
    const std::string second = open_session(bounded);
    const std::string third = open_session(bounded);
    auto ping_on = [&](const std::string& session) {
        return http_request(bounded, "POST", "/mcp", rpc(5, "ping").dump(),
                            std::string(kMcpHeaders) + "Mcp-Session-Id: " + session + "\r\n")
            .status;
    };
    EXPECT_EQ(ping_on(first), 401);  // the least recently used made room
    EXPECT_EQ(ping_on(second), 200);
    EXPECT_EQ(ping_on(third), 200);
}

// ---- the official client ----

const std::filesystem::path kSdkModules =
    std::filesystem::path(ORVANTA_SOURCE_DIR) / ".cache" / "npm" / "mcp-sdk" / "node_modules";

// Mode "create" lists the tools and creates a task; any other word updates the given task and then
// deletes it. The result is printed as one JSON object at the very end, and an error goes to
// stderr with exit code 1, so a failed run leaves nothing on stdout. The async wrapper is needed
// because CommonJS has no top-level await.
constexpr const char* kSdkScript = R"JS(
const { Client } = require("@modelcontextprotocol/sdk/client/index.js");
const { StreamableHTTPClientTransport } = require("@modelcontextprotocol/sdk/client/streamableHttp.js");
const [url, mode, projectId, taskId] = process.argv.slice(2);
(async () => {
  const client = new Client({ name: "orvanta-test", version: "1.0.0" });
  const transport = new StreamableHTTPClientTransport(new URL(url));
  await client.connect(transport);
  const doc = (r) => ({ error: r.isError === true, body: JSON.parse(r.content[0].text) });
  const out = { server: client.getServerVersion(), instructions: client.getInstructions() };
  if (mode === "create") {
    out.tools = (await client.listTools()).tools;
    out.created = doc(await client.callTool({ name: "create_task",
      arguments: { project_id: projectId, title: "From the SDK", workflow_id: "two-steps" } }));
  } else {
    out.updated = doc(await client.callTool({ name: "update_task",
      arguments: { project_id: projectId, task_id: taskId, status: "done", description: "finished" } }));
    out.deleted = doc(await client.callTool({ name: "delete_task",
      arguments: { project_id: projectId, task_id: taskId } }));
  }
  await transport.terminateSession();
  await client.close();
  process.stdout.write(JSON.stringify(out));
})().catch((e) => { console.error(e); process.exit(1); });
)JS";

// The script runs twice, each time as a new process with its own session. The task created by the
// first run has to outlive that session for the second to change and delete it.
TEST_F(McpTest, OfficialClientManagesATask) {
    // The SDK is an optional install, so its absence skips the test instead of failing it.
    if (!std::filesystem::exists(kSdkModules / "@modelcontextprotocol" / "sdk" / "package.json")) {
        GTEST_SKIP() << "@modelcontextprotocol/sdk is not installed in " << kSdkModules << " (scripts/setup)";
    }
    // The .cjs ending makes Node treat the script as CommonJS, which its `require` calls need.
    const auto script = env_.root() / "client.cjs";
    write_file(script, kSdkScript);
    const auto project = make_project();
    const std::string pid = project.id.to_string();
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/mcp";
    auto run = [&](const std::string& args) {
        // The script lies outside the SDK's directory, so NODE_PATH tells `require` where to look.
        // Parsing without exceptions turns empty or broken output into a discarded value, which
        // the callers assert on.
        const std::string out = sh("NODE_PATH=" + kSdkModules.string() + " node " + script.string() + " " + args);
        return Json::parse(out, nullptr, false);
    };

    const Json first = run(url + " create " + pid);
    ASSERT_FALSE(first.is_discarded());
    EXPECT_EQ(first["server"], (Json{{"name", "orvanta"}, {"version", "1.0.0"}}));
    EXPECT_EQ(first["instructions"].get<std::string>().size(), 531u);
    ASSERT_EQ(first["tools"].size(), 6u);
    for (const auto& t : first["tools"]) {
        // The expected descriptions and schemas come from the server's own table, so they need no
        // copy here. `entry` is used only while `server` is alive.
        const server::mcp::TaskServer server(deployment_->db().shared_pool());
        const auto* entry = server.find(t["name"].get<std::string>());
        ASSERT_NE(entry, nullptr) << t.dump();
        EXPECT_EQ(t["description"], entry->description);
        EXPECT_EQ(t["inputSchema"], *entry->input_schema) << t["name"];
    }
    ASSERT_EQ(first["created"]["error"], false) << first.dump();
    const std::string tid = first["created"]["body"]["task_id"];

    // The task made over MCP must also appear in the REST listing and, below, as a row of the
    // right project with the default status.
    const Json listed = body_of(call("GET", "/api/tasks?project_id=" + pid))["data"];
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["id"], tid);
    EXPECT_EQ(listed[0]["title"], "From the SDK");
    const auto row = loop_.run(models::Task::find_by_id(pool(), uuid_of(tid)));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->project_id, project.id);
    EXPECT_EQ(row->status, models::TaskStatus::Todo);

    // "change" is simply a word other than "create"; the task id from the first run is passed
    // along.
    const Json second = run(url + " change " + pid + " " + tid);
    ASSERT_FALSE(second.is_discarded());
    EXPECT_EQ(second["updated"]["error"], false) << second.dump();
    EXPECT_EQ(second["updated"]["body"]["task"]["status"], "done");
    EXPECT_EQ(second["updated"]["body"]["task"]["description"], "finished");
    EXPECT_EQ(second["deleted"]["body"]["deleted_task_id"], tid);
    EXPECT_FALSE(loop_.run(models::Task::find_by_id(pool(), uuid_of(tid))));
    EXPECT_TRUE(body_of(call("GET", "/api/tasks?project_id=" + pid))["data"].empty());
}

// ---- an agent's run reaches the endpoint ----

// A fake agent that, like a real one, learns the endpoint the executor injects
// (http://127.0.0.1:<port of the port file>/mcp) and calls list_projects; the
// tool's answer goes into "$PWD/.mcp-answer".
const std::string kMcpCallingClaude = testing::claude_script(R"SH(
url="http://127.0.0.1:$(cat "$TMPDIR/orvanta/orvanta.port")/mcp"
h=(-s -H 'Accept: application/json, text/event-stream' -H 'Content-Type: application/json')
sid=$(curl "${h[@]}" -D - -o /dev/null "$url" \
  -d '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"fake","version":"1"}}}' \
  | tr -d '\r' | sed -n 's/^[Mm]cp-[Ss]ession-[Ii]d: //p')
curl "${h[@]}" -H "Mcp-Session-Id: $sid" "$url" -d '{"jsonrpc":"2.0","method":"notifications/initialized"}'
curl "${h[@]}" -H "Mcp-Session-Id: $sid" "$url" \
  -d '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_projects","arguments":{}}}' > .mcp-answer
printf '{"type":"system","subtype":"init","session_id":"s1","cwd":"%s","tools":[],"model":"fake"}\n' "$PWD"
printf '{"type":"result","subtype":"success","is_error":false,"duration_ms":5,"num_turns":1,"result":"done","session_id":"s1"}\n'
)SH");

TEST_F(McpTest, AnAgentRunCallsAToolAndSeesTheResult) {
    // The script has to be in place before the task is started, because that is when the agent is
    // launched.
    write_script(scripts_ / "fake-claude", kMcpCallingClaude);
    // The script builds its URL from the port file, so the file must hold this listener's port
    // before the run begins.
    utils::port_file::write_port_file_sync(port_);
    auto project = registered_project();
    const Json task = created_task(project);
    ASSERT_EQ(call("POST", "/api/tasks/" + task["id"].get<std::string>() + "/start", "{}").status, 200);
    // The script writes to its working directory, which is the worktree of the run.
    const auto answer_file = all_worktrees_.front() / ".mcp-answer";
    // The shell creates the file, still empty, before curl writes to it. Its existence alone is
    // therefore not enough, and the wait also asks for content.
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(answer_file) && !read_file(answer_file).empty(); },
                           30s));
    // curl saved the reply as it came, so the event has to be unwrapped as for a direct call.
    const Json answer = event_data(read_file(answer_file));
    ASSERT_TRUE(answer.contains("result")) << read_file(answer_file);
    EXPECT_EQ(answer["result"]["isError"], false);
    // The tool's document is JSON inside a JSON string and needs a second parse.
    const Json document = Json::parse(answer["result"]["content"][0]["text"].get<std::string>());
    EXPECT_EQ(document["count"], 1);
    EXPECT_EQ(document["projects"][0]["id"], project.id.to_string());
}

}  // namespace
}  // namespace orvanta::testing
