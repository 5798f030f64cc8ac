// The public relay as a user meets it: a real kavrix-service, a login with kavrix-cli and a real
// q7tunnel in its run directory; the outside reaches the LAN service at the room's public address.
#ifdef KX_TUNNEL_BIN
#include "client/app/client_app.h"
#include "core/ini/deploy.h"
#include "core/ini/ini_file.h"
#include "core/ini/settings.h"
#include "core/json/json.h"
#include "fixtures.h"
#include "hosting.h"
#include "platform/platform.h"
#include "service_process.h"

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

namespace kx::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kLimit = 20s;    // guard against a hang, never a measure of speed
constexpr auto kComeBack = 60s;  // a link's reconnect waits out its backoff first
constexpr int kHttpPort = 18080, kHttpsPort = 18443;

/// A port nothing listens on (it was free a moment ago).
int unusedPort(const std::string& ip) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = ipv4(ip, 0);
  socklen_t n = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

/// A round trip through an echo room: the room serves.
bool echoes(const std::string& host, int port, std::chrono::milliseconds limit = 2s) {
  Outside c(host, port);
  return c.ok() && c.send("ping") && c.read(4, limit) == "ping";
}

/// A LAN TCP service that keeps what it received, for looking at the bytes the room delivers.
class LanRecorder {
public:
  explicit LanRecorder(const std::string& ip) {
    server_.setEvents({nullptr,
                       [this](net::ConnId, std::string_view d) {
                         std::lock_guard lock(m_);
                         got_.append(d);
                       },
                       nullptr});
    EXPECT_TRUE(server_.start(ip, 0));
  }
  ~LanRecorder() { server_.stop(); }
  std::uint16_t port() const { return server_.port(); }
  std::string received() {
    std::lock_guard lock(m_);
    return got_;
  }

private:
  net::TcpServer server_;
  std::mutex m_;
  std::string got_;
};

/// A service with the relay's web ports on free high ports, the demo account on a roomy plan
/// with the console, logged in with kavrix-cli in a run directory where q7tunnel runs as that device.
class Relay {
public:
  explicit Relay(const std::string& host) : service(host) {
    const fs::path cfgFile = service.dir() / "service.json";
    auto cfg = json::parse(readFile(cfgFile));
    EXPECT_TRUE(cfg) << readFile(cfgFile);
    if (cfg) {
      (*cfg)["http_relay_port"] = kHttpPort;
      (*cfg)["https_relay_port"] = kHttpsPort;
      std::ofstream(cfgFile, std::ios::trunc) << cfg->dump(2) << "\n";
    }
    // Set before the service runs, so every room starts under it.
    std::string out;
    EXPECT_EQ(service.admin({"plan", "roomy", "--rooms", "20", "--mbps", "1000", "--day-flow", "100", "--visitors",
                             "100", "--devices", "10", "--console", "yes"},
                            out),
              0)
        << out;
    EXPECT_EQ(service.admin({"set-plan", service.demoUser(), "roomy"}, out), 0) << out;
    service.start();
    fs::copy_file(service.dir() / "deploy.ini", runDir.path() / "deploy.ini");
    EXPECT_EQ(cli({"login", service.demoUser(), "--device", "new"}, out, service.demoPassword() + "\n"), 0) << out;
  }

