// The local access servers' pieces: connection-ID padding, the byte counters under concurrent
// updates, the port retry, and the room log's file and box.
#include "client/p2p/join_state.h"
#include "client/p2p/local_access.h"
#include "client/p2p/room_log.h"
#include "core/json/json.h"
#include "core/net/io_pool.h"
#include "fixtures.h"

#include <poll.h>

#include <asio.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace kx::client::testing {
namespace {

template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(P2pConnectionId, PadsToTenDigitsAndReadsFramesBack) {
  struct Case {
    std::uint64_t id;
    const char* text;
  };
  for (const Case c : {Case{7, "0000000007"}, Case{123, "0000000123"}, Case{0, "0000000000"},
                       Case{4294967295ull, "4294967295"}}) {
    EXPECT_EQ(padConnectionId(c.id), c.text);
    EXPECT_EQ(frameConnectionId(std::string(c.text) + "payload"), c.id);
  }
  EXPECT_EQ(frameConnectionId("0000000123"), 123u) << "an empty payload still names its connection";
  for (const char* bad : {"", "000000012", "00000x0123abc", " 000000123abc"})
    EXPECT_FALSE(frameConnectionId(bad)) << bad;
}

TEST(P2pCounters, UpdatesFromManyThreadsAreNeverLost) {
  TempDir dir;
  JoinState state;
  RoomLog log(dir.path());
  LocalAccess local(state, log, {}, net::IoPool::shared());
  state.roomProtocol.set("TCP");
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        state.bytesSent.add(3);
        local.hostFrame("0000000042abcde");  // nobody connected: dropped, but its 5 bytes count
      }
    });
  threads.clear();
  EXPECT_EQ(state.bytesSent.get(), std::to_string(8 * 2000 * 3));
  EXPECT_EQ(state.bytesReceived.get(), std::to_string(8 * 2000 * 5));
}

TEST(P2pLocalServer, TakenRequestedPortFallsBackToTheNextRandomOne) {
  TempDir dir;
  JoinState state;
  RoomLog log(dir.path());
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io, asio::ip::tcp::endpoint(asio::ip::tcp::v4(), 0));
  const auto takenPort = taken.local_endpoint().port();
  std::uint16_t freePort = 0;
  {
    asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::tcp::v4(), 0));
    freePort = probe.local_endpoint().port();
  }
  std::vector<std::uint16_t> randoms{takenPort, freePort};
  std::size_t draws = 0;
  LocalAccess::Hooks hooks;
  hooks.randomPort = [&] { return randoms[std::min(draws++, randoms.size() - 1)]; };
  std::uint16_t shown = 0;
  hooks.listening = [&](std::uint16_t p) { shown = p; };
  LocalAccess local(state, log, hooks, net::IoPool::shared());

  state.roomProtocol.set("TCP");
  state.requestedPort = takenPort;
  EXPECT_EQ(local.create(), freePort);
  EXPECT_EQ(shown, freePort);
  EXPECT_EQ(state.requestedPort.load(), freePort);
  EXPECT_EQ(draws, 2u) << "the requested port, then a random taken one, then a free one";
  local.stop();
  EXPECT_EQ(local.port(), 0);

  // Left meanwhile (no protocol): gives up at once; abandoned: gives up too.
  state.roomProtocol.set("");
  EXPECT_EQ(local.create(), 0);
  state.roomProtocol.set("TCP");
  EXPECT_EQ(local.create([] { return true; }), 0);
  bool unsupported = false;
  state.roomProtocol.set("HTTP");
  EXPECT_EQ(local.create({}, &unsupported), 0);
  EXPECT_TRUE(unsupported);
}

// The local access address is the visitor's own: bound to 127.0.0.1 another address of the
// machine is refused; only the LAN setting opens it to every interface.
TEST(P2pLocalServer, ListensOnLoopbackUnlessSharedWithTheLan) {
  struct Case {
    bool shared;
    bool otherAddressConnects;
  };
  for (const Case c : {Case{false, false}, Case{true, true}}) {
    SCOPED_TRACE(c.shared ? "shared with the LAN" : "default");
    TempDir dir;
    JoinState state;
    RoomLog log(dir.path());
    LocalAccess local(state, log, {}, net::IoPool::shared());
    local.setShareWithLan(c.shared);
    state.roomProtocol.set("TCP");
    const std::uint16_t port = local.create();
    ASSERT_NE(port, 0);
    EXPECT_EQ(local.sharedWithLan(), c.shared);
    asio::io_context io;
    auto connects = [&](const char* address) {
      asio::ip::tcp::socket s(io);
      std::error_code ec;
      s.connect({asio::ip::make_address_v4(address), port}, ec);
      return !ec;
    };
    EXPECT_TRUE(connects("127.0.0.1"));
    EXPECT_EQ(connects("127.0.0.2"), c.otherAddressConnects);
  }
}

