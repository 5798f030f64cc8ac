// Visiting a room by P2P end to end: a real kavrix-service with its edge, a real q7tunnel hosting
// a TCP room whose service is an echo on the LAN address, and `kavrix-cli join` as the visitor.
// Bytes go through 127.0.0.1:PORT and come back unchanged; Ctrl+C leaves cleanly; the owner's
// close_online_p2p ends the visit from outside. A visit whose direct channels do not come up runs
// through the edge, moves to the direct channels when they do, and is metered as the room's traffic.
#ifdef KX_TUNNEL_BIN
#include "core/ini/deploy.h"
#include "core/json/json.h"
#include "core/net/tcp_client.h"
#include "core/proto/envelope.h"
#include "fixtures.h"
#include "hosting.h"
#include "service_process.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

namespace kx::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json::Json;
using json::str;

constexpr auto kLimit = 60s;  // guards against a hang, never a measure of speed

/// Service, a hosting device with one TCP room online, and a visiting device's run directory
/// with the demo account stored (another device of the same account).
struct World {
  /// plan: `admin plan` options of the owner's plan. The visits are tried here, not the plan: by
  /// default the trial plan's 2 Mbit/s cap, which holds relayed visits too, is lifted.
  World(const std::string& address, const std::string& lanIp, std::uint16_t lanPort,
        std::vector<std::string> plan = {"--mbps", "0"})
      : service(address) {
    service.start();
    std::string out;
    plan.insert(plan.begin(), {"plan", kPlan});
    EXPECT_EQ(service.admin(plan, out), 0) << out;
    EXPECT_EQ(service.admin({"set-plan", service.demoUser(), kPlan}, out), 0) << out;
    for (const auto* d : {&host, &visitor}) fs::copy_file(service.dir() / "deploy.ini", d->path() / "deploy.ini");
    const CliRoom room = createP2pRoom(service, host.path(), "TCP", lanIp, lanPort);
    natId = room.natId;
    number = room.number;
    EXPECT_EQ(run({KX_CLI_BIN, "--workdir", visitor.path().string(), "login", service.demoUser(), "--device", "new"},
                  out, service.demoPassword() + "\n"),
              0)
        << out;
    const std::string hostDir = host.path().string();
    tunnel = std::make_unique<Child>(std::vector<std::string>{KX_TUNNEL_BIN, "--workdir", hostDir},
                                     host.path() / "tunnel.out");
    EXPECT_TRUE(eventually([&] { return tunnelLog().find("设备已上线") != std::string::npos; }, kLimit)) << tunnelLog();
  }

  std::string tunnelLog() const { return readFile(host.path() / "kavrix" / "logs" / "q7tunnel.log"); }

  /// extra: further arguments (the relay timing of the direct attempt).
  std::unique_ptr<Child> join(int mode, const std::string& name, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{KX_CLI_BIN, "--workdir", visitor.path().string(), "join", number, "--mode",
                                  std::to_string(mode)};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Child>(args, visitor.path() / (name + ".out"));
  }

  std::string roomLog() const {
    std::string log;
    for (const auto& e : fs::directory_iterator(visitor.path() / "kavrix" / "logs" / "p2p")) log += readFile(e.path());
    return log;
  }

  /// The owner's use today as `admin traffic` prints it, in hundredths of a GB.
  int usedCentiGb() const {
    std::string out;
    service.admin({"traffic", service.demoUser()}, out);
    static const std::regex used(R"(今日已用 (\d+)\.(\d\d) GB)");
    std::smatch m;
    return std::regex_search(out, m, used) ? std::stoi(m[1]) * 100 + std::stoi(m[2]) : -1;
  }

  static constexpr const char* kPlan = "联机测试";
  Service service;
  client::testing::TempDir host, visitor;
  std::string natId, number;
  std::unique_ptr<Child> tunnel;
};

