// The public relay of the edge against a scripted q7tunnel (core MuxLink with the derived link
// key) and plain outside sockets: tunnel link keys, TCP, UDP, HTTP (Host) and HTTPS (server name)
// rooms, room changes taking effect at once, back-pressure per connection, and admin plans.
#include "harness.h"
#include "mmdb_writer.h"

#include "core/codec/codec.h"
#include "core/proto/tunnel_auth.h"
#include "core/relay/mux_link.h"
#include "service/db/store.h"
#include "service/edge/console_api.h"
#include "service/edge/edge_control.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <thread>

namespace kx::service::test {
namespace {

using kx::json::str;
using relay::StreamId;

// The same ports serve every fixture because each test takes a loopback address of its own.
// Reusing an address in two tests would let sockets left over from one get in the way of the
// other.
constexpr std::uint16_t kTunnelPort = 41125;
constexpr std::uint16_t kHttpPort = 41080;
constexpr std::uint16_t kHttpsPort = 41443;
constexpr std::uint16_t kEdgeLinkPort = 41126;
constexpr std::uint16_t kConsolePort = 41123;

/// Polls until pred holds or a generous deadline passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds wait = 10s) {
  // The steady clock keeps the deadline right if the system time is set during the wait.
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // Asked once more after the deadline, so a condition that came true during the last sleep still
  // counts.
  return pred();
}

// ---- outside users: plain sockets ----

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  // The source is left at -1, which its destructor does not close, so the descriptor has one owner
  // at a time. Declaring the moves also removes copying.
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  // Swapping hands the old descriptor to the source, whose destructor closes it. That is what
  // closes the previous attempt when a loop assigns connectTcp() to the same variable again and
  // again.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  explicit operator bool() const { return fd >= 0; }
};

// Takes dotted IPv4 text only; nothing here resolves a name. Port and address end up in network
// byte order.
sockaddr_in addressOf(const std::string& host, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  return a;
}

