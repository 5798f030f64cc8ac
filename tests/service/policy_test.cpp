// Room policies as the edge judges them: list entries (IPv4 patterns and region names) with their
// validation, regions through a tiny MaxMind DB, access days and hours (ranges past midnight),
// the connection time-out, the visitor limit, and the policy's JSON form.
#include "mmdb_writer.h"

#include "service/edge/region_db.h"
#include "service/edge/room_policy.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <functional>

namespace kx::service::test {
namespace {

// The throwing form of make_address: a literal that is no address ends the test with an exception
// instead of being compared as some default address.
asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }

const Region kHangzhou{"CN", {"中国", "China", "浙江省", "Zhejiang", "杭州", "Hangzhou"}};
const Region kLosAngeles{"US", {"美国", "United States", "加利福尼亚州", "California", "洛杉矶", "Los Angeles"}};
const Region kUnknown{};

TEST(RoomPolicy, ListEntriesAreOneIpv4PatternOrOneRegionName) {
  struct Case {
    const char* info;
    const char* error;  // part of the msg; nullptr: accepted
  };
  // An octet may be a number up to 255 without a leading zero or a lone star, so "256", "01" and
  // "12*" fail. Text with a digit in it is judged as an address, which is why "浙江3" gets the IP
  // message and not one about names. The last row has 33 characters, one more than the message
  // allows.
  const Case cases[] = {
      {"127.0.0.1", nullptr},
      {"127.*.*.*", nullptr},
      {"127.1.*.*", nullptr},
      {"*.*.*.*", nullptr},
      {" 10.0.0.1 ", nullptr},
      {"浙江", nullptr},
      {"杭州市", nullptr},
      {"美国", nullptr},
      {"海外", nullptr},
      {"New York", nullptr},
      {"", "不能为空"},
      {"   ", "不能为空"},
      {"127.0.0.256", "IP 格式不正确"},
      {"127.0.0", "IP 格式不正确"},
      {"127.0.0.1.5", "IP 格式不正确"},
      {"127.0.0.01", "IP 格式不正确"},
      {"12*.0.0.1", "IP 格式不正确"},
      {"127..0.1", "IP 格式不正确"},
      {"10.0.0.0/8", "IP 格式不正确"},
      {"::1", "IP 格式不正确"},
      {"浙江3", "IP 格式不正确"},
      {"浙江,杭州", "只能写一个"},
      {"浙江、杭州", "只能写一个"},
      {"浙江；杭州", "只能写一个"},
      {"<script>", "只能写一个"},
      {"浙江\n", nullptr},  // the line end is trimmed
      {"浙\t江", "只能写一个"},
      {"\xE6\xB5", "只能写一个"},  // a broken UTF-8 sequence
      {"一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三", "不能超过 32"},
  };
  for (const Case& c : cases) {
    const std::string error = checkListEntry(c.info);
    // Only a part of the message is looked for, so the wording around it can change without
    // touching the table.
    if (!c.error) EXPECT_EQ(error, "") << c.info;
    else EXPECT_NE(error.find(c.error), std::string::npos) << c.info << " -> " << error;
  }
}

TEST(RoomPolicy, EntriesMatchAddressesAndRegions) {
  struct Case {
    const char* entry;
    const char* address;
    const Region& region;
    bool match;
  };
  // The address is irrelevant in the region rows, since the region is handed in ready-made. Names
  // compare without regard to case and with "省" or "市" optional on either side, yet "省" alone must
  // not match: stripping it as a suffix would leave nothing to compare.
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", kUnknown, true},
      {"127.0.0.1", "127.0.0.2", kUnknown, false},
      {"127.*.*.*", "127.200.3.4", kUnknown, true},
      {"127.1.*.*", "127.2.0.1", kUnknown, false},
      {"127.2.3.*", "127.2.3.250", kUnknown, true},
      {"*.*.*.*", "8.8.8.8", kUnknown, true},
      {"127.0.0.1", "::ffff:127.0.0.1", kUnknown, true},  // an IPv4 user on a dual-stack socket
      {"*.*.*.*", "2001:db8::1", kUnknown, false},
      {"浙江", "203.0.113.1", kHangzhou, true},   // "浙江" names "浙江省"
      {"浙江省", "203.0.113.1", kHangzhou, true},
      {"杭州市", "203.0.113.1", kHangzhou, true},  // and "杭州市" names "杭州"
      {"杭州", "203.0.113.1", kLosAngeles, false},
      {"中国", "203.0.113.1", kHangzhou, true},
      {"美国", "203.0.113.1", kLosAngeles, true},
      {"united states", "203.0.113.1", kLosAngeles, true},
      {"洛杉矶", "203.0.113.1", kLosAngeles, true},
      {"国内", "203.0.113.1", kHangzhou, true},
      {"国内", "203.0.113.1", kLosAngeles, false},
      {"国外", "203.0.113.1", kLosAngeles, true},
      {"海外", "203.0.113.1", kLosAngeles, true},
      {"海外", "203.0.113.1", kHangzhou, false},
      // An address the database does not know is in no region, not even "abroad".
      {"国外", "203.0.113.1", kUnknown, false},
      {"国内", "203.0.113.1", kUnknown, false},
      {"省", "203.0.113.1", kHangzhou, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(entryMatches(c.entry, ip(c.address), c.region), c.match) << c.entry << " / " << c.address;
}

TEST(RoomPolicy, AccessTimeReadsTheTimeoutAndTheRanges) {
  struct Case {
    const char* safeTime;
    int timeout;
    std::vector<TimeRange> ranges;
  };
  // Ranges are minutes since midnight: 9:00-12:00 becomes {540, 720}. An end before the start, as
  // in {1320, 150}, runs past midnight and {0, 0} is the whole day. A time-out outside 1 to 3600
  // falls back to 30 without costing the ranges after it, and one unreadable range is dropped
  // while its neighbour stays.
  const Case cases[] = {
      {"", 30, {}},
      {"[超时=10]", 10, {}},
      {"[超时=10]9:00-12:00 / 13:00-18:00 / 19:00-23:00", 10, {{540, 720}, {780, 1080}, {1140, 1380}}},
      {"9:00-12:00", 30, {{540, 720}}},
      {"22:00-2:30", 30, {{1320, 150}}},
      {"[超时=3600]0:00-0:00", 3600, {{0, 0}}},
      {"[超时=0]", 30, {}},
      {"[超时=3601]", 30, {}},
      {"[超时=abc]9:00-12:00", 30, {{540, 720}}},
      {"[超时=5", 30, {}},  // an unclosed marker reads as nothing
      {"9:00-24:00 / 13:00-18:00", 30, {{780, 1080}}},
      {"9:0-12:00", 30, {}},
      {"9:00~12:00", 30, {}},
  };
  for (const Case& c : cases) {
    const AccessTime t = parseAccessTime(c.safeTime);
    EXPECT_EQ(t.timeoutSeconds, c.timeout) << c.safeTime;
    EXPECT_EQ(t.ranges, c.ranges) << c.safeTime;
  }
}

TEST(RoomPolicy, DaysAndHoursRefuseOutsideThemAndARangePastMidnightBelongsToItsFirstDay) {
  struct Case {
    const char* what;
    const char* days;
    const char* time;
    // Day of the week from 1 for Monday to 7 for Sunday, then the minute of the day.
    LocalTime now;
    Refusal verdict;
  };
  // For day "5" and 22:00-2:00, {6, 60} lies before the end at minute 120, so the day before,
  // Friday, is asked and admits. {5, 60} belongs to Thursday and is refused by day. {6, 180} is
  // outside the hours altogether and reports Hour, although Saturday is not allowed either.
  // Monday's early minutes go back to day 7.
  const Case cases[] = {
      {"weekday allowed", "12345", "", {1, 600}, Refusal::None},
      {"saturday not allowed", "12345", "", {6, 600}, Refusal::Day},
      {"no days stored: every day", "", "", {7, 0}, Refusal::None},
      {"before the range", "1234567", "9:00-12:00", {3, 539}, Refusal::Hour},
      {"range start", "1234567", "9:00-12:00", {3, 540}, Refusal::None},
      {"range end is outside", "1234567", "9:00-12:00", {3, 720}, Refusal::Hour},
      {"second range", "1234567", "9:00-12:00 / 13:00-18:00", {3, 800}, Refusal::None},
      {"between ranges", "1234567", "9:00-12:00 / 13:00-18:00", {3, 750}, Refusal::Hour},
      {"friday night", "5", "22:00-2:00", {5, 1380}, Refusal::None},
      {"after midnight it is still friday's", "5", "22:00-2:00", {6, 60}, Refusal::None},
      {"saturday night", "5", "22:00-2:00", {6, 1380}, Refusal::Day},
      {"early friday belongs to thursday", "5", "22:00-2:00", {5, 60}, Refusal::Day},
      {"sunday's range runs into monday", "7", "23:00-1:00", {1, 30}, Refusal::None},
      {"past the range", "5", "22:00-2:00", {6, 180}, Refusal::Hour},
      {"whole day", "1", "[超时=5]0:00-0:00", {1, 1439}, Refusal::None},
  };
  for (const Case& c : cases) {
    // Black list mode with empty lists and no visitor limit, so nothing but the day and the hour
    // can refuse.
    const RoomPolicy p = makeRoomPolicy("1", c.days, c.time, {}, {}, 0);
    EXPECT_EQ(judge(p, ip("203.0.113.1"), c.now, nullptr, 0, false), c.verdict) << c.what;
  }
}

TEST(RoomPolicy, FirewallModeAndVisitorLimit) {
  const LocalTime now{1, 600};
  struct Case {
    const char* what;
    const char* mode;
    std::vector<std::string> black, white;
    int maxVisitors;
    std::size_t visitors;
    bool returning;
    Refusal verdict;
  };
  const Case cases[] = {
      {"black list hit", "1", {"198.51.100.*"}, {}, 0, 0, false, Refusal::Blacklisted},
      {"black list miss", "1", {"198.51.100.7"}, {}, 0, 0, false, Refusal::None},
      {"black mode ignores the white list", "1", {}, {"192.0.2.1"}, 0, 0, false, Refusal::None},
      {"white list hit", "2", {}, {"198.51.100.1"}, 0, 0, false, Refusal::None},
      {"white list miss", "2", {}, {"192.0.2.1"}, 0, 0, false, Refusal::NotWhitelisted},
      {"empty white list admits nobody", "2", {}, {}, 0, 0, false, Refusal::NotWhitelisted},
      {"white mode ignores the black list", "2", {"198.51.100.1"}, {"198.51.100.1"}, 0, 0, false, Refusal::None},
      {"region without a database matches nobody", "2", {}, {"国外"}, 0, 0, false, Refusal::NotWhitelisted},
      {"below the visitor limit", "1", {}, {}, 3, 2, false, Refusal::None},
      {"a new visitor over the limit", "1", {}, {}, 3, 3, false, Refusal::Visitors},
      {"a visitor already in comes again", "1", {}, {}, 3, 3, true, Refusal::None},
      {"no limit", "1", {}, {}, 0, 5000, false, Refusal::None},
  };
  for (const Case& c : cases) {
    const RoomPolicy p = makeRoomPolicy(c.mode, "1234567", "", c.black, c.white, c.maxVisitors);
    EXPECT_EQ(judge(p, ip("198.51.100.1"), now, nullptr, c.visitors, c.returning), c.verdict) << c.what;
  }
}

class RegionDbTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id in the name keeps test processes running side by side from overwriting each
    // other's database.
    file_ = std::filesystem::temp_directory_path() / ("kx-regions-" + std::to_string(::getpid()) + ".mmdb");
    writeMmdb(file_, testNetworks());
  }
  void TearDown() override { std::filesystem::remove(file_); }
  std::filesystem::path file_;
};

