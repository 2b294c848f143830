/*
 * Checks the project, task template, search and directory records in both directions. Request
 * bodies go through a table of cases, each pairing a decoder with a body and the start of the
 * expected refusal. Further tests look at optional fields after decoding, then at the exact JSON
 * text of answers. One project value is built up and reused through the answer test, so the order
 * of steps there matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "server/records/project_records.hpp"
#include "utils/json/rejection.hpp"
#include "utils/json/writer.hpp"

namespace {

namespace j = orvanta::utils::json;
namespace r = orvanta::server::records;
using orvanta::utils::DateTime;
using orvanta::utils::Uuid;

// Serves both as input in request bodies and as the expected id text in answers, so parsing and
// writing must agree on this lowercase hyphenated form.
constexpr std::string_view kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Reduces decoding to a string: "" when T accepts the body, otherwise the status number and the
// rejection text. Keeping the status in front matters here, because the table expects 400 for one
// body and 422 for other refusals.
template <class T>
std::string rejection(std::string_view body) {
    try {
        (void)j::from_text<T>(body);
        return {};
    } catch (const j::DecodeError& e) {
        return std::to_string(j::json_rejection_status(e)) + " " + j::json_rejection_text(e);
    }
}

struct Case {
    const char* name;
    // A plain function pointer, so rows for different record types can share one array. Each row
    // stores the address of a rejection<T> instantiation.
    std::string (*decode)(std::string_view);
    std::string body;
    // Empty for an accepted body, otherwise the beginning of the rejection.
    std::string expected;
};

TEST(RecordsProject, RequestBodiesFitOrAreRefused) {
    const std::string data = "422 Failed to deserialize the JSON body into the target type: ";
    // Object members without the surrounding braces. The case that uses them adds only the braces,
    // which leaves use_existing_repo as the one required key not sent.
    const std::string project = R"("name":"p","icon":"x","git_repo_path":"/r")";
    // Array bodies are matched by position. CreateProject has ten elements, but the last two may
    // be left out, so 8 and 9 pass while 7 is refused. An eleventh element is a parse failure with
    // status 400, because the record is already complete and the array should have closed. The
    // update record has no such tolerance: 9 of 10 is refused, although the object {} is accepted.
    // For repository_id, -5 is valid, while 9223372036854775808 is one more than the largest i64.
    const Case cases[] = {
        {"icon missing", &rejection<r::CreateProject>, R"({"name":"p","git_repo_path":"/r","use_existing_repo":true})",
         data + "missing field `icon` at line 1 column "},
        {"repository flag has no default", &rejection<r::CreateProject>, "{" + project + "}",
         data + "missing field `use_existing_repo`"},
        {"eight elements leave the rule lists out", &rejection<r::CreateProject>,
         R"(["p","x","/r",true,null,null,null,null])", ""},
        {"nine elements", &rejection<r::CreateProject>, R"(["p","x","/r",false,null,null,null,null,"a"])", ""},
        {"seven elements", &rejection<r::CreateProject>, R"(["p","x","/r",false,null,null,null])",
         data + "invalid length 7, expected struct CreateProject with 10 elements"},
        {"eleven elements", &rejection<r::CreateProject>, R"(["p","x","/r",false,null,null,null,null,null,null,1])",
         "400 Failed to parse the request body as JSON: trailing characters"},
        {"update of nothing", &rejection<r::UpdateProject>, "{}", ""},
        {"update array needs all ten", &rejection<r::UpdateProject>, "[null,null,null,null,null,null,null,null,null]",
         data + "invalid length 9, expected struct UpdateProject with 10 elements"},
        {"negative repository id", &rejection<r::CreateProjectFromGitHub>,
         R"({"repository_id":-5,"name":"n","clone_url":"u"})", ""},
        {"repository id as text", &rejection<r::CreateProjectFromGitHub>,
         R"({"repository_id":"5","name":"n","clone_url":"u"})",
         data + "repository_id: invalid type: string \"5\", expected i64"},
        {"repository id with a fraction", &rejection<r::CreateProjectFromGitHub>,
         R"({"repository_id":1.5,"name":"n","clone_url":"u"})", data + "repository_id: invalid type: floating point"},
        {"repository id beyond 64 bits", &rejection<r::CreateProjectFromGitHub>,
         R"({"repository_id":9223372036854775808,"name":"n","clone_url":"u"})", data + "repository_id: invalid value"},
        {"from github array needs six", &rejection<r::CreateProjectFromGitHub>, R"([1,"n","u",null,null])",
         data + "invalid length 5, expected struct CreateProjectFromGitHub with 6 elements"},
        {"upsert id malformed", &rejection<r::UpsertProjectFromGitHub>,
         R"({"id":"nope","repository_id":1,"name":"n","clone_url":"u"})", data + "id: UUID parsing failed: "},
        {"upsert array needs seven", &rejection<r::UpsertProjectFromGitHub>,
         R"([")" + std::string(kId) + R"(",1,"n","u",null,null])",
         data + "invalid length 6, expected struct UpsertProjectFromGitHub with 7 elements"},
        {"template array needs four", &rejection<r::CreateTaskTemplate>, R"([null,"t",null])",
         data + "invalid length 3, expected struct CreateTaskTemplate with 4 elements"},
        {"template array with a null project", &rejection<r::CreateTaskTemplate>, R"([null,"t",null,"n"])", ""},
        {"template update of nothing", &rejection<r::UpdateTaskTemplate>, "{}", ""},
        {"template update array needs three", &rejection<r::UpdateTaskTemplate>, "[null,null]",
         data + "invalid length 2, expected struct UpdateTaskTemplate with 3 elements"},
    };
    for (const auto& c : cases) {
        const std::string got = c.decode(c.body);
        // Acceptance needs an exact comparison, since starts_with("") holds for any text.
        if (c.expected.empty()) {
            EXPECT_EQ(got, "") << c.name;
        } else {
            EXPECT_TRUE(got.starts_with(c.expected)) << c.name << "\n  got: " << got;
        }
    }
}

TEST(RecordsProject, RuleListsStayNotGivenUnlessSent) {
    // Absent rule lists must stay unset instead of turning into empty strings.
    const auto plain = j::from_text<r::CreateProject>(R"({"name":"p","icon":"x","git_repo_path":"/r","use_existing_repo":true})");
    EXPECT_FALSE(plain.rule_folders.has_value());
    EXPECT_FALSE(plain.always_included_rules.has_value());
    // An empty string counts as given, while null counts as not given. Code that reads these
    // fields can therefore tell "" from no value.
    const auto empty = j::from_text<r::CreateProject>(
        R"({"name":"p","icon":"x","git_repo_path":"/r","use_existing_repo":false,"rule_folders":"","always_included_rules":null})");
    EXPECT_EQ(empty.rule_folders, "");
    EXPECT_FALSE(empty.always_included_rules.has_value());

    // A null project_id is accepted and leaves the template without a project.
    const auto global = j::from_text<r::CreateTaskTemplate>(R"({"project_id":null,"title":"t","template_name":"n"})");
    EXPECT_FALSE(global.project_id.has_value());
}

TEST(RecordsProject, AnswersWriteEveryKeyInOrder) {
    // Optional fields are deliberately not set, so the expected text shows them as null instead of
    // leaving their keys out.
    r::Project p;
    p.id = *Uuid::parse(kId);
    p.name = "demo";
    p.icon = "x";
    p.git_repo_path = "/work/demo";
    p.workflows_folder = ".orvanta/workflows";
    p.created_at = *DateTime::parse_rfc3339("2024-01-02T03:04:05Z");
    // Half a second comes back as .500: a fraction is padded to three digits, while the whole
    // second in created_at is written with no fraction at all.
    p.updated_at = *DateTime::parse_rfc3339("2024-01-02T03:04:05.5Z");
    EXPECT_EQ(j::to_compact(j::to_json(p)),
              R"({"id":")" + std::string(kId) +
                  R"(","name":"demo","icon":"x","git_repo_path":"/work/demo","setup_script":null,"dev_script":null,)"
                  R"("cleanup_script":null,"copy_files":null,"rule_folders":null,"always_included_rules":null,)"
                  R"("workflows_folder":".orvanta/workflows","created_at":"2024-01-02T03:04:05Z",)"
                  R"("updated_at":"2024-01-02T03:04:05.500Z"})");

    // The byte 0xff cannot occur in UTF-8. From here on p can no longer be written as JSON; the
    // later steps take only its id and created_at.
    p.git_repo_path = std::string("/work/\xff");
    try {
        (void)j::to_json(p);
        // Reached only if to_json returns normally; without this line a missing exception would
        // let the test pass.
        ADD_FAILURE() << "a path that is not UTF-8 was written";
    } catch (const r::SerializeError& e) {
        EXPECT_STREQ(e.what(), "path contains invalid UTF-8 characters");
    }

    EXPECT_EQ(j::to_compact(j::to_json(r::SearchResult{"src/main.rs", true, r::SearchMatchType::FileName})),
              R"({"path":"src/main.rs","is_file":true,"match_type":"FileName"})");
    // The enumerator is written under its own name, not in lower case or snake case.
    EXPECT_EQ(j::to_json(r::SearchMatchType::DirectoryName), "DirectoryName");

    EXPECT_EQ(j::to_compact(j::to_json(r::SpotlightSearchResponse{})), R"({"results":[]})");
    // The members are filled by position: id, title, project_id, project_name, status, updated_at.
    // Wrapped in a SpotlightItem, the record gains "type":"task" as its first key, which the plain
    // item has no member for. The status InReview is written as "inreview", without a separator.
    r::TaskSpotlightItem item{p.id, "Fix", p.id, "demo", orvanta::db::models::TaskStatus::InReview, p.created_at};
    const r::SpotlightSearchResponse found{{r::SpotlightItem{item}}};
    EXPECT_EQ(j::to_compact(j::to_json(found)),
              R"({"results":[{"type":"task","id":")" + std::string(kId) + R"(","title":"Fix","project_id":")" +
                  std::string(kId) + R"(","project_name":"demo","status":"inreview","updated_at":"2024-01-02T03:04:05Z"}]})");

    const r::DirectoryListResponse listing{{r::DirectoryEntry{"a", "/h/a", true, true, std::nullopt}}, "/h"};
    EXPECT_EQ(j::to_compact(j::to_json(listing)),
              R"({"entries":[{"name":"a","path":"/h/a","is_directory":true,"is_git_repo":true,"last_modified":null}],)"
              R"("current_path":"/h"})");
    // A known modification time is written as a bare number, where the listing above shows null
    // for an unknown one.
    EXPECT_EQ(j::to_compact(j::to_json(r::DirectoryEntry{"repo", "/h/repo", true, true, 90})),
              R"({"name":"repo","path":"/h/repo","is_directory":true,"is_git_repo":true,"last_modified":90})");
}

}  // namespace
