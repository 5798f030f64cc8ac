// The hosting device's side of a P2P visit, end to end: a real kavrix-service with its edge, a
// real q7tunnel hosting a room of the demo account, a visitor that asks the service for the
// visit, and a visitor endpoint written here that goes through the edge to the tunnel program
// (p2p_auth, p2p_recon, the direct channel from the same local port, p2p_connect) and then uses
// the room's service on the LAN through data frames.
#ifdef KX_TUNNEL_BIN
#include "core/codec/codec.h"
#include "core/crypto/crypto.h"
#include "core/ini/deploy.h"
#include "core/json/json.h"
#include "core/net/arq_client.h"
#include "core/net/tcp_agent.h"
#include "core/net/tcp_client.h"
#include "core/proto/envelope.h"
#include "core/proto/p2p_channel.h"
#include "fixtures.h"
#include "hosting.h"
#include "service_process.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

namespace kx::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json::Json;
using json::str;

constexpr auto kLimit = 20s;  // guard against a hang, never a measure of speed

/// One channel of the visitor's punch endpoint: to the edge first, then from the same local
/// address and port straight to the host, exactly one attempt.
class VisitorChannel {
public:
  VisitorChannel(bool udp, bool signal) : udp_(udp) {
    if (udp_) {
      if (signal) {
        arq_.arqSettings().mtu = 1350;
        arq_.udpSettings().maxDatagram = 1350;
      } else {
        arq_.arqSettings() = proto::p2pAnnouncedArqSettings();  // takes the larger messages, if offered
      }
      arq_.udpSettings().detectAttempts = 0;
      arq_.udpSettings().detectIntervalMs = 0;
      arq_.udpSettings().reusePolicy = 2;
    } else {
      agent_.setKeepAlive(0, 0);
      agent_.setReusePolicy(net::ReusePolicy::AddressAndPort);
      agent_.setEvents({[this](net::ConnId id) { onUp(id); },
                        [this](net::ConnId id, std::string_view b) { onData(id, std::string(b)); },
                        [this](net::ConnId id, net::SocketOp, int) { onDown(id); }});
      agent_.start();
    }
  }
  ~VisitorChannel() {
    if (udp_) arq_.stop();
    else agent_.stop();
  }

  bool toEdge(const std::string& edge, const std::string& bindIp) { return open(edge, 1124, bindIp, 0); }

  /// The direct attempt after p2p_recon: the edge leg goes, the same local port reaches the host.
  bool toHost(const Json& recon) {
    net::Endpoint local;
    if (udp_) {
      const auto ep = arq_.localAddress();
      if (!ep) return false;
      local = {ep->address().to_string(), ep->port()};
    } else {
      std::lock_guard lk(mtx_);
      const auto ep = agent_.localAddress(current_);
      if (!ep) return false;
      local = *ep;
      agent_.disconnect(current_);
    }
    return open(str(recon, "con_ip"), static_cast<std::uint16_t>(std::stoi(str(recon, "con_port"))), local.ip,
                local.port);
  }

  void retune(const net::ArqSettings& settings) { arq_.retune(settings); }

  bool send(std::string_view body) {
    std::lock_guard lk(mtx_);
    return udp_ ? arq_.send(body) : agent_.send(current_, body);
  }
  bool sendSealed(const Json& m, const std::string& key) { return send(proto::sealMessage(json::write(m), key)); }

