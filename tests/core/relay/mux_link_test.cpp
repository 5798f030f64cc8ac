/*
 * Runs complete links over loopback TCP and compares what the two ends report. A Pair joins an
 * edge and a tunnel, directly or through a Tap that can record, alter, pause or drop the bytes
 * between them. Link callbacks run on pool threads and write to one Recorder per side, while the
 * test thread reads these under their lock and polls until the expected state appears. A test
 * first waits for both ends to be up, then opens streams, then sends. Where a peer has to break
 * the protocol, a handwritten connector takes the tunnel's place. Teardown closes the links and
 * waits for their handlers, because the callbacks point straight into the Recorders.
 */
#include "core/net/io_pool.h"
#include "core/relay/mux_link.h"

#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include <openssl/rand.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace kx::relay;
using namespace std::chrono_literals;

namespace {

// Every link test listens here; ports are the kernel's choice.
const char* const kAddress = "127.0.0.81";

// A safety net against hangs, not a speed expectation.
template <class Pred>
bool eventually(Pred p, std::chrono::milliseconds limit = 30s) {
  // The steady clock keeps wall clock changes from shortening the wait. The condition is tested
  // again after each sleep before the deadline is looked at, so a success that comes late still
  // counts.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!p()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The output repeats every 2048 bytes, so it compresses very well, yet neighbouring bytes step by
// about 16, so lost or shifted data still shows in a comparison.
std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) >> 3);
  return s;
}

// Random bytes do not compress, and they differ on every run. The length is passed on as an int,
// so n must fit in one.
std::string noise(std::size_t n) {
  std::string s(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n));
  return s;
}

Key keyOf(unsigned char fill) {
  Key k;
  k.fill(fill);
  return k;
}

// What one side of a link reported; read from the test thread under its lock.
struct Recorder {
  // Guards the records and switches below. The link pointer is the exception: it is set before
  // start() and the callbacks read it without the lock.
  std::mutex m;
  // Weak, so that the Recorder does not count as an owner; teardown waits for the link's use count
  // to fall to one.
  std::weak_ptr<MuxLink> link;
  bool up = false;
  std::string device;
  // The optional separates a link that is still open from one that closed with an empty reason.
  std::optional<std::string> closed;
  std::vector<std::pair<StreamId, OpenInfo>> opened;
  std::set<StreamId> openOk, fins, writable;
  std::map<StreamId, std::string> openFail, resets, data;
  // Datagrams are kept one by one, unlike stream data, because their boundaries are part of what
  // is tested.
  std::map<StreamId, std::vector<std::string>> datagrams;
  std::vector<kx::json::Json> controls;
  std::set<StreamId> hold;         // data of these streams is kept, never consumed
  std::set<std::uint32_t> refuse;  // rooms refused on open
  bool echoDatagrams = false;

  // Returns by value, so the result is copied while the lock is held and no reference to guarded
  // data gets out. The mutex is not recursive: f must not call with() on the same Recorder.
  template <class F>
  auto with(F f) {
    std::lock_guard l(m);
    return f();
  }

  // The callbacks capture this, so the Recorder must stay in place and outlive every handler of
  // the link.
  MuxLink::Events events() {
    MuxLink::Events ev;
    ev.onUp = [this](const std::string& d) { with([&] { up = true, device = d; }); };
    ev.onOpen = [this](StreamId id, const OpenInfo& info) {
      // The decision is made under the lock, but the link is called only after the lock is
      // released. Otherwise an event raised by that call would block on the same mutex.
      const bool no = with([&] {
        opened.emplace_back(id, info);
        return refuse.count(info.room) > 0;
      });
      if (auto l = link.lock()) no ? l->refuse(id, "房间不存在") : l->accept(id);
    };
    ev.onOpenOk = [this](StreamId id) { with([&] { openOk.insert(id); }); };
    ev.onOpenFail = [this](StreamId id, std::string_view r) { with([&] { openFail[id] = r; }); };
    // Reporting bytes as consumed is what gives the sender its credit back. For a held stream the
    // report is left out, so the sender uses up its window and stops.
    ev.onData = [this](StreamId id, std::span<const char> b) {
      const bool keep = with([&] {
        data[id].append(b.data(), b.size());
        return hold.count(id) > 0;
      });
      if (auto l = link.lock(); l && !keep) l->consumed(id, b.size());
    };
    ev.onDatagram = [this](StreamId id, std::span<const char> b) {
      const bool echo = with([&] {
        datagrams[id].emplace_back(b.data(), b.size());
        return echoDatagrams;
      });
      // The echo goes back on the same stream id, so the other side's log can be compared directly
      // with what it sent.
      if (auto l = link.lock(); l && echo) l->sendDatagram(id, b);
    };
    ev.onWritable = [this](StreamId id) { with([&] { writable.insert(id); }); };
    ev.onFin = [this](StreamId id) { with([&] { fins.insert(id); }); };
    ev.onReset = [this](StreamId id, std::string_view r) { with([&] { resets[id] = r; }); };
    ev.onControl = [this](const kx::json::Json& j) { with([&] { controls.push_back(j); }); };
    // The view is copied into a string, since the reason need not outlive the callback.
    ev.onClose = [this](std::string_view r) { with([&] { closed = std::string(r); }); };
    return ev;
  }
};

// A man in the middle on the TCP connection: forwards both ways, records, and can flip one byte
// or stop forwarding.
struct Tap {
  // Never run: every socket call in the tap blocks on one of its own threads.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address(kAddress), 0}};
  asio::ip::tcp::socket toEdge{io}, fromTunnel{io};
  std::mutex m;
  std::string towardTunnel, towardEdge;  // what passed each way
  // An offset from the first byte the edge sends on the connection, so the handshake counts too.
  std::optional<std::size_t> flipTowardTunnelAt;
  // While frozen, bytes are still read and recorded but not passed on. Each end's writes go on
  // succeeding, and all it notices is silence.
  std::atomic<bool> frozen{false};
  std::atomic<bool> pausedTowardTunnel{false};  // stop reading: the edge's socket backs up
  std::thread up, down;

  std::uint16_t port() const { return acceptor.local_endpoint().port(); }

