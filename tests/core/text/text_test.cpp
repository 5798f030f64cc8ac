/*
 * Checks the text helpers against fixed expectations: sizes, durations, timestamps, page captions
 * and directory creation. Several tests loop over a table with EXPECT, so one bad row does not
 * hide the rest. The clock tests change TZ for the whole process and a fixture puts it back, while
 * the directory tests work below a temporary root that is deleted afterwards.
 */
#include "core/text/text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

using namespace kx::text;
namespace fs = std::filesystem;

TEST(Traffic, Table) {
  struct Case {
    const char* bytes;
    // An upper limit on the digits, not a fixed width: trailing zeros go, so 1536 / 1024 = 1.5
    // prints as "1.5 KB" with 2 decimals.
    int decimals;
    const char* expected;
  };
  // The unit is settled after rounding, and text that is not one plain decimal number in range,
  // such as "12abc" or "1e5", counts as 0. Spaces around the number are accepted.
  const Case cases[] = {
      {"1536", 2, "1.5 KB"},
      {"-2048", 2, "-2 KB"},
      {"512", 2, "512 B"},
      {"0", 2, "0 B"},
      {"1023", 3, "1023 B"},         // 0.999 KB stays below one KB
      {"1023", 2, "1 KB"},           // but rounds up to it with 2 decimals
      {"1024", 2, "1 KB"},
      {"1048576", 2, "1 MB"},
      {"1073741824", 1, "1 GB"},
      {"1099511627776", 2, "1 TB"},
      {"2251799813685248", 2, "2048 TB"},  // no unit above TB
      {"1577", 2, "1.54 KB"},         // 1.5400390625
      {"128", 2, "128 B"},
      {"1152", 2, "1.13 KB"},         // exactly 1.125: a half goes up
      {"-1152", 2, "-1.13 KB"},       // on the absolute value
      {"1048570", 2, "1 MB"},         // 1023.99 KB / 1024 = 0.99999 -> 1.00 MB
      {"1290.24", 2, "1.26 KB"},      // exactly 1.26
      {"1029.12", 2, "1.01 KB"},      // exactly 1.005 in decimal; binary floating point says 1.00
      {"1053819", 2, "1.01 MB"},      // 1029.12 KB -> 1.005 MB: doubles round this to "1 MB"
      {"  4096 ", 2, "4 KB"},
      {"abc", 2, "0 B"},
      {"12abc", 2, "0 B"},
      {"", 2, "0 B"},
      {"-", 2, "0 B"},
      {"1e5", 2, "0 B"},
      {"99999999999999999999999", 2, "0 B"},
      {"-0", 2, "0 B"},
      {"512.50", 2, "512.5 B"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatTraffic(c.bytes, c.decimals), c.expected) << c.bytes << " d=" << c.decimals;
  }
}

TEST(Traffic, IntegerOverloadAgreesAndSurvivesExtremes) {
  EXPECT_EQ(formatTraffic(std::int64_t{1536}, 2), "1.5 KB");
  EXPECT_EQ(formatTraffic(std::int64_t{-2048}, 2), "-2 KB");
  // -2^63 / 2^40 is -2^23, or -8388608. The magnitude 2^63 does not fit in int64_t, so plain
  // negation would overflow here.
  EXPECT_EQ(formatTraffic(INT64_MIN, 2), "-8388608 TB");
  EXPECT_EQ(formatTraffic(std::int64_t{1536}, -3), "2 KB");  // negative decimals act as 0
  EXPECT_EQ(formatTraffic(std::int64_t{1536}, 99), "1.5 KB");
}

