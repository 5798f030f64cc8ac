// Devices and tunnel links over the real wire: create, rename, limits, removal that moves rooms,
// forced offline, and the status time a tunnel link keeps current.
#include "harness.h"

#include "core/proto/tunnel_auth.h"
#include "service/db/store.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace kx::service::test {
namespace {

using kx::json::str;

// The tests log clients in to a running service, change devices through one link and watch what
// the others receive, either as replies or as pushed frames such as logout and tunnel_kick. Device
// state is read back through a fresh get_sn_info request and never cached, so a changed row is
// seen only by asking again. An unanswered or refused listing comes back empty, which the size
// checks then catch. Tunnel links are separate connections that prove a device's secret instead of
// logging in, so the client login that yields the secret has to come first.
std::vector<Json> devicesOf(ClientLink& link) {
  const auto reply = link.call(Json{{"type", "get_sn_info"}});
  if (!reply || str(*reply, "result") != "yes") return {};
  return kx::json::splitRecords(str(*reply, "text"));
}

// Sends a new listing request on each call, so polling with it sees current times. The result is
// empty both when the code is not listed and when the listing itself failed.
std::optional<Json> deviceOf(ClientLink& link, const std::string& sn) {
  for (Json& d : devicesOf(link))
    if (str(d, "sn") == sn) return d;
  return std::nullopt;
}

// The nat_id "0" asks for a new room, and sn picks the device it runs on, which may be another
// device of the account than the one sending the request.
Json room(const std::string& sn) {
  return Json{{"type", "save_nat_info"}, {"nat_id", "0"},          {"nat_name", "设备上的房间"},
              {"protocol", "TCP"},       {"n_ip", "127.0.0.1"},    {"n_port", "22"},
              {"nat_mode", "1"},         {"nat_type", "1"},        {"nat_server_id", "1"},
              {"nat_port", "0"},         {"nat_mbps", "1"},        {"is_open", "1"},
              {"nat_password", ""},      {"proxy_protocol", "1"},  {"firewall_mode", "1"},
              {"safe_cycle", "1234567"}, {"safe_encrypt", "1"},    {"safe_time", ""},
              {"safe_compress", "1"},    {"sn", sn}};
}

/// A tunnel link: a hello, then the device's proof as q7tunnel gives it, without identity members.
std::unique_ptr<ClientLink> tunnel(RunningService& svc, const std::string& sn, const std::string& secret,
                                   std::string* result = nullptr, std::string* msg = nullptr) {
  // Null means no link or no answer, and then the out values keep what they held before. A refused
  // proof still returns an open link, so callers have to look at result as well as the pointer.
  auto link = svc.link();
  if (!link) return nullptr;
  const auto reply = proveTunnel(*link, sn, secret);
  if (!reply) return nullptr;
  if (result) *result = str(*reply, "result");
  if (msg) *msg = str(*reply, "msg");
  return link;
}

TEST(Devices, CreateRenameAndRefuseDuplicatesAndTheLimit) {
  RunningService svc("127.0.0.128");
  svc.addAccount("dora");  // 体验版: two device codes
  auto link = svc.login("dora");
  ASSERT_TRUE(link);
  const std::string self = link->identity.deviceCode;
  EXPECT_EQ(self.size(), 32u);

  // Without an sn, save_sn creates a device and returns its new code; with one, it renames that
  // device.
  const auto created = link->call(Json{{"type", "save_sn"}, {"sn_name", "书房电脑"}});
  ASSERT_TRUE(created);
  ASSERT_EQ(str(*created, "result"), "yes") << str(*created, "msg");
  const std::string study = str(*created, "sn");

  auto devices = devicesOf(*link);
  ASSERT_EQ(devices.size(), 2u);
  // The device that logged in comes first and the created one second. The cases below rely on this
  // order when they borrow the name of devices[0].
  EXPECT_EQ(str(devices[0], "sn"), self);
  EXPECT_EQ(str(devices[1], "sn"), study);
  EXPECT_EQ(str(devices[1], "sn_name"), "书房电脑");
  EXPECT_EQ(str(devices[0], "create_time").size(), 19u);
  EXPECT_EQ(str(devices[0], "last_login").size(), 19u);  // logged in just now
  EXPECT_EQ(str(devices[1], "last_login"), "-");         // never
  EXPECT_EQ(str(devices[1], "status_time"), "0000-00-00 00:00:00");

  struct Case {
    const char* what;
    Json request;
    const char* result;
  };
  // The order counts. Both slots of the plan are taken, so a third device under an unused name
  // fails on the limit alone. Renaming to its own name has to run while the device is still called
  // "书房电脑", so the real rename comes last.
  const Case cases[] = {
      {"empty name", Json{{"type", "save_sn"}, {"sn_name", "  "}}, "no"},
      {"duplicate name", Json{{"type", "save_sn"}, {"sn_name", "书房电脑"}}, "no"},
      {"over the plan's limit", Json{{"type", "save_sn"}, {"sn_name", "第三台"}}, "no"},
      {"rename to a taken name", Json{{"type", "save_sn"}, {"sn", study}, {"sn_name", str(devices[0], "sn_name")}}, "no"},
      {"rename an unknown code", Json{{"type", "save_sn"}, {"sn", "FFFF"}, {"sn_name", "别人的"}}, "no"},
      {"rename to its own name", Json{{"type", "save_sn"}, {"sn", study}, {"sn_name", "书房电脑"}}, "yes"},
      {"rename", Json{{"type", "save_sn"}, {"sn", study}, {"sn_name", "客厅电视"}}, "yes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto reply = link->call(c.request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(str(*reply, "result"), c.result);
    // Success carries a text too, not just refusals.
    EXPECT_FALSE(str(*reply, "msg").empty());
  }
  devices = devicesOf(*link);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(str(devices[1], "sn_name"), "客厅电视");

  // Another account's list holds none of these.
  svc.addAccount("otto");
  auto other = svc.login("otto");
  ASSERT_TRUE(other);
  const auto theirs = devicesOf(*other);
  // The one device is the code otto's own login was given.
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(str(theirs[0], "sn"), other->identity.deviceCode);
}

TEST(Devices, RemovalMovesTheRoomsAndLogsTheDeviceOut) {
  RunningService svc("127.0.0.129");
  svc.addAccount("remy", "标准版");
  auto here = svc.login("remy");
  auto there = svc.login("remy");
  ASSERT_TRUE(here && there);
  const std::string a = here->identity.deviceCode, b = there->identity.deviceCode;
  ASSERT_NE(a, b);
  // The link of device a saves a room that runs on device b, so the removal has a room to move.
  const auto saved = here->call(room(b));
  ASSERT_TRUE(saved);
  ASSERT_EQ(str(*saved, "result"), "yes") << str(*saved, "msg");
  std::string result, msg;
  // The tunnel has to be up before the removal, or there would be no link to receive the kick.
  auto tunnelB = tunnel(svc, b, there->tunnelSecret, &result);
  ASSERT_TRUE(tunnelB);
  ASSERT_EQ(result, "yes");

  // Each request breaks one rule and must leave b in place, because the removal that succeeds
  // afterwards needs b, its room and its tunnel.
  const Json refused[] = {
      Json{{"type", "remove_sn"}, {"sn", a}, {"new_sn", b}},            // this device
      Json{{"type", "remove_sn"}, {"sn", b}, {"new_sn", "NOSUCH"}},     // heir unknown
      Json{{"type", "remove_sn"}, {"sn", b}, {"new_sn", b}},            // heir is itself
      Json{{"type", "remove_sn"}, {"sn", "NOSUCH"}, {"new_sn", a}},     // not a device
  };
  for (const Json& r : refused) {
    const auto reply = here->call(r);
    ASSERT_TRUE(reply);
    EXPECT_EQ(str(*reply, "result"), "no") << kx::json::write(r);
    EXPECT_FALSE(str(*reply, "msg").empty());
  }

  const auto removed = here->call(Json{{"type", "remove_sn"}, {"sn", b}, {"new_sn", a}});
  ASSERT_TRUE(removed);
  ASSERT_EQ(str(*removed, "result"), "yes") << str(*removed, "msg");
  EXPECT_EQ(str(*removed, "sn"), b);

  // This frame is pushed, not asked for. The link queues what arrives, so it is found even if it
  // came before the test began to wait.
  const auto logout = there->next("logout");
  ASSERT_TRUE(logout);
  EXPECT_FALSE(str(*logout, "msg").empty());
  const auto kick = tunnelB->next("tunnel_kick");
  ASSERT_TRUE(kick);
  EXPECT_EQ(str(*kick, "msg"), "设备已被强制下线");
  EXPECT_TRUE(tunnelB->waitClosed(5s));

  const auto rooms = here->call(Json{{"type", "get_nat_info"}});
  ASSERT_TRUE(rooms);
  const auto list = kx::json::splitRecords(str(*rooms, "text"));
  // One room that now names a shows it was moved, neither deleted nor copied.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(str(list[0], "sn"), a);
  const auto devices = devicesOf(*here);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(str(devices[0], "sn"), a);
  // The removed device's login is gone, and so is its code for the tunnel program.
  const auto stale = there->call(Json{{"type", "get_nat_info"}});
  // An answer of "no" rather than silence shows that the removal ended the login but left the
  // client's connection open, unlike the tunnel's.
  ASSERT_TRUE(stale);
  EXPECT_EQ(str(*stale, "result"), "no");
  // The old value of result is "yes" from the first tunnel, so a missing answer would fail the
  // check below just as an accepted proof would.
  tunnel(svc, b, there->tunnelSecret, &result);
  EXPECT_EQ(result, "no");
}

TEST(Devices, KickStopsTheRoomsAndSendsTheDeviceAway) {
  RunningService svc("127.0.0.130");
  svc.addAccount("kim", "标准版");
  auto here = svc.login("kim");
  auto there = svc.login("kim");
  ASSERT_TRUE(here && there);
  const std::string a = here->identity.deviceCode, b = there->identity.deviceCode;
  // One room on each device lets the test tell stopping b's rooms from stopping every room of the
  // account.
  const auto onB = here->call(room(b));
  const auto onA = here->call(room(a));
  ASSERT_TRUE(onB && onA);
  ASSERT_EQ(str(*onB, "result"), "yes");
  std::string result;
  auto tunnelB = tunnel(svc, b, there->tunnelSecret, &result);
  ASSERT_TRUE(tunnelB);
  ASSERT_EQ(result, "yes");

  // A client cannot kick the device it is logged in on.
  const auto self = here->call(Json{{"type", "kick_sn"}, {"sn", a}});
  ASSERT_TRUE(self);
  EXPECT_EQ(str(*self, "result"), "no");

  const auto kicked = here->call(Json{{"type", "kick_sn"}, {"sn", b}});
  ASSERT_TRUE(kicked);
  ASSERT_EQ(str(*kicked, "result"), "yes") << str(*kicked, "msg");
  EXPECT_EQ(str(*kicked, "sn"), b);
  EXPECT_TRUE(there->next("logout"));
  const auto kick = tunnelB->next("tunnel_kick");
  ASSERT_TRUE(kick);
  EXPECT_EQ(str(*kick, "msg"), "设备已被强制下线");
  EXPECT_TRUE(tunnelB->waitClosed(5s));

  const auto rooms = here->call(Json{{"type", "get_nat_info"}});
  ASSERT_TRUE(rooms);
  // With rooms on a and b, the one on b has to read "已停止" and the one on a "正常".
  for (const Json& r : kx::json::splitRecords(str(*rooms, "text")))
    EXPECT_EQ(str(r, "status"), str(r, "sn") == b ? "已停止" : "正常");
  // The device itself stays; only its login ended. Logging in again on it works.
  EXPECT_TRUE(deviceOf(*here, b));
  const auto stale = there->call(Json{{"type", "get_nat_info"}});
  EXPECT_EQ(str(*stale, "result"), "no");
  // Passing b logs in on the existing device instead of asking for a new one.
  EXPECT_TRUE(svc.login("kim", b));
}

TEST(Tunnel, AuthBindsTheDeviceAndItsStatusTime) {
  RunningService svc("127.0.0.107");
  svc.addAccount("tess");
  auto client = svc.login("tess");
  ASSERT_TRUE(client);
  const std::string sn = client->identity.deviceCode;

  // An empty code and a 32-character code that no device has get the same answer. The pointer
  // check only shows that the service replied, since refused tunnels return a link too.
  for (const char* bad : {"", "0123456789ABCDEF0123456789ABCDEF"}) {
    std::string result, msg;
    ASSERT_TRUE(tunnel(svc, bad, client->tunnelSecret, &result, &msg));
    EXPECT_EQ(result, "no");
    EXPECT_EQ(msg, "设备码不存在，请重新登录绑定");
  }

  // The times are fixed-width text with the largest unit first, so comparing them as strings
  // orders them in time. Taking before ahead of the proof and after behind the listing brackets
  // the value the service reports.
  const std::string before = db::nowText();
  std::string result;
  auto first = tunnel(svc, sn, client->tunnelSecret, &result);
  ASSERT_TRUE(first);
  ASSERT_EQ(result, "yes");
  // A tunnel link carries heartbeats and nothing but its own requests.
  ASSERT_TRUE(first->heartbeat(svc.dir.config));
  const auto other = first->call(Json{{"type", "get_nat_info"}});
  ASSERT_TRUE(other);
  EXPECT_EQ(str(*other, "result"), "no");
  EXPECT_EQ(str(*other, "msg"), "隧道连接不接受该请求");

  // A newer tunnel link of the device replaces the older one.
  auto second = tunnel(svc, sn, client->tunnelSecret, &result);
  ASSERT_TRUE(second);
  ASSERT_EQ(result, "yes");
  // The service closes the older link itself; the test still holds it and has done nothing to end
  // it.
  EXPECT_TRUE(first->waitClosed(5s));

  const auto live = deviceOf(*client, sn);
  const std::string after = db::nowText();
  ASSERT_TRUE(live);
  EXPECT_GE(str(*live, "status_time"), before);
  EXPECT_LE(str(*live, "status_time"), after);

  // Once the link closes the time stops moving: poll until two answers a second apart agree.
  const std::string closing = db::nowText();
  // Destroying the link stops its client and so closes the connection. The closing time is taken
  // first, so the last recorded status time cannot lie before it.
  second.reset();
  std::string last = str(*deviceOf(*client, sn), "status_time"), settled;
  for (int i = 0; i < 10 && settled.empty(); ++i) {
    // The pause is longer than a second because the text shows whole seconds, and a time still
    // moving must differ between two polls. Readings ending in :01, :02 and :02 settle on :02 in
    // the second round. Ten rounds give it about eleven seconds.
    std::this_thread::sleep_for(1100ms);
    const std::string now = str(*deviceOf(*client, sn), "status_time");
    if (now == last) settled = now;
    last = now;
  }
  ASSERT_FALSE(settled.empty());
  EXPECT_GE(settled, closing);
  // At least one pause has passed since the settled value was first read, so a time that really
  // stopped is strictly behind the clock.
  EXPECT_LT(settled, db::nowText());
}

TEST(Tunnel, OnlyAFreshProofUnderTheDeviceSecretBindsTheLink) {
  RunningService svc("127.0.0.134");
  svc.addAccount("pia");
  auto client = svc.login("pia");
  auto other = svc.login("pia");
  ASSERT_TRUE(client && other);
  const std::string sn = client->identity.deviceCode, secret = client->tunnelSecret;
  // The secret is 64 lowercase hex digits, and each device has its own, even within one account.
  ASSERT_EQ(secret.size(), 64u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(secret, other->tunnelSecret);
  // A second login on the device hands over the same secret: the running q7tunnel keeps working.
  auto again = svc.login("pia", sn);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->tunnelSecret, secret);
  client = std::move(again);  // the newer login replaced the first one's session
  // The displayed device list never carries it.
  const auto listed = client->call(Json{{"type", "get_sn_info"}});
  ASSERT_TRUE(listed);
  // Searching the whole written reply finds the secret under any member name.
  EXPECT_EQ(kx::json::write(*listed).find(secret), std::string::npos);

  // A proof made for one link's challenge, to be replayed.
  std::string recorded;
  {
    // The inner scope closes this link before the cases run, so the recorded proof belongs to a
    // challenge whose link is gone.
    auto link = svc.link();
    ASSERT_TRUE(link);
    const auto challenge = link->call(Json{{"type", "tunnel_challenge"}, {"sn", sn}});
    ASSERT_TRUE(challenge);
    EXPECT_EQ(str(*challenge, "result"), "yes");
    EXPECT_EQ(str(*challenge, "challenge").size(), 64u);
    recorded = proto::tunnelProof(secret, str(*challenge, "challenge"), sn);
  }

  // Says whether a case asks for a challenge on its link before it sends the proof.
  enum class Ask { Nothing, Challenge };
  struct Case {
    const char* what;
    Ask ask;
    // The proof is made by a callback because the challenge is not known until the case's link is
    // open. Cases that ask for none are handed an empty string.
    std::function<std::string(const std::string& challenge)> proof;
  };
  // A valid proof ties together the device's secret, this link's challenge and the device code.
  // The cases swap or leave out one of these, or send something that is no proof at all.
  const Case refused[] = {
      {"the device code alone", Ask::Nothing, [](const std::string&) { return std::string(); }},
      {"no proof after a challenge", Ask::Challenge, [](const std::string&) { return std::string(); }},
      {"proof under another device's secret", Ask::Challenge,
       [&](const std::string& c) { return proto::tunnelProof(other->tunnelSecret, c, sn); }},
      {"proof for another device code", Ask::Challenge,
       [&](const std::string& c) { return proto::tunnelProof(secret, c, other->identity.deviceCode); }},
      {"the secret itself as proof", Ask::Challenge, [&](const std::string&) { return secret; }},
      {"a replayed proof, no challenge", Ask::Nothing, [&](const std::string&) { return recorded; }},
      {"a replayed proof after a new challenge", Ask::Challenge, [&](const std::string&) { return recorded; }},
  };
  for (const Case& c : refused) {
    // Each case gets its own link, so neither a challenge nor a failure carries over to the next.
    auto link = svc.link();
    ASSERT_TRUE(link) << c.what;
    std::string challenge;
    if (c.ask == Ask::Challenge) {
      const auto reply = link->call(Json{{"type", "tunnel_challenge"}, {"sn", sn}});
      ASSERT_TRUE(reply) << c.what;
      challenge = str(*reply, "challenge");
    }
    const auto reply =
        link->call(Json{{"type", "tunnel_auth"}, {"sn", sn}, {"tunnel_version", "1.0.7"}, {"proof", c.proof(challenge)}});
    ASSERT_TRUE(reply) << c.what;
    EXPECT_EQ(str(*reply, "result"), "no") << c.what;
    // All cases share one text, so the answer does not reveal which part of the proof was wrong.
    EXPECT_EQ(str(*reply, "msg"), "设备认证失败，请在客户端重新登录绑定本机") << c.what;
  }
  const auto stillOffline = deviceOf(*client, sn);
  ASSERT_TRUE(stillOffline);
  // No tunnel has been accepted for this device yet, so the zero time shows that none of the
  // refused proofs counted as the device being online.
  EXPECT_EQ(str(*stillOffline, "status_time"), "0000-00-00 00:00:00");

  auto link = svc.link();
  ASSERT_TRUE(link);
  const auto challenge = link->call(Json{{"type", "tunnel_challenge"}, {"sn", sn}});
  ASSERT_TRUE(challenge);
  // The request is kept in a variable so that the very same proof can be sent twice on one link.
  const Json auth{{"type", "tunnel_auth"},
                  {"sn", sn},
                  {"tunnel_version", "1.0.7"},
                  {"proof", proto::tunnelProof(secret, str(*challenge, "challenge"), sn)}};
  const auto accepted = link->call(auth);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(str(*accepted, "result"), "yes") << str(*accepted, "msg");
  // The challenge is spent: the same proof again (freshly sealed) fails and unbinds the link.
  const auto replayed = link->call(auth);
  ASSERT_TRUE(replayed);
  EXPECT_EQ(str(*replayed, "result"), "no");
  const auto unbound = link->call(Json{{"type", "get_nat_info"}});
  ASSERT_TRUE(unbound);
  // A bound tunnel link answers this request with exactly this text. Any other message means the
  // link is treated as an ordinary one again.
  EXPECT_NE(str(*unbound, "msg"), "隧道连接不接受该请求");
}

}  // namespace
}  // namespace kx::service::test
