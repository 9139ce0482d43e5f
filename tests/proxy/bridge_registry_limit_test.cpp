// Its own program: the registry raises the limit on its first use only.

#include "proxy/proxy_bridge.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

namespace orvane {
namespace {

TEST(BridgeRegistryLimit, FirstUseRaisesTheOpenFileLimitForTheTunnels) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_max == RLIM_INFINITY || before.rlim_max <= 1024) GTEST_SKIP() << "no finite hard limit above 1024";
    rlimit lowered = before;
    lowered.rlim_cur = 1024;  // the common default, about 500 tunnels
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    EXPECT_EQ(PROXY_BRIDGES().size(), 0u);
    rlimit after{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
}

}  // namespace
}  // namespace orvane