  std::optional<std::string> nextRaw(std::chrono::milliseconds wait = kLimit) {
    std::unique_lock lk(mtx_);
    if (!cv_.wait_for(lk, wait, [&] { return !inbox_.empty(); })) return std::nullopt;
    std::string b = std::move(inbox_.front());
    inbox_.pop_front();
    return b;
  }
  /// The next sealed message opened with key (an empty object when it does not open as JSON).
  std::optional<Json> next(const std::string& key, std::chrono::milliseconds wait = kLimit) {
    const auto raw = nextRaw(wait);
    if (!raw) return std::nullopt;
    const auto plain = crypto::open(*raw, key);
    if (plain) sealedIvs.push_back(raw->substr(0, 12));
    const auto m = plain ? json::parse(codec::gbkToUtf8(*plain)) : std::nullopt;
    return m && m->is_object() ? *m : Json::object();
  }
  /// The IVs of every sealed message opened so far, in arrival order.
  std::vector<std::string> sealedIvs;
  bool waitClosed(std::chrono::milliseconds wait = kLimit) {
    std::unique_lock lk(mtx_);
    return cv_.wait_for(lk, wait, [&] { return closed_; });
  }

private:
  bool open(const std::string& host, std::uint16_t port, const std::string& bindIp, std::uint16_t localPort) {
    std::unique_lock lk(mtx_);
    ++run_;
    connected_ = closed_ = false;
    inbox_.clear();
    bool started;
    if (udp_) {
      const std::uint64_t run = run_;
      arq_.onConnect = [this, run] {
        std::lock_guard g(mtx_);
        if (run == run_) flag(connected_);
      };
      arq_.onReceive = [this, run](std::string& m) {
        std::lock_guard g(mtx_);
        if (run == run_) push(std::move(m));
      };
      arq_.onClose = [this, run](net::CloseReason) {
        std::lock_guard g(mtx_);
        if (run == run_) flag(closed_);
      };
      lk.unlock();
      started = arq_.start(host, port, bindIp, localPort);
      lk.lock();
    } else {
      current_ = agent_.connect(host, port, bindIp, localPort);
      started = current_ != 0;
    }
    return started && cv_.wait_for(lk, kLimit, [&] { return connected_ || closed_; }) && connected_ && !closed_;
  }

  void onUp(net::ConnId id) {
    std::lock_guard lk(mtx_);
    if (id == current_) connected_ = true;
    cv_.notify_all();
  }
  void onData(net::ConnId id, std::string b) {
    std::lock_guard lk(mtx_);
    if (id == current_) inbox_.push_back(std::move(b));
    cv_.notify_all();
  }
  void onDown(net::ConnId id) {
    std::lock_guard lk(mtx_);
    if (id == current_) closed_ = true;
    cv_.notify_all();
  }
  // ARQ events; the caller holds the lock.
  void flag(bool& f) {
    f = true;
    cv_.notify_all();
  }
  void push(std::string m) {
    inbox_.push_back(std::move(m));
    cv_.notify_all();
  }

  bool udp_;
  net::TcpPackAgent agent_;
  net::ArqClient arq_;
  std::mutex mtx_;
  std::condition_variable cv_;
  std::deque<std::string> inbox_;
  net::ConnId current_ = 0;
  std::uint64_t run_ = 0;
  bool connected_ = false, closed_ = false;
};

/// The room's service on the LAN: TCP echo (closing on "quit") or UDP echo.
std::string frameId(std::uint64_t id) {
  std::string s = std::to_string(id);
  return std::string(10 - s.size(), '0') + s;
}

/// Service, hosting device with one room, the tunnel program online, a logged-in visitor.
struct World {
  World(const std::string& address, const std::string& protocol, const std::string& lanIp, std::uint16_t lanPort)
      : service(address) {
    service.start();
    fs::copy_file(service.dir() / "deploy.ini", host.path() / "deploy.ini");
    const CliRoom room = createP2pRoom(service, host.path(), protocol, lanIp, lanPort);
    natId = room.natId;
    number = room.number;
    deploy = ini::loadDeploySettings(host.path() / "deploy.ini").settings.value_or(ini::DeploySettings{});
    tunnel = std::make_unique<Child>(std::vector<std::string>{KX_TUNNEL_BIN, "--workdir", host.path().string()});
    EXPECT_TRUE(eventually([&] { return log().find("设备已上线") != std::string::npos; })) << log();
    visitor = std::make_unique<ServiceLink>(address, deploy, "visitor");
    EXPECT_TRUE(visitor->login(service.demoUser(), service.demoPassword()));
  }

  std::string log() const { return readFile(host.path() / "kavrix" / "logs" / "q7tunnel.log"); }

  /// apply_p2p_connect; the reply (result "yes" expected by the caller).
  Json apply(const std::string& mode) {
    const auto reply = visitor->request(Json{{"type", "apply_p2p_connect"}, {"roomid", number}, {"roomid_password", ""},
                                             {"p2p_server", service.host()}, {"p2p_mode", mode}});
    return reply.value_or(Json::object());
  }

  std::string heartbeat() const { return proto::heartbeatBody(deploy.heartbeatKey, deploy.scramblerKey); }

  Service service;
  client::testing::TempDir host;
  std::string natId, number;
  ini::DeploySettings deploy;
  std::unique_ptr<Child> tunnel;
  std::unique_ptr<ServiceLink> visitor;
};