TEST_F(RegionDbTest, LooksUpChineseAndEnglishNames) {
  std::string error;
  RegionDb db(file_, &error);
  ASSERT_TRUE(db.open()) << error;
  const Region hz = db.lookup(ip("127.0.9.5"));
  EXPECT_EQ(hz.country, "CN");
  EXPECT_EQ(hz.names, (std::vector<std::string>{"中国", "China", "浙江省", "Zhejiang", "杭州", "Hangzhou"}));
  const Region jp = db.lookup(ip("127.0.11.200"));
  EXPECT_EQ(jp.country, "JP");
  EXPECT_EQ(jp.names, (std::vector<std::string>{"日本", "Japan"}));
  // An IPv4 address in its IPv6-mapped form is looked up as the IPv4 address it holds.
  EXPECT_EQ(db.lookup(ip("::ffff:127.0.10.1")).country, "US");
  EXPECT_EQ(db.lookup(ip("127.0.12.1")).country, "");
  EXPECT_TRUE(db.lookup(ip("127.0.12.1")).names.empty());
  EXPECT_TRUE(db.lookup(ip("2001:db8::1")).names.empty());

  struct Case {
    const char* what;
    const char* mode;
    const char* entry;
    const char* address;
    Refusal verdict;
  };
  const Case cases[] = {
      {"province blacklisted", "1", "浙江", "127.0.9.5", Refusal::Blacklisted},
      {"other country passes", "1", "浙江", "127.0.10.5", Refusal::None},
      {"abroad blacklisted", "1", "海外", "127.0.11.5", Refusal::Blacklisted},
      {"abroad does not cover china", "1", "海外", "127.0.9.5", Refusal::None},
      {"abroad does not cover the unknown", "1", "国外", "127.0.12.5", Refusal::None},
      {"only china", "2", "国内", "127.0.9.5", Refusal::None},
      {"only china keeps out the US", "2", "国内", "127.0.10.5", Refusal::NotWhitelisted},
      {"city whitelisted", "2", "洛杉矶", "127.0.10.5", Refusal::None},
  };
  for (const Case& c : cases) {
    // The entry goes into both lists and the mode picks the one that counts, so a row needs no
    // column for the list.
    const RoomPolicy p = makeRoomPolicy(c.mode, "1234567", "", {c.entry}, {c.entry}, 0);
    EXPECT_EQ(judge(p, ip(c.address), {1, 600}, &db, 0, false), c.verdict) << c.what;
  }
}

