/*
 * Runs a real UDP server and client over loopback and checks which events they raise and which
 * datagrams they send. The server's callbacks append text lines to an event log, and the tests
 * wait on that log before they look up connection ids, since traffic is handled asynchronously.
 * Raw sockets play the remote side where the exact bytes matter, such as an empty probe or the
 * close notice. The client tests build on the server fixture and add a second log, so the events
 * of the two ends stay apart.
 */
#include "core/net/udp_client.h"
#include "core/net/udp_server.h"

#include <gtest/gtest.h>

#include <set>

#include "udp_raw.h"

using namespace kx::net;
using kx::net::testing::EventLog;
using kx::net::testing::RawUdp;

namespace {

const std::string kNotice(kUdpCloseNotice);

struct ServerFixture : ::testing::Test {
  // The callbacks are set before start, so the events of the very first datagram are logged too.
  // Port 0 lets the system pick a free port, which is then read back for the senders.
  void startServer(UdpSettings s = {}) {
    server = std::make_unique<UdpServer>(s);
    server->onAccept = [this](ConnId id, const asio::ip::udp::endpoint& ep) {
      log.add("accept " + std::to_string(id) + " " + std::to_string(ep.port()));
    };
    server->onReceive = [this](ConnId id, std::string& d) { log.add("recv " + std::to_string(id) + " " + d); };
    server->onClose = [this](ConnId id, CloseReason r) { log.add("close " + std::to_string(id) + " " + toString(r)); };
    ASSERT_TRUE(server->start("127.0.0.1", 0));
    port = server->localPort();
    ASSERT_NE(port, 0);
  }
  // Finds a connection id by parsing the accept lines: "accept 3 54012" gives 3 for port 54012.
  // Lines of other events fail the sscanf match and are skipped. The first match wins, and 0 means
  // that the port was not accepted.
  ConnId acceptedFrom(std::uint16_t remotePort) {
    for (const auto& e : log.snapshot()) {
      unsigned long long id = 0;
      unsigned p = 0;
      if (std::sscanf(e.c_str(), "accept %llu %u", &id, &p) == 2 && p == remotePort) return id;
    }
    return 0;
  }
  EventLog log;
  std::unique_ptr<UdpServer> server;
  std::uint16_t port = 0;
};

TEST_F(ServerFixture, EachRemoteEndpointIsOneConnection) {
  startServer();
  RawUdp a, b;
  a.sendTo(port, "one");
  a.sendTo(port, "two");
  b.sendTo(port, "three");
  // The ids are looked up only after all three datagrams have been delivered; earlier the lookup
  // could still give 0.
  ASSERT_TRUE(log.waitCount("recv", 3));
  const ConnId ida = acceptedFrom(a.port()), idb = acceptedFrom(b.port());
  ASSERT_NE(ida, 0u);
  ASSERT_NE(idb, 0u);
  EXPECT_NE(ida, idb);
  EXPECT_EQ(log.count("accept"), 2u);
  EXPECT_EQ(server->connectionCount(), 2u);
  EXPECT_TRUE(server->isConnected(ida));

  // Replies go from the listening port to the right remote only.
  ASSERT_TRUE(server->send(idb, "for b"));
  EXPECT_EQ(b.receive(), "for b");
  EXPECT_FALSE(a.receive(200));
  // The connection is still open, so these two refusals come from the payload alone: an empty one,
  // and 1433 bytes under the default settings.
  EXPECT_FALSE(server->send(ida, ""));
  EXPECT_FALSE(server->send(ida, std::string(1433, 'x')));
}

TEST_F(ServerFixture, EmptyDatagramIsDetectionAnsweredWithEmpty) {
  startServer();
  RawUdp a;
  a.sendTo(port, "");
  // An empty reply differs from no reply: receive gives an empty string for the first and no value
  // for the second.
  EXPECT_EQ(a.receive(), "");
  ASSERT_TRUE(log.waitCount("accept", 1));  // even an empty datagram opens a connection
  EXPECT_EQ(log.count("recv"), 0u);
  EXPECT_EQ(server->connectionCount(), 1u);
}

TEST_F(ServerFixture, CloseNoticeClosesWithoutReply) {
  startServer();
  RawUdp a, stranger;
  a.sendTo(port, "hi");
  ASSERT_TRUE(log.waitCount("recv", 1));
  a.sendTo(port, kNotice);
  ASSERT_TRUE(log.waitCount("close", 1));
  // The accept line stays in the log after the connection is gone, so the id can still be looked
  // up here.
  EXPECT_EQ(log.snapshot().back(), "close " + std::to_string(acceptedFrom(a.port())) + " remote");
  EXPECT_FALSE(a.receive(200));
  EXPECT_EQ(server->connectionCount(), 0u);
  // From an unknown address a notice opens nothing.
  stranger.sendTo(port, kNotice);
  EXPECT_FALSE(stranger.receive(200));
  EXPECT_EQ(log.count("accept"), 1u);
}

TEST_F(ServerFixture, OversizeDatagramClosesKnownConnectionWithNotice) {
  UdpSettings s;
  s.maxDatagram = 100;
  startServer(s);
  RawUdp a, stranger;
  a.sendTo(port, std::string(100, 'a'));  // exactly the maximum is fine
  ASSERT_TRUE(log.waitCount("recv", 1));
  a.sendTo(port, std::string(101, 'a'));
  // The notice and the log line are each waited for, so it does not matter which comes first.
  EXPECT_EQ(a.receive(), kNotice);
  ASSERT_TRUE(log.waitCount("close", 1));
  EXPECT_NE(log.snapshot().back().find("oversize"), std::string::npos);

  stranger.sendTo(port, std::string(101, 'b'));  // unknown address: dropped, nothing opened
  EXPECT_FALSE(stranger.receive(200));
  EXPECT_EQ(log.count("accept"), 1u);
}

TEST_F(ServerFixture, DisconnectAndStopSendTheNotice) {
  startServer();
  RawUdp a, b;
  a.sendTo(port, "x");
  b.sendTo(port, "y");
  ASSERT_TRUE(log.waitCount("recv", 2));
  ASSERT_TRUE(server->disconnect(acceptedFrom(a.port())));
  EXPECT_EQ(a.receive(), kNotice);
  ASSERT_TRUE(log.waitCount("close", 1));
  EXPECT_NE(log.snapshot().back().find(" local"), std::string::npos);
  // The old id still comes out of the log, so this shows that a second disconnect of the same
  // connection is refused.
  EXPECT_FALSE(server->disconnect(acceptedFrom(a.port())));

  server->stop();
  EXPECT_EQ(b.receive(), kNotice);
  // Read without a wait: the close for b must be logged by the time stop has returned and the
  // notice has arrived.
  EXPECT_EQ(log.count("close"), 2u);
  EXPECT_EQ(server->connectionCount(), 0u);
}

TEST_F(ServerFixture, DetectionDropsSilentConnectionsWithoutNotice) {
  UdpSettings s;
  s.detectAttempts = 2;
  s.detectIntervalMs = 1000;
  startServer(s);
  RawUdp silent, chatty;
  silent.sendTo(port, "x");
  chatty.sendTo(port, "y");
  ASSERT_TRUE(log.waitCount("recv", 2));
  // The chatty one keeps the counter at zero with empty datagrams; the silent one is dropped.
  bool closed = false;
  // Twelve rounds of up to 500 ms give about 6 seconds, well beyond two intervals of 1000 ms. The
  // loop ends as soon as a close is logged.
  for (int i = 0; i < 12 && !closed; ++i) {
    chatty.sendTo(port, "");
    closed = log.waitCount("close", 1, 500);
  }
  ASSERT_TRUE(closed);
  EXPECT_EQ(log.snapshot().back(), "close " + std::to_string(acceptedFrom(silent.port())) + " timeout");
  EXPECT_FALSE(silent.receive(100));
  EXPECT_TRUE(server->isConnected(acceptedFrom(chatty.port())));
}

TEST_F(ServerFixture, DetectionOffKeepsConnections) {
  UdpSettings s;
  s.maxDatagram = 1500;
  s.detectAttempts = 0;
  s.detectIntervalMs = 0;
  startServer(s);
  RawUdp a;
  a.sendTo(port, std::string(1500, 'z'));
  ASSERT_TRUE(log.waitCount("recv", 1));
  // This wait has to run out: the peer stays silent after its single datagram, and no close may be
  // logged in 2500 ms.
  EXPECT_FALSE(log.waitCount("close", 1, 2500));
}

// Clients are locals of the test body, so they are destroyed before the fixture's logs that their
// callbacks write to. Call wire before start, or the connect event can be missed.
struct ClientFixture : ServerFixture {
  void wire(UdpClient& c) {
    c.onConnect = [this] { clog.add("connect"); };
    c.onReceive = [this](std::string& d) { clog.add("recv " + d); };
    c.onClose = [this](CloseReason r) { clog.add(std::string("close ") + toString(r)); };
  }
  EventLog clog;
};

TEST_F(ClientFixture, ClientProbesFirstExchangesDataAndStopsWithNotice) {
  startServer();
  UdpClient client;
  wire(client);
  ASSERT_TRUE(client.start("127.0.0.1", port, "127.0.0.1"));
  ASSERT_TRUE(clog.waitCount("connect", 1));
  EXPECT_EQ(client.state(), ClientState::Started);
  ASSERT_TRUE(log.waitCount("accept", 1));
  const auto local = client.localAddress();
  ASSERT_TRUE(local);
  // The server knows the client by its source port, so the id is found through the client's own
  // local address.
  const ConnId id = acceptedFrom(local->port());
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(client.send("ping"));
  ASSERT_TRUE(log.waitCount("recv", 1));
  ASSERT_TRUE(server->send(id, "pong"));
  ASSERT_TRUE(clog.waitCount("recv pong", 1));
  EXPECT_EQ(log.count("recv"), 1u);  // the probe datagram was empty: no receive event

  client.stop();
  EXPECT_EQ(client.state(), ClientState::Stopped);
  // The client's own close is already logged when stop returns. The server hears of it through the
  // notice, so that side is waited for.
  EXPECT_EQ(clog.snapshot().back(), "close local");
  ASSERT_TRUE(log.waitCount("close", 1));
  EXPECT_EQ(log.snapshot().back(), "close " + std::to_string(id) + " remote");
}

TEST_F(ClientFixture, ClientClosesOnNoticeAndOnSilence) {
  RawUdp peer;
  {
    // The inner scope destroys this client before the next one probes the same peer. Both share
    // one log and are told apart by the close reason.
    UdpClient client;
    wire(client);
    ASSERT_TRUE(client.start("127.0.0.1", peer.port()));
    EXPECT_EQ(peer.receive(), "");  // detection starts with one empty datagram
    peer.reply(kNotice);
    ASSERT_TRUE(clog.waitCount("close remote", 1));
    EXPECT_EQ(client.state(), ClientState::Stopped);
    EXPECT_FALSE(peer.receive(200));  // no reply to a notice
  }
  UdpSettings s;
  s.detectAttempts = 2;
  s.detectIntervalMs = 1000;
  UdpClient client(s);
  wire(client);
  ASSERT_TRUE(client.start("127.0.0.1", peer.port()));
  ASSERT_TRUE(clog.waitCount("close timeout", 1, 6000));
  // Once the client has closed, the datagrams queued at the peer are the full record. The loop
  // drains them until a receive gives nothing and counts the empty ones: 1 at connect plus 2 for
  // detectAttempts = 2.
  int probes = 0;
  while (auto d = peer.receive(100)) probes += d->empty();
  EXPECT_EQ(probes, 3);  // one at connect, one per counted tick; the closing tick sends none
}

// Odd rounds destroy the server during the exchange and even rounds stop the client. The failure
// looked for is a crash or a hang, so no expectation follows the teardown.
TEST(UdpServerLifecycle, DestroyWhileTrafficFlows) {
  for (int round = 0; round < 20; ++round) {
    auto server = std::make_unique<UdpServer>();
    std::atomic<int> got{0};
    UdpServer* raw = server.get();  // the unique_ptr reads null while its destructor runs
    server->onReceive = [&got, raw](ConnId id, std::string& d) {
      ++got;
      raw->send(id, d);
    };
    ASSERT_TRUE(server->start("127.0.0.1", 0));
    UdpClient client;
    client.onReceive = [&](std::string& d) { client.send(d); };  // ping-pong forever
    ASSERT_TRUE(client.start("127.0.0.1", server->localPort()));
    while (client.state() != ClientState::Started) std::this_thread::yield();
    // Both sides send back what they receive, so one ball is enough. Five receives at the server
    // mean it has come back at least four times before one end goes away.
    client.send("ball");
    while (got < 5) std::this_thread::yield();
    if (round % 2) server.reset();
    else client.stop();
  }
}

}  // namespace