std::string authBody(const World& w, bool udp, const std::string& token, const std::string& keyNumber, bool signal) {
  const Json auth{{"type", "p2p_auth"},  {"protocol", udp ? "UDP" : "TCP"}, {"p2p_token", token},
                  {"password", keyNumber}, {"group", "apply_user"},          {"mode", signal ? "cmd" : "data"}};
  return codec::base64Encode(crypto::rsaPublicEncrypt(w.deploy.p2pPublicKey, codec::utf8ToGbk(json::write(auth))));
}

/// The visitor's two channels, taken through the edge to the host.
struct Visit {
  /// late: how long the visitor waits after p2p_recon before its one direct attempt.
  Visit(World& w, bool udp, const std::string& visitorIp, std::chrono::milliseconds late = 0ms)
      : udp(udp), signal(udp, true), transfer(udp, false) {
    reply = w.apply(udp ? "2" : "1");
    EXPECT_EQ(str(reply, "result"), "yes") << json::write(reply);
    token = str(reply, "p2p_token");
    key = proto::linkKeyFor(str(reply, "password"));
    for (VisitorChannel* c : {&signal, &transfer}) {
      EXPECT_TRUE(c->toEdge(w.service.host(), visitorIp));
      EXPECT_TRUE(c->send(authBody(w, udp, token, str(reply, "password"), c == &signal)));
    }
    for (VisitorChannel* c : {&signal, &transfer}) {
      const auto recon = c->next(key);
      EXPECT_TRUE(recon && str(*recon, "type") == "p2p_recon") << (recon ? json::write(*recon) : "nothing");
      if (!recon) return;
      std::this_thread::sleep_for(late);
      reached = c->toHost(*recon) && reached;
    }
  }

  /// p2p_connect on both channels (offering the faster transfer channel, or not); the host's answers.
  std::pair<Json, Json> greet(const std::string& withToken, bool offerSpeed = false) {
    Json answers[2];
    for (int i = 0; i < 2; ++i) {
      VisitorChannel& c = i == 0 ? signal : transfer;
      Json hello{{"type", "p2p_connect"}, {"p2p_token", withToken}, {"protocol", udp ? "UDP" : "TCP"}};
      if (offerSpeed) hello[proto::kSpeedMember] = proto::kSpeedLevel;
      c.sendSealed(hello, key);
      answers[i] = c.next(key).value_or(Json::object());
    }
    if (offerSpeed && udp && proto::announcesSpeed(answers[1])) transfer.retune(proto::p2pFastArqSettings());
    return {answers[0], answers[1]};
  }

  void sendFrame(std::uint64_t id, std::string_view payload) {
    std::string plain = frameId(id);
    plain += payload;
    transfer.send(crypto::seal(plain, key));
  }

  /// The next data frame on the transfer channel (id, payload); messages are kept aside.
  std::optional<std::pair<std::uint64_t, std::string>> nextFrame() {
    for (;;) {
      const auto raw = transfer.nextRaw();
      if (!raw) return std::nullopt;
      const auto plain = crypto::open(*raw, key);
      if (!plain) continue;
      transfer.sealedIvs.push_back(raw->substr(0, 12));
      if (plain->size() >= 10 && plain->find_first_not_of("0123456789") >= 10)
        return std::make_pair(std::stoull(plain->substr(0, 10)), plain->substr(10));
      if (const auto m = json::parse(codec::gbkToUtf8(*plain)); m && m->is_object()) messages.push_back(*m);
    }
  }

  /// Waits for the host's disconnect of this ID (frames meanwhile are dropped).
  bool awaitDisconnect(std::uint64_t id) {
    for (;;) {
      for (const Json& m : messages)
        if (str(m, "type") == "disconnect" && str(m, "id") == std::to_string(id)) return true;
      const auto raw = transfer.nextRaw();
      if (!raw) return false;
      const auto plain = crypto::open(*raw, key);
      if (!plain) continue;
      transfer.sealedIvs.push_back(raw->substr(0, 12));
      if (const auto m = json::parse(codec::gbkToUtf8(*plain)); m && m->is_object()) messages.push_back(*m);
    }
  }

  bool udp;
  VisitorChannel signal, transfer;
  Json reply;
  std::string token, key;
  bool reached = true;
  std::vector<Json> messages;
};

