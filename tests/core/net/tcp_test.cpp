/*
 * Runs TCP clients, servers and agents against one another and against plain sockets on loopback
 * addresses, checking delivery, limits, closing and restart. Callbacks arrive off the test thread
 * and write into a Log or atomics, while the test thread polls with eventually() until the
 * expected state shows. Listening on port 0 lets the system choose a free port, which the test
 * reads back with port(). The usual order is to set events and limits, start, wait for the
 * connection, exchange data, then stop. A check made right after a call, without waiting, pins
 * down what that call guarantees on return.
 */
#include "core/net/resolver.h"
#include "core/net/tcp_agent.h"
#include "core/net/tcp_client.h"
#include "core/net/tcp_server.h"

#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace kx::net;
using namespace std::chrono_literals;

namespace {

// A safety net against hangs, not a speed expectation.
template <class Pred>
bool eventually(Pred p, std::chrono::milliseconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!p()) {
    // The predicate is tried before the clock is looked at, so a condition that already holds
    // succeeds whatever the limit.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The bytes repeat after 2048 positions (131 is odd, and 8 * 256 = 2048), so lost, doubled or
// swapped pieces of other lengths show up in a comparison. pattern(3, 0) is 0, 16, 32.
std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) >> 3);
  return s;
}

// Everything a multi-connection object reported, safe to read from the test thread.
struct Log {
  // Guards the four containers below, which callbacks of several connections may fill at the same
  // time.
  std::mutex m;
  std::vector<ConnId> connected;
  std::map<ConnId, std::string> data;  // raw: concatenated chunks; pack: concatenated bodies
  std::map<ConnId, std::vector<std::string>> bodies;
  std::vector<std::tuple<ConnId, SocketOp, int>> closed;

  // The returned callbacks point at this Log, so it has to stay alive for as long as they can
  // still be called.
  TcpEvents events(std::function<void(ConnId, std::string_view)> also = {}) {
    TcpEvents ev;
    ev.onConnect = [this](ConnId id) {
      std::lock_guard l(m);
      connected.push_back(id);
    };
    ev.onReceive = [this, also](ConnId id, std::string_view d) {
      {
        std::lock_guard l(m);
        data[id].append(d);
        bodies[id].emplace_back(d);
      }
      // Runs after the lock is released, so the hook may call into a server or take this mutex
      // itself. The data is already recorded by then.
      if (also) also(id, d);
    };
    ev.onClose = [this](ConnId id, SocketOp op, int err) {
      std::lock_guard l(m);
      closed.emplace_back(id, op, err);
    };
    return ev;
  }
  template <class F>
  auto with(F f) {
    // The mutex is not recursive: f must not call closedCount(), connectedCount() or with() on the
    // same Log. The plain auto return type hands back a copy, which stays valid after the unlock.
    std::lock_guard l(m);
    return f();
  }
  std::size_t closedCount() { return with([&] { return closed.size(); }); }
  std::size_t connectedCount() { return with([&] { return connected.size(); }); }
};

// A pack server that echoes every body back.
struct EchoPackServer {
  // Declared before the server so that it is destroyed after it; the server's callbacks write
  // here.
  Log log;
  TcpPackServer server;
  explicit EchoPackServer(IoPool& pool, const std::string& ip, std::size_t readBuffer = 0) : server(pool) {
    // Zero means that the server keeps its own default size.
    if (readBuffer != 0) server.setReadBufferSize(readBuffer);
    server.setEvents(log.events([this](ConnId id, std::string_view d) { server.send(id, d); }));
    std::error_code ec;
    // A constructor cannot use ASSERT_*, which returns from the function, so a failed listen is
    // recorded and the test goes on to fail at its connect.
    if (!server.start(ip, 0, &ec)) ADD_FAILURE() << "listen on " << ip << ": " << ec.message();
  }
};

// A plain blocking socket for poking at servers from outside.
struct RawPeer {
  // Must precede the socket, which is built on it. It is never run, as the calls made on this
  // socket are synchronous.
  asio::io_context io;
  asio::ip::tcp::socket s{io};
  RawPeer(const std::string& ip, std::uint16_t port) {
    s.connect({asio::ip::make_address_v4(ip), port});
  }
  // Reads until EOF or error; what arrived before.
  std::string readToEnd(std::error_code& ec) {
    // The loop ends through ec alone: eof after an orderly close, another code such as
    // connection_reset otherwise. The caller therefore always finds ec set.
    std::string all;
    char buf[4096];
    for (;;) {
      const std::size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec) return all;
      all.append(buf, n);
    }
  }
};

class Tcp : public ::testing::Test {
protected:
  // A fixture member, so it outlives the servers and clients that the test bodies create on it.
  IoPool pool{3};
};