  // Blocks until the tunnel's socket connects, so it must run on a different thread from the one
  // making that connection. The edge side is connected first because the Pair accepts it before it
  // connects the client.
  void start(std::uint16_t edgePort) {
    // Small kernel buffers, so that a pause backs the edge up soon.
    toEdge.open(asio::ip::tcp::v4());
    // Set between open and connect, because TCP settles the window scale while connecting.
    toEdge.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
    toEdge.connect({asio::ip::make_address(kAddress), edgePort});
    acceptor.accept(fromTunnel);
    up = std::thread([this] { pump(fromTunnel, toEdge, towardEdge, false); });
    down = std::thread([this] { pump(toEdge, fromTunnel, towardTunnel, true); });
  }
  // Runs on one thread per direction until a read or write fails. The running total turns
  // positions in the buffer into offsets in the whole stream.
  void pump(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to, std::string& seen, bool towardTunnel) {
    std::vector<char> buf(65536);
    std::size_t total = 0;
    for (;;) {
      while (towardTunnel && pausedTowardTunnel) std::this_thread::sleep_for(1ms);
      std::error_code ec;
      const std::size_t n = from.read_some(asio::buffer(buf), ec);
      if (ec) break;
      {
        std::lock_guard l(m);
        // True only for the read that contains the chosen byte. With a flip at 127, 107 bytes
        // already passed and 50 just read, index 20 of the buffer changes.
        if (towardTunnel && flipTowardTunnelAt && *flipTowardTunnelAt >= total && *flipTowardTunnelAt < total + n)
          buf[*flipTowardTunnelAt - total] ^= 0x01;
        // Recording stops at about 64 MiB to bound memory; forwarding carries on.
        if (seen.size() < (64u << 20)) seen.append(buf.data(), n);
      }
      total += n;
      // Reading continues while bytes are dropped, so the sender's socket never fills up and shows
      // no error.
      if (frozen) continue;
      asio::write(to, asio::buffer(buf.data(), n), ec);
      if (ec) break;
    }
    // A dead path carries no FIN either.
    if (!frozen) ::shutdown(to.native_handle(), SHUT_WR);
  }
  // Shutting both sockets down wakes a pump blocked in a read or write; without that the joins
  // below could wait forever.
  ~Tap() {
    ::shutdown(toEdge.native_handle(), SHUT_RDWR);
    ::shutdown(fromTunnel.native_handle(), SHUT_RDWR);
    if (up.joinable()) up.join();
    if (down.joinable()) down.join();
  }
};

// An edge (acceptor) and a q7tunnel (connector) linked over loopback, optionally through a tap.
struct Pair {
  // Declared first and so destroyed last, after the pool whose handlers write to the logs.
  Recorder edgeLog, tunnelLog;
  kx::net::IoPool pool{2};
  // Built on the pool's context, so it must be declared after the pool. Port 0 lets the kernel
  // choose.
  asio::ip::tcp::acceptor listener{pool.context(), {asio::ip::make_address(kAddress), 0}};
  std::unique_ptr<Tap> tap;
  std::shared_ptr<MuxLink> edge, tunnel;

  struct Setup {
    MuxLink::Options edgeOptions{}, tunnelOptions{};
    std::string device = "SN-7F3A";
    // The two keys match by default, so a plain Setup links; a test changes one side to make the
    // handshake fail.
    Key tunnelKey = keyOf(0x5A);
    Key edgeKey = keyOf(0x5A);
    std::string edgeDevice = "SN-7F3A";  // the device the edge holds a key for
    bool tap = false;
    std::optional<std::size_t> flipTowardTunnelAt;  // set before any byte passes
  };

  explicit Pair(Setup s) {
    asio::ip::tcp::socket client(pool.context());
    std::uint16_t port = listener.local_endpoint().port();
    if (s.tap) {
      tap = std::make_unique<Tap>();
      tap->flipTowardTunnelAt = s.flipTowardTunnelAt;
      // Three steps depend on each other here. The tap connects to the listener, this thread
      // accepts that, then connects the client, which lets the tap's own accept return. The join
      // makes sure both pumps exist before the links start talking.
      std::thread t([&] { tap->start(port); });
      asio::ip::tcp::socket accepted = listener.accept();
      client.connect({asio::ip::make_address(kAddress), tap->port()});
      t.join();
      edge = makeEdge(std::move(accepted), s);
    } else {
      // Connecting before accepting works on one thread because the kernel completes the
      // connection into the listen queue.
      client.connect({asio::ip::make_address(kAddress), port});
      edge = makeEdge(listener.accept(), s);
    }
    tunnel = MuxLink::connect(std::move(client), s.device, s.tunnelKey, tunnelLog.events(), s.tunnelOptions);
    // Both Recorders get their link before start() is called, so even the first callback finds a
    // link it can lock.
    tunnelLog.link = tunnel;
    edge->start();
    tunnel->start();
  }

  std::shared_ptr<MuxLink> makeEdge(asio::ip::tcp::socket socket, const Setup& s) {
    // The device and key are copied into the lookup because the acceptor calls it later, when the
    // Setup may already be gone.
    auto lookup = [device = s.edgeDevice, key = s.edgeKey](std::string_view d) -> std::optional<Key> {
      if (d == device) return key;
      return std::nullopt;
    };
    auto link = MuxLink::accept(std::move(socket), lookup, edgeLog.events(), s.edgeOptions);
    edgeLog.link = link;
    return link;
  }

  bool bothUp() {
    return eventually([&] { return edgeLog.with([&] { return edgeLog.up; }) && tunnelLog.with([&] { return tunnelLog.up; }); });
  }

  // Opens from the edge and waits for either answer. The returned id may therefore belong to a
  // refused stream, and callers that care must look at openOk or openFail.
  StreamId open(Transport t, bool encrypt, bool compress, std::uint32_t room = 1) {
    OpenInfo info{room, t, encrypt, compress, 0, asio::ip::make_address("203.0.113.9"), 40001,
                  asio::ip::make_address("198.51.100.4"), 6000, 0};
    const StreamId id = edge->open(info);
    EXPECT_NE(id, 0u);
    EXPECT_TRUE(eventually([&] { return edgeLog.with([&] { return edgeLog.openOk.count(id) + edgeLog.openFail.count(id) > 0; }); }));
    return id;
  }

  ~Pair() {
    if (edge) edge->close("test over");
    if (tunnel) tunnel->close("test over");
    // Both ends must have reported their close before the tap goes, since the tap carries their
    // last frames.
    eventually([&] { return edgeLog.with([&] { return edgeLog.closed.has_value(); }) &&
                            tunnelLog.with([&] { return tunnelLog.closed.has_value(); }); });
    tap.reset();
    // Pending handlers hold the links; let them run out before the pool goes.
    eventually([&] { return edge.use_count() <= 1 && tunnel.use_count() <= 1; });
    edge.reset();
    tunnel.reset();
  }
};

// Pushes everything through one stream, waiting for credit as a socket reader would.
bool pushAll(MuxLink& link, StreamId id, std::string_view data) {
  // Progress is kept between polls, because a send takes only as many bytes as credit and queue
  // allow, possibly none. If the receiver never consumes, the wait runs out and the result is
  // false.
  std::size_t at = 0;
  return eventually([&] {
    at += link.send(id, std::span(data.data() + at, data.size() - at));
    return at == data.size();
  });
}

}  // namespace