  int cli(std::vector<std::string> args, std::string& out, const std::string& input = {}) const {
    args.insert(args.begin(), {KX_CLI_BIN, "--workdir", runDir.path().string()});
    return run(args, out, input);
  }
  /// A new room's id; empty (and a test failure) when the service refused it.
  std::string create(const std::string& protocol, const std::string& lan, std::vector<std::string> extra = {},
                     const std::string& input = {}) {
    std::vector<std::string> args = {"room", "create", "--name", "房间" + std::to_string(++rooms_), "--protocol",
                                     protocol, "--lan", lan};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string out;
    EXPECT_EQ(cli(args, out, input), 0) << out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out.substr(out.rfind('\n') + 1);
  }
  /// The public address column of the room's line in `kavrix-cli rooms`.
  std::string publicAddress(const std::string& natId) const {
    std::string out;
    EXPECT_EQ(cli({"rooms"}, out), 0) << out;
    for (size_t at = 0; at < out.size();) {
      const size_t end = std::min(out.find('\n', at), out.size());
      std::vector<std::string> cols;
      const std::string line = out.substr(at, end - at);
      for (size_t p = 0;;) {
        const size_t tab = line.find('\t', p);
        cols.push_back(line.substr(p, tab - p));
        if (tab == std::string::npos) break;
        p = tab + 1;
      }
      if (cols.size() >= 6 && cols[1] == natId) return cols[5];
      at = end + 1;
    }
    ADD_FAILURE() << "room " << natId << " not listed: " << out;
    return {};
  }
  /// The port of a TCP or UDP room's public address, which must be on this service's host.
  int publicPort(const std::string& natId) const {
    const std::string address = publicAddress(natId);
    const auto colon = address.rfind(':');
    EXPECT_NE(colon, std::string::npos) << address;
    if (colon == std::string::npos) return 0;
    EXPECT_EQ(address.substr(0, colon), service.host());
    return std::stoi(address.substr(colon + 1));
  }
  void startTunnel() {
    tunnel = std::make_unique<Child>(std::vector<std::string>{KX_TUNNEL_BIN, "--workdir", runDir.path().string()});
    ASSERT_GT(tunnel->pid(), 0);
  }
  std::string tunnelLog() const { return readFile(runDir.path() / "kavrix" / "logs" / "q7tunnel.log"); }
  std::string logs() const { return "q7tunnel:\n" + tunnelLog() + "\nservice:\n" + readFile(service.dir() / "service.log"); }

  Service service;
  client::testing::TempDir runDir;
  std::unique_ptr<Child> tunnel;

private:
  int rooms_ = 0;
};

/// Content that is partly repetitive and partly random, so compression meets both kinds.
std::string mixedContent(size_t size) {
  std::mt19937 rng(7);
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = (i / 65536) % 2 ? static_cast<char>(rng()) : static_cast<char>('a' + i % 7);
  return s;
}

TEST(Relay, TcpRoomsCarryStreamsToTheLanService) {
  Relay relay("127.0.6.10");
  LanEcho echo("127.0.6.10", false);
  const std::string lan = "127.0.6.10:" + std::to_string(echo.port());
  struct Case {
    const char* what;
    std::vector<std::string> options;
  };
  const std::vector<Case> cases = {{"plain", {}}, {"encrypted and compressed", {"--encrypt", "--compress"}}};
  std::vector<std::pair<const Case*, int>> ports;
  for (const auto& c : cases) ports.emplace_back(&c, relay.publicPort(relay.create("TCP", lan, c.options)));
  relay.startTunnel();

  const std::string host = relay.service.host();
  for (const auto& [c, port] : ports) {
    SCOPED_TRACE(c->what);
    ASSERT_TRUE(eventually([&, port = port] { return echoes(host, port); }, kLimit)) << relay.logs();
    // A large transfer both ways at once, the bytes unchanged.
    const std::string content = mixedContent(8 << 20);
    Outside visitor(host, port);
    ASSERT_TRUE(visitor.ok());
    std::thread writer([&] { EXPECT_TRUE(visitor.send(content)); });
    const std::string back = visitor.read(content.size(), 60s);
    writer.join();
    ASSERT_EQ(back.size(), content.size());
    EXPECT_TRUE(back == content) << "the echoed bytes differ";
  }

  // Many visitors at once, each answered on its own connection.
  std::vector<std::unique_ptr<Outside>> visitors;
  for (int i = 0; i < 8; ++i) visitors.push_back(std::make_unique<Outside>(host, ports[0].second));
  for (size_t i = 0; i < visitors.size(); ++i) ASSERT_TRUE(visitors[i]->send("visitor " + std::to_string(i)));
  for (size_t i = 0; i < visitors.size(); ++i) {
    const std::string want = "visitor " + std::to_string(i);
    EXPECT_EQ(visitors[i]->read(want.size()), want);
  }

  // A LAN service that is down: the visitor is not left waiting.
  const std::string down = "127.0.6.10:" + std::to_string(unusedPort("127.0.6.10"));
  const std::string deadId = relay.create("TCP", down);
  const int deadRoom = relay.publicPort(deadId);
  Outside nobody(host, deadRoom);
  if (nobody.ok()) {
    EXPECT_TRUE(nobody.endsWithin()) << relay.logs();
  }
  EXPECT_TRUE(eventually([&] {
    return relay.tunnelLog().find("房间 " + deadId + " 的内网服务 " + down + " 无法连接") != std::string::npos;
  })) << relay.tunnelLog();
}

