/*
 * Drives a visitor's join from click to direct channels inside one process, with the test playing
 * every other party. The usual order is joinAndReply(), edgeRendezvous(), then directHello() or a
 * test's own reading of the hello, because each step waits for messages the step before sets off.
 * Server callbacks queue incoming bodies under a lock and the test thread takes them out in
 * arrival order. The token and key number sent in the join reply are the same fields later used to
 * check, seal and open peer messages, so both ends agree.
 */
#pragma once
// A visitor's P2P core with its peers on loopback: a fake edge server and two fake host
// endpoints (TCP pack servers or reliable-UDP servers), replies pushed through the dispatcher,
// an injected tick clock, and requests recorded instead of sent.
#include "client/link/dispatcher.h"
#include "client/p2p/join_flow.h"
#include "client/p2p/join_state.h"
#include "core/codec/codec.h"
#include "core/crypto/crypto.h"
#include "core/ini/deploy.h"
#include "core/json/json.h"
#include "core/net/arq_server.h"
#include "core/net/tcp_server.h"
#include "core/proto/envelope.h"
#include "core/proto/p2p_channel.h"
#include "fixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kx::client::testing {

using namespace std::chrono_literals;

// Polls every 5 ms on the calling thread. The predicate is tried before the clock, so it runs at
// least once, and a condition that came true during the last sleep still counts.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

/// A peer that accepts channels: a TCP pack server or a reliable-UDP server, recording what
/// arrives.
class PeerServer {
public:
  struct Message {
    std::uint64_t conn = 0;
    std::string body;
  };

  // Exactly one of the two servers is created, and udp_ picks it in every later call. The arq
  // settings have no effect on a TCP peer. Callbacks are installed here, before start(), so the
  // first connection is already recorded.
  explicit PeerServer(bool udp, net::ArqSettings arq = {}) : udp_(udp) {
    if (udp_) {
      arq_ = std::make_unique<net::ArqServer>(arq);
      arq_->onHandshake = [this](net::ConnId id) { accepted(id); };
      arq_->onReceive = [this](net::ConnId id, std::string& m) { push(id, m); };
      arq_->onClose = [this](net::ConnId id, net::CloseReason) { closedConn(id); };
    } else {
      tcp_ = std::make_unique<net::TcpPackServer>();
      tcp_->setMaxPackSize(0x3FFFFF);
      net::TcpEvents ev;
      ev.onConnect = [this](net::ConnId id) { accepted(id); };
      // The view is copied into a string because the queued message outlives the callback.
      ev.onReceive = [this](net::ConnId id, std::string_view b) { push(id, std::string(b)); };
      ev.onClose = [this](net::ConnId id, net::SocketOp, int) { closedConn(id); };
      tcp_->setEvents(std::move(ev));
    }
  }
  // The mutex and inbox are declared after the servers and so are destroyed before them. Stopping
  // first keeps callbacks from being left to run into members that are gone.
  ~PeerServer() { stop(); }

  // Port 0 leaves the choice to the system; port() tells the result once the server has started.
  bool start(const std::string& ip, std::uint16_t port = 0) {
    return udp_ ? arq_->start(ip, port) : tcp_->start(ip, port);
  }
  void stop() { udp_ ? arq_->stop() : tcp_->stop(); }
  std::uint16_t port() const { return udp_ ? arq_->localPort() : tcp_->port(); }
  bool send(std::uint64_t conn, std::string_view body) { return udp_ ? arq_->send(conn, body) : tcp_->send(conn, body); }
  void disconnect(std::uint64_t conn) { udp_ ? (void)arq_->disconnect(conn) : (void)tcp_->disconnect(conn, false); }

