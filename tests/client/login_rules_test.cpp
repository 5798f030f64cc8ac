// Rules of the login and profile state that need no server: the device chooser rows and the
// plan line.
#include "client/account/profile.h"
#include "client/login/login_flow.h"

#include <gtest/gtest.h>

#include <ctime>

namespace kx::client {
namespace {

// name also becomes the generated test's name, so it must be unique in its table and hold only
// letters and digits.
struct ChooserCase {
  const char* name;
  std::string choiceText;
  std::vector<DeviceRow> rows;
};
void PrintTo(const ChooserCase& c, std::ostream* os) { *os << c.name; }

class ChooserTable : public ::testing::TestWithParam<ChooserCase> {};

TEST_P(ChooserTable, Rows) { EXPECT_EQ(deviceChooserRows(GetParam().choiceText), GetParam().rows); }

// With MAX=0 the "new" row comes first and the devices follow in their given order; with MAX=1
// that row is left out. A record that does not parse is skipped alone, while one that lacks sn or
// sn_name stays with an empty text in its place. Text cut off inside the MAX mark gives no rows,
// not even "new".
INSTANTIATE_TEST_SUITE_P(
    DeviceChoice, ChooserTable,
    ::testing::Values(
        ChooserCase{"RoomForANewDevice",
                    R"([MAX=0][{"sn":"A1","sn_name":"办公室"},{"sn":"B2","sn_name":"家里"}])",
                    {{"new", "创建一个新的设备码"}, {"A1", "办公室"}, {"B2", "家里"}}},
        ChooserCase{"LimitReachedOffersOnlyExisting", R"([MAX=1][{"sn":"A1","sn_name":"办公室"}])", {{"A1", "办公室"}}},
        ChooserCase{"NoDevicesYet", "[MAX=0][]", {{"new", "创建一个新的设备码"}}},
        ChooserCase{"BrokenRecordsAreSkipped", R"([MAX=0][{"sn":"A1"},{broken},{"sn_name":"无码"}])",
                    {{"new", "创建一个新的设备码"}, {"A1", ""}, {"", "无码"}}},
        ChooserCase{"ShortText", "[MAX", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Formats in the local time zone; the 19 characters and the closing null fit the buffer.
std::string localText(std::time_t t) {
  char buf[32];
  std::tm tm{};
  ::localtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

struct PlanCase {
  const char* name;
  long offsetSeconds;  // expiry relative to now; LONG_MIN: the "no expiry" text
  std::string expected;
};
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class PlanTable : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanTable, Line) {
  // The clock is read once and the same value goes to planLine, so the offset stays exact however
  // long the test takes.
  const std::time_t now = std::time(nullptr);
  Profile p;
  p.groupName = "体验版";
  // LONG_MIN is only a marker: it selects the all-zero date and is never added to now.
  p.groupTime = GetParam().offsetSeconds == LONG_MIN ? "0000-00-00 00:00:00" : localText(now + GetParam().offsetSeconds);
  EXPECT_EQ(planLine(p, now), GetParam().expected);
}

// Days are rounded to the nearest whole: 30 hours are 1.25 days and show 1, 40 hours are about
// 1.67 and show 2. An expired plan keeps its negative count instead of stopping at 0.
INSTANTIATE_TEST_SUITE_P(
    Plan, PlanTable,
    ::testing::Values(PlanCase{"NoExpiry", LONG_MIN, "体验版，永久免费"},
                      PlanCase{"ThirtyHours", 30 * 3600, "体验版，剩余 1 天"},
                      PlanCase{"FortyHours", 40 * 3600, "体验版，剩余 2 天"},
                      PlanCase{"ExpiredTwoDaysAgo", -48 * 3600, "体验版，剩余 -2 天"}),
    [](const auto& info) { return std::string(info.param.name); });

// The JSON number 5 and the string "10" both end up as text, and the absent email reads as empty.
TEST(Profile, ReadsNumbersAndTextsAlike) {
  const auto p = parseProfile(json::Json::parse(R"({"group_name":"专业版","group_nat_num":5,"group_mbps":"10"})"));
  EXPECT_EQ(p.groupName, "专业版");
  EXPECT_EQ(p.groupNatNum, "5");
  EXPECT_EQ(p.groupMbps, "10");
  EXPECT_EQ(p.email, "");
}

}  // namespace
}  // namespace kx::client