TEST_F(Tcp, PackClientServerEchoUpToTheMaximumBody) {
  // A small read buffer makes the server assemble the large bodies from many reads.
  for (std::size_t readBuffer : {std::size_t{0}, std::size_t{4096}}) {
    SCOPED_TRACE(readBuffer);
    EchoPackServer echo(pool, "127.0.0.11", readBuffer);
    TcpPackClient client(pool);
    client.setKeepAlive(0, 0);
    std::mutex m;
    std::vector<std::string> got;
    std::atomic<int> connects{0};
    client.setEvents({[&] { ++connects; },
                      [&](std::string_view b) {
                        std::lock_guard l(m);
                        got.emplace_back(b);
                      },
                      {}});
    EXPECT_EQ(client.state(), TcpPackClient::Stopped);
    ASSERT_TRUE(client.start("127.0.0.11", echo.server.port(), "127.0.0.11"));
    ASSERT_TRUE(eventually([&] { return client.state() == TcpPackClient::Started; }));
    // Checked without waiting: onConnect must have run by the time the state reads Started.
    EXPECT_EQ(connects, 1);
    EXPECT_EQ(client.remoteHost(), (Endpoint{"127.0.0.11", echo.server.port()}));
    EXPECT_EQ(client.localAddress()->ip, "127.0.0.11");

    // The sizes cover both ends of the range: 4 * 1024 * 1024 - 1 is 0x3FFFFF, the largest length
    // that 22 bits hold. With the 4096-byte buffer even the 70000-byte body needs 18 reads at the
    // least. The short last body shows that framing is still in step after the large ones.
    const std::vector<std::string> sent = {pattern(1, 1), pattern(70000, 2), pattern(4 * 1024 * 1024 - 1, 3),
                                           pattern(3, 4)};
    for (const auto& b : sent) ASSERT_TRUE(client.send(b));
    ASSERT_TRUE(eventually([&] {
      std::lock_guard l(m);
      return got.size() == sent.size();
    }));
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(got == sent);
    EXPECT_EQ(echo.server.connectionCount(), 1u);
    // There is a single connection, so the first map entry holds what the server received, before
    // any echo.
    EXPECT_TRUE(echo.log.with([&] { return echo.log.bodies.begin()->second; }) == sent);
  }
}

TEST_F(Tcp, ClientResolvesAHostName) {
  EchoPackServer echo(pool, "127.0.0.1");
  TcpPackClient client(pool);
  std::atomic<int> received{0};
  client.setEvents({{}, [&](std::string_view) { ++received; }, {}});
  ASSERT_TRUE(client.start("localhost", echo.server.port()));
  ASSERT_TRUE(eventually([&] { return client.isConnected(); }));
  // The host is reported as it was given to start, not as the address it resolved to.
  EXPECT_EQ(client.remoteHost(), (Endpoint{"localhost", echo.server.port()}));
  ASSERT_TRUE(client.send("hi"));
  ASSERT_TRUE(eventually([&] { return received == 1; }));
}

TEST_F(Tcp, InvalidSendsFailLocallyAndKeepTheConnection) {
  EchoPackServer echo(pool, "127.0.0.12");
  TcpPackClient client(pool);
  std::atomic<int> received{0}, closes{0};
  client.setEvents({{}, [&](std::string_view) { ++received; }, [&](SocketOp, int) { ++closes; }});
  ASSERT_TRUE(client.setMaxPackSize(1000));
  // 0x400000 is one more than the 22-bit length field can hold. The refused call leaves the limit
  // of 1000 in force, as the 1001-byte send below shows.
  EXPECT_FALSE(client.setMaxPackSize(0x400000));
  EXPECT_FALSE(client.send("early"));  // not started
  ASSERT_TRUE(client.start("127.0.0.12", echo.server.port()));
  ASSERT_TRUE(eventually([&] { return client.isConnected(); }));
  EXPECT_FALSE(client.send(""));
  EXPECT_FALSE(client.send(std::string(1001, 'x')));
  EXPECT_TRUE(client.send(std::string(1000, 'x')));
  // One echo for four attempted sends while connected or before: the three refused ones put
  // nothing on the wire.
  ASSERT_TRUE(eventually([&] { return received == 1; }));
  EXPECT_TRUE(client.isConnected());
  EXPECT_EQ(closes, 0);
}