TEST(Relay, ProxyHeaderNamesTheVisitorAndUdpRoomsEchoDatagrams) {
  Relay relay("127.0.6.11");
  LanRecorder recorder("127.0.6.11");
  LanEcho udpEcho("127.0.6.11", true);
  const int proxyPort =
      relay.publicPort(relay.create("TCP", "127.0.6.11:" + std::to_string(recorder.port()), {"--proxy-protocol", "v2"}));
  const int udpPort = relay.publicPort(relay.create("UDP", "127.0.6.11:" + std::to_string(udpEcho.port())));
  relay.startTunnel();
  const std::string host = relay.service.host();

  // PROXY v2 as the LAN listener receives it: the visitor's own address and port.
  const std::string visitorIp = "127.0.6.111";
  int visitorPort = 0;
  std::string got;
  ASSERT_TRUE(eventually(
      [&] {
        Outside visitor(host, proxyPort, visitorIp);
        if (!visitor.ok() || !visitor.send("hello")) return false;
        visitorPort = visitor.localPort();
        return eventually([&] { return (got = recorder.received()).find("hello") != std::string::npos; }, 2s);
      },
      kLimit))
      << relay.logs();
  const std::string signature("\r\n\r\n\0\r\nQUIT\n", 12);
  ASSERT_GE(got.size(), 28u + 5);
  EXPECT_EQ(got.substr(0, 12), signature);
  EXPECT_EQ(static_cast<unsigned char>(got[12]), 0x21u) << "version 2, PROXY";
  EXPECT_EQ(static_cast<unsigned char>(got[13]), 0x11u) << "TCP over IPv4";
  const auto length = static_cast<size_t>(static_cast<unsigned char>(got[14]) << 8 | static_cast<unsigned char>(got[15]));
  ASSERT_GE(length, 12u);
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, got.data() + 16, ip, sizeof ip);
  EXPECT_EQ(std::string(ip), visitorIp);
  const int srcPort = static_cast<unsigned char>(got[24]) << 8 | static_cast<unsigned char>(got[25]);
  EXPECT_EQ(srcPort, visitorPort);
  EXPECT_EQ(got.substr(16 + length), "hello") << "the stream follows the header at once";

  // UDP: a datagram out and back through the room.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  timeval tv{0, 500000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const auto to = ipv4(host, udpPort);
  const std::string datagram = "datagram through the relay";
  std::string reply;
  EXPECT_TRUE(eventually(
      [&] {
        ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        char buf[2048];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        reply.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
        return reply == datagram;
      },
      kLimit))
      << reply << relay.logs();
  ::close(fd);
}

/// curl against the relay's web ports with the room's name resolved to the service's host; the
/// page followed by a line with the HTTP status ("000" when no answer came).
std::string curl(const Relay& relay, const std::string& url, const std::string& name, int port,
                 std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"/usr/bin/curl", "-s", "--max-time", "10", "--resolve",
                                   name + ":" + std::to_string(port) + ":" + relay.service.host(), "-w", "\n%{http_code}"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  std::string out;
  run(args, out);
  return out;
}