  // Takes the oldest message of all connections together, so a caller expecting several peers must
  // look at conn. The wait tests the inbox itself, so a message queued before the call returns at
  // once; nullopt means the limit passed.
  std::optional<Message> next(std::chrono::milliseconds limit = 10s) {
    std::unique_lock l(mtx_);
    if (!cv_.wait_for(l, limit, [&] { return !inbox_.empty(); })) return std::nullopt;
    auto m = std::move(inbox_.front());
    inbox_.pop_front();
    return m;
  }
  /// The next message that is not a heartbeat body.
  std::optional<Message> nextNot(const std::string& heartbeat, std::chrono::milliseconds limit = 10s) {
    // The limit applies to each wait and starts again after a skipped heartbeat, so the whole call
    // can last longer than the limit.
    for (;;) {
      auto m = next(limit);
      if (!m || m->body != heartbeat) return m;
    }
  }
  // Ids in the order they were accepted. Closed connections stay in the list; closedCount() counts
  // them separately.
  std::vector<std::uint64_t> connections() const {
    std::lock_guard l(mtx_);
    return conns_;
  }
  std::size_t closedCount() const {
    std::lock_guard l(mtx_);
    return closed_;
  }

private:
  void accepted(std::uint64_t id) {
    std::lock_guard l(mtx_);
    conns_.push_back(id);
    cv_.notify_all();
  }
  void push(std::uint64_t id, std::string body) {
    std::lock_guard l(mtx_);
    inbox_.push_back({id, std::move(body)});
    cv_.notify_all();
  }
  void closedConn(std::uint64_t) {
    std::lock_guard l(mtx_);
    ++closed_;
  }

  bool udp_;
  std::unique_ptr<net::TcpPackServer> tcp_;
  std::unique_ptr<net::ArqServer> arq_;
  // Guards the inbox, the connection list and the close count; mutable so that the const readers
  // can lock it.
  mutable std::mutex mtx_;
  std::condition_variable cv_;
  std::deque<Message> inbox_;
  std::vector<std::uint64_t> conns_;
  std::size_t closed_ = 0;
};

/// One visitor core and its peers on their own loopback address.
class P2pRig {
public:
  /// tweak: changes to the visitor's environment before the core is made.
  P2pRig(const std::string& ip, bool udp, const std::function<void(JoinEnv&)>& tweak = {})
      // The host's transfer end takes the larger messages a visitor may be allowed to send.
      : ip_(ip), edge(udp), signalHost(udp), transferHost(udp, proto::p2pAnnouncedArqSettings()) {
    // The public half goes into the visitor's deploy settings and the private half stays here,
    // which is what lets decryptAuth() read p2p_auth as the edge would.
    keys_ = crypto::generateRsaKeyPair(2048);
    const ini::DeploySettings s = testDeploySettings(ip, keys_.publicPem);
    std::string error;
    // The ini must be in place before the context is created from the same directory. Checks here
    // are EXPECT because a constructor cannot use the returning ASSERT forms.
    EXPECT_TRUE(ini::writeDeployIni(ini::deployIniPath(dir.path()), s, &error)) << error;
    ctx = ClientContext::create(dir.path(), ui, nullptr, error);
    EXPECT_TRUE(ctx) << error;
    // Built from the same two keys as the deploy settings, so nextNot() can recognise a heartbeat
    // by plain comparison.
    heartbeat = proto::heartbeatBody(s.heartbeatKey, s.scramblerKey);
    EXPECT_TRUE(edge.start(ip));
    EXPECT_TRUE(signalHost.start(ip));
    EXPECT_TRUE(transferHost.start(ip));
    dispatcher = std::make_unique<Dispatcher>(*ctx);

    JoinEnv env;
    env.ctx = ctx.get();
    env.send = [this](const std::string& request, bool autoFlag) {
      std::lock_guard l(mtx_);
      // A refused send is not recorded, so requests() holds only what the core was told had gone
      // out.
      if (!sendOk) return false;
      requests_.push_back({request, autoFlag});
      return true;
    };
    env.terminalHost = [ip] { return ip; };
    // Only id 7 resolves, the server that joinAndReply() names; any other id takes the
    // unknown-server path.
    env.serverAddress = [this](const std::string& id) { return id == "7" ? ip_ : std::string(); };
    env.serverName = [](const std::string& id) { return id == "7" ? std::string("测试节点") : std::string("服务器异常"); };
    env.form = &form;
    env.tickMs = [this] { return tick.load(); };
    // Read after edge.start(), since the port is not known earlier.
    env.edgePort = edge.port();
    // No supervisor runs on its own; passes() calls it, so the test decides when time moves.
    env.runSupervisor = false;
    env.randomPort = [] { return std::uint16_t{0}; };
    // Runs after every default is set and before the environment is moved into the flow, so a
    // tweak can replace any of them.
    if (tweak) tweak(env);
    flow = std::make_unique<JoinFlow>(std::move(env), *dispatcher);
    FormModel::Hooks hooks;
    hooks.retryJoin = [this](const std::string& pw) { flow->retryWithPassword(pw); };
    form.setHooks(std::move(hooks));
  }
  // The send callback uses the mutex and request list, which are declared after flow and would be
  // destroyed before it. Resetting here ends the flow while they still exist.
  ~P2pRig() { flow.reset(); }