TEST_F(Tcp, ServerClosesOnABrokenPackHeader) {
  struct Case {
    const char* name;
    std::uint32_t header;
  };
  const Case cases[] = {
      {"zero length", 0},
      {"above the maximum", 1001},
      {"wrong flag", 5u | 0x154u << 22},
  };
  Log log;
  TcpPackServer server(pool);
  server.setEvents(log.events());
  // The limit and the flag are set before start, and the good pack below is encoded with the same
  // two values.
  ASSERT_TRUE(server.setMaxPackSize(1000));
  ASSERT_TRUE(server.setPackHeaderFlag(0x155));
  ASSERT_TRUE(server.start("127.0.0.13", 0));
  for (const auto& c : cases) {
    RawPeer peer("127.0.0.13", server.port());
    const std::string good = encodePack("ok", {1000, 0x155});
    const char h[4] = {char(c.header), char(c.header >> 8), char(c.header >> 16), char(c.header >> 24)};
    // One write carries a valid pack, the broken header and five more bytes, so the server may get
    // them in a single read. It still has to deliver "ok" before it closes.
    asio::write(peer.s, asio::buffer(good + std::string(h, 4) + "12345"));
    std::error_code ec;
    EXPECT_EQ(peer.readToEnd(ec), "") << c.name;
    // Either ending is accepted, because closing a socket that still has unread input can make the
    // kernel send a reset in place of an orderly end.
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << c.name << ": " << ec.message();
  }
  ASSERT_TRUE(eventually([&] { return log.closedCount() == std::size(cases); }));
  for (const auto& [id, op, err] : log.closed) {
    // The broken header is found while reading, so the close is reported as a Receive operation
    // with the library's own error code.
    EXPECT_EQ(op, SocketOp::Receive);
    EXPECT_EQ(err, kBadPackError);
    EXPECT_EQ(log.bodies[id], std::vector<std::string>{"ok"});
  }
  // Waited for separately, since the connection may still be counted for a moment after onClose
  // has been recorded.
  EXPECT_TRUE(eventually([&] { return server.connectionCount() == 0; }));
}

TEST_F(Tcp, ClientStopsAndStartsAgainOnTheSameObject) {
  EchoPackServer echo(pool, "127.0.0.14");
  TcpPackClient client(pool);
  std::atomic<int> connects{0}, closes{0}, received{0};
  client.setEvents({[&] { ++connects; }, [&](std::string_view) { ++received; }, [&](SocketOp, int) { ++closes; }});
  // The counters are not reset between rounds, so each round must add exactly one echo and one
  // close: after round 2 both stand at 2.
  for (int round = 1; round <= 3; ++round) {
    ASSERT_TRUE(client.start("127.0.0.14", echo.server.port()));
    EXPECT_FALSE(client.start("127.0.0.14", echo.server.port()));  // only from stopped
    ASSERT_TRUE(eventually([&] { return client.isConnected(); }));
    ASSERT_TRUE(client.send("ping"));
    ASSERT_TRUE(eventually([&] { return received == round; }));
    client.stop();
    EXPECT_EQ(client.state(), TcpPackClient::Stopped);
    EXPECT_EQ(closes, round);  // onClose has run when stop returns
    EXPECT_FALSE(client.send("late"));
  }
  EXPECT_EQ(connects, 3);
  // The server learns of the client's stop through the network, so its side needs a wait where the
  // client's own counter did not.
  ASSERT_TRUE(eventually([&] { return echo.log.closedCount() == 3; }));
}

// A last request sent right before the stop arrives whole, whether the stop waits (an
// application thread) or not (a callback).
TEST_F(Tcp, StopAfterSendDeliversWhatWasQueued) {
  const std::string last = pattern(1024 * 1024, 6);
  for (bool fromCallback : {false, true}) {
    SCOPED_TRACE(fromCallback);
    Log log;
    TcpPackServer server(pool);
    TcpEvents ev = log.events();
    // Replaces the log's handler, so log.connected stays empty here. The "go" pack gives the
    // client a callback to stop from.
    ev.onConnect = [&](ConnId id) { server.send(id, "go"); };
    server.setEvents(ev);
    ASSERT_TRUE(server.start("127.0.0.24", 0));
    TcpPackClient client(pool);
    std::atomic<int> closes{0};
    std::atomic<bool> stopReturned{false};
    client.setEvents({{}, [&](std::string_view) {
                        // In the first pass "go" is ignored and the test thread does the stopping.
                        // In the second the flag keeps a further callback from sending and
                        // stopping again.
                        if (!fromCallback || stopReturned) return;
                        client.send(last);
                        client.stopAfterSend(10s);
                        // Set after the call returns, so the test thread can tell that
                        // stopAfterSend came back inside the callback.
                        stopReturned = true;
                      },
                      [&](SocketOp, int) { ++closes; }});
    ASSERT_TRUE(client.start("127.0.0.24", server.port()));
    if (fromCallback) {  // the stop follows the server's first pack
      ASSERT_TRUE(eventually([&] { return stopReturned.load(); }));
      // From a callback the stop cannot wait for its own end, so Stopped is reached some time
      // later and has to be polled for.
      ASSERT_TRUE(eventually([&] { return client.state() == TcpPackClient::Stopped; }));
      EXPECT_EQ(closes, 0);  // no callback after a stop, even a graceful one
    } else {
      ASSERT_TRUE(eventually([&] { return client.isConnected(); }));
      ASSERT_TRUE(client.send(last));
      client.stopAfterSend(10s);
      // On an application thread the call returns with the sending finished, the state changed and
      // onClose already delivered.
      EXPECT_EQ(client.state(), TcpPackClient::Stopped);
      EXPECT_EQ(closes, 1);
    }
    EXPECT_EQ(client.pendingBytes(), 0u);
    ASSERT_TRUE(eventually([&] { return log.closedCount() == 1; }));
    // Copied under the lock, with a guard for the empty map, whose begin() must not be
    // dereferenced.
    const std::string got = log.with([&] { return log.data.empty() ? std::string() : log.data.begin()->second; });
    EXPECT_TRUE(got == last) << got.size() << " of " << last.size() << " bytes";
    EXPECT_EQ(std::get<2>(log.closed[0]), 0);  // an orderly end, not a reset
  }
}