// A local application that sends faster than the transfer channel carries is held back while
// the channel is full, and nothing it sent is lost.
TEST(P2pLocalServer, AFullChannelHoldsTheLocalApplicationBack) {
  TempDir dir;
  JoinState state;
  RoomLog log(dir.path());
  std::atomic<bool> busy{true};
  std::mutex m;
  std::string relayed;
  LocalAccess::Hooks hooks;
  hooks.channelBusy = [&] { return busy.load(); };
  hooks.sendFrame = [&](const std::string& frame) {
    std::lock_guard l(m);
    relayed.append(frame.substr(10));
    return true;
  };
  LocalAccess local(state, log, hooks, net::IoPool::shared());
  state.roomProtocol.set("TCP");
  const std::uint16_t port = local.create();
  ASSERT_NE(port, 0);

  asio::io_context io;
  asio::ip::tcp::socket app(io);
  app.connect({asio::ip::make_address_v4("127.0.0.1"), port});
  app.non_blocking(true);
  std::string payload(64u << 20, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 / 5);
  std::size_t written = 0;
  for (;;) {
    std::error_code ec;
    written += app.write_some(asio::buffer(payload.data() + written, payload.size() - written), ec);
    if (ec == asio::error::would_block) {
      std::lock_guard l(m);
      if (!relayed.empty()) break;  // held back after what was read first
    } else {
      ASSERT_FALSE(ec) << ec.message();
      ASSERT_LT(written, payload.size()) << "the application was never held back";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  busy = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    {
      std::lock_guard l(m);
      if (relayed.size() >= written) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the held connection never went on";
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::lock_guard l(m);
  EXPECT_EQ(relayed, payload.substr(0, written));
}

// The other direction: the host sends faster than the local program reads. The transfer channel
// is held back (TCP then slows the host) instead of the program being cut at the send bound.
TEST(P2pLocalServer, ASlowLocalProgramHoldsTheChannelBackInsteadOfBeingCut) {
  TempDir dir;
  JoinState state;
  RoomLog log(dir.path());
  std::atomic<bool> held{false};
  std::atomic<int> holds{0};
  std::atomic<std::uint64_t> id{0};
  LocalAccess::Hooks hooks;
  hooks.sendText = [&](const std::string& json) {
    if (const auto m = json::parse(json)) id = std::stoull(json::str(*m, "id", "0"));
    return true;
  };
  hooks.sendFrame = [](const std::string&) { return true; };
  hooks.holdChannel = [&](bool on) {
    if (on) ++holds;
    held = on;
  };
  LocalAccess local(state, log, hooks, net::IoPool::shared());
  state.roomProtocol.set("TCP");
  const std::uint16_t port = local.create();
  ASSERT_NE(port, 0);

  asio::io_context io;
  asio::ip::tcp::socket app(io);
  app.open(asio::ip::tcp::v4());
  app.set_option(asio::socket_base::receive_buffer_size(4096));
  app.connect({asio::ip::make_address_v4("127.0.0.1"), port});
  ASSERT_TRUE(eventually([&] { return local.connectionCount() == 1 && id != 0; }));

  // 48 MiB from the host, fed only while the channel is not held, as the real channel is read.
  const std::size_t total = 48u << 20, chunk = 16 * 1024;
  std::string expected;
  expected.reserve(total);
  std::string received;
  received.reserve(total);
  std::vector<char> buf(256 * 1024);
  std::size_t fed = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (received.size() < total) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "stalled at " << received.size();
    if (fed < total && !held) {
      std::string frame = padConnectionId(id);
      for (std::size_t i = 0; i < chunk; ++i) frame.push_back(static_cast<char>((fed + i) * 13 / 7));
      expected.append(frame, 10);
      local.hostFrame(frame);
      fed += chunk;
      continue;
    }
    // The program reads slowly, and only once the channel has been held at least once.
    if (holds == 0 && fed < total) continue;
    // Short waits: the program may have read all that was fed before the hold is lifted (the
    // release is a timer on the pool, late on a loaded machine), and then only feeding goes on.
    pollfd ready{app.native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, 50) <= 0) continue;
    std::error_code ec;
    const std::size_t n = app.read_some(asio::buffer(buf.data(), 64 * 1024), ec);
    ASSERT_FALSE(ec) << "the program was cut: " << ec.message();
    received.append(buf.data(), n);
  }
  EXPECT_GE(holds.load(), 1);
  EXPECT_EQ(received, expected);
  EXPECT_TRUE(eventually([&] { return !held.load(); }));
  EXPECT_EQ(local.connectionCount(), 1u);
}

TEST(P2pRoomLog, LinesOfOneSecondKeepTheirOrderInTheDailyFileAndTheBox) {
  TempDir dir;
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 13;
  tm.tm_hour = 9;
  tm.tm_min = 5;
  tm.tm_sec = 7;
  tm.tm_isdst = -1;
  const auto at = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  RoomLog log(dir.path(), [at] { return at; });
  for (int i = 0; i < 50; ++i) log.add(static_cast<std::uint64_t>(i), "第" + std::to_string(i) + "行");
  log.flush();

  std::ifstream in(dir.path() / "kavrix" / "logs" / "p2p" / "2026-12-13.log", std::ios::binary);
  ASSERT_TRUE(in) << "the file is named by the date";
  std::stringstream all;
  all << in.rdbuf();
  std::string expected;
  for (int i = 0; i < 50; ++i)
    expected += "[ 2026-12-13 09:05:07 ] [ P2P ] [ 连接ID：" + std::to_string(i) + " ] 第" + std::to_string(i) + "行\r\n";
  EXPECT_EQ(all.str(), expected);
  EXPECT_EQ(log.view().get().text(), expected);

  // The box keeps the newest lines only; the file keeps all.
  for (int i = 0; i < static_cast<int>(RoomLogView::kMaxLines) + 10; ++i) log.add(0, "x" + std::to_string(i));
  log.flush();
  const auto box = log.view().get();
  EXPECT_EQ(box.lines.size(), RoomLogView::kMaxLines);
  EXPECT_EQ(box.lines.back(), "[ 2026-12-13 09:05:07 ] [ P2P ] [ 连接ID：0 ] x" + std::to_string(RoomLogView::kMaxLines + 9));
  log.clearBox();
  EXPECT_TRUE(log.view().get().lines.empty());
}

}  // namespace
}  // namespace kx::client::testing
