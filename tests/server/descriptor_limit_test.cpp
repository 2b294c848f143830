// The server binary under a low open-file limit: it raises the soft limit to the
// hard one, and a flood of connections that never send a request does not keep
// the health check out.

#include <sys/resource.h>

#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "support/child.hpp"
#include "support/http_client.hpp"
#include "support/temp_env.hpp"

namespace orvanta::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kSoftLimit = 128;
constexpr int kHardLimit = 256;

TEST(DescriptorLimit, HealthAnswersThroughMoreHalfOpenConnectionsThanDescriptors) {
    // This process holds the flood; it needs room for more than the server has.
    constexpr int kFlood = 3 * kHardLimit;
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_cur < kFlood + 64 && own.rlim_max >= kFlood + 64) {
        own.rlim_cur = own.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &own);
    }
    if (own.rlim_cur < kFlood + 64) GTEST_SKIP() << "open-file limit of this process is too low";

    TestEnv env;
    const auto wrapper = env.root() / "low-limit.sh";
    {
        std::ofstream out(wrapper);
        out << "#!/bin/sh\nulimit -Sn " << kSoftLimit << " && ulimit -Hn " << kHardLimit << " && exec '" << ORVANTA_BINARY
            << "'\n";
    }
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    auto vars = env.vars();
    vars["DISABLE_BROWSER_OPEN"] = "true";
    vars["NO_COLOR"] = "1";
    vars["BACKEND_PORT"] = "\x01unset";
    vars["HOST"] = "\x01unset";
    Child child(wrapper.string(), vars, env.root());

    const auto port = wait_server_ready(child, env.tmp() / "orvanta" / "orvanta.port", 90s);
    ASSERT_TRUE(port) << child.out() << child.err();
    EXPECT_NE(child.out().find("Open-file limit raised from " + std::to_string(kSoftLimit) + " to " +
                               std::to_string(kHardLimit)),
              std::string::npos)
        << child.out();

    std::vector<RawConnection> flood;
    for (int i = 0; i < kFlood; ++i) {
        flood.emplace_back(*port);
        if (!flood.back().connected()) break;
        if (i % 2 == 0) flood.back().send("GET /api/health HTTP/1.1\r\n");
    }
    for (int i = 0; i < 3; ++i) {
        auto health = http_request(*port, "GET", "/api/health");
        EXPECT_EQ(health.status, 200) << child.out();
    }
}

}  // namespace
}  // namespace orvanta::testing