// A peer that never reads must not hold a graceful stop beyond its limit.
TEST_F(Tcp, StopAfterSendGivesUpAtItsLimit) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.25"), 0});
  acceptor.set_option(asio::socket_base::receive_buffer_size(4096));  // inherited: a tiny window
  TcpPackClient client(pool);
  std::atomic<int> closes{0};
  client.setEvents({{}, {}, [&](SocketOp, int) { ++closes; }});
  ASSERT_TRUE(client.start("127.0.0.25", acceptor.local_endpoint().port()));
  // Accepted but never read from. The socket has to stay in scope, because closing it would end
  // the connection before the limit is tested.
  asio::ip::tcp::socket silent = acceptor.accept();
  ASSERT_TRUE(eventually([&] { return client.isConnected(); }));
  EXPECT_EQ(client.pendingBytes(), 0u);
  // Far more than the socket buffers of both ends can hold, within the send queue's bound.
  const std::string body = pattern(kMaxPackBody, 7);
  // With the 4-byte headers this queues at most 3 * 4194307 = 12582921 bytes. Send returns at once
  // and leaves the rest pending.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.send(body));
  EXPECT_GT(client.pendingBytes(), 0u);
  EXPECT_LE(client.pendingBytes(), 3 * (body.size() + kPackHeaderSize));
  client.stopAfterSend(200ms);
  EXPECT_EQ(client.state(), TcpPackClient::Stopped);
  EXPECT_EQ(closes, 1);
  // What could not be sent within the limit is dropped, not kept for a later start.
  EXPECT_EQ(client.pendingBytes(), 0u);
}

TEST_F(Tcp, FailedConnectEndsInStoppedWithTheConnectOperation) {
  // Bound once to obtain a port number and then released, so that nothing listens there and the
  // connect is refused.
  std::uint16_t unused;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address_v4("127.0.0.15"), 0});
    unused = a.local_endpoint().port();
  }
  TcpPackClient client(pool);
  std::mutex m;
  std::vector<std::pair<SocketOp, int>> closes;
  client.setEvents({{}, {}, [&](SocketOp op, int err) {
                      std::lock_guard l(m);
                      closes.emplace_back(op, err);
                    }});
  // Start succeeds although the connect will fail: the outcome comes later through onClose.
  ASSERT_TRUE(client.start("127.0.0.15", unused));
  ASSERT_TRUE(eventually([&] { return client.state() == TcpPackClient::Stopped; }));
  std::lock_guard l(m);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].first, SocketOp::Connect);
  EXPECT_EQ(closes[0].second, ECONNREFUSED);
  // A bad local address, in contrast, is found before any connecting begins, so start itself
  // returns false and the client stays stopped.
  EXPECT_FALSE(client.start("127.0.0.15", unused, "not an address"));
  EXPECT_EQ(client.state(), TcpPackClient::Stopped);
}

TEST_F(Tcp, ClientMayStopItselfFromACallback) {
  EchoPackServer echo(pool, "127.0.0.16");
  TcpPackClient client(pool);
  std::atomic<int> received{0};
  client.setEvents({{}, [&](std::string_view) {
                      ++received;
                      // Stop is called on the thread that is delivering the callback, so waiting
                      // for that callback to finish would deadlock.
                      client.stop();
                    },
                    {}});
  ASSERT_TRUE(client.start("127.0.0.16", echo.server.port()));
  ASSERT_TRUE(eventually([&] { return client.isConnected(); }));
  // The results are ignored on purpose: the first echo may stop the client midway, after which the
  // remaining sends are refused.
  for (int i = 0; i < 100; ++i) client.send("x");
  ASSERT_TRUE(eventually([&] { return client.state() == TcpPackClient::Stopped; }));
  EXPECT_GE(received, 1);
  // A stop from inside a callback must leave the object as reusable as a stop from outside.
  ASSERT_TRUE(client.start("127.0.0.16", echo.server.port()));
  ASSERT_TRUE(eventually([&] { return client.isConnected(); }));
}

