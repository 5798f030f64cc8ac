// Visiting a room by P2P against the real service: apply_p2p_connect and its push to the host's
// tunnel link, the edge rendezvous on the edge port over TCP packs and reliable UDP (fake visitor
// and host channels built from the core network objects), the visitor's reports, the owner's
// list and close, and the ways a visit ends.
#include "harness.h"

#include "core/codec/codec.h"
#include "core/crypto/crypto.h"
#include "core/net/arq_client.h"
#include "core/proto/envelope.h"
#include "service/edge/edge_server.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace kx::service::test {
namespace {

using kx::json::str;

// Peers bind their own loopback addresses, so that each side's public address is recognisable.
const std::string kVisitorIp = "127.0.0.191";
const std::string kHostIp = "127.0.0.192";

// The defaults describe a TCP room open to P2P; nat_mode "1" turns it into a relay-only one. Each
// change replaces the field of the same name.
Json roomRequest(std::initializer_list<std::pair<const char*, const char*>> changes = {}) {
  Json room{{"type", "save_nat_info"}, {"nat_id", "0"},          {"nat_name", "联机房间"},
            {"protocol", "TCP"},       {"n_ip", "127.0.0.1"},    {"n_port", "25565"},
            {"nat_mode", "2"},         {"nat_type", "1"},        {"nat_server_id", "1"},
            {"nat_port", "0"},         {"nat_mbps", "1"},        {"is_open", "2"},
            {"nat_password", ""},      {"proxy_protocol", "1"},  {"firewall_mode", "1"},
            {"safe_cycle", "1234567"}, {"safe_encrypt", "1"},    {"safe_time", ""},
            {"safe_compress", "1"},    {"sn", ""}};
  for (const auto& [k, v] : changes) room[k] = v;
  return room;
}

// number is what a visitor types: the room's id followed directly by its uid_rand digits.
struct RoomRef {
  std::string natId, number;
};

/// One channel to the edge, as the visitor's punch endpoints or the host open it.
class EdgeChannel {
public:
  // Both clients exist as members, but the flag picks the one that is set up and used. The
  // callbacks are in place before connect() starts anything, so an early connect, message or close
  // is not missed.
  explicit EdgeChannel(bool udp) : udp_(udp) {
    if (udp_) {
      arq_.arqSettings().mtu = 1350;
      arq_.udpSettings().maxDatagram = 1350;
      arq_.udpSettings().detectAttempts = 0;
      arq_.udpSettings().detectIntervalMs = 0;
      arq_.onConnect = [this] { flag(connected_); };
      arq_.onReceive = [this](std::string& m) { push(m); };
      arq_.onClose = [this](net::CloseReason) { flag(closed_); };
    } else {
      tcp_.setKeepAlive(0, 0);
      tcp_.setEvents({[this] { flag(connected_); }, [this](std::string_view b) { push(std::string(b)); },
                      [this](net::SocketOp, int) { flag(closed_); }});
    }
  }
  // The client has to stop here in the body. Members are destroyed in reverse order, so the queue,
  // the condition variable and the mutex would go before the clients whose callbacks use them.
  ~EdgeChannel() {
    if (udp_) arq_.stop();
    else tcp_.stop();
  }

  // Binds to the given address with a free port and waits up to five seconds for the channel to
  // open or close. The flags are kept, so a callback that ran before the wait began still counts.
  // A channel that opened and was closed at once gives false.
  bool connect(const std::string& edge, const std::string& bind) {
    const bool started = udp_ ? arq_.start(edge, kEdgePort, bind, 0) : tcp_.start(edge, kEdgePort, bind, 0);
    std::unique_lock lk(mtx_);
    return started && cv_.wait_for(lk, 5s, [&] { return connected_ || closed_; }) && connected_ && !closed_;
  }
  bool send(std::string_view body) { return udp_ ? arq_.send(body) : tcp_.send(body); }
  // The channel's own address and port as the edge should see them, or an empty endpoint while
  // none is known. The pairing test compares it with what the partner is told.
  net::Endpoint local() const {
    if (!udp_) return tcp_.localAddress().value_or(net::Endpoint{});
    const auto ep = arq_.localAddress();
    return ep ? net::Endpoint{ep->address().to_string(), ep->port()} : net::Endpoint{};
  }
  /// The next message, opened with key; nullopt on time-out, an empty object when it does not open.
  std::optional<Json> next(const std::string& key, std::chrono::milliseconds wait = 5s) {
    std::string body;
    {
      // The lock covers just the queue, so decrypting and parsing do not hold up the callbacks.
      std::unique_lock lk(mtx_);
      if (!cv_.wait_for(lk, wait, [&] { return !messages_.empty(); })) return std::nullopt;
      body = std::move(messages_.front());
      messages_.pop_front();
    }
    const auto plain = crypto::open(body, key);
    const auto parsed = plain ? kx::json::parse(codec::gbkToUtf8(*plain)) : std::nullopt;
    // A message that does not open still counts as a message. A test that expects silence
    // therefore fails on unreadable bytes too, since nullopt stands for the time-out alone.
    return parsed && parsed->is_object() ? *parsed : Json::object();
  }
  bool waitClosed(std::chrono::milliseconds wait) {
    std::unique_lock lk(mtx_);
    return cv_.wait_for(lk, wait, [&] { return closed_; });
  }
  // Counts messages that next() has not taken yet, so 0 proves silence only on a channel where
  // next() was not used.
  std::size_t received() {
    std::lock_guard lk(mtx_);
    return messages_.size();
  }

private:
  // Runs from the client callbacks. It wakes all waiters because connect(), next() and
  // waitClosed() share one condition variable and each checks its own condition again.
  void flag(bool& f) {
    std::lock_guard lk(mtx_);
    f = true;
    cv_.notify_all();
  }
  void push(std::string m) {
    std::lock_guard lk(mtx_);
    messages_.push_back(std::move(m));
    cv_.notify_all();
  }