TEST(MuxLink, CarriesStreamsFlowsAndControlWithEveryRoomOption) {
  struct Case {
    const char* name;
    bool encrypt, compress;
  } cases[] = {{"plain", false, false}, {"encrypted", true, false}, {"compressed", false, true}, {"both", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p({});
    ASSERT_TRUE(p.bothUp());
    EXPECT_EQ(p.edgeLog.with([&] { return p.edgeLog.device; }), "SN-7F3A");

    const StreamId id = p.open(Transport::Tcp, c.encrypt, c.compress);
    ASSERT_TRUE(p.edgeLog.with([&] { return p.edgeLog.openOk.count(id) == 1; }));
    // A copy taken under the lock, so the checks below need no lock of their own.
    const auto opened = p.tunnelLog.with([&] { return p.tunnelLog.opened; });
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].second.source, asio::ip::make_address("203.0.113.9"));
    EXPECT_EQ(opened[0].second.encrypt, c.encrypt);

    // Compressible and incompressible halves, more than a window each way.
    const std::string down = pattern(700000, 3) + noise(300000);
    const std::string upward = noise(200000) + std::string(400000, 'u');
    ASSERT_TRUE(pushAll(*p.edge, id, down));
    ASSERT_TRUE(pushAll(*p.tunnel, id, upward));
    // Waiting for at least the expected size lets surplus bytes fail the comparison below instead
    // of ending in a timeout.
    ASSERT_TRUE(eventually([&] { return p.tunnelLog.with([&] { return p.tunnelLog.data[id].size() >= down.size(); }); }));
    ASSERT_TRUE(eventually([&] { return p.edgeLog.with([&] { return p.edgeLog.data[id].size() >= upward.size(); }); }));
    EXPECT_TRUE(p.tunnelLog.with([&] { return p.tunnelLog.data[id] == down; }));
    EXPECT_TRUE(p.edgeLog.with([&] { return p.edgeLog.data[id] == upward; }));
    // The repeating 700 kB shrink to almost nothing; the noise goes as it is, never grown.
    const auto sent = p.edge->stats().bytesSent;
    // The 300,000 random bytes cannot shrink, so the limit leaves 100,000 for the squeezed pattern
    // and all framing. Without compression, headers alone push the count above the 1,000,000 bytes
    // of data.
    if (c.compress) EXPECT_LT(sent, 400000u);
    else EXPECT_GT(sent, down.size());

    // Half close each way; the stream is gone once both ends have finished.
    p.edge->finish(id);
    ASSERT_TRUE(eventually([&] { return p.tunnelLog.with([&] { return p.tunnelLog.fins.count(id) == 1; }); }));
    // The edge has finished its direction, but the stream stays until the tunnel has finished as
    // well.
    EXPECT_EQ(p.tunnel->send(id, std::span("late", 4)), 4u);  // the other direction still flows
    p.tunnel->finish(id);
    ASSERT_TRUE(eventually([&] { return p.edge->stats().streams == 0 && p.tunnel->stats().streams == 0; }));

    // UDP flow: whole datagrams, the empty one included, echoed back by the tunnel side.
    p.tunnelLog.with([&] { p.tunnelLog.echoDatagrams = true; });
    const StreamId flow = p.open(Transport::Udp, c.encrypt, c.compress);
    // The third datagram is the largest allowed and the second is empty; both must arrive as one
    // datagram each, neither split nor dropped.
    const std::vector<std::string> grams = {"ping", "", std::string(kMaxPayload, 'z'), noise(1400)};
    for (const auto& g : grams) EXPECT_TRUE(p.edge->sendDatagram(flow, std::span(g.data(), g.size())));
    // One byte over the limit. The extra byte is the string's own terminating zero, so the span
    // stays inside its memory.
    EXPECT_FALSE(p.edge->sendDatagram(flow, std::span(grams[2].data(), kMaxPayload + 1)));
    ASSERT_TRUE(eventually([&] { return p.edgeLog.with([&] { return p.edgeLog.datagrams[flow].size() == grams.size(); }); }));
    // Comparing the vectors checks order and boundaries as well as content.
    EXPECT_EQ(p.edgeLog.with([&] { return p.edgeLog.datagrams[flow]; }), grams);

    // A refused open reports the reason; control messages arrive as sent.
    p.tunnelLog.with([&] { p.tunnelLog.refuse.insert(99); });
    const StreamId refused = p.open(Transport::Tcp, c.encrypt, c.compress, 99);
    EXPECT_EQ(p.edgeLog.with([&] { return p.edgeLog.openFail[refused]; }), "房间不存在");
    kx::json::Json msg = {{"type", "rooms"}, {"rooms", kx::json::Json::array({"1001", "1002"})}};
    ASSERT_TRUE(p.edge->sendControl(msg));
    ASSERT_TRUE(eventually([&] { return p.tunnelLog.with([&] { return !p.tunnelLog.controls.empty(); }); }));
    EXPECT_EQ(p.tunnelLog.with([&] { return p.tunnelLog.controls[0]; }), msg);
    // What the peer would refuse is not sent at all.
    EXPECT_FALSE(p.edge->sendControl(kx::json::Json::array({"1001"})));
    // The text alone is as long as the limit, so the JSON around it puts the message over.
    EXPECT_FALSE(p.edge->sendControl({{"text", std::string(kMaxControl, 'x')}}));

    p.edge->close("room removed");
    ASSERT_TRUE(eventually([&] { return p.tunnelLog.with([&] { return p.tunnelLog.closed.has_value(); }); }));
    // A reason that came from the other side carries the prefix "peer: ", while the side that
    // closed reports the bare text.
    EXPECT_EQ(p.tunnelLog.with([&] { return *p.tunnelLog.closed; }), "peer: room removed");
    EXPECT_EQ(p.edgeLog.with([&] { return *p.edgeLog.closed; }), "room removed");
  }
}

TEST(MuxLink, ASlowConsumerHoldsBackOnlyItsOwnStream) {
  Pair p({});
  ASSERT_TRUE(p.bothUp());
  const StreamId stalled = p.open(Transport::Tcp, false, false);
  const StreamId busy = p.open(Transport::Tcp, true, false);
  // Set after opening and before any data is sent, so that no byte of this stream is ever consumed
  // automatically.
  p.tunnelLog.with([&] { p.tunnelLog.hold.insert(stalled); });

  // The stalled stream takes exactly its window and then nothing more.
  const std::string lots = pattern(1u << 20, 9);
  std::size_t taken = 0;
  // Eight offers of 1 MiB. Once the credit is used up, a send takes nothing and adds 0 to the sum.
  for (int i = 0; i < 8; ++i) taken += p.edge->send(stalled, std::span(lots.data(), lots.size()));
  const std::size_t window = MuxLink::Options{}.window;
  EXPECT_EQ(taken, window);
  EXPECT_EQ(p.edge->credit(stalled), 0u);

  // Meanwhile megabytes move on the other stream of the same link, and control frames too.
  const std::string bulk = noise(8u << 20);
  ASSERT_TRUE(pushAll(*p.edge, busy, bulk));
  ASSERT_TRUE(p.edge->sendControl({{"type", "status"}}));
  // The held stream must still be exactly at its window afterwards, which shows that the traffic
  // beside it did not win it any credit.
  ASSERT_TRUE(eventually([&] { return p.tunnelLog.with([&] { return p.tunnelLog.data[busy].size() == bulk.size() && !p.tunnelLog.controls.empty(); }); }));
  EXPECT_TRUE(p.tunnelLog.with([&] { return p.tunnelLog.data[busy] == bulk && p.tunnelLog.data[stalled].size() == window; }));
  EXPECT_EQ(p.edge->credit(stalled), 0u);

  // Consuming returns credit, and the sender hears it may go on.
  EXPECT_EQ(p.edgeLog.with([&] { return p.edgeLog.writable.count(stalled); }), 0u);
  // The test consumes by hand here what the callback skipped for a held stream.
  p.tunnel->consumed(stalled, window);
  ASSERT_TRUE(eventually([&] { return p.edgeLog.with([&] { return p.edgeLog.writable.count(stalled) == 1; }); }));
  EXPECT_GE(p.edge->credit(stalled), window);
}

