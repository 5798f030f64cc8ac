// A whole visit against a fake edge and fake host endpoints on loopback, over TCP packs (mode
// one) and reliable UDP (mode two): rendezvous, direct channels from the same local ports, the
// local access server, relayed frames, heartbeats and the end of the visit.
#include "client/p2p/local_access.h"
#include "client/p2p/room_log.h"
#include "core/net/tcp_client.h"
#include "p2p_rig.h"

#include <asio.hpp>

namespace kx::client::testing {
namespace {

struct Mode {
  const char* name;
  int mode;
  bool udp;
  const char* ip;
  const char* punch;  // "TCP" / "UDP"
};

class P2pVisit : public ::testing::TestWithParam<Mode> {};

/// Reads exactly n bytes from a blocking socket (or fewer on close).
std::string readSome(asio::ip::tcp::socket& s, std::size_t n) {
  std::string out(n, '\0');
  asio::error_code ec;
  const auto got = asio::read(s, asio::buffer(out), ec);
  out.resize(got);
  return out;
}

bool logHas(P2pRig& rig, const std::string& text) {
  rig.flow->log().flush();
  for (const auto& l : rig.flow->roomLog().get().lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

TEST_P(P2pVisit, PunchesRelaysAndEndsWithTheDirectChannel) {
  const Mode m = GetParam();
  P2pRig rig(m.ip, m.udp);
  rig.joinAndReply(m.mode, "TCP");

  auto v = rig.flow->view().get();
  EXPECT_EQ(v.page, JoinView::Page::Room);
  EXPECT_EQ(v.joinCaption, kJoinIdle);
  EXPECT_EQ(v.roomNumber, "12345");
  EXPECT_EQ(v.edgeLine, "#7，测试节点");
  EXPECT_EQ(v.signalStatus, "连接中");
  EXPECT_EQ(v.localAddress, "-");

  ASSERT_NO_FATAL_FAILURE(rig.edgeRendezvous());
  auto [signalConn, transferConn] = rig.directHello(m.punch);
  ASSERT_NE(signalConn, 0u);
  ASSERT_NE(transferConn, 0u);
  EXPECT_TRUE(eventually([&] { return rig.flow->view().get().hostLocation == "本机"; }));

  // The direct channels leave from the ports the edge saw (same local endpoint).
  for (std::size_t base : {0u, 4u})
    EXPECT_FALSE(rig.flow->state().punchTable[base + 3].get().empty());

  // p2p_connect on the signal channel does not start the local server; on transfer it does.
  ASSERT_TRUE(rig.signalHost.send(signalConn, rig.sealed(json::Json{{"p2p_token", rig.token}, {"type", "p2p_connect"}})));
  // Only the edge may name the host: a p2p_recon from the host itself redirects nothing.
  ASSERT_TRUE(rig.signalHost.send(signalConn, rig.sealed(json::Json{{"type", "p2p_recon"},
                                                                    {"con_ip", m.ip},
                                                                    {"con_port", std::to_string(rig.edge.port())}})));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rig.flow->localPort(), 0);
  EXPECT_EQ(rig.edge.connections().size(), 2u);
  EXPECT_EQ(rig.signalHost.connections().size(), 1u);
  EXPECT_EQ(rig.flow->view().get().localAddress, "-");

  // The port the host asks for: a free one.
  std::uint16_t wanted = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::tcp::v4(), 0));
    wanted = a.local_endpoint().port();
  }
  ASSERT_TRUE(rig.transferHost.send(
      transferConn, rig.sealed(json::Json{{"type", "p2p_connect"}, {"p2p_token", rig.token}, {"port", std::to_string(wanted)}})));
  ASSERT_TRUE(eventually([&] { return rig.flow->localPort() != 0; }));
  EXPECT_EQ(rig.flow->localPort(), wanted);
  EXPECT_TRUE(eventually([&] { return rig.flow->view().get().localAddress == "127.0.0.1:" + std::to_string(wanted); }));

  // Phase two: both channels up.
  rig.passes(1);
  EXPECT_TRUE(eventually([&] {
    rig.passes(1);
    const auto s = rig.flow->view().get();
    return s.signalStatus == "成功" && s.transferStatus == m.punch;
  }));
  const auto first = rig.requestsOfType("online_p2p_info");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(json::str(first[0], "first"), "1");
  EXPECT_EQ(json::str(first[0], "protocol"), m.punch);
  EXPECT_EQ(json::str(first[0], "p2p_token"), rig.token);
  EXPECT_EQ(json::str(first[0], "roomid"), "12345");
  EXPECT_EQ(json::str(first[0], "ping"), "-");
  EXPECT_TRUE(rig.requests().back().autoFlag);

