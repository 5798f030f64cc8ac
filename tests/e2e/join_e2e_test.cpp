// Visiting a room by P2P end to end: a real kavrix-service with its edge, a real q7tunnel hosting
// a TCP room whose service is an echo on the LAN address, and `kavrix-cli join` as the visitor.
// Bytes go through 127.0.0.1:PORT and come back unchanged; Ctrl+C leaves cleanly; the owner's
// close_online_p2p ends the visit from outside.
#ifdef KX_TUNNEL_BIN
#include "core/ini/deploy.h"
#include "core/json/json.h"
#include "core/net/tcp_client.h"
#include "core/proto/envelope.h"
#include "fixtures.h"
#include "hosting.h"
#include "service_process.h"

#include <signal.h>
#include <unistd.h>

#include <asio.hpp>
#include <gtest/gtest.h>

#include <fstream>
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
  World(const std::string& address, const std::string& lanIp, std::uint16_t lanPort) : service(address) {
    service.start();
    for (const auto* d : {&host, &visitor}) fs::copy_file(service.dir() / "deploy.ini", d->path() / "deploy.ini");
    const CliRoom room = createP2pRoom(service, host.path(), "TCP", lanIp, lanPort);
    natId = room.natId;
    number = room.number;
    std::string out;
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

  std::unique_ptr<Child> join(int mode, const std::string& name) {
    return std::make_unique<Child>(std::vector<std::string>{KX_CLI_BIN, "--workdir", visitor.path().string(), "join",
                                                            number, "--mode", std::to_string(mode)},
                                   visitor.path() / (name + ".out"));
  }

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

/// Random bytes through the local access address and back from the LAN echo.
void echoThrough(std::uint16_t port, std::size_t total) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  std::mt19937 rng(port);
  std::string sent(total, '\0');
  for (char& c : sent) c = static_cast<char>(rng());
  std::thread writer([&] { asio::write(s, asio::buffer(sent)); });
  std::string back(total, '\0');
  asio::error_code ec;
  const auto got = asio::read(s, asio::buffer(back), ec);
  writer.join();
  ASSERT_EQ(got, total) << ec.message();
  EXPECT_EQ(checksum(back), checksum(sent));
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

TEST(JoinE2e, ModeOneRelaysThroughTheLocalAddressAndLeaves) { joinRelayAndLeave("127.0.5.", 10, 1); }
TEST(JoinE2e, ModeTwoRelaysThroughTheLocalAddressAndLeaves) { joinRelayAndLeave("127.0.5.", 20, 2); }

}  // namespace
}  // namespace kx::e2e
#endif
