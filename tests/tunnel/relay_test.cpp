// q7tunnel's edge links against a scripted edge: the edge side is the real relay::MuxLink
// acceptor holding the key the service would derive, the LAN services are small loopback
// servers, and the tunnel side is the EdgeLinks q7tunnel runs.
#include "core/net/io_pool.h"
#include "core/codec/codec.h"
#include "core/proto/tunnel_auth.h"
#include "core/relay/mux_link.h"
#include "tunnel/edge_links.h"

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace kx;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const char* const kAddress = "127.0.0.231";
const char* const kDevice = "SN-TUNNEL-01";
const char* const kSecret = "5f0bcbc558fa51ba27851639dc5cf613e8fc01a88a57b0e8b475c36ab03edc0b";
// Goes into the link key on the edge's side and stands before the '@' in the edges entry that
// room() writes. The two must agree, or the keys differ and no link comes up.
const char* const kServerId = "7";

// A safety net against hangs, not a speed expectation.
template <class Pred>
bool eventually(Pred p, std::chrono::milliseconds limit = 30s) {
  // Tries p before looking at the clock, so p runs at least once, and a slow p can overrun the
  // limit. Several callers pass a p that sends or opens something, so it has to bear being
  // repeated.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!p()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Moves on by one character after a hit, so overlapping matches count: "aa" is found twice in
// "aaa".
std::size_t count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// The edge: accepts tunnel links for kDevice with the per-edge key and records what arrives.
struct ScriptedEdge {
  net::IoPool pool{2};
  asio::ip::tcp::acceptor acceptor;
  // Guards the records below, which the link callbacks fill while the test thread reads them.
  std::mutex m;
  std::vector<std::shared_ptr<relay::MuxLink>> links;
  // Both only grow: linksUp counts the times a link came up, not the links up now, and stop()
  // compares linksClosed with the number of links accepted.
  std::size_t linksUp = 0, linksClosed = 0;
  std::set<relay::StreamId> openOk, fins;
  std::set<relay::StreamId> hold;  // data of these streams is kept, never consumed
  // Keyed by stream id alone. Ids start afresh on each link, so streams of two links on the same
  // edge object would mix here; tests that need a second link build a new ScriptedEdge.
  std::map<relay::StreamId, std::string> openFail, resets, data;
  std::map<relay::StreamId, std::vector<std::string>> datagrams;
  std::map<relay::StreamId, std::shared_ptr<relay::MuxLink>> streamLink;

  // Port 0 lets the system choose. A fixed port is for an edge that comes back where it was, and
  // reuse_address lets it bind there while old connections still linger.
  explicit ScriptedEdge(std::uint16_t port = 0) : acceptor(pool.context()) {
    const asio::ip::tcp::endpoint at(asio::ip::make_address(kAddress), port);
    acceptor.open(at.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(at);
    acceptor.listen();
    acceptNext();
  }
  ~ScriptedEdge() { stop(); }

  std::uint16_t port() const { return acceptor.local_endpoint().port(); }

  void stop() {
    std::error_code ec;
    // Posted to the acceptor's executor because an async_accept is pending there and asio sockets
    // must not be used from two threads at once. The close completes that accept with an error,
    // and its handler then returns without accepting again.
    asio::post(acceptor.get_executor(), [this] {
      std::error_code e;
      acceptor.close(e);
    });
    // The links are copied under the lock and closed outside it: onClose locks m too, so a
    // callback run from within close() would deadlock. The wait afterwards lets the onClose
    // callbacks, which hold `this`, run before the members go away.
    std::vector<std::shared_ptr<relay::MuxLink>> all;
    {
      std::lock_guard l(m);
      all = links;
    }
    for (auto& l : all) l->close("edge stops");
    eventually([&] {
      std::lock_guard l(m);
      return linksClosed == links.size();
    });
  }

  template <class F>
  auto with(F f) {
    // m is not recursive, so f must touch the fields directly; calling with(), received(),
    // linkOf() or upLink() from inside it would deadlock.
    std::lock_guard l(m);
    return f();
  }

  void acceptNext() {
    acceptor.async_accept([this](std::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      relay::MuxLink::Events ev;
      // onData needs the link, which does not exist until accept() has taken the callbacks. The
      // shared box is filled afterwards, and its weak pointer keeps the link from owning itself
      // through its own callback.
      auto weak = std::make_shared<std::weak_ptr<relay::MuxLink>>();
      ev.onUp = [this](const std::string&) { with([&] { ++linksUp; }); };
      ev.onOpenOk = [this](relay::StreamId id) { with([&] { openOk.insert(id); }); };
      ev.onOpenFail = [this](relay::StreamId id, std::string_view r) { with([&] { openFail[id] = r; }); };
      ev.onData = [this, weak](relay::StreamId id, std::span<const char> b) {
        // Recording and the hold check happen in one locked step; the credit is returned after the
        // lock is released. For a held stream no credit goes back, so the sender runs into the end
        // of its window.
        const bool keep = with([&] {
          data[id].append(b.data(), b.size());
          return hold.count(id) > 0;
        });
        if (auto l = weak->lock(); l && !keep) l->consumed(id, b.size());
      };
      ev.onDatagram = [this](relay::StreamId id, std::span<const char> b) {
        with([&] { datagrams[id].emplace_back(b.data(), b.size()); });
      };
      ev.onFin = [this](relay::StreamId id) { with([&] { fins.insert(id); }); };
      ev.onReset = [this](relay::StreamId id, std::string_view r) { with([&] { resets[id] = r; }); };
      ev.onClose = [this](std::string_view) { with([&] { ++linksClosed; }); };
      auto lookup = [](std::string_view device) -> std::optional<relay::Key> {
        if (device != kDevice) return std::nullopt;
        return proto::edgeLinkKey(kSecret, kServerId);
      };
      auto link = relay::MuxLink::accept(std::move(s), lookup, std::move(ev));
      *weak = link;
      with([&] { links.push_back(link); });
      // Started last: by now the box holds the link, so the first data can be credited, and the
      // link is listed, so a quick close cannot count ahead of it.
      link->start();
      acceptNext();
    });
  }

  std::shared_ptr<relay::MuxLink> upLink() {
    std::lock_guard l(m);
    // Newest first, because closed links stay in the list.
    for (auto it = links.rbegin(); it != links.rend(); ++it)
      if ((*it)->isUp()) return *it;
    return nullptr;
  }

  // An outside user at 203.0.113.7:40000 reached the room's public port 6000.
  relay::StreamId open(std::uint32_t room, relay::Transport t, std::uint8_t proxy = 0) {
    std::shared_ptr<relay::MuxLink> link;
    // A tunnel that does not link within the limit gives id 0, for which no answer is recorded, so
    // accepted(0) fails in its turn.
    if (!eventually([&] { return (link = upLink()) != nullptr; })) return 0;
    relay::OpenInfo info;
    info.room = room;
    info.transport = t;
    info.proxyVersion = proxy;
    info.source = asio::ip::make_address("203.0.113.7");
    info.sourcePort = 40000;
    info.destination = asio::ip::make_address("198.51.100.1");
    info.destinationPort = 6000;
    const relay::StreamId id = link->open(info);
    with([&] { streamLink[id] = link; });
    return id;
  }
  std::shared_ptr<relay::MuxLink> linkOf(relay::StreamId id) {
    // Ids must come from open(); operator[] would add a null link for an unknown one.
    return with([&] { return streamLink[id]; });
  }
  // Sends all of bytes, waiting for credit as the tunnel drains it.
  bool send(relay::StreamId id, std::string_view bytes) {
    auto link = linkOf(id);
    // link->send returns how many bytes it took, which may be fewer than offered or none when the
    // window is used up. The rest is offered again on the next round, so the order is kept.
    return eventually([&] {
      bytes.remove_prefix(link->send(id, bytes));
      return bytes.empty();
    });
  }
  bool accepted(relay::StreamId id) {
    // Waiting for either answer lets a refusal return at once instead of after the full limit.
    // False can also mean that no answer came, so tests of refusals check the reason in openFail
    // as well.
    return eventually([&] { return with([&] { return openOk.count(id) > 0 || openFail.count(id) > 0; }); }) &&
           with([&] { return openOk.count(id) > 0; });
  }
  std::string received(relay::StreamId id) {
    return with([&] { return data[id]; });
  }
};

// A LAN TCP service: echoes what it gets (or answers HTTP) and keeps all of it for the test.
struct LanTcp {
  enum class Mode { Echo, Http, Flood };
  net::IoPool pool{1};
  // The pool's context is needed to build the sockets; accepting, reading and writing are blocking
  // calls on the threads below.
  asio::ip::tcp::acceptor acceptor{pool.context(), {asio::ip::make_address(kAddress), 0}};
  Mode mode;
  std::mutex m;
  std::string seen;
  std::size_t requests = 0;
  std::atomic<std::size_t> flooded{0};
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> sockets;

  explicit LanTcp(Mode md = Mode::Echo) : mode(md) {
    // One thread accepts and each connection gets a thread of its own. The sockets are kept as
    // well, so that the destructor can wake threads blocked on them.
    threads.emplace_back([this] {
      for (;;) {
        auto s = std::make_shared<asio::ip::tcp::socket>(pool.context());
        std::error_code ec;
        acceptor.accept(*s, ec);
        if (ec) return;
        std::lock_guard l(m);
        sockets.push_back(s);
        threads.emplace_back([this, s] { serve(*s); });
      }
    });
  }
  ~LanTcp() {
    // On Linux, closing a socket does not wake a thread blocked in accept or read on it, but
    // shutdown does. Without it the joins below would hang.
    std::error_code ec;
    ::shutdown(acceptor.native_handle(), SHUT_RDWR);
    acceptor.close(ec);
    {
      std::lock_guard l(m);
      for (auto& s : sockets) ::shutdown(s->native_handle(), SHUT_RDWR);
    }
    // Entry 0 is the accept thread, which may still append to the list until it is joined, hence
    // the index and the size check on each round. The thread is moved out under the lock but
    // joined without it, since serve() needs m to finish.
    for (std::size_t i = 0;; ++i) {
      std::thread t;
      {
        std::lock_guard l(m);
        if (i >= threads.size()) break;
        t = std::move(threads[i]);
      }
      if (t.joinable()) t.join();
    }
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  std::string got() {
    std::lock_guard l(m);
    return seen;
  }
  void serve(asio::ip::tcp::socket& s) {
    char buf[65536];
    if (mode == Mode::Flood) {
      // Writes as long as the other side takes; `flooded` shows how far it got.
      std::memset(buf, 'f', sizeof buf);
      // Each write blocks until the full 64 KiB is taken, so once the tunnel stops reading and the
      // socket buffers are full, flooded stands still. The 256 MiB cap ends the loop when nothing
      // holds it back.
      std::error_code ec;
      while (!ec && flooded < (256u << 20)) flooded += asio::write(s, asio::buffer(buf), ec);
      return;
    }
    std::string pending;
    for (;;) {
      std::error_code ec;
      const std::size_t n = s.read_some(asio::buffer(buf), ec);
      // The peer's end arrives as an error too. It leads to the SHUT_WR below, which sends this
      // service's own end back to the tunnel.
      if (ec) break;
      {
        // Recorded before the reply is written, so a test that has seen the answer finds the
        // request in got().
        std::lock_guard l(m);
        seen.append(buf, n);
      }
      if (mode == Mode::Echo) {
        asio::write(s, asio::buffer(buf, n), ec);
        if (ec) break;
        continue;
      }
      pending.append(buf, n);
      // A blank line counts as the end of a request, which holds because the tests send requests
      // without a body. Two requests in one read get two answers, and an unfinished one waits in
      // pending.
      for (auto end = pending.find("\r\n\r\n"); end != std::string::npos; end = pending.find("\r\n\r\n")) {
        pending.erase(0, end + 4);
        std::size_t nth;
        {
          std::lock_guard l(m);
          // Counts across connections, so "lan answer 1" is the first request that reached this
          // service at all.
          nth = ++requests;
        }
        const std::string body = "lan answer " + std::to_string(nth);
        const std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        asio::write(s, asio::buffer(reply), ec);
      }
    }
    ::shutdown(s.native_handle(), SHUT_WR);
  }
};

// A LAN UDP service that answers every datagram with "re:" and what it got.
struct LanUdp {
  net::IoPool pool{1};
  asio::ip::udp::socket socket{pool.context(), {asio::ip::make_address(kAddress), 0}};
  std::mutex m;
  std::vector<std::string> seen;
  std::thread t;
  LanUdp() {
    t = std::thread([this] {
      char buf[65536];
      for (;;) {
        asio::ip::udp::endpoint from;
        std::error_code ec;
        // The buffer is larger than the biggest UDP payload, so a datagram is not cut short before
        // it is echoed.
        const std::size_t n = socket.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec) return;
        {
          std::lock_guard l(m);
          seen.emplace_back(buf, n);
        }
        const std::string reply = "re:" + std::string(buf, n);
        socket.send_to(asio::buffer(reply), from, 0, ec);
      }
    });
  }
  ~LanUdp() {
    ::shutdown(socket.native_handle(), SHUT_RDWR);
    std::error_code ec;
    socket.close(ec);
    t.join();
  }
  std::uint16_t port() const { return socket.local_endpoint().port(); }
};

// The tunnel side: EdgeLinks in a run directory of its own.
struct Tunnel {
  fs::path dir;
  std::unique_ptr<tunnel::TunnelLog> log;
  net::IoPool pool{2};
  std::unique_ptr<tunnel::EdgeLinks> links;
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> statuses;

  explicit Tunnel(tunnel::EdgeLinksOptions o = {}) {
    // The process id separates test processes running side by side, the object's address separates
    // Tunnels within one. Both can come round again, hence the removal of leftovers first.
    dir = fs::temp_directory_path() / ("kx-tunnel-" + std::to_string(::getpid()) + "-" +
                                       std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::remove_all(dir);
    fs::create_directories(dir);
    log = std::make_unique<tunnel::TunnelLog>(dir / "q7tunnel.log");
    // These settings replace whatever the caller passed; limits such as maxUdpFlows and guessLimit
    // stay the caller's. The short backoff lets reconnects happen within the tests' waits.
    o.runDir = dir;
    o.backoff.first = 50ms;
    o.backoff.cap = 400ms;
    links = std::make_unique<tunnel::EdgeLinks>(pool.context(), *log, o);
    links->onStatus([this](const std::string& id, const std::string& s) {
      std::lock_guard l(m);
      statuses.emplace_back(id, s);
    });
  }
  ~Tunnel() {
    // The links go first, while what they use is still there: the status callback locks m and
    // appends to statuses, and both are declared after links, so they would otherwise be destroyed
    // before it.
    links.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string logText() { return readFile(dir / "q7tunnel.log"); }
  bool statusSeen(const std::string& text) {
    std::lock_guard l(m);
    // Looks through everything reported so far, so a status that has since been replaced still
    // counts. links->statuses() is the one to ask for the current state.
    for (const auto& [id, s] : statuses)
      if (s == text) return true;
    return false;
  }

  // One tunnel_rooms push as the service writes it.
  void push(const std::vector<std::map<std::string, std::string>>& rooms) {
    // The records are JSON objects written one after another with no separator. An empty list
    // gives empty text, which takes the running rooms away.
    std::string text;
    for (const auto& r : rooms) {
      json::Json j = json::Json::object();
      for (const auto& [k, v] : r) j[k] = v;
      text += json::write(j);
    }
    links->setRooms(tunnel::parseTunnelRooms(text), kDevice, kSecret);
  }
};

std::map<std::string, std::string> room(std::string natId, std::string protocol, std::uint16_t lanPort,
                                        std::uint16_t edgePort, std::string natPort = "6000") {
  // Numbers travel as strings. proxy_protocol is one more than the PROXY version, so "1" means no
  // header and "3" means version 2; "2" switches safe_encrypt and safe_compress on. The edges
  // entry reads server id, '@', host, ':' and port.
  return {{"nat_id", natId},
          {"protocol", protocol},
          {"n_ip", kAddress},
          {"n_port", std::to_string(lanPort)},
          {"nat_port", natPort},
          {"proxy_protocol", "1"},
          {"safe_encrypt", "1"},
          {"safe_compress", "1"},
          {"http_password", ""},
          {"edges", std::string(kServerId) + "@" + kAddress + ":" + std::to_string(edgePort)}};
}

// The port is read while the acceptor still holds it and is released on return, so a later connect
// to it meets no listener and is refused.
std::uint16_t closedPort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address(kAddress), 0});
  return a.local_endpoint().port();
}

}  // namespace