  /// A reply or push from the terminal server, as the terminal queue hands it over.
  void serverSays(const json::Json& message) { dispatcher->process(proto::sealReply(json::write(message), ctx->linkKey())); }

  struct Request {
    std::string text;
    bool autoFlag = false;
  };
  std::vector<Request> requests() const {
    std::lock_guard l(mtx_);
    return requests_;
  }
  // Works on a copy, so parsing happens outside the lock. Requests that do not parse as JSON are
  // left out.
  std::vector<json::Json> requestsOfType(const std::string& type) const {
    std::vector<json::Json> out;
    for (const auto& r : requests()) {
      auto j = json::parse(r.text);
      if (j && json::str(*j, "type") == type) out.push_back(*j);
    }
    return out;
  }
  void setSendOk(bool ok) {
    std::lock_guard l(mtx_);
    sendOk = ok;
  }

  std::string visitKey() const { return proto::linkKeyFor(keyNumber); }
  // JSON is turned into GBK before sealing, and openedJson() undoes the two steps in reverse.
  // Transfer frames are raw bytes and go through sealedBytes() without conversion.
  std::string sealed(const json::Json& j) const { return crypto::seal(codec::utf8ToGbk(json::write(j)), visitKey()); }
  std::string sealedBytes(std::string_view b) const { return crypto::seal(b, visitKey()); }
  std::optional<std::string> opened(std::string_view body) const { return crypto::open(body, visitKey()); }
  std::optional<json::Json> openedJson(std::string_view body) const {
    auto p = opened(body);
    return p ? json::parse(codec::gbkToUtf8(*p)) : std::nullopt;
  }
  /// A p2p_auth body as the edge reads it.
  std::optional<json::Json> decryptAuth(std::string_view body) const {
    auto raw = codec::base64Decode(body);
    if (!raw) return std::nullopt;
    auto plain = crypto::rsaPrivateDecrypt(keys_.privatePem, *raw);
    return plain ? json::parse(codec::gbkToUtf8(*plain)) : std::nullopt;
  }

  /// Join click and the successful reply for room 12345 on server 7.
  void joinAndReply(int mode, const std::string& protocol = "TCP") {
    flow->setMode(mode);
    ASSERT_TRUE(flow->join("12345"));
    // Sealed with the context's link key, unlike peer messages, which use the key derived from the
    // password given here.
    serverSays(json::Json{{"type", "apply_p2p_connect"}, {"result", "yes"},      {"p2p_mode", std::to_string(mode)},
                          {"server_id", "7"},           {"protocol", protocol}, {"p2p_token", token},
                          {"password", keyNumber}});
  }

