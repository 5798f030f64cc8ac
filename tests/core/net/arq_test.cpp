#include "core/net/arq_client.h"
#include "core/net/arq_server.h"
#include "core/net/kcp.h"

#include <gtest/gtest.h>

#include <chrono>

#include "udp_raw.h"

using namespace kx::net;
using kx::net::testing::EventLog;
using kx::net::testing::RawUdp;

namespace {

const std::string kNotice(kUdpCloseNotice);

std::string le32(std::uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
std::uint32_t rd32(const std::string& s, std::size_t at) {
  return std::uint32_t(std::uint8_t(s[at])) | std::uint32_t(std::uint8_t(s[at + 1])) << 8 |
         std::uint32_t(std::uint8_t(s[at + 2])) << 16 | std::uint32_t(std::uint8_t(s[at + 3])) << 24;
}
// Handshake bytes as observed on the wire: 4F BB 01 flag self peer.
std::string hs(int flag, std::uint32_t self, std::uint32_t peer) {
  return std::string("\x4F\xBB\x01", 3) + char(flag) + le32(self) + le32(peer);
}
// One KCP segment as stock KCP writes it.
std::string segment(std::uint32_t conv, int cmd, int frg, std::uint16_t wnd, std::uint32_t ts, std::uint32_t sn,
                    std::uint32_t una, const std::string& payload) {
  return le32(conv) + char(cmd) + char(frg) + char(wnd) + char(wnd >> 8) + le32(ts) + le32(sn) + le32(una) +
         le32(static_cast<std::uint32_t>(payload.size())) + payload;
}
bool isHandshake(const std::string& d) { return d.size() == 12; }

struct Server {
  explicit Server(ArqSettings a = {}, UdpSettings u = {}) : server(a, u) {
    server.onAccept = [this](ConnId id, const asio::ip::udp::endpoint&) { log.add("accept " + std::to_string(id)); };
    server.onHandshake = [this](ConnId id) {
      last = id;
      log.add("ready " + std::to_string(id));
    };
    server.onReceive = [this](ConnId id, std::string& m) {
      log.add("recv " + m.substr(0, 16));
      if (echo) server.send(id, m);
    };
    server.onClose = [this](ConnId id, CloseReason r) { log.add(std::string("close ") + toString(r)); };
    if (!server.start("127.0.0.1", 0)) throw std::runtime_error("server start");
  }
  std::uint16_t port() const { return server.localPort(); }
  // Declared before the server: its stop() in the destructor still raises close events.
  EventLog log;
  std::atomic<ConnId> last{0};
  bool echo = false;
  ArqServer server;
};

struct Client {
  explicit Client(ArqSettings a = {}, UdpSettings u = {}) : client(a, u) {
    client.onConnect = [this] { log.add("connect " + std::to_string(client.extra())); };
    client.onReceive = [this](std::string& m) {
      std::lock_guard lock(mu);
      got.push_back(m);
      log.add("recv");
    };
    client.onClose = [this](CloseReason r) { log.add(std::string("close ") + toString(r) + " " + std::to_string(client.extra())); };
  }
  EventLog log;
  std::mutex mu;
  std::vector<std::string> got;
  ArqClient client;
};

// Plays a client on a raw socket up to the point where the server is ready; returns S.
std::uint32_t rawHandshake(RawUdp& raw, std::uint16_t port, std::uint32_t c, Server& s, bool sendComplete = true) {
  raw.sendTo(port, hs(0, c, 0));
  const auto first = raw.receiveMatching(isHandshake);
  if (!first) return 0;
  const std::uint32_t sid = rd32(*first, 4);
  raw.sendTo(port, hs(0, c, sid));
  if (!s.log.waitCount("ready", 1)) return 0;
  if (sendComplete) raw.sendTo(port, hs(1, c, sid));
  return sid;
}

TEST(ArqHandshake, ServerRepliesByteForByteAsObserved) {
  Server s;
  RawUdp raw;
  const std::uint32_t c = 0x11223344;
  raw.sendTo(s.port(), hs(0, c, 0));
  const auto first = raw.receive();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 12u);
  const std::uint32_t sid = rd32(*first, 4);
  ASSERT_NE(sid, 0u);
  ASSERT_NE(sid, c);
  EXPECT_EQ(*first, hs(0, sid, 0));          // sent at once when the session is created
  EXPECT_EQ(raw.receive(), hs(0, sid, c));   // our id learned: answered straight away
  raw.sendTo(s.port(), hs(0, c, sid));
  ASSERT_TRUE(s.log.waitCount("ready", 1));
  EXPECT_EQ(raw.receiveMatching(isHandshake), hs(1, sid, c));
  raw.sendTo(s.port(), hs(1, c, sid));

  // Data from a stock-KCP peer: its conv is its own id; the ack carries the server's id.
  raw.sendTo(s.port(), segment(c, 81, 0, 128, 1000, 0, 0, "hello"));
  ASSERT_TRUE(s.log.waitCount("recv hello", 1));
  const auto ack = raw.receiveMatching([](const std::string& d) { return d.size() >= 24 && d[4] == 82; });
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->size(), 24u);
  EXPECT_EQ(rd32(*ack, 0), sid);
  EXPECT_EQ(ack->at(5), 0);              // frg
  EXPECT_EQ(rd32(*ack, 8), 1000u);       // ts echoed
  EXPECT_EQ(rd32(*ack, 12), 0u);         // sn acknowledged
  EXPECT_EQ(rd32(*ack, 16), 1u);         // una
  EXPECT_EQ(rd32(*ack, 20), 0u);         // len

