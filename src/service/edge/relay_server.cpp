/*
 * Carries outside TCP connections and UDP flows to rooms on hosting devices, each as one stream of
 * the multiplexed link a device keeps to this edge. The state sits in Impl and belongs to one io
 * thread; public methods enter it through run(). An outside user passes admit(), gets a stream and
 * becomes a Pipe, or a Flow of a UdpSide, registered with both its link and its room so that
 * either can end it. Bytes pass the room's meter both ways, and a sweep each second drops idle
 * flows, samples speeds and reshapes adaptive caps.
 */
#include "service/edge/relay_server.h"

#include "core/codec/codec.h"
#include "core/crypto/crypto.h"
#include "core/proto/tunnel_auth.h"
#include "core/crypto/crypto.h"
#include "core/relay/read_block.h"
#include "core/relay/mux_link.h"
#include "service/edge/console_api.h"
#include "service/edge/relay_http.h"

#include <asio/bind_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <deque>
#include <future>
#include <set>
#include <span>

namespace kx::service {

using asio::ip::tcp;
using asio::ip::udp;
using relay::StreamId;
using Clock = std::chrono::steady_clock;

namespace {

using relay::kJoinLimit;
using relay::kMinRead;
using relay::readBlock;
using relay::wouldBlock;

// Of a flow whose stream is not open yet: a client's first burst waits for the open instead of
// being dropped (eight lost 24 of a 32-datagram window in the lab).
constexpr std::size_t kMaxPendingDatagrams = 64;
// An address test connects and closes at once: within this many seconds, without a byte.
constexpr std::time_t kProbeSeconds = 2;
constexpr std::size_t kMaxUdpSends = 256;        // towards outside users, per room socket

// The Open of one outside connection or UDP flow: the room's options, who came and where to.
relay::OpenInfo openInfo(const RelayRoom& r, relay::Transport transport, const asio::ip::address& from,
                         std::uint16_t fromPort, const asio::ip::address& to, std::uint16_t toPort) {
  relay::OpenInfo info;
  info.room = static_cast<std::uint32_t>(r.natId);
  info.transport = transport;
  info.encrypt = r.encrypt;
  info.compress = r.compress;
  info.proxyVersion = r.proxyVersion;
  info.source = from;
  info.sourcePort = fromPort;
  info.destination = to;
  info.destinationPort = toPort;
  return info;
}

// Built once and kept for the life of the program, so an asynchronous write may point straight at
// it without keeping a copy alive.
const std::string& notFoundResponse() {
  static const std::string response = [] {
    const std::string body =
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>404 未找到</title></head>"
        "<body><h1>404 未找到</h1><p>该域名没有正在运行的网站。</p></body></html>";
    return "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }();
  return response;
}

// The length and digit checks come first so that stol() can neither throw nor overflow: at most
// 99999 reaches it. "65536" and "0" then fail the range check, while "0080" passes as 80.
std::optional<std::uint16_t> portOf(const std::string& text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const long v = std::stol(text);
  if (v < 1 || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

struct Pipe;
struct Flow;
struct UdpSide;

/// What the console knows of one outside connection or UDP flow.
struct Seat {
  // 0 until seat() hands out a number; unseat() ignores such a seat.
  std::uint32_t cid = 0;
  std::time_t joined = 0;
  std::uint16_t port = 0;
  // Named from the outside user's side. The console shows the room owner's side, so toUser appears
  // there as upload and fromUser as download.
  std::uint64_t fromUser = 0, toUser = 0;
  std::uint64_t joinLine = 0;  ///< in the room's log
};

// One device's link to one edge address with the streams on it. The maps are how link events,
// which carry only a stream id, find their Pipe or Flow; whoever ends one must take it out here as
// well.
struct LinkEntry {
  std::shared_ptr<relay::MuxLink> mux;
  std::string sn, serverId, source;
  std::map<StreamId, std::shared_ptr<Pipe>> pipes;
  std::map<StreamId, std::shared_ptr<Flow>> flows;
};

// Everything that lives as long as one run of a room. close() takes it out of the map as a whole,
// so a room opened again starts with a new meter, log and connection numbering.
struct RoomState {
  RelayRoom room;
  std::shared_ptr<RoomMeter> meter = std::make_shared<RoomMeter>();
  std::vector<std::pair<std::string, std::unique_ptr<tcp::acceptor>>> acceptors;  // server id, acceptor
  std::vector<std::shared_ptr<UdpSide>> udp;
  std::set<std::shared_ptr<Pipe>> pipes;
  std::map<asio::ip::address, std::size_t> visitors;  // outside addresses with live connections or flows
  // The console's view: since when the room runs here, its connection log and speed samples.
  std::time_t started = std::time(nullptr);
  // The counters outlive the room's runs. With 1,000 bytes counted at opening and 1,500 now, the
  // console shows 1,500 - 1,000 = 500 for this run.
  std::uint64_t flowBase = 0;
  // Shared by TCP connections and UDP flows and only ever counted up, so a number names one of
  // them within a run.
  std::uint32_t lastCid = 0;
  ConsoleLog log;
  struct Sample {
    Clock::time_point at;
    std::uint64_t in, out;
  };
  std::deque<Sample> samples;
};

struct RelayServer::Impl : ConsoleBackend {
  Impl(asio::io_context& io, const RelayOptions& opt) : io(io), opt(opt), sweeper(io) {}

  asio::io_context& io;
  // Refers to the options held by RelayServer, which must therefore outlive this object.
  const RelayOptions& opt;
  bool stopped = false;

  struct Edge {
    RelayEdge edge;
    std::unique_ptr<tcp::acceptor> tunnel, http, https;
  };
  std::vector<Edge> edges;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<LinkEntry>> links;  // (sn, server id)
  // Holds the entries whose handshake is not finished. The event handlers keep only weak pointers,
  // so this set is what keeps such an entry alive until linkUp() or linkClosed().
  std::set<std::shared_ptr<LinkEntry>> handshaking;
  // Live counts per source address, for links and for connections still being sniffed. Entries are
  // erased when they fall to zero, so the maps do not keep an entry for each address that ever
  // came.
  std::map<std::string, std::size_t> linksPerSource, pendingPerSource;
  std::map<std::int64_t, RoomState> rooms;
  std::map<std::pair<std::string, std::string>, std::int64_t> domains;  // (address, domain) -> room
  std::map<std::int64_t, RelayCounters> counters;
  asio::steady_timer sweeper;
  std::function<LocalTime()> localClock = localNow;
  struct RefusalLog {
    Clock::time_point last{};
    std::uint64_t quiet = 0;  // refusals not logged since
  };
  std::map<std::pair<std::int64_t, Refusal>, RefusalLog> refusalLogs;
  Clock::time_point lastShare = Clock::now();

  // Bandwidth: how much of `want` may move now towards (in) or from (out) the room.
  std::size_t allowance(std::int64_t natId, bool in, std::size_t want) {
    const auto it = rooms.find(natId);
    // A room that is not in the map sets no limit. Bytes taken here count as moved, so what the
    // socket then does not move has to go back through unused().
    return it == rooms.end() ? want : it->second.meter->take(in, want, Clock::now());
  }
  void unused(std::int64_t natId, bool in, std::size_t n) {
    if (const auto it = rooms.find(natId); it != rooms.end()) it->second.meter->giveBack(in, n);
  }
  std::chrono::nanoseconds paceFor(std::int64_t natId, bool in, std::size_t want) {
    const auto it = rooms.find(natId);
    return it == rooms.end() ? std::chrono::nanoseconds{} : it->second.meter->waitFor(in, want, Clock::now());
  }
  bool datagramFits(std::int64_t natId, bool in, std::size_t size) {
    const auto it = rooms.find(natId);
    return it == rooms.end() || it->second.meter->admit(in, size, Clock::now());
  }
  void applyRate(RoomState& state);
  void shareBandwidth();

  // Tunnel links
  void acceptTunnel(Edge& e);
  void linkUp(const std::shared_ptr<LinkEntry>& entry);
  void linkClosed(const std::shared_ptr<LinkEntry>& entry);
  std::shared_ptr<LinkEntry> linkOf(const std::string& sn, const std::string& serverId) {
    const auto it = links.find({sn, serverId});
    return it == links.end() ? nullptr : it->second;
  }

  // Rooms
  std::string open(const RelayRoom& room);
  void close(std::int64_t natId);
  void acceptOutside(std::int64_t natId, const std::string& serverId, tcp::acceptor& acceptor);
  void startPipe(std::int64_t natId, const std::string& serverId, tcp::socket socket, std::string lead,
                 std::unique_ptr<HttpGate> gate);
  // The room's policy on a new outside connection or UDP flow; refusals are counted and logged.
  bool admit(RoomState& state, const asio::ip::address& source);
  // Paired with leave(): one call per connection or flow. An address with three connections counts
  // 3 and stops being a visitor only when the last one ends.
  static void enter(RoomState& state, const asio::ip::address& source) { ++state.visitors[source]; }
  void leave(std::int64_t natId, const asio::ip::address& source) {
    const auto room = rooms.find(natId);
    if (room == rooms.end()) return;
    auto& visitors = room->second.visitors;
    if (auto it = visitors.find(source); it != visitors.end() && --it->second == 0) visitors.erase(it);
  }

  // Shared HTTP/HTTPS ports
  void acceptShared(Edge& e, bool tls);
  void sniff(const RelayEdge& edge, bool tls, std::shared_ptr<tcp::socket> socket);

  void sweep();
  void shutdown();

  // Console
  std::unique_ptr<ConsoleServer> console;
  void seat(RoomState& state, Seat& seat, const asio::ip::address& source, std::uint16_t port);
  /// probe: its user left at once without sending a byte, as an address test does; it leaves no
  /// lines in the log.
  void unseat(std::int64_t natId, const Seat& seat, const asio::ip::address& source, bool probe = false);
  void sample();
  Access access(std::int64_t natId, std::string_view token) override;
  ConsoleFigures figures(std::int64_t natId) override;
  std::string log(std::int64_t natId, int minutes) override;
  void charge(std::int64_t natId, std::uint64_t bytes) override { counters[natId].consoleCharged += bytes; }
  std::vector<ConsoleConnection> connections(std::int64_t natId) override;
  bool disconnect(std::int64_t natId, std::uint32_t cid, bool black) override;
};


/// One outside TCP connection carried on one stream.
struct Pipe : std::enable_shared_from_this<Pipe> {
  Pipe(RelayServer::Impl& impl, tcp::socket s) : impl(impl), sock(std::move(s)) {}
  RelayServer::Impl& impl;
  tcp::socket sock;
  std::int64_t natId = 0;
  asio::ip::address source;
  std::shared_ptr<LinkEntry> link;
  StreamId id = 0;
  std::unique_ptr<HttpGate> gate;
  std::unique_ptr<asio::steady_timer> openLimit;  // until the stream is open to the LAN service
  std::string out;  // read from outside, not yet taken by the stream
  std::size_t outOff = 0;
  // readEnd and peerFin are the two half-closes, and a normal end waits for both. refusing means
  // the stream is already reset and only what is queued for the outside user still has to go out.
  bool open = false, reading = false, readEnd = false, peerFin = false, closed = false, refusing = false;
  bool heard = false;  // the user sent something
  bool probe = false;  // the user left at once without sending: an address test
  std::deque<std::string> writes;
  std::size_t writeOff = 0;  // of writes.front(), already written
  bool writing = false;
  Seat seat;
  std::unique_ptr<asio::steady_timer> readPace, writePace;  // waiting for the room's bandwidth

  /// Runs `again` once the room's bucket lets `want` bytes move; false when it may move now.
  bool paced(bool in, std::size_t want, std::unique_ptr<asio::steady_timer>& timer, void (Pipe::*again)()) {
    // Asked after a take() that gave nothing. The bucket may have refilled between the two calls,
    // hence the answer that it may move now, on which the callers try again directly.
    const auto wait = impl.paceFor(natId, in, want);
    if (wait <= std::chrono::nanoseconds::zero()) return false;
    if (!timer) timer = std::make_unique<asio::steady_timer>(sock.get_executor());
    // Setting a new time cancels a wait still pending on this timer, and that wait then completes
    // with an error and does nothing. So one timer never leads to two calls of `again`.
    timer->expires_after(wait);
    timer->async_wait([self = shared_from_this(), again](std::error_code ec) {
      if (!ec && !self->closed) (self.get()->*again)();
    });
    return true;
  }

  RelayCounters& counters() { return impl.counters[natId]; }

  void opened() {
    open = true;
    // Destroying the timer cancels it, so a stream that opened in time is not ended by the limit.
    openLimit.reset();
    push();
  }

  /// Hands what is waiting to the stream; reads more once it all went.
  void push() {
    if (closed || !open || refusing) return;
    if (outOff < out.size()) {
      const std::size_t n = link->mux->send(id, std::span<const char>(out.data() + outOff, out.size() - outOff));
      // Say 10,000 bytes wait and the stream takes 6,000: outOff becomes 6,000, and the next call
      // offers the remaining 4,000. Only what the stream took is counted.
      outOff += n;
      counters().bytesIn += n;
      seat.fromUser += n;
      if (outOff < out.size()) return;  // onWritable brings us back
    }
    out.clear();
    outOff = 0;
    // Reading resumes only after `out` is empty. A stream that takes nothing thus stops the reads,
    // and TCP slows the outside sender down.
    read();
  }

  void read() {
    // push() and a pacing timer can both come here while a wait is pending; this keeps it to one
    // wait at a time.
    if (reading || closed || readEnd) return;
    reading = true;
    sock.async_wait(tcp::socket::wait_read, [self = shared_from_this()](std::error_code ec) {
      self->reading = false;
      if (!self->closed) self->readNow(ec);
    });
  }

  void readNow(std::error_code ec) {
    const auto block = readBlock();
    std::size_t n = 0;
    if (!ec) {
      // About what the stream may take now: more would only wait in `out`.
      const std::size_t want = std::clamp(open ? link->mux->credit(id) : 0, kMinRead, block.size());
      // Over the room's bandwidth the bytes stay in the socket, so TCP holds the sender back.
      const std::size_t may = impl.allowance(natId, true, want);
      if (may == 0) {
        if (!paced(true, want, readPace, &Pipe::read)) read();
        return;
      }
      n = sock.read_some(asio::buffer(block.data(), may), ec);
      // The grant was taken before the read. If 16,000 bytes were granted and 1,500 arrived,
      // 14,500 go back; after a failed read all of it does.
      impl.unused(natId, true, may - n);
      if (wouldBlock(ec)) return read();
    }
    if (ec) {
      // Judged when reading ends and used by end(), possibly much later. A user who joined at
      // second 100 and left silently at 102 counts as a probe; one who sent a single byte does
      // not.
      probe = !heard && std::time(nullptr) - seat.joined <= kProbeSeconds;
      if (ec == asio::error::eof) {
        readEnd = true;
        // Only the user's direction ends here, since the room may still be answering. read() runs
        // only with an empty `out`, so no bytes are left waiting there behind the finish.
        link->mux->finish(id);
        maybeDone();
      } else {
        end("outside connection failed");
      }
      return;
    }
    std::string_view chunk(block.data(), n);
    heard = heard || n > 0;
    // With a gate the bytes must go through `out`, because feed() decides which of them may reach
    // the room and may hand out more or less than this chunk.
    if (gate) {
      const auto verdict = gate->feed(chunk, out);
      if (verdict == HttpGate::Verdict::OtherHost || verdict == HttpGate::Verdict::Bad) {
        refuse(verdict == HttpGate::Verdict::OtherHost);
        return;
      }
    } else {
      if (open && outOff == out.size()) {
        // What the stream takes now goes without a copy; only the rest waits in `out`.
        const std::size_t taken = link->mux->send(id, std::span<const char>(chunk.data(), chunk.size()));
        counters().bytesIn += taken;
        seat.fromUser += taken;
        chunk.remove_prefix(taken);
      }
      out.append(chunk);
    }
    push();
  }

  /// A request this room must not see: the stream ends, and a request for another host gets the
  /// 404 page after what the room already answered.
  void refuse(bool notFound) {
    readEnd = true;
    // The requests before this one were the room's and go on before the stream ends.
    if (open && outOff < out.size()) link->mux->send(id, std::span<const char>(out.data() + outOff, out.size() - outOff));
    // From here push() and deliver() do nothing, and write() no longer meters or returns credit.
    // end() leaves the stream alone too, as it is reset and unregistered right here.
    refusing = true;
    link->mux->reset(id, "request for another host");
    if (link) link->pipes.erase(id);
    if (!notFound) {
      end({});
      return;
    }
    // Queued behind answers still waiting to be written, so the user gets those in full first.
    // write() does nothing if a write is running; its completion goes on to the page.
    writes.push_back(notFoundResponse());
    write();
  }

  void deliver(std::span<const char> bytes) {
    if (closed || refusing) return;
    counters().bytesOut += bytes.size();
    seat.toUser += bytes.size();
    if (!writing && writes.empty()) {
      // Straight to the socket when it takes them: no copy and no wait for most frames.
      std::error_code ec;
      // Nothing may be written directly while older data is queued, or the bytes would overtake
      // it; that is why this path needs an empty queue and no running write.
      const std::size_t may = impl.allowance(natId, false, bytes.size());
      const std::size_t n = may == 0 ? 0 : sock.write_some(asio::buffer(bytes.data(), may), ec);
      impl.unused(natId, false, may - n);
      if (ec && !wouldBlock(ec)) return end("outside connection failed");
      // Credit returns only for what the socket took. The rest is queued below and credited by
      // write() as it goes out.
      if (n) link->mux->consumed(id, n);
      bytes = bytes.subspan(n);
      if (bytes.empty()) return maybeDone();
    } else if (writes.size() > 1 && writes.back().size() + bytes.size() <= kJoinLimit) {
      // Only the front is being written: joining the rest makes fewer, larger writes.
      writes.back().append(bytes.data(), bytes.size());
      return;
    }
    // What lands behind the front is joined to: its room is taken once, not grown by copies.
    std::string& next = writes.emplace_back();
    if (writes.size() > 1) next.reserve(std::max(bytes.size(), kJoinLimit));
    next.append(bytes.data(), bytes.size());
    write();
  }

  void write() {
    if (writing || writes.empty() || closed) return;
    // The room's bandwidth paces the writes; the stream's window then holds the LAN side back.
    const std::size_t left = writes.front().size() - writeOff;
    std::size_t may = left;
    // An empty front must skip the meter: take() of zero bytes returns 0, which reads as "over the
    // cap", while there is nothing to wait for, so this would call itself without end.
    if (left != 0 && !refusing) {
      may = impl.allowance(natId, false, left);
      if (may == 0) {
        if (!paced(false, left, writePace, &Pipe::write)) write();
        return;
      }
    }
    writing = true;
    asio::async_write(sock, asio::buffer(writes.front().data() + writeOff, may), [self = shared_from_this()](std::error_code ec, std::size_t n) {
      self->writing = false;
      if (self->closed) return;
      if (ec) {
        self->end("outside connection failed");
        return;
      }
      // A paced write may cover only part of the front. Of 10,000 bytes with 4,096 granted,
      // writeOff becomes 4,096 and the next round asks for 5,904.
      self->writeOff += n;
      if (self->writeOff == self->writes.front().size()) {
        self->writes.pop_front();
        self->writeOff = 0;
      }
      // Credit goes back only as the outside user takes the bytes: a user who never reads
      // holds its own stream at its window and nothing else.
      if (!self->refusing) self->link->mux->consumed(self->id, n);
      self->write();
      self->maybeDone();
    });
  }

  void fin() {
    peerFin = true;
    maybeDone();
  }

  void maybeDone() {
    // Called after each step that could have been the last one. While something is queued or being
    // written it waits, so the user gets the data that came before the room's finish.
    if (closed || writing || !writes.empty()) return;
    if (refusing) {
      end({});
      return;
    }
    if (peerFin) {
      std::error_code ignored;
      // Passes the room's finish on as a half-close: the user sees the end of the answer but may
      // go on sending until readEnd.
      sock.shutdown(tcp::socket::shutdown_send, ignored);
      if (readEnd) end({});
    }
  }

  /// Ends the connection; a non-empty reason resets the stream too.
  void end(std::string_view reason) {
    if (closed) return;
    // Set before anything else, so handlers that complete because of the close below, and calls
    // that lead back here, find the pipe finished.
    closed = true;
    // The maps erased from below may hold the last references; this one keeps the object alive to
    // the end of the function.
    auto keep = shared_from_this();
    openLimit.reset();
    readPace.reset();
    writePace.reset();
    std::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
    if (link && !refusing) {
      if (!reason.empty()) link->mux->reset(id, reason);
      link->pipes.erase(id);
    }
    const auto room = impl.rooms.find(natId);
    // Only a pipe still in its room's set is signed off, so visitors are counted down once. When
    // close() has taken the room out of the map first, the whole room's bookkeeping goes and none
    // is needed here.
    if (room != impl.rooms.end() && room->second.pipes.erase(keep) != 0) {
      impl.leave(natId, source);
      impl.unseat(natId, seat, source, probe);
    }
  }
};

/// The UDP socket of a room on one edge address, with a stream per outside address.
struct UdpSide : std::enable_shared_from_this<UdpSide> {
  UdpSide(RelayServer::Impl& impl, udp::socket s) : impl(impl), sock(std::move(s)) {}
  RelayServer::Impl& impl;
  udp::socket sock;
  std::int64_t natId = 0;
  std::string serverId;
  // Larger than the biggest payload a UDP datagram can have over IPv4 (65,507 bytes), so such a
  // datagram is never cut.
  std::array<char, 65536> buf{};
  udp::endpoint from;
  std::map<udp::endpoint, std::shared_ptr<Flow>> flows;
  std::size_t sending = 0;
  bool closed = false;

  void receive();
  void sendTo(const udp::endpoint& to, std::span<const char> bytes) {
    if (closed || sending >= kMaxUdpSends) return;  // a datagram may be lost; a queue may not grow
    // The caller's bytes are valid only during this call; the completion handler holds the copy
    // until the send is over.
    auto data = std::make_shared<std::string>(bytes.data(), bytes.size());
    ++sending;
    sock.async_send_to(asio::buffer(*data), to, [self = shared_from_this(), data](std::error_code, std::size_t) {
      --self->sending;
    });
  }
  void dropFlow(const udp::endpoint& peer, std::string_view reason);
  void close();
};

struct Flow {
  std::weak_ptr<UdpSide> side;
  std::shared_ptr<LinkEntry> link;
  StreamId id = 0;
  udp::endpoint peer;
  bool open = false;
  std::deque<std::string> pending;
  Clock::time_point lastActive = Clock::now();
  Seat seat;
};

void UdpSide::receive() {
  if (closed) return;
  sock.async_receive_from(asio::buffer(buf), from, [self = shared_from_this()](std::error_code ec, std::size_t n) {
    if (self->closed) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      self->receive();  // ICMP errors of earlier sends surface here; the socket carries on
      return;
    }
    auto& impl = self->impl;
    // A view into `buf`. The next receive() writes into the same buffer and into `from`, so both
    // must be done with before it is called; it is therefore the last step on each path.
    const std::span<const char> datagram(self->buf.data(), n);
    auto it = self->flows.find(self->from);
    if (it == self->flows.end()) {
      const auto room = impl.rooms.find(self->natId);
      auto link = room == impl.rooms.end() ? nullptr : impl.linkOf(room->second.room.sn, self->serverId);
      // A refused address gets no flow, so its next datagram is judged and counted again. Once a
      // flow exists its datagrams are no longer judged.
      const bool admitted = room != impl.rooms.end() && impl.admit(room->second, self->from.address());
      if (link && admitted && self->flows.size() < impl.opt.maxUdpFlowsPerRoom) {
        std::error_code ignored;
        const auto local = self->sock.local_endpoint(ignored);
        const StreamId id = link->mux->open(openInfo(room->second.room, relay::Transport::Udp, self->from.address(),
                                                     self->from.port(), local.address(), local.port()));
        // Id 0 means the link opened no stream. Nothing has been registered yet, and the datagram
        // is dropped.
        if (id != 0) {
          auto flow = std::make_shared<Flow>();
          flow->side = self;
          flow->link = link;
          flow->id = id;
          flow->peer = self->from;
          link->flows[id] = flow;
          it = self->flows.emplace(self->from, flow).first;
          RelayServer::Impl::enter(room->second, self->from.address());
          impl.seat(room->second, flow->seat, self->from.address(), self->from.port());
          ++impl.counters[self->natId].connections;
        }
      }
    }
    if (it != self->flows.end()) {
      Flow& flow = *it->second;
      // Set before the bandwidth check, so a flow whose datagrams are being dropped for the cap
      // still counts as active and is not swept as idle.
      flow.lastActive = Clock::now();
      if (!impl.datagramFits(self->natId, true, n)) {
        self->receive();  // over the room's bandwidth: dropped, as a congested link would
        return;
      }
      impl.counters[self->natId].bytesIn += n;
      flow.seat.fromUser += n;
      // Datagrams that come before the stream is open wait in order and are sent by onOpenOk.
      // Those past the limit are dropped, though they were already counted as received.
      if (flow.open) flow.link->mux->sendDatagram(flow.id, datagram);
      else if (flow.pending.size() < kMaxPendingDatagrams) flow.pending.emplace_back(datagram.data(), datagram.size());
    }
    self->receive();
  });
}

void UdpSide::dropFlow(const udp::endpoint& peer, std::string_view reason) {
  const auto it = flows.find(peer);
  if (it == flows.end()) return;
  auto flow = it->second;
  flows.erase(it);
  // An empty reason means that the stream or the whole link is already over, so no reset is sent
  // for it.
  if (!reason.empty()) flow->link->mux->reset(flow->id, reason);
  flow->link->flows.erase(flow->id);
  impl.leave(natId, peer.address());
  impl.unseat(natId, flow->seat, peer.address());
}

void UdpSide::close() {
  if (closed) return;
  closed = true;
  while (!flows.empty()) dropFlow(flows.begin()->first, "room stopped");
  std::error_code ignored;
  sock.close(ignored);
}

// ---- tunnel links ----

void RelayServer::Impl::acceptTunnel(Edge& e) {
  e.tunnel->async_accept([this, &e](std::error_code ec, tcp::socket socket) {
    if (stopped) return;
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      std::error_code rec;
      const auto remote = socket.remote_endpoint(rec);
      const std::string source = rec ? std::string() : remote.address().to_string();
      // Links still in their handshake count too, so one address cannot pile up half-open ones. A
      // socket over the limit is closed as it goes out of scope.
      if (!rec && linksPerSource[source] < opt.maxLinksPerSource) {
        ++linksPerSource[source];
        auto entry = std::make_shared<LinkEntry>();
        entry->serverId = e.edge.serverId;
        entry->source = source;
        // The entry owns the link and the link is given these handlers. Strong pointers in them
        // would form a circle that keeps both alive.
        std::weak_ptr<LinkEntry> weak = entry;
        const std::string serverId = e.edge.serverId;
        auto lookup = [this, serverId](std::string_view device) -> std::optional<relay::Key> {
          // Runs on the io thread and reads the rooms as they are now: a device is known here only
          // while one of its rooms with a key or secret is placed on this edge's server. With
          // several such rooms, the first in id order supplies the key.
          for (const auto& [id, state] : rooms) {
            if (state.room.sn != device || (state.room.secret.empty() && !state.room.linkKey)) continue;
            for (const auto& [sid, address] : state.room.edges)
              if (sid == serverId)
                return state.room.linkKey ? *state.room.linkKey : proto::edgeLinkKey(state.room.secret, serverId);
          }
          return std::nullopt;
        };
        relay::MuxLink::Events ev;
        ev.onUp = [this, weak](const std::string& device) {
          if (auto entry = weak.lock()) {
            entry->sn = device;
            linkUp(entry);
          }
        };
        ev.onOpen = [weak](StreamId id, const relay::OpenInfo&) {
          // Streams are opened from this side only, so one that the device tries to open is turned
          // down.
          if (auto entry = weak.lock()) entry->mux->refuse(id, "the edge opens streams");
        };
        ev.onOpenOk = [weak](StreamId id) {
          auto entry = weak.lock();
          if (!entry) return;
          if (auto p = entry->pipes.find(id); p != entry->pipes.end()) p->second->opened();
          if (auto f = entry->flows.find(id); f != entry->flows.end()) {
            Flow& flow = *f->second;
            // Marked open before the backlog goes, and both happen in one handler, so a datagram
            // received later cannot get ahead of those that waited.
            flow.open = true;
            for (const std::string& d : flow.pending) entry->mux->sendDatagram(id, d);
            flow.pending.clear();
          }
        };
        // Refused (the LAN service is down, or the room unknown there) or reset: the outside user
        // hears of it at once.
        const auto dropStream = [weak](StreamId id) {
          auto entry = weak.lock();
          if (!entry) return;
          if (auto p = entry->pipes.find(id); p != entry->pipes.end()) {
            // Copied out before the erase, which could drop the last reference. end() and
            // dropFlow() get no reason because the other side has already given the stream up.
            auto pipe = p->second;
            entry->pipes.erase(p);
            pipe->end({});
          }
          if (auto f = entry->flows.find(id); f != entry->flows.end()) {
            auto flow = f->second;
            entry->flows.erase(f);
            if (auto side = flow->side.lock()) side->dropFlow(flow->peer, {});
          }
        };
        ev.onOpenFail = [dropStream](StreamId id, std::string_view) { dropStream(id); };
        ev.onData = [weak](StreamId id, std::span<const char> bytes) {
          auto entry = weak.lock();
          if (!entry) return;
          if (auto p = entry->pipes.find(id); p != entry->pipes.end()) p->second->deliver(bytes);
        };
        ev.onDatagram = [this, weak](StreamId id, std::span<const char> bytes) {
          auto entry = weak.lock();
          if (!entry) return;
          const auto f = entry->flows.find(id);
          if (f == entry->flows.end()) return;
          auto side = f->second->side.lock();
          if (!side) return;
          f->second->lastActive = Clock::now();
          // Over the cap the datagram is dropped before it is counted. Unlike a Pipe, a datagram
          // flow has no way to hold the sender back.
          if (!datagramFits(side->natId, false, bytes.size())) return;
          counters[side->natId].bytesOut += bytes.size();
          f->second->seat.toUser += bytes.size();
          side->sendTo(f->second->peer, bytes);
        };
        ev.onWritable = [weak](StreamId id) {
          auto entry = weak.lock();
          if (!entry) return;
          if (auto p = entry->pipes.find(id); p != entry->pipes.end()) p->second->push();
        };
        ev.onFin = [weak](StreamId id) {
          auto entry = weak.lock();
          if (!entry) return;
          if (auto p = entry->pipes.find(id); p != entry->pipes.end()) p->second->fin();
        };
        ev.onReset = [dropStream](StreamId id, std::string_view) { dropStream(id); };
        ev.onClose = [this, weak](std::string_view) {
          if (auto entry = weak.lock()) linkClosed(entry);
        };
        relay::MuxLink::Options options;
        options.handshakeLimit = std::chrono::duration_cast<std::chrono::milliseconds>(opt.helloLimit);
        options.udpIdle = std::chrono::duration_cast<std::chrono::milliseconds>(opt.udpIdle);
        entry->mux = relay::MuxLink::accept(std::move(socket), std::move(lookup), std::move(ev), options);
        // Registered before start(), so that the entry is held by something other than this
        // handler once events begin to arrive.
        handshaking.insert(entry);
        entry->mux->start();
      }
    }
    acceptTunnel(e);
  });
}

void RelayServer::Impl::linkUp(const std::shared_ptr<LinkEntry>& entry) {
  handshaking.erase(entry);
  auto& slot = links[{entry->sn, entry->serverId}];
  // A device has one link per edge; the newer one is the one q7tunnel still uses.
  if (slot && slot != entry) slot->mux->close("replaced by a newer link");
  slot = entry;
}

void RelayServer::Impl::linkClosed(const std::shared_ptr<LinkEntry>& entry) {
  handshaking.erase(entry);
  // Undoes the count acceptTunnel() made for this link, whether or not its handshake ever
  // finished.
  if (auto it = linksPerSource.find(entry->source); it != linksPerSource.end() && --it->second == 0)
    linksPerSource.erase(it);
  const auto it = links.find({entry->sn, entry->serverId});
  // A link replaced in linkUp() may report its end after the newer one took the slot; comparing
  // the entries keeps it from removing its successor.
  if (it != links.end() && it->second == entry) links.erase(it);
  // end() and dropFlow() erase from the entry's maps, so the loops walk maps moved out of it.
  auto pipes = std::move(entry->pipes);
  for (auto& [id, pipe] : pipes) pipe->end({});
  auto flows = std::move(entry->flows);
  for (auto& [id, flow] : flows)
    if (auto side = flow->side.lock()) side->dropFlow(flow->peer, {});
}

// ---- rooms ----

std::string RelayServer::Impl::open(const RelayRoom& room) {
  if (const auto it = rooms.find(room.natId); it != rooms.end()) {
    if (it->second.room == room) return {};
    // A list or limit changed, or the console token: the next connection (or console request) is
    // judged by it, the live ones go on.
    RelayRoom samePolicy = room;
    // The new room with the old values of the fields that may change in place. If that equals the
    // old room, nothing else differs and a restart is not needed.
    samePolicy.policy = it->second.room.policy;
    samePolicy.consoleToken = it->second.room.consoleToken;
    samePolicy.consoleExpiry = it->second.room.consoleExpiry;
    samePolicy.rate = it->second.room.rate;
    if (it->second.room == samePolicy) {
      it->second.room.policy = room.policy;
      it->second.room.consoleToken = room.consoleToken;
      it->second.room.consoleExpiry = room.consoleExpiry;
      it->second.room.rate = room.rate;
      applyRate(it->second);
      return {};
    }
    // A change to anything else, such as the port, domain, protocol or edges, ends the live
    // connections and opens the room from scratch.
    close(room.natId);
  }
  RoomState state;
  state.room = room;
  {
    const RelayCounters& c = counters[room.natId];
    state.flowBase = c.bytesIn + c.bytesOut;
  }
  applyRate(state);
  const bool web = room.protocol == "HTTP" || room.protocol == "HTTPS";
  if (web) {
    const bool tls = room.protocol == "HTTPS";
    const std::uint16_t shared = tls ? opt.httpsPort : opt.httpPort;
    // All edges are checked before a domain is entered below, so a refusal leaves nothing
    // registered.
    for (const auto& edge : room.edges) {
      const std::string& address = edge.second;
      const bool listening = std::any_of(edges.begin(), edges.end(), [&](const Edge& e) {
        return e.edge.address == address && (tls ? e.https : e.http);
      });
      if (!listening) return room.protocol + " 共享端口 " + std::to_string(shared) + " 未能在 " + address + " 上监听，房间未启动";
      // Keyed by address and domain but not by protocol, so one domain on an address belongs to
      // one room, be it HTTP or HTTPS.
      const auto taken = domains.find({address, room.target});
      if (taken != domains.end() && taken->second != room.natId)
        return "域名 " + room.target + " 已被其他房间使用，房间未启动";
    }
    for (const auto& [serverId, address] : room.edges) domains[{address, room.target}] = room.natId;
    rooms.emplace(room.natId, std::move(state));
    return {};
  }
  const auto port = portOf(room.target);
  if (!port) return "公网端口 " + room.target + " 无效，房间未启动";
  const std::string refusal = "公网端口 " + room.target + " 已被占用或无法监听，房间未启动";
  for (const auto& [serverId, address] : room.edges) {
    std::error_code ec;
    const auto ip = asio::ip::make_address(address, ec);
    if (ec) return refusal;
    if (room.protocol == "UDP") {
      udp::socket sock(io);
      sock.open(ip.is_v4() ? udp::v4() : udp::v6(), ec);
      if (!ec) sock.bind({ip, *port}, ec);
      // Sockets already bound for earlier edges belong to the local `state`, so returning here
      // closes them: a room listens on all its edges or on none.
      if (ec) return refusal;
      auto side = std::make_shared<UdpSide>(*this, std::move(sock));
      side->natId = room.natId;
      side->serverId = serverId;
      state.udp.push_back(side);
    } else {
      auto acceptor = std::make_unique<tcp::acceptor>(io);
      acceptor->open(ip.is_v4() ? tcp::v4() : tcp::v6(), ec);
      if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
      if (!ec) acceptor->bind({ip, *port}, ec);
      if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
      if (ec) return refusal;
      state.acceptors.emplace_back(serverId, std::move(acceptor));
    }
  }
  // Placed in the map before the first accept, because the handlers look the room up by its id.
  // The acceptors are held by pointer, so moving the state did not move them.
  auto& placed = rooms.emplace(room.natId, std::move(state)).first->second;
  for (auto& [serverId, acceptor] : placed.acceptors) acceptOutside(room.natId, serverId, *acceptor);
  for (auto& side : placed.udp) side->receive();
  return {};
}

void RelayServer::Impl::close(std::int64_t natId) {
  const auto it = rooms.find(natId);
  if (it == rooms.end()) return;
  // The room leaves the map before its connections end. Pipe::end() then finds no room and does
  // not erase from the set that the loop below is walking.
  RoomState state = std::move(it->second);
  rooms.erase(it);
  // Whatever else carried the room's bytes on this meter (a relayed visit) stops with it.
  state.meter->retire();
  std::error_code ignored;
  for (auto& [serverId, acceptor] : state.acceptors) acceptor->close(ignored);
  for (auto& side : state.udp) side->close();
  for (auto& pipe : state.pipes) pipe->end("room stopped");
  // Frees the room's domains for others. The entries in `counters` are left, so a room's traffic
  // totals go on over a restart.
  std::erase_if(domains, [&](const auto& d) { return d.second == natId; });
  std::erase_if(refusalLogs, [&](const auto& l) { return l.first.first == natId; });
}

void RelayServer::Impl::acceptOutside(std::int64_t natId, const std::string& serverId, tcp::acceptor& acceptor) {
  acceptor.async_accept([this, natId, serverId, &acceptor](std::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || stopped) return;
    const auto room = rooms.find(natId);
    if (room == rooms.end()) return;  // closed meanwhile: the acceptor is gone
    if (!ec) startPipe(natId, serverId, std::move(socket), {}, nullptr);
    acceptOutside(natId, serverId, acceptor);
  });
}

void RelayServer::Impl::startPipe(std::int64_t natId, const std::string& serverId, tcp::socket socket,
                                  std::string lead, std::unique_ptr<HttpGate> gate) {
  const auto room = rooms.find(natId);
  std::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  const auto local = socket.local_endpoint(ec);
  // Judged before a stream is opened, so a refused user costs the hosting device nothing. The
  // socket closes when this function returns.
  if (room == rooms.end() || ec || !admit(room->second, remote.address())) return;
  // No link of the hosting device: nobody could answer, so the user is not kept waiting.
  auto link = linkOf(room->second.room.sn, serverId);
  if (!link) return;
  const StreamId id = link->mux->open(openInfo(room->second.room, relay::Transport::Tcp, remote.address(), remote.port(),
                                               local.address(), local.port()));
  if (id == 0) return;
  // Read and written directly once ready; the waits stay asynchronous.
  socket.non_blocking(true, ec);
  auto pipe = std::make_shared<Pipe>(*this, std::move(socket));
  pipe->natId = natId;
  pipe->link = link;
  pipe->id = id;
  pipe->heard = !lead.empty();
  // The bytes read while sniffing. They go to the room first, through the push() that opened()
  // makes, before more is read from the socket.
  pipe->out = std::move(lead);
  pipe->gate = std::move(gate);
  pipe->source = remote.address();
  // Registered with the link and with the room; Pipe::end() takes it out of both.
  link->pipes[id] = pipe;
  room->second.pipes.insert(pipe);
  enter(room->second, pipe->source);
  seat(room->second, pipe->seat, pipe->source, remote.port());
  ++counters[natId].connections;
  // An outside user is not kept waiting on a LAN service that does not answer.
  if (const int limit = room->second.room.policy.openTimeoutSeconds; limit > 0) {
    pipe->openLimit = std::make_unique<asio::steady_timer>(io, std::chrono::seconds(limit));
    // The timer belongs to the pipe, so its handler holds only a weak pointer. The check of `open`
    // covers a limit that ran out just as the stream opened.
    pipe->openLimit->async_wait([weak = std::weak_ptr<Pipe>(pipe)](std::error_code ec) {
      const auto p = weak.lock();
      if (!ec && p && !p->open) p->end("LAN service did not answer in time");
    });
  }
}

bool RelayServer::Impl::admit(RoomState& state, const asio::ip::address& source) {
  // Besides the number of distinct visitors, the policy is told whether this address is among them
  // already, so a further connection of a present visitor can be told from a new one.
  const Refusal refusal = judge(state.room.policy, source, localClock(), opt.regions.get(), state.visitors.size(),
                                state.visitors.count(source) != 0);
  if (refusal == Refusal::None) return true;
  const std::int64_t natId = state.room.natId;
  ++counters[natId].refused;
  // One line a minute per room and reason: a flood of refused users does not flood the log.
  auto& log = refusalLogs[{natId, refusal}];
  const auto now = Clock::now();
  if (log.last != Clock::time_point{} && now - log.last < std::chrono::minutes(1)) {
    ++log.quiet;
    return false;
  }
  // A refusal at second 0 is logged, five more up to second 59 are only counted, and the next one
  // at second 61 is logged with the note that five others came.
  const std::string more = log.quiet == 0 ? std::string() : "（此前一分钟内另有 " + std::to_string(log.quiet) + " 次）";
  std::fprintf(stderr, "房间 %lld 拒绝了来自 %s 的连接：%s%s\n", static_cast<long long>(natId), source.to_string().c_str(),
               refusalText(refusal), more.c_str());
  log.last = now;
  log.quiet = 0;
  return false;
}

// ---- shared HTTP and HTTPS ports ----

void RelayServer::Impl::acceptShared(Edge& e, bool tls) {
  auto& acceptor = tls ? *e.https : *e.http;
  acceptor.async_accept([this, &e, tls](std::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || stopped) return;
    if (!ec) sniff(e.edge, tls, std::make_shared<tcp::socket>(std::move(socket)));
    acceptShared(e, tls);
  });
}

void RelayServer::Impl::sniff(const RelayEdge& edge, bool tls, std::shared_ptr<tcp::socket> socket) {
  std::error_code ec;
  const auto remote = socket->remote_endpoint(ec);
  if (ec) return;
  const std::string source = remote.address().to_string();
  // Limits how many connections of one address may wait unrouted at the same time; finish() gives
  // the place back.
  if (pendingPerSource[source] >= opt.maxPendingPerSource) return;
  ++pendingPerSource[source];

  struct Sniff {
    std::shared_ptr<tcp::socket> socket;
    std::string seen, forward;
    std::unique_ptr<HttpGate> gate;
    std::array<char, 4096> buf{};
    std::unique_ptr<asio::steady_timer> deadline;
    bool done = false;
  };
  auto s = std::make_shared<Sniff>();
  s->socket = socket;
  if (!tls) s->gate = std::make_unique<HttpGate>(opt.maxHeadBytes);
  // One deadline for the whole head, not per read: a trickling client is cut all the same.
  s->deadline = std::make_unique<asio::steady_timer>(io, opt.helloLimit);
  s->deadline->async_wait([s](std::error_code ec) {
    // finish() cancels the timer, but a handler already on its way still runs. `done` then keeps
    // it from closing a socket that has been routed to a room.
    if (ec || s->done) return;
    std::error_code ignored;
    // Closing makes the pending read complete with an error, and that path does the cleaning up
    // through finish().
    s->socket->close(ignored);
  });

  auto finish = [this, s, source]() {
    s->done = true;
    s->deadline->cancel();
    if (auto it = pendingPerSource.find(source); it != pendingPerSource.end() && --it->second == 0)
      pendingPerSource.erase(it);
  };
  // The function captures the pointer to itself so that it can be called for the next read. That
  // is a circle, so the paths that stop reading set it to nullptr.
  auto step = std::make_shared<std::function<void()>>();
  *step = [this, s, step, finish, edge, tls]() {
    s->socket->async_read_some(asio::buffer(s->buf), [this, s, step, finish, edge, tls](std::error_code ec, std::size_t n) {
      if (ec || stopped) {
        finish();
        *step = nullptr;
        return;
      }
      const std::string_view chunk(s->buf.data(), n);
      std::string name;
      if (tls) {
        s->seen.append(chunk);
        const auto hello = readClientHelloName(s->seen);
        // An unfinished hello over the limit falls through with its state still NeedMore and is
        // closed below like a bad one.
        if (hello.state == ClientHelloName::State::NeedMore && s->seen.size() <= opt.maxHeadBytes) {
          (*step)();
          return;
        }
        finish();
        *step = nullptr;
        if (hello.state != ClientHelloName::State::Found || hello.name.empty()) return;  // closed: no page to show
        name = hello.name;
      } else {
        const auto verdict = s->gate->feed(chunk, s->forward);
        if (verdict == HttpGate::Verdict::NeedMore) {
          (*step)();
          return;
        }
        finish();
        *step = nullptr;
        // Without a usable Host the request names no room: it gets the same page as an unknown one.
        if (verdict == HttpGate::Verdict::Go) name = s->gate->host();
      }
      const auto route = domains.find({edge.address, name});
      const auto room = route == domains.end() ? rooms.end() : rooms.find(route->second);
      // The protocol must fit the port as well: an HTTPS room's domain asked for on the HTTP port
      // gets the 404 page, not the room.
      if (room == rooms.end() || room->second.room.protocol != (tls ? "HTTPS" : "HTTP")) {
        if (!tls) asio::async_write(*s->socket, asio::buffer(notFoundResponse()), [s](std::error_code, std::size_t) {
            std::error_code ignored;
            s->socket->shutdown(tcp::socket::shutdown_both, ignored);
            s->socket->close(ignored);
          });
        return;
      }
      // What was read so far goes along as the lead: the TLS bytes untouched, so the handshake
      // takes place with the room itself, or the HTTP bytes the gate has released. The gate goes
      // on checking later requests.
      startPipe(room->first, edge.serverId, std::move(*s->socket), tls ? std::move(s->seen) : std::move(s->forward),
                std::move(s->gate));
    });
  };
  (*step)();
}

void RelayServer::Impl::sweep() {
  sweeper.expires_after(std::chrono::seconds(1));
  sweeper.async_wait([this](std::error_code ec) {
    if (ec || stopped) return;
    const auto limit = Clock::now() - opt.udpIdle;
    for (auto& [natId, state] : rooms)
      for (auto& side : state.udp) {
        // Collected first and dropped afterwards, because dropFlow() erases from the map being
        // walked.
        std::vector<udp::endpoint> idle;
        for (const auto& [peer, flow] : side->flows)
          if (flow->lastActive < limit) idle.push_back(peer);
        for (const auto& peer : idle) side->dropFlow(peer, "idle");
      }
    sample();
    shareBandwidth();
    sweep();
  });
}

void RelayServer::Impl::applyRate(RoomState& state) {
  const auto now = Clock::now();
  // Sets the room's own cap at once. For an adaptive room shareBandwidth() replaces it at the next
  // sweep.
  state.meter->setRate(true, state.room.rate.bytesPerSecond, now);
  state.meter->setRate(false, state.room.rate.bytesPerSecond, now);
}

void RelayServer::Impl::shareBandwidth() {
  const auto now = Clock::now();
  const double seconds = std::chrono::duration<double>(now - lastShare).count();
  lastShare = now;
  // Taken from every meter even when the time is odd, so each share starts from zero.
  std::map<std::int64_t, std::pair<std::uint64_t, std::uint64_t>> moved;
  for (const auto& [id, state] : rooms) moved[id] = state.meter->takeMoved();
  if (seconds <= 0) return;
  struct Use {
    std::uint64_t total = 0;
    std::size_t busy = 0;
  };
  std::map<std::string, std::array<Use, 2>> pools;  // per pool: in, out
  // Rounded for each room before summing. The subtraction below uses the same rounded value, so it
  // cannot go under zero.
  auto perSecond = [&](std::uint64_t bytes) { return static_cast<std::uint64_t>(static_cast<double>(bytes) / seconds); };
  for (const auto& [id, state] : rooms) {
    const auto [in, out] = moved[id];
    auto& use = pools[state.room.rate.pool];
    use[0].total += perSecond(in);
    // A room is busy in a direction if a single byte moved there since the last sweep. Rooms that
    // are not adaptive count too, as they use the same pool.
    use[0].busy += in != 0;
    use[1].total += perSecond(out);
    use[1].busy += out != 0;
  }
  for (auto& [id, state] : rooms) {
    const RoomRate& rate = state.room.rate;
    if (!rate.adaptive) continue;
    const auto [in, out] = moved[id];
    const auto& use = pools[rate.pool];
    // With a pool of 1,000 where this room moved 600 and one other 300 per second, the other's use
    // leaves 700 and the equal share is 500, so the cap is 700 unless the room's own is lower. The
    // other room has 400 left and gets its share of 500.
    state.meter->setRate(true, adaptiveCap(rate.bytesPerSecond, rate.poolBytesPerSecond, use[0].total - perSecond(in),
                                           use[0].busy - (in != 0)), now);
    state.meter->setRate(false, adaptiveCap(rate.bytesPerSecond, rate.poolBytesPerSecond, use[1].total - perSecond(out),
                                            use[1].busy - (out != 0)), now);
  }
}

void RelayServer::Impl::shutdown() {
  // Set first, so handlers that still complete return instead of accepting or sweeping again.
  stopped = true;
  sweeper.cancel();
  if (console) console->close();
  // close() erases from `rooms`, so the ids are copied before the loop that closes them.
  std::vector<std::int64_t> ids;
  for (const auto& [id, state] : rooms) ids.push_back(id);
  for (const auto id : ids) close(id);
  std::error_code ignored;
  for (auto& e : edges)
    for (auto* a : {e.tunnel.get(), e.http.get(), e.https.get()})
      if (a) a->close(ignored);
  // Copies are walked, so the loops do not depend on when linkClosed() takes the entries out of
  // the maps.
  auto all = links;
  for (auto& [key, entry] : all) entry->mux->close("edge stopping");
  for (auto& entry : std::set(handshaking)) entry->mux->close("edge stopping");
}

// ---- console ----

namespace {

std::string plainAddress(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

// Chinese names where the database has them, else whatever it has.
std::string locationText(const Region& region) {
  std::vector<std::string> chinese, other;
  for (const std::string& name : region.names) {
    const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    auto& into = ascii ? other : chinese;
    // Province and city may have the same name. From 中国, China, 北京, Beijing, 北京, Beijing the
    // result is "中国 北京".
    if (std::find(into.begin(), into.end(), name) == into.end()) into.push_back(name);
  }
  const auto& names = chinese.empty() ? other : chinese;
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : " ") + n;
  return out.empty() ? "未知" : out;
}

constexpr std::size_t kSpeedSamples = 6;  // one a second: speeds over the last five seconds

}  // namespace

void RelayServer::Impl::seat(RoomState& state, Seat& s, const asio::ip::address& source, std::uint16_t port) {
  s.cid = ++state.lastCid;
  s.joined = std::time(nullptr);
  s.port = port;
  std::string where;
  if (opt.regions) where = "（" + locationText(opt.regions->lookup(source)) + "）";
  // The log line is remembered so that unseat() can withdraw it if the connection turns out to be
  // an address test.
  s.joinLine = state.log.add(s.joined, consoleTimeText(s.joined) + " 连接 " + std::to_string(s.cid) + " 加入：" +
                              plainAddress(source) + ":" + std::to_string(port) + where);
}

void RelayServer::Impl::unseat(std::int64_t natId, const Seat& s, const asio::ip::address& source, bool probe) {
  const auto room = rooms.find(natId);
  if (room == rooms.end() || s.cid == 0) return;
  // Takes the join line back and adds no leave line, so the log shows nothing of the visit.
  if (probe) return room->second.log.withdraw(s.joinLine);
  const std::time_t now = std::time(nullptr);
  room->second.log.add(now, consoleTimeText(now) + " 连接 " + std::to_string(s.cid) + " 离开：" + plainAddress(source) +
                                ":" + std::to_string(s.port) + "，上传 " + std::to_string(s.toUser) + " 字节，下载 " +
                                std::to_string(s.fromUser) + " 字节");
}

void RelayServer::Impl::sample() {
  const auto now = Clock::now();
  for (auto& [natId, state] : rooms) {
    const RelayCounters& c = counters[natId];
    state.samples.push_back({now, c.bytesIn, c.bytesOut});
    // Samples hold running totals, not differences, so dropping the oldest only moves the start of
    // the measured span.
    if (state.samples.size() > kSpeedSamples) state.samples.pop_front();
  }
}

ConsoleBackend::Access RelayServer::Impl::access(std::int64_t natId, std::string_view token) {
  const auto it = rooms.find(natId);
  if (it == rooms.end()) return Access::NoRoom;
  const RelayRoom& r = it->second.room;
  // A room without a token admits nobody to its console, not even with an empty token. The expiry
  // second itself counts as expired.
  if (r.consoleToken.empty() || !crypto::equalSecrets(r.consoleToken, token) || std::time(nullptr) >= r.consoleExpiry)
    return Access::BadToken;
  return Access::Ok;
}

ConsoleFigures RelayServer::Impl::figures(std::int64_t natId) {
  ConsoleFigures f;
  const auto it = rooms.find(natId);
  if (it == rooms.end()) return f;
  const RoomState& state = it->second;
  const RelayCounters& c = counters[natId];
  f.connections = state.pipes.size();
  for (const auto& side : state.udp) f.connections += side->flows.size();
  f.flow = c.bytesIn + c.bytesOut - state.flowBase;
  f.started = state.started;
  if (state.samples.size() >= 2) {
    const auto& a = state.samples.front();
    const auto& b = state.samples.back();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(b.at - a.at).count();
    if (ms > 0) {
      // Mean speed between the oldest and newest sample: totals of 1,000,000 and 6,000,000 taken
      // 5,000 ms apart give 1,000,000 bytes per second. The totals only grow, so the difference is
      // not negative.
      f.downSpeed = (b.in - a.in) * 1000 / static_cast<std::uint64_t>(ms);
      f.upSpeed = (b.out - a.out) * 1000 / static_cast<std::uint64_t>(ms);
    }
  }
  return f;
}

std::string RelayServer::Impl::log(std::int64_t natId, int minutes) {
  const auto it = rooms.find(natId);
  return it == rooms.end() ? std::string() : it->second.log.since(std::time(nullptr), minutes);
}

std::vector<ConsoleConnection> RelayServer::Impl::connections(std::int64_t natId) {
  std::vector<ConsoleConnection> out;
  const auto it = rooms.find(natId);
  if (it == rooms.end()) return out;
  auto add = [&](const Seat& s, const asio::ip::address& address) {
    ConsoleConnection c;
    c.cid = s.cid;
    c.address = plainAddress(address);
    // Turned round on purpose: what the outside user received is what the room uploaded.
    c.up = s.toUser;
    c.down = s.fromUser;
    c.joined = s.joined;
    const Region region = opt.regions ? opt.regions->lookup(address) : Region{};
    // Without a database, or for an address it does not know, the country is empty and the area is
    // shown as unknown rather than abroad.
    c.area = region.country.empty() ? "未知" : region.country == "CN" ? "国内" : "国外";
    c.location = locationText(region);
    out.push_back(std::move(c));
  };
  for (const auto& pipe : it->second.pipes) add(pipe->seat, pipe->source);
  for (const auto& side : it->second.udp)
    for (const auto& [peer, flow] : side->flows) add(flow->seat, peer.address());
  return out;
}

bool RelayServer::Impl::disconnect(std::int64_t natId, std::uint32_t cid, bool black) {
  const auto it = rooms.find(natId);
  if (it == rooms.end()) return false;
  RoomState& state = it->second;
  std::shared_ptr<Pipe> pipe;
  // Only searched here and ended further down, since ending a pipe or flow erases it from the
  // containers these loops walk.
  for (const auto& p : state.pipes)
    if (p->seat.cid == cid) pipe = p;
  std::shared_ptr<UdpSide> side;
  udp::endpoint peer;
  for (const auto& u : state.udp)
    for (const auto& [from, flow] : u->flows)
      if (flow->seat.cid == cid) {
        side = u;
        peer = from;
      }
  if (!pipe && !side) return false;
  if (black) {
    const std::string address = plainAddress(pipe ? pipe->source : peer.address());
    auto& list = state.room.policy.black;
    // Changes the running room's own policy, so the address is refused from the next connection
    // on. The next openRoom() with a different policy puts the caller's list in place of this one.
    if (std::find(list.begin(), list.end(), address) == list.end() && list.size() < kMaxListEntries) list.push_back(address);
    // Told even when the address was listed already or the list is full, so the receiver must cope
    // with repeats.
    if (opt.onConsoleBlack) opt.onConsoleBlack(natId, address);
  }
  // Only this one connection ends, even with `black`; others from the same address go on until
  // they end by themselves.
  if (pipe) pipe->end("disconnected by the room owner");
  else side->dropFlow(peer, "disconnected by the room owner");
  return true;
}

// ---- RelayServer ----

RelayServer::RelayServer(RelayOptions options)
    : options_(std::move(options)), epoch_(codec::hexEncode(crypto::randomBytes(8))) {
  // Impl keeps references to io_ and options_, and the thread started next runs io_, so nothing
  // may touch Impl directly from outside while that thread lives.
  impl_ = std::make_shared<Impl>(io_, options_);
  thread_ = std::thread([this] {
    // Without the guard, io_.run() would return as soon as no work is pending, which is the case
    // before start().
    auto guard = asio::make_work_guard(io_);
    io_.run();
  });
}

RelayServer::~RelayServer() { stop(); }

template <class F>
auto RelayServer::run(F&& f) -> decltype(f()) {
  if (!thread_.joinable()) return f();  // stopped: nothing else touches the state any more
  // Runs f on the io thread while the caller waits, and an exception from f comes out of get() in
  // the caller. Calling this on the io thread itself would wait for ever, since the task could not
  // begin until get() returned.
  std::packaged_task<decltype(f())()> task(std::forward<F>(f));
  auto result = task.get_future();
  asio::post(io_, [&task] { task(); });
  return result.get();
}

void RelayServer::start(const std::vector<RelayEdge>& edges) {
  // Port 0 turns relaying off: nothing listens, opening a room reports no error, and meterOf()
  // returns null.
  if (options_.tunnelPort == 0) return;
  run([&] {
    for (const RelayEdge& edge : edges) {
      std::error_code ec;
      const auto ip = asio::ip::make_address(edge.address, ec);
      if (ec) continue;
      if (std::any_of(impl_->edges.begin(), impl_->edges.end(), [&](const Impl::Edge& e) { return e.edge.address == edge.address; }))
        continue;  // one server per address: its key is the one links here use
      auto listen = [&](std::uint16_t port, const char* what) -> std::unique_ptr<tcp::acceptor> {
        if (port == 0) return nullptr;
        auto a = std::make_unique<tcp::acceptor>(io_);
        std::error_code e;
        a->open(ip.is_v4() ? tcp::v4() : tcp::v6(), e);
        if (!e) a->set_option(tcp::acceptor::reuse_address(true), e);
        if (!e) a->bind({ip, port}, e);
        if (!e) a->listen(asio::socket_base::max_listen_connections, e);
        if (e) {
          std::fprintf(stderr, "无法在 %s:%u 上监听%s：%s\n", edge.address.c_str(), port, what, e.message().c_str());
          return nullptr;
        }
        return a;
      };
      Impl::Edge e;
      e.edge = edge;
      e.tunnel = listen(options_.tunnelPort, "隧道连接");
      // An address without a tunnel port is of no use, as no device could link to it, so it is
      // skipped whole. A failed HTTP or HTTPS port only leaves that acceptor empty, and open()
      // then refuses web rooms of that kind there.
      if (!e.tunnel) continue;
      e.http = listen(options_.httpPort, " HTTP 中转");
      e.https = listen(options_.httpsPort, " HTTPS 中转");
      impl_->edges.push_back(std::move(e));
    }
    if (options_.consolePort != 0) {
      ConsoleServerOptions copt;
      copt.port = options_.consolePort;
      copt.deadline = options_.helloLimit;
      impl_->console = std::make_unique<ConsoleServer>(io_, *impl_, copt);
      // The console listens only on addresses whose tunnel port could be opened.
      for (const auto& e : impl_->edges) impl_->console->listen(e.edge.address);
    }
    // Edges are fixed from here on, so the references the handlers keep stay valid.
    for (auto& e : impl_->edges) {
      impl_->acceptTunnel(e);
      if (e.http) impl_->acceptShared(e, false);
      if (e.https) impl_->acceptShared(e, true);
    }
    impl_->sweep();
  });
}

void RelayServer::stop() {
  // After the join below the thread is no longer joinable, so a second stop(), such as the
  // destructor's, returns here.
  if (!thread_.joinable()) return;
  run([&] { impl_->shutdown(); });
  // Lets the links send their Close before the thread goes.
  const auto until = Clock::now() + std::chrono::milliseconds(500);
  // Asks on the io thread every 20 ms and goes on as soon as the last link is gone; a link that
  // does not end holds the stop up for about half a second at most.
  while (Clock::now() < until && run([&] { return !impl_->links.empty() || !impl_->handshaking.empty(); }))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  io_.stop();
  thread_.join();
}

std::string RelayServer::openRoom(const RelayRoom& room) {
  if (options_.tunnelPort == 0) return {};
  return run([&] {
    std::string error = impl_->open(room);
    if (!error.empty()) impl_->close(room.natId);
    return error;
  });
}

void RelayServer::closeRoom(std::int64_t natId) {
  run([&] { impl_->close(natId); });
}

std::string RelayServer::restartRoom(const RelayRoom& room) {
  if (options_.tunnelPort == 0) return {};
  // In one step: whoever looks the room's meter up in between finds the new one, never none.
  return run([&] {
    // Both steps run in one task, so no other task on the io thread sees the room missing. The old
    // meter is retired and open() makes a new one; holders of the old one must fetch it again.
    impl_->close(room.natId);
    std::string error = impl_->open(room);
    if (!error.empty()) impl_->close(room.natId);
    return error;
  });
}

std::shared_ptr<RoomMeter> RelayServer::meterOf(std::int64_t natId) {
  if (options_.tunnelPort == 0) return nullptr;
  return run([&]() -> std::shared_ptr<RoomMeter> {
    // The pointer is shared and stays valid after the room closes; holders learn of the closing
    // from the meter's retired().
    const auto it = impl_->rooms.find(natId);
    return it == impl_->rooms.end() ? nullptr : it->second.meter;
  });
}

std::vector<std::int64_t> RelayServer::openRooms() {
  return run([&] {
    std::vector<std::int64_t> out;
    for (const auto& [id, state] : impl_->rooms) out.push_back(id);
    return out;
  });
}

void RelayServer::dropDevice(const std::string& sn) {
  run([&] {
    for (auto& [key, entry] : impl_->links)
      if (key.first == sn) entry->mux->close("device removed");
  });
}

std::vector<std::string> RelayServer::linkedDevices() {
  return run([&] {
    std::vector<std::string> out;
    // A device linked to two edges appears twice, once for each link.
    for (const auto& [key, entry] : impl_->links) out.push_back(key.first);
    return out;
  });
}

RelayCounters RelayServer::counters(std::int64_t natId) {
  return run([&] {
    // Looked up with find(), so asking about an unknown room does not create an entry for it.
    const auto it = impl_->counters.find(natId);
    return it == impl_->counters.end() ? RelayCounters{} : it->second;
  });
}

void RelayServer::addTraffic(std::int64_t natId, std::uint64_t in, std::uint64_t out) {
  run([&] {
    // Adds traffic that did not pass a Pipe or UdpSide. It shows in the console's flow and speed
    // figures, but the meter is not charged here.
    RelayCounters& c = impl_->counters[natId];
    c.bytesIn += in;
    c.bytesOut += out;
  });
}

std::map<std::int64_t, RelayCounters> RelayServer::allCounters() {
  return run([&] { return impl_->counters; });
}

void RelayServer::setLocalClock(std::function<LocalTime()> clock) {
  // The clock is called on the io thread for each new connection judged, so it must not block or
  // call back into this object.
  run([&] { impl_->localClock = std::move(clock); });
}

}  // namespace kx::service
