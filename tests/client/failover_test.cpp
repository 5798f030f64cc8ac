// The reconnect thread's host choice over the primary host and the ten alternates.
#include "client/link/failover.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace kx::client {
namespace {

struct FailoverCase {
  const char* name;
  std::set<int> resolving;  // alternate numbers whose names resolve
  std::vector<std::string> expected;  // hosts of successive choices starting from the primary
};
void PrintTo(const FailoverCase& c, std::ostream* os) { *os << c.name; }

class FailoverTable : public ::testing::TestWithParam<FailoverCase> {};

TEST_P(FailoverTable, ChoosesHostsInOrder) {
  const auto& c = GetParam();
  FailoverChooser chooser("primary.example", "example", [&](const std::string& host) {
    for (int n : c.resolving)
      if (host == "s" + std::to_string(n) + ".example") return std::string("10.0.0.") + std::to_string(n);
    return std::string("0.0.0.0");
  });
  std::string host = "primary.example";
  std::vector<std::string> got;
  for (size_t i = 0; i < c.expected.size(); ++i) got.push_back(host = chooser.next(host));
  EXPECT_EQ(got, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Choices, FailoverTable,
    ::testing::Values(
        // With no network every attempt goes to the primary host.
        FailoverCase{"NoAlternateResolves", {}, std::vector<std::string>(7, "primary.example")},
        // The pass that takes slot 11 goes back to the primary; the next one starts over.
        FailoverCase{"OnlyTheLastAlternate",
                     {10},
                     {"primary.example", "primary.example", "primary.example", "primary.example"}},
        FailoverCase{"TwoAlternates",
                     {2, 5},
                     {"primary.example", "s2.example", "s5.example", "primary.example", "primary.example",
                      "s2.example"}},
        FailoverCase{"AllAlternates",
                     {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
                     {"primary.example", "s1.example", "s2.example", "s3.example", "s4.example", "s5.example",
                      "s6.example", "s7.example", "s8.example", "s9.example", "primary.example",
                      "primary.example", "s1.example"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Failover, LoopbackHostIsKeptWithoutLookups) {
  int lookups = 0;
  FailoverChooser chooser("primary.example", "example", [&](const std::string&) {
    ++lookups;
    return std::string("10.0.0.1");
  });
  for (int i = 0; i < 15; ++i) EXPECT_EQ(chooser.next("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(lookups, 0);
}

}  // namespace
}  // namespace kx::client