  /// The edge: both p2p_auth messages, then p2p_recon naming the two host endpoints (or the
  /// ports given, where nothing may listen yet).
  void edgeRendezvous(std::uint16_t signalPort = 0, std::uint16_t transferPort = 0) {
    if (signalPort == 0) signalPort = signalHost.port();
    if (transferPort == 0) transferPort = transferHost.port();
    std::uint64_t cmdConn = 0, dataConn = 0;
    // The two auth messages may arrive in either order, so they are told apart by mode: cmd is the
    // signal side, anything else the data side. Two messages of one mode leave the other id at 0
    // and fail below.
    for (int i = 0; i < 2; ++i) {
      auto m = edge.nextNot(heartbeat);
      ASSERT_TRUE(m) << "no p2p_auth at the edge";
      auto auth = decryptAuth(m->body);
      ASSERT_TRUE(auth);
      EXPECT_EQ(json::str(*auth, "type"), "p2p_auth");
      EXPECT_EQ(json::str(*auth, "p2p_token"), token);
      EXPECT_EQ(json::str(*auth, "password"), keyNumber);
      EXPECT_EQ(json::str(*auth, "group"), "apply_user");
      (json::str(*auth, "mode") == "cmd" ? cmdConn : dataConn) = m->conn;
    }
    ASSERT_NE(cmdConn, 0u);
    ASSERT_NE(dataConn, 0u);
    // Each answer goes back on the connection its auth came from: the cmd one learns the signal
    // port, the data one the transfer port.
    ASSERT_TRUE(edge.send(cmdConn, sealed(json::Json{{"type", "p2p_recon"},
                                                     {"con_ip", ip_},
                                                     {"con_port", std::to_string(signalPort)},
                                                     {"con_location", "本机"}})));
    ASSERT_TRUE(edge.send(dataConn, sealed(json::Json{{"type", "p2p_recon"},
                                                      {"con_ip", ip_},
                                                      {"con_port", std::to_string(transferPort)}})));
  }

  /// Direct channels: each host endpoint gets p2p_connect; returns the two host-side connections.
  std::pair<std::uint64_t, std::uint64_t> directHello(const std::string& protocol) {
    std::pair<std::uint64_t, std::uint64_t> conns;
    // Pointers let the loop fill the returned pair. The function returns a value, so it uses
    // EXPECT with an early return, and an id left at 0 marks a host that was not reached.
    for (auto [host, conn] : {std::pair{&signalHost, &conns.first}, std::pair{&transferHost, &conns.second}}) {
      auto m = host->nextNot(heartbeat);
      EXPECT_TRUE(m) << "no p2p_connect on a direct channel";
      if (!m) return conns;
      auto j = openedJson(m->body);
      EXPECT_TRUE(j);
      if (!j) return conns;
      EXPECT_EQ(json::str(*j, "type"), "p2p_connect");
      EXPECT_EQ(json::str(*j, "p2p_token"), token);
      EXPECT_EQ(json::str(*j, "protocol"), protocol);
      *conn = m->conn;
    }
    return conns;
  }

  /// Supervisor passes with the tick moving 10 ms each.
  void passes(int n) {
    // The tick moves after each pass. From 5,000,000, passes(3) runs at 5,000,000, 5,000,010 and
    // 5,000,020 and leaves 5,000,030.
    for (int i = 0; i < n; ++i) {
      flow->supervisorPass();
      tick += 10;
    }
  }

  TempDir dir;
  RecordingUi ui;
  std::unique_ptr<ClientContext> ctx;
  std::string heartbeat;
  std::string token = "0123456789abcdef0123456789abcdef";
  // As our service issues them; the classic short form is covered where the key is derived.
  std::string keyNumber = "8046325197046325197046325197046325197041";
  std::atomic<std::int64_t> tick{5'000'000};
  FormModel form;
  std::string ip_;
  PeerServer edge, signalHost, transferHost;
  std::unique_ptr<Dispatcher> dispatcher;
  std::unique_ptr<JoinFlow> flow;

private:
  crypto::RsaKeyPair keys_;
  // Guards sendOk and the recorded requests; the tick is atomic and needs no lock.
  mutable std::mutex mtx_;
  bool sendOk = true;
  std::vector<Request> requests_;
};

}  // namespace kx::client::testing