// The edge derives the same key from the stored secret; a different formula would fail every
// link while each side's own tests still passed.
TEST(EdgeLinkKey, FollowsTheDocumentedFormula) {
  struct Case {
    const char* serverId;
    const char* hex;
  };
  // The expected values are fixed text, not the result of another call, so a change to the formula
  // shows even when both sides change together. Two ids show that the server id takes part.
  for (const Case c : {Case{"7", "286628b5795b99c61363bc513c5c62861c279a6819373d9680c893020a0ea0af"},
                       Case{"12", "ec4f8f68b7caed9c25ff108c9545df6b7ab077f3c8c530c262fd950bdca9c013"}}) {
    const relay::Key key = proto::edgeLinkKey(kSecret, c.serverId);
    EXPECT_EQ(codec::hexEncode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size())), c.hex);
  }
}

TEST(TunnelRooms, PushedRecordsBecomeRooms) {
  const std::string text =
      R"({"nat_id":"12","protocol":"HTTPS","n_ip":"192.168.1.5","n_port":"443","nat_port":"web.example.test",)"
      R"("proxy_protocol":"3","safe_encrypt":"2","safe_compress":"2","http_password":"pw",)"
      R"("edges":"3@edge-a.example.test:1125|4@[2001:db8::1]:1125"})"
      R"({"nat_id":"x","protocol":"TCP","n_ip":"h","n_port":"1","edges":"1@h:1"})"
      R"({"nat_id":"13","protocol":"FTP","n_ip":"h","n_port":"1","edges":"1@h:1"})"
      R"({"nat_id":"14","protocol":"TCP","n_ip":"h","n_port":"70000","edges":"1@h:1"})"
      R"({"nat_id":"15","protocol":"UDP","n_ip":"h","n_port":"53","proxy_protocol":"2","edges":"bad|1@h:0"})"
      R"({"nat_id":"16","protocol":"UDP","n_ip":"h","n_port":"53","proxy_protocol":"2","edges":"bad|9@h:9"})";
  // Four of the six records drop out: "x" is not a number, FTP is not a known protocol, 70000 is
  // above 65535, and room 15 has no usable edge, as "bad" has no '@' and the other has port 0.
  // Room 16 has the same bad entry but keeps its good one.
  std::vector<std::string> skipped;
  const auto rooms = tunnel::parseTunnelRooms(text, &skipped);
  ASSERT_EQ(rooms.size(), 2u);
  // A bad edge inside a room that survives is dropped without adding to this count.
  EXPECT_EQ(skipped.size(), 4u);
  const auto& web = rooms[0];
  EXPECT_EQ(web.number, 12u);
  EXPECT_EQ(web.protocol, "HTTPS");
  EXPECT_EQ(web.lanHost, "192.168.1.5");
  EXPECT_EQ(web.lanPort, 443);
  EXPECT_EQ(web.natPort, "web.example.test");
  EXPECT_EQ(web.proxyVersion, 2);
  EXPECT_TRUE(web.encrypt && web.compress);
  EXPECT_EQ(web.httpPassword, "pw");
  ASSERT_EQ(web.edges.size(), 2u);
  EXPECT_EQ(web.edges[0].key(), "3@edge-a.example.test:1125");
  // The brackets that set the IPv6 colons apart from the port are not part of the host.
  EXPECT_EQ(web.edges[1].host, "2001:db8::1");
  EXPECT_EQ(rooms[1].proxyVersion, 1);
  ASSERT_EQ(rooms[1].edges.size(), 1u);
  EXPECT_EQ(rooms[1].edges[0].serverId, "9");
}