TEST(Relay, WebRoomsAreRoutedByHostAndByServerName) {
  if (!fs::exists("/usr/bin/curl") || !fs::exists("/usr/bin/openssl")) GTEST_SKIP() << "needs curl and openssl";
  Relay relay("127.0.6.12");
  LanWeb alpha("127.0.6.12", "alpha-page"), beta("127.0.6.12", "beta-page"), secure("127.0.6.12", "secure-page"),
      gated("127.0.6.12", "gated-page");
  auto lan = [](const LanWeb& w) { return "127.0.6.12:" + std::to_string(w.port()); };
  relay.create("HTTP", lan(alpha), {"--port", "alpha.example.com"});
  relay.create("HTTP", lan(beta), {"--port", "beta.example.com"});
  relay.create("HTTPS", lan(secure), {"--port", "secure.example.com"});
  const std::string gateId = relay.create("HTTP", lan(gated), {"--port", "gate.example.com", "--http-password-stdin"},
                                          "door-Key-42\n");
  EXPECT_EQ(relay.publicAddress(gateId), "http://gate.example.com");

  // The host device's own certificate, made now where the editor tells the user to put it.
  const fs::path certDir = relay.runDir.path() / "ssl" / "secure.example.com";
  fs::create_directories(certDir);
  std::string out;
  ASSERT_EQ(run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                 "/CN=secure.example.com", "-addext", "subjectAltName=DNS:secure.example.com", "-keyout",
                 (certDir / "secure.example.com.key").string(), "-out", (certDir / "secure.example.com.pem").string()},
                out),
            0)
      << out;
  relay.startTunnel();

  auto http = [&](const std::string& name, std::vector<std::string> extra = {}) {
    return curl(relay, "http://" + name + ":" + std::to_string(kHttpPort) + "/", name, kHttpPort, std::move(extra));
  };
  ASSERT_TRUE(eventually([&] { return http("alpha.example.com") == "alpha-page\n200"; }, kLimit))
      << http("alpha.example.com") << relay.logs();
  EXPECT_TRUE(eventually([&] { return http("beta.example.com") == "beta-page\n200"; }, kLimit))
      << http("beta.example.com");
  const std::string unknown = http("nobody.example.com");
  EXPECT_EQ(unknown.substr(unknown.size() - 3), "404");
  EXPECT_EQ(unknown.find("alpha"), std::string::npos) << unknown;

  // A kept-alive connection that asks for another Host never reaches the first room.
  {
    Outside c(relay.service.host(), kHttpPort);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: alpha.example.com\r\n\r\n"));
    const std::string first = c.read(4096, 5s);
    EXPECT_NE(first.find("alpha-page"), std::string::npos) << first;
    c.send("GET / HTTP/1.1\r\nHost: beta.example.com\r\n\r\n");
    const std::string second = c.read(4096, 3s);
    EXPECT_EQ(second.find("alpha-page"), std::string::npos) << second;
  }

  // HTTPS by the server name; the browser sees the device's certificate, not one of the edge.
  const std::string https = "https://secure.example.com:" + std::to_string(kHttpsPort) + "/";
  const std::string cacert = (certDir / "secure.example.com.pem").string();
  EXPECT_TRUE(eventually(
      [&] { return curl(relay, https, "secure.example.com", kHttpsPort, {"--cacert", cacert}) == "secure-page\n200"; },
      kLimit))
      << curl(relay, https, "secure.example.com", kHttpsPort, {"--cacert", cacert}) << relay.logs();
  const std::string stranger = curl(relay, "https://other.example.com:" + std::to_string(kHttpsPort) + "/",
                                    "other.example.com", kHttpsPort, {"-k"});
  EXPECT_EQ(stranger, "\n000") << "an unknown server name is closed";

  // The web password: nothing reaches the LAN service before the login.
  EXPECT_TRUE(eventually([&] { return http("gate.example.com").ends_with("401"); }, kLimit)) << http("gate.example.com");
  EXPECT_EQ(http("gate.example.com", {"-u", "anyone:wrong"}).find("gated-page"), std::string::npos);
  EXPECT_EQ(http("gate.example.com", {"-u", "anyone:door-Key-42"}), "gated-page\n200");
}

TEST(Relay, StopStartAndRestartsOfEitherEnd) {
  Relay relay("127.0.6.13");
  LanEcho echo("127.0.6.13", false);
  const std::string natId = relay.create("TCP", "127.0.6.13:" + std::to_string(echo.port()));
  const int port = relay.publicPort(natId);
  relay.startTunnel();
  const std::string host = relay.service.host();
  ASSERT_TRUE(eventually([&] { return echoes(host, port); }, kLimit)) << relay.logs();

  // Stop: the live connection ends and nobody gets in any more.
  Outside live(host, port);
  ASSERT_TRUE(live.ok());
  ASSERT_TRUE(live.send("live"));
  ASSERT_EQ(live.read(4), "live");
  std::string out;
  ASSERT_EQ(relay.cli({"room", "stop", natId}, out), 0) << out;
  EXPECT_TRUE(live.endsWithin()) << "a stopped room keeps its visitors";
  EXPECT_FALSE(accepts(host, port)) << "a stopped room still listens";

  // Start brings it back at the same address.
  ASSERT_EQ(relay.cli({"room", "start", natId}, out), 0) << out;
  EXPECT_EQ(relay.publicPort(natId), port);
  EXPECT_TRUE(eventually([&] { return echoes(host, port); }, kLimit)) << relay.logs();

  // restart_nat really restarts the relay: the live connection ends, new ones are served.
  Outside beforeRestart(host, port);
  ASSERT_TRUE(beforeRestart.send("live") && beforeRestart.read(4) == "live");
  ASSERT_EQ(relay.cli({"room", "restart", natId}, out), 0) << out;
  EXPECT_TRUE(beforeRestart.endsWithin());
  EXPECT_TRUE(eventually([&] { return echoes(host, port); }, kLimit)) << relay.logs();

  // The tunnel program crashes and is started again: the room serves by itself.
  relay.tunnel->signal(SIGKILL);
  ASSERT_TRUE(relay.tunnel->waitStatus());
  relay.startTunnel();
  EXPECT_TRUE(eventually([&] { return echoes(host, port); }, kComeBack)) << relay.logs();

  // The service restarts: q7tunnel links again and the room comes back without the user.
  relay.service.kill();
  relay.service.start();
  EXPECT_TRUE(eventually([&] { return echoes(host, port); }, kComeBack)) << relay.logs();
}

