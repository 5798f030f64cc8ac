// The account monitor's pass: the 30-second refresh order and the watchdog tick.
#include "client/account/account_monitor.h"
#include "core/codec/codec.h"
#include "core/json/json.h"
#include "fixtures.h"

#include <gtest/gtest.h>

#include <fstream>

namespace kx::client {
namespace {

// Runs single passes of the account monitor on a hand-moved clock, and checks how a crash dump is
// packed into the user info request. Every hook appends to one log, so the order of requests,
// waits and ticks can be compared as a whole. The crash dump tests work on real files in a
// temporary directory, because building the request also removes or renames the dump.
TEST(AccountMonitor, RefreshEveryThirtySecondsThenTheWatchdog) {
  std::vector<std::string> log;
  auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  auto last = now;
  bool loggedIn = true;
  AccountMonitor::Hooks h;
  h.loggedIn = [&] { return loggedIn; };
  h.lastRefresh = [&] { return last; };
  h.markRefreshed = [&] {
    log.push_back("mark");
    // Marking comes after both 2-second waits, so the next 30 seconds count from the end of the
    // refresh, 4 seconds after the pass began.
    last = now;
  };
  h.requestProfile = [&] { log.push_back("profile"); };
  h.requestRooms = [&] { log.push_back("rooms"); };
  h.requestServers = [&] { log.push_back("servers"); };
  h.watchdogTick = [&] { log.push_back("tick"); };
  h.now = [&] { return now; };
  h.wait = [&](std::chrono::milliseconds ms, std::stop_token) {
    log.push_back("wait " + std::to_string(ms.count()));
    // Waiting moves the fake clock instead of sleeping.
    now += ms;
    return true;
  };
  AccountMonitor m(h);

  now += std::chrono::seconds(29);
  m.pass();
  EXPECT_EQ(log, (std::vector<std::string>{"tick"}));
  log.clear();
  // 29 seconds gave only the tick; one more makes exactly 30, which already counts as due.
  now += std::chrono::seconds(1);
  m.pass();
  EXPECT_EQ(log, (std::vector<std::string>{"profile", "wait 2000", "rooms", "wait 2000", "servers", "mark", "tick"}));
  log.clear();
  // Logged out, a pass does nothing at all: 60 seconds are overdue, yet even the tick is missing.
  loggedIn = false;
  now += std::chrono::seconds(60);
  m.pass();
  EXPECT_TRUE(log.empty());
}

TEST(AccountMonitor, CrashDumpGoesUpOnce) {
  testing::TempDir dir;
  // The length is given because the data contains a zero byte, at which a plain C string would
  // end.
  const std::string bytes("MDMP\0\x01\x02", 7);
  {
    // The inner scope closes the stream, so the bytes are on disk before the request is built.
    std::ofstream out(dir.path() / "kavrix_crash.dmp", std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  auto first = json::parse(userInfoRequest(dir.path()));
  ASSERT_TRUE(first);
  EXPECT_EQ(json::str(*first, "type"), "get_user_info");
  EXPECT_EQ(json::str(*first, "crash_dmp"), codec::base64Encode(bytes));
  EXPECT_EQ(json::str(*first, "crash_dmp_md5"), codec::md5Hex(bytes));
  // The dump is deleted while the request is built, not after a reply.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "kavrix_crash.dmp"));
  auto second = json::parse(userInfoRequest(dir.path()));
  EXPECT_EQ(json::str(*second, "crash_dmp"), "");
  EXPECT_EQ(json::str(*second, "crash_dmp_md5"), "");
}

TEST(AccountMonitor, CrashDumpTooBigIsKeptAndNamed) {
  testing::TempDir dir;
  // One byte above the limit, the smallest size that is turned away.
  const std::string bytes(kMaxCrashDump + 1, 'x');
  std::ofstream(dir.path() / "kavrix_crash.dmp", std::ios::binary) << bytes;
  std::string notice;
  auto request = json::parse(userInfoRequest(dir.path(), &notice));
  ASSERT_TRUE(request);
  EXPECT_EQ(json::str(*request, "crash_dmp"), "");
  EXPECT_EQ(json::str(*request, "crash_dmp_md5"), "");
  const auto kept = dir.path() / kUnsentCrashDumpName;
  EXPECT_EQ(notice, "崩溃报告超过 2 MB，没有上传，已保存在 " + kept.string());
  EXPECT_EQ(std::filesystem::file_size(kept), bytes.size()) << "the report is not lost";
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "kavrix_crash.dmp")) << "and not offered again";
}

}  // namespace
}  // namespace kx::client