/// Random bytes through one connection and back: what comes back is what went. Returns the
/// largest frame payload the host sent.
std::size_t echoThrough(Visit& v, std::uint64_t id, std::size_t total, std::size_t chunk) {
  v.transfer.sendSealed(Json{{"type", "connect"}, {"id", std::to_string(id)}}, v.key);
  std::mt19937 rng(static_cast<unsigned>(id));
  std::string sent(total, '\0');
  for (char& c : sent) c = static_cast<char>(rng());
  std::thread writer([&] {
    for (std::size_t at = 0; at < total; at += chunk) {
      v.sendFrame(id, std::string_view(sent).substr(at, chunk));
      // Paced by the channel: the visitor's own reads would be, too.
      if (!v.udp) std::this_thread::sleep_for(std::chrono::microseconds(200));
      else std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  std::string back;
  std::size_t largest = 0;
  while (back.size() < total) {
    const auto f = v.nextFrame();
    if (!f) break;
    EXPECT_EQ(f->first, id);
    largest = std::max(largest, f->second.size());
    back += f->second;
  }
  writer.join();
  EXPECT_EQ(back.size(), total);
  EXPECT_TRUE(back == sent) << "the bytes came back changed";
  return largest;
}

void relaysATcpRoom(const std::string& base, int last, bool udp) {
  const std::string lanIp = base + std::to_string(last + 2);
  LanEcho lan(lanIp, false);
  World w(base + std::to_string(last), "TCP", lanIp, lan.port());
  Visit v(w, udp, base + std::to_string(last + 1));
  ASSERT_TRUE(v.reached) << w.log();

  // Nothing is served before the token has been shown.
  v.transfer.sendSealed(Json{{"type", "connect"}, {"id", "5"}}, v.key);
  v.sendFrame(5, "early");
  const auto [signalAnswer, transferAnswer] = v.greet(v.token);
  EXPECT_EQ(str(signalAnswer, "type"), "p2p_connect");
  EXPECT_EQ(str(signalAnswer, "p2p_token"), v.token);
  EXPECT_FALSE(signalAnswer.contains("port"));
  EXPECT_EQ(str(transferAnswer, "type"), "p2p_connect");
  EXPECT_EQ(str(transferAnswer, "p2p_token"), v.token);
  EXPECT_EQ(str(transferAnswer, "port"), std::to_string(lan.port()));
  // A visitor that offers nothing is answered as the classic hosts answer, and gets their frames.
  EXPECT_FALSE(transferAnswer.contains(proto::kSpeedMember));

  // Heartbeats come back as they went, on both channels.
  for (VisitorChannel* c : {&v.signal, &v.transfer}) {
    ASSERT_TRUE(c->send(w.heartbeat()));
    EXPECT_EQ(c->nextRaw().value_or("nothing"), w.heartbeat());
  }

  // What does not open with the visit key, or names no open connection, is dropped quietly.
  const std::string wrongKey = proto::linkKeyFor("12345");
  const std::string junk[] = {"not sealed at all", crypto::seal("0000000007stolen", wrongKey),
                              proto::sealMessage(R"({"type":"connect","id":"7"})", wrongKey),
                              crypto::seal("0000000099for nobody", v.key), crypto::seal("12x4567890bad id", v.key),
                              proto::sealMessage(R"({"type":"connect","id":"0"})", v.key),
                              proto::sealMessage(R"({"type":"disconnect","id":"99999999999"})", v.key),
                              proto::sealMessage("[1,2,3]", v.key)};
  for (const std::string& body : junk) ASSERT_TRUE(v.transfer.send(body));

  EXPECT_LE(echoThrough(v, 7, 1u << 20, udp ? 3000 : 1024), udp ? 3000u : 16u * 1024);

  // The LAN side ends a connection: the visitor is told; frames for it are dropped since.
  v.transfer.sendSealed(Json{{"type", "connect"}, {"id", "9"}}, v.key);
  v.sendFrame(9, "quit");
  ASSERT_TRUE(v.awaitDisconnect(9)) << w.log();

  // The owner ends the visit: the host closes its direct channels.
  const auto closed = w.visitor->request(Json{{"type", "close_online_p2p"}, {"roomid", w.number}, {"p2p_token", v.token}});
  ASSERT_TRUE(closed);
  EXPECT_EQ(str(*closed, "result"), "yes") << json::write(*closed);
  EXPECT_TRUE(v.signal.waitClosed()) << w.log();
  EXPECT_TRUE(v.transfer.waitClosed()) << w.log();
  EXPECT_TRUE(eventually([&] { return w.log().find("结束：服务器结束了这次访问") != std::string::npos; })) << w.log();

  // Under the visit key the edge (p2p_recon, first on each channel) and the host count their IVs
  // in ranges of their own: none came twice across both channels and a megabyte of frames.
  std::set<std::string> ivs;
  std::size_t count = 0;
  for (VisitorChannel* c : {&v.signal, &v.transfer}) {
    ASSERT_GE(c->sealedIvs.size(), 2u);
    EXPECT_TRUE(proto::ivInRange(c->sealedIvs.front(), proto::kEdgeIvs)) << c->sealedIvs.front();
    for (std::size_t i = 1; i < c->sealedIvs.size(); ++i)
      EXPECT_TRUE(proto::ivInRange(c->sealedIvs[i], proto::kHostIvs)) << c->sealedIvs[i];
    ivs.insert(c->sealedIvs.begin(), c->sealedIvs.end());
    count += c->sealedIvs.size();
  }
  EXPECT_EQ(ivs.size(), count);
  const std::string log = w.log();
  EXPECT_EQ(log.find(v.token), std::string::npos) << "the token is never logged in the clear";
}

TEST(HostP2p, TcpRoomOverModeOneRelaysBytesIntact) { relaysATcpRoom("127.0.4.", 120, false); }
TEST(HostP2p, TcpRoomOverModeTwoRelaysBytesIntact) { relaysATcpRoom("127.0.4.", 123, true); }

TEST(HostP2p, UdpRoomRelaysDatagramsWhole) {
  const std::string lanIp = "127.0.4.128";
  LanEcho lan(lanIp, true);
  World w("127.0.4.126", "UDP", lanIp, lan.port());
  Visit v(w, true, "127.0.4.127");
  ASSERT_TRUE(v.reached) << w.log();
  const auto answers = v.greet(v.token);
  ASSERT_EQ(str(answers.second, "p2p_token"), v.token);

  v.transfer.sendSealed(Json{{"type", "connect"}, {"id", "3"}}, v.key);
  v.transfer.sendSealed(Json{{"type", "connect"}, {"id", "12"}}, v.key);
  const std::size_t sizes[] = {1, 100, 1400, 3000, 4000};
  std::map<std::uint64_t, std::vector<std::string>> expected;
  for (std::uint64_t id : {3u, 12u}) {
    for (std::size_t n : sizes) {
      const std::string d = std::to_string(id) + ":" + std::string(n, static_cast<char>('a' + n % 26));
      expected[id].push_back(d);
      v.sendFrame(id, d);
    }
  }
  std::map<std::uint64_t, std::vector<std::string>> got;
  for (std::size_t i = 0; i < 2 * std::size(sizes); ++i) {
    const auto f = v.nextFrame();
    ASSERT_TRUE(f) << w.log();
    got[f->first].push_back(f->second);
  }
  // Datagrams of one connection keep their order over the reliable channel and the loopback.
  EXPECT_EQ(got, expected);

  // Visits live on the host's link to the service: when it is lost they end.
  w.service.kill();
  EXPECT_TRUE(v.signal.waitClosed()) << w.log();
  EXPECT_TRUE(v.transfer.waitClosed()) << w.log();
  EXPECT_TRUE(eventually([&] { return w.log().find("结束：与服务器的连接已断开") != std::string::npos; })) << w.log();
}

// The host keeps trying from its side (and keeps listening) for a while: a visitor that makes its
// single attempt later than the host's first is still taken on.
TEST(HostP2p, AVisitorThatComesLateIsStillTakenOn) {
  const std::string lanIp = "127.0.4.134";
  LanEcho lan(lanIp, false);
  World w("127.0.4.132", "TCP", lanIp, lan.port());
  for (const bool udp : {false, true}) {
    Visit v(w, udp, "127.0.4.133", 1500ms);
    ASSERT_TRUE(v.reached) << (udp ? "mode two" : "mode one") << "\n" << w.log();
    EXPECT_EQ(str(v.greet(v.token).second, "port"), std::to_string(lan.port()));
    echoThrough(v, 1, 64 * 1024, 2000);
  }
}

// A visitor that offers the faster transfer channel is answered with the offer on that channel
// only, and both sides then move larger frames; a host told not to take it answers as before.
TEST(HostP2p, TheFasterTransferChannelOnlyWhenOfferedAndTaken) {
  const std::string lanIp = "127.0.4.137";
  LanEcho lan(lanIp, false);
  World w("127.0.4.135", "TCP", lanIp, lan.port());
  for (const bool udp : {false, true}) {
    SCOPED_TRACE(udp ? "mode two" : "mode one");
    Visit v(w, udp, "127.0.4.136");
    ASSERT_TRUE(v.reached) << w.log();
    const auto [signalAnswer, transferAnswer] = v.greet(v.token, true);
    EXPECT_FALSE(signalAnswer.contains(proto::kSpeedMember));
    ASSERT_TRUE(proto::announcesSpeed(transferAnswer)) << json::write(transferAnswer);
    const std::size_t chunk = udp ? proto::kFastArqChunk : 60 * 1024;
    const std::size_t largest = echoThrough(v, 2, 4u << 20, chunk);
    EXPECT_GT(largest, udp ? 4096u : 16u * 1024);
    EXPECT_LE(largest, udp ? proto::kFastArqChunk : proto::kFastTcpChunk);
    ASSERT_TRUE(w.visitor->request(Json{{"type", "close_online_p2p"}, {"roomid", w.number}, {"p2p_token", v.token}}));
    EXPECT_TRUE(v.transfer.waitClosed()) << w.log();
  }
}

TEST(HostP2p, AWrongTokenGetsNoService) {
  const std::string lanIp = "127.0.4.131";
  LanEcho lan(lanIp, false);
  World w("127.0.4.129", "TCP", lanIp, lan.port());
  Visit v(w, false, "127.0.4.130");
  ASSERT_TRUE(v.reached) << w.log();
  v.signal.sendSealed(Json{{"type", "p2p_connect"}, {"p2p_token", std::string(32, '0')}, {"protocol", "TCP"}}, v.key);
  v.transfer.sendSealed(Json{{"type", "connect"}, {"id", "1"}}, v.key);
  v.sendFrame(1, "hello");
  EXPECT_TRUE(v.signal.waitClosed()) << w.log();
  EXPECT_TRUE(v.transfer.waitClosed()) << w.log();
  // Nothing came back but the close: no answer, no frame.
  EXPECT_FALSE(v.signal.nextRaw(0ms));
  EXPECT_FALSE(v.transfer.nextRaw(0ms));
  // The visit logs its end once its channels are closed.
  EXPECT_TRUE(eventually([&] { return w.log().find("令牌不符") != std::string::npos; }, 10s)) << w.log();
}

// The owner switches the edge's relaying of visits off for the room: the visitor is no longer
// offered it, and the edge refuses a relay channel all the same.
TEST(HostP2p, TheOwnerCanKeepTheEdgeFromCarryingVisits) {
  const std::string lanIp = "127.0.4.137";
  LanEcho lan(lanIp, false);
  World w("127.0.4.135", "TCP", lanIp, lan.port());
  EXPECT_EQ(str(w.apply("1"), "p2p_relay"), "1");
  std::string out;
  // Each run is a session of its own: one right after the room was created or changed is not
  // held back by the client's 10-second rule.
  const auto relaying = [&](const char* setting) {
    return run({KX_CLI_BIN, "--workdir", w.host.path().string(), "room", "p2p-relay", w.natId, setting}, out) == 0;
  };
  ASSERT_TRUE(relaying("off")) << out;

  const Json reply = w.apply("1");
  ASSERT_EQ(str(reply, "result"), "yes") << json::write(reply);
  EXPECT_FALSE(reply.contains("p2p_relay")) << json::write(reply);
  const Json auth{{"type", "p2p_auth"},          {"protocol", "TCP"},      {"p2p_token", str(reply, "p2p_token")},
                  {"password", str(reply, "password")}, {"group", "apply_user"}, {"mode", "relay_data"}};
  VisitorChannel relay(false, false);
  ASSERT_TRUE(relay.toEdge(w.service.host(), "127.0.4.136"));
  relay.send(codec::base64Encode(crypto::rsaPublicEncrypt(w.deploy.p2pPublicKey, codec::utf8ToGbk(json::write(auth)))));
  const auto refusal = relay.next(proto::linkKeyFor(str(reply, "password")));
  ASSERT_TRUE(refusal);
  EXPECT_EQ(str(*refusal, "type"), "p2p_auth");
  EXPECT_EQ(str(*refusal, "msg"), "房主未允许通过服务器中转 P2P 访问");
  EXPECT_TRUE(relay.waitClosed());

  // Switched on again, the offer comes back.
  ASSERT_TRUE(relaying("on")) << out;
  EXPECT_EQ(str(w.apply("1"), "p2p_relay"), "1");
}

}  // namespace
}  // namespace kx::e2e
#endif