/// The number after the first '#' of an admin command's output.
std::string idAfterHash(const std::string& out) {
  const auto hash = out.find('#');
  if (hash == std::string::npos) return {};
  return out.substr(hash + 1, out.find_first_not_of("0123456789", hash + 1) - hash - 1);
}

TEST(Relay, AClusterOfTwoEdgeProcessesServesAtBothAddressesAndAfterAnEdgeRestart) {
  Relay relay("127.0.6.20");
  std::string out;
  // Clusters are a plan's aggregated links.
  ASSERT_EQ(relay.service.admin({"set-plan", relay.service.demoUser(), "专业版"}, out), 0) << out;
  const std::vector<std::string> addresses = {"127.0.6.21", "127.0.6.22"};
  std::vector<std::string> ids;
  for (const std::string& a : addresses) {
    ASSERT_EQ(relay.service.admin({"edge", "add", a}, out), 0) << out;
    ids.push_back(idAfterHash(out));
    ASSERT_FALSE(ids.back().empty()) << out;
  }
  ASSERT_EQ(relay.service.admin({"cluster", "add", "双边缘集群", ids[0], ids[1]}, out), 0) << out;
  const std::string cluster = idAfterHash(out);
  std::vector<std::unique_ptr<Child>> edges;
  auto startEdge = [&](std::size_t i) {
    const fs::path file = relay.service.dir() / "edges" / ("edge-" + ids[i] + ".json");
    return std::make_unique<Child>(std::vector<std::string>{KX_SERVICE_BIN, "edge", "--config", file.string()},
                                   relay.service.dir() / ("edge-" + ids[i] + ".log"));
  };
  for (std::size_t i = 0; i < addresses.size(); ++i) edges.push_back(startEdge(i));
  auto logs = [&] {
    std::string all = relay.logs();
    for (const std::string& id : ids) all += "\nedge " + id + ":\n" + readFile(relay.service.dir() / ("edge-" + id + ".log"));
    return all;
  };

  LanEcho echo("127.0.6.20", false);
  const std::string natId = relay.create("TCP", "127.0.6.20:" + std::to_string(echo.port()), {"--server", cluster});
  const std::string address = relay.publicAddress(natId);
  const int port = std::stoi(address.substr(address.rfind(':') + 1));
  relay.startTunnel();
  for (const std::string& a : addresses)
    EXPECT_TRUE(eventually([&] { return echoes(a, port); }, kComeBack)) << a << "\n" << logs();

  // One edge process crashes: the other goes on serving; started again, it serves by itself.
  edges[0]->signal(SIGKILL);
  ASSERT_TRUE(edges[0]->waitStatus());
  EXPECT_TRUE(eventually([&] { return !accepts(addresses[0], port); }, kLimit));
  EXPECT_TRUE(echoes(addresses[1], port)) << logs();
  edges[0] = startEdge(0);
  EXPECT_TRUE(eventually([&] { return echoes(addresses[0], port); }, kComeBack)) << logs();
  ASSERT_EQ(relay.service.admin({"edges"}, out), 0) << out;
  EXPECT_TRUE(eventually([&] {
    relay.service.admin({"edges"}, out);
    return out.find(addresses[0] + "  独立边缘进程  在线") != std::string::npos &&
           out.find(addresses[1] + "  独立边缘进程  在线") != std::string::npos;
  }, kLimit)) << out;

  // The terminal service crashes and comes back: the edges link again and serve the room.
  relay.service.kill();
  relay.service.start();
  for (const std::string& a : addresses)
    EXPECT_TRUE(eventually([&] { return echoes(a, port); }, kComeBack)) << a << "\n" << logs();

  // Stopping the room ends access at both edges.
  ASSERT_EQ(relay.cli({"room", "stop", natId}, out), 0) << out;
  for (const std::string& a : addresses) EXPECT_TRUE(eventually([&] { return !accepts(a, port); }, kLimit)) << a;
}

