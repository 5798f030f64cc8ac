// Bandwidth caps and traffic accounting without sockets: the token bucket against a scripted
// clock, the adaptive share, and the meter's hourly rows, epochs, day turns and package.
#include "harness.h"

#include "service/db/store.h"
#include "service/edge/rate_limit.h"
#include "service/terminal/meter.h"

#include <gtest/gtest.h>

namespace kx::service::test {
namespace {

using Clock = TokenBucket::Clock;

// Streams taking as much as they may, every millisecond for ten seconds: what moved is rate ×
// time, give or take the first burst and one datagram.
TEST(RateLimit, ABucketHoldsAStreamAndDatagramsToItsRate) {
  const struct {
    std::uint64_t rate;
    std::size_t datagram;  // 0: a stream
  } cases[] = {{mbpsToBytes(8), 0}, {mbpsToBytes(1), 0}, {mbpsToBytes(8), 1400}, {mbpsToBytes(1), 60000}};
  for (const auto& c : cases) {
    TokenBucket bucket;
    const Clock::time_point start{std::chrono::seconds(1000)};
    bucket.setRate(c.rate, start);
    std::uint64_t moved = 0;
    for (int ms = 0; ms <= 10000; ++ms) {
      const auto now = start + std::chrono::milliseconds(ms);
      if (c.datagram == 0) {
        moved += bucket.take(16 * 1024, now);
      } else {
        while (bucket.admit(c.datagram, now)) moved += c.datagram;
      }
    }
    const double expected = static_cast<double>(c.rate) * 10;
    EXPECT_GT(static_cast<double>(moved), expected * 0.97) << c.rate << " " << c.datagram;
    EXPECT_LT(static_cast<double>(moved), expected * 1.01 + 16 * 1024 + static_cast<double>(c.datagram))
        << c.rate << " " << c.datagram;
  }
}

TEST(RateLimit, APacedStreamIsToldWhenToComeBackAndNoCapNeverWaits) {
  TokenBucket bucket;
  const Clock::time_point start{std::chrono::seconds(1000)};
  bucket.setRate(100 * 1000, start);  // burst: the 16 KiB floor
  EXPECT_EQ(bucket.take(1 << 20, start), 16u * 1024);
  EXPECT_EQ(bucket.take(1, start), 0u);
  const auto wait = bucket.waitFor(1 << 20, start);
  EXPECT_GT(wait, std::chrono::milliseconds(30));  // 4 KiB at 100 kB/s
  EXPECT_LT(wait, std::chrono::milliseconds(60));
  EXPECT_GE(bucket.take(4096, start + wait), 4096u);
  // A read that brought less puts the rest back.
  bucket.giveBack(1000);
  EXPECT_EQ(bucket.take(1 << 20, start + wait), 1000u);

  TokenBucket free;
  free.setRate(0, start);
  EXPECT_EQ(free.take(1 << 20, start), 1u << 20);
  EXPECT_TRUE(free.admit(1 << 20, start));
  EXPECT_EQ(free.waitFor(1 << 20, start).count(), 0);
}

// A relayed visit moves whole packs that were read already: they run the room's bucket into debt,
// and the side waits it out. Whatever the pack size the room keeps to its cap, and a stream of a
// public connection on the same meter shares it rather than adding its own.
TEST(RateLimit, PacksSpentIntoDebtKeepTheCapAndShareItWithTheRoomsStreams) {
  const struct {
    std::size_t pack;
    bool withStream;
  } cases[] = {{1024, false}, {64 * 1024, false}, {4u << 20, false}, {1024, true}, {60 * 1024, true}};
  const std::uint64_t rate = mbpsToBytes(8);
  for (const auto& c : cases) {
    RoomMeter meter;
    const Clock::time_point start{std::chrono::seconds(1000)};
    meter.setRate(true, rate, start);
    meter.setRate(false, 0, start);
    std::uint64_t packs = 0, stream = 0;
    Clock::time_point resume = start;
    for (int ms = 0; ms <= 10000; ++ms) {
      const auto now = start + std::chrono::milliseconds(ms);
      if (now >= resume) {
        resume = now + meter.spend(true, c.pack, now);
        packs += c.pack;
      }
      if (c.withStream) stream += meter.take(true, 16 * 1024, now);
    }
    const double expected = static_cast<double>(rate) * 10, moved = static_cast<double>(packs + stream);
    EXPECT_GT(moved, expected * 0.97) << c.pack;
    EXPECT_LT(moved, expected * 1.01 + 16 * 1024 + static_cast<double>(c.pack)) << c.pack;
    if (c.withStream) EXPECT_GT(stream, 0u) << c.pack;
    // The adaptive share sees both, and nothing twice.
    EXPECT_EQ(meter.takeMoved(), std::make_pair(packs + stream, std::uint64_t{0})) << c.pack;
    EXPECT_EQ(meter.takeMoved(), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
  }

  // Without a cap nobody waits; a retired meter says so to whoever holds it.
  RoomMeter free;
  const Clock::time_point now{std::chrono::seconds(5)};
  free.setRate(true, 0, now);
  EXPECT_EQ(free.spend(true, 4u << 20, now).count(), 0);
  EXPECT_FALSE(free.retired());
  free.retire();
  EXPECT_TRUE(free.retired());
}

TEST(RateLimit, AdaptiveRoomsGetTheirCapWhileThereIsRoomAndAFairShareWhenLoaded) {
  const struct {
    std::uint64_t own, pool, othersUsage;
    std::size_t busyOthers;
    std::uint64_t cap;
  } cases[] = {
      {100, 0, 500, 3, 100},   // pool not known: the room's own cap
      {100, 1000, 0, 0, 100},  // alone
      {100, 1000, 850, 1, 100},  // the other leaves exactly... enough room
      {600, 1000, 500, 1, 500},  // loaded: an equal share
      {600, 1000, 800, 3, 250},  // three others busy: a quarter at least
      {600, 1000, 1200, 2, 333},  // over-full: still the share
      {0, 1000, 300, 1, 700},  // no own cap: what the pool leaves
  };
  for (const auto& c : cases)
    EXPECT_EQ(adaptiveCap(c.own, c.pool, c.othersUsage, c.busyOthers), c.cap)
        << c.own << " " << c.pool << " " << c.othersUsage << " " << c.busyOthers;
}

// ---- the meter ----

std::time_t localTime(int year, int month, int day, int hour, int minute) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

using Bytes = std::pair<std::int64_t, std::int64_t>;  // in, out

struct MeterFixture {
  MeterFixture() : dir("127.0.0.61"), store(dir.dir / db::kDatabaseFileName) {
    db::Plan plan = store.defaultPlan();
    plan.name = "计量测试";
    plan.dayFlowGb = 1;
    planId = store.savePlan(plan);
    account = store.createAccount("meter", "meter@example.com", "x", "127.0.0.1", "本机");
    store.setAccountPlan(account, planId, "0000-00-00 00:00:00");
  }
  TrafficMeter meter(std::time_t* now) {
    return TrafficMeter(store, [now] { return *now; });
  }
  TrafficMeter::OwnerOf owner(bool charged = true) {
    return [this, charged](std::int64_t natId) -> std::optional<TrafficMeter::Owner> {
      if (natId == 404) return std::nullopt;
      return TrafficMeter::Owner{account, charged};
    };
  }
  std::pair<std::int64_t, std::int64_t> stored(std::int64_t natId) {
    std::int64_t in = 0, out = 0;
    for (const db::TrafficHour& h : store.trafficHours(account, "0000"))
      if (h.natId == natId) in += h.bytesIn, out += h.bytesOut;
    return {in, out};
  }

  ServiceDir dir;
  db::Store store;
  std::int64_t planId = 0, account = 0;
};

TEST(Meter, CountersAreStoredToTheByteAcrossRelayAndTerminalRestarts) {
  MeterFixture f;
  std::time_t now = localTime(2026, 12, 14, 10, 30);
  {
    TrafficMeter meter = f.meter(&now);
    meter.take("edge-2", "a", {{7, {1, 1000, 300, 0}}}, f.owner());
    meter.take("edge-2", "a", {{7, {1, 1500, 320, 0}}}, f.owner());  // grown: only the growth
    meter.take("edge-2", "a", {{7, {1, 1500, 320, 0}}}, f.owner());  // read again: nothing
  }
  EXPECT_EQ(f.stored(7), Bytes(1500, 320));
  {
    // The terminal restarted: its marks were stored, so the same report adds nothing.
    TrafficMeter meter = f.meter(&now);
    meter.take("edge-2", "a", {{7, {1, 1500, 320, 0}}}, f.owner());
    // The edge restarted: a new epoch counts from zero.
    meter.take("edge-2", "b", {{7, {1, 200, 10, 0}}}, f.owner());
    // Another relay keeps its own marks; a room that is gone is not counted.
    meter.take("local", "x", {{7, {1, 5, 5, 0}}, {404, {1, 99, 99, 0}}}, f.owner());
    meter.take("edge-2", "", {{7, {1, 9999, 9999, 0}}}, f.owner());  // nothing heard yet
  }
  EXPECT_EQ(f.stored(7), Bytes(1705, 335));
  EXPECT_EQ(f.stored(404), Bytes(0, 0));
  TrafficMeter meter = f.meter(&now);
  EXPECT_EQ(meter.use(f.account).today, 2040);
}

TEST(Meter, ARelayThatStartedOverLeavesNoMarksOfItsEarlierRunBehind) {
  MeterFixture f;
  std::time_t now = localTime(2026, 12, 14, 10, 30);
  TrafficMeter meter = f.meter(&now);
  // Room 8 was deleted before the edge restarted; the new run never reports it.
  meter.take("edge-2", "a", {{7, {1, 100, 10, 0}}, {8, {1, 50, 5, 0}}}, f.owner());
  meter.take("local", "x", {{7, {1, 1, 1, 0}}}, f.owner());
  meter.take("edge-2", "b", {{7, {1, 30, 3, 0}}}, f.owner());
  const auto marks = f.store.meterMarks("edge-2");
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks.begin()->first, 7);
  EXPECT_EQ(marks.begin()->second.epoch, "b");
  EXPECT_EQ(f.store.meterMarks("local").size(), 1u) << "another relay's marks are its own";
  // Reading the new run again adds only its growth.
  meter.take("edge-2", "b", {{7, {1, 40, 3, 0}}}, f.owner());
  EXPECT_EQ(f.stored(7), Bytes(141, 14));
  EXPECT_EQ(f.stored(8), Bytes(50, 5));
}

TEST(Meter, TheDayTurnsAtLocalMidnightAndHoursAreKeptApart) {
  MeterFixture f;
  std::time_t now = localTime(2026, 12, 14, 23, 59);
  TrafficMeter meter = f.meter(&now);
  EXPECT_EQ(meter.hourNow(), "2026-12-14 23");
  meter.take("local", "e", {{7, {1, 100, 0, 0}}}, f.owner());
  EXPECT_EQ(meter.use(f.account).today, 100);
  now += 120;
  EXPECT_EQ(meter.hourNow(), "2026-12-15 00");
  EXPECT_EQ(meter.use(f.account).today, 0);
  meter.take("local", "e", {{7, {1, 130, 0, 0}}}, f.owner());
  EXPECT_EQ(meter.use(f.account).today, 30);
  const auto hours = f.store.trafficHours(f.account, "0000");
  ASSERT_EQ(hours.size(), 2u);
  EXPECT_EQ(hours[0].hour, "2026-12-14 23");
  EXPECT_EQ(hours[0].bytesIn, 100);
  EXPECT_EQ(hours[1].hour, "2026-12-15 00");
  EXPECT_EQ(hours[1].bytesIn, 30);
}

TEST(Meter, ThePackageTakesWhatGoesBeyondTheAllowanceAndUnchargedRoomsCostNothing) {
  MeterFixture f;
  std::time_t now = localTime(2026, 12, 14, 12, 0);
  TrafficMeter meter = f.meter(&now);
  f.store.addPackageBytes(f.account, 1000);
  const std::int64_t day = kBytesPerGb;

  meter.take("local", "e", {{7, {1, static_cast<std::uint64_t>(day - 100), 0, 0}}}, f.owner());
  EXPECT_EQ(meter.use(f.account).package, 1000);
  EXPECT_FALSE(meter.use(f.account).exhausted());
  // Fixed-bandwidth rooms are stored but not charged.
  meter.take("local", "e", {{8, {1, 5000, 5000, 0}}}, f.owner(false));
  EXPECT_EQ(f.stored(8), Bytes(5000, 5000));
  EXPECT_EQ(meter.use(f.account).package, 1000);
  // 100 more fills the day, 600 come from the package.
  meter.take("local", "e", {{7, {1, static_cast<std::uint64_t>(day - 100), 700, 0}}}, f.owner());
  EXPECT_EQ(meter.use(f.account).package, 400);
  EXPECT_FALSE(meter.use(f.account).exhausted());
  meter.take("local", "e", {{7, {1, static_cast<std::uint64_t>(day - 100), 1700, 0}}}, f.owner());
  EXPECT_EQ(meter.use(f.account).package, 0);  // never below zero
  EXPECT_TRUE(meter.use(f.account).exhausted());
  f.store.addPackageBytes(f.account, kBytesPerGb);
  EXPECT_FALSE(meter.use(f.account).exhausted());
  // The next day has its allowance again.
  f.store.addPackageBytes(f.account, -2 * kBytesPerGb);
  EXPECT_TRUE(meter.use(f.account).exhausted());
  now += 24 * 3600;
  EXPECT_FALSE(meter.use(f.account).exhausted());
}

TEST(Meter, ConsoleLogsAreChargedOnceWhateverTheRoomsMode) {
  MeterFixture f;
  std::time_t now = localTime(2026, 12, 14, 12, 0);
  TrafficMeter meter = f.meter(&now);
  // A fixed-bandwidth room: its relayed bytes cost nothing, the charged console log does.
  meter.take("local", "e", {{8, {1, 5000, 5000, 0, 700}}}, f.owner(false));
  EXPECT_EQ(meter.use(f.account).today, 700);
  meter.take("local", "e", {{8, {1, 5000, 5000, 0, 700}}}, f.owner(false));  // read again
  meter.take("local", "e", {{8, {1, 5000, 5000, 0, 1000}}}, f.owner(false));  // another log
  EXPECT_EQ(meter.use(f.account).today, 1000);
  EXPECT_EQ(f.stored(8), Bytes(5000, 5000));
}

TEST(Meter, TheProfileShowsTheDaysUseAndThePackage) {
  const struct {
    int dayGb;
    std::int64_t used, package;
    const char *dayFlow, *percentage, *forever;
  } cases[] = {
      {10, 0, 0, "0.00", "0", "0.00 GB"},
      {10, kBytesPerGb / 2 * 5, 3 * kBytesPerGb / 2, "2.50", "25", "1.50 GB"},
      {1, 3 * kBytesPerGb, 0, "3.00", "100", "0.00 GB"},
      {0, 0, 0, "0.00", "100", "0.00 GB"},
  };
  for (const auto& c : cases) {
    RunningService svc("127.0.0.62");
    ASSERT_EQ(svc.admin({"plan", "计量", "--day-flow", std::to_string(c.dayGb)}), 0);
    svc.addAccount("metered", "计量");
    {
      db::Store store(svc.dir.dir / db::kDatabaseFileName);
      const auto account = store.accountByName("metered");
      store.addTraffic(account->id, 1, TrafficMeter(store).hourNow(), c.used, 0, c.used);
      store.addTraffic(account->id, 1, "2000-01-01 00", 777, 0, 777);  // another day
      store.addPackageBytes(account->id, c.package);
    }
    auto user = svc.login("metered");
    ASSERT_TRUE(user);
    const auto info = user->call(Json{{"type", "get_user_info"}, {"crash_dmp", ""}, {"crash_dmp_md5", ""}});
    ASSERT_TRUE(info);
    EXPECT_EQ(kx::json::str(*info, "day_flow"), c.dayFlow);
    EXPECT_EQ(kx::json::str(*info, "day_flow_max"), std::to_string(c.dayGb));
    EXPECT_EQ(kx::json::str(*info, "day_flow_percentage"), c.percentage);
    EXPECT_EQ(kx::json::str(*info, "forever_flow"), c.forever);
    EXPECT_EQ(kx::json::str(*info, "group_day_flow"), std::to_string(c.dayGb));
  }
}

TEST(Meter, AdminTopsUpThePackageInWholeGigabytes) {
  RunningService svc("127.0.0.63");
  svc.addAccount("topup");
  std::string output;
  EXPECT_EQ(svc.admin({"traffic", "topup", "--add", "3"}, &output), 0) << output;
  EXPECT_NE(output.find("流量包余额 3.00 GB"), std::string::npos) << output;
  for (const char* bad : {"0", "-1", "x", ""}) EXPECT_NE(svc.admin({"traffic", "topup", "--add", bad}, &output), 0) << bad;
  EXPECT_NE(svc.admin({"traffic", "nobody", "--add", "1"}, &output), 0);
  db::Store store(svc.dir.dir / db::kDatabaseFileName);
  EXPECT_EQ(store.packageBytes(store.accountByName("topup")->id), 3 * kBytesPerGb);
}

}  // namespace
}  // namespace kx::service::test
