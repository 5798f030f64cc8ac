#include "core/net/fd_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace {

rlimit current() {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  return lim;
}

}  // namespace

// A start with the usual soft limit ends with the hard one; a hard limit below what is wanted is
// told (with both figures), one that suffices is not.
TEST(OpenFileLimit, SoftLimitRisesToTheHardOneAndALowHardOneIsTold) {
  const rlimit was = current();
  ASSERT_GT(was.rlim_max, 64u);
  rlimit low = was;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

  EXPECT_EQ(kx::net::raiseOpenFileLimit(64), "");
  const rlimit now = current();
  EXPECT_EQ(now.rlim_max, was.rlim_max);
  EXPECT_GT(now.rlim_cur, 64u);
  if (was.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(now.rlim_cur, was.rlim_max);
    const std::string told = kx::net::raiseOpenFileLimit(was.rlim_max + 1);
    EXPECT_NE(told.find(std::to_string(was.rlim_max)), std::string::npos) << told;
  }
  setrlimit(RLIMIT_NOFILE, &was);
}