TEST_F(RegionDbTest, AMissingOrBrokenFileLeavesTheDatabaseClosed) {
  std::string error;
  RegionDb missing(file_.string() + ".none", &error);
  EXPECT_FALSE(missing.open());
  EXPECT_NE(error.find(".none"), std::string::npos) << error;
  // A lookup in a closed database gives an empty region, so callers need not ask open() first.
  EXPECT_TRUE(missing.lookup(ip("127.0.9.5")).names.empty());

  { std::ofstream(file_, std::ios::trunc) << "not a database"; }
  // The braces around the stream above close it first, so the text is in the file before the
  // database reads it.
  RegionDb broken(file_, &error);
  EXPECT_FALSE(broken.open());
}

TEST(RoomPolicy, JsonFormRoundTripsAndRefusesWhatIsNotAPolicy) {
  const RoomPolicy p = makeRoomPolicy("2", "135", "[超时=12]9:00-12:00 / 22:00-2:00", {"1.2.3.*"}, {"浙江", "10.0.0.1"}, 7);
  // Goes through written text and not just the Json value, so a member that changes its type or
  // encoding on the way would show.
  const auto back = policyFromJson(kx::json::parse(kx::json::write(toJson(p))).value());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);

  using kx::json::Json;
  std::vector<std::string> many(kMaxListEntries + 1, "1.1.1.1");
  struct Case {
    const char* what;
    std::function<void(Json&)> spoil;
  };
  // Each row spoils a single member of a form that is otherwise accepted, so the refusal can only
  // come from that member. The bounds are tried one step out: 1440 follows the last minute of a
  // day, 1439, and the long list has one entry too many.
  const Case cases[] = {
      {"not an object", [](Json& j) { j = Json::array(); }},
      {"missing member", [](Json& j) { j.erase("days"); }},
      {"day 8", [](Json& j) { j["days"] = "128"; }},
      {"minute past the day", [](Json& j) { j["hours"] = Json::array({Json::array({0, 1440})}); }},
      {"range of three", [](Json& j) { j["hours"] = Json::array({Json::array({0, 1, 2})}); }},
      {"negative timeout", [](Json& j) { j["open_timeout"] = -1; }},
      {"text for a number", [](Json& j) { j["max_visitors"] = "7"; }},
      {"list too long", [&](Json& j) { j["black"] = many; }},
      {"entry not text", [](Json& j) { j["white"] = Json::array({1}); }},
  };
  for (const Case& c : cases) {
    Json j = toJson(p);
    c.spoil(j);
    EXPECT_FALSE(policyFromJson(j)) << c.what;
  }
}

}  // namespace
}  // namespace kx::service::test