  ASSERT_TRUE(s.server.send(s.last, "world"));
  const auto push = raw.receiveMatching([](const std::string& d) { return d.size() >= 24 && d[4] == 81; });
  ASSERT_TRUE(push);
  EXPECT_EQ(push->size(), 29u);
  EXPECT_EQ(rd32(*push, 0), sid);
  EXPECT_EQ(rd32(*push, 12), 0u);  // sn
  EXPECT_EQ(rd32(*push, 16), 1u);  // una: our segment 0 received
  EXPECT_EQ(push->substr(24), "world");

  // Both sides complete: no more handshakes.
  EXPECT_FALSE(raw.receiveMatching(isHandshake, 400));
}

TEST(ArqHandshake, ClientStartsCleanAndCompletes) {
  RawUdp raw;
  Client c;
  ASSERT_TRUE(c.client.start("127.0.0.1", raw.port()));
  const auto a = raw.receive();
  ASSERT_TRUE(a);
  ASSERT_EQ(a->size(), 12u);  // no empty probe first
  const std::uint32_t cid = rd32(*a, 4);
  EXPECT_EQ(*a, hs(0, cid, 0));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(raw.receive(), hs(0, cid, 0));  // repeated until the server answers
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));

  const std::uint32_t sid = 0x55667788;
  raw.reply(hs(0, sid, 0));
  EXPECT_EQ(raw.receiveMatching([&](const std::string& d) { return d != hs(0, cid, 0); }), hs(0, cid, sid));
  raw.reply(hs(0, sid, cid));
  ASSERT_TRUE(c.log.waitCount("connect", 1));
  EXPECT_EQ(raw.receiveMatching(isHandshake), hs(1, cid, sid));
  raw.reply(hs(1, sid, cid));
  EXPECT_FALSE(raw.receiveMatching(isHandshake, 400));
}

TEST(ArqHandshake, PeerThatNeverCompletesIsDroppedAfterFiveSeconds) {
  Server s;
  RawUdp raw;
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_NE(rawHandshake(raw, s.port(), 0xABCD, s, /*sendComplete=*/false), 0u);
  // Ready is not enough: without our flag 1 the session goes.
  ASSERT_TRUE(raw.receiveMatching([](const std::string& d) { return d == kNotice; }, 8000));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4500));
  ASSERT_TRUE(s.log.waitCount("close handshake", 1));
  EXPECT_EQ(s.server.connectionCount(), 0u);
}

struct MalformedCase {
  const char* name;
  std::function<std::vector<std::string>(std::uint32_t c)> datagrams;
};

class ArqMalformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(ArqMalformed, ClosesTheSessionWithNotice) {
  Server s;
  RawUdp raw;
  const std::uint32_t c = 77;
  ASSERT_NE(rawHandshake(raw, s.port(), c, s), 0u);
  for (const auto& d : GetParam().datagrams(c)) raw.sendTo(s.port(), d);
  ASSERT_TRUE(raw.receiveMatching([](const std::string& d) { return d == kNotice; }));
  ASSERT_TRUE(s.log.waitCount("close protocol", 1));
  EXPECT_EQ(s.log.count("recv"), 0u);
}