  // A local application: connect, data both ways.
  asio::io_context io;
  asio::ip::tcp::socket app(io);
  app.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), wanted));
  auto hello = rig.transferHost.nextNot(rig.heartbeat);
  ASSERT_TRUE(hello);
  auto connect = rig.openedJson(hello->body);
  ASSERT_TRUE(connect);
  EXPECT_EQ(json::str(*connect, "type"), "connect");
  const std::string id = json::str(*connect, "id");
  ASSERT_FALSE(id.empty());
  asio::write(app, asio::buffer(std::string("ping!")));
  auto up = rig.transferHost.nextNot(rig.heartbeat);
  ASSERT_TRUE(up);
  EXPECT_EQ(rig.opened(up->body), padConnectionId(std::stoull(id)) + "ping!");

  ASSERT_TRUE(rig.transferHost.send(transferConn, rig.sealedBytes(padConnectionId(std::stoull(id)) + "pong")));
  EXPECT_EQ(readSome(app, 4), "pong");
  // A frame for a connection that is not there is dropped, but still counted.
  ASSERT_TRUE(rig.transferHost.send(transferConn, rig.sealedBytes("0000999999" + std::string("lost"))));
  EXPECT_TRUE(eventually([&] { return rig.flow->state().bytesReceived.number() == 8; }));
  EXPECT_EQ(rig.flow->state().bytesSent.number(), 5);

  // Heartbeat echo: only the signal channel's echo moves the latency.
  rig.passes(100);  // figures once: heartbeats go out
  ASSERT_TRUE(rig.transferHost.send(transferConn, rig.heartbeat));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rig.flow->state().heartbeatEchoed.get(), "");
  rig.tick += 7;
  ASSERT_TRUE(rig.signalHost.send(signalConn, rig.heartbeat));
  ASSERT_TRUE(eventually([&] { return !rig.flow->state().heartbeatEchoed.get().empty(); }));
  const auto sentAt = rig.flow->state().heartbeatSent.number();
  rig.passes(100);
  const auto lat = rig.flow->view().get().latency;
  EXPECT_EQ(lat, std::to_string(rig.flow->state().heartbeatEchoed.number() - sentAt) + " ms");
  EXPECT_NE(lat, "-");
  EXPECT_EQ(rig.flow->view().get().localConnections, "1 个");
  EXPECT_EQ(rig.flow->view().get().traffic, "13 B");

  // The host ends the local connection.
  ASSERT_TRUE(rig.transferHost.send(transferConn, rig.sealed(json::Json{{"type", "disconnect"}, {"id", id}})));
  EXPECT_EQ(readSome(app, 1), "");
  app.close();
  EXPECT_TRUE(logHas(rig, std::string(m.punch) + "：对方服务器强制踢出"));
  auto bye = rig.transferHost.nextNot(rig.heartbeat);
  ASSERT_TRUE(bye);
  EXPECT_EQ(json::str(*rig.openedJson(bye->body), "type"), "disconnect");
  // The visitor counts its IVs under the visit key, in its own range and never back.
  for (const auto* body : {&hello->body, &up->body, &bye->body})
    EXPECT_TRUE(proto::ivInRange(*body, proto::kVisitorIvs)) << body->substr(0, 12);
  EXPECT_LT(hello->body.substr(0, 12), up->body.substr(0, 12));
  EXPECT_LT(up->body.substr(0, 12), bye->body.substr(0, 12));

  // The direct signal channel drops: the visit ends.
  rig.signalHost.disconnect(signalConn);
  ASSERT_TRUE(eventually([&] { return rig.flow->view().get().page == JoinView::Page::Input; }));
  EXPECT_EQ(rig.flow->forcedLeaves(), 1u);
  EXPECT_TRUE(eventually([&] { return rig.flow->localPort() == 0; }));
  EXPECT_TRUE(eventually([&] { return !rig.flow->supervisorPass(); }, 2s));
  const auto last = rig.requestsOfType("online_p2p_info");
  ASSERT_GE(last.size(), 2u);
  EXPECT_EQ(json::str(last.back(), "close"), "1");
  EXPECT_TRUE(eventually([&] {
    const auto n = rig.ui.notices();
    return !n.empty() && n.back() == Notice{"退出房间成功", NoticeColour::Red, 3};
  }));
  EXPECT_TRUE(logHas(rig, std::string(m.punch) + "：信号通道连接成功"));
  EXPECT_TRUE(logHas(rig, std::string(m.punch) + "：传输通道连接成功"));
}