TEST_F(Tcp, AgentIdsAreUniqueAndMarksStayWithTheirConnection) {
  EchoPackServer echo(pool, "127.0.0.17");
  Log log;
  TcpPackAgent agent(pool);
  agent.setEvents(log.events());
  // Zero is the failure value of connect, which is why no real connection may have it as its ID.
  EXPECT_EQ(agent.connect("127.0.0.17", echo.server.port()), 0u);  // not started
  ASSERT_TRUE(agent.start("127.0.0.17"));
  std::map<ConnId, std::intptr_t> marks;
  for (int i = 0; i < 24; ++i) {
    // The empty local address falls back to the one given to start, and port 0 lets the system
    // choose. The last argument is the mark that extra() returns.
    const ConnId id = agent.connect("127.0.0.17", echo.server.port(), {}, 0, 100 + i);
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(marks.emplace(id, 100 + i).second) << "duplicate id " << id;
  }
  ASSERT_TRUE(eventually([&] { return log.connectedCount() == marks.size(); }));
  for (auto& [id, mark] : marks) {
    EXPECT_EQ(agent.extra(id), mark);
    EXPECT_TRUE(agent.isConnected(id));
    EXPECT_EQ(agent.localAddress(id)->ip, "127.0.0.17");
    ASSERT_TRUE(agent.send(id, "mark " + std::to_string(mark)));
  }
  const ConnId first = marks.begin()->first;
  ASSERT_TRUE(agent.setExtra(first, 22));
  // Changing the mark does not touch the text already sent, which for this connection is still
  // "mark 100".
  EXPECT_EQ(agent.extra(first), 22);
  // Each echo proves that the server has seen its connection too, so the server's IDs can be
  // compared below without another wait.
  ASSERT_TRUE(eventually([&] { return log.with([&] { return log.data.size(); }) == marks.size(); }));
  for (auto& [id, mark] : marks) {
    EXPECT_EQ(log.with([&] { return log.data[id]; }), "mark " + std::to_string(mark));
  }
  // Server IDs are unique too, and an ID is free again only once its connection is gone.
  const auto serverIds = echo.log.with([&] { return std::set<ConnId>(echo.log.connected.begin(), echo.log.connected.end()); });
  EXPECT_EQ(serverIds.size(), marks.size());
  EXPECT_EQ(serverIds.count(0), 0u);
  agent.disconnect(first, true);
  ASSERT_TRUE(eventually([&] { return log.closedCount() == 1; }));
  // A connection that is gone has no mark at all, which nullopt keeps apart from a mark of 0.
  EXPECT_FALSE(agent.extra(first).has_value());
  EXPECT_FALSE(agent.isConnected(first));
  const ConnId next = agent.connect("127.0.0.17", echo.server.port(), {}, 0, 7);
  // The freed ID may come back, but one belonging to the 23 remaining connections may not.
  EXPECT_TRUE(next == first || marks.count(next) == 0) << next;
  // If the ID is reused, it must carry the new mark and not the 22 left by its predecessor. The
  // mark is readable at once, before the connect completes.
  EXPECT_EQ(agent.extra(next), 7);
}

TEST_F(Tcp, AgentRebindsAPortAtOnceAfterAGracefulDisconnect) {
  for (ReusePolicy policy : {ReusePolicy::Address, ReusePolicy::AddressAndPort}) {
    EchoPackServer edge(pool, "127.0.0.18"), peer(pool, "127.0.0.19");
    Log log;
    TcpPackAgent agent(pool);
    agent.setReusePolicy(policy);
    agent.setKeepAlive(0, 0);
    agent.setEvents(log.events());
    // The agent is tied to no single address, so each connect below names its own local one.
    ASSERT_TRUE(agent.start("0.0.0.0"));
    const ConnId toEdge = agent.connect("127.0.0.18", edge.server.port(), "127.0.0.20", 0, 1);
    ASSERT_TRUE(eventually([&] { return agent.isConnected(toEdge); }));
    const Endpoint local = *agent.localAddress(toEdge);
    EXPECT_EQ(local.ip, "127.0.0.20");
    ASSERT_TRUE(agent.send(toEdge, "last words"));
    ASSERT_TRUE(agent.disconnect(toEdge));
    // The connection counts as gone as soon as disconnect returns, even though its queued bytes
    // may still be on their way out.
    EXPECT_FALSE(agent.isConnected(toEdge));
    std::error_code ec;
    // Takes the same local address and port while the old connection may still be closing. The
    // remote end differs, so TCP can tell the two apart, but the bind works only with a reuse
    // option set.
    const ConnId direct = agent.connect("127.0.0.19", peer.server.port(), local.ip, local.port, 11, &ec);
    ASSERT_NE(direct, 0u) << ec.message();
    ASSERT_TRUE(eventually([&] { return agent.isConnected(direct); }));
    EXPECT_EQ(agent.localAddress(direct), local);
    ASSERT_TRUE(eventually([&] { return log.closedCount() == 1; }));
    EXPECT_EQ(std::get<0>(log.closed[0]), toEdge);
    // Error 0 marks an end the application asked for.
    EXPECT_EQ(std::get<2>(log.closed[0]), 0);
    // Queued data went out before the FIN.
    ASSERT_TRUE(eventually([&] { return edge.log.closedCount() == 1; }));
    EXPECT_EQ(edge.log.with([&] { return edge.log.data.begin()->second; }), "last words");
  }
}