TEST(Relay, TheClientSeesARelayedRoomOnlineAndCopiesItsPublicAddress) {
  Relay relay("127.0.6.14");
  LanEcho echo("127.0.6.14", false);
  const std::string natId = relay.create("TCP", "127.0.6.14:" + std::to_string(echo.port()));
  const std::string address = relay.publicAddress(natId);
  const int port = relay.publicPort(natId);
  relay.startTunnel();
  ASSERT_TRUE(eventually([&] { return echoes(relay.service.host(), port); }, kLimit)) << relay.logs();

  // The hosting device as the account's other devices know it.
  const auto deploy = ini::loadDeploySettings(relay.runDir.path() / "deploy.ini");
  ASSERT_TRUE(deploy.settings) << deploy.error;
  ini::IniFile config(relay.runDir.path() / "kavrix" / "config.ini");
  const std::string hostDevice = ini::DeviceCodeStore(config, deploy.settings->deviceCodeKey).read();
  ASSERT_FALSE(hostDevice.empty());

  // The desktop client on another device of the account, its monitors driven by the test.
  client::testing::TempDir run;
  fs::copy_file(relay.service.dir() / "deploy.ini", run.path() / "deploy.ini");
  client::testing::RecordingUi ui;
  std::string error;
  auto ctx = client::ClientContext::create(run.path(), ui, platform::makePlatform(), error);
  ASSERT_TRUE(ctx) << error;
  client::ClientAppOptions options;
  options.monitors = false;
  client::ClientApp app(*ctx, std::move(options));
  app.start();
  auto& flow = app.login();
  using client::LoginView;
  ASSERT_TRUE(flow.view().waitFor([](const LoginView& v) { return v.authReplies > 0 && v.loginSettled(); }, kLimit));
  flow.showWindow(true);
  flow.view().update([&](LoginView& v) {
    v.account = relay.service.demoUser();
    v.password = relay.service.demoPassword();
    v.deviceLabel = "new";
  });
  ASSERT_TRUE(flow.pressLogin());
  ASSERT_TRUE(flow.view().waitFor([](const LoginView& v) { return v.loginSettled(); }, kLimit));
  ASSERT_TRUE(flow.view().get().loggedIn());
  auto& rooms = app.rooms();
  ASSERT_TRUE(eventually([&] { return rooms.roomReplies() > 0 && rooms.serverReplies() > 0; }, kLimit));
  rooms.page().dataPass();
  rooms.page().setDeviceLabels(hostDevice, "主机", "");

  std::string status;
  EXPECT_TRUE(eventually(
      [&] {
        rooms.page().latencyPass();
        status = rooms.stores().localStatus(natId);
        return status.starts_with("在线，延迟 ") && status.ends_with(" ms");
      },
      kLimit))
      << status;

  rooms.info().open(1, natId);
  std::string copied;
  rooms.info().setClipboard([&](const std::string& text) { copied = text; });
  const std::string text = rooms.info().copyAccessAddress();
  EXPECT_EQ(text, address + "【备用地址：" + relay.service.host() + ":" + std::to_string(port) + "】");
  EXPECT_EQ(copied, text);
  app.close({.stopTunnel = false});
}

/// The lines of a command's output that hold every one of the given texts.
std::vector<std::string> linesWith(const std::string& out, std::initializer_list<std::string_view> texts) {
  std::vector<std::string> found;
  for (size_t at = 0; at < out.size();) {
    const size_t end = std::min(out.find('\n', at), out.size());
    const std::string line = out.substr(at, end - at);
    if (std::all_of(texts.begin(), texts.end(), [&](std::string_view t) { return line.find(t) != std::string::npos; }))
      found.push_back(line);
    at = end + 1;
  }
  return found;
}