  bool udp_;
  net::TcpPackClient tcp_;
  net::ArqClient arq_;
  std::mutex mtx_;
  std::condition_variable cv_;
  std::deque<std::string> messages_;
  bool connected_ = false, closed_ = false;
};

/// The body of a p2p_auth: Base64 of the RSA encryption of its GBK JSON text.
std::string authBody(const std::string& publicPem, const std::string& protocol, const std::string& token,
                     const std::string& keyNumber, const std::string& group, const std::string& mode) {
  // keyNumber travels as password. group names the side, apply_user for the visitor and apply_host
  // for the host, and mode here is the channel, cmd or data, not the p2p_mode of the visit.
  const Json auth{{"type", "p2p_auth"}, {"protocol", protocol}, {"p2p_token", token},
                  {"password", keyNumber}, {"group", group},     {"mode", mode}};
  return codec::base64Encode(crypto::rsaPublicEncrypt(publicPem, codec::utf8ToGbk(kx::json::write(auth))));
}

/// A service with its edge on its own address, a room owner (on a plan with P2P) and a visitor.
struct P2pWorld {
  explicit P2pWorld(const std::string& host, std::uint16_t edgePort = kEdgePort)
      : svc(host, 30, {host}, edgePort), edge(host) {
    // olga needs a plan with P2P because the rooms are hers; the plan is checked on the owner's
    // side. Anything that fails during setup throws, so a test does not go on with half a world.
    svc.addAccount("olga", "标准版");
    svc.addAccount("vera");
    owner = svc.login("olga");
    visitor = svc.login("vera");
    if (!owner || !visitor) throw std::runtime_error("login failed");
    // With edge port 0 no edge is meant to run, so this check is skipped for that test.
    if (edgePort != 0 && !svc.server->edgeServes(host)) throw std::runtime_error("edge did not start on " + host);
  }

  // Saves the room, then finds it again in the owner's list, because the uid_rand needed for the
  // room number is read from there. For id 12 and uid_rand 3456 the number is 123456.
  RoomRef addRoom(std::initializer_list<std::pair<const char*, const char*>> changes = {}) {
    const auto saved = owner->call(roomRequest(changes));
    if (!saved || str(*saved, "result") != "yes") throw std::runtime_error("room refused: " + str(*saved, "msg"));
    const std::string natId = str(*saved, "nat_id");
    const auto list = owner->call(Json{{"type", "get_nat_info"}});
    for (const Json& r : kx::json::splitRecords(str(*list, "text")))
      if (str(r, "nat_id") == natId) return {natId, natId + str(r, "uid_rand")};
    throw std::runtime_error("room not listed");
  }

  /// The hosting device's tunnel link (the owner's own device hosts the rooms).
  std::unique_ptr<ClientLink> tunnel() {
    // Opens a new connection and proves it with the device code and tunnel secret of the owner's
    // login. Until this has been called the host counts as offline, and visits to its rooms are
    // refused.
    auto link = svc.link();
    const auto reply = link ? proveTunnel(*link, owner->identity.deviceCode, owner->tunnelSecret) : std::nullopt;
    if (!reply || str(*reply, "result") != "yes") throw std::runtime_error("tunnel_auth failed");
    return link;
  }

  // p2p_mode "1" meets at the edge over TCP, "2" over reliable UDP. Without a reply the result is
  // an empty object, which fails the checks for "yes" and "no" alike.
  Json apply(const std::string& number, const std::string& mode = "1", const std::string& password = "") {
    const auto reply = visitor->call(Json{{"type", "apply_p2p_connect"}, {"roomid", number}, {"roomid_password", password},
                                          {"p2p_server", edge}, {"p2p_mode", mode}});
    return reply ? *reply : Json::object();
  }

  const std::string& p2pPublicKey() const { return svc.dir.config.deploy.p2pPublicKey; }