/// The local access port the cli printed on a line of its own; 0 when none came.
std::uint16_t localPort(const Child& cli) {
  std::uint16_t port = 0;
  eventually([&] {
    static const std::regex line(R"((^|\n)127\.0\.0\.1:(\d+)\n)");
    std::smatch m;
    const std::string out = cli.output();
    if (std::regex_search(out, m, line)) port = static_cast<std::uint16_t>(std::stoi(m[2]));
    return port != 0 || out.find("已退出房间") != std::string::npos;
  }, kLimit);
  return port;
}

std::uint64_t checksum(const std::string& s) {
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

/// Shuts the socket down once the limit has passed, so a blocked read or write returns with an error
/// instead of hanging the test (asio repeats a blocking call that a socket time-out interrupts).
class SocketDeadline {
public:
  SocketDeadline(asio::ip::tcp::socket& s, std::chrono::seconds limit)
      : thread_([this, fd = s.native_handle(), limit] {
          std::unique_lock l(mtx_);
          if (cv_.wait_for(l, limit, [&] { return done_; })) return;
          expired_ = true;
          ::shutdown(fd, SHUT_RDWR);
        }) {}
  ~SocketDeadline() {
    {
      std::lock_guard l(mtx_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool expired() const { return expired_; }

private:
  std::mutex mtx_;
  std::condition_variable cv_;
  bool done_ = false;
  std::atomic<bool> expired_{false};
  std::thread thread_;
};

/// Random bytes through a connection to the local access address and back from the LAN echo.
void echoOn(asio::ip::tcp::socket& s, std::size_t total) {
  const SocketDeadline deadline(s, 2 * kLimit);
  std::mt19937 rng(static_cast<unsigned>(total));
  std::string sent(total, '\0');
  for (char& c : sent) c = static_cast<char>(rng());
  std::thread writer([&] {
    asio::error_code ignored;
    asio::write(s, asio::buffer(sent), ignored);
  });
  std::string back(total, '\0');
  asio::error_code ec;
  const auto got = asio::read(s, asio::buffer(back), ec);
  writer.join();
  ASSERT_EQ(got, total) << ec.message() << (deadline.expired() ? " (stalled: gave up after the time limit)" : "");
  EXPECT_EQ(checksum(back), checksum(sent));
}

void echoThrough(std::uint16_t port, std::size_t total) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  echoOn(s, total);
}

void joinRelayAndLeave(const std::string& base, int last, int mode) {
  const std::string lanIp = base + std::to_string(last + 1);
  LanEcho lan(lanIp, false);
  World w(base + std::to_string(last), lanIp, lan.port());
  ASSERT_FALSE(w.number.empty());

  auto cli = w.join(mode, "join");
  const auto port = localPort(*cli);
  ASSERT_NE(port, 0) << cli->output() << w.tunnelLog() << readFile(w.service.dir() / "service.log");
  echoThrough(port, 1u << 20);
  echoThrough(port, 1000);
  EXPECT_TRUE(eventually([&] { return cli->output().find("本地连接数") != std::string::npos; }, kLimit)) << cli->output();

  // Ctrl+C: the room is left cleanly.
  cli->signal(SIGINT);
  EXPECT_EQ(cli->wait(), 0) << cli->output();
  EXPECT_NE(cli->output().find("退出房间成功"), std::string::npos) << cli->output();
  EXPECT_FALSE(accepts("127.0.0.1", port));
  std::string log;
  for (const auto& e : fs::directory_iterator(w.visitor.path() / "kavrix" / "logs" / "p2p")) log += readFile(e.path());
  EXPECT_NE(log.find("：传输通道连接成功"), std::string::npos) << log;
  EXPECT_NE(log.find("：内网服务器连接成功"), std::string::npos) << log;

  // A second visit, ended from outside: the owner stops the room (close_p2p to the visitor).
  auto second = w.join(mode, "second");
  const auto secondPort = localPort(*second);
  ASSERT_NE(secondPort, 0) << second->output();
  echoThrough(secondPort, 4096);
  std::string out;
  EXPECT_EQ(run({KX_CLI_BIN, "--workdir", w.host.path().string(), "room", "stop", w.natId}, out), 0) << out;
  EXPECT_NE(second->wait(), 0) << second->output();
  EXPECT_NE(second->output().find("已退出房间"), std::string::npos) << second->output();
  EXPECT_FALSE(accepts("127.0.0.1", secondPort));
}

// The direct attempt is held back past the host's patience: the edge carries the whole visit, and
// what it carries is the room owner's traffic.
void edgeCarriesTheVisit(const std::string& base, int last, int mode) {
  const std::string lanIp = base + std::to_string(last + 1);
  LanEcho lan(lanIp, false);
  World w(base + std::to_string(last), lanIp, lan.port());
  const int usedBefore = w.usedCentiGb();
  auto cli = w.join(mode, "relayed", {"--relay-after", "0", "--direct-delay", "600000"});
  const auto port = localPort(*cli);
  ASSERT_NE(port, 0) << cli->output() << w.tunnelLog();
  EXPECT_NE(cli->output().find("连接方式 中转"), std::string::npos) << cli->output();
  echoThrough(port, 16u << 20);
  echoThrough(port, 1000);
  EXPECT_NE(w.tunnelLog().find("访客已通过校验（经服务器中转）"), std::string::npos) << w.tunnelLog();
  // 32 MiB went through the edge (16 each way): at least 0.03 GB more once the meter has read it.
  EXPECT_TRUE(eventually([&] { return w.usedCentiGb() >= usedBefore + 3; }, kLimit)) << w.usedCentiGb();
  cli->signal(SIGINT);
  EXPECT_EQ(cli->wait(), 0) << cli->output();
  EXPECT_NE(w.roomLog().find("连接方式：中转"), std::string::npos) << w.roomLog();
  EXPECT_EQ(cli->output().find("连接方式 直连"), std::string::npos) << cli->output();
}

// The direct attempt comes a few seconds late: the visit starts on the edge, then takes the direct
// channels; a connection opened before goes on where it started, a new one goes direct.
void visitMovesToDirect(const std::string& base, int last, int mode) {
  const std::string lanIp = base + std::to_string(last + 1);
  LanEcho lan(lanIp, false);
  World w(base + std::to_string(last), lanIp, lan.port());
  auto cli = w.join(mode, "moving", {"--relay-after", "0", "--direct-delay", "9000"});
  const auto port = localPort(*cli);
  ASSERT_NE(port, 0) << cli->output() << w.tunnelLog();
  asio::io_context io;
  asio::ip::tcp::socket early(io);
  early.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  echoOn(early, 64 * 1024);
  ASSERT_EQ(cli->output().find("连接方式 直连"), std::string::npos) << "moved before the first connection\n" << cli->output();
  ASSERT_TRUE(eventually([&] { return cli->output().find("连接方式 直连") != std::string::npos; }, kLimit))
      << cli->output() << w.tunnelLog();
  echoOn(early, 256 * 1024);
  echoThrough(port, 1u << 20);
  EXPECT_NE(w.tunnelLog().find("已与访客直连"), std::string::npos) << w.tunnelLog();
  EXPECT_NE(w.roomLog().find("已从中转切换到直连"), std::string::npos) << w.roomLog();
  early.close();
  cli->signal(SIGINT);
  EXPECT_EQ(cli->wait(), 0) << cli->output();
}

// A relayed visit is the room's traffic at the edge: it keeps to the room's bandwidth cap, and it
// ends when the owner's traffic is used up, as the room's public side stops then.
TEST(JoinE2e, ARelayedVisitKeepsToTheRoomsCapAndEndsWhenTheOwnersTrafficIsUsedUp) {
  const std::string lanIp = "127.0.5.71";
  LanEcho lan(lanIp, false);
  // 8 Mbit/s: 1 000 000 bytes a second each way.
  World w("127.0.5.70", lanIp, lan.port(), {"--mbps", "8"});
  auto cli = w.join(1, "capped", {"--relay-after", "0", "--direct-delay", "600000"});
  const auto port = localPort(*cli);
  ASSERT_NE(port, 0) << cli->output() << w.tunnelLog();
  ASSERT_TRUE(eventually([&] { return cli->output().find("连接方式 中转") != std::string::npos; }, kLimit))
      << cli->output();
  // 3 MiB each way at the cap takes over 3 s; the edge alone carries it in a fraction of one.
  const auto start = std::chrono::steady_clock::now();
  echoThrough(port, 3u << 20);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 2500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

  // No traffic left for the day (and no package): the edge stops carrying the visit.
  std::string out;
  ASSERT_EQ(w.service.admin({"plan", World::kPlan, "--day-flow", "0"}, out), 0) << out;
  EXPECT_NE(cli->wait(kLimit), 0) << cli->output();
  EXPECT_NE(cli->output().find("已退出房间"), std::string::npos) << cli->output();
  EXPECT_FALSE(accepts("127.0.0.1", port));
}

TEST(JoinE2e, TheEdgeCarriesAModeOneVisitThatCannotGoDirect) { edgeCarriesTheVisit("127.0.5.", 30, 1); }
TEST(JoinE2e, TheEdgeCarriesAModeTwoVisitThatCannotGoDirect) { edgeCarriesTheVisit("127.0.5.", 40, 2); }
TEST(JoinE2e, AModeOneVisitMovesToDirectKeepingItsConnections) { visitMovesToDirect("127.0.5.", 50, 1); }
TEST(JoinE2e, AModeTwoVisitMovesToDirectKeepingItsConnections) { visitMovesToDirect("127.0.5.", 60, 2); }

TEST(JoinE2e, ModeOneRelaysThroughTheLocalAddressAndLeaves) { joinRelayAndLeave("127.0.5.", 10, 1); }
TEST(JoinE2e, ModeTwoRelaysThroughTheLocalAddressAndLeaves) { joinRelayAndLeave("127.0.5.", 20, 2); }

// ---- Back-pressure: a reader that stops, at either end of a visit ----

/// Byte i of the stream: position-dependent, so a lost, doubled or reordered piece shows.
char streamByte(std::uint64_t i) {
  std::uint64_t z = (i >> 3) + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return static_cast<char>(z >> ((i & 7) * 8));
}

/// Bytes offered: 1 GiB, or KX_BACKPRESSURE_MIB.
std::uint64_t offeredBytes() {
  const char* env = std::getenv("KX_BACKPRESSURE_MIB");
  const std::uint64_t mib = env && *env ? std::strtoull(env, nullptr, 10) : 1024;
  return std::max<std::uint64_t>(mib, 1) << 20;
}

std::uint64_t rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

/// One connection through the visit: the writer offers the whole stream while the reader does not
/// read; once the writer is held back, memory stays flat; then the reader takes every byte.
void stalledReader(const std::string& base, int last, int mode, bool upload) {
  const std::uint64_t total = offeredBytes();
  const std::string lanIp = base + std::to_string(last + 1);
  asio::io_context io;
  asio::ip::tcp::acceptor lan(io, asio::ip::tcp::endpoint(asio::ip::make_address(lanIp), 0));
  lan.non_blocking(true);
  World w(base + std::to_string(last), lanIp, lan.local_endpoint().port());
  ASSERT_FALSE(w.number.empty());
  auto cli = w.join(mode, "join");
  const auto port = localPort(*cli);
  ASSERT_NE(port, 0) << cli->output() << w.tunnelLog();

  asio::ip::tcp::socket app(io), service(io);
  app.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    lan.accept(service, ec);
    return !ec;
  }, kLimit)) << w.tunnelLog();
  service.non_blocking(false);
  // Inside ctest's limit, so a stall fails here with the figures printed so far.
  const SocketDeadline appDeadline(app, 540s), serviceDeadline(service, 540s);
  asio::ip::tcp::socket& writerEnd = upload ? app : service;
  asio::ip::tcp::socket& readerEnd = upload ? service : app;

  const pid_t pids[2] = {w.tunnel->pid(), cli->pid()};
  const char* names[2] = {"q7tunnel", "kavrix-cli join"};
  const std::uint64_t rssStart[2] = {rssKiB(pids[0]), rssKiB(pids[1])};

  std::atomic<std::uint64_t> written{0};
  std::thread writer([&] {
    std::vector<char> buf(256 * 1024);
    for (std::uint64_t at = 0; at < total;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), total - at));
      for (std::size_t i = 0; i < n; ++i) buf[i] = streamByte(at + i);
      std::error_code ec;
      asio::write(writerEnd, asio::buffer(buf.data(), n), ec);
      if (ec) return;
      at += n;
      written = at;
    }
  });
  auto closeAll = [&] {
    std::error_code ec;
    app.shutdown(asio::socket_base::shutdown_both, ec);
    service.shutdown(asio::socket_base::shutdown_both, ec);
    if (writer.joinable()) writer.join();
  };

  // Held back: no progress for a few seconds while nobody reads.
  std::uint64_t seen = 0;
  auto moved = std::chrono::steady_clock::now();
  const bool held = eventually([&] {
    const auto now = std::chrono::steady_clock::now();
    if (const auto n = written.load(); n != seen) {
      seen = n;
      moved = now;
    }
    return now - moved > 3s;
  }, 600s);
  const std::uint64_t heldAt = written.load();
  const std::uint64_t rssHeld[2] = {rssKiB(pids[0]), rssKiB(pids[1])};
  std::this_thread::sleep_for(3s);  // an observation window, not a wait for something
  const std::uint64_t heldLater = written.load();
  const std::uint64_t rssLater[2] = {rssKiB(pids[0]), rssKiB(pids[1])};
  std::printf("[ back-pressure ] mode %d %s: held after %.1f MiB of %.0f MiB; RSS q7tunnel %.1f -> %.1f -> %.1f MiB, "
              "cli %.1f -> %.1f -> %.1f MiB\n",
              mode, upload ? "upload" : "download", heldAt / 1048576.0, total / 1048576.0, rssStart[0] / 1024.0,
              rssHeld[0] / 1024.0, rssLater[0] / 1024.0, rssStart[1] / 1024.0, rssHeld[1] / 1024.0, rssLater[1] / 1024.0);
  if (!held || heldAt >= total) {
    closeAll();
    FAIL() << "the writer was never held back (" << heldAt << " of " << total << " bytes went in)";
  }
  EXPECT_LT(heldAt, 256u << 20) << "bytes taken in while nobody read";
  EXPECT_LT(heldLater - heldAt, 16u << 20) << "the hold gave way";
  for (int i = 0; i < 2; ++i) {
    EXPECT_LT(rssHeld[i], rssStart[i] + (192u << 10)) << names[i];
    EXPECT_LT(rssLater[i], rssHeld[i] + (16u << 10)) << names[i] << ": memory grew while held";
  }

  // Reading again: every byte, in order.
  std::vector<char> buf(256 * 1024);
  std::uint64_t got = 0;
  bool same = true;
  while (got < total && same) {
    std::error_code ec;
    const std::size_t n = readerEnd.read_some(asio::buffer(buf), ec);
    if (ec) break;
    for (std::size_t i = 0; i < n && same; ++i) same = buf[i] == streamByte(got + i);
    got += n;
  }
  closeAll();
  EXPECT_TRUE(same) << "different bytes near offset " << got;
  EXPECT_EQ(got, total) << cli->output() << w.tunnelLog();
  EXPECT_EQ(cli->output().find("已退出房间"), std::string::npos) << cli->output();
  EXPECT_EQ(w.tunnelLog().find("接收太慢"), std::string::npos) << w.tunnelLog();
}

TEST(BackPressureE2e, ModeOneDownloadToAStalledProgram) { stalledReader("127.0.9.", 10, 1, false); }
TEST(BackPressureE2e, ModeOneUploadToAStalledService) { stalledReader("127.0.9.", 20, 1, true); }
TEST(BackPressureE2e, ModeTwoDownloadToAStalledProgram) { stalledReader("127.0.9.", 30, 2, false); }
TEST(BackPressureE2e, ModeTwoUploadToAStalledService) { stalledReader("127.0.9.", 40, 2, true); }

}  // namespace
}  // namespace kx::e2e
#endif