// A stream whose consumer keeps up grows its window, so one connection is not held to what a
// grant's round trip allows; a slow stream keeps the window it started with, and the link's
// budget caps the growth.
TEST(MuxLink, AFastStreamsWindowGrowsWithinTheLinkBudget) {
  struct Case {
    const char* name;
    // An hour makes every grant count as fast, while zero lets none count, so the outcome does not
    // depend on the speed of the machine.
    std::chrono::microseconds growWithin;
    std::size_t linkBudget;
    // All three start from a 256 KiB window. The fast stream must reach at least 2 MiB of its 4
    // MiB maximum, the slow one must stay between half a window and a whole one, and the small
    // budget must hold growth to 1 MiB.
    std::size_t minCredit, maxCredit;  // what the sender holds once everything was consumed
  } cases[] = {
      {"fast stream", std::chrono::hours(1), 64u << 20, 2u << 20, 4u << 20},
      {"slow stream", std::chrono::microseconds(0), 64u << 20, 128u << 10, 256u << 10},
      {"fast stream, small budget", std::chrono::hours(1), 1u << 20, 128u << 10, 1u << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair::Setup s;
    // These are set on the tunnel because the receiving side decides how much the sender may send.
    s.tunnelOptions.window = 256 * 1024;
    s.tunnelOptions.maxWindow = 4u << 20;
    s.tunnelOptions.growWithin = c.growWithin;
    s.tunnelOptions.linkBudget = c.linkBudget;
    Pair p(s);
    ASSERT_TRUE(p.bothUp());
    const StreamId id = p.open(Transport::Tcp, true, false);
    const std::string bulk = noise(16u << 20);
    ASSERT_TRUE(pushAll(*p.edge, id, bulk));
    ASSERT_TRUE(eventually([&] { return p.tunnelLog.with([&] { return p.tunnelLog.data[id].size() == bulk.size(); }); }));
    EXPECT_TRUE(p.tunnelLog.with([&] { return p.tunnelLog.data[id] == bulk; }));
    // The sender's credit trails the receiver's count while a grant is on its way, so the limits
    // are judged only once both agree.
    ASSERT_TRUE(eventually([&] { return p.tunnel->stats().receiveHeld == p.edge->credit(id); }));
    EXPECT_GE(p.edge->credit(id), c.minCredit);
    EXPECT_LE(p.edge->credit(id), c.maxCredit);
  }
}

// A peer at the previous version grants 256 KiB windows where this side grants its own: each
// sender keeps to what the other side granted, both ways, and bulk data still moves intact.
TEST(MuxLink, SidesWithDifferentWindowsEachKeepToWhatTheOtherGranted) {
  // Each end takes a turn with the small window, because each direction is governed by the
  // opposite side.
  for (const bool olderTunnel : {true, false}) {
    SCOPED_TRACE(olderTunnel ? "older q7tunnel" : "older edge");
    Pair::Setup s;
    (olderTunnel ? s.tunnelOptions : s.edgeOptions).window = 256 * 1024;
    Pair p(s);
    ASSERT_TRUE(p.bothUp());
    const StreamId stalled = p.open(Transport::Tcp, true, false);
    const StreamId busy = p.open(Transport::Tcp, true, false);
    // Held on both ends, so neither sender gets credit back and each total stops at the window
    // first granted.
    for (auto* log : {&p.edgeLog, &p.tunnelLog}) log->with([&] { log->hold.insert(stalled); });

    const std::string lots = pattern(4u << 20, 3);
    std::size_t down = 0, up = 0;
    for (int i = 0; i < 4; ++i) {
      down += p.edge->send(stalled, std::span(lots.data(), lots.size()));
      up += p.tunnel->send(stalled, std::span(lots.data(), lots.size()));
    }
    // What the edge can send is set by the tunnel's window, and the other way round in the next
    // check.
    EXPECT_EQ(down, s.tunnelOptions.window);
    EXPECT_EQ(up, s.edgeOptions.window);

    const std::string bulk = noise(6u << 20);
    ASSERT_TRUE(pushAll(*p.edge, busy, bulk));
    ASSERT_TRUE(pushAll(*p.tunnel, busy, bulk));
    ASSERT_TRUE(eventually([&] {
      return p.tunnelLog.with([&] { return p.tunnelLog.data[busy].size() == bulk.size(); }) &&
             p.edgeLog.with([&] { return p.edgeLog.data[busy].size() == bulk.size(); });
    }));
    EXPECT_TRUE(p.tunnelLog.with([&] { return p.tunnelLog.data[busy] == bulk; }));
    EXPECT_TRUE(p.edgeLog.with([&] { return p.edgeLog.data[busy] == bulk; }));
    // A sender that overran the other side's window would have had the link closed on it, so an
    // open link is part of the result.
    EXPECT_FALSE(p.edgeLog.with([&] { return p.edgeLog.closed.has_value(); }));
    EXPECT_FALSE(p.tunnelLog.with([&] { return p.tunnelLog.closed.has_value(); }));
  }
}

TEST(MuxLink, AThousandConnectionsAtOnceOnOneLink) {
  Pair p({});
  ASSERT_TRUE(p.bothUp());
  constexpr int kStreams = 1000;
  std::vector<StreamId> ids;
  for (int i = 0; i < kStreams; ++i) {
    // Opened directly and not through the Pair's helper, which would wait for each answer; this
    // way up to a thousand opens are pending at once. Every second stream is encrypted.
    ids.push_back(p.edge->open({1, Transport::Tcp, i % 2 == 0, false, 0, asio::ip::make_address("203.0.113.5"),
                                static_cast<std::uint16_t>(10000 + i), asio::ip::make_address("198.51.100.4"), 80, 0}));
    ASSERT_NE(ids.back(), 0u);
  }
  // The set counts distinct ids, so reaching 1000 also shows that no id was handed out twice.
  ASSERT_TRUE(eventually([&] { return p.edgeLog.with([&] { return p.edgeLog.openOk.size() == kStreams; }); }));
  for (int i = 0; i < kStreams; ++i) {
    const std::string d = "request " + std::to_string(i);
    ASSERT_EQ(p.edge->send(ids[i], std::span(d.data(), d.size())), d.size());
    p.edge->finish(ids[i]);
  }
  // The end of each stream is awaited, not its data, because a Fin follows the data of its own
  // stream.
  ASSERT_TRUE(eventually([&] { return p.tunnelLog.with([&] { return p.tunnelLog.fins.size() == kStreams; }); }));
  for (int i = 0; i < kStreams; ++i) {
    EXPECT_EQ(p.tunnelLog.with([&] { return p.tunnelLog.data[ids[i]]; }), "request " + std::to_string(i));
    p.tunnel->finish(ids[i]);
  }
  ASSERT_TRUE(eventually([&] { return p.edge->stats().streams == 0 && p.tunnel->stats().streams == 0; }));
  // With all streams gone, nothing may still be counted as held, or a long-lived link would slowly
  // lose its budget.
  EXPECT_EQ(p.tunnel->stats().receiveHeld, 0u);
  EXPECT_EQ(p.edge->stats().receiveHeld, 0u);
}

TEST(MuxLink, TheLinkBudgetBoundsWhatManyStalledStreamsHold) {
  Pair::Setup s;
  for (auto* o : {&s.edgeOptions, &s.tunnelOptions}) {
    // 64 streams at 256 KiB would want 16 MiB, sixteen times this budget, so later streams have to
    // get by on less than a full window.
    o->linkBudget = 1u << 20;
    o->window = 256 * 1024;
    o->minWindow = 16 * 1024;
  }
  Pair p(s);
  ASSERT_TRUE(p.bothUp());
  constexpr int kStreams = 64;
  std::vector<StreamId> ids;
  for (int i = 0; i < kStreams; ++i) ids.push_back(p.open(Transport::Tcp, false, false));
  // Nothing is consumed from here on, so what each stream takes is exactly what it was granted
  // when it opened.
  p.tunnelLog.with([&] { p.tunnelLog.hold.insert(ids.begin(), ids.end()); });

  const std::string lots = pattern(1u << 20, 1);
  std::size_t taken = 0;
  for (StreamId id : ids) taken += p.edge->send(id, std::span(lots.data(), lots.size()));
  ASSERT_TRUE(eventually([&] {
    return p.tunnelLog.with([&] {
      std::size_t got = 0;
      for (auto& [id, d] : p.tunnelLog.data) got += d.size();
      return got == taken;
    });
  }));
  // The budget may be passed by one window, and every stream is owed its minimum. That is 1 MiB
  // plus 256 KiB plus 64 times 16 KiB, or 2.25 MiB in all.
  const std::size_t bound = s.tunnelOptions.linkBudget + s.tunnelOptions.window + kStreams * s.tunnelOptions.minWindow;
  EXPECT_LE(taken, bound);
  EXPECT_LE(p.tunnel->stats().receiveHeld, bound);
  // Every stream still got its floor, so none is starved by the others.
  for (StreamId id : ids) EXPECT_GE(p.tunnelLog.with([&] { return p.tunnelLog.data[id].size(); }), s.tunnelOptions.minWindow);
  // Not even one more byte is taken, so the earlier sends did use up all the credit there was.
  for (StreamId id : ids) EXPECT_EQ(p.edge->send(id, std::span(lots.data(), 1)), 0u);
}

TEST(MuxLink, ASlowLinkStopsTakingDataInsteadOfQueueingIt) {
  Pair::Setup s;
  s.tap = true;
  // 128 streams with 256 KiB each offer 32 MiB in total, far more than this 1 MiB queue.
  s.edgeOptions.sendQueueLimit = 1u << 20;
  s.tunnelOptions.linkBudget = 256u << 20;  // credit is plenty: only the queue limit holds the sender
  Pair p(s);
  ASSERT_TRUE(p.bothUp());
  constexpr int kStreams = 128;
  std::vector<StreamId> ids;
  for (int i = 0; i < kStreams; ++i) ids.push_back(p.open(Transport::Tcp, false, false));
  const StreamId flow = p.open(Transport::Udp, false, false);
  // Paused only after the opens have been answered, since their frames travel in the paused
  // direction.
  p.tap->pausedTowardTunnel = true;

  const std::string chunk = pattern(256 * 1024, 5);
  std::vector<std::size_t> taken(kStreams);
  std::size_t total = 0;
  // Goes round all streams until a complete pass takes nothing. Remembering the amount taken per
  // stream lets the second half of the test resume at the right byte.
  ASSERT_TRUE(eventually([&] {
    std::size_t pass = 0;
    for (int i = 0; i < kStreams; ++i) {
      const std::size_t n = p.edge->send(ids[i], std::span(chunk.data() + taken[i], chunk.size() - taken[i]));
      taken[i] += n;
      pass += n;
    }
    total += pass;
    return pass == 0;
  }));
  // The queue may pass its limit by one frame at most: a header and the largest wire payload.
  EXPECT_LE(p.edge->stats().sendQueued, s.edgeOptions.sendQueueLimit + kHeaderSize + kMaxWirePayload);
  // Bulk data filled the queue; a UDP room's datagrams still have room beside it, up to a bound.
  EXPECT_TRUE(p.edge->sendDatagram(flow, std::span("d", 1)));
  const std::string big = pattern(60 * 1024, 7);
  // Counts the accepted datagrams, so the loop below gives up at 1000 if the queue turns out to
  // have no bound.
  int accepted = 0;
  while (p.edge->sendDatagram(flow, std::span(big.data(), big.size()))) ASSERT_LT(++accepted, 1000);
  EXPECT_GT(accepted, 0);
  // Datagrams may go an eighth beyond the limit for bulk data, here 1 MiB plus 128 KiB, and again
  // one frame more.
  EXPECT_LE(p.edge->stats().sendQueued,
            s.edgeOptions.sendQueueLimit + s.edgeOptions.sendQueueLimit / 8 + kHeaderSize + kMaxWirePayload);
  EXPECT_LT(total, kStreams * chunk.size());  // the socket, not the credit, held the sender back

  // Once the path drains, the held-back streams hear they may go on and everything arrives.
  p.tap->pausedTowardTunnel = false;
  // A writable event is the only sign a real sender would get, so it must come before the test
  // tries to send again.
  ASSERT_TRUE(eventually([&] { return p.edgeLog.with([&] { return !p.edgeLog.writable.empty(); }); }));
  for (int i = 0; i < kStreams; ++i)
    ASSERT_TRUE(pushAll(*p.edge, ids[i], std::string_view(chunk).substr(taken[i])));
  ASSERT_TRUE(eventually([&] {
    return p.tunnelLog.with([&] {
      for (StreamId id : ids)
        if (p.tunnelLog.data[id].size() != chunk.size()) return false;
      return true;
    });
  }));
  for (StreamId id : ids) EXPECT_TRUE(p.tunnelLog.with([&] { return p.tunnelLog.data[id] == chunk; }));
}

TEST(MuxLink, EncryptedStreamsAndLinkFramesCarryNoPlaintext) {
  Pair::Setup s;
  s.tap = true;
  Pair p(s);
  ASSERT_TRUE(p.bothUp());
  const StreamId sealed = p.open(Transport::Tcp, true, false);
  const StreamId plain = p.open(Transport::Tcp, false, false);
  // Both texts repeat 200 times, which gives the search below many chances to find them on the
  // wire.
  std::string secret, open;
  for (int i = 0; i < 200; ++i) secret += "SECRET-PAYLOAD-", open += "PLAIN-PAYLOAD-";
  ASSERT_TRUE(pushAll(*p.edge, sealed, secret));
  ASSERT_TRUE(pushAll(*p.edge, plain, open));
  ASSERT_TRUE(p.edge->sendControl({{"room", "ROOM-NAME-MARKER"}}));
  ASSERT_TRUE(eventually([&] { return p.tunnelLog.with([&] { return p.tunnelLog.data[plain].size() == open.size() && !p.tunnelLog.controls.empty(); }); }));
  // The wait above covers only the plain stream and the control message; this relies on the sealed
  // data having been sent ahead of both.
  EXPECT_EQ(p.tunnelLog.with([&] { return p.tunnelLog.data[sealed]; }), secret);

  // Copied under the tap's lock because the pumps may still be appending, and joined so that one
  // search covers both directions.
  const std::string wire = [&] {
    std::lock_guard l(p.tap->m);
    return p.tap->towardTunnel + p.tap->towardEdge;
  }();
  EXPECT_NE(wire.find("PLAIN-PAYLOAD-"), std::string::npos);  // the tap does see plain streams
  EXPECT_EQ(wire.find("SECRET-PAYLOAD"), std::string::npos);
  EXPECT_EQ(wire.find("ROOM-NAME-MARKER"), std::string::npos);
  EXPECT_EQ(wire.find("203.0.113"), std::string::npos);
  const Key key = keyOf(0x5A);
  EXPECT_EQ(wire.find(std::string(key.begin(), key.begin() + 8)), std::string::npos);
  EXPECT_NE(wire.find("SN-7F3A"), std::string::npos);  // the device travels as a name
}

TEST(MuxLink, AnyTamperedFrameEndsTheLink) {
  // Toward the tunnel the Welcome (10 + 97 bytes) comes first, then the sealed Open (10 + 24 + 16).
  constexpr std::size_t kOpen = 107;
  struct Case {
    const char* name;
    // The Open covers bytes 107 to 156. Adding 5 hits the last byte of the stream id, 20 falls
    // inside the payload and 49 is the last tag byte. Byte 100 is byte 90 of the Welcome's
    // payload, inside its proof.
    std::size_t at;
  } cases[] = {{"type", kOpen}, {"flags", kOpen + 1}, {"stream id", kOpen + 5}, {"payload", kOpen + 20},
               {"tag", kOpen + 49}, {"welcome proof", 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair::Setup s;
    s.tap = true;
    s.flipTowardTunnelAt = c.at;
    Pair p(s);
    // A damaged Welcome keeps the link from coming up, so only the later offsets wait for that and
    // send an Open to be damaged.
    if (c.at >= kOpen) {
      ASSERT_TRUE(p.bothUp());
      // Called directly, because the Pair's helper would wait for an answer that cannot come.
      // Encryption is off for the stream, so the damage has to be caught by the sealing of the
      // Open itself.
      p.edge->open({1, Transport::Tcp, false, false, 0, asio::ip::make_address("1.2.3.4"), 1,
                    asio::ip::make_address("5.6.7.8"), 2, 0});
    }
    ASSERT_TRUE(eventually([&] { return p.tunnelLog.with([&] { return p.tunnelLog.closed.has_value(); }); }));
    ASSERT_TRUE(eventually([&] { return p.edgeLog.with([&] { return p.edgeLog.closed.has_value(); }); }));
    // The changed Open must not reach the callback, not even before the link closes.
    EXPECT_TRUE(p.tunnelLog.with([&] { return p.tunnelLog.opened.empty(); }));
    EXPECT_FALSE(p.tunnelLog.with([&] { return p.tunnelLog.closed->empty(); }));
  }
}

TEST(MuxLink, HandshakeRefusesWrongKeysAndUnknownDevicesAlike) {
  struct Case {
    const char* name;
    Key tunnelKey;
    std::string edgeKnows;
  } cases[] = {{"wrong key", keyOf(0x11), "SN-7F3A"}, {"unknown device", keyOf(0x5A), "SN-0000"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair::Setup s;
    s.tunnelKey = c.tunnelKey;
    s.edgeDevice = c.edgeKnows;
    Pair p(s);
    ASSERT_TRUE(eventually([&] { return p.tunnelLog.with([&] { return p.tunnelLog.closed.has_value(); }); }));
    ASSERT_TRUE(eventually([&] { return p.edgeLog.with([&] { return p.edgeLog.closed.has_value(); }); }));
    // Both cases give the same text, so the connecting side cannot tell a wrong key from a device
    // the edge does not know.
    EXPECT_EQ(p.tunnelLog.with([&] { return *p.tunnelLog.closed; }), "edge did not prove the device key");
    EXPECT_FALSE(p.tunnelLog.with([&] { return p.tunnelLog.up; }));
    EXPECT_FALSE(p.edgeLog.with([&] { return p.edgeLog.up; }));
  }
}

TEST(MuxLink, AnEdgeDropsPeersThatDoNotSpeakTheLink) {
  struct Case {
    const char* name;
    // Entries with zero bytes state their length, since a literal would end at the first one. The
    // HTTP case is judged by its first letter: G is byte 71, which is the type number in its
    // expected reason.
    std::string bytes;
    std::string reason;
  } cases[] = {
      {"silent", "", "handshake timed out"},
      {"half a header", std::string("\x01\x00\x00", 3), "handshake timed out"},
      {"unknown type", std::string("\x7F\x00\x00\x00\x00\x00\x00\x00\x00\x00", 10), "unknown frame type 127"},
      {"oversized hello", std::string("\x01\x00\x00\x00\x00\x00\x7F\xFF\xFF\xFF", 10), "frame longer than 65552 bytes"},
      {"data before auth", std::string("\x13\x00\x00\x00\x00\x01\x00\x00\x00\x01x", 11), "unexpected frame during handshake"},
      {"sealed hello", std::string("\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00", 10), "sealed frame during handshake"},
      {"malformed hello", std::string("\x01\x00\x00\x00\x00\x00\x00\x00\x00\x03\x01\x05x", 13), "malformed hello"},
      {"http", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "unknown frame type 71"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kx::net::IoPool pool{2};
    asio::ip::tcp::acceptor listener{pool.context(), {asio::ip::make_address(kAddress), 0}};
    asio::io_context io;
    asio::ip::tcp::socket raw(io);
    raw.connect(listener.local_endpoint());
    Recorder log;
    MuxLink::Options o;
    // A short limit keeps the two cases that wait for the timeout quick.
    o.handshakeLimit = 300ms;
    // Every name gets a key here, so a refusal must come from the framing and not from an unknown
    // device.
    auto link = MuxLink::accept(listener.accept(), [](std::string_view) { return std::optional<Key>(keyOf(1)); },
                                log.events(), o);
    log.link = link;
    link->start();
    if (!c.bytes.empty()) asio::write(raw, asio::buffer(c.bytes));
    // The peer is told why and then sees the end of the connection.
    std::string told;
    char buf[512];
    std::error_code ec;
    // Reads until the connection ends, which arrives as an error code. The text includes the frame
    // header, so the reason is searched for and not compared whole.
    for (;;) {
      const std::size_t n = raw.read_some(asio::buffer(buf), ec);
      if (ec) break;
      told.append(buf, n);
    }
    EXPECT_NE(told.find(c.reason), std::string::npos);
    raw.close();
    ASSERT_TRUE(eventually([&] { return log.with([&] { return log.closed.has_value(); }); }));
    EXPECT_EQ(log.with([&] { return *log.closed; }), c.reason);
    // Only the test's own pointer may be left. The log is destroyed before the pool, so a handler
    // still pending would write to a Recorder that no longer exists.
    EXPECT_TRUE(eventually([&] { return link.use_count() == 1; }));
  }
}

TEST(MuxLink, KeepAliveHoldsAQuietLinkAndClosesASilentPeer) {
  Pair::Setup s;
  s.tap = true;
  for (auto* o : {&s.edgeOptions, &s.tunnelOptions}) {
    // Twenty pings fit into one idle limit, so a few late ones on a busy machine do not close the
    // link.
    o->pingEvery = 100ms;
    o->idleLimit = 2s;
  }
  Pair p(s);
  ASSERT_TRUE(p.bothUp());
  // Quiet for longer than the idle limit: pings keep it up.
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(p.edge->isUp());
  EXPECT_TRUE(p.tunnel->isUp());
  // The path goes dead without a FIN (a NAT dropped the mapping): both ends notice on their own.
  p.tap->frozen = true;
  // The tap drops both directions, so neither end can tell the other that it is closing. Each has
  // to time out by itself, which is why the reasons below lack the "peer: " prefix.
  ASSERT_TRUE(eventually([&] { return p.edgeLog.with([&] { return p.edgeLog.closed.has_value(); }); }));
  ASSERT_TRUE(eventually([&] { return p.tunnelLog.with([&] { return p.tunnelLog.closed.has_value(); }); }));
  EXPECT_EQ(p.edgeLog.with([&] { return *p.edgeLog.closed; }), "peer silent for too long");
  EXPECT_EQ(p.tunnelLog.with([&] { return *p.tunnelLog.closed; }), "peer silent for too long");
}

TEST(MuxLink, AnIdleUdpFlowIsResetOnBothSides) {
  Pair::Setup s;
  // Only the edge gets the short limit; the tunnel can then lose the flow so soon only by being
  // told.
  s.edgeOptions.udpIdle = 300ms;
  Pair p(s);
  ASSERT_TRUE(p.bothUp());
  const StreamId flow = p.open(Transport::Udp, true, false);
  const StreamId stream = p.open(Transport::Tcp, true, false);
  EXPECT_TRUE(p.edge->sendDatagram(flow, std::span("hi", 2)));
  ASSERT_TRUE(eventually([&] { return p.edgeLog.with([&] { return p.edgeLog.resets.count(flow) == 1; }); }));
  ASSERT_TRUE(eventually([&] { return p.tunnelLog.with([&] { return p.tunnelLog.resets.count(flow) == 1; }); }));
  EXPECT_EQ(p.tunnelLog.with([&] { return p.tunnelLog.resets[flow]; }), "idle");
  // The id is dead after the reset, so the datagram is refused and does not revive the flow.
  EXPECT_FALSE(p.edge->sendDatagram(flow, std::span("hi", 2)));
  // TCP streams have no idle limit of their own.
  EXPECT_EQ(p.edgeLog.with([&] { return p.edgeLog.resets.count(stream); }), 0u);
  EXPECT_EQ(p.edge->send(stream, std::span("x", 1)), 1u);
}

TEST(MuxLink, StreamsBeyondTheLimitAreRefusedNotFatal) {
  Pair::Setup s;
  s.tunnelOptions.maxStreams = 2;
  Pair p(s);
  ASSERT_TRUE(p.bothUp());
  const StreamId a = p.open(Transport::Tcp, false, false);
  const StreamId b = p.open(Transport::Tcp, false, false);
  // The third open goes over the tunnel's limit of two. It still returns an id, because the
  // refusal arrives later as an answer for that stream alone.
  const StreamId c = p.open(Transport::Tcp, false, false);
  EXPECT_TRUE(p.edgeLog.with([&] { return p.edgeLog.openOk.count(a) && p.edgeLog.openOk.count(b); }));
  EXPECT_EQ(p.edgeLog.with([&] { return p.edgeLog.openFail[c]; }), "too many streams");
  p.edge->reset(a, "user left");
  // The tunnel must have seen the reset before the next open, as that is what frees a place under
  // the limit.
  ASSERT_TRUE(eventually([&] { return p.tunnelLog.with([&] { return p.tunnelLog.resets.count(a) == 1; }); }));
  const StreamId d = p.open(Transport::Tcp, false, false);
  EXPECT_TRUE(p.edgeLog.with([&] { return p.edgeLog.openOk.count(d) == 1; }));
  EXPECT_TRUE(p.edge->isUp());
}

namespace {

// A q7tunnel side written by hand, so that it can break the rules after a good handshake.
struct RawConnector {
  // Never run, as all reads and writes here block the test thread.
  asio::io_context io;
  asio::ip::tcp::socket s{io};
  // Empty until the handshake has produced keys, so nothing can be sealed or opened before that.
  std::unique_ptr<FrameCipher> sealer, opener;
  // Holds bytes read beyond the current frame, which the next call starts from.
  std::vector<unsigned char> in;

  // Type, flags and stream id go out exactly as given, which is how a test forms frames the edge
  // must reject. Sealing adds its flag and counts the tag in the length.
  void sendFrame(FrameType t, std::uint8_t flags, StreamId id, std::string payload, bool seal) {
    std::string out(kHeaderSize, '\0');
    const FrameHeader h{t, static_cast<std::uint8_t>(flags | (seal ? flag::kSealed : 0)), id,
                        static_cast<std::uint32_t>(payload.size() + (seal ? kTagSize : 0))};
    // The header must be complete before sealing, because the tag covers its bytes and a later
    // change would keep the frame from opening.
    writeHeader(h, reinterpret_cast<unsigned char*>(out.data()));
    if (seal) {
      // Makes room for the tag behind the plaintext. The pointer is taken only afterwards, since
      // growing the string can move its memory.
      payload.resize(payload.size() + kTagSize);
      const std::size_t n = payload.size() - kTagSize;
      auto* p = reinterpret_cast<unsigned char*>(payload.data());
      ASSERT_TRUE(sealer->apply(reinterpret_cast<unsigned char*>(out.data()), kHeaderSize, p, n, p + n));
    }
    out += payload;
    // The error is ignored on purpose: the edge may already have closed while the rest of a burst
    // is still being sent.
    std::error_code ec;
    asio::write(s, asio::buffer(out), ec);
  }

  // Gives the next whole frame with its payload opened and the tag removed. An empty result means
  // the connection ended, the header was bad or the seal did not open.
  std::optional<std::pair<FrameHeader, std::string>> readFrame() {
    for (;;) {
      auto r = FrameReader::next(in);
      if (r.status == FrameReader::Status::Bad) return std::nullopt;
      if (r.status == FrameReader::Status::Frame) {
        std::size_t n = r.payload.size();
        if (r.header.flags & flag::kSealed) {
          n -= kTagSize;
          // The header is read from the input buffer as it arrived, so the frame may be erased
          // only after this.
          if (!opener->apply(in.data(), kHeaderSize, r.payload.data(), n, r.payload.data() + n)) return std::nullopt;
        }
        std::pair<FrameHeader, std::string> f{r.header, std::string(r.payload.begin(), r.payload.begin() + n)};
        // Removes just this frame, and only once its payload has been copied out.
        in.erase(in.begin(), in.begin() + r.used);
        return f;
      }
      unsigned char buf[4096];
      std::error_code ec;
      const std::size_t got = s.read_some(asio::buffer(buf), ec);
      if (ec) return std::nullopt;
      in.insert(in.end(), buf, buf + got);
    }
  }

  bool handshake(const std::string& device, const Key& key) {
    ConnectorHandshake hs(device, key);
    sendFrame(FrameType::Hello, 0, 0, hs.hello(), false);
    auto welcome = readFrame();
    if (!welcome || welcome->first.type != FrameType::Welcome) return false;
    std::string error;
    auto auth = hs.welcome({reinterpret_cast<const unsigned char*>(welcome->second.data()), welcome->second.size()}, error);
    if (!auth) return false;
    sendFrame(FrameType::Auth, 0, 0, *auth, false);
    // Created after Auth has gone out unsealed, so both counters begin with the first frame that
    // follows the handshake.
    sealer = std::make_unique<FrameCipher>(hs.keys().send, FrameCipher::Direction::Seal);
    opener = std::make_unique<FrameCipher>(hs.keys().receive, FrameCipher::Direction::Open);
    return true;
  }
};

// Builds the four-byte payload that the Window and OpenOk frames in the test below carry.
std::string u32(std::uint32_t v) {
  std::string s(4, '\0');
  putU32(reinterpret_cast<unsigned char*>(s.data()), v);
  return s;
}

}  // namespace

TEST(MuxLink, AnAuthenticatedPeerThatBreaksTheRulesIsDropped) {
  struct Bad {
    FrameType type;
    std::uint8_t flags;
    bool seal;
    // The real id is known only once the edge has opened its stream, so the table uses -1 and the
    // sending loop fills it in.
    int stream;  // -1: the stream the edge opened
    std::string payload;
  };
  struct Case {
    const char* name;
    std::vector<Bad> frames;
    std::string reason;
  };
  // Enough 60,000-byte frames to pass the window the edge opened the stream with.
  const std::vector<Bad> pastWindow(MuxLink::Options{}.window / 60000 + 1,
                                    Bad{FrameType::Data, 0, true, -1, std::string(60000, 'd')});
  // The edge uses even stream ids and its peer odd ones. An Open on 4 is thus refused for its id,
  // while one on 1 gets past that check and fails on its payload. An expected reason names the
  // rule that must catch the frame, so a link that closes for another cause fails the case.
  const Case cases[] = {
      {"data beyond the window", pastWindow, "window exceeded"},
      {"unsealed data on an encrypted stream", {{FrameType::Data, 0, false, -1, "plain"}},
       "sealing does not match the stream"},
      {"datagram on a TCP stream", {{FrameType::Datagram, 0, true, -1, "x"}}, "datagram on a TCP stream"},
      {"stream never opened", {{FrameType::Window, 0, true, 1001, u32(1)}}, "frame for a stream never opened"},
      {"window overflow", {{FrameType::Window, 0, true, -1, u32(0x7FFFFFFF)}}, "window overflow"},
      {"zero window", {{FrameType::Window, 0, true, -1, u32(0)}}, "window overflow"},
      {"open with the edge's parity", {{FrameType::Open, 0, true, 4, "x"}}, "bad stream id"},
      {"malformed open", {{FrameType::Open, 0, true, 1, "x"}}, "malformed open"},
      {"control not an object", {{FrameType::Control, 0, true, 0, "[1,2]"}}, "malformed control message"},
      {"control nested deep", {{FrameType::Control, 0, true, 0, std::string(40, '[') + std::string(40, ']')}},
       "oversized control message"},
      {"unsealed ping", {{FrameType::Ping, 0, false, 0, ""}}, "unsealed link frame"},
      {"oversized ping", {{FrameType::Ping, 0, true, 0, "123456789"}}, "oversized ping"},
      {"undecodable compressed data", {{FrameType::Data, flag::kCompressed, true, -1, "not zstd"}},
       "undecodable compressed frame"},
      {"handshake again", {{FrameType::Hello, 0, false, 0, "x"}}, "unsealed link frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kx::net::IoPool pool{2};
    asio::ip::tcp::acceptor listener{pool.context(), {asio::ip::make_address(kAddress), 0}};
    RawConnector raw;
    raw.s.connect(listener.local_endpoint());
    Recorder log;
    auto link = MuxLink::accept(listener.accept(), [](std::string_view) { return std::optional<Key>(keyOf(9)); },
                                log.events());
    log.link = link;
    link->start();
    ASSERT_TRUE(raw.handshake("SN-RAW", keyOf(9)));
    ASSERT_TRUE(eventually([&] { return log.with([&] { return log.up; }); }));
    // Both options are on, so unsealed data contradicts the stream and a compressed frame gets as
    // far as the decoder.
    const StreamId id = link->open({1, Transport::Tcp, true, true, 0, asio::ip::make_address("1.2.3.4"), 1,
                                    asio::ip::make_address("5.6.7.8"), 2, 0});
    log.with([&] { log.hold.insert(id); });  // no credit comes back: the window stays as opened
    // The Open has to be read even though its content is not used: the opener counts frames, and
    // skipping one would make every later frame unreadable.
    auto open = raw.readFrame();
    ASSERT_TRUE(open);
    ASSERT_EQ(open->first.type, FrameType::Open);
    // Gives the edge 262144 bytes of credit, so the overflow case then adds 2147483647 to a value
    // that is not zero.
    raw.sendFrame(FrameType::OpenOk, 0, id, u32(256 * 1024), true);
    for (const auto& f : c.frames)
      raw.sendFrame(f.type, f.flags, f.stream < 0 ? id : static_cast<StreamId>(f.stream), f.payload, f.seal);
    // The edge says why (sealed) and ends its side; closing ours lets it finish at once.
    std::optional<std::string> told;
    // Reads to the end of the connection, since other frames may come before the Close and must be
    // opened in order.
    while (auto f = raw.readFrame())
      if (f->first.type == FrameType::Close) told = f->second;
    // An edge that hung up without a Close leaves this empty, which does not equal any reason.
    EXPECT_EQ(told, c.reason);
    raw.s.close();
    ASSERT_TRUE(eventually([&] { return log.with([&] { return log.closed.has_value(); }); }));
    EXPECT_EQ(log.with([&] { return *log.closed; }), c.reason);
    // As above, the log goes before the pool, so no handler may still hold the link when this pass
    // ends.
    EXPECT_TRUE(eventually([&] { return link.use_count() == 1; }));
  }
}