TEST_F(Tcp, RawServerCountsAndDisconnectsConnections) {
  Log log;
  TcpServer server(pool);
  server.setReadBufferSize(1024);
  server.setEvents(log.events([&](ConnId id, std::string_view d) { server.send(id, d); }));
  ASSERT_TRUE(server.start("127.0.0.21", 0));
  // A second start on a running server is refused and leaves the first listener working, as the
  // connections below show.
  EXPECT_FALSE(server.start("127.0.0.21", 0));
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < 3; ++i) peers.push_back(std::make_unique<RawPeer>("127.0.0.21", server.port()));
  ASSERT_TRUE(eventually([&] { return server.connectionCount() == 3; }));
  // The connection count and the log are separate records, so both are awaited before IDs are
  // taken from the log.
  ASSERT_TRUE(eventually([&] { return log.connectedCount() == 3; }));

  const std::string payload = pattern(5000, 9);  // several reads of at most 1024 bytes
  asio::write(peers[1]->s, asio::buffer(payload));
  std::string back(payload.size(), '\0');
  // Blocks until exactly 5000 bytes are back, however the server split them into at least five
  // echoes.
  asio::read(peers[1]->s, asio::buffer(back));
  EXPECT_EQ(back, payload);

  // IDs are handed out in accept order, so the smallest is peers[0].
  const ConnId victim = log.with([&] { return *std::min_element(log.connected.begin(), log.connected.end()); });
  EXPECT_TRUE(server.isConnected(victim));
  ASSERT_TRUE(server.disconnect(victim));
  EXPECT_FALSE(server.isConnected(victim));
  // It sees an orderly end.
  std::error_code ec;
  peers[0]->readToEnd(ec);
  EXPECT_EQ(ec, asio::error::eof);
  peers[0]->s.close();
  ASSERT_TRUE(eventually([&] { return server.connectionCount() == 2; }));
  // An ID whose connection is gone is refused, so disconnecting twice does no harm.
  EXPECT_FALSE(server.disconnect(victim));

  peers[2]->s.close();  // a peer leaving is counted too
  ASSERT_TRUE(eventually([&] { return server.connectionCount() == 1; }));
  server.stop();
  EXPECT_EQ(server.connectionCount(), 0u);
  // One close each for the disconnect, the peer that left and the stop. Checked without waiting,
  // so stop must have delivered the last one before returning.
  EXPECT_EQ(log.closedCount(), 3u);
  EXPECT_EQ(server.port(), 0);
}

TEST_F(Tcp, ServerCanBeStartedAgainOnItsPort) {
  TcpServer server(pool);
  ASSERT_TRUE(server.start("127.0.0.22", 0));
  const auto port = server.port();
  // Kept open across the stop, so the server's side closes first and its port still has a
  // connection winding down when it is bound again.
  RawPeer peer("127.0.0.22", port);
  ASSERT_TRUE(eventually([&] { return server.connectionCount() == 1; }));
  server.stop();
  ASSERT_TRUE(server.start("127.0.0.22", port));
  TcpServer other(pool);
  std::error_code ec;
  // Whatever lets the restart succeed must not allow two live listeners on one port.
  EXPECT_FALSE(other.start("127.0.0.22", port, &ec));
  EXPECT_TRUE(ec);
}

