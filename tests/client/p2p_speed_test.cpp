// The faster transfer channel: offered by the visitor in p2p_connect, used only when the host
// took it in its answer; otherwise frames stay at the classic 1 KiB reads. Every combination of
// an offering or classic visitor with an answering or classic host, in both modes.
#include "client/p2p/local_access.h"
#include "core/proto/p2p_channel.h"
#include "p2p_rig.h"

#include <asio.hpp>

#include <random>

namespace kx::client::testing {
namespace {

struct Case {
  const char* name;
  bool udp;
  bool visitorOffers;
  bool hostTakes;
  const char* ip;
};

class P2pSpeed : public ::testing::TestWithParam<Case> {};

TEST_P(P2pSpeed, LargerFramesOnlyWhenBothSidesSaidSo) {
  const Case c = GetParam();
  const bool fast = c.visitorOffers && c.hostTakes;
  P2pRig rig(c.ip, c.udp, [&](JoinEnv& env) { env.announceSpeed = c.visitorOffers; });
  rig.joinAndReply(c.udp ? 2 : 1, "TCP");
  ASSERT_NO_FATAL_FAILURE(rig.edgeRendezvous());

  // Our p2p_connect carries the offer on both channels exactly when the visitor makes it.
  std::uint64_t conns[2] = {};
  PeerServer* hosts[2] = {&rig.signalHost, &rig.transferHost};
  for (int i = 0; i < 2; ++i) {
    auto m = hosts[i]->nextNot(rig.heartbeat);
    ASSERT_TRUE(m);
    const auto hello = rig.openedJson(m->body);
    ASSERT_TRUE(hello);
    EXPECT_EQ(json::str(*hello, "type"), "p2p_connect");
    EXPECT_EQ(hello->contains(proto::kSpeedMember), c.visitorOffers) << json::write(*hello);
    EXPECT_EQ(proto::announcesSpeed(*hello), c.visitorOffers);
    conns[i] = m->conn;
  }
  json::Json answer{{"type", "p2p_connect"}, {"p2p_token", rig.token}, {"port", "0"}};
  if (c.hostTakes) answer[proto::kSpeedMember] = proto::kSpeedLevel;
  ASSERT_TRUE(rig.transferHost.send(conns[1], rig.sealed(answer)));
  ASSERT_TRUE(eventually([&] { return rig.flow->localPort() != 0; }));
  EXPECT_EQ(rig.flow->state().fastTransfer.load(), fast);

  asio::io_context io;
  asio::ip::tcp::socket app(io);
  app.connect({asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(rig.flow->localPort())});
  auto hello = rig.transferHost.nextNot(rig.heartbeat);
  ASSERT_TRUE(hello);
  const auto connect = rig.openedJson(hello->body);
  ASSERT_TRUE(connect && json::str(*connect, "type") == "connect");
  const std::uint64_t id = std::stoull(json::str(*connect, "id"));

  // An upload in one write: what arrives is the same bytes, cut into frames no larger than agreed.
  std::string sent(600 * 1024, '\0');
  std::mt19937 rng(7);
  for (char& ch : sent) ch = static_cast<char>(rng());
  std::thread writer([&] { asio::write(app, asio::buffer(sent)); });
  std::string got;
  std::size_t largest = 0;
  while (got.size() < sent.size()) {
    auto m = rig.transferHost.nextNot(rig.heartbeat, 20s);
    if (!m) break;
    const auto plain = rig.opened(m->body);
    ASSERT_TRUE(plain && plain->size() >= 10);
    ASSERT_EQ(frameConnectionId(*plain), id);
    largest = std::max(largest, plain->size() - 10);
    got.append(*plain, 10);
  }
  writer.join();
  ASSERT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "the upload arrived changed";
  if (fast) {
    EXPECT_GT(largest, LocalAccess::kClassicReadChunk);
    EXPECT_LE(largest, c.udp ? proto::kFastArqChunk : proto::kFastTcpChunk);
  } else {
    EXPECT_LE(largest, LocalAccess::kClassicReadChunk);
  }

  // The host may send a frame above the classic reliable-UDP message once it took the offer.
  if (fast) {
    const std::string big(proto::kFastArqChunk, 'd');
    ASSERT_TRUE(rig.transferHost.send(conns[1], rig.sealedBytes(padConnectionId(id) + big)));
    std::string down(big.size(), '\0');
    asio::read(app, asio::buffer(down));
    EXPECT_EQ(down, big);
  }
  app.close();
}

INSTANTIATE_TEST_SUITE_P(
    Combinations, P2pSpeed,
    ::testing::Values(Case{"ModeOneBoth", false, true, true, "127.0.6.11"},
                      Case{"ModeOneClassicHost", false, true, false, "127.0.6.12"},
                      Case{"ModeOneClassicVisitor", false, false, true, "127.0.6.13"},
                      Case{"ModeTwoBoth", true, true, true, "127.0.6.14"},
                      Case{"ModeTwoClassicHost", true, true, false, "127.0.6.15"},
                      Case{"ModeTwoClassicVisitor", true, false, true, "127.0.6.16"}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace kx::client::testing