// The bytes the LAN service gets, PROXY header first and exactly as haproxy defines it, and
// the way back, large enough that the stream's window has to be returned many times.
TEST(EdgeLinks, TcpStreamsReachTheLanServiceWithTheirProxyHeader) {
  ScriptedEdge edge;
  Tunnel tun;
  struct Case {
    const char* proxyProtocol;
    std::uint8_t version;
    std::string header;
  };
  // Lengths are given because the text holds zero bytes, at which a plain string would stop. After
  // the 12-byte signature, 0x21 is version 2 with the PROXY command, 0x11 is TCP over IPv4 and
  // 0x000c says 12 bytes follow: source and destination address, then the ports, 0x9c40 for 40000
  // and 0x1770 for 6000, as open() sets them.
  const std::string v2 = std::string("\r\n\r\n\0\r\nQUIT\n", 12) + std::string("\x21\x11\x00\x0c", 4) +
                         std::string("\xcb\x00\x71\x07\xc6\x33\x64\x01\x9c\x40\x17\x70", 12);
  const std::vector<Case> cases = {
      {"1", 0, ""},
      {"2", 1, "PROXY TCP4 203.0.113.7 198.51.100.1 40000 6000\r\n"},
      {"3", 2, v2},
  };
  std::string payload(3u << 20, '\0');
  // The byte depends on i * 131 modulo 8192 and 131 is odd, so the pattern repeats only after 8192
  // bytes, and smaller pieces that are swapped or doubled show up.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 131) >> 5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxyProtocol);
    LanTcp lan;
    auto r = room("21", "TCP", lan.port(), edge.port());
    r["proxy_protocol"] = c.proxyProtocol;
    // Encryption and compression are on for the room, yet the LAN service must still receive the
    // plain bytes.
    r["safe_encrypt"] = "2";
    r["safe_compress"] = "2";
    tun.push({r});
    const auto id = edge.open(21, relay::Transport::Tcp, c.version);
    ASSERT_TRUE(edge.accepted(id));
    ASSERT_TRUE(edge.send(id, payload));
    // The echo service knows nothing of the header and sends it back with the payload, so both
    // directions are expected to carry header plus payload.
    ASSERT_TRUE(eventually([&] { return edge.received(id).size() >= c.header.size() + payload.size(); }));
    EXPECT_TRUE(lan.got() == c.header + payload);
    EXPECT_TRUE(edge.received(id) == c.header + payload);
    // The outside user is done: the LAN service sees the end and its own end comes back.
    edge.linkOf(id)->finish(id);
    // The end travels the whole way round: the LAN service reads it, leaves its loop and shuts
    // down its sending side, and the tunnel passes that on as this fin.
    EXPECT_TRUE(eventually([&] { return edge.with([&] { return edge.fins.count(id) > 0; }); }));
  }
  EXPECT_EQ(tun.links->linksUp(), 1u);  // one link carried every room change
}