TEST(Duration, Forms) {
  struct Case {
    std::int64_t seconds;
    DurationForm form;
    const char* expected;
  };
  // 90061 is 86400 + 3600 + 60 + 1, one of each unit. The hour forms do not fold into days, so
  // 360000 seconds stay 100 hours, and a negative time carries one sign in front.
  const Case cases[] = {
      {3725, DurationForm::HoursLong, "01 小时 02 分钟 05 秒"},
      {3725, DurationForm::HoursCompact, "01h 02min"},
      {90061, DurationForm::DaysCompact, "1d 1h 1m 1s"},
      {90061, DurationForm::DaysPadded, "01:01:01:01"},
      {0, DurationForm::DaysPadded, "00:00:00:00"},
      {360000, DurationForm::HoursLong, "100 小时 00 分钟 00 秒"},
      {86399, DurationForm::DaysCompact, "0d 23h 59m 59s"},
      {-3725, DurationForm::HoursLong, "-01 小时 02 分钟 05 秒"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatDuration(c.seconds, c.form), c.expected) << c.seconds;
}

TEST(Timestamp, ThirteenDigitText) {
  EXPECT_EQ(timestamp13(1700000000007), "1700000000007");
  EXPECT_EQ(timestamp13(1700000000007).substr(10), "007");
  EXPECT_EQ(timestamp13(1700000000120), "1700000000120");
  EXPECT_EQ(timestamp13(5007), "5007000000000");  // short seconds are right-padded to 13 digits
  EXPECT_EQ(timestamp13().size(), 13u);
  EXPECT_EQ(timestamp10().size(), 10u);
}

class TimeZone : public ::testing::Test {
 protected:
  void TearDown() override {
    // An unset TZ has to be removed again, as an empty value would select UTC.
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  void use(const char* tz) {
    setenv("TZ", tz, 1);
    // The C library rereads TZ here; localtime_r need not do so by itself.
    tzset();
  }
  static std::int64_t unixMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }
  // Taken when the fixture is built, before use() can change TZ. The text is copied because setenv
  // may invalidate the pointer getenv returned.
  std::optional<std::string> saved_ = std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
};

TEST_F(TimeZone, ClockCountsFromEightOClockLocal) {
  use("Asia/Shanghai");
  EXPECT_NEAR(static_cast<double>(localEpochMillis()), static_cast<double>(unixMillis()), 5000.0);
  use("UTC");
  // In UTC the local clock reads 8 hours less than in Shanghai, so the result lies 28800000 ms
  // below Unix time. The 5000 ms margin covers the gap between the two clock reads.
  EXPECT_NEAR(static_cast<double>(localEpochMillis()), static_cast<double>(unixMillis() - 8 * 3600 * 1000), 5000.0);
  use("America/New_York");  // UTC-5 or -4: 13 or 12 hours behind Unix time
  const double behind = static_cast<double>(unixMillis() - localEpochMillis()) / 3600000.0;
  EXPECT_TRUE(std::abs(behind - 13) < 0.01 || std::abs(behind - 12) < 0.01) << behind;
}

TEST_F(TimeZone, CurrentTimeAShape) {
  use("UTC");
  const std::string full = currentTimeA();
  const std::string date = currentTimeA(true);
  // ASSERT, as the index checks below need all 19 characters of date, space and time.
  ASSERT_EQ(full.size(), 19u) << full;
  EXPECT_EQ(date.size(), 10u);
  EXPECT_EQ(full[4], '-');
  EXPECT_EQ(full[10], ' ');
  EXPECT_EQ(full[13], ':');
  char expected[16];
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(expected, sizeof expected, "%Y-%m-%d", &utc);
  EXPECT_EQ(date, expected);
}

TEST(Pages, Rule) {
  struct Case {
    bool previous;
    const char* caption;
    bool refresh;
    std::int64_t jump;
    const char* expected;
  };
  // A caption that does not split at exactly one " / " counts as page 1 of 1, which is why "1/3"
  // cannot advance.
  const Case cases[] = {
      {false, "3 / 3", false, 0, "3"},  // next on the last page stays
      {true, "1 / 3", false, 0, "1"},   // previous on the first page stays
      {false, "2 / 5", false, 9, "5"},  // jump beyond the count
      {false, "4 / 5", false, 1, "4"},  // jump below the current page
      {false, "2 / 5", false, 3, "3"},
      {true, "2 / 5", false, 0, "1"},
      {false, "2 / 5", false, 0, "3"},
      {true, "2 / 5", true, 0, "2"},
      {false, "0 / 0", false, 0, "0"},
      {true, "0 / 0", false, 0, "1"},
      {false, "7 / 5", false, 0, "7"},
      {false, "1/3", false, 0, "1"},
      {true, "", true, 4, "1"},
      {false, "1 / 2 / 3", false, 0, "1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decidePage(c.previous, c.caption, c.refresh, c.jump), c.expected) << c.caption << " jump " << c.jump;
  }
}

TEST(Pages, CaptionParts) {
  EXPECT_EQ(currentPage("2 / 5"), "2");
  EXPECT_EQ(pageCount("2 / 5"), "5");
  for (const char* bad : {"", "25", "2/5", "1 / 2 / 3"}) {
    EXPECT_EQ(currentPage(bad), "1") << bad;
    EXPECT_EQ(pageCount(bad), "1") << bad;
  }
}

class Dirs : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char tmpl[] = "/tmp/kx_text_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(Dirs, CreatesNestedAndAcceptsExisting) {
  const std::string nested = (root_ / "kavrix/template/").string();
  EXPECT_TRUE(ensureDirectories(nested));
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_TRUE(ensureDirectories(nested));  // already there
  EXPECT_TRUE(ensureDirectories(root_.string() + "\\logs\\p2p"));  // backslashes work too
  EXPECT_TRUE(fs::is_directory(root_ / "logs/p2p"));
  EXPECT_TRUE(ensureDirectories((root_ / "kavrix/last").string()));  // a trailing name is a directory
  EXPECT_TRUE(fs::is_directory(root_ / "kavrix/last"));
}

TEST_F(Dirs, FileInTheWayFails) {
  // The temporary stream is closed at the end of the statement, so the file exists before the
  // calls. It blocks both as the last name and as a parent.
  std::ofstream(root_ / "blocker") << "x";
  EXPECT_FALSE(ensureDirectories((root_ / "blocker").string()));
  EXPECT_FALSE(ensureDirectories((root_ / "blocker/below").string()));
  EXPECT_FALSE(ensureDirectories(""));
}