TEST(Relay, TheConsoleOfARelayingRoomListsEndsAndBlacklistsAnOutsideConnection) {
  Relay relay("127.0.6.30");
  std::string out;
  LanEcho echo("127.0.6.30", false);
  const std::string natId = relay.create("TCP", "127.0.6.30:" + std::to_string(echo.port()));
  const int port = relay.publicPort(natId);
  relay.startTunnel();
  const std::string host = relay.service.host();
  ASSERT_TRUE(eventually([&] { return echoes(host, port); }, kLimit)) << relay.logs();

  // A known transfer on the outside user's connection, which then stays open.
  const std::string intruderIp = "127.0.6.31", otherIp = "127.0.6.32";
  Outside intruder(host, port, intruderIp);
  ASSERT_TRUE(intruder.ok());
  const std::string content = mixedContent(4 << 20);
  std::thread writer([&] { EXPECT_TRUE(intruder.send(content)); });
  ASSERT_EQ(intruder.read(content.size(), 60s).size(), content.size());
  writer.join();
  const std::string joinedAs = intruderIp + ":" + std::to_string(intruder.localPort());

  // The figures and the live connection, its traffic both ways as the edge counted it.
  ASSERT_EQ(relay.cli({"console", natId, "--connections"}, out), 0) << out << relay.logs();
  EXPECT_EQ(linesWith(out, {"转发流量\t8 MB"}).size(), 1u) << out;
  EXPECT_EQ(linesWith(out, {"控制台地址\t" + host + "，在线"}).size(), 1u) << out;
  const auto rows = linesWith(out, {"\t" + intruderIp + "\t"});
  ASSERT_EQ(rows.size(), 1u) << out;
  EXPECT_NE(rows[0].find("上传流量：4 MB | 下载流量：4 MB"), std::string::npos) << rows[0];
  // The id as the listing shows it is what the user passes back.
  const std::string shownId = rows[0].substr(0, rows[0].find('\t'));
  ASSERT_FALSE(shownId.empty());

  // No connection has id 0: refused at once, not left pending until the console gives up.
  EXPECT_EQ(relay.cli({"console", natId, "--disconnect", "00"}, out), 2) << out;
  EXPECT_EQ(linesWith(out, {"连接 ID 应为正整数"}).size(), 1u) << out;

  ASSERT_EQ(relay.cli({"console", natId, "--disconnect", shownId, "--black"}, out), 0) << out << relay.logs();
  EXPECT_EQ(linesWith(out, {"已拉黑 " + intruderIp}).size(), 1u) << out;
  EXPECT_EQ(linesWith(out, {"已断开连接 " + shownId}).size(), 1u) << out;
  EXPECT_TRUE(intruder.endsWithin()) << "the console left the connection open\n" << relay.logs();

  // Stored once, though both the client and the edge reported it.
  ASSERT_EQ(relay.cli({"list", natId, "black"}, out), 0) << out;
  const auto entries = linesWith(out, {"\t" + intruderIp + "\t"});
  ASSERT_EQ(entries.size(), 1u) << out;
  EXPECT_NE(entries[0].find("控制台手动强制拉黑"), std::string::npos) << entries[0];

  // The address is refused from now on; another one is served as before.
  {
    Outside again(host, port, intruderIp);
    if (again.ok()) {
      again.send("ping");
      EXPECT_EQ(again.read(4, 3s), "") << "a blacklisted address reached the LAN service";
    }
  }
  EXPECT_TRUE(eventually([&] {
    return readFile(relay.service.dir() / "service.log").find("拒绝了来自 " + intruderIp + " 的连接：地址在黑名单中") !=
           std::string::npos;
  })) << relay.logs();
  Outside other(host, port, otherIp);
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(other.send("ping"));
  EXPECT_EQ(other.read(4), "ping") << relay.logs();

  // The free period's log: the intruder's join and its leave with what it moved.
  ASSERT_EQ(relay.cli({"console", natId, "--logs", "5"}, out), 0) << out << relay.logs();
  EXPECT_EQ(linesWith(out, {" 加入：" + joinedAs}).size(), 1u) << out << relay.logs();
  EXPECT_EQ(linesWith(out, {" 离开：" + joinedAs + "，上传 4194304 字节，下载 4194304 字节"}).size(), 1u) << out;
  const auto cost = linesWith(out, {"本次预估扣除流量 "});
  ASSERT_EQ(cost.size(), 1u) << out;
  EXPECT_TRUE(cost[0].ends_with("流量 0 B") || cost[0].ends_with("流量 0 KB")) << "the first period is free: " << cost[0];
}

}  // namespace
}  // namespace kx::e2e
#endif