// A peer that connects and then never reads: its receive window is tiny, so everything sent to it
// piles up on our side unless the send queue is bounded.
struct StalledPeer {
  asio::io_context io;
  asio::ip::tcp::socket s{io};
  StalledPeer(const std::string& ip, std::uint16_t port, const std::string& from = {}) {
    s.open(asio::ip::tcp::v4());
    // Set before connecting, because the window offered to the other side is negotiated during the
    // handshake.
    s.set_option(asio::socket_base::receive_buffer_size(4096));
    // Port 0 fixes the source address alone, which lets one machine appear as several clients.
    if (!from.empty()) s.bind({asio::ip::make_address_v4(from), 0});
    s.connect({asio::ip::make_address_v4(ip), port});
  }
};

TEST_F(Tcp, ANeverReadingPeerIsClosedAtTheSendBoundInsteadOfGrowingIt) {
  constexpr std::size_t kBound = 256 * 1024;
  // Written against the common base class, so the raw and the pack server go through the same
  // steps.
  auto check = [&](TcpServerBase& server) {
    Log log;
    server.setMaxSendQueue(kBound);
    server.setEvents(log.events());
    ASSERT_TRUE(server.start("127.0.0.26", 0));
    StalledPeer peer("127.0.0.26", server.port());
    ASSERT_TRUE(eventually([&] { return log.connectedCount() == 1; }));
    const ConnId id = log.with([&] { return log.connected.front(); });

    const std::string chunk = pattern(10000, 3);
    std::size_t most = 0, sent = 0;
    // The kernel's buffers take a few MiB at most; far more than that means nothing holds back.
    while (sent < (256u << 20) && server.send(id, chunk)) {
      sent += chunk.size();
      most = std::max(most, server.pendingBytes(id));
    }
    EXPECT_LT(sent, 256u << 20) << "the queue never refused";
    EXPECT_LE(most, kBound);
    ASSERT_TRUE(eventually([&] { return log.closedCount() == 1; }));
    // Overflow ends the connection as well as failing the send, and is reported as a Send
    // operation with its own error code.
    EXPECT_EQ(log.with([&] { return log.closed.front(); }), std::make_tuple(id, SocketOp::Send, kSendQueueFullError));
    EXPECT_FALSE(server.send(id, chunk));
    EXPECT_EQ(server.connectionCount(), 0u);
    // The server outlives this call but the Log does not, so the server has to stop before its
    // callbacks lose their target.
    server.stop();
  };
  {
    SCOPED_TRACE("raw server");
    TcpServer server(pool);
    check(server);
  }
  {
    SCOPED_TRACE("pack server");
    TcpPackServer server(pool);
    check(server);
  }
}

// Receiving held back: the peer's writes stall once the buffers between are full, and after the
// pause everything arrives whole and in order.
TEST_F(Tcp, PausedReceiveHoldsThePeerBackAndLosesNothing) {
  Log log;
  TcpServer server(pool);
  server.setReadBufferSize(4096);
  // Shared between the callback and the test thread, which clears it when the peer may go on.
  std::atomic<bool> hold{true};
  server.setEvents(log.events([&](ConnId id, std::string_view) {
    if (hold) server.pauseReceive(id, true);
  }));
  ASSERT_TRUE(server.start("127.0.0.27", 0));
  RawPeer peer("127.0.0.27", server.port());
  // A blocking write would hang the test at the very stall it is looking for.
  peer.s.non_blocking(true);
  const std::string payload = pattern(64u << 20, 11);
  std::size_t written = 0;
  // Without the pause the server reads everything and the writes never stall.
  for (;;) {
    std::error_code ec;
    const std::size_t n = peer.s.write_some(asio::buffer(payload.data() + written, payload.size() - written), ec);
    // A write may take part of what is offered, so this counts the bytes the kernel accepted,
    // which are the ones the server owes later.
    written += n;
    if (ec == asio::error::would_block) {
      // Stalled only counts once the first read has paused the server.
      if (log.with([&] { return !log.data.empty(); })) break;
      std::this_thread::sleep_for(1ms);
      continue;
    }
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_LT(written, payload.size()) << "the peer was never held back";
  }
  const ConnId id = log.with([&] { return log.connected.front(); });
  // Cleared before receiving resumes; otherwise the next chunk would pause the connection again
  // and the rest would never arrive.
  hold = false;
  ASSERT_TRUE(server.pauseReceive(id, false));
  EXPECT_TRUE(eventually([&] { return log.with([&] { return log.data[id].size(); }) == written; }, 60s));
  // Compared with the part that was written, as the loop stopped before the full 64 MiB had been
  // taken.
  EXPECT_TRUE(log.with([&] { return log.data[id] == payload.substr(0, written); }));
}