// The host reaches its side of the punch late: nothing holds its ports when the visitor's first
// attempts arrive (a reset on TCP, port unreachable on UDP). The visitor keeps trying within the
// visit's limit and gets through once the host is there.
TEST_P(P2pVisit, AHostLateToItsPortsIsReachedOnceItIsThere) {
  const Mode m = GetParam();
  P2pRig rig(m.ip, m.udp);
  const std::uint16_t signalPort = rig.signalHost.port(), transferPort = rig.transferHost.port();
  rig.signalHost.stop();
  rig.transferHost.stop();
  rig.joinAndReply(m.mode, "TCP");
  ASSERT_NO_FATAL_FAILURE(rig.edgeRendezvous(signalPort, transferPort));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the first attempts meet closed ports
  EXPECT_EQ(rig.flow->view().get().page, JoinView::Page::Room) << "the visit gave up";
  ASSERT_TRUE(rig.signalHost.start(m.ip, signalPort));
  ASSERT_TRUE(rig.transferHost.start(m.ip, transferPort));
  auto [signalConn, transferConn] = rig.directHello(m.punch);
  EXPECT_NE(signalConn, 0u);
  EXPECT_NE(transferConn, 0u);
  EXPECT_EQ(rig.flow->view().get().page, JoinView::Page::Room);
}

INSTANTIATE_TEST_SUITE_P(P2pModes, P2pVisit,
                         ::testing::Values(Mode{"TcpPunch", 1, false, "127.0.0.211", "TCP"},
                                           Mode{"UdpPunch", 2, true, "127.0.0.212", "UDP"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(P2pVisitRules, EdgeRefusalAndAWrongHostTokenEndTheVisitWithTheirWords) {
  struct Case {
    const char* what;
    bool refusal;
  };
  for (const Case c : {Case{"refusal", true}, Case{"token mismatch", false}}) {
    SCOPED_TRACE(c.what);
    P2pRig rig(c.refusal ? "127.0.0.213" : "127.0.0.214", false);
    rig.joinAndReply(1);
    if (c.refusal) {
      auto m = rig.edge.nextNot(rig.heartbeat);
      ASSERT_TRUE(m);
      ASSERT_TRUE(rig.edge.send(m->conn, rig.sealed(json::Json{{"type", "p2p_auth"}, {"msg", "P2P 令牌无效或已过期，请重新加入房间"}})));
    } else {
      ASSERT_NO_FATAL_FAILURE(rig.edgeRendezvous());
      auto [s, t] = rig.directHello("TCP");
      ASSERT_NE(t, 0u);
      ASSERT_TRUE(rig.transferHost.send(
          t, rig.sealed(json::Json{{"type", "p2p_connect"}, {"p2p_token", std::string(32, 'f')}, {"port", "0"}})));
    }
    ASSERT_TRUE(eventually([&] { return rig.flow->view().get().page == JoinView::Page::Input; }));
    const std::string words = c.refusal ? "P2P 令牌无效或已过期，请重新加入房间" : "P2P 校验不一致";
    EXPECT_TRUE(eventually([&] {
      for (const auto& b : rig.ui.boxes())
        if (b.text == words) return true;
      return false;
    }));
    EXPECT_EQ(rig.flow->localPort(), 0);
  }
}

TEST(P2pVisitRules, UdpRoomRelaysWholeDatagramsThroughTheLocalUdpServer) {
  P2pRig rig("127.0.0.221", false);
  rig.joinAndReply(1, "UDP");
  ASSERT_NO_FATAL_FAILURE(rig.edgeRendezvous());
  auto [s, t] = rig.directHello("TCP");
  ASSERT_NE(t, 0u);
  ASSERT_TRUE(rig.transferHost.send(t, rig.sealed(json::Json{{"type", "p2p_connect"}, {"p2p_token", rig.token}, {"port", "0"}})));
  ASSERT_TRUE(eventually([&] { return rig.flow->localPort() != 0; }));

  asio::io_context io;
  asio::ip::udp::socket app(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
  const asio::ip::udp::endpoint local(asio::ip::make_address("127.0.0.1"), rig.flow->localPort());
  const std::string datagram(1400, 'd');
  app.send_to(asio::buffer(datagram), local);
  auto connect = rig.transferHost.nextNot(rig.heartbeat);
  ASSERT_TRUE(connect);
  const auto hello = rig.openedJson(connect->body);
  ASSERT_TRUE(hello);
  EXPECT_EQ(json::str(*hello, "type"), "connect");
  const auto id = std::stoull(json::str(*hello, "id"));
  auto up = rig.transferHost.nextNot(rig.heartbeat);
  ASSERT_TRUE(up);
  EXPECT_EQ(rig.opened(up->body), padConnectionId(id) + datagram);

  ASSERT_TRUE(rig.transferHost.send(t, rig.sealedBytes(padConnectionId(id) + std::string(1500, 'r'))));
  std::string back(2000, '\0');
  asio::ip::udp::endpoint from;
  const auto n = app.receive_from(asio::buffer(back), from);
  EXPECT_EQ(n, 1500u);
  EXPECT_EQ(back.substr(0, n), std::string(1500, 'r'));
  EXPECT_EQ(from.port(), rig.flow->localPort());
}

}  // namespace
}  // namespace kx::client::testing