// An outside user who reads nothing holds back only the LAN service's writes: q7tunnel stops
// reading the LAN socket once the stream's window is used, so its memory does not grow.
TEST(EdgeLinks, SlowOutsideReaderBacksUpTheLanService) {
  ScriptedEdge edge;
  Tunnel tun;
  LanTcp lan(LanTcp::Mode::Flood);
  tun.push({room("22", "TCP", lan.port(), edge.port())});
  const auto id = edge.open(22, relay::Transport::Tcp);
  edge.with([&] { edge.hold.insert(id); });
  ASSERT_TRUE(edge.accepted(id));
  // The window arrives; then the flood stalls at about the window plus socket buffers.
  const std::size_t window = relay::MuxLink::Options{}.window;
  // No credit is returned for a held stream, so what arrives can reach the window but not go past
  // it.
  ASSERT_TRUE(eventually([&] { return edge.received(id).size() >= window; }));
  std::size_t before = 0;
  // The flood counts as stalled when the counter has not moved for 200 ms; before then holds the
  // figure at which it stopped.
  ASSERT_TRUE(eventually([&] {
    const std::size_t now = lan.flooded;
    std::this_thread::sleep_for(200ms);
    const bool still = lan.flooded == now;
    before = now;
    return still;
  }));
  // The 32 MiB leave room for the window and the kernel's socket buffers, yet lie far below the
  // 256 MiB that an unchecked flood would reach.
  EXPECT_LT(before, 32u << 20) << "the LAN service could write " << before << " bytes";
  EXPECT_EQ(edge.received(id).size(), window);
  // Reading again lets it go on.
  edge.with([&] { edge.hold.erase(id); });
  // Returns the credit for what was held back. The hold is lifted first, so data that comes from
  // now on is credited by onData and the stream does not stall again after one window.
  edge.linkOf(id)->consumed(id, edge.received(id).size());
  EXPECT_TRUE(eventually([&] { return lan.flooded > before + (1u << 20); }));
}