TEST_F(Tcp, PerAddressCapRefusesTheNextConnectionFromThatAddressOnly) {
  Log log;
  TcpServer server(pool);
  server.setMaxConnectionsPerAddress(2);
  server.setEvents(log.events());
  ASSERT_TRUE(server.start("127.0.0.28", 0));
  const auto port = server.port();
  // The refused connection is accepted by the kernel and closed at once: the peer reads its end.
  auto refused = [&](const std::string& from) {
    StalledPeer p("127.0.0.28", port, from);
    p.s.non_blocking(true);
    return eventually([&] {
      char c;
      std::error_code ec;
      p.s.read_some(asio::buffer(&c, 1), ec);
      return ec == asio::error::eof || ec == asio::error::connection_reset;
    });
  };
  // Holds the connections open, since destroying a peer would free its slot.
  std::vector<std::unique_ptr<StalledPeer>> held;
  for (const char* from : {"127.0.0.29", "127.0.0.29", "127.0.0.30"})
    held.push_back(std::make_unique<StalledPeer>("127.0.0.28", port, from));
  ASSERT_TRUE(eventually([&] { return log.connectedCount() == 3; }));
  EXPECT_TRUE(refused("127.0.0.29"));
  held.push_back(std::make_unique<StalledPeer>("127.0.0.28", port, "127.0.0.30"));  // the other address still has room
  // The refused attempt added nothing to the log: three connections before it and this one make
  // four.
  ASSERT_TRUE(eventually([&] { return log.connectedCount() == 4; }));
  EXPECT_TRUE(refused("127.0.0.30"));

  held.front()->s.close();  // a slot of the first address comes free again
  // One close is expected in spite of two refusals, so a refused connection must not report
  // onClose.
  ASSERT_TRUE(eventually([&] { return log.closedCount() == 1; }));
  held.push_back(std::make_unique<StalledPeer>("127.0.0.28", port, "127.0.0.29"));
  ASSERT_TRUE(eventually([&] { return log.connectedCount() == 5; }));
  // Five connections were admitted and one of them left.
  EXPECT_EQ(server.connectionCount(), 4u);
}

// Objects end while a client pushes data as fast as it can: no crash, no hang, no callbacks
// after stop returned.
TEST_F(Tcp, StopAndDestroyWhileDataFloods) {
  enum class End { DestroyServer, DestroyClient, StopClientThenServer };
  for (End end : {End::DestroyServer, End::DestroyClient, End::StopClientThenServer}) {
    // Held by pointer so that each round can destroy the two objects in its own order.
    auto echo = std::make_unique<EchoPackServer>(pool, "127.0.0.23");
    auto client = std::make_unique<TcpPackClient>(pool);
    // Set once stop has returned, so a callback that sees it true has come too late.
    std::atomic<bool> stopped{false}, lateCallback{false};
    std::atomic<long> received{0};
    client->setEvents({{}, [&](std::string_view) {
                         if (stopped) lateCallback = true;
                         ++received;
                       },
                       [&](SocketOp, int) {
                         if (stopped) lateCallback = true;
                       }});
    ASSERT_TRUE(client->start("127.0.0.23", echo->server.port()));
    ASSERT_TRUE(eventually([&] { return client->isConnected(); }));
    std::atomic<bool> flood{true};
    std::thread pusher([&] {
      const std::string chunk = pattern(16 * 1024, 5);
      while (flood) {
        // Paced as a relay is: a sender that ignores its backlog is cut at the send bound.
        if (client->pendingBytes() > (1u << 20) || !client->send(chunk)) std::this_thread::yield();
      }
    });
    // Waits until echoes are flowing, so that the end falls in the middle of traffic in both
    // directions.
    ASSERT_TRUE(eventually([&] { return received > 50; }));
    switch (end) {
      case End::DestroyServer:
        echo.reset();
        // Nobody stops the client here: it has to notice the lost server and reach Stopped by
        // itself. Its callbacks are still allowed, so stopped stays false.
        ASSERT_TRUE(eventually([&] { return client->state() == TcpPackClient::Stopped; }));
        break;
      case End::DestroyClient:
      case End::StopClientThenServer:
        client->stop();
        stopped = true;
        break;
    }
    flood = false;
    // The thread uses the client through its pointer, so it must be joined before the client is
    // destroyed.
    pusher.join();
    // Here the client goes while the server is still running; in the other rounds the server goes
    // first. The resets that follow do nothing to a pointer already empty.
    if (end == End::DestroyClient) client.reset();
    echo.reset();
    client.reset();
    EXPECT_FALSE(lateCallback);
  }
}

// Numeric addresses come back unchanged, and localhost gives the IPv4 loopback address.
TEST(Resolver, NumericAndLocalNames) {
  EXPECT_EQ(resolve("127.0.0.5"), "127.0.0.5");
  EXPECT_EQ(resolve("127.9.8.7"), "127.9.8.7");
  EXPECT_EQ(resolve("localhost"), "127.0.0.1");
  EXPECT_EQ(resolve(""), "0.0.0.0");
}

}  // namespace
