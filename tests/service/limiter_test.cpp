// The guess limiter on its own clock: counts per key within a window, and a table that stays
// bounded whatever keys a stranger makes up.
#include "service/terminal/failure_limiter.h"

#include <gtest/gtest.h>

#include <string>

namespace kx::service::test {
namespace {

TEST(FailureLimiter, LimitsAKeyWithinItsWindowOnly) {
  FailureLimiter limiter(3, 1000);
  for (std::int64_t t : {0, 10, 20}) limiter.failed("a", t);
  limiter.failed("b", 20);

  struct Case {
    const char* what;
    const char* key;
    std::int64_t at;
    bool limited;
  };
  const Case cases[] = {
      {"third failure reached the limit", "a", 20, true},
      {"still inside the window", "a", 999, true},
      {"another key is its own", "b", 20, false},
      {"a key never seen", "c", 20, false},
      {"the window has passed", "a", 1000, false},
  };
  for (const Case& c : cases) EXPECT_EQ(limiter.limited(c.key, c.at), c.limited) << c.what;

  // A failure after the window opens a new one, counting from one.
  limiter.failed("a", 1000);
  limiter.failed("a", 1001);
  EXPECT_FALSE(limiter.limited("a", 1002));
  limiter.failed("a", 1002);
  EXPECT_TRUE(limiter.limited("a", 1002));

  // Success clears the count.
  limiter.succeeded("a");
  EXPECT_FALSE(limiter.limited("a", 1003));
}

TEST(FailureLimiter, TableStaysBoundedAndForgetsPassedWindows) {
  FailureLimiter limiter(2, 1000, 4);
  for (int i = 0; i < 100; ++i) {
    const std::string key = "k" + std::to_string(i);
    limiter.failed(key, i);
    limiter.failed(key, i);
    ASSERT_LE(limiter.size(), 4u) << i;
  }
  // The newest keys are still counted; the oldest made room.
  EXPECT_TRUE(limiter.limited("k99", 100));
  EXPECT_TRUE(limiter.limited("k96", 100));
  EXPECT_FALSE(limiter.limited("k0", 100));

  // Success and failure in turn keep one entry, however often.
  FailureLimiter alternating(2, 1000, 4);
  for (int i = 0; i < 1000; ++i) {
    alternating.failed("x", 5);
    alternating.succeeded("x");
  }
  EXPECT_EQ(alternating.size(), 1u);

  limiter.expire(100 + 1000);
  EXPECT_EQ(limiter.size(), 0u);
}

}  // namespace
}  // namespace kx::service::test
