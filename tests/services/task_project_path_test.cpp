/*
 * Checks how ProjectService turns a path from the user into a usable repository folder.
 * prepare_project_path() takes a flag: true demands a git repository that already exists, false
 * creates one where needed. prepare_path_for_update() creates what is missing but shares the
 * checks for an empty path and for a file. Results are read back from disk and from git's list of
 * branches.
 */
#include <gtest/gtest.h>

#include "services/project/project_service.hpp"
#include "support/git_fixture.hpp"

namespace orvanta::test {
namespace {

namespace fs = std::filesystem;
using services::project::ProjectService;
using services::project::ProjectServiceError;

class ProjectPathTest : public GitFixture {
protected:
    // Gives the error text, or an empty string if nothing was thrown, so a missing error fails the
    // comparison. Other exception types pass through.
    std::string failure(const std::function<void()>& f) {
        try {
            f();
        } catch (const ProjectServiceError& e) {
            return e.what();
        }
        return "";
    }
    // Git lists a branch only once it has a commit, so an empty result means a repository without
    // commits.
    std::string branches(const fs::path& repo) { return trimmed(git(repo, {"branch", "--format=%(refname:short)"})); }
};

TEST_F(ProjectPathTest, EmptyPathIsRefusedByBoth) {
    const std::string text = "Invalid path: cannot make an empty path absolute";
    EXPECT_EQ(failure([] { ProjectService::prepare_project_path("", true); }), text);
    EXPECT_EQ(failure([] { ProjectService::prepare_path_for_update(""); }), text);
}

TEST_F(ProjectPathTest, RelativePathsBecomeAbsolute) {
    const auto saved = fs::current_path();
    // The working directory belongs to the whole process, so it is put back before the checks,
    // where a failure can't leave it changed for later tests.
    fs::current_path(root_);
    const auto p = ProjectService::prepare_project_path("projects/./demo", false);
    fs::current_path(saved);
    EXPECT_EQ(p, root_ / "projects" / "demo");
    EXPECT_TRUE(fs::exists(p / ".git"));
    EXPECT_EQ(branches(p), "main");
}

TEST_F(ProjectPathTest, ExistingRepositoryChecks) {
    fs::create_directories(root_ / "plain");
    EXPECT_EQ(failure([&] { ProjectService::prepare_project_path((root_ / "plain").string(), true); }),
              "The specified directory is not a git repository");
    // A refused folder is left as it was; no repository is started in it.
    EXPECT_FALSE(fs::exists(root_ / "plain" / ".git"));
    EXPECT_EQ(failure([&] { ProjectService::prepare_project_path((root_ / "nowhere").string(), true); }),
              "The specified path does not exist");
    write(root_ / "file", "x");
    EXPECT_EQ(failure([&] { ProjectService::prepare_project_path((root_ / "file").string(), true); }),
              "The specified path is not a directory");
    EXPECT_EQ(failure([&] { ProjectService::prepare_path_for_update((root_ / "file").string()); }),
              "The specified path is not a directory");
    // rfind() with position 0 tests for a prefix; the rest of the message is the underlying error
    // and isn't compared.
    EXPECT_EQ(failure([&] { ProjectService::prepare_project_path((root_ / "file").string(), false); })
                  .rfind("Failed to initialize git repository: ", 0),
              0u);

    // A repository without a branch gets "main"; one with branches is left alone.
    fs::create_directories(root_ / "empty");
    // "trunk" is only the name HEAD points to here, as there is no commit yet, so the repository
    // still counts as having no branch.
    git(root_ / "empty", {"init", "-q", "-b", "trunk"});
    ProjectService::prepare_project_path((root_ / "empty").string(), true);
    EXPECT_EQ(branches(root_ / "empty"), "main");
    const auto repo = init_repo("repo");
    git(repo, {"branch", "-m", "main", "trunk"});
    ProjectService::prepare_project_path(repo.string(), true);
    EXPECT_EQ(branches(repo), "trunk");
}

TEST_F(ProjectPathTest, NewProjectInAnExistingRepositoryIsAccepted) {
    fs::create_directories(root_ / "bare-init");
    git(root_ / "bare-init", {"init", "-q", "-b", "dev"});
    ProjectService::prepare_project_path((root_ / "bare-init").string(), false);
    // With the flag off, a repository that is already there is taken as it stands: no commit is
    // added, and the list stays empty, unlike the "empty" case above.
    EXPECT_EQ(branches(root_ / "bare-init"), "");
    // Neither "new" nor "place" exists yet; both folders are created, and the new repository
    // starts on main.
    const auto updated = ProjectService::prepare_path_for_update((root_ / "new" / "place").string());
    EXPECT_EQ(branches(updated), "main");
}

}  // namespace
}  // namespace orvanta::test