TEST(EdgeLinks, RefusesStreamsItCannotServe) {
  ScriptedEdge edge;
  Tunnel tun;
  LanTcp lan;
  // Room 32's LAN port needs no listener, because its stream is refused for the wrong transport.
  tun.push({room("31", "TCP", lan.port(), edge.port()), room("32", "UDP", 9, edge.port())});
  struct Case {
    std::uint32_t room;
    relay::Transport transport;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {99, relay::Transport::Tcp, "房间未运行"},
      {31, relay::Transport::Udp, "传输方式与房间不符"},
      {32, relay::Transport::Tcp, "传输方式与房间不符"},
  };
  for (const auto& c : cases) {
    const auto id = edge.open(c.room, c.transport);
    EXPECT_FALSE(edge.accepted(id));
    EXPECT_EQ(edge.with([&] { return edge.openFail[id]; }), c.reason);
  }
  EXPECT_EQ(lan.got(), "");
}

TEST(EdgeLinks, LanServiceDownFailsTheOpenAndIsLoggedOnce) {
  ScriptedEdge edge;
  Tunnel tun;
  tun.push({room("41", "TCP", closedPort(), edge.port())});
  for (int i = 0; i < 5; ++i) {
    const auto id = edge.open(41, relay::Transport::Tcp);
    EXPECT_FALSE(edge.accepted(id));
    EXPECT_NE(edge.with([&] { return edge.openFail[id]; }).find("连接被拒绝"), std::string::npos);
  }
  // Five visitors met the same failure, yet the log gets a single line for the room.
  const std::string log = tun.logText();
  EXPECT_EQ(count(log, "房间 41 的内网服务"), 1u) << log;
  // The room's status tells the owner too.
  const auto statuses = tun.links->statuses();
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].first, "41");
  // Position 0 means the status begins with this text; the port that follows differs from run to
  // run.
  EXPECT_EQ(statuses[0].second.find("内网服务无法连接：" + std::string(kAddress) + ":"), 0u) << statuses[0].second;
}