std::vector<std::string> fragments(std::uint32_t c, int count, std::size_t each) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i)
    out.push_back(segment(c, 81, count - 1 - i, 128, 0, static_cast<std::uint32_t>(i), 0, std::string(each, 'f')));
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Datagrams, ArqMalformed,
    ::testing::Values(
        MalformedCase{"OneByte", [](std::uint32_t) { return std::vector<std::string>{"x"}; }},
        MalformedCase{"ElevenBytes", [](std::uint32_t) { return std::vector<std::string>{std::string(11, 'x')}; }},
        MalformedCase{"ThirteenBytes", [](std::uint32_t) { return std::vector<std::string>{std::string(13, 'x')}; }},
        MalformedCase{"TwentyThreeBytes", [](std::uint32_t) { return std::vector<std::string>{std::string(23, 'x')}; }},
        MalformedCase{"HandshakeBadMagic", [](std::uint32_t c) { return std::vector<std::string>{"\x4F\xBC\x01" + std::string(1, '\0') + le32(c) + le32(0)}; }},
        MalformedCase{"HandshakeBadFlag", [](std::uint32_t c) { return std::vector<std::string>{hs(2, c, 0)}; }},
        MalformedCase{"UnknownCommand", [](std::uint32_t c) { return std::vector<std::string>{segment(c, 0x99, 0, 128, 0, 0, 0, "")}; }},
        MalformedCase{"LengthBeyondDatagram", [](std::uint32_t c) {
          auto d = segment(c, 81, 0, 128, 0, 0, 0, "abc");
          d[20] = 100;
          return std::vector<std::string>{d};
        }},
        MalformedCase{"MessageAboveMaximum", [](std::uint32_t c) { return fragments(c, 5, 1000); }},
        MalformedCase{"TooManyFragments", [](std::uint32_t c) {
          return std::vector<std::string>{segment(c, 81, 200, 128, 0, 0, 0, "x")};
        }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ArqTransfer, MessagesLargerThanMtuKeepOrderAndBoundaries) {
  // The signal channel's setting on both ends: neither may send datagrams the other refuses.
  ArqSettings a;
  a.mtu = 1350;
  UdpSettings u;
  u.maxDatagram = 1350;
  Server s(a, u);
  s.echo = true;
  Client c(a, u);
  ASSERT_TRUE(c.client.start("127.0.0.1", s.port()));
  ASSERT_TRUE(c.log.waitCount("connect", 1));

  const std::size_t sizes[] = {1, 1326, 1327, 2652, 2653, 4000, 4096, 17};
  std::vector<std::string> sent;
  for (int i = 0; i < 64; ++i) {
    const std::size_t n = sizes[i % std::size(sizes)];
    std::string m(n, '\0');
    for (std::size_t k = 0; k < n; ++k) m[k] = char('a' + (i * 7 + k) % 26);
    sent.push_back(m);
    ASSERT_TRUE(c.client.send(m));
  }
  ASSERT_TRUE(c.log.waitCount("recv", sent.size(), 15000));
  EXPECT_EQ(c.log.count("close"), 0u);
  std::lock_guard lock(c.mu);
  EXPECT_EQ(c.got, sent);  // echoed back one by one: boundaries and order both ways
}

TEST(ArqTransfer, OverLimitMessagesAreRefused) {
  Server s;
  ArqSettings big;
  big.maxMessage = 8192;
  Client c(big);
  ASSERT_TRUE(c.client.start("127.0.0.1", s.port()));
  ASSERT_TRUE(c.log.waitCount("connect", 1));
  ASSERT_TRUE(s.log.waitCount("ready", 1));
  EXPECT_FALSE(c.client.send(""));
  EXPECT_FALSE(c.client.send(std::string(8193, 'x')));  // above our own maximum: fails locally
  EXPECT_FALSE(s.server.send(s.last, std::string(4097, 'x')));
  EXPECT_EQ(c.client.state(), ClientState::Started);

  // Within our maximum but above the receiver's: the receiver closes, we hear its notice.
  ASSERT_TRUE(c.client.send(std::string(5000, 'x')));
  ASSERT_TRUE(s.log.waitCount("close protocol", 1));
  ASSERT_TRUE(c.log.waitCount("close remote", 1));
  EXPECT_EQ(c.client.state(), ClientState::Stopped);
}

// A live session takes new flow settings in order with its sends: the larger message limit holds
// for the very next send, the wider windows carry a burst, and a restart goes back to the settings
// the client was made with.
TEST(ArqTransfer, RetuneAppliesToTheLiveSessionOnly) {
  ArqSettings roomy;
  roomy.maxMessage = 32768;
  Server s(roomy);
  s.echo = true;
  Client c;
  ASSERT_TRUE(c.client.start("127.0.0.1", s.port()));
  ASSERT_TRUE(c.log.waitCount("connect", 1));
  EXPECT_FALSE(c.client.send(std::string(20000, 'x')));

  ArqSettings fast = roomy;
  fast.nodelay = 1;
  fast.intervalMs = 10;
  fast.fastResend = 2;
  fast.noCongestion = true;
  fast.sendWindow = fast.receiveWindow = 1024;
  c.client.retune(fast);
  std::vector<std::string> sent;
  for (int i = 0; i < 200; ++i) {
    std::string m(i % 2 ? 20000 : 300, char('a' + i % 26));
    ASSERT_TRUE(c.client.send(m)) << i;
    sent.push_back(std::move(m));
  }
  ASSERT_TRUE(c.log.waitCount("recv", sent.size(), 15000));
  EXPECT_EQ(c.log.count("close"), 0u);
  {
    std::lock_guard lock(c.mu);
    EXPECT_EQ(c.got, sent);
  }

  ASSERT_TRUE(c.client.start("127.0.0.1", s.port()));
  ASSERT_TRUE(c.log.waitCount("connect", 2));
  EXPECT_FALSE(c.client.send(std::string(20000, 'x')));
}

TEST(ArqClientRestart, NewMarkSameLocalPort) {
  Server s;
  s.echo = true;
  Client c;
  UdpSettings reuse;
  reuse.reusePolicy = 2;
  c.client.udpSettings() = reuse;
  c.client.setExtra(1);
  ASSERT_TRUE(c.client.start("127.0.0.1", s.port(), "127.0.0.1"));
  ASSERT_TRUE(c.log.waitCount("connect 1", 1));
  const auto local = c.client.localAddress();
  ASSERT_TRUE(local);
  EXPECT_EQ(c.client.state(), ClientState::Started);

  c.client.stop();  // its close event still carries the old mark
  EXPECT_EQ(c.log.snapshot().back(), "close local 1");
  EXPECT_EQ(c.client.state(), ClientState::Stopped);
  c.client.setExtra(11);
  ASSERT_TRUE(c.client.start("127.0.0.1", s.port(), local->address().to_string(), local->port()));
  ASSERT_TRUE(c.log.waitCount("connect 11", 1));
  EXPECT_EQ(c.client.localAddress()->port(), local->port());
  ASSERT_TRUE(c.client.send("again"));
  ASSERT_TRUE(c.log.waitCount("recv", 1));
  EXPECT_EQ(s.log.count("ready"), 2u);
  EXPECT_EQ(s.log.count("close remote"), 1u);  // the first run's notice ended its session
}

// Two clients punching towards each other, the second started 50 ms after the first with nothing
// holding its port meanwhile: the first one's handshakes draw port-unreachable. As the library
// does, that ends the first run; with refusals tolerated before the handshake, both meet.
std::uint16_t freeUdpPort() {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  return s.local_endpoint().port();
}

TEST(ArqPunch, ARefusalBeforeThePeerHoldsItsPortIsTransientWhenAskedFor) {
  auto freePort = freeUdpPort;
  for (const bool tolerate : {false, true}) {
    SCOPED_TRACE(tolerate ? "tolerated" : "library's choice");
    ArqSettings a;
    a.refusalsBeforeReady = tolerate;
    UdpSettings u;
    u.detectAttempts = 0;
    u.reusePolicy = 2;
    Client first(a, u), second(a, u);
    const std::uint16_t p1 = freePort(), p2 = freePort();
    ASSERT_NE(p1, p2);
    first.client.setExtra(1);
    second.client.setExtra(2);
    ASSERT_TRUE(first.client.start("127.0.0.1", p2, "127.0.0.1", p1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!tolerate) {
      ASSERT_TRUE(first.log.waitCount("close error 1", 1, 20000));
      continue;
    }
    ASSERT_TRUE(second.client.start("127.0.0.1", p1, "127.0.0.1", p2));
    ASSERT_TRUE(first.log.waitCount("connect 1", 1, 20000));
    ASSERT_TRUE(second.log.waitCount("connect 2", 1, 20000));
    ASSERT_TRUE(first.client.send("through"));
    ASSERT_TRUE(second.log.waitCount("recv", 1, 20000));
    EXPECT_EQ(second.got.front(), "through");
    EXPECT_EQ(first.log.count("close"), 0u);
  }
}

// A reader that stops taking messages closes its receive window: the sender keeps them queued
// (nothing dropped, nothing piling up at the reader) and all arrive in order once it reads again.
TEST(ArqHold, AHeldReceiverStopsTheSenderAndLosesNothing) {
  ArqSettings a;
  a.refusalsBeforeReady = true;
  UdpSettings u;
  u.detectAttempts = 0;
  u.reusePolicy = 2;
  Client sender(a, u), reader(a, u);
  const std::uint16_t p1 = freeUdpPort(), p2 = freeUdpPort();
  ASSERT_TRUE(sender.client.start("127.0.0.1", p2, "127.0.0.1", p1));
  ASSERT_TRUE(reader.client.start("127.0.0.1", p1, "127.0.0.1", p2));
  ASSERT_TRUE(sender.log.waitCount("connect", 1, 20000));
  ASSERT_TRUE(reader.log.waitCount("connect", 1, 20000));
  reader.client.pauseReceive(true);
  constexpr int kMessages = 3000;
  auto message = [](int i) { return std::to_string(i) + std::string(1000, static_cast<char>('a' + i % 26)); };
  for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(sender.client.send(message(i)));
  // The sender's queue stays well above the reader's window: the window closed and stayed closed.
  // The hold reaches the reader's strand a moment later, so a message may slip through before it;
  // after that, nothing more.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::size_t slipped = reader.log.count("recv");
  EXPECT_LE(slipped, 1u);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until) {
    EXPECT_GT(sender.client.pendingSegments(), static_cast<std::size_t>(kMessages - 2 * a.receiveWindow));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(reader.log.count("recv"), slipped);
  reader.client.pauseReceive(false);
  ASSERT_TRUE(reader.log.waitCount("recv", kMessages, 60000)) << reader.log.count("recv");
  std::lock_guard lock(reader.mu);
  for (int i = 0; i < kMessages; ++i) ASSERT_EQ(reader.got[i], message(i)) << i;
  EXPECT_EQ(sender.log.count("close") + reader.log.count("close"), 0u);
}

TEST(ArqDetection, SilentServerIsFoundByTheClient) {
  RawUdp raw;
  ArqSettings a;
  UdpSettings u;
  u.detectAttempts = 2;
  u.detectIntervalMs = 1000;
  Client c(a, u);
  ASSERT_TRUE(c.client.start("127.0.0.1", raw.port()));
  const auto first = raw.receiveMatching(isHandshake);
  ASSERT_TRUE(first);
  const std::uint32_t cid = rd32(*first, 4), sid = 999;
  raw.reply(hs(0, sid, cid));
  ASSERT_TRUE(c.log.waitCount("connect", 1));
  raw.reply(hs(1, sid, cid));
  // From here the raw peer answers nothing, not even detection.
  ASSERT_TRUE(c.log.waitCount("close timeout", 1, 6000));
}

TEST(ArqDetection, SilentClientIsFoundByTheServer) {
  UdpSettings u;
  u.detectAttempts = 2;
  u.detectIntervalMs = 1000;
  Server s({}, u);
  RawUdp raw;
  ASSERT_NE(rawHandshake(raw, s.port(), 4242, s), 0u);
  ASSERT_TRUE(s.log.waitCount("close timeout", 1, 6000));
  EXPECT_FALSE(raw.receiveMatching([](const std::string& d) { return d == kNotice; }, 200));
}

// A peer that completes the handshake and then acknowledges nothing: every message stays queued
// for retransmission, so without a bound the queue grows for as long as the owner sends.
TEST(ArqBacklog, APeerThatNeverAcknowledgesClosesTheSessionAtTheBound) {
  ArqSettings a;
  a.maxWaiting = 64;
  const std::string message(100, 'm');  // one segment each
  {
    SCOPED_TRACE("client");
    RawUdp raw;
    Client c(a);
    ASSERT_TRUE(c.client.start("127.0.0.1", raw.port()));
    const auto first = raw.receiveMatching(isHandshake);
    ASSERT_TRUE(first);
    const std::uint32_t cid = rd32(*first, 4), sid = 777;
    raw.reply(hs(0, sid, cid));
    ASSERT_TRUE(c.log.waitCount("connect", 1));
    raw.reply(hs(1, sid, cid));
    int sent = 0;
    while (sent < 1000 && c.client.send(message)) ++sent;
    ASSERT_TRUE(c.log.waitCount("close backlog", 1, 15000));
    EXPECT_FALSE(c.client.send(message));
  }
  {
    SCOPED_TRACE("server");
    Server s(a);
    RawUdp raw;
    ASSERT_NE(rawHandshake(raw, s.port(), 4343, s), 0u);
    const ConnId id = s.last.load();
    int sent = 0;
    while (sent < 1000 && s.server.send(id, message)) ++sent;
    ASSERT_TRUE(s.log.waitCount("close backlog", 1, 15000));
    EXPECT_TRUE(raw.receiveMatching([](const std::string& d) { return d == kNotice; }));
    // By id: a late handshake datagram of the raw peer may open a fresh session meanwhile.
    EXPECT_FALSE(s.server.isReady(id));
    EXPECT_FALSE(s.server.send(id, message));
  }
}

TEST(ArqLifecycle, StopAndDestroyWhileTrafficFlows) {
  for (int round = 0; round < 10; ++round) {
    auto s = std::make_unique<Server>();
    s->echo = true;
    auto c = std::make_unique<Client>();
    ArqClient* cp = &c->client;
    c->client.onReceive = [cp](std::string& m) { cp->send(m); };  // endless ping-pong
    ASSERT_TRUE(c->client.start("127.0.0.1", s->port()));
    ASSERT_TRUE(c->log.waitCount("connect", 1));
    for (int i = 0; i < 8; ++i) c->client.send(std::string(3000, char('0' + i)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (round % 2) s.reset();
    else c.reset();
  }
}

}  // namespace

namespace {

// KCP against itself over a simulated link (own clock, seeded loss, jitter that reorders):
// whatever the loss, every message arrives whole and in order, and nothing is duplicated.
struct LinkCase {
  const char* name;
  int nodelay, interval, resend;
  bool noCongestion;
  double loss;
};

class KcpEngine : public ::testing::TestWithParam<LinkCase> {};

TEST_P(KcpEngine, DeliversEveryMessageOnceInOrder) {
  const auto& lc = GetParam();
  struct InFlight {
    std::uint32_t due;
    bool toB;
    std::string data;
  };
  std::vector<InFlight> wire;
  std::uint64_t rng = 88172645463325252ull;
  auto next = [&] {
    rng ^= rng << 13, rng ^= rng >> 7, rng ^= rng << 17;
    return rng;
  };
  std::uint32_t now = 0;
  auto link = [&](bool toB) {
    return [&, toB](std::string_view d) {
      if ((next() % 10000) < lc.loss * 10000) return;
      wire.push_back({now + 20 + static_cast<std::uint32_t>(next() % 15), toB, std::string(d)});
    };
  };
  Kcp a(1, link(true)), b(2, link(false));
  for (Kcp* k : {&a, &b}) {
    k->setIgnoreConv(true);
    k->setNoDelay(lc.nodelay, lc.interval, lc.resend, lc.noCongestion);
    k->setMinRto(30);
    k->setWindows(128, 512);
    k->setMtu(1350);
  }
  std::vector<std::string> sent, got;
  for (int i = 0; i < 400; ++i) {
    std::string m(1 + (i * 997) % 4096, '\0');
    for (std::size_t k = 0; k < m.size(); ++k) m[k] = char(i + k * 31);
    sent.push_back(std::move(m));
  }
  std::size_t queued = 0;
  for (; now < 3'600'000 && got.size() < sent.size(); now += 5) {
    while (queued < sent.size() && a.waitingToSend() < 256) ASSERT_TRUE(a.send(sent[queued++]));
    std::vector<InFlight> due;
    for (auto it = wire.begin(); it != wire.end();) {
      if (static_cast<std::int32_t>(now - it->due) >= 0) {
        due.push_back(std::move(*it));
        it = wire.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& d : due) ASSERT_TRUE((d.toB ? b : a).input(d.data));
    std::string m;
    while (b.receive(m)) got.push_back(m);
    a.update(now);
    b.update(now);
  }
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
}

INSTANTIATE_TEST_SUITE_P(Links, KcpEngine,
                         ::testing::Values(LinkCase{"DefaultsClean", 0, 60, 0, false, 0.0},
                                           LinkCase{"DefaultsLossy", 0, 60, 0, false, 0.1},
                                           LinkCase{"FastLossy", 1, 10, 2, true, 0.1},
                                           LinkCase{"FastVeryLossy", 2, 10, 2, true, 0.3}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
