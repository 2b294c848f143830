// The awaitable front of GitService: a coroutine gets the service's answers and its
// errors, the work done off the caller's thread.

#include <thread>

#include <boost/asio/io_context.hpp>

#include "services/git_async.hpp"
#include "support/git_fixture.hpp"
#include "utils/async_test_util.hpp"

namespace orvanta::services {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

class AsyncGitTest : public test::GitFixture {
protected:
    GitService service_;
};

TEST_F(AsyncGitTest, AnswersAndErrorsReachTheCoroutine) {
    const fs::path repo = init_repo();
    const AsyncGit git(service_);
    asio::io_context ctx;
    const auto caller = std::this_thread::get_id();
    auto read = [&]() -> asio::awaitable<std::pair<HeadInfo, std::thread::id>> {
        const HeadInfo head = co_await git.get_head_info(repo);
        auto where = [](const GitService&) { return std::this_thread::get_id(); };
        const std::thread::id ran_on = co_await git.run(std::move(where));
        co_return std::make_pair(head, ran_on);
    };
    const auto [head, ran_on] = orvanta::testing::run_async(ctx, read());
    EXPECT_EQ(head.oid, this->head(repo));
    EXPECT_NE(ran_on, caller);

    auto missing = [&]() -> asio::awaitable<void> { (void)co_await git.get_head_info(root_ / "no-repo"); };
    EXPECT_THROW(orvanta::testing::run_async(ctx, missing()), GitServiceError);
}

}  // namespace
}  // namespace orvanta::services