TEST(EdgeLinks, UdpFlowsCarryDatagramsBothWays) {
  ScriptedEdge edge;
  Tunnel tun;
  LanUdp lan;
  struct Case {
    const char* proxyProtocol;
    std::uint8_t version;
    std::string header;
  };
  // PROXY version 1 has no form for UDP, so its header says UNKNOWN and carries no addresses.
  const std::vector<Case> cases = {{"1", 0, ""}, {"2", 1, "PROXY UNKNOWN\r\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxyProtocol);
    auto r = room("51", "UDP", lan.port(), edge.port());
    r["proxy_protocol"] = c.proxyProtocol;
    tun.push({r});
    const auto id = edge.open(51, relay::Transport::Udp, c.version);
    ASSERT_TRUE(edge.accepted(id));
    const std::vector<std::string> sent = {"one", std::string(1200, 'x'), "three"};
    // Datagrams may be lost; each is retried until its answer arrives.
    for (const auto& d : sent) {
      // The header is expected in front of each datagram, not just the first of a flow, since a
      // datagram has to be understood alone.
      const std::string want = "re:" + c.header + d;
      // The inner wait gives one attempt 200 ms, the outer one keeps sending. Late or doubled
      // answers do no harm, as the search goes through everything received on the stream.
      EXPECT_TRUE(eventually([&] {
        edge.linkOf(id)->sendDatagram(id, d);
        return eventually([&] { return edge.with([&] {
                                  for (const auto& g : edge.datagrams[id])
                                    if (g == want) return true;
                                  return false;
                                }); },
                          200ms);
      }));
    }
  }
}

// Flows are capped per link; one that ends frees its place.
TEST(EdgeLinks, UdpFlowsAreCapped) {
  ScriptedEdge edge;
  tunnel::EdgeLinksOptions o;
  o.maxUdpFlows = 2;
  Tunnel tun(o);
  LanUdp lan;
  tun.push({room("52", "UDP", lan.port(), edge.port())});
  const auto a = edge.open(52, relay::Transport::Udp), b = edge.open(52, relay::Transport::Udp);
  ASSERT_TRUE(edge.accepted(a) && edge.accepted(b));
  const auto c = edge.open(52, relay::Transport::Udp);
  EXPECT_FALSE(edge.accepted(c));
  EXPECT_EQ(edge.with([&] { return edge.openFail[c]; }), "UDP 会话过多");
  edge.linkOf(a)->reset(a, "done");
  // The tunnel learns of the reset some time after it is sent, so an open may still be refused at
  // first. Each round opens a new stream, and a refused one takes no place.
  EXPECT_TRUE(eventually([&] {
    const auto d = edge.open(52, relay::Transport::Udp);
    return edge.accepted(d);
  }));
}

namespace {

// A certificate for `domain` under dir/ssl/<domain>/, made here with the openssl command.
bool makeCertificate(const fs::path& dir, const std::string& domain) {
  const fs::path d = dir / "ssl" / domain;
  fs::create_directories(d);
  // -x509 makes the certificate self-signed and -nodes leaves the key without a passphrase, so it
  // can be loaded unattended. The domain goes into the shell command as it is, so pass plain host
  // names.
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + domain + " -keyout " +
                          (d / (domain + ".key")).string() + " -out " + (d / (domain + ".pem")).string() +
                          " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// A TLS client whose records travel as the edge's stream.
struct TlsClient {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = nullptr;
  // OpenSSL reads from and writes to memory here: feed() puts the stream's bytes into in, and
  // flush() sends what gathers in out.
  BIO *in = BIO_new(BIO_s_mem()), *out = BIO_new(BIO_s_mem());
  std::size_t taken = 0;  // of the stream's received bytes
  explicit TlsClient(const std::string& sni) {
    ssl = SSL_new(ctx);
    // An empty buffer then means "try again later"; otherwise OpenSSL would take it for the end of
    // the connection in mid-handshake.
    BIO_set_mem_eof_return(in, -1);
    // The SSL object takes over both BIOs, which is why the destructor does not free them itself.
    SSL_set_bio(ssl, in, out);
    SSL_set_tlsext_host_name(ssl, sni.c_str());
    SSL_set_connect_state(ssl);
  }
  ~TlsClient() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  void flush(ScriptedEdge& edge, relay::StreamId id) {
    char* p = nullptr;
    // The pointer leads into the BIO's own memory, so the bytes must be sent before the reset
    // clears them.
    const long n = BIO_get_mem_data(out, &p);
    if (n > 0) {
      edge.send(id, std::string_view(p, static_cast<std::size_t>(n)));
      (void)BIO_reset(out);
    }
  }
  void feed(ScriptedEdge& edge, relay::StreamId id) {
    // received() returns the stream from its beginning; taken marks how much OpenSSL has had, so
    // no record is fed twice.
    const std::string got = edge.received(id);
    if (got.size() > taken) {
      BIO_write(in, got.data() + taken, static_cast<int>(got.size() - taken));
      taken = got.size();
    }
  }
  bool handshake(ScriptedEdge& edge, relay::StreamId id) {
    return eventually([&] {
      const int r = SSL_do_handshake(ssl);
      // Flushed before the result is looked at, because the call that completes the handshake can
      // also write the client's last message, which the tunnel still needs.
      flush(edge, id);
      if (r == 1) return true;
      feed(edge, id);
      return false;
    });
  }
  std::string subject() {
    // This call adds a reference, hence the X509_free below. The client does not verify the chain,
    // as is OpenSSL's default, so the self-signed certificate passes the handshake and the name is
    // compared by the test.
    X509* cert = SSL_get1_peer_certificate(ssl);
    if (!cert) return {};
    char buf[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
    X509_free(cert);
    return buf;
  }
  void write(ScriptedEdge& edge, relay::StreamId id, const std::string& plain) {
    SSL_write(ssl, plain.data(), static_cast<int>(plain.size()));
    flush(edge, id);
  }
  // Plaintext until `until` shows up (or the deadline).
  std::string read(ScriptedEdge& edge, relay::StreamId id, const std::string& until) {
    std::string plain;
    // The result is not used: at the deadline the caller gets whatever arrived, and its own search
    // for the text then fails.
    eventually([&] {
      feed(edge, id);
      char buf[4096];
      int n;
      while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) plain.append(buf, static_cast<std::size_t>(n));
      return plain.find(until) != std::string::npos;
    });
    return plain;
  }
};

std::string request(const std::string& auth) {
  return "GET /index HTTP/1.1\r\nHost: web.example.test\r\n" + auth + "\r\n";
}
std::string basic(const std::string& pw) { return "Authorization: Basic " + codec::base64Encode("u:" + pw) + "\r\n"; }

}  // namespace

TEST(EdgeLinks, HttpsRoomsEndTlsWithTheDevicesCertificate) {
  ScriptedEdge edge;
  Tunnel tun;
  LanTcp lan(LanTcp::Mode::Http);
  // Made before the push, under the domain that the room carries in nat_port, since that name
  // leads to the directory with the files.
  ASSERT_TRUE(makeCertificate(tun.dir, "web.example.test"));
  tun.push({room("61", "HTTPS", lan.port(), edge.port(), "web.example.test")});
  const auto id = edge.open(61, relay::Transport::Tcp);
  ASSERT_TRUE(edge.accepted(id));
  TlsClient client("web.example.test");
  ASSERT_TRUE(client.handshake(edge, id));
  EXPECT_EQ(client.subject(), "web.example.test");
  client.write(edge, id, request(""));
  EXPECT_NE(client.read(edge, id, "lan answer 1").find("lan answer 1"), std::string::npos);
  EXPECT_EQ(lan.got(), request(""));  // plaintext on the LAN side
}

TEST(EdgeLinks, MissingCertificateRefusesTheStreamAndSaysWhich) {
  ScriptedEdge edge;
  Tunnel tun;
  LanTcp lan(LanTcp::Mode::Http);
  tun.push({room("62", "HTTPS", lan.port(), edge.port(), "gone.example.test")});
  const std::string problem = "证书缺失：ssl/gone.example.test/gone.example.test.pem";
  // The problem is reported on the push alone, before a visitor comes. The owner's status names
  // the missing file, while the edge gets a shorter reason.
  EXPECT_TRUE(eventually([&] { return tun.statusSeen(problem); }));
  const auto id = edge.open(62, relay::Transport::Tcp);
  EXPECT_FALSE(edge.accepted(id));
  EXPECT_EQ(edge.with([&] { return edge.openFail[id]; }), "证书不可用");
  EXPECT_NE(tun.logText().find(problem), std::string::npos);
  EXPECT_EQ(lan.got(), "");
  // The user puts the files in place: the next visitor is served without a restart.
  ASSERT_TRUE(makeCertificate(tun.dir, "gone.example.test"));
  // No push lies between the two opens, so the tunnel has to look for the files again when a
  // stream arrives, and this also brings the room's status back to running.
  const auto again = edge.open(62, relay::Transport::Tcp);
  EXPECT_TRUE(edge.accepted(again));
  EXPECT_EQ(tun.links->statuses(), (std::vector<std::pair<std::string, std::string>>{{"62", "运行中"}}));
}

// The password holds per request, on plain HTTP and behind TLS alike.
TEST(EdgeLinks, HttpPasswordIsCheckedOnEveryRequest) {
  for (const std::string protocol : {"HTTP", "HTTPS"}) {
    SCOPED_TRACE(protocol);
    ScriptedEdge edge;  // stream ids count afresh per link, so a link of its own
    tunnel::EdgeLinksOptions o;
    // Wrong passwords are sent three times below: "wrong", "wrong2" and "wrong3".
    o.guessLimit = 3;
    Tunnel tun(o);
    LanTcp lan(LanTcp::Mode::Http);
    ASSERT_TRUE(makeCertificate(tun.dir, "web.example.test"));
    auto r = room("71", protocol, lan.port(), edge.port(), "web.example.test");
    r["http_password"] = "s3cret";
    tun.push({r});
    // A fresh connection per exchange; the one answer it gets.
    auto exchange = [&](const std::vector<std::string>& requests, const std::string& until) {
      // open() gives each stream the same source address, so guesses made on separate connections
      // add up.
      const auto id = edge.open(71, relay::Transport::Tcp);
      EXPECT_TRUE(edge.accepted(id));
      std::string answer;
      if (protocol == "HTTPS") {
        TlsClient client("web.example.test");
        EXPECT_TRUE(client.handshake(edge, id));
        for (const auto& q : requests) client.write(edge, id, q);
        answer = client.read(edge, id, until);
      } else {
        for (const auto& q : requests) edge.send(id, q);
        eventually([&] { return edge.received(id).find(until) != std::string::npos; });
        answer = edge.received(id);
      }
      return answer;
    };
    EXPECT_NE(exchange({request("")}, "</html>").find("401 Unauthorized"), std::string::npos);
    EXPECT_NE(exchange({request(basic("wrong"))}, "</html>").find("WWW-Authenticate: Basic realm=\"Kavrix\""),
              std::string::npos);
    EXPECT_EQ(lan.got(), "");
    // Kept alive: the second request without the password never reaches the LAN service.
    const std::string both = exchange({request(basic("s3cret")), request("")}, "</html>");
    EXPECT_NE(both.find("lan answer 1"), std::string::npos);
    EXPECT_NE(both.find("401 Unauthorized"), std::string::npos);
    // Still exactly one request, although two were sent on that connection.
    EXPECT_EQ(lan.got(), request(basic("s3cret")));
    // Guessing from one address is cut off, and then even the right password is refused.
    exchange({request(basic("wrong2"))}, "</html>");
    exchange({request(basic("wrong3"))}, "</html>");
    EXPECT_NE(exchange({request(basic("s3cret"))}, "</html>").find("401 Unauthorized"), std::string::npos);
    EXPECT_EQ(lan.got(), request(basic("s3cret")));
  }
}

TEST(EdgeLinks, LinksAgainAfterTheEdgeComesBack) {
  auto edge = std::make_unique<ScriptedEdge>();
  const std::uint16_t port = edge->port();
  Tunnel tun;
  LanTcp lan;
  tun.push({room("81", "TCP", lan.port(), port)});
  ASSERT_TRUE(eventually([&] { return tun.links->linksUp() == 1; }));
  edge.reset();  // the edge restarts: its links end and its port refuses for a while
  ASSERT_TRUE(eventually([&] { return tun.links->linksUp() == 0; }));
  std::this_thread::sleep_for(300ms);
  // The same port, because the room still names it. Nothing is pushed again, so the tunnel must
  // return by itself, and the new object starts with empty records for the new link's ids.
  edge = std::make_unique<ScriptedEdge>(port);
  ASSERT_TRUE(eventually([&] { return tun.links->linksUp() == 1; }));
  const auto id = edge->open(81, relay::Transport::Tcp);
  ASSERT_TRUE(edge->accepted(id));
  edge->send(id, "after restart");
  EXPECT_TRUE(eventually([&] { return edge->received(id) == "after restart"; }));
  EXPECT_NE(tun.logText().find("重连"), std::string::npos);
}

TEST(EdgeLinks, NoRunningRoomsClosesTheLink) {
  ScriptedEdge edge;
  Tunnel tun;
  LanTcp lan;
  tun.push({room("91", "TCP", lan.port(), edge.port())});
  ASSERT_TRUE(eventually([&] { return tun.links->linksUp() == 1; }));
  // A stream is in use when the rooms go, so the link has to close even though it is not idle.
  const auto id = edge.open(91, relay::Transport::Tcp);
  ASSERT_TRUE(edge.accepted(id));
  tun.push({});
  EXPECT_TRUE(eventually([&] { return edge.with([&] { return edge.linksClosed == 1; }); }));
  EXPECT_TRUE(tun.links->edges().empty());
  // And it stays closed: no reconnect for rooms that are gone.
  std::this_thread::sleep_for(300ms);
  // Closed links stay in this list, so a reconnect would make it 2.
  EXPECT_EQ(edge.with([&] { return edge.links.size(); }), 1u);
}
