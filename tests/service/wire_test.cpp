// The terminal server's envelope: hello, sign, clock, replays, bad input and idle links.
#include "harness.h"

#include "core/codec/codec.h"
#include "core/crypto/crypto.h"
#include "core/net/pack.h"
#include "core/text/text.h"

#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

namespace kx::service::test {
namespace {

using kx::json::str;

Json checkVersion() { return Json{{"type", "check_version"}, {"version", "1.0.7"}}; }

TEST(TerminalHello, SealedYesCarriesThirteenDigitClock) {
  RunningService svc("127.0.0.101");
  ClientLink link;
  ASSERT_TRUE(link.connect(svc.host, svc.port));
  ASSERT_TRUE(link.hello(svc.dir.config.deploy.serverPublicKey, svc.dir.config.deploy.scramblerKey));
  const auto frame = link.nextFrame();
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->kind, proto::Opened::Kind::Sealed);
  EXPECT_EQ(str(frame->message, "type"), "auth");
  EXPECT_EQ(str(frame->message, "result"), "yes");
  const std::string ts = str(frame->message, "timestamp");
  ASSERT_EQ(ts.size(), 13u);
  EXPECT_LT(std::llabs(std::stoll(ts) - kx::text::localEpochMillis()), 5000);
}

TEST(TerminalHello, RefusalsArePlainAuthNoAndClose) {
  RunningService svc("127.0.0.102");
  const auto& deploy = svc.dir.config.deploy;
  const auto otherKey = crypto::generateRsaKeyPair(2048);
  struct Case {
    const char* what;
    std::string body;
  };
  auto helloWith = [&](const std::string& pem, const std::string& version) {
    proto::HelloParams p{"12345678", pem, version, "Linux", 42, deploy.scramblerKey};
    return proto::buildHello(p);
  };
  Json noCkey = *kx::json::parse(helloWith(deploy.serverPublicKey, "1.0.7"));
  noCkey["ckey"] = "not base64 at all";
  Json longCkey = noCkey;
  longCkey["ckey"] = std::string(400000, 'A');
  const Case cases[] = {
      {"key of another service", helloWith(otherKey.publicPem, "1.0.7")},
      {"ckey far longer than one RSA block", kx::json::write(longCkey)},
      {"ckey that is not base64", kx::json::write(noCkey)},
      {"older client version", helloWith(deploy.serverPublicKey, "1.0.6")},
      {"version that is no number", helloWith(deploy.serverPublicKey, "abc")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClientLink link;
    ASSERT_TRUE(link.connect(svc.host, svc.port));
    ASSERT_TRUE(link.sendRaw(c.body));
    const auto frame = link.nextFrame();
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->kind, proto::Opened::Kind::PlainAuth);
    EXPECT_EQ(str(frame->message, "result"), "no");
    EXPECT_FALSE(str(frame->message, "msg").empty());
    EXPECT_TRUE(link.waitClosed(5s));
  }
}

TEST(TerminalRequests, RepliesKeepTheAutoMarkerAndUnknownTypesAreAnswered) {
  RunningService svc("127.0.0.103");
  auto link = svc.link();
  ASSERT_TRUE(link);
  ASSERT_TRUE(link->request(checkVersion(), true));
  auto frame = link->nextFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(str(frame->message, "type"), "[AutoSend]check_version");
  EXPECT_EQ(str(frame->message, "result"), "yes");
  EXPECT_EQ(str(frame->message, "msg"), "当前已是最新版本");

  // A type without a handler still gets an answer, so the client never waits on it.
  svc.admin({"add-user", "alice", "secret123", "alice@example.com"});
  ASSERT_TRUE(link->request(Json{{"type", "login"}, {"name", "alice"}, {"password", "secret123"}, {"sn", "new"}}));
  const auto login = link->next("login");
  ASSERT_TRUE(login);
  link->identity = {str(*login, "name"), str(*login, "online_token"), str(*login, "online_time"), str(*login, "sn")};
  ASSERT_TRUE(link->request(Json{{"type", "get_future_feature"}}));
  const auto shop = link->next("get_future_feature");
  ASSERT_TRUE(shop);
  EXPECT_EQ(str(*shop, "result"), "no");
  EXPECT_EQ(str(*shop, "msg"), "暂不支持该请求，请更新服务端后再试");
}

TEST(TerminalRequests, SignClockAndReplayAreChecked) {
  RunningService svc("127.0.0.104");
  auto link = svc.link();
  ASSERT_TRUE(link);
  const std::int64_t now = kx::text::localEpochMillis();

  // A replayed frame: the very same bytes twice.
  const std::string sealed = link->sealRequest(checkVersion());
  ASSERT_TRUE(link->sendRaw(sealed));
  ASSERT_TRUE(link->sendRaw(sealed));
  auto first = link->next("check_version");
  auto second = link->next("check_version");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(str(*first, "result"), "yes");
  EXPECT_EQ(str(*second, "result"), "no");
  EXPECT_EQ(str(*second, "msg"), "重复的请求已被拒绝");

  // The same request sealed afresh with the same timestamp carries the same sign, yet it is a
  // second request (a client may ask for the same thing twice within a millisecond).
  const std::string resealed = link->sealRequest(checkVersion(), false, now);
  ASSERT_TRUE(link->sendRaw(resealed));
  ASSERT_TRUE(link->sendRaw(link->sealRequest(checkVersion(), false, now)));
  for (int i = 0; i < 2; ++i) {
    const auto reply = link->next("check_version");
    ASSERT_TRUE(reply);
    EXPECT_EQ(str(*reply, "result"), "yes") << str(*reply, "msg");
  }

  // The same frame sent again on a new link with the same key number is a replay too.
  ClientLink again;
  ASSERT_TRUE(again.connect(svc.host, svc.port));
  ASSERT_TRUE(again.hello(svc.dir.config.deploy.serverPublicKey, svc.dir.config.deploy.scramblerKey, "1.0.7",
                          link->keyNumber));
  ASSERT_TRUE(again.next("auth"));
  ASSERT_TRUE(again.sendRaw(sealed));
  const auto replayed = again.next("check_version");
  ASSERT_TRUE(replayed);
  EXPECT_EQ(str(*replayed, "msg"), "重复的请求已被拒绝");

  struct Case {
    const char* what;
    std::int64_t stampMs;
    bool ok;
  };
  const Case clocks[] = {
      {"ten minutes old", now - 600'000, false},
      {"ten minutes ahead", now + 600'000, false},
      {"one minute old", now - 60'000, true},
  };
  for (const Case& c : clocks) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(link->sendRaw(link->sealRequest(checkVersion(), false, c.stampMs)));
    const auto reply = link->next("check_version");
    ASSERT_TRUE(reply);
    EXPECT_EQ(str(*reply, "result"), c.ok ? "yes" : "no");
    if (!c.ok) {
      EXPECT_EQ(str(*reply, "msg"), "请求已过期，请校准系统时间后重试");
    }
  }

  // A member changed after signing.
  auto signedText = proto::signRequest(kx::json::write(checkVersion()), false, "1.0.7", kx::text::localEpochMillis());
  Json tampered = *kx::json::parse(*signedText);
  tampered["version"] = "9.9.9";
  ASSERT_TRUE(link->sendRaw(proto::sealMessage(kx::json::write(tampered), proto::linkKeyFor(link->keyNumber))));
  const auto bad = link->next("check_version");
  ASSERT_TRUE(bad);
  EXPECT_EQ(str(*bad, "result"), "no");
  EXPECT_EQ(str(*bad, "msg"), "请求签名校验失败，请重新登录后再试");
}

// Raw bytes straight onto a socket: what a hostile peer can send that the pack client would refuse.
void sendRawBytes(const std::string& host, std::uint16_t port, const std::string& bytes) {
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address(host), port});
  asio::write(sock, asio::buffer(bytes));
  std::error_code ec;
  sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
}

TEST(TerminalBadInput, ServiceSurvivesAndKeepsServingOthers) {
  RunningService svc("127.0.0.105");
  auto healthy = svc.link();
  ASSERT_TRUE(healthy);

  std::string zeroLength("\0\0\0\0", 4);
  std::string hugeHeader("\xFF\xFF\xFF\xFF", 4);  // 0x3FFFFF bytes announced, flag bits set
  hugeHeader += std::string(1000, 'x');
  sendRawBytes(svc.host, svc.port, zeroLength);
  sendRawBytes(svc.host, svc.port, hugeHeader);
  sendRawBytes(svc.host, svc.port, std::string(10000, '\x7F'));

  struct Case {
    const char* what;
    std::string body;
  };
  const std::string otherKey = proto::linkKeyFor("87654321");
  const Case garbage[] = {
      {"random bytes", std::string(200, '\x01')},
      {"json without hello", R"({"type":"login","name":"a"})"},
      {"sealed under a wrong key", proto::sealMessage(kx::json::write(checkVersion()), otherKey)},
      {"27 bytes", std::string(27, 'a')},
  };
  for (const Case& c : garbage) {
    SCOPED_TRACE(c.what);
    auto link = svc.link();
    ASSERT_TRUE(link);
    for (int i = 0; i < 3; ++i) link->sendRaw(c.body);
    // Repeated frames that do not open end the link; nothing is answered to them.
    EXPECT_TRUE(link->waitClosed(5s));
  }

  ASSERT_TRUE(healthy->request(checkVersion()));
  const auto reply = healthy->next("check_version");
  ASSERT_TRUE(reply);
  EXPECT_EQ(str(*reply, "result"), "yes");
  auto late = svc.link();
  EXPECT_TRUE(late);
}

TEST(TerminalBadInput, HostileJsonShapesAreDroppedBeforeAndAfterTheHello) {
  // The nested frame once killed the whole process while the request was copied; the wide one
  // held a worker for minutes in the ordered object's key lookup.
  RunningService svc("127.0.0.108");
  auto healthy = svc.link();
  ASSERT_TRUE(healthy);

  const std::string deep = R"({"timestamp":"1","sign":"x","a":)" + std::string(100000, '[') +
                           std::string(100000, ']') + "}";
  std::string wide = R"({"type":"check_version")";
  for (int i = 0; i < 100000; ++i) wide += ",\"k" + std::to_string(i) + "\":0";
  wide += "}";
  struct Case {
    const char* what;
    const std::string& text;
    bool sealed;  // under the link's own key after the hello, else plain in place of the hello
  };
  const Case cases[] = {
      {"deep, sealed", deep, true},
      {"wide, sealed", wide, true},
      {"deep, in place of the hello", deep, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<ClientLink> link;
    if (c.sealed) {
      link = svc.link();
      ASSERT_TRUE(link);
    } else {
      link = std::make_unique<ClientLink>();
      ASSERT_TRUE(link->connect(svc.host, svc.port));
    }
    const std::string body = c.sealed ? proto::sealMessage(c.text, proto::linkKeyFor(link->keyNumber)) : c.text;
    for (int i = 0; i < 3; ++i) link->sendRaw(body);
    EXPECT_TRUE(link->waitClosed(10s));
  }

  ASSERT_TRUE(healthy->request(checkVersion()));
  const auto reply = healthy->next("check_version");
  ASSERT_TRUE(reply);
  EXPECT_EQ(str(*reply, "result"), "yes");
}

// A logged-in link that keeps asking and never reads its answers: the service must cut it rather
// than hold every reply. Each request is the same sealed frame again (answered as a replay), with
// a long type that the answer repeats, so a few requests weigh megabytes.
TEST(TerminalFlood, ALinkThatNeverReadsIsCutInsteadOfGrowing) {
  RunningService svc("127.0.0.132");
  svc.addAccount("reader");
  auto healthy = svc.login("reader");
  ASSERT_TRUE(healthy);

  asio::io_context io;
  asio::ip::tcp::socket stalled(io);
  stalled.open(asio::ip::tcp::v4());
  stalled.set_option(asio::socket_base::receive_buffer_size(4096));
  stalled.connect({asio::ip::make_address(svc.host), svc.port});
  const auto& deploy = svc.dir.config.deploy;
  // The same key number as the logged-in link: the flood carries its identity.
  asio::write(stalled, asio::buffer(net::encodePack(helloBody(deploy.serverPublicKey, deploy.scramblerKey, "1.0.7",
                                                            healthy->keyNumber))));
  const std::string heavy = net::encodePack(healthy->sealRequest(Json{{"type", std::string(200'000, 'x')}}));
  ASSERT_FALSE(heavy.empty());
  ASSERT_TRUE(eventually([&] { return svc.server->connectionCount() == 2; }, 10s));

  // Batches small enough for the flood guard; the healthy link's answer comes after the worker
  // has handled every earlier request, so the replies pile up at the stalled link's socket.
  bool cut = false;
  for (int batch = 0; batch < 20 && !cut; ++batch) {  // 64 MB of replies at most
    std::error_code ec;
    for (int i = 0; i < 16 && !ec; ++i) asio::write(stalled, asio::buffer(heavy), ec);
    ASSERT_TRUE(healthy->call(checkVersion()));
    cut = ec || svc.server->connectionCount() == 1;
  }
  EXPECT_TRUE(cut);
  EXPECT_TRUE(eventually([&] { return svc.server->connectionCount() == 1; }, 10s));
  EXPECT_TRUE(healthy->connected());
}

TEST(TerminalIdle, SilentLinkIsClosedWhileHeartbeatKeepsOneOpen) {
  RunningService svc("127.0.0.106", 2);
  auto silent = svc.link();
  auto beating = svc.link();
  ASSERT_TRUE(silent && beating);
  bool silentClosed = false;
  for (int i = 0; i < 8 && !silentClosed; ++i) {
    beating->heartbeat(svc.dir.config);
    silentClosed = silent->waitClosed(500ms);
  }
  EXPECT_TRUE(silentClosed);
  EXPECT_TRUE(beating->connected());
  // The heartbeat got no answer of its own.
  EXPECT_FALSE(beating->nextFrame(200ms));
}

// ---- the strong link key between our client and our service ----

TEST(TerminalStrongKey, TakenWhenOfferedAndTheOnlyKeyOfTheLink) {
  RunningService svc("127.0.0.241");
  const auto& deploy = svc.dir.config.deploy;
  struct Case {
    bool offer;
    proto::ClientLinkKeys::Mode mode;
  };
  for (const Case c : {Case{true, proto::ClientLinkKeys::Mode::Strong}, Case{false, proto::ClientLinkKeys::Mode::Classic}}) {
    SCOPED_TRACE(c.offer ? "offered" : "classic client");
    ClientLink link;
    link.offerStrongKey = c.offer;
    ASSERT_TRUE(link.connect(svc.host, svc.port));
    ASSERT_TRUE(link.hello(deploy.serverPublicKey, deploy.scramblerKey));
    const auto authBody = link.nextRaw();
    ASSERT_TRUE(authBody);
    const proto::Opened auth = link.keys->open(*authBody);
    ASSERT_EQ(auth.kind, proto::Opened::Kind::Sealed);
    EXPECT_EQ(str(auth.message, "result"), "yes");
    EXPECT_EQ(link.keys->mode(), c.mode);
    // The key number, which anyone can find from the hello by trying, opens the classic link only.
    EXPECT_EQ(proto::openFrame(*authBody, proto::linkKeyFor(link.keyNumber)).kind,
              c.offer ? proto::Opened::Kind::Invalid : proto::Opened::Kind::Sealed);
    EXPECT_EQ(auth.message.contains("skey"), c.offer) << "the reply says the offer was taken";
    if (c.offer) EXPECT_TRUE(proto::ivInRange(*authBody, proto::kLinkServiceIvs));
    const auto reply = link.call(checkVersion());
    ASSERT_TRUE(reply);
    EXPECT_EQ(str(*reply, "result"), "yes");
  }

  // On a strong link neither a request under the link key nor our own reply reflected back is a
  // request: the next reply is the one to the request after them.
  ClientLink link;
  link.offerStrongKey = true;
  ASSERT_TRUE(link.connect(svc.host, svc.port));
  ASSERT_TRUE(link.hello(deploy.serverPublicKey, deploy.scramblerKey));
  const auto authBody = link.nextRaw();
  ASSERT_TRUE(authBody);
  ASSERT_EQ(link.keys->open(*authBody).kind, proto::Opened::Kind::Sealed);
  const auto linkKeyRequest = proto::signRequest(R"({"type":"logout"})", false, "1.0.7", kx::text::localEpochMillis());
  ASSERT_TRUE(link.sendRaw(proto::sealMessage(*linkKeyRequest, proto::linkKeyFor(link.keyNumber))));
  ASSERT_TRUE(link.sendRaw(*authBody));
  ASSERT_TRUE(link.request(checkVersion()));
  const auto first = link.nextFrame();
  ASSERT_TRUE(first);
  EXPECT_EQ(str(first->message, "type"), "check_version");
}

// Whoever captured a hello cannot play it again to make the service reuse its key (and the IVs it
// sealed under it), nor play a captured request on a link of its own.
TEST(TerminalStrongKey, CapturedHelloAndRequestsDoNotWorkElsewhere) {
  RunningService svc("127.0.0.242");
  const auto& deploy = svc.dir.config.deploy;
  ClientLink victim;
  victim.offerStrongKey = true;
  ASSERT_TRUE(victim.connect(svc.host, svc.port));
  ASSERT_TRUE(victim.hello(deploy.serverPublicKey, deploy.scramblerKey));
  ASSERT_TRUE(victim.next("auth"));
  const std::string captured = victim.sealRequest(checkVersion());
  ASSERT_TRUE(victim.sendRaw(captured));
  ASSERT_TRUE(victim.next("check_version"));

  ClientLink replayer;
  ASSERT_TRUE(replayer.connect(svc.host, svc.port));
  ASSERT_TRUE(replayer.sendRaw(victim.helloBody));
  const auto refusal = replayer.nextFrame();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->kind, proto::Opened::Kind::PlainAuth);
  EXPECT_EQ(str(refusal->message, "result"), "no");
  EXPECT_TRUE(replayer.waitClosed(5s));

  // Same key number, fresh strong key: the captured request does not open there.
  ClientLink sameNumber;
  sameNumber.offerStrongKey = true;
  ASSERT_TRUE(sameNumber.connect(svc.host, svc.port));
  ASSERT_TRUE(sameNumber.hello(deploy.serverPublicKey, deploy.scramblerKey, "1.0.7", victim.keyNumber));
  ASSERT_TRUE(sameNumber.next("auth"));
  ASSERT_TRUE(sameNumber.sendRaw(captured));
  ASSERT_TRUE(sameNumber.request(Json{{"type", "logout"}}));
  const auto next = sameNumber.nextFrame();
  ASSERT_TRUE(next);
  EXPECT_EQ(str(next->message, "type"), "logout");
}

}  // namespace
}  // namespace kx::service::test