  // Declared first and so destroyed last: the owner's and visitor's links close while the service
  // is still running.
  RunningService svc;
  std::string edge;
  std::unique_ptr<ClientLink> owner, visitor;
};

bool isHex32(const std::string& s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(P2pApply, RefusesWhatCannotBeVisitedAndPushesTheVisitToTheHost) {
  P2pWorld w("127.0.0.171");
  const RoomRef open = w.addRoom();
  const RoomRef locked = w.addRoom({{"nat_password", "暗号"}});
  const RoomRef webLocked = w.addRoom({{"protocol", "HTTP"}, {"nat_port", ""}, {"nat_password", "[HTTP]网页"}});
  const RoomRef udp = w.addRoom({{"protocol", "UDP"}});
  const RoomRef relayOnly = w.addRoom({{"nat_mode", "1"}});
  const RoomRef stopped = w.addRoom();
  // The room has to be stopped through the owner's own request, because it is saved in a state
  // that can be joined.
  const auto stop = w.owner->call(Json{{"type", "change_nat"}, {"nat_id", stopped.natId}, {"status", "offline"}});
  ASSERT_EQ(str(*stop, "result"), "yes");

  // Before the host's tunnel program is online.
  auto offline = w.apply(open.number);
  EXPECT_EQ(str(offline, "result"), "no");
  EXPECT_EQ(str(offline, "msg"), "房主设备不在线，无法建立 P2P 连接");

  // From here on the host is online, so the refusals below come from the room, the number or the
  // password and not from a missing device.
  auto host = w.tunnel();
  struct Case {
    const char* what;
    std::string number, password;
    const char* result;
    const char* msg;
    const char* passwordFlag;  // the reply's `password` when refused
  };
  // Keeps the room id and replaces the last four digits with 0000, or with 1111 if they already
  // are 0000. The number is thus sure to differ from the real one.
  const std::string wrongUid = open.number.substr(0, open.number.size() - 4) +
                               (open.number.substr(open.number.size() - 4) == "0000" ? "1111" : "0000");
  const Case cases[] = {
      {"unknown room", "9999990000", "", "no", "房间不存在，请检查房间号", ""},
      {"right id, wrong uid_rand", wrongUid, "", "no", "房间不存在，请检查房间号", ""},
      {"not a number", "房间", "", "no", "房间不存在，请检查房间号", ""},
      {"password missing", locked.number, "", "no", "", "1"},
      {"password wrong", locked.number, "暗", "no", "房间密码错误", "1"},
      {"web password missing", webLocked.number, "", "no", "", "1"},
      {"web password given with its marker", webLocked.number, "[HTTP]网页", "no", "房间密码错误", "1"},
      {"stopped room", stopped.number, "", "no", "房间已停止，暂时无法加入", ""},
      {"relay-only room", relayOnly.number, "", "no", "该房间未开启 P2P，无法通过 P2P 加入", ""},
  };
  // A missing password gives an empty msg with the flag "1", which asks for one; a wrong password
  // gives the flag together with a message. Refusals that have nothing to do with the password
  // leave the flag empty.
  for (const Case& c : cases) {
    const Json reply = w.apply(c.number, "1", c.password);
    EXPECT_EQ(str(reply, "result"), c.result) << c.what;
    EXPECT_EQ(str(reply, "msg"), c.msg) << c.what;
    EXPECT_EQ(str(reply, "password"), c.passwordFlag) << c.what;
  }

  // protocol is the one the visited room speaks and does not follow the mode: a TCP room visited
  // in mode two still reports TCP, and a web room is visited as TCP.
  struct Success {
    const char* what;
    RoomRef room;
    std::string password, mode;
    const char* protocol;
  };
  const Success successes[] = {
      {"open TCP room, mode one", open, "", "1", "TCP"},
      {"right password, mode two", locked, "暗号", "2", "TCP"},
      {"web room relays TCP", webLocked, "网页", "1", "TCP"},
      {"UDP room", udp, "", "2", "UDP"},
      {"number pasted with white space", {open.natId, " " + open.number + "\t"}, "", "1", "TCP"},
  };
  for (const Success& s : successes) {
    const Json reply = w.apply(s.room.number, s.mode, s.password);
    ASSERT_EQ(str(reply, "result"), "yes") << s.what << ": " << str(reply, "msg");
    EXPECT_EQ(str(reply, "msg"), "") << s.what;
    EXPECT_EQ(str(reply, "server_id"), "1") << s.what;
    EXPECT_EQ(str(reply, "protocol"), s.protocol) << s.what;
    EXPECT_EQ(str(reply, "p2p_mode"), s.mode) << s.what;
    // On success the password field carries the visit's key number, where a refusal uses the same
    // field as a flag. That is why it must not be mistaken for "1".
    const std::string token = str(reply, "p2p_token"), key = str(reply, "password");
    EXPECT_TRUE(isHex32(token)) << s.what;
    // Far beyond what can be tried number by number ("1" would ask for a password).
    EXPECT_EQ(key.size(), 40u) << s.what;
    EXPECT_TRUE(proto::isKeyNumber(key)) << s.what << ": " << key;

    // The host gets the same token and key number as the visitor, so both can prove themselves to
    // the edge. It also gets the local target of the room and the edge's address.
    const auto visit = host->next("p2p_visit");
    ASSERT_TRUE(visit) << s.what;
    EXPECT_EQ(str(*visit, "p2p_token"), token);
    EXPECT_EQ(str(*visit, "password"), key);
    EXPECT_EQ(str(*visit, "p2p_mode"), s.mode);
    EXPECT_EQ(str(*visit, "nat_id"), s.room.natId);
    EXPECT_EQ(str(*visit, "protocol"), s.protocol);
    EXPECT_EQ(str(*visit, "n_ip"), "127.0.0.1");
    EXPECT_EQ(str(*visit, "n_port"), "25565");
    EXPECT_EQ(str(*visit, "edge_ip"), w.edge);
    EXPECT_EQ(str(*visit, "edge_port"), "1124");
    EXPECT_EQ(str(*visit, "visitor_location"), "本机");
  }

  // Modes other than "1" and "2" are refused; the test asks for some message without fixing its
  // wording.
  const Json badMode = w.apply(open.number, "3");
  EXPECT_EQ(str(badMode, "result"), "no");
  EXPECT_FALSE(str(badMode, "msg").empty());

  // Ten wrong passwords, then the room stops answering this visitor for a while.
  for (int i = 0; i < 10; ++i) w.apply(locked.number, "1", "猜" + std::to_string(i));
  // The right password is used on purpose: the refusal then comes from the count of failures and
  // not from the password.
  const Json blocked = w.apply(locked.number, "1", "暗号");
  EXPECT_EQ(str(blocked, "result"), "no");
  EXPECT_EQ(str(blocked, "msg"), "房间密码错误次数过多，请 10 分钟后再试");

  // Comes last because it takes P2P away from all of olga's rooms. The running service has to
  // notice the change in the database on the next request. The open room is used, since the locked
  // one is blocked by now.
  w.svc.sql("UPDATE plans SET p2p = 0 WHERE name = '标准版'");
  const Json noPlan = w.apply(open.number);
  EXPECT_EQ(str(noPlan, "result"), "no");
  EXPECT_EQ(str(noPlan, "msg"), "房主的套餐不支持 P2P，无法加入该房间");
}

TEST(P2pApply, RoomNumberGuessesAreLimitedPerAccountAndPerAddress) {
  P2pWorld w("127.0.0.181");
  const RoomRef room = w.addRoom();
  auto host = w.tunnel();
  for (const char* name : {"wanda", "xena", "yuri"}) w.svc.addAccount(name);
  auto wanda = w.svc.login("wanda"), xena = w.svc.login("xena"), yuri = w.svc.login("yuri");
  ASSERT_TRUE(wanda && xena && yuri);
  // Returns the whole reply as text, so that a limited answer can be compared with a plain miss
  // field by field.
  auto apply = [&](ClientLink& who, const std::string& number) {
    const auto reply = who.call(Json{{"type", "apply_p2p_connect"}, {"roomid", number}, {"roomid_password", ""},
                                     {"p2p_server", w.edge}, {"p2p_mode", "1"}});
    return reply ? kx::json::write(*reply) : std::string("no reply");
  };
  const std::string id = room.natId, uid = room.number.substr(room.number.size() - 4);
  // Even i keeps the real id with wrong digits, odd i names a room that was not created. The
  // digits stay between 1000 and 9999 and miss the real ones for the small i used here: uid 4321
  // with i = 0 gives 1000 + 4322 = 5322, and uid 9500 wraps round to 1501.
  auto guess = [&](int i) {
    // Right id with other digits, and numbers of rooms that do not exist.
    const std::string digits = std::to_string(1000 + (std::stoi(uid) + 1 + i) % 9000);
    return i % 2 == 0 ? id + digits : std::to_string(900000 + i) + "0000";
  };
  // This is the first of the ten misses, and its text is the pattern for all later answers.
  const std::string miss = apply(*w.visitor, guess(0));
  EXPECT_NE(miss.find("房间不存在，请检查房间号"), std::string::npos) << miss;

  // Ten misses of one account: after that even the real number reads exactly like a miss.
  for (int i = 1; i < 10; ++i) EXPECT_EQ(apply(*w.visitor, guess(i)), miss) << i;
  // If the limit had an answer of its own, or let the real number through, a guesser could tell
  // that this room exists.
  EXPECT_EQ(apply(*w.visitor, room.number), miss);
  EXPECT_EQ(apply(*w.visitor, " " + room.number), miss);

  // Another account from the same address still finds the room.
  const std::string joined = apply(*wanda, room.number);
  // wanda has not missed yet, and the address is at ten misses, half of its limit.
  EXPECT_NE(joined.find(R"("result":"yes")"), std::string::npos) << joined;
  ASSERT_TRUE(host->next("p2p_visit"));

  // Twenty misses from one address, spread over accounts under their own limit: the address is
  // limited for every account on it, also one that never missed.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(apply(*xena, guess(i)), miss) << i;
  // This is the twentieth miss of the address: ten by vera, nine by xena, one by yuri. xena and
  // yuri are below the ten for one account, so the refusals that follow come from the address.
  EXPECT_EQ(apply(*yuri, guess(0)), miss);
  EXPECT_EQ(apply(*wanda, room.number), miss);
  EXPECT_EQ(apply(*xena, room.number), miss);
}

/// Pairing, reports, the owner's list and close, over one transport.
void pairAndClose(const std::string& address, bool udp) {
  // Walks one visit from the application to the close by the owner. The steps share the token and
  // key number of that visit, so their order cannot be changed freely.
  P2pWorld w(address);
  const RoomRef room = w.addRoom();
  auto host = w.tunnel();
  // protocol is the transport to the edge here, which p2p_auth must name in agreement with the
  // mode. The room itself is a TCP room in both runs.
  const std::string mode = udp ? "2" : "1", protocol = udp ? "UDP" : "TCP";
  const Json reply = w.apply(room.number, mode);
  ASSERT_EQ(str(reply, "result"), "yes") << str(reply, "msg");
  const std::string token = str(reply, "p2p_token"), keyNumber = str(reply, "password");
  const auto visit = host->next("p2p_visit");
  ASSERT_TRUE(visit);
  ASSERT_EQ(str(*visit, "p2p_token"), token);
  // Both sides derive the link key from the same key number, so one key opens the edge's messages
  // on all four channels.
  const std::string key = proto::linkKeyFor(keyNumber);

  // Each side has a cmd and a data channel. The edge pairs cmd with cmd and data with data, which
  // the table below checks from both ends.
  EdgeChannel visitorCmd(udp), visitorData(udp), hostCmd(udp), hostData(udp);
  ASSERT_TRUE(visitorCmd.connect(w.edge, kVisitorIp));
  ASSERT_TRUE(visitorData.connect(w.edge, kVisitorIp));
  ASSERT_TRUE(hostCmd.connect(str(*visit, "edge_ip"), kHostIp));
  ASSERT_TRUE(hostData.connect(str(*visit, "edge_ip"), kHostIp));

  // Heartbeats on an edge channel are no p2p_auth and do not cost the channel.
  ASSERT_TRUE(visitorCmd.send(proto::heartbeatBody(w.svc.dir.config.deploy.heartbeatKey,
                                                   w.svc.dir.config.deploy.scramblerKey)));
  ASSERT_TRUE(visitorCmd.send(authBody(w.p2pPublicKey(), protocol, token, keyNumber, "apply_user", "cmd")));
  ASSERT_TRUE(visitorData.send(authBody(w.p2pPublicKey(), protocol, token, keyNumber, "apply_user", "data")));
  // Also shows that the heartbeat is not answered: any message, readable or not, would make next()
  // return a value.
  EXPECT_FALSE(visitorCmd.next(key, 300ms)) << "nothing before the host is there";
  ASSERT_TRUE(hostCmd.send(authBody(w.p2pPublicKey(), protocol, token, keyNumber, "apply_host", "cmd")));
  ASSERT_TRUE(hostData.send(authBody(w.p2pPublicKey(), protocol, token, keyNumber, "apply_host", "data")));

  struct Expect {
    const char* what;
    EdgeChannel& channel;
    EdgeChannel& other;
    bool cmd;
  };
  const Expect expects[] = {{"visitor cmd", visitorCmd, hostCmd, true},
                            {"visitor data", visitorData, hostData, false},
                            {"host cmd", hostCmd, visitorCmd, true},
                            {"host data", hostData, visitorData, false}};
  for (const Expect& e : expects) {
    const auto recon = e.channel.next(key);
    ASSERT_TRUE(recon) << e.what;
    EXPECT_EQ(str(*recon, "type"), "p2p_recon") << e.what;
    EXPECT_EQ(str(*recon, "con_ip"), e.other.local().ip) << e.what;
    EXPECT_EQ(str(*recon, "con_port"), std::to_string(e.other.local().port)) << e.what;
    // The location comes on the cmd channels alone; the data channels get just the address.
    EXPECT_EQ(recon->contains("con_location"), e.cmd) << e.what;
    if (e.cmd) {
      EXPECT_EQ(str(*recon, "con_location"), "本机") << e.what;
    }
  }
  EXPECT_EQ(visitorCmd.local().ip, kVisitorIp);
  EXPECT_EQ(hostCmd.local().ip, kHostIp);
  // The edge lets both sides go after a short grace.
  EXPECT_TRUE(hostCmd.waitClosed(15s));

  // Reports: only the visit's own visitor; the owner sees the online visit.
  const Json first{{"type", "online_p2p_info"}, {"roomid", room.number}, {"p2p_token", token}, {"first", "1"},
                   {"protocol", protocol}, {"online_time", "2026-01-02 03:04:05"}, {"flow", "-"}, {"ping", "-"}};
  // Sends exactly what the visitor sends next, so the account is the one thing that decides
  // between "no" and "yes".
  EXPECT_EQ(str(*w.owner->call(first, true), "result"), "no") << "the owner is not the visitor";
  const auto firstReply = w.visitor->call(first, true);
  EXPECT_EQ(str(*firstReply, "result"), "yes") << kx::json::write(*firstReply);
  // The flow text carries braces that would look like another record in the owner's list, whose
  // text is a run of JSON objects. The service drops the braces and keeps the quotes, so the list
  // still has one row.
  const Json later{{"type", "online_p2p_info"}, {"roomid", room.number}, {"p2p_token", token},
                   {"flow", "12 KB}{\"p2p_token\":\"x\"}"}, {"ping", "3 ms"}};
  EXPECT_EQ(str(*w.visitor->call(later, true), "result"), "yes");

  const auto listed = w.owner->call(Json{{"type", "get_online_p2p_list"}, {"roomid", room.number}});
  ASSERT_EQ(str(*listed, "result"), "yes");
  const auto rows = kx::json::splitRecords(str(*listed, "text"));
  ASSERT_EQ(rows.size(), 1u) << str(*listed, "text");
  EXPECT_EQ(str(rows[0], "p2p_token"), token);
  EXPECT_EQ(str(rows[0], "name"), "vera");
  EXPECT_EQ(str(rows[0], "net_info"), "127.0.0.1 本机");
  EXPECT_EQ(str(rows[0], "protocol"), protocol);
  EXPECT_EQ(str(rows[0], "flow"), "12 KB\"p2p_token\":\"x\"");
  EXPECT_EQ(str(rows[0], "ping"), "3 ms");
  // The start time came with the first report and must outlast the later one, which does not send
  // it.
  EXPECT_EQ(str(rows[0], "online_time"), "2026-01-02 03:04:05");
  const auto foreign = w.visitor->call(Json{{"type", "get_online_p2p_list"}, {"roomid", room.number}});
  EXPECT_EQ(str(*foreign, "result"), "no") << "only the owner lists the visitors";
  const auto foreignClose =
      w.visitor->call(Json{{"type", "close_online_p2p"}, {"roomid", room.number}, {"p2p_token", token}});
  // The visit survives this refusal, since the owner can still close it below.
  EXPECT_EQ(str(*foreignClose, "result"), "no");

  const auto closed = w.owner->call(Json{{"type", "close_online_p2p"}, {"roomid", room.number}, {"p2p_token", token}});
  EXPECT_EQ(str(*closed, "result"), "yes");
  // The two notices have different names: close_p2p goes to the visitor, p2p_close to the host's
  // tunnel link.
  const auto toVisitor = w.visitor->next("close_p2p");
  ASSERT_TRUE(toVisitor);
  EXPECT_EQ(str(*toVisitor, "p2p_token"), token);
  const auto toHost = host->next("p2p_close");
  ASSERT_TRUE(toHost);
  EXPECT_EQ(str(*toHost, "p2p_token"), token);
  // The room still exists, so an empty list is a "yes" with empty text and not a refusal.
  const auto empty = w.owner->call(Json{{"type", "get_online_p2p_list"}, {"roomid", room.number}});
  EXPECT_EQ(str(*empty, "result"), "yes");
  EXPECT_EQ(str(*empty, "text"), "");
}

TEST(P2pEdge, PairsVisitorAndHostOverTcp) { pairAndClose("127.0.0.172", false); }
TEST(P2pEdge, PairsVisitorAndHostOverReliableUdp) { pairAndClose("127.0.0.173", true); }

/// Refused p2p_auth messages: sealed under the key the sender named, then the channel closes.
void refusals(const std::string& address, bool udp) {
  // Checks that each bad p2p_auth gets its own message and that none of them harms a good channel
  // which is already waiting for its host.
  P2pWorld w(address);
  const RoomRef room = w.addRoom();
  auto host = w.tunnel();
  const std::string mode = udp ? "2" : "1", protocol = udp ? "UDP" : "TCP", other = udp ? "TCP" : "UDP";
  const Json reply = w.apply(room.number, mode);
  ASSERT_EQ(str(reply, "result"), "yes") << str(reply, "msg");
  const std::string token = str(reply, "p2p_token"), keyNumber = str(reply, "password");
  // Has to be a usable key number that differs from the real one, so a second value stands by in
  // case the visit got 12345.
  const std::string wrongKey = keyNumber == "12345" ? "54321" : "12345";
  // A visit of the other mode: right token and key, wrong transport.
  const Json otherVisit = w.apply(room.number, udp ? "1" : "2");
  ASSERT_EQ(str(otherVisit, "result"), "yes");

  // Takes the visitor's cmd place before the table runs. The last case repeats it and must be
  // turned away, while the others name data, so they cannot fail as duplicates.
  EdgeChannel waiting(udp);
  ASSERT_TRUE(waiting.connect(w.edge, kVisitorIp));
  ASSERT_TRUE(waiting.send(authBody(w.p2pPublicKey(), protocol, token, keyNumber, "apply_user", "cmd")));

  // key is the number written in the body, not always the right one, because the reply is sealed
  // under what the sender named.
  struct Case {
    const char* what;
    std::string body, key;
    const char* msg;
  };
  const Case cases[] = {
      {"wrong key", authBody(w.p2pPublicKey(), protocol, token, wrongKey, "apply_user", "data"), wrongKey,
       "P2P 密钥校验失败，请重新加入房间"},
      {"unknown token", authBody(w.p2pPublicKey(), protocol, std::string(32, 'a'), keyNumber, "apply_user", "data"),
       keyNumber, "P2P 令牌无效或已过期，请重新加入房间"},
      {"protocol of the other mode", authBody(w.p2pPublicKey(), other, token, keyNumber, "apply_user", "data"),
       keyNumber, "P2P 模式与加入房间时选择的不一致，请重新加入房间"},
      {"visit of the other mode on this transport",
       authBody(w.p2pPublicKey(), other, str(otherVisit, "p2p_token"), str(otherVisit, "password"), "apply_user",
                "data"),
       str(otherVisit, "password"), "P2P 模式与加入房间时选择的不一致，请重新加入房间"},
      {"unknown group", authBody(w.p2pPublicKey(), protocol, token, keyNumber, "apply_admin", "data"), keyNumber,
       "P2P 认证信息不完整，请更新客户端后重新加入房间"},
      {"same channel twice", authBody(w.p2pPublicKey(), protocol, token, keyNumber, "apply_user", "cmd"), keyNumber,
       "该 P2P 通道已在连接中，请勿重复连接"},
  };
  for (const Case& c : cases) {
    EdgeChannel ch(udp);
    ASSERT_TRUE(ch.connect(w.edge, kVisitorIp)) << c.what;
    ASSERT_TRUE(ch.send(c.body)) << c.what;
    // For the wrong key this opens with the wrong number too, so the sender can read why it was
    // refused. Had the edge used the visit's own key, the object would come back empty and the
    // type check would fail.
    const auto refusal = ch.next(proto::linkKeyFor(c.key));
    ASSERT_TRUE(refusal) << c.what;
    EXPECT_EQ(str(*refusal, "type"), "p2p_auth") << c.what;
    EXPECT_EQ(str(*refusal, "msg"), c.msg) << c.what;
    EXPECT_TRUE(ch.waitClosed(5s)) << c.what;
  }
  // None of it disturbed the waiting channel, which still pairs.
  EdgeChannel hostCmd(udp);
  ASSERT_TRUE(hostCmd.connect(w.edge, kHostIp));
  // The data channels take no part here, so a cmd pair must be matched without waiting for them.
  ASSERT_TRUE(hostCmd.send(authBody(w.p2pPublicKey(), protocol, token, keyNumber, "apply_host", "cmd")));
  const auto recon = waiting.next(proto::linkKeyFor(keyNumber));
  ASSERT_TRUE(recon);
  EXPECT_EQ(str(*recon, "type"), "p2p_recon");
  EXPECT_EQ(str(*recon, "con_port"), std::to_string(hostCmd.local().port));
}

TEST(P2pEdge, RefusesWrongKeysTokensAndModesOverTcp) { refusals("127.0.0.174", false); }
TEST(P2pEdge, RefusesWrongKeysTokensAndModesOverReliableUdp) { refusals("127.0.0.175", true); }

// These bodies never amount to a p2p_auth the edge can accept as such, and unlike the refusals
// above they get no reply, just the close.
TEST(P2pEdge, GarbageClosesTheChannelWithoutAWord) {
  P2pWorld w("127.0.0.176");
  const std::string pub = w.p2pPublicKey();
  // A second key pair gives a correctly built p2p_auth that the edge's own private key cannot
  // open.
  const auto otherKeys = crypto::generateRsaKeyPair(2048);
  struct Case {
    const char* what;
    std::string body;
  };
  const Case cases[] = {
      {"plain text", "hello edge"},
      {"Base64 of nothing useful", codec::base64Encode(std::string(256, 'x'))},
      {"encrypted, not JSON", codec::base64Encode(crypto::rsaPublicEncrypt(pub, "not json at all"))},
      {"JSON of another type",
       codec::base64Encode(crypto::rsaPublicEncrypt(pub, R"({"type":"p2p_recon","password":"5"})"))},
      {"p2p_auth without a usable key",
       codec::base64Encode(crypto::rsaPublicEncrypt(pub, R"({"type":"p2p_auth","password":"abc"})"))},
      {"encrypted for another key", authBody(otherKeys.publicPem, "TCP", std::string(32, 'b'), "5", "apply_user", "cmd")},
      {"oversized", std::string(100000, 'A')},
  };
  for (const bool udp : {false, true}) {
    for (const Case& c : cases) {
      if (udp && c.body.size() > 4096) continue;  // above the ARQ message size the client refuses it itself
      EdgeChannel ch(udp);
      ASSERT_TRUE(ch.connect(w.edge, kVisitorIp)) << c.what;
      ASSERT_TRUE(ch.send(c.body)) << c.what;
      EXPECT_TRUE(ch.waitClosed(5s)) << c.what << (udp ? " (UDP)" : " (TCP)");
      // next() was not called on this channel, so an empty queue means that nothing arrived before
      // the close.
      EXPECT_EQ(ch.received(), 0u) << c.what;
    }
  }
}

// Runs an EdgeServer directly on its own visit table, without the service around it, so that the
// pair wait and the channel limit can be small enough to reach.
TEST(P2pEdge, ClosesUnpairedOrphanedAndSurplusChannels) {
  const std::string address = "127.0.0.180";
  const auto keys = crypto::generateRsaKeyPair(2048);
  VisitTable visits;
  Visit visit;
  visit.token = std::string(32, 'c');
  visit.keyNumber = "4242";
  // The table holds the key number and the link key side by side, so the key has to be derived
  // from that number or the two would not agree.
  visit.key = proto::linkKeyFor(visit.keyNumber);
  visit.mode = "1";
  visits.add(visit);
  EdgeOptions options;
  options.p2pPrivatePem = keys.privatePem;
  options.heartbeat = "heartbeat";
  options.pairWaitMs = 3000;
  options.maxChannelsPerSource = 3;
  // The edge works on this very table: visits added or removed after the start take effect in it,
  // which the orphan case depends on.
  EdgeServer edge(visits, options);
  edge.start({address, "192.0.2.1"});  // the second is no address of this machine
  ASSERT_TRUE(edge.serves(address));
  EXPECT_FALSE(edge.serves("192.0.2.1"));

  // One address opens all of these, and together they use up its three places. silent never
  // authenticates, waiting has a visit but no partner, and orphan loses its visit.
  EdgeChannel silent(false), waiting(false), orphan(false);
  ASSERT_TRUE(silent.connect(address, kVisitorIp));
  ASSERT_TRUE(waiting.connect(address, kVisitorIp));
  ASSERT_TRUE(orphan.connect(address, kVisitorIp));
  // A fourth channel from the same address is one too many.
  EdgeChannel surplus(false);
  // The result is ignored, because the TCP connection may well open before the edge drops it; the
  // close is what counts.
  surplus.connect(address, kVisitorIp);
  EXPECT_TRUE(surplus.waitClosed(3s));

  ASSERT_TRUE(waiting.send(authBody(keys.publicPem, "TCP", visit.token, "4242", "apply_user", "cmd")));
  Visit other = visit;
  other.token = std::string(32, 'd');
  visits.add(other);
  ASSERT_TRUE(orphan.send(authBody(keys.publicPem, "TCP", other.token, "4242", "apply_user", "cmd")));
  // Gives the edge time to read orphan's p2p_auth while its visit still exists. Removed too early,
  // the visit would be an unknown token, and the channel would be refused instead of orphaned.
  std::this_thread::sleep_for(300ms);
  visits.removeIf([&](const Visit& v) { return v.token == other.token; });
  EXPECT_TRUE(orphan.waitClosed(1000ms)) << "the visit ended, so its waiting channel goes";
  // Its own visit is still in the table, so taking out the other token must leave this channel
  // open until the pair wait of 3000 ms runs out.
  EXPECT_FALSE(waiting.waitClosed(100ms));
  EXPECT_TRUE(silent.waitClosed(8s)) << "no p2p_auth within the wait";
  EXPECT_TRUE(waiting.waitClosed(8s)) << "no partner within the wait";
  // Running out of time is not a refusal: the channel closes without a message.
  EXPECT_EQ(waiting.received(), 0u);
}

TEST(P2pVisits, EndWithTheRoomTheDeviceOrTheVisitorsLink) {
  P2pWorld w("127.0.0.177");
  const RoomRef room = w.addRoom();
  auto host = w.tunnel();
  // Starts a visit from the given link and takes the matching p2p_visit off the host's link. It
  // returns the token, by which each ending below is recognised.
  auto visitNow = [&](ClientLink& visitor) {
    const auto reply = visitor.call(Json{{"type", "apply_p2p_connect"}, {"roomid", room.number},
                                         {"roomid_password", ""}, {"p2p_server", w.edge}, {"p2p_mode", "1"}});
    EXPECT_EQ(str(*reply, "result"), "yes") << str(*reply, "msg");
    const auto visit = host->next("p2p_visit");
    EXPECT_TRUE(visit);
    return str(*reply, "p2p_token");
  };

  // The visitor reports the end itself: the host hears of it, the visitor is not told again.
  const std::string reported = visitNow(*w.visitor);
  const auto closing = w.visitor->call(
      Json{{"type", "online_p2p_info"}, {"roomid", room.number}, {"p2p_token", reported}, {"close", "1"}}, true);
  EXPECT_EQ(str(*closing, "result"), "yes");
  auto toHost = host->next("p2p_close");
  ASSERT_TRUE(toHost);
  EXPECT_EQ(str(*toHost, "p2p_token"), reported);

  // The visitor's link closes.
  {
    // A second login of vera on a link of its own, so that dropping it ends this visit and leaves
    // w.visitor usable for the later steps.
    auto gone = w.svc.login("vera");
    ASSERT_TRUE(gone);
    const std::string token = visitNow(*gone);
    gone.reset();
    toHost = host->next("p2p_close");
    ASSERT_TRUE(toHost);
    EXPECT_EQ(str(*toHost, "p2p_token"), token);
  }

  // The room stops: both sides are told, and the edge no longer knows the token.
  const std::string stopped = visitNow(*w.visitor);
  const auto reply = w.owner->call(Json{{"type", "change_nat"}, {"nat_id", room.natId}, {"status", "offline"}});
  ASSERT_EQ(str(*reply, "result"), "yes");
  const auto toVisitor = w.visitor->next("close_p2p");
  ASSERT_TRUE(toVisitor);
  EXPECT_EQ(str(*toVisitor, "p2p_token"), stopped);
  toHost = host->next("p2p_close");
  ASSERT_TRUE(toHost);
  EXPECT_EQ(str(*toHost, "p2p_token"), stopped);
  EdgeChannel late(false);
  ASSERT_TRUE(late.connect(w.edge, kVisitorIp));
  // The number 77 was made up for this message. The answer is still about the token, so the token
  // is looked up before the key is compared, and the refusal is sealed under 77.
  ASSERT_TRUE(late.send(authBody(w.p2pPublicKey(), "TCP", stopped, "77", "apply_user", "cmd")));
  const auto refusal = late.next(proto::linkKeyFor("77"));
  ASSERT_TRUE(refusal);
  EXPECT_EQ(str(*refusal, "msg"), "P2P 令牌无效或已过期，请重新加入房间");

  // The hosting device is forced offline from another device of the owner.
  ASSERT_EQ(str(*w.owner->call(Json{{"type", "change_nat"}, {"nat_id", room.natId}, {"status", "online"}}), "result"),
            "yes");
  const std::string kicked = visitNow(*w.visitor);
  // The kick needs a second login of olga, as it names the device code of w.owner, which also
  // proved the tunnel link.
  auto elsewhere = w.svc.login("olga");
  ASSERT_TRUE(elsewhere);
  const auto kick = elsewhere->call(Json{{"type", "kick_sn"}, {"sn", w.owner->identity.deviceCode}});
  ASSERT_EQ(str(*kick, "result"), "yes") << str(*kick, "msg");
  toHost = host->next("p2p_close");
  ASSERT_TRUE(toHost);
  EXPECT_EQ(str(*toHost, "p2p_token"), kicked);
  // The host hears about the lost visit and, separately, that its tunnel itself is ended.
  EXPECT_TRUE(host->next("tunnel_kick"));
  const auto kickedVisitor = w.visitor->next("close_p2p");
  ASSERT_TRUE(kickedVisitor);
  EXPECT_EQ(str(*kickedVisitor, "p2p_token"), kicked);
}

TEST(P2pConfig, EdgePortIsASettingAndZeroTurnsTheEdgeOff) {
  ServiceDir d("127.0.0.178");
  EXPECT_EQ(d.config.edgePort, kEdgePort);
  const auto file = d.dir / kConfigFileName;
  // Reading inside a lambda closes the input file before the same file is written again below.
  auto cfg = kx::json::parse([&] {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }());
  ASSERT_TRUE(cfg);
  (*cfg)["edge_port"] = 0;
  // The temporary stream closes with this statement, so the changed port is on disk before the
  // configuration is loaded.
  std::ofstream(file) << cfg->dump(2);
  std::string error;
  const auto off = loadServiceConfig(d.dir, error);
  ASSERT_TRUE(off) << error;
  EXPECT_EQ(off->edgePort, 0);

  // With no edge here, a visit is refused rather than sent to a rendezvous that does not exist.
  P2pWorld w("127.0.0.179", 0);
  EXPECT_FALSE(w.svc.server->edgeServes("127.0.0.179"));
  const RoomRef room = w.addRoom();
  // The host is brought online on purpose: otherwise the visit could be refused for the missing
  // device and would show nothing about the edge.
  auto host = w.tunnel();
  const Json reply = w.apply(room.number);
  EXPECT_EQ(str(reply, "result"), "no");
  EXPECT_EQ(str(reply, "msg"), "边缘服务器暂时不可用，请稍后再试");
}

}  // namespace
}  // namespace kx::service::test