/// An outside user at `from` (any loopback address stands for a user somewhere else).
Fd connectTcp(const std::string& host, std::uint16_t port, const std::string& from = {}) {
  // A failed bind or connect returns an empty Fd while `s` closes its socket on the way out.
  // Callers therefore test the result as a bool, and a refused connection is an ordinary answer:
  // several tests use it to prove that a port is closed.
  Fd s(::socket(AF_INET, SOCK_STREAM, 0));
  if (!from.empty()) {
    // Port 0 leaves the choice of the source port to the kernel, so one address can open several
    // connections.
    const auto local = addressOf(from, 0);
    if (::bind(s.fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return Fd();
  }
  const auto a = addressOf(host, port);
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return Fd();
  return s;
}

void sendAll(const Fd& s, std::string_view bytes) {
  while (!bytes.empty()) {
    // send() may take only a part, so the rest is offered again. MSG_NOSIGNAL turns a write to a
    // closed peer into an error; without it SIGPIPE would end the whole test process.
    const auto n = ::send(s.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

/// Reads until `want` bytes came, the peer closed or the wait ran out.
std::string receive(const Fd& s, std::size_t want, std::chrono::milliseconds wait = 10s) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + wait;
  // The result can be longer than `want`, since each read takes up to a full buffer. A `want` far
  // above what can come, such as 1 << 20 for a short page, makes this read until the peer closes.
  while (out.size() < want && std::chrono::steady_clock::now() < until) {
    pollfd p{s.fd, POLLIN, 0};
    // Short polls keep the loop returning to its deadline even when nothing comes.
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[8192];
    const auto n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

/// Whether the relay ended the connection (EOF or reset) within the wait; data is skipped.
bool endedByPeer(const Fd& s, std::chrono::milliseconds wait = 10s) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{s.fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    // Zero is an orderly end and a negative result a reset; both count. Data read on the way is
    // lost, so whatever a test still wants to compare must be received before.
    if (::recv(s.fd, buf, sizeof buf, 0) <= 0) return true;
  }
  return false;
}

std::uint16_t localPort(const Fd& s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// ---- the scripted q7tunnel ----

class FakeTunnel {
public:
  // One stream the edge asked to open, with the description the edge sent along.
  struct Opened {
    StreamId id = 0;
    relay::OpenInfo info;
  };

  FakeTunnel(const std::string& host, const std::string& sn, const relay::Key& key,
             std::uint16_t port = kTunnelPort) {
    // The link's callbacks and the test meet only in the recorded state: callbacks write through
    // note(), and the test reads through wait(). Everything a test learns from the tunnel comes
    // out of those records.
    asio::ip::tcp::socket socket(pool_.context());
    asio::error_code ec;
    socket.connect({asio::ip::make_address(host), port}, ec);
    relay::MuxLink::Events ev;
    ev.onUp = [this](const std::string&) { note([&] { up_ = true; }); };
    ev.onOpen = [this](StreamId id, const relay::OpenInfo& info) {
      note([&] { opens_.push_back({id, info}); });
      // The open is recorded before this decision, so nextOpen() also returns streams that are
      // refused or left without an answer.
      if (silent_) return;  // a LAN service that never answers
      if (refuseAll_) link_->refuse(id, "connection refused");
      else link_->accept(id);
    };
    ev.onData = [this](StreamId id, std::span<const char> bytes) {
      // The flag is read under the lock, but consumed() is called after it is released, so no call
      // into the link is made with mtx_ held.
      bool hold = false;
      note([&] {
        data_[id].append(bytes.data(), bytes.size());
        hold = holding_;
      });
      // While holding, the bytes are recorded but not reported as consumed, which keeps the sender
      // from being granted more room for this stream.
      if (!hold) link_->consumed(id, bytes.size());
    };
    ev.onDatagram = [this](StreamId id, std::span<const char> bytes) {
      note([&] { datagrams_[id].emplace_back(bytes.data(), bytes.size()); });
    };
    ev.onFin = [this](StreamId id) { note([&] { fins_.insert(id); }); };
    ev.onReset = [this](StreamId id, std::string_view) { note([&] { resets_.insert(id); }); };
    ev.onClose = [this](std::string_view) { note([&] { closed_ = true; }); };
    // link_ is assigned before start(), because the open and data handlers call through it as soon
    // as events arrive.
    link_ = relay::MuxLink::connect(std::move(socket), sn, key, std::move(ev));
    link_->start();
  }
  ~FakeTunnel() {
    link_->close("test over");
    // The handlers write to members of this object, so destruction waits for the close event,
    // though for no longer than three seconds.
    wait([&] { return closed_; }, 3s);
  }

  bool waitUp() { return wait([&] { return up_; }); }
  // Both halves matter: a link that came up and fell later is closed too, but it was
  // authenticated.
  bool waitClosedUnauthenticated() { return wait([&] { return closed_; }) && !up_; }
  // Takes the oldest open off the queue, so each one is returned once. An open a test leaves
  // unread is what the next call returns, which matters to fate() and to tests that open several
  // connections. Nothing within the time gives an empty result.
  std::optional<Opened> nextOpen(std::chrono::milliseconds within = 10s) {
    std::optional<Opened> out;
    wait([&] {
      if (opens_.empty()) return false;
      out = opens_.front();
      opens_.pop_front();
      return true;
    }, within);
    return out;
  }
  // The bytes are everything the stream has received since it opened, not what came since the last
  // call. On a time-out the part that did arrive is returned, so a failed comparison shows how far
  // it got.
  std::string waitData(StreamId id, std::size_t bytes) {
    std::string out;
    wait([&] {
      out = data_[id];
      return out.size() >= bytes;
    });
    return out;
  }
  std::size_t dataSize(StreamId id) {
    std::lock_guard lk(mtx_);
    return data_[id].size();
  }
  // Keeps datagram boundaries, unlike waitData(). With n = 0 it returns at once with what has come
  // so far.
  std::vector<std::string> waitDatagrams(StreamId id, std::size_t n) {
    std::vector<std::string> out;
    wait([&] {
      out = datagrams_[id];
      return out.size() >= n;
    });
    return out;
  }
  // A stream may end by a reset or by an orderly finish, and either is accepted.
  bool waitReset(StreamId id) { return wait([&] { return resets_.count(id) != 0 || fins_.count(id) != 0; }); }
  void refuseAll() { refuseAll_ = true; }
  void answerNothing(bool on = true) { silent_ = on; }
  void hold(bool on) { note([&] { holding_ = on; }); }
  relay::MuxLink& link() { return *link_; }

private:
  // The lock is released before waiters are woken, so they do not wake only to block on it. The
  // mutex is not recursive: `f` must touch the members directly and not call note() or wait().
  template <class F>
  void note(F f) {
    {
      std::lock_guard lk(mtx_);
      f();
    }
    cv_.notify_all();
  }
  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds within = 10s) {
    // The condition runs with mtx_ held and may read and change the records, as nextOpen() does
    // when it pops the queue.
    std::unique_lock lk(mtx_);
    return cv_.wait_for(lk, within, pred);
  }

  // Declared ahead of link_, so the link pointer is released before the pool goes.
  net::IoPool pool_{1};
  std::shared_ptr<relay::MuxLink> link_;
  std::mutex mtx_;
  std::condition_variable cv_;
  bool up_ = false, closed_ = false, holding_ = false;
  // Atomic because the open handler reads them outside the lock while a test switches them.
  std::atomic<bool> refuseAll_{false}, silent_{false};
  std::deque<Opened> opens_;
  std::map<StreamId, std::string> data_;
  std::map<StreamId, std::vector<std::string>> datagrams_;
  std::set<StreamId> fins_, resets_;
};

// ---- a service with the relay on, an owner logged in, and rooms ----

Json room(const std::string& protocol, const std::string& natPort) {
  // A nat_id of "0" asks for a new room. nat_port means a public port for TCP and UDP, where "0"
  // lets the service pick one, and a domain name for HTTP and HTTPS. As the TCP test shows, these
  // settings reach q7tunnel as encryption on, compression off and PROXY version 1.
  return Json{{"type", "save_nat_info"}, {"nat_id", "0"},         {"nat_name", "中转测试"},
              {"protocol", protocol},    {"n_ip", "127.0.0.1"},   {"n_port", "8080"},
              {"nat_mode", "1"},         {"nat_type", "1"},       {"nat_server_id", "1"},
              {"nat_port", natPort},     {"nat_mbps", "1"},       {"is_open", "1"},
              {"nat_password", ""},      {"proxy_protocol", "2"}, {"firewall_mode", "1"},
              {"safe_cycle", "1234567"}, {"safe_encrypt", "2"},   {"safe_time", ""},
              {"safe_compress", "1"},    {"sn", ""}};
}

// Setup has a fixed order: the plan must exist before an account can be given it, the account
// before its login, and the login before the device link, which needs the device code and secret
// it brings. Failures throw, since the fatal assertions of the test library cannot be used in a
// constructor.
struct RelayFixture {
  explicit RelayFixture(const std::string& h, int udpIdleSeconds = 60, int visitors = 100,
                        const std::filesystem::path& regionDb = {})
      : host(h), svc(h, 30, {h}, 0, [udpIdleSeconds, regionDb](ServiceConfig& c) {
          c.tunnelPort = kTunnelPort;
          c.httpRelayPort = kHttpPort;
          c.httpsRelayPort = kHttpsPort;
          c.edgeLinkPort = kEdgeLinkPort;
          c.consolePort = kConsolePort;
          c.udpIdleSeconds = udpIdleSeconds;
          c.regionDb = regionDb;
        }) {
    // The lab's roomy plan, made the way operators make it.
    if (svc.admin({"plan", "测试版", "--rooms", "20", "--mbps", "1000", "--visitors", std::to_string(visitors)}) != 0)
      throw std::runtime_error("plan");
    svc.addAccount("owner", "测试版");
    owner = svc.login("owner");
    if (!owner) throw std::runtime_error("login");
    bringDeviceOnline();
  }

  /// The device's q7tunnel on the terminal side: it carries the device's rooms while it is up.
  void bringDeviceOnline() {
    // Rooms stay open only while this link lives: dropping `device` makes the service close them,
    // which one of the tests uses on purpose.
    device = svc.link();
    if (!device) throw std::runtime_error("device link");
    const auto bound = proveTunnel(*device, owner->identity.deviceCode, owner->tunnelSecret);
    if (!bound || str(*bound, "result") != "yes") throw std::runtime_error("tunnel_auth");
  }

  /// Waits until the running service has taken the admin commands given so far.
  void settle() {
    // Opens the service's database a second time and counts the commands not yet marked done.
    // Tests call it between an admin command and the step that relies on it, because admin()
    // returning does not mean that the running service has acted.
    db::Store store(svc.dir.dir / db::kDatabaseFileName);
    eventually([&] {
      auto st = store.database().prepare("SELECT COUNT(*) FROM admin_commands WHERE done = 0");
      return st.step() && st.integer(0) == 0;
    });
  }

  /// Saves (and so starts) a room; its nat_id, or the refusal.
  std::string create(const Json& r) {
    // Success and failure share one string: a number, or text beginning with "refused". Callers
    // check the prefix before they use the result as a number.
    const auto reply = owner->call(r);
    if (!reply || str(*reply, "result") != "yes") return "refused: " + (reply ? str(*reply, "msg") : "no reply");
    return str(*reply, "nat_id");
  }
  Json roomOf(const std::string& natId) {
    // Asks the service each time, so the status and port are current and not remembered from
    // creation. A room that is not listed gives an empty object.
    const auto reply = owner->call(Json{{"type", "get_nat_info"}});
    for (Json& r : kx::json::splitRecords(str(*reply, "text")))
      if (str(r, "nat_id") == natId) return r;
    return Json::object();
  }
  std::optional<Json> change(const std::string& natId, const std::string& status) {
    return owner->call(Json{{"type", "change_nat"}, {"nat_id", natId}, {"status", status}});
  }
  /// A scripted q7tunnel whose link the edge has taken (q7tunnel's side is up a moment before).
  std::unique_ptr<FakeTunnel> tunnel() {
    // Uses the key for server "1", the edge running inside the service. An edge of its own needs a
    // key for its own id, which is why EdgeProcessFixture has a separate tunnel().
    auto t = std::make_unique<FakeTunnel>(host, owner->identity.deviceCode, proto::edgeLinkKey(owner->tunnelSecret, "1"));
    // A user who connects before the edge has the link is turned away as if there were no tunnel,
    // so returning earlier would make the tests depend on timing.
    eventually([&] {
      const auto linked = svc.server->relay()->linkedDevices();
      return std::find(linked.begin(), linked.end(), owner->identity.deviceCode) != linked.end();
    });
    return t;
  }
  // For TCP and UDP rooms only. The nat_port of an HTTP or HTTPS room is a name, on which stoi
  // throws.
  std::uint16_t portOf(const std::string& natId) { return static_cast<std::uint16_t>(std::stoi(str(roomOf(natId), "nat_port"))); }
  /// Adds an entry to a list of the room; its lid.
  std::string listAdd(const std::string& natId, const std::string& mode, const std::string& info) {
    const auto reply = owner->call(Json{{"type", "save_fire_list"}, {"mode", mode}, {"lid", ""}, {"remark", ""},
                                        {"info", info}, {"nat_id", natId}});
    if (!reply || str(*reply, "result") != "yes") throw std::runtime_error("save_fire_list");
    // The lid is looked up by reading the list back and comparing the entry text, so the first of
    // two equal entries would be returned.
    const auto listed = owner->call(Json{{"type", "get_fire_list"}, {"nat_id", natId}, {"mode", mode}});
    for (const Json& e : kx::json::splitRecords(str(*listed, "text")))
      if (str(e, "info") == info) return str(e, "lid");
    throw std::runtime_error("entry not listed");
  }
  void listRemove(const std::string& natId, const std::string& mode, const std::string& lid) {
    const auto reply =
        owner->call(Json{{"type", "remove_fire_list"}, {"mode", mode}, {"lid", lid}, {"nat_id", natId}});
    if (!reply || str(*reply, "result") != "yes") throw std::runtime_error("remove_fire_list");
  }
  /// Saves the room again with some fields changed.
  void edit(const std::string& natId, std::initializer_list<std::pair<const char*, std::string>> changes) {
    // Starts from the stored record, so fields that are not named keep their present values
    // instead of falling back to those of room().
    Json r = roomOf(natId);
    r["type"] = "save_nat_info";
    r["nat_id"] = natId;
    for (const auto& [k, v] : changes) r[k] = v;
    const auto reply = owner->call(r);
    if (!reply || str(*reply, "result") != "yes") throw std::runtime_error("save_nat_info: " + (reply ? str(*reply, "msg") : ""));
  }

  std::string host;
  // Declared before the two client links, so they are destroyed first and the service is still
  // there when they disconnect.
  RunningService svc;
  std::unique_ptr<ClientLink> owner;
  std::unique_ptr<ClientLink> device;  // the device's terminal tunnel link
};

using Traffic = std::pair<std::int64_t, std::int64_t>;  // bytes in, bytes out

/// Traffic rows of a room of the owner as the service stored them.
Traffic storedTraffic(RunningService& svc, const std::string& natId) {
  // Adds up the hourly rows of the room, so a test that crosses the turn of an hour still gets the
  // full sum.
  db::Store store(svc.dir.dir / db::kDatabaseFileName);
  Traffic sum;
  for (const db::TrafficHour& h : store.trafficHours(store.accountByName("owner")->id, "0000"))
    if (std::to_string(h.natId) == natId) sum.first += h.bytesIn, sum.second += h.bytesOut;
  return sum;
}

TEST(Relay, TunnelLinkNeedsTheKeyDerivedForThisEdge) {
  RelayFixture f("127.0.0.241");
  ASSERT_FALSE(f.create(room("TCP", "0")).starts_with("refused"));
  const std::string sn = f.owner->identity.deviceCode;
  struct Case {
    const char* what;
    relay::Key key;
    bool up;
  };
  // The id of the edge goes into the derivation, so a key made for server "2" is useless here
  // although it comes from the same secret. The third row uses bytes of the secret directly, which
  // shows that the derivation is not skipped.
  const Case cases[] = {
      {"key for this edge", proto::edgeLinkKey(f.owner->tunnelSecret, "1"), true},
      {"key for another edge", proto::edgeLinkKey(f.owner->tunnelSecret, "2"), false},
      {"the secret's first bytes", [&] {
         relay::Key k{};
         std::copy_n(f.owner->tunnelSecret.begin(), k.size(), k.begin());
         return k;
       }(), false},
  };
  for (const Case& c : cases) {
    // Each tunnel is destroyed at the end of its round, so no two of them hold a link for the
    // device at once.
    FakeTunnel t(f.host, sn, c.key);
    if (c.up) EXPECT_TRUE(t.waitUp()) << c.what;
    else EXPECT_TRUE(t.waitClosedUnauthenticated()) << c.what;
  }
}

TEST(Relay, TcpRoomCarriesBytesAndFollowsStopRestartAndTheTunnelRoomsPush) {
  RelayFixture f("127.0.0.242");
  // q7tunnel's terminal link hears which rooms to serve.
  auto terminal = f.svc.link();
  ASSERT_TRUE(terminal);
  ASSERT_EQ(str(*proveTunnel(*terminal, f.owner->identity.deviceCode, f.owner->tunnelSecret), "result"), "yes");
  auto pushed = terminal->next("tunnel_rooms");
  ASSERT_TRUE(pushed);
  // The first push answers the authentication and is empty, because no room exists yet. It has to
  // be taken here, or the next wait would return it in place of the one about the new room.
  EXPECT_EQ(str(*pushed, "text"), "");

  const std::string id = f.create(room("TCP", "0"));
  ASSERT_FALSE(id.starts_with("refused")) << id;
  const std::uint16_t port = f.portOf(id);
  pushed = terminal->next("tunnel_rooms");
  ASSERT_TRUE(pushed);
  const auto records = kx::json::splitRecords(str(*pushed, "text"));
  ASSERT_EQ(records.size(), 1u);
  // The whole record is compared, so a member that is added or lost fails too. The edges member
  // reads as server id, "@", address and port.
  const Json expected{{"nat_id", id},          {"protocol", "TCP"},      {"n_ip", "127.0.0.1"},
                      {"n_port", "8080"},      {"nat_port", std::to_string(port)},
                      {"proxy_protocol", "2"}, {"safe_encrypt", "2"},    {"safe_compress", "1"},
                      {"http_password", ""},   {"edges", "1@" + f.host + ":" + std::to_string(kTunnelPort)}};
  EXPECT_EQ(records[0], expected);

  auto t = f.tunnel();
  ASSERT_TRUE(t->waitUp());
  Fd user = connectTcp(f.host, port);
  ASSERT_TRUE(user);
  const auto opened = t->nextOpen();
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->info.room, static_cast<std::uint32_t>(std::stoul(id)));
  EXPECT_EQ(opened->info.transport, relay::Transport::Tcp);
  EXPECT_TRUE(opened->info.encrypt);
  EXPECT_FALSE(opened->info.compress);
  EXPECT_EQ(opened->info.proxyVersion, 1);
  // q7tunnel is told the user's own port and the public address the user dialled, not those of the
  // link between the edge and q7tunnel.
  EXPECT_EQ(opened->info.sourcePort, localPort(user));
  EXPECT_EQ(opened->info.destination.to_string(), f.host);
  EXPECT_EQ(opened->info.destinationPort, port);

  sendAll(user, "hello room");
  EXPECT_EQ(t->waitData(opened->id, 10), "hello room");
  // The length is given by hand because the array also holds the terminating zero, which must not
  // be sent.
  t->link().send(opened->id, std::span<const char>("hello user", 10));
  EXPECT_EQ(receive(user, 10), "hello user");
  ASSERT_TRUE(eventually([&] {
    // In and out are seen from the room: the user's ten bytes are in and the answer's ten are out.
    // Polled, since the counters may trail the bytes.
    const auto c = f.svc.server->relay()->counters(std::stoll(id));
    return c.connections == 1 && c.bytesIn == 10 && c.bytesOut == 10;
  }));

  // restart_nat ends live connections and opens the room again.
  const auto restarted = f.owner->call(Json{{"type", "restart_nat"}, {"nat_id", id}});
  ASSERT_EQ(str(*restarted, "result"), "yes") << str(*restarted, "msg");
  EXPECT_TRUE(endedByPeer(user));
  Fd again = connectTcp(f.host, port);
  ASSERT_TRUE(again);
  // The same FakeTunnel receives the new stream, so a restart ends the room's connections but not
  // the tunnel link.
  ASSERT_TRUE(t->nextOpen());

  // Stop: the live connection ends, the port is closed, q7tunnel hears the room is gone.
  const auto stopped = f.change(id, "offline");
  ASSERT_EQ(str(*stopped, "result"), "yes");
  EXPECT_TRUE(endedByPeer(again));
  EXPECT_FALSE(connectTcp(f.host, port));
  bool emptied = false;
  // Pushes caused by the restart may still be queued ahead of the empty one, so a few are read
  // before giving up.
  for (int i = 0; i < 5 && !emptied; ++i) {
    pushed = terminal->next("tunnel_rooms");
    emptied = pushed && str(*pushed, "text").empty();
  }
  EXPECT_TRUE(emptied);
}

TEST(Relay, OutsideConnectionsEndAtOnceWithoutALinkOrALanService) {
  RelayFixture f("127.0.0.243");
  const std::string id = f.create(room("TCP", "0"));
  ASSERT_FALSE(id.starts_with("refused")) << id;
  const std::uint16_t port = f.portOf(id);
  {
    // The port accepts even though nothing can serve the room; the connection is then closed, so
    // the user does not hang.
    Fd user = connectTcp(f.host, port);
    ASSERT_TRUE(user);
    EXPECT_TRUE(endedByPeer(user, 5s)) << "no tunnel link";
  }
  auto t = f.tunnel();
  ASSERT_TRUE(t->waitUp());
  t->refuseAll();  // the LAN service is down
  Fd user = connectTcp(f.host, port);
  ASSERT_TRUE(user);
  // The open does reach q7tunnel here, which tells this case apart from the one without a link.
  ASSERT_TRUE(t->nextOpen());
  EXPECT_TRUE(endedByPeer(user, 5s)) << "open refused";
}

// A client's logout alone leaves the rooms up (closing the client logs out, and hosting goes on
// without it); what ends the device's q7tunnel link ends its rooms.
TEST(Relay, TheDeviceLeavingClosesItsRoomsAtOnce) {
  struct Case {
    const char* what;
    const char* address;
    std::function<void(RelayFixture&)> leave;
  };
  // Each row has an address of its own because each builds a complete service on the same fixed
  // ports.
  const Case cases[] = {
      {"q7tunnel stops", "127.0.0.238", [](RelayFixture& f) { f.device.reset(); }},
      {"admin kick", "127.0.0.239", [](RelayFixture& f) { f.svc.admin({"kick", "owner"}); }},
  };
  for (const Case& c : cases) {
    RelayFixture f(c.address);
    const std::string id = f.create(room("TCP", "0"));
    ASSERT_FALSE(id.starts_with("refused")) << id;
    const std::uint16_t port = f.portOf(id);
    // This link to the edge stays up throughout. What ends the user's connection is therefore the
    // loss of the terminal link and not a broken relay link.
    auto t = f.tunnel();
    Fd user = connectTcp(f.host, port);
    ASSERT_TRUE(t->nextOpen()) << c.what;
    c.leave(f);
    EXPECT_TRUE(endedByPeer(user)) << c.what;
    EXPECT_TRUE(eventually([&] { return f.svc.server->relay()->openRooms().empty(); })) << c.what;
    EXPECT_FALSE(connectTcp(f.host, port)) << c.what;
  }
}

TEST(Relay, QTunnelKeepsTheRoomsUpAfterTheClientLogsOutUntilItsOwnLinkEnds) {
  // Closing the client in service-only mode logs out and leaves q7tunnel running.
  RelayFixture f("127.0.0.237");
  const std::string id = f.create(room("TCP", "0"));
  ASSERT_FALSE(id.starts_with("refused")) << id;
  const std::uint16_t port = f.portOf(id);
  // A second proof for the same device while f.device is still held. Ending this link closes the
  // rooms below, so the later link has taken the device's place.
  auto terminal = f.svc.link();
  ASSERT_TRUE(terminal);
  ASSERT_EQ(str(*proveTunnel(*terminal, f.owner->identity.deviceCode, f.owner->tunnelSecret), "result"), "yes");
  ASSERT_TRUE(terminal->next("tunnel_rooms"));

  f.owner->call(Json{{"type", "logout"}});
  // Waiting for this push puts the checks below after the logout was handled; without it they
  // could pass on the state from before.
  const auto after = terminal->next("tunnel_rooms");  // pushed once the relay has followed the logout
  ASSERT_TRUE(after);
  EXPECT_NE(str(*after, "text").find("\"nat_id\":\"" + id + "\""), std::string::npos) << str(*after, "text");
  EXPECT_FALSE(f.svc.server->relay()->openRooms().empty());
  EXPECT_TRUE(connectTcp(f.host, port));

  terminal.reset();
  EXPECT_TRUE(eventually([&] { return f.svc.server->relay()->openRooms().empty(); }));
  EXPECT_FALSE(connectTcp(f.host, port));
}

TEST(Relay, AStartOnABusyPortIsRefusedAndTheRoomStaysStopped) {
  RelayFixture f("127.0.0.244");
  const std::string id = f.create(room("TCP", "0"));
  ASSERT_FALSE(id.starts_with("refused")) << id;
  const std::uint16_t port = f.portOf(id);
  // Stopping the room frees its port for the other socket.
  ASSERT_EQ(str(*f.change(id, "offline"), "result"), "yes");

  // Something else takes the port meanwhile.
  Fd squatter(::socket(AF_INET, SOCK_STREAM, 0));
  const auto a = addressOf(f.host, port);
  ASSERT_EQ(::bind(squatter.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(squatter.fd, 1), 0);

  // Both ways of starting a room must fail alike and leave it stopped. Only the refusal of
  // change_nat is checked for naming the port.
  for (const char* request : {"change_nat", "restart_nat"}) {
    const auto reply = std::string(request) == "change_nat"
                           ? f.change(id, "online")
                           : f.owner->call(Json{{"type", "restart_nat"}, {"nat_id", id}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(str(*reply, "result"), "no") << request;
    if (std::string(request) == "change_nat") {
      EXPECT_NE(str(*reply, "msg").find(std::to_string(port)), std::string::npos) << str(*reply, "msg");
    }
    EXPECT_EQ(str(f.roomOf(id), "status"), "已停止") << request;
  }
  EXPECT_TRUE(f.svc.server->relay()->openRooms().empty());
}

TEST(Relay, ServiceAndReservedPortsAreNeverARoomsPublicPort) {
  RelayFixture f("127.0.0.245");
  // Asking for one of the edge's own listening ports by number is refused when the room is saved,
  // before anything tries to bind.
  for (const std::uint16_t p : {kTunnelPort, kHttpPort, kHttpsPort}) {
    const std::string r = f.create(room("TCP", std::to_string(p)));
    EXPECT_TRUE(r.starts_with("refused")) << p;
  }
}

TEST(Relay, HttpRoomsAreRoutedByTheHostOfEveryRequest) {
  RelayFixture f("127.0.0.246");
  const std::string a = f.create(room("HTTP", "a.example.com"));
  const std::string b = f.create(room("HTTP", "b.example.com"));
  ASSERT_FALSE(a.starts_with("refused")) << a;
  ASSERT_FALSE(b.starts_with("refused")) << b;
  auto t = f.tunnel();
  ASSERT_TRUE(t->waitUp());

  // Written in capitals and with a port, so routing must ignore both. The next check compares the
  // bytes as sent, so the header must not be rewritten on the way either.
  const std::string first = "GET /one HTTP/1.1\r\nHost: A.example.com:41080\r\n\r\n";
  const std::string second = "GET /two HTTP/1.1\r\nHost: a.example.com\r\n\r\n";
  const std::string other = "GET /secret HTTP/1.1\r\nHost: b.example.com\r\n\r\n";
  Fd user = connectTcp(f.host, kHttpPort);
  ASSERT_TRUE(user);
  sendAll(user, first);
  const auto opened = t->nextOpen();
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->info.room, static_cast<std::uint32_t>(std::stoul(a)));
  EXPECT_EQ(t->waitData(opened->id, first.size()), first);

  // Same host again on the kept-alive connection goes on; another host, even in the same
  // segment, never reaches room a.
  sendAll(user, second + other);
  // The page is far shorter than the limit, so this returns when the relay closes the connection
  // after its 404.
  const std::string reply = receive(user, 1 << 20);
  EXPECT_EQ(t->waitData(opened->id, first.size() + second.size()), first + second);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 404")) << reply;
  // Compared after the 404 came, when the third request has been dealt with: had any of it been
  // passed on, the stream would be longer than the first two requests.
  EXPECT_EQ(t->dataSize(opened->id), first.size() + second.size());

  struct Case {
    const char* what;
    std::string request;
  };
  // HTTP/1.0 allows a request without a Host header, so the second row is well formed and still
  // has no room to go to.
  const Case unknown[] = {
      {"unknown host", "GET / HTTP/1.1\r\nHost: nobody.example.com\r\n\r\n"},
      {"no host", "GET / HTTP/1.0\r\n\r\n"},
  };
  for (const Case& c : unknown) {
    Fd u = connectTcp(f.host, kHttpPort);
    sendAll(u, c.request);
    const std::string page = receive(u, 1 << 20);
    EXPECT_TRUE(page.starts_with("HTTP/1.1 404")) << c.what;
    EXPECT_EQ(page.find("example.com"), std::string::npos) << "the page names no room";
    EXPECT_TRUE(endedByPeer(u)) << c.what;
  }
  // Proving that nothing comes costs the full wait, so it is kept short.
  EXPECT_FALSE(t->nextOpen(500ms)) << "nothing else reached a room";
}

/// The first flight of a TLS client asking for `name`, read off a memory BIO.
std::string clientHello(const std::string& name) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  // Memory buffers stand in for the network. SSL_set_bio passes both to the SSL object, and
  // SSL_free releases them with it.
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  // Must be set before the handshake starts, since the name travels in the first message.
  SSL_set_tlsext_host_name(ssl, name.c_str());
  SSL_set_connect_state(ssl);
  // Cannot finish, because no server ever answers. It writes the hello to `out` and then stops for
  // want of input, so its result says nothing useful.
  SSL_do_handshake(ssl);
  std::string hello(static_cast<std::size_t>(BIO_ctrl_pending(out)), '\0');
  BIO_read(out, hello.data(), static_cast<int>(hello.size()));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

TEST(Relay, HttpsRoomsAreRoutedByTheServerNameWithoutEndingTls) {
  RelayFixture f("127.0.0.247");
  const std::string id = f.create(room("HTTPS", "secure.example.com"));
  ASSERT_FALSE(id.starts_with("refused")) << id;
  auto t = f.tunnel();
  ASSERT_TRUE(t->waitUp());

  const std::string hello = clientHello("secure.example.com");
  ASSERT_GT(hello.size(), 40u);
  Fd user = connectTcp(f.host, kHttpsPort);
  // Sent in two pieces: the name is found once the whole hello is there.
  sendAll(user, hello.substr(0, 20));
  // The pause makes it likely that the relay reads the first 20 bytes alone and has to wait for
  // the rest.
  std::this_thread::sleep_for(50ms);
  sendAll(user, hello.substr(20));
  const auto opened = t->nextOpen();
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->info.room, static_cast<std::uint32_t>(std::stoul(id)));
  EXPECT_EQ(t->waitData(opened->id, hello.size()), hello) << "the room gets the hello as it was sent";

  // One hello for a name no room has, and one request that is not TLS. Both end without a single
  // byte in reply, unlike the HTTP port, which sends a page.
  for (const std::string& bytes : {clientHello("other.example.com"), std::string("GET / HTTP/1.1\r\n\r\n")}) {
    Fd u = connectTcp(f.host, kHttpsPort);
    sendAll(u, bytes);
    EXPECT_EQ(receive(u, 1), "");
    EXPECT_TRUE(endedByPeer(u));
  }
  EXPECT_FALSE(t->nextOpen(500ms));
}

TEST(Relay, UdpFlowsCarryDatagramsBothWaysAndEndWhenIdle) {
  RelayFixture f("127.0.0.248", 2);
  const std::string id = f.create(room("UDP", "0"));
  ASSERT_FALSE(id.starts_with("refused")) << id;
  const std::uint16_t port = f.portOf(id);
  auto t = f.tunnel();
  ASSERT_TRUE(t->waitUp());

  Fd user(::socket(AF_INET, SOCK_DGRAM, 0));
  const auto to = addressOf(f.host, port);
  // Connecting a UDP socket fixes its peer, so plain send() works and receive() sees only what
  // comes from the room's port.
  ASSERT_EQ(::connect(user.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  ::send(user.fd, "ping 1", 6, 0);
  ::send(user.fd, "ping 2", 6, 0);
  // Two datagrams from one address and port make a single open: the flow is found again by its
  // source.
  const auto opened = t->nextOpen();
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->info.transport, relay::Transport::Udp);
  EXPECT_EQ(opened->info.sourcePort, localPort(user));
  EXPECT_EQ(t->waitDatagrams(opened->id, 2), (std::vector<std::string>{"ping 1", "ping 2"}));
  ASSERT_TRUE(t->link().sendDatagram(opened->id, std::span<const char>("pong", 4)));
  EXPECT_EQ(receive(user, 4), "pong");

  // Quiet for longer than the idle time: the flow ends, and the next datagram opens a new one.
  EXPECT_TRUE(t->waitReset(opened->id));
  ::send(user.fd, "ping 3", 6, 0);
  // The socket and its port are unchanged, so a new stream id can only mean that the old flow was
  // forgotten.
  const auto reopened = t->nextOpen();
  ASSERT_TRUE(reopened);
  EXPECT_NE(reopened->id, opened->id);
}

TEST(Relay, AUserWhoNeverReadsHoldsOnlyItsOwnStream) {
  RelayFixture f("127.0.0.249");
  const std::string id = f.create(room("TCP", "0"));
  ASSERT_FALSE(id.starts_with("refused")) << id;
  const std::uint16_t port = f.portOf(id);
  auto t = f.tunnel();
  ASSERT_TRUE(t->waitUp());

  // Kept open and never read to the end of the test, so its stream is still stuck while the second
  // user is served.
  Fd sleeper = connectTcp(f.host, port);
  const auto slow = t->nextOpen();
  ASSERT_TRUE(slow);
  // The room sends far more than a window towards a user who reads nothing.
  const std::string block(64 * 1024, 'x');
  std::size_t sent = 0;
  // At one try every 20 ms, 25 refusals in a row are about half a second without progress. A
  // single refusal proves little, since credit may be on its way.
  int quiet = 0;  // consecutive refusals: the socket buffers are full and credit stopped coming
  eventually([&] {
    // send() takes what the window allows and may return 0. Here eventually() serves as the loop
    // that keeps trying.
    const std::size_t n = t->link().send(slow->id, std::span<const char>(block.data(), block.size()));
    sent += n;
    quiet = n == 0 ? quiet + 1 : 0;
    return quiet >= 25;
  }, 30s);
  // What the edge took is bounded by the window plus what the sockets buffer, not by what the
  // room has to send.
  EXPECT_LT(sent, 64u << 20);
  // Shows that the sender stopped for lack of credit and not for some other reason.
  EXPECT_EQ(t->link().credit(slow->id), 0u);

  Fd busy = connectTcp(f.host, port);
  const auto fast = t->nextOpen();
  ASSERT_TRUE(fast);
  const std::string payload(1 << 20, 'y');
  // Reads while the main thread sends. With nobody reading, the second stream would run into the
  // same limits as the first.
  std::thread reader([&] { EXPECT_EQ(receive(busy, payload.size(), 20s).size(), payload.size()); });
  std::size_t off = 0;
  eventually([&] {
    // Advances by what was taken, so a partial send goes on where it ended.
    off += t->link().send(fast->id, std::span<const char>(payload.data() + off, payload.size() - off));
    return off == payload.size();
  }, 20s);
  // Joined before `busy` and `payload`, which the thread uses by reference, go out of scope.
  reader.join();
  EXPECT_EQ(off, payload.size());
}

TEST(Relay, AdminPlanChangesReachTheRunningService) {
  RelayFixture f("127.0.0.250");
  const std::string id = f.create(room("TCP", "0"));
  ASSERT_FALSE(id.starts_with("refused")) << id;
  const std::uint16_t port = f.portOf(id);
  auto t = f.tunnel();
  ASSERT_TRUE(t->waitUp());
  // Opened before the plan changes, so that it can show whether the change disturbs a live
  // connection.
  Fd user = connectTcp(f.host, port);
  const auto live = t->nextOpen();
  ASSERT_TRUE(live);

  std::string output;
  ASSERT_EQ(f.svc.admin({"plan", "大套餐", "--rooms", "50", "--mbps", "100", "--day-flow", "500", "--visitors", "300",
                         "--devices", "5", "--p2p", "yes", "--console", "no"},
                        &output),
            0)
      << output;
  ASSERT_EQ(f.svc.admin({"set-plan", "owner", "大套餐", "--days", "30"}, &output), 0) << output;
  {
    // Reads the stored plan directly, so the options are checked one by one apart from how the
    // service applies them.
    db::Store store(f.svc.dir.dir / db::kDatabaseFileName);
    const auto account = store.accountByName("owner");
    const db::Plan plan = store.plan(account->planId);
    EXPECT_EQ(plan.name, "大套餐");
    EXPECT_EQ(plan.natNum, 50);
    EXPECT_EQ(plan.mbps, 100);
    EXPECT_EQ(plan.dayFlowGb, 500);
    EXPECT_EQ(plan.conNum, 300);
    EXPECT_EQ(plan.snNum, 5);
    EXPECT_TRUE(plan.p2p);
    EXPECT_FALSE(plan.console);
    // An assignment with --days must set an end, so the all-zero date may not remain.
    EXPECT_NE(account->planExpires, "0000-00-00 00:00:00");
  }
  // The running service takes the new plan in place: the live connection goes on, new ones get in.
  f.settle();
  sendAll(user, "still");
  EXPECT_EQ(t->waitData(live->id, 5), "still");
  Fd again;
  // Each try replaces the Fd and thereby closes the earlier socket.
  ASSERT_TRUE(eventually([&] { return bool(again = connectTcp(f.host, port)); }));
  EXPECT_TRUE(t->nextOpen());

  struct Bad {
    std::vector<std::string> args;
  };
  // One fault per row: a negative count, a word that is neither yes nor no, an unknown option, an
  // unknown account, an unknown plan and a term of zero days.
  const Bad bad[] = {{{"plan", "x", "--rooms", "-1"}},
                     {{"plan", "x", "--p2p", "maybe"}},
                     {{"plan", "x", "--colour", "1"}},
                     {{"set-plan", "nobody", "大套餐"}},
                     {{"set-plan", "owner", "没有的套餐"}},
                     {{"set-plan", "owner", "大套餐", "--days", "0"}}};
  for (const Bad& b : bad) EXPECT_NE(f.svc.admin(b.args, &output), 0) << b.args[0] << " " << b.args.back();
}

// ---- an edge in a process of its own (here: in this one, on its own address) ----

struct EdgeProcessFixture {
  /// The service on host; a server on edgeHost handed to an edge process the way operators do.
  EdgeProcessFixture(const std::string& host, const std::string& edge) : f(host), edgeHost(edge) {
    std::string output;
    if (f.svc.admin({"edge", "add", edgeHost, "--name", "远端节点"}, &output) != 0) throw std::runtime_error(output);
    const auto hash = output.find('#');
    // Takes the digits after the first '#'. With "#12 x" the '#' is at 0 and the first other
    // character at 3, so 3 - 0 - 1 = 2 characters give "12".
    serverId = output.substr(hash + 1, output.find_first_not_of("0123456789", hash + 1) - hash - 1);
    std::string error;
    auto s = loadEdgeSettings((f.svc.dir.dir / "edges" / ("edge-" + serverId + ".json")).string(), error);
    if (!s) throw std::runtime_error(error);
    settings = *s;
    settings.terminalPort = kEdgeLinkPort;  // the test's service listens on its own port
    // Reports every 200 ms and a first retry after 100 ms keep the waits for counters and
    // reconnects short.
    settings.reportEvery = 200ms;
    settings.backoff = {100ms, 1s, 30s};
  }
  // The returned pointer plays the part of the process: resetting it stops the edge, and calling
  // this again starts a fresh one with the same settings.
  std::unique_ptr<EdgeAgent> startEdge(const EdgeAgentSettings& s) {
    auto agent = std::make_unique<EdgeAgent>(s);
    agent->start();
    return agent;
  }
  std::unique_ptr<EdgeAgent> startEdge() { return startEdge(settings); }
  Json roomOnEdge(const std::string& protocol, const std::string& natPort) {
    Json r = room(protocol, natPort);
    // Places the room on the edge instead of on server "1", which room() names.
    r["nat_server_id"] = serverId;
    return r;
  }
  /// A scripted q7tunnel whose link the edge has taken (q7tunnel's side is up a moment before).
  std::unique_ptr<FakeTunnel> tunnel(EdgeAgent& edge) {
    auto t = std::make_unique<FakeTunnel>(edgeHost, f.owner->identity.deviceCode,
                                          proto::edgeLinkKey(f.owner->tunnelSecret, serverId));
    eventually([&] {
      RelayServer* relay = edge.relay();
      // The agent may have no relay yet, which is treated as having no devices linked.
      const auto linked = relay ? relay->linkedDevices() : std::vector<std::string>{};
      return std::find(linked.begin(), linked.end(), f.owner->identity.deviceCode) != linked.end();
    });
    return t;
  }
  // A probe that succeeds is a real outside connection, closed again at once. Once a tunnel is
  // linked it could show up there as an open, so tests probe before they attach one.
  bool reachable(std::uint16_t port) { return eventually([&] { return bool(connectTcp(edgeHost, port)); }); }
  bool unreachable(std::uint16_t port) { return eventually([&] { return !connectTcp(edgeHost, port); }); }

  RelayFixture f;
  std::string edgeHost, serverId;
  EdgeAgentSettings settings;
};

TEST(EdgeProcess, OnlyAnEdgeWithItsServersSecretLinks) {
  EdgeProcessFixture e("127.0.0.230", "127.0.0.231");
  // Waits until the service listens for edges; connecting earlier would fail for a reason
  // unrelated to the secret.
  ASSERT_TRUE(eventually([&] { return e.f.svc.server->remoteEdges()->port() == kEdgeLinkPort; }));
  const std::string otherSecret(64, 'a');
  struct Case {
    const char* what;
    std::string name, secret;
    bool up;
  };
  const Case cases[] = {
      {"its own id and secret", edgeControlName(e.serverId), e.settings.secret, true},
      {"a wrong secret", edgeControlName(e.serverId), otherSecret, false},
      {"an in-process server's id", edgeControlName("1"), e.settings.secret, false},
      {"no edge name", "edge-x", e.settings.secret, false},
  };
  for (const Case& c : cases) {
    // "edge-x" yields no server id. The key is then made for the real id, so that the name is the
    // only thing wrong in that row.
    const std::string id = edgeControlServerId(c.name);
    // The edge's control connection is the same kind of link as q7tunnel's, with the control name
    // in place of the device code, so the scripted tunnel can play an edge.
    FakeTunnel link(e.f.host, c.name, edgeControlKey(c.secret, id.empty() ? e.serverId : id), kEdgeLinkPort);
    if (c.up) EXPECT_TRUE(link.waitUp()) << c.what;
    else EXPECT_TRUE(link.waitClosedUnauthenticated()) << c.what;
  }
  // The agent with the wrong secret never links; with the right one it does.
  EdgeAgentSettings wrong = e.settings;
  wrong.secret = otherSecret;
  auto refused = e.startEdge(wrong);
  auto accepted = e.startEdge();
  // The refused agent was started first and so has had at least as long to link when the next line
  // looks at it.
  EXPECT_TRUE(eventually([&] { return accepted->linked(); }));
  EXPECT_FALSE(refused->linked());
}

TEST(EdgeProcess, RoomsFollowTheTerminalAcrossEdgeRestartsAndCountersComeBack) {
  EdgeProcessFixture e("127.0.0.232", "127.0.0.233");
  ASSERT_TRUE(eventually([&] { return e.f.svc.server->remoteEdges()->port() == kEdgeLinkPort; }));
  // Started while the edge is away: not refused, and q7tunnel is sent to the edge's address.
  const std::string id = e.f.create(e.roomOnEdge("TCP", "0"));
  ASSERT_FALSE(id.starts_with("refused")) << id;
  const std::uint16_t port = e.f.portOf(id);
  const std::string edges = e.serverId + "@" + e.edgeHost + ":" + std::to_string(kTunnelPort);
  bool named = false;
  // The device link may hold pushes from before the room existed, so several are read until one
  // names the edge.
  for (int i = 0; i < 5 && !named; ++i) {
    const auto pushed = e.f.device->next("tunnel_rooms");
    named = pushed && str(*pushed, "text").find("\"edges\":\"" + edges + "\"") != std::string::npos;
  }
  EXPECT_TRUE(named);

  auto edge = e.startEdge();
  ASSERT_TRUE(e.reachable(port)) << "opened when the edge linked";
  for (int round = 0; round < 2; ++round) {
    // Each round needs a new tunnel, because the edge it was linked to no longer exists.
    auto t = e.tunnel(*edge);
    ASSERT_TRUE(t->waitUp()) << round;
    Fd user = connectTcp(e.edgeHost, port);
    ASSERT_TRUE(user);
    const auto opened = t->nextOpen();
    ASSERT_TRUE(opened) << round;
    sendAll(user, "via the edge");
    EXPECT_EQ(t->waitData(opened->id, 12), "via the edge");
    t->link().send(opened->id, std::span<const char>("back", 4));
    EXPECT_EQ(receive(user, 4), "back");
    // The edge's reports reach the terminal.
    EXPECT_TRUE(eventually([&] {
      // Waiting for these figures also makes sure the round was reported before the edge is
      // stopped below; otherwise its traffic could be missing from the stored sum. In the second
      // round they are the same again, since the new edge counts from zero.
      const auto c = e.f.svc.server->relayCounters(std::stoll(id));
      return c.connections == 1 && c.bytesIn == 12 && c.bytesOut == 4;
    })) << round;
    EXPECT_TRUE(eventually([&] {
      const auto linked = e.f.svc.server->relayLinkedDevices(e.serverId);
      return std::find(linked.begin(), linked.end(), e.f.owner->identity.deviceCode) != linked.end();
    })) << round;
    // The edge process stops and comes back: the room serves again by itself.
    edge.reset();
    EXPECT_TRUE(endedByPeer(user)) << round;
    EXPECT_TRUE(e.unreachable(port)) << round;
    edge = e.startEdge();
    ASSERT_TRUE(e.reachable(port)) << round;
  }
  // Each round is stored once, though the edge started again from zero after it.
  EXPECT_TRUE(eventually([&] { return storedTraffic(e.f.svc, id) == Traffic(24, 8); }))
      << storedTraffic(e.f.svc, id).first << " " << storedTraffic(e.f.svc, id).second;
  std::string listing;
  EXPECT_TRUE(eventually([&] {
    e.f.svc.admin({"edges"}, &listing);
    return listing.find("远端节点  " + e.edgeHost + "  独立边缘进程  在线") != std::string::npos;
  }, 20s)) << listing;

  // Stopping the room closes it on the edge at once.
  ASSERT_EQ(str(*e.f.change(id, "offline"), "result"), "yes");
  EXPECT_TRUE(e.unreachable(port));
  ASSERT_EQ(str(*e.f.change(id, "online"), "result"), "yes");
  EXPECT_TRUE(e.reachable(port));
}

TEST(EdgeProcess, APortTakenOnTheEdgeRefusesTheStart) {
  EdgeProcessFixture e("127.0.0.234", "127.0.0.235");
  auto edge = e.startEdge();
  // With the edge linked before the room is saved, the start is decided by the edge's answer and
  // not accepted in its absence.
  ASSERT_TRUE(eventually([&] { return edge->linked(); }));
  const std::string id = e.f.create(e.roomOnEdge("TCP", "0"));
  ASSERT_FALSE(id.starts_with("refused")) << id;
  const std::uint16_t port = e.f.portOf(id);
  ASSERT_TRUE(e.reachable(port));
  ASSERT_EQ(str(*e.f.change(id, "offline"), "result"), "yes");
  ASSERT_TRUE(e.unreachable(port));

  Fd squatter(::socket(AF_INET, SOCK_STREAM, 0));
  // The probes above leave the port in TIME_WAIT; a listener may still take it, as the edge would.
  const int on = 1;
  ::setsockopt(squatter.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const auto a = addressOf(e.edgeHost, port);
  ASSERT_EQ(::bind(squatter.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(squatter.fd, 1), 0);
  const auto reply = e.f.change(id, "online");
  ASSERT_TRUE(reply);
  EXPECT_EQ(str(*reply, "result"), "no");
  // The edge's bind fails in another component than the one answering the client, yet the port
  // must still be named in the reply.
  EXPECT_NE(str(*reply, "msg").find(std::to_string(port)), std::string::npos) << str(*reply, "msg");
  EXPECT_EQ(str(e.f.roomOf(id), "status"), "已停止");
}

TEST(EdgeProcess, RoomsTravelAsTheyAreAndMalformedOnesAreRefused) {
  RelayRoom r;
  // The largest number that fits 32 bits, the width in which an open carries the room; one more is
  // among the refused values below.
  r.natId = 4294967295;
  r.sn = "ABCDEF123456";
  r.protocol = "HTTPS";
  r.target = "www.example.com";
  r.proxyVersion = 2;
  r.encrypt = true;
  r.edges = {{"7", "203.0.113.7"}, {"8", "203.0.113.8"}};
  // A room carries either a key for its edge or the device's secret. The two forms are tried in
  // turn, first this one and then, after the reset, the other.
  r.linkKey = proto::edgeLinkKey(std::string(64, 'b'), "7");
  EXPECT_EQ(relayRoomFromJson(relayRoomToJson(r)), r);
  r.linkKey.reset();
  r.secret = std::string(64, 'c');
  r.rate = {1000000, true, "7", 125000000};
  EXPECT_EQ(relayRoomFromJson(relayRoomToJson(r)), r);
  // From a terminal that sends no rate: not capped.
  Json unrated = relayRoomToJson(r);
  for (const char* member : {"rate", "rate_adaptive", "rate_pool", "rate_pool_bytes"}) unrated.erase(member);
  ASSERT_TRUE(relayRoomFromJson(unrated));
  EXPECT_EQ(relayRoomFromJson(unrated)->rate, RoomRate{});
  // Full lists of the longest region names still travel in one control message.
  std::string longest;
  // 32 characters of three bytes each, so 96 bytes for one entry. Both lists are filled with it to
  // make the message about as large as a policy can.
  for (int i = 0; i < 32; ++i) longest += "测";
  r.policy = makeRoomPolicy("2", "135", "[超时=9]8:00-12:00 / 22:00-2:00", std::vector<std::string>(kMaxListEntries, longest),
                            std::vector<std::string>(kMaxListEntries, longest), 5);
  r.consoleToken = std::string(32, 'f');
  r.consoleExpiry = 1900000000;
  // A room that exceeded the limit could not be sent to an edge at all, so raising the number or
  // length of list entries has to be weighed against it.
  EXPECT_LE(kx::json::write(relayRoomToJson(r)).size(), relay::kMaxControl);
  EXPECT_EQ(relayRoomFromJson(relayRoomToJson(r)), r);

  struct Bad {
    const char* member;
    std::string value;
  };
  // Each value breaks one member: out of range, of the wrong form or empty. "1e9" and "-1" show
  // that numbers are plain digits, and the two edges rows lack the "@" or a numeric id.
  const Bad bad[] = {{"nat_id", "0"},           {"nat_id", "4294967296"},  {"nat_id", "-1"},
                     {"protocol", "FTP"},       {"proxy_version", "3"},    {"encrypt", "yes"},
                     {"sn", ""},                {"sn", std::string(65, 'A')}, {"sn", "A B"},
                     {"target", ""},            {"edges", "7"},            {"edges", "x@1.2.3.4"},
                     {"link_key", "abcd"},      {"secret", ""},            {"rate", "-1"},
                     {"rate", "1e9"},           {"rate", "99999999999999"}, {"rate_adaptive", "2"},
                     {"rate_pool", "x"},        {"rate_pool_bytes", ""},
                     {"console_token", ""},     {"console_expiry", "soon"}};
  for (const Bad& b : bad) {
    // Starts from the valid form each time, so faults do not add up across rows.
    Json j = relayRoomToJson(r);
    j[b.member] = b.value;
    EXPECT_FALSE(relayRoomFromJson(j)) << b.member << "=" << b.value;
  }
}

TEST(EdgeProcess, ReportsTravelInPiecesThatEachFitAControlFrame) {
  EdgeReport big;
  big.epoch = "0123456789abcdef";
  // 3000 names of 62 characters are about 186 000 characters.
  for (int i = 0; i < 3000; ++i) big.devices.push_back("DEVICE" + std::to_string(100000 + i) + std::string(50, 'X'));
  // Values close to the top of 64 bits would come back changed if they passed through a
  // floating-point or signed number on the way.
  for (std::uint64_t i = 1; i <= 5000; ++i)
    big.rooms[static_cast<std::int64_t>(i)] = {i, i * 1000, UINT64_MAX - i, 0, UINT64_MAX - 2 * i};
  struct Case {
    const char* what;
    EdgeReport report;
    std::size_t cap;
  };
  const Case cases[] = {{"nothing to report", {}, 100000}, {"many pieces", big, 100000}, {"over the cap", big, 10}};
  for (const Case& c : cases) {
    const auto pieces = edgeReportPieces(c.report);
    ASSERT_FALSE(pieces.empty()) << c.what;
    EdgeReport got;
    // The first piece has to clear what an earlier report left; otherwise this name would stay and
    // spoil the count below.
    got.devices.push_back("left over from the last report");
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_LE(kx::json::write(pieces[i]).size(), relay::kMaxControl) << c.what;
      EXPECT_EQ(str(pieces[i], "last") == "1", i + 1 == pieces.size()) << c.what;
      // True for the first piece only, which is how a reader knows that a new report begins.
      EXPECT_EQ(readEdgeReportPiece(pieces[i], got, c.cap), i == 0) << c.what;
    }
    EXPECT_EQ(got.epoch, c.report.epoch) << c.what;
    // The cap cuts off devices and rooms beyond it and the rest of the report is still taken, so a
    // count of 10 is expected in the last case.
    const std::size_t devices = std::min(c.report.devices.size(), c.cap);
    ASSERT_EQ(got.devices.size(), devices) << c.what;
    EXPECT_TRUE(std::equal(got.devices.begin(), got.devices.end(), c.report.devices.begin())) << c.what;
    ASSERT_EQ(got.rooms.size(), std::min(c.report.rooms.size(), c.cap)) << c.what;
    for (const auto& [natId, counters] : got.rooms) {
      const RelayCounters& sent = c.report.rooms.at(natId);
      EXPECT_EQ(counters.connections, sent.connections);
      EXPECT_EQ(counters.bytesIn, sent.bytesIn);
      EXPECT_EQ(counters.bytesOut, sent.bytesOut);
      EXPECT_EQ(counters.consoleCharged, sent.consoleCharged);
    }
  }

  // Entries that do not read are skipped, the rest taken.
  EdgeReport got;
  // Of the devices, only "ok" has no space or control character and is not empty. A room needs its
  // number and three or four counters: "1:2:3" is short, "2:1:2:3:4:5" long, "6:1:2:3:" ends in an
  // empty field, "x" is no number and 4294967296 exceeds 32 bits. Rooms 3 and 5 remain.
  readEdgeReportPiece(Json{{"type", "report"}, {"first", "1"}, {"last", "1"}, {"devices", "A B|ok||\x01x"},
                           {"rooms", "1:2:3|x:1:2:3|2:1:2:3:4:5|6:1:2:3:|4294967296:1:1:1|3:1:2:3|5:1:2:3:4"}},
                      got, 100);
  EXPECT_EQ(got.devices, std::vector<std::string>{"ok"});
  ASSERT_EQ(got.rooms.size(), 2u);
  EXPECT_EQ(got.rooms.begin()->first, 3);
  EXPECT_EQ(got.rooms.begin()->second.consoleCharged, 0u) << "an edge that charges nothing says nothing";
  EXPECT_EQ(got.rooms.rbegin()->first, 5);
  EXPECT_EQ(got.rooms.rbegin()->second.consoleCharged, 4u);
}

// ---- room policies: every outside connection is judged at the edge ----

enum class Seen { Admitted, Refused, Nothing };

/// What became of an outside connection: an Open reached q7tunnel, or the edge closed it.
Seen fate(FakeTunnel& t, const Fd& user) {
  // Nothing is also the answer when neither event comes within ten seconds, so a hanging
  // connection is not mistaken for a refused one.
  if (!user) return Seen::Nothing;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    // Any waiting open counts as this user's, so earlier ones must have been taken off the queue
    // before.
    if (t.nextOpen(20ms)) return Seen::Admitted;
    pollfd p{user.fd, POLLIN, 0};
    char c;
    // Peeking leaves data in the socket for a later receive(); only an end or an error counts as a
    // refusal.
    if (::poll(&p, 1, 0) > 0 && ::recv(user.fd, &c, 1, MSG_PEEK) <= 0) return Seen::Refused;
  }
  return Seen::Nothing;
}

Seen fateFrom(RelayFixture& f, FakeTunnel& t, std::uint16_t port, const std::string& from) {
  // The connection closes when this returns, so the user no longer takes up a visitor's place.
  // Tests that need it to stay keep their own Fd and call fate().
  Fd user = connectTcp(f.host, port, from);
  return fate(t, user);
}

TEST(Relay, BlackAndWhiteListsDecideWhichOutsideAddressesGetIn) {
  RelayFixture f("127.0.0.207");
  const std::string id = f.create(room("TCP", "0"));
  ASSERT_FALSE(id.starts_with("refused")) << id;
  const std::uint16_t port = f.portOf(id);
  auto t = f.tunnel();
  ASSERT_TRUE(t->waitUp());

  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<std::pair<std::string, Seen>> users;
  };
  const Step steps[] = {
      {"black list", [&] { f.listAdd(id, "black", "127.0.5.1"); },
       {{"127.0.5.1", Seen::Refused}, {"127.0.5.2", Seen::Admitted}}},
      {"white list mode with an empty white list", [&] { f.edit(id, {{"firewall_mode", "2"}}); },
       {{"127.0.5.2", Seen::Refused}}},
      {"white list", [&] { f.listAdd(id, "white", "127.0.5.*"); },
       {{"127.0.5.2", Seen::Admitted}, {"127.0.5.1", Seen::Admitted}, {"127.0.6.1", Seen::Refused}}},
  };
  for (const Step& step : steps) {
    step.change();
    for (const auto& [from, expected] : step.users)
      EXPECT_EQ(fateFrom(f, *t, port, from), expected) << step.what << ": " << from;
  }
  EXPECT_EQ(f.svc.server->relay()->counters(std::stoll(id)).refused, 3u);
}

TEST(Relay, UdpFlowsAreJudgedLikeConnections) {
  RelayFixture f("127.0.0.197");
  const std::string id = f.create(room("UDP", "0"));
  ASSERT_FALSE(id.starts_with("refused")) << id;
  const std::uint16_t port = f.portOf(id);
  f.listAdd(id, "black", "127.0.5.1");
  auto t = f.tunnel();
  ASSERT_TRUE(t->waitUp());
  const auto to = addressOf(f.host, port);
  for (const char* from : {"127.0.5.1", "127.0.5.2"}) {
    Fd user(::socket(AF_INET, SOCK_DGRAM, 0));
    const auto local = addressOf(from, 0);
    // The source address is what is judged, so each user is bound to its own before sending.
    ASSERT_EQ(::bind(user.fd, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
    ::sendto(user.fd, "ping", 4, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // The blacklisted user's datagram came first, yet the first flow is the other user's.
  const auto opened = t->nextOpen();
  ASSERT_TRUE(opened);
  // Had the first datagram opened a flow, this open would name 127.0.5.1.
  EXPECT_EQ(opened->info.source.to_string(), "127.0.5.2");
  EXPECT_TRUE(eventually([&] { return f.svc.server->relay()->counters(std::stoll(id)).refused == 1; }));
}

TEST(Relay, RegionEntriesMatchThroughTheRegionDatabase) {
  const auto file = std::filesystem::temp_directory_path() / ("kx-relay-regions-" + std::to_string(::getpid()) + ".mmdb");
  // The file must exist before the fixture starts the service. The inner block ends the service
  // again before the file is removed.
  writeMmdb(file, testNetworks());
  {
    RelayFixture f("127.0.0.208", 60, 100, file);
    const std::string id = f.create(room("TCP", "0"));
    ASSERT_FALSE(id.starts_with("refused")) << id;
    const std::uint16_t port = f.portOf(id);
    auto t = f.tunnel();
    ASSERT_TRUE(t->waitUp());
    f.listAdd(id, "black", "浙江");
    EXPECT_EQ(fateFrom(f, *t, port, "127.0.9.5"), Seen::Refused) << "Hangzhou";
    EXPECT_EQ(fateFrom(f, *t, port, "127.0.10.5"), Seen::Admitted) << "Los Angeles";
    // The black list entry stays but is no longer asked, so Hangzhou is refused below for being
    // missing from the white list.
    f.edit(id, {{"firewall_mode", "2"}});
    f.listAdd(id, "white", "海外");
    EXPECT_EQ(fateFrom(f, *t, port, "127.0.10.5"), Seen::Admitted) << "Los Angeles";
    EXPECT_EQ(fateFrom(f, *t, port, "127.0.11.5"), Seen::Admitted) << "Japan";
    EXPECT_EQ(fateFrom(f, *t, port, "127.0.9.5"), Seen::Refused) << "Hangzhou";
    EXPECT_EQ(fateFrom(f, *t, port, "127.0.12.5"), Seen::Refused) << "nowhere known";
  }
  std::filesystem::remove(file);
}

TEST(Relay, ConnectionsOutsideTheAllowedDaysAndHoursAreRefused) {
  // Declared before the fixture, so that both outlive the service whose clock function refers to
  // them. The lock is needed because the relay may read the time while the test sets it.
  std::mutex mtx;
  LocalTime now{1, 600};
  RelayFixture f("127.0.0.209");
  f.svc.server->relay()->setLocalClock([&] {
    std::lock_guard lk(mtx);
    return now;
  });
  Json r = room("TCP", "0");
  r["safe_cycle"] = "12345";
  r["safe_time"] = "[超时=30]9:00-12:00 / 22:00-2:00";
  const std::string id = f.create(r);
  ASSERT_FALSE(id.starts_with("refused")) << id;
  const std::uint16_t port = f.portOf(id);
  auto t = f.tunnel();
  ASSERT_TRUE(t->waitUp());
  struct Case {
    const char* what;
    LocalTime at;
    Seen expected;
  };
  // The days are Monday to Friday. {6, 60} falls in the range that began on Friday at 22:00 and is
  // admitted; {7, 60} belongs to Saturday's and is refused. Minute 780 is 13:00, between the two
  // ranges.
  const Case cases[] = {
      {"monday morning", {1, 600}, Seen::Admitted},
      {"monday afternoon", {1, 780}, Seen::Refused},
      {"saturday morning", {6, 600}, Seen::Refused},
      {"early saturday, friday night's range", {6, 60}, Seen::Admitted},
      {"early sunday, saturday night's range", {7, 60}, Seen::Refused},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lk(mtx);
      now = c.at;
    }
    EXPECT_EQ(fateFrom(f, *t, port, "127.0.5.1"), c.expected) << c.what;
  }
}

TEST(Relay, ThePlansVisitorLimitCapsConcurrentOutsideAddresses) {
  // The last argument sets the plan's visitor limit to 2.
  RelayFixture f("127.0.0.210", 60, 2);
  const std::string id = f.create(room("TCP", "0"));
  ASSERT_FALSE(id.starts_with("refused")) << id;
  const std::uint16_t port = f.portOf(id);
  auto t = f.tunnel();
  ASSERT_TRUE(t->waitUp());

  Fd first = connectTcp(f.host, port, "127.0.7.1");
  ASSERT_EQ(fate(*t, first), Seen::Admitted);
  Fd second = connectTcp(f.host, port, "127.0.7.2");
  // The open is taken directly and not through fate(), because its id is needed to end this
  // visitor's stream later.
  const auto secondOpen = t->nextOpen();
  ASSERT_TRUE(secondOpen);
  EXPECT_EQ(fateFrom(f, *t, port, "127.0.7.3"), Seen::Refused) << "a third address";
  Fd again = connectTcp(f.host, port, "127.0.7.1");
  EXPECT_EQ(fate(*t, again), Seen::Admitted) << "a visitor already in opens another connection";

  // The second visitor leaves: its place is free for someone else.
  t->link().reset(secondOpen->id, "closed");
  EXPECT_TRUE(endedByPeer(second));
  // Retried, since the place may become free a moment after the user sees its connection end.
  EXPECT_TRUE(eventually([&] { return fateFrom(f, *t, port, "127.0.7.3") == Seen::Admitted; }));
}

TEST(Relay, AListChangeJudgesTheNextConnectionAndLeavesLiveOnesAlone) {
  RelayFixture f("127.0.0.199");
  const std::string id = f.create(room("TCP", "0"));
  ASSERT_FALSE(id.starts_with("refused")) << id;
  const std::uint16_t port = f.portOf(id);
  auto t = f.tunnel();
  ASSERT_TRUE(t->waitUp());

  Fd live = connectTcp(f.host, port, "127.0.5.1");
  const auto opened = t->nextOpen();
  ASSERT_TRUE(opened);
  const std::string lid = f.listAdd(id, "black", "127.0.5.1");
  // The live connection comes from this very address, so the two outcomes differ only in when each
  // was opened.
  EXPECT_EQ(fateFrom(f, *t, port, "127.0.5.1"), Seen::Refused);
  sendAll(live, "still here");
  EXPECT_EQ(t->waitData(opened->id, 10), "still here");
  t->link().send(opened->id, std::span<const char>("so am I", 7));
  EXPECT_EQ(receive(live, 7), "so am I");

  f.listRemove(id, "black", lid);
  EXPECT_EQ(fateFrom(f, *t, port, "127.0.5.1"), Seen::Admitted);
}

TEST(Relay, AConnectionWhoseLanSideNeverOpensEndsAfterTheRoomsTimeOut) {
  RelayFixture f("127.0.0.198");
  Json r = room("TCP", "0");
  r["safe_time"] = "[超时=1]";
  const std::string id = f.create(r);
  ASSERT_FALSE(id.starts_with("refused")) << id;
  const std::uint16_t port = f.portOf(id);
  auto t = f.tunnel();
  ASSERT_TRUE(t->waitUp());

  // Switched on before the user connects; otherwise the stream would be accepted straight away.
  t->answerNothing();
  Fd waiting = connectTcp(f.host, port);
  const auto unanswered = t->nextOpen();
  ASSERT_TRUE(unanswered);
  EXPECT_TRUE(endedByPeer(waiting));
  EXPECT_TRUE(t->waitReset(unanswered->id)) << "q7tunnel stops trying too";

  // An answered connection outlives the time-out.
  t->answerNothing(false);
  Fd served = connectTcp(f.host, port);
  const auto opened = t->nextOpen();
  ASSERT_TRUE(opened);
  // More than twice the one-second time-out, so a timer left running after the accept would have
  // ended the connection by now.
  std::this_thread::sleep_for(2500ms);
  sendAll(served, "late");
  EXPECT_EQ(t->waitData(opened->id, 4), "late");
}


// ---- the room console ----

/// A console request as the client posts it; the reply's data, or the error text in `result`.
struct ConsoleReply {
  std::string result;
  Json data;
};
ConsoleReply consoleCall(const std::string& host, Json request, const std::string& from = {}) {
  Fd s = connectTcp(host, kConsolePort, from);
  if (!s) return {"no connection", {}};
  // The body is JSON although the header announces a form, and its byte length has to match
  // Content-Length.
  const std::string body = kx::json::write(request);
  sendAll(s, "POST / HTTP/1.1\r\nHost: " + host + ":" + std::to_string(kConsolePort) +
                 "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\n\r\n" + body);
  // Reads until the server closes, so the reply counts as complete without looking at its own
  // length header.
  const std::string reply = receive(s, 1 << 20);
  const auto at = reply.find("\r\n\r\n");
  const auto parsed = at == std::string::npos ? std::nullopt : kx::json::parse(reply.substr(at + 4));
  if (!parsed) return {"bad reply: " + reply, {}};
  ConsoleReply out{str(*parsed, "result"), {}};
  // The data member is itself JSON written as text, so it is parsed a second time.
  if (out.result == "yes") out.data = kx::json::parse(str(*parsed, "data")).value_or(Json::object());
  return out;
}

/// The owner's console token for the room (the plan allowing it).
std::string consoleToken(RelayFixture& f, const std::string& natId) {
  const auto reply = f.owner->call(Json{{"type", "apply_console_token"}, {"nat_id", natId}});
  if (!reply || str(*reply, "result") != "yes") throw std::runtime_error("apply_console_token: " + (reply ? str(*reply, "text") : ""));
  return str(*reply, "console_token");
}

Json consoleRequest(const std::string& type, const std::string& natId, const std::string& token,
                    std::initializer_list<std::pair<const char*, std::string>> more = {}) {
  Json r{{"type", type}, {"token", token}, {"nat_id", natId}};
  for (const auto& [k, v] : more) r[k] = v;
  return r;
}

TEST(Console, TokensAreForTheOwnerWithAConsolePlanOnly) {
  RelayFixture f("127.0.0.161");
  const std::string id = f.create(room("TCP", "0"));
  ASSERT_FALSE(id.starts_with("refused")) << id;
  auto ask = [&](ClientLink& who, const std::string& natId) {
    return *who.call(Json{{"type", "apply_console_token"}, {"nat_id", natId}});
  };
  // The fixture's plan is made without the console option, so the owner is refused here and
  // granted after the plan is changed.
  const Json noPlan = ask(*f.owner, id);
  EXPECT_EQ(str(noPlan, "result"), "no");
  EXPECT_EQ(str(noPlan, "text"), "你的套餐不支持高级控制台，请升级套餐后再试");

  ASSERT_EQ(f.svc.admin({"plan", "测试版", "--console", "yes"}), 0);
  f.svc.addAccount("stranger", "测试版");
  auto stranger = f.svc.login("stranger");
  ASSERT_TRUE(stranger);
  // Someone else's room, a room that does not exist and a number that is none get the same words,
  // so the answer does not tell which room numbers are in use.
  for (const auto& [who, natId] : {std::pair{stranger.get(), id}, std::pair{f.owner.get(), std::string("99999")},
                                   std::pair{f.owner.get(), std::string("x")}})
    EXPECT_EQ(str(ask(*who, natId), "text"), "房间不存在，或你不是该房间的房主") << natId;

  const Json granted = ask(*f.owner, id);
  ASSERT_EQ(str(granted, "result"), "yes");
  EXPECT_EQ(str(granted, "nat_id"), id);
  EXPECT_EQ(str(granted, "console_token").size(), 32u);
  // Local date and time, about two hours ahead.
  const std::string timeout = str(granted, "timeout");
  EXPECT_EQ(timeout.size(), 19u) << timeout;
  const std::time_t now = std::time(nullptr);
  // Date and time with fixed widths sort as text in the order of time, so plain string comparison
  // works. A minute either way allows for a slow machine.
  EXPECT_GE(timeout, consoleTimeText(now + 7200 - 60));
  EXPECT_LE(timeout, consoleTimeText(now + 7200 + 60));
  // Asked again while it has long to run: the same token, so another console of the owner's goes on.
  EXPECT_EQ(str(ask(*f.owner, id), "console_token"), str(granted, "console_token"));
}

TEST(Console, ShowsLiveConnectionsAndEndsAndBlacklistsThem) {
  RelayFixture f("127.0.0.162");
  ASSERT_EQ(f.svc.admin({"plan", "测试版", "--console", "yes"}), 0);
  const std::string id = f.create(room("TCP", "0"));
  ASSERT_FALSE(id.starts_with("refused")) << id;
  const std::uint16_t port = f.portOf(id);
  auto t = f.tunnel();
  ASSERT_TRUE(t->waitUp());
  const std::string token = consoleToken(f, id);

  Fd user = connectTcp(f.host, port, "127.0.7.1");
  ASSERT_TRUE(user);
  const auto opened = t->nextOpen();
  ASSERT_TRUE(opened);
  sendAll(user, "hello");
  EXPECT_EQ(t->waitData(opened->id, 5), "hello");
  t->link().send(opened->id, std::span<const char>("abc", 3));
  EXPECT_EQ(receive(user, 3), "abc");

  // The figures after a known transfer.
  ConsoleReply info;
  EXPECT_TRUE(eventually([&] {
    // 5 bytes from the user and 3 towards it make a flow of 8. Waiting for it also means the
    // counters are up to date for the list below.
    info = consoleCall(f.host, consoleRequest("get_console_info", id, token));
    return info.result == "yes" && str(info.data, "flow") == "8";
  })) << info.result;
  EXPECT_EQ(str(info.data, "type"), "get_console_info");
  EXPECT_EQ(str(info.data, "nat_id"), id);
  EXPECT_EQ(str(info.data, "con_num"), "1");
  EXPECT_EQ(str(info.data, "logtype"), "5|30|60|1440");
  EXPECT_EQ(str(info.data, "start_time").size(), 19u);
  EXPECT_FALSE(str(info.data, "up_speed").empty());

  // The connection as listed: the user's address and its bytes both ways.
  const auto listed = consoleCall(f.host, consoleRequest("get_console_coninfo", id, token, {{"page", "1"}}));
  ASSERT_EQ(listed.result, "yes");
  EXPECT_EQ(str(listed.data, "page"), "1");
  EXPECT_EQ(str(listed.data, "allpage"), "1");
  EXPECT_EQ(str(listed.data, "num"), "1");
  EXPECT_EQ(str(listed.data, "cip_1"), "127.0.7.1");
  // Up is what goes out to the user, 3 bytes, and down is what came from it, 5.
  EXPECT_EQ(str(listed.data, "cup_1"), "3");
  EXPECT_EQ(str(listed.data, "cdown_1"), "5");
  // This fixture has no region database, so country and place are unknown.
  EXPECT_EQ(str(listed.data, "ccn_1"), "未知");
  EXPECT_EQ(str(listed.data, "clocation_1"), "未知");
  const std::string cid = str(listed.data, "cid_1");
  ASSERT_FALSE(cid.empty());

  // Another user, disconnected alone: the first one stays.
  Fd other = connectTcp(f.host, port, "127.0.7.2");
  ASSERT_TRUE(t->nextOpen());
  std::string otherCid;
  ASSERT_TRUE(eventually([&] {
    const auto r = consoleCall(f.host, consoleRequest("get_console_coninfo", id, token, {{"page", "1"}}));
    // Looks through both rows by address, since the order of the list is not relied on.
    for (int n = 1; n <= 2; ++n)
      if (str(r.data, "cip_" + std::to_string(n)) == "127.0.7.2") otherCid = str(r.data, "cid_" + std::to_string(n));
    return !otherCid.empty();
  }));
  EXPECT_EQ(consoleCall(f.host, consoleRequest("get_console_disc", id, token, {{"conid", otherCid}})).result, "yes");
  EXPECT_TRUE(endedByPeer(other));
  // Asking again for the same id shows that it is gone from the edge's table and not merely
  // closing.
  EXPECT_EQ(consoleCall(f.host, consoleRequest("get_console_disc", id, token, {{"conid", otherCid}})).result,
            "该连接不存在或已断开");
  EXPECT_EQ(fateFrom(f, *t, port, "127.0.7.2"), Seen::Admitted) << "disconnected, not blacklisted";

  // Blacklisted: the connection ends, the address is refused from then on, and the terminal
  // stores the entry once.
  EXPECT_EQ(consoleCall(f.host, consoleRequest("get_console_disc", id, token, {{"conid", "[BLACK]" + cid}})).result, "yes");
  EXPECT_TRUE(endedByPeer(user));
  // Checked before the stored list is read, so the edge must refuse on its own without waiting for
  // the terminal.
  EXPECT_EQ(fateFrom(f, *t, port, "127.0.7.1"), Seen::Refused);
  std::vector<Json> black;
  EXPECT_TRUE(eventually([&] {
    black = kx::json::splitRecords(str(*f.owner->call(Json{{"type", "get_fire_list"}, {"nat_id", id}, {"mode", "black"}}), "text"));
    return !black.empty();
  }));
  ASSERT_EQ(black.size(), 1u);
  EXPECT_EQ(str(black[0], "info"), "127.0.7.1");
  EXPECT_EQ(str(black[0], "remark"), "控制台手动强制拉黑");
  EXPECT_EQ(fateFrom(f, *t, port, "127.0.7.1"), Seen::Refused) << "still refused with the stored list";

  // An address test (connected and closed at once, nothing sent) leaves no lines in the log.
  {
    // Declared outside the inner block, whose end closes the probe's socket, because the stream id
    // is needed after that.
    std::optional<FakeTunnel::Opened> probed;
    {
      Fd probe = connectTcp(f.host, port, "127.0.7.3");
      ASSERT_TRUE(probe);
      probed = t->nextOpen();
      ASSERT_TRUE(probed);
    }
    ASSERT_TRUE(t->waitReset(probed->id));
    // The tunnel ends its side too, so the connection can leave the table, which the next wait
    // checks before the log is read.
    t->link().finish(probed->id);
    ASSERT_TRUE(eventually([&] {
      const auto r = consoleCall(f.host, consoleRequest("get_console_coninfo", id, token, {{"page", "1"}}));
      return r.result == "yes" && kx::json::write(r.data).find("127.0.7.3") == std::string::npos;
    }));
  }

  // The log: joins and leaves with addresses; the first period is free, a longer one is charged
  // by what it sends.
  auto logOf = [&](const std::string& minute) {
    const auto r = consoleCall(f.host, consoleRequest("get_console_logs", id, token, {{"minute", minute}}));
    EXPECT_EQ(r.result, "yes") << minute;
    EXPECT_EQ(str(r.data, "minute"), minute);
    // The log is gzip data in base64, and a fault in either layer gives an empty text here.
    const auto packed = codec::base64Decode(str(r.data, "log"));
    const auto text = packed ? codec::gzipDecompress(*packed) : std::nullopt;
    EXPECT_TRUE(text) << minute;
    return std::pair{text.value_or(""), str(r.data, "len")};
  };
  const auto [free, freeLen] = logOf("5");
  // Nothing is charged for five minutes, so the counter checked further down holds the
  // thirty-minute fetch alone.
  EXPECT_EQ(freeLen, "0");
  EXPECT_NE(free.find("加入：127.0.7.1:"), std::string::npos) << free;
  EXPECT_NE(free.find("离开：127.0.7.2:"), std::string::npos) << free;
  EXPECT_EQ(free.find("127.0.7.3"), std::string::npos) << free;
  const auto r30 = consoleCall(f.host, consoleRequest("get_console_logs", id, token, {{"minute", "30"}}));
  ASSERT_EQ(r30.result, "yes");
  // The charge is the length of the encoded log as sent, not that of the text inside.
  EXPECT_EQ(str(r30.data, "len"), std::to_string(str(r30.data, "log").size()));
  EXPECT_EQ(f.svc.server->relay()->counters(std::stoll(id)).consoleCharged, std::stoull(str(r30.data, "len")));
  // Only the periods listed in logtype are accepted, and 7 is not one of them.
  EXPECT_EQ(consoleCall(f.host, consoleRequest("get_console_logs", id, token, {{"minute", "7"}})).result, "日志周期无效");
}

TEST(Console, WrongExpiredAndOtherRoomsTokensAreRefused) {
  RelayFixture f("127.0.0.163");
  ASSERT_EQ(f.svc.admin({"plan", "测试版", "--console", "yes"}), 0);
  const std::string a = f.create(room("TCP", "0"));
  const std::string b = f.create(room("TCP", "0"));
  ASSERT_FALSE(a.starts_with("refused") || b.starts_with("refused"));
  auto t = f.tunnel();
  ASSERT_TRUE(t->waitUp());
  const std::string ta = consoleToken(f, a), tb = consoleToken(f, b);
  ASSERT_NE(ta, tb);
  const std::string bad = "控制台令牌无效或已过期，请重新打开高级控制台";
  struct Case {
    const char* what;
    std::string natId, token, expected;
  };
  // The token rows share one message, so it does not reveal whether a token was missing, wrong or
  // another room's. The room itself is checked first and has messages of its own.
  const Case cases[] = {
      {"its own token", a, ta, "yes"},
      {"another room's token", a, tb, bad},
      {"a wrong token", a, std::string(32, '0'), bad},
      {"no token", a, "", bad},
      {"a room this edge does not serve", "4000000", ta, "该房间不在此服务器上运行"},
      {"no room number", "", ta, "房间编号无效"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(consoleCall(f.host, consoleRequest("get_console_info", c.natId, c.token)).result, c.expected) << c.what;
  EXPECT_EQ(consoleCall(f.host, consoleRequest("get_console_other", a, ta)).result, "不支持的控制台请求");

  // An expired token: the room as the relay has it, with its end in the past.
  const std::uint16_t portB = f.portOf(b);
  // Stopped through the service first, so the relay no longer has the room and takes the one built
  // by hand below.
  ASSERT_EQ(str(*f.change(b, "offline"), "result"), "yes");
  RelayRoom expired;
  expired.natId = std::stoll(b);
  expired.sn = f.owner->identity.deviceCode;
  expired.protocol = "TCP";
  expired.target = std::to_string(portB);
  expired.edges = {{"1", f.host}};
  expired.secret = f.owner->tunnelSecret;
  expired.consoleToken = tb;
  expired.consoleExpiry = std::time(nullptr) - 1;
  ASSERT_EQ(f.svc.server->relay()->openRoom(expired), "");
  EXPECT_EQ(consoleCall(f.host, consoleRequest("get_console_info", b, tb)).result, bad);
  expired.consoleExpiry = std::time(nullptr) + 600;
  // Opened again with only the end changed and without closing first, so a renewed token takes
  // effect on a running room.
  ASSERT_EQ(f.svc.server->relay()->openRoom(expired), "");
  EXPECT_EQ(consoleCall(f.host, consoleRequest("get_console_info", b, tb)).result, "yes") << "taken in place";
  // The service did not open this room, so it is closed here by hand.
  f.svc.server->relay()->closeRoom(expired.natId);

  // Guessing: after 20 wrong tokens from one address even the right one is refused there, in the
  // same words; another address is not held back.
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(consoleCall(f.host, consoleRequest("get_console_info", a, std::to_string(i)), "127.0.8.5").result, bad) << i;
  // The tries above used a source address that appears nowhere else, so its count starts at zero
  // and the twenty wrong tokens are the loop's own.
  EXPECT_EQ(consoleCall(f.host, consoleRequest("get_console_info", a, ta), "127.0.8.5").result, bad);
  EXPECT_EQ(consoleCall(f.host, consoleRequest("get_console_info", a, ta), "127.0.8.6").result, "yes");
}

TEST(Console, OversizedSlowAndCrowdedRequestsAreClosed) {
  RelayFixture f("127.0.0.164");
  auto closedWithin = [&](const Fd& s, std::chrono::milliseconds wait) { return endedByPeer(s, wait); };
  {
    Fd big = connectTcp(f.host, kConsolePort);
    // The announced length alone gets the refusal; no body is ever sent.
    sendAll(big, "POST / HTTP/1.1\r\nContent-Length: 100000\r\n\r\n");
    EXPECT_NE(receive(big, 1 << 16).find("400"), std::string::npos) << "a body over the bound";
  }
  {
    Fd head = connectTcp(f.host, kConsolePort);
    // No line end follows, so the head stays unfinished and its size is the only ground for
    // closing.
    sendAll(head, "POST / HTTP/1.1\r\n" + std::string(8000, 'x'));
    EXPECT_TRUE(closedWithin(head, 10s)) << "a head over the bound";
  }
  // Eight silent connections from one address are held until the deadline; a ninth is closed at
  // once; after the deadline all are gone.
  std::vector<Fd> silent;
  for (int i = 0; i < 8; ++i) silent.push_back(connectTcp(f.host, kConsolePort, "127.0.8.1"));
  // Gives the console time to accept all eight, so the next one is really the ninth.
  std::this_thread::sleep_for(300ms);
  Fd ninth = connectTcp(f.host, kConsolePort, "127.0.8.1");
  EXPECT_TRUE(closedWithin(ninth, 5s));
  Fd elsewhere = connectTcp(f.host, kConsolePort, "127.0.8.2");
  // Still open after half a second, so the limit is counted per address and not over all
  // connections.
  EXPECT_FALSE(closedWithin(elsewhere, 500ms)) << "another address is not held back";
  for (const Fd& s : silent) EXPECT_TRUE(closedWithin(s, 30s)) << "the exchange's deadline";
}

TEST(EdgeProcess, TheConsoleTokenReachesTheEdgeAndItsBlacklistTheTerminal) {
  EdgeProcessFixture e("127.0.0.165", "127.0.0.166");
  ASSERT_EQ(e.f.svc.admin({"plan", "测试版", "--console", "yes"}), 0);
  ASSERT_TRUE(eventually([&] { return e.f.svc.server->remoteEdges()->port() == kEdgeLinkPort; }));
  auto edge = e.startEdge();
  const std::string id = e.f.create(e.roomOnEdge("TCP", "0"));
  ASSERT_FALSE(id.starts_with("refused")) << id;
  const std::uint16_t port = e.f.portOf(id);
  ASSERT_TRUE(e.reachable(port));
  auto t = e.tunnel(*edge);
  ASSERT_TRUE(t->waitUp());
  // Granted by the terminal but used at the edge, so it first has to travel there. That is why the
  // first console call below is retried.
  const std::string token = consoleToken(e.f, id);

  Fd user = connectTcp(e.edgeHost, port, "127.0.9.1");
  ASSERT_TRUE(t->nextOpen());
  ConsoleReply listed;
  ASSERT_TRUE(eventually([&] {
    listed = consoleCall(e.edgeHost, consoleRequest("get_console_coninfo", id, token, {{"page", "1"}}));
    return listed.result == "yes" && str(listed.data, "cip_1") == "127.0.9.1";
  })) << listed.result;
  EXPECT_EQ(consoleCall(e.edgeHost, consoleRequest("get_console_disc", id, token, {{"conid", "[BLACK]" + str(listed.data, "cid_1")}})).result,
            "yes");
  EXPECT_TRUE(endedByPeer(user));
  // The entry goes from the edge back to the terminal, which stores it, so the owner's list shows
  // it only after a moment.
  EXPECT_TRUE(eventually([&] {
    const auto black = kx::json::splitRecords(
        str(*e.f.owner->call(Json{{"type", "get_fire_list"}, {"nat_id", id}, {"mode", "black"}}), "text"));
    return black.size() == 1 && str(black[0], "info") == "127.0.9.1";
  }));
  // A charged log fetch comes back in the edge's report.
  const auto log = consoleCall(e.edgeHost, consoleRequest("get_console_logs", id, token, {{"minute", "60"}}));
  ASSERT_EQ(log.result, "yes");
  EXPECT_TRUE(eventually([&] {
    // The edge counts the charge and sends it with its next report, so the terminal's figure
    // follows the reply.
    return e.f.svc.server->relayCounters(std::stoll(id)).consoleCharged == std::stoull(str(log.data, "len"));
  }));
}

}  // namespace
}  // namespace kx::service::test

// ---- bandwidth and traffic ----

namespace kx::service::test {
namespace {

/// One connection of a room kept full both ways: the outside user writes as fast as its socket
/// takes and reads all that comes; the scripted LAN side writes as fast as its window lets.
class FullConnection {
public:
  // Three threads, since each of the loops can block or wait by itself: with fewer, a held-back
  // send would also stop the reading and spoil the other direction's figure.
  FullConnection(FakeTunnel& t, Fd user, StreamId id) : t_(t), user_(std::move(user)), id_(id) {
    threads_.emplace_back([this] {
      const std::string chunk(16 * 1024, 'u');
      while (!stop_) {
        // Blocks when the relay stops reading, so the rate the user reaches is the rate at which
        // the relay lets bytes in.
        const auto n = ::send(user_.fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
      }
    });
    threads_.emplace_back([this] {
      char buf[16 * 1024];
      while (!stop_) {
        pollfd p{user_.fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const auto n = ::recv(user_.fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        received_ += static_cast<std::uint64_t>(n);
      }
    });
    threads_.emplace_back([this] {
      const std::string chunk(16 * 1024, 'l');
      while (!stop_)
        if (t_.link().send(id_, std::span<const char>(chunk.data(), chunk.size())) == 0)
          std::this_thread::sleep_for(1ms);
    });
  }
  ~FullConnection() {
    // The order matters: the flag is set first, so a thread woken by the shutdown finds it and
    // leaves its loop. Joining without the shutdown could wait for a blocked send.
    stop_ = true;
    ::shutdown(user_.fd, SHUT_RDWR);  // wakes a send the relay holds back
    for (auto& th : threads_) th.join();
  }
  /// Bytes the LAN side got and bytes the user got so far.
  std::pair<std::uint64_t, std::uint64_t> moved() { return {t_.dataSize(id_), received_.load()}; }

private:
  // Only a reference, so the tunnel has to outlive this object.
  FakeTunnel& t_;
  Fd user_;
  StreamId id_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> received_{0};
  std::vector<std::thread> threads_;
};

/// Bytes per second in and out over a window after a warm-up.
std::vector<std::pair<double, double>> rates(std::vector<FullConnection*> connections, std::chrono::seconds warmUp,
                                            std::chrono::seconds window) {
  // Leaves out the first moments, when empty buffers take more than the lasting rate.
  std::this_thread::sleep_for(warmUp);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> before;
  for (auto* c : connections) before.push_back(c->moved());
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(window);
  // Divides by the time that really passed, because a sleep on a loaded machine may last longer
  // than asked. 6 600 000 bytes in 6.6 s then still give 1 000 000 a second.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<std::pair<double, double>> out;
  for (std::size_t i = 0; i < connections.size(); ++i) {
    const auto after = connections[i]->moved();
    out.emplace_back(static_cast<double>(after.first - before[i].first) / seconds,
                     static_cast<double>(after.second - before[i].second) / seconds);
  }
  return out;
}

// A cap is an upper bound and is judged tightly there; below it a busy machine may simply not keep
// up, so the lower side only asks that the room was not starved.
void expectCapped(double rate, double cap, const std::string& what) {
  // For a cap of 1 000 000 this accepts rates above 500 000 and below 1 100 000.
  EXPECT_LT(rate, cap * 1.10) << what << ": " << rate << " bytes/s against a cap of " << cap;
  EXPECT_GT(rate, cap * 0.5) << what << ": " << rate << " bytes/s against a cap of " << cap;
}

TEST(Bandwidth, ModesOneAndTwoCapEachDirectionOfARoom) {
  RelayFixture f("127.0.0.64");
  ASSERT_EQ(f.svc.admin({"plan", "测试版", "--mbps", "8"}), 0);
  f.svc.sql("UPDATE servers SET night_flow = '50' WHERE server_id = 1");
  f.settle();
  // Eight megabits are 1 000 000 bytes a second, which mode "1" may use in full. With night_flow
  // at 50, mode "2" is expected at half of it.
  struct {
    const char* mode;
    double cap;  // bytes per second
    std::string id = {};
  } cases[] = {{"1", 1000000}, {"2", 500000}};
  for (auto& c : cases) {
    Json r = room("TCP", "0");
    r["nat_mbps"] = c.mode;
    c.id = f.create(r);
    ASSERT_FALSE(c.id.starts_with("refused")) << c.id;
  }
  auto t = f.tunnel();
  ASSERT_TRUE(t->waitUp());
  for (const auto& c : cases) {
    Fd user = connectTcp(f.host, f.portOf(c.id));
    ASSERT_TRUE(user);
    const auto opened = t->nextOpen();
    ASSERT_TRUE(opened);
    // Ends with its round, so the two rooms are measured one after the other and do not compete.
    FullConnection full(*t, std::move(user), opened->id);
    const auto measured = rates({&full}, 2s, 6s);
    expectCapped(measured[0].first, c.cap, std::string("mode ") + c.mode + " in");
    expectCapped(measured[0].second, c.cap, std::string("mode ") + c.mode + " out");
  }
}

TEST(Bandwidth, APlanChangeCapsALiveConnectionWithoutEndingIt) {
  RelayFixture f("127.0.0.69");
  const std::string id = f.create(room("TCP", "0"));
  ASSERT_FALSE(id.starts_with("refused")) << id;
  auto t = f.tunnel();
  ASSERT_TRUE(t->waitUp());
  Fd user = connectTcp(f.host, f.portOf(id));
  ASSERT_TRUE(user);
  const auto opened = t->nextOpen();
  ASSERT_TRUE(opened);
  // Running before the plan changes from 1000 to 8 megabits. The figures below come from this same
  // stream, so a relay that ended it instead would fail the lower bound.
  FullConnection full(*t, std::move(user), opened->id);
  ASSERT_EQ(f.svc.admin({"plan", "测试版", "--mbps", "8"}), 0);
  f.settle();
  const auto measured = rates({&full}, 2s, 6s);
  expectCapped(measured[0].first, 1000000, "in after the change");
  expectCapped(measured[0].second, 1000000, "out after the change");
}

TEST(Bandwidth, AdaptiveRoomsShareTheServersBandwidthWhenItIsFull) {
  RelayFixture f("127.0.0.65");
  // 8 megabits for the whole server are 1 000 000 bytes a second, so the server and not the plan
  // is the narrower limit.
  f.svc.sql("UPDATE servers SET mbps = 8 WHERE server_id = 1");  // the plan's peak is far above it
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    Json r = room("TCP", "0");
    r["nat_mbps"] = "3";
    ids.push_back(f.create(r));
    ASSERT_FALSE(ids.back().starts_with("refused")) << ids.back();
  }
  auto t = f.tunnel();
  ASSERT_TRUE(t->waitUp());
  std::vector<std::unique_ptr<FullConnection>> full;
  for (const std::string& id : ids) {
    Fd user = connectTcp(f.host, f.portOf(id));
    ASSERT_TRUE(user);
    const auto opened = t->nextOpen();
    ASSERT_TRUE(opened);
    full.push_back(std::make_unique<FullConnection>(*t, std::move(user), opened->id));
  }
  // Both rooms are measured over the same window, since their shares mean something only while
  // both are pressing.
  const auto measured = rates({full[0].get(), full[1].get()}, 3s, 6s);
  const double server = 1000000;
  expectCapped(measured[0].first + measured[1].first, server, "both rooms in");
  expectCapped(measured[0].second + measured[1].second, server, "both rooms out");
  for (const auto& [in, out] : measured) {
    // At most 625 000 bytes a second for each room, so one of them cannot take nearly everything
    // while the sum still looks right.
    EXPECT_LT(in, server * 0.5 * 1.25) << "each room about half";
    EXPECT_LT(out, server * 0.5 * 1.25) << "each room about half";
  }
}

TEST(Bandwidth, UdpDatagramsOverTheCapAreDropped) {
  RelayFixture f("127.0.0.66");
  ASSERT_EQ(f.svc.admin({"plan", "测试版", "--mbps", "1"}), 0);  // 125 000 bytes a second
  f.settle();
  const std::string id = f.create(room("UDP", "0"));
  ASSERT_FALSE(id.starts_with("refused")) << id;
  auto t = f.tunnel();
  ASSERT_TRUE(t->waitUp());
  Fd user(::socket(AF_INET, SOCK_DGRAM, 0));
  const auto to = addressOf(f.host, f.portOf(id));
  ASSERT_EQ(::connect(user.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  ::send(user.fd, "hello", 5, 0);
  const auto opened = t->nextOpen();
  ASSERT_TRUE(opened);
  ASSERT_EQ(t->waitDatagrams(opened->id, 1).size(), 1u);
  // Eight times the cap for two seconds: most of it goes.
  const std::string datagram(1000, 'd');
  // 20 bursts of 100 datagrams with 1000 bytes are 2 000 000 bytes in about two seconds. The cap
  // lets some 250 000 through in that time, and the bounds below leave room for a burst allowance
  // and for losses.
  for (int burst = 0; burst < 20; ++burst) {
    for (int i = 0; i < 100; ++i) ::send(user.fd, datagram.data(), datagram.size(), 0);
    std::this_thread::sleep_for(100ms);
  }
  // Time for a queue to drain: if the excess were held back instead of dropped, it would go on
  // arriving and be counted.
  std::this_thread::sleep_for(500ms);
  std::size_t came = 0;
  for (const std::string& d : t->waitDatagrams(opened->id, 0)) came += d.size();
  EXPECT_LT(came, 400000u) << "datagrams over the cap are dropped, not queued";
  EXPECT_GT(came, 50000u);
}

TEST(Traffic, CountedToTheByteAndUsedUpTrafficHoldsChargedRoomsUntilATopUp) {
  RelayFixture f("127.0.0.67");
  // No day allowance, and a package of 5 000 bytes.
  ASSERT_EQ(f.svc.admin({"plan", "测试版", "--day-flow", "0"}), 0);
  {
    db::Store store(f.svc.dir.dir / db::kDatabaseFileName);
    // With no day allowance, the package is the only traffic there is, and its end is reached with
    // a few kilobytes.
    store.addPackageBytes(store.accountByName("owner")->id, 5000);
  }
  f.settle();
  const std::string charged = f.create(room("TCP", "0"));
  ASSERT_FALSE(charged.starts_with("refused")) << charged;
  Json fixed = room("TCP", "0");
  // Mode "2" makes this the fixed-bandwidth room that is not charged, while the first keeps mode
  // "1".
  fixed["nat_mbps"] = "2";
  const std::string uncharged = f.create(fixed);
  ASSERT_FALSE(uncharged.starts_with("refused")) << uncharged;
  const std::uint16_t port = f.portOf(charged), fixedPort = f.portOf(uncharged);
  auto t = f.tunnel();
  ASSERT_TRUE(t->waitUp());

  Fd user = connectTcp(f.host, port);
  ASSERT_TRUE(user);
  const auto opened = t->nextOpen();
  ASSERT_TRUE(opened);
  sendAll(user, std::string(3000, 'a'));
  EXPECT_EQ(t->waitData(opened->id, 3000).size(), 3000u);
  t->link().send(opened->id, std::span<const char>("0123456789", 10));
  EXPECT_EQ(receive(user, 10), "0123456789");
  // 3000 in and 10 out are charged together, which leaves 5000 - 3010 = 1990. Waiting until they
  // are stored makes sure that only the next transfer goes over.
  EXPECT_TRUE(eventually([&] { return storedTraffic(f.svc, charged) == Traffic(3000, 10); }, 15s))
      << storedTraffic(f.svc, charged).first << " " << storedTraffic(f.svc, charged).second;
  EXPECT_EQ(str(f.roomOf(charged), "status"), "正常");

  // 1 990 bytes of package left: this goes beyond it, and the charged room stops.
  sendAll(user, std::string(3000, 'b'));
  EXPECT_TRUE(endedByPeer(user, 15s));
  // The live connection ends and the port closes as well, so new users do not get in either.
  EXPECT_TRUE(eventually([&] { return !connectTcp(f.host, port); }));
  EXPECT_EQ(str(f.roomOf(charged), "status"), "流量已用尽");
  // A fixed-bandwidth room is not charged and goes on.
  Fd other = connectTcp(f.host, fixedPort);
  EXPECT_TRUE(other);
  EXPECT_EQ(str(f.roomOf(uncharged), "status"), "正常");

  std::string output;
  ASSERT_EQ(f.svc.admin({"traffic", "owner", "--add", "1"}, &output), 0) << output;
  EXPECT_TRUE(eventually([&] { return bool(connectTcp(f.host, port)); }));
  EXPECT_EQ(str(f.roomOf(charged), "status"), "正常");
  // All 3000 bytes of the second transfer are stored, including those beyond the 1990 that were
  // left: what moved is counted even when it was not covered.
  EXPECT_EQ(storedTraffic(f.svc, charged), Traffic(6000, 10));
}

}  // namespace
}  // namespace kx::service::test

namespace kx::service::test {
namespace {

TEST(Traffic, AServiceThatStopsStoresWhatMovedSinceItsLastReading) {
  RelayFixture f("127.0.0.68");
  const std::string id = f.create(room("TCP", "0"));
  ASSERT_FALSE(id.starts_with("refused")) << id;
  auto t = f.tunnel();
  ASSERT_TRUE(t->waitUp());
  Fd user = connectTcp(f.host, f.portOf(id));
  ASSERT_TRUE(user);
  const auto opened = t->nextOpen();
  ASSERT_TRUE(opened);
  sendAll(user, std::string(1234, 'x'));
  ASSERT_EQ(t->waitData(opened->id, 1234).size(), 1234u);
  t->link().send(opened->id, std::span<const char>("back", 4));
  ASSERT_EQ(receive(user, 4), "back");
  // Stopping must itself store the remainder. The sum is therefore read once, straight after
  // stop() returns, without the polling other tests use.
  f.svc.server->stop();  // most likely before the next reading
  EXPECT_EQ(storedTraffic(f.svc, id), Traffic(1234, 4));
}

}  // namespace
}  // namespace kx::service::test
