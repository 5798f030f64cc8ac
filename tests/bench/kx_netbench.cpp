// kx-netbench: throughput and round-trip time of our TCP objects against plain blocking sockets
// in the same run. Prints figures; exits 1 when an echo differs from what was sent.
//
//   kx-netbench --proto pack|tcp|arq [--msg-size N] [--bytes N] [--pings N] [--connect HOST:PORT]
//
// Without --connect each subject talks to its own echo peer on loopback (ours: TcpPackServer /
// TcpServer; plain: a blocking echo thread). With --connect both talk to that external echo
// server (a pack echo server for --proto pack: it must send each body back as one pack).
#include "core/net/arq_client.h"
#include "core/net/arq_server.h"
#include "core/net/io_pool.h"
#include "core/net/pack.h"
#include "core/net/tcp_client.h"
#include "core/net/tcp_engine.h"
#include "core/net/tcp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace kx::net;
using Clock = std::chrono::steady_clock;

namespace {

// The defaults move 64 MiB of payload in 1024-byte messages, which makes 65536 messages after the
// 2000 pings.
struct Options {
  std::string proto = "pack";
  std::size_t msgSize = 1024;
  std::size_t bytes = 64u << 20;
  std::size_t pings = 2000;
  std::string host;  // empty: own loopback peers
  std::uint16_t port = 0;
};

// An empty error means the run finished. A mismatch is kept apart from it because main and runArq
// give it an exit code of its own. rttUs holds one sample for each ping whose echo came back, in
// microseconds.
struct Result {
  double mbps = 0;
  std::vector<double> rttUs;
  bool mismatch = false;
  std::string error;
};

constexpr std::size_t kWindow = 4u << 20;  // bytes in flight before the sender waits
constexpr auto kStallLimit = std::chrono::seconds(10);  // an echo peer silent this long has failed

// Message i is a window of this buffer starting at i % 251, so checks are plain memcmp.
class Payload {
public:
  // Windows start at offset 250 at most, so msg + 256 bytes are enough for the last of them.
  explicit Payload(std::size_t msg) : msg_(msg), base_(msg + 256) {
    for (std::size_t j = 0; j < base_.size(); ++j) base_[j] = static_cast<char>(j * 7 + (j >> 8));
  }
  // Returns a view into the buffer, so the Payload has to outlive it. Message 252 starts at offset
  // 1 and equals message 1: contents repeat every 251 messages, while neighbours differ.
  std::string_view message(std::size_t i) const { return {base_.data() + i % 251, msg_}; }
  std::size_t size() const { return msg_; }

private:
  std::size_t msg_;
  std::vector<char> base_;
};

// Checks an echoed byte stream made of units (messages, or header + message) of equal size.
class StreamCheck {
public:
  // Keeps a reference to the payload, which has to live as long as the check.
  StreamCheck(const Payload& p, bool framed) : p_(p), framed_(framed) {}
  std::size_t unitSize() const { return p_.size() + (framed_ ? kPackHeaderSize : 0); }
  std::string unit(std::size_t i) const {
    return framed_ ? encodePack(p_.message(i)) : std::string(p_.message(i));
  }
  // Takes chunks cut anywhere, since TCP keeps no message borders; pos_ carries the place over
  // between calls. With unframed 1024-byte messages and pos_ at 1000, a chunk of 100 is compared
  // as the last 24 bytes of message 0 and the first 76 of message 1. A piece that differs returns
  // false without moving pos_.
  bool feed(std::string_view chunk) {
    const std::size_t u = unitSize();
    while (!chunk.empty()) {
      const std::size_t idx = pos_ / u, off = pos_ % u;
      const std::size_t n = std::min(chunk.size(), u - off);
      // The piece starts inside a header, which may itself arrive split. The first h bytes are
      // compared with the rest of the header, and whatever the piece holds beyond that with the
      // start of the body.
      if (framed_ && off < kPackHeaderSize) {
        const std::string hdr = encodePack(p_.message(idx)).substr(0, kPackHeaderSize);
        const std::size_t h = std::min(n, kPackHeaderSize - off);
        if (chunk.substr(0, h) != std::string_view(hdr).substr(off, h)) return false;
        if (n > h && chunk.substr(h, n - h) != p_.message(idx).substr(0, n - h)) return false;
      } else {
        const std::size_t bodyOff = off - (framed_ ? kPackHeaderSize : 0);
        if (chunk.substr(0, n) != p_.message(idx).substr(bodyOff, n)) return false;
      }
      pos_ += n;
      chunk.remove_prefix(n);
    }
    return true;
  }
  std::size_t position() const { return pos_; }

private:
  const Payload& p_;
  bool framed_;
  std::size_t pos_ = 0;
};

// Nearest-rank percentile: of five samples, 0.5 gives ceil(2.5) = 3, so the third smallest. The
// vector is taken by value because sorting would otherwise reorder the caller's samples. No
// samples give 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t i = static_cast<std::size_t>(std::ceil(p * v.size()));
  return v[std::min(v.size() - 1, i == 0 ? 0 : i - 1)];
}

// ---- ours ----------------------------------------------------------------------------------

// Shared receive side: counts bytes of payload echoed and flags mismatches.
struct Receiver {
  // add and close are called from network callbacks, while the driving thread sleeps in waitFor
  // until one of them notifies it.
  std::mutex m;
  std::condition_variable cv;
  std::size_t received = 0;  // payload bytes
  std::size_t messages = 0;
  bool bad = false;
  bool closed = false;
  void add(std::size_t bytes, std::size_t msgs, bool ok) {
    {
      std::lock_guard l(m);
      received += bytes;
      messages += msgs;
      // Once set, bad stays set, so a later good echo cannot hide a mismatch.
      bad = bad || !ok;
    }
    // Notified after the lock is released, so the woken thread does not run straight into a held
    // mutex.
    cv.notify_all();
  }
  void close() {
    {
      std::lock_guard l(m);
      closed = true;
    }
    cv.notify_all();
  }
  // Tells a timeout from a closed connection, so that drive can name the right error.
  bool stalled = false;
  template <class P>
  bool waitFor(P pred) {  // false on close, mismatch, or when nothing arrives for a long while
    std::unique_lock l(m);
    for (;;) {
      // Progress is judged per slice of kStallLimit: a slow echo that delivers some bytes in each
      // 10 s may go on for as long as it needs, and only a slice without new bytes counts as a
      // stall.
      const std::size_t before = received;
      if (cv.wait_for(l, kStallLimit, [&] { return pred() || closed || bad; })) break;
      if (received == before) {
        stalled = true;
        return false;
      }
    }
    // The condition is tested once more because the close may arrive after the last echo; the wait
    // has then still succeeded.
    return pred() && !bad;
  }
};

// Drives one connection: sendFn(message) returns false when the send was refused.
template <class SendFn>
void drive(const Options& o, const Payload& p, Receiver& r, SendFn sendFn, Result& res) {
  // Round trips, one message at a time.
  for (std::size_t i = 0; i < o.pings; ++i) {
    const auto t0 = Clock::now();
    // Taken before the send, because the echo may be counted before sendFn has even returned.
    const std::size_t want = r.messages + 1;
    if (!sendFn(p.message(i))) { res.error = "send refused"; return; }
    if (!r.waitFor([&] { return r.messages >= want; })) {
      // A mismatch leaves the error text empty; the callers copy r.bad into the result instead.
      if (!r.bad) res.error = r.stalled ? "echo stalled" : "connection closed";
      return;
    }
    res.rttUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  if (r.bad || !res.error.empty()) return;
  // Throughput, pipelined with a bounded window.
  const std::size_t count = std::max<std::size_t>(1, o.bytes / p.size());
  // The ping echoes are already in received, so the throughput phase counts from here.
  const std::size_t base = r.received;
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t sent = (i + 1) * p.size();
    // The sum includes the message about to go: with 1024-byte messages 4096 may be outstanding,
    // and the next one waits for an echo. A break leaves the error text to the wait after the
    // loop.
    if (!r.waitFor([&] { return sent - (r.received - base) <= kWindow || sent <= kWindow; })) break;
    // Numbering goes on after the pings, because the receiving side counts its expected messages
    // through both phases.
    if (!sendFn(p.message(o.pings + i))) { res.error = "send refused"; return; }
  }
  // The clock stops at the last echo, not at the last send, so data still queued on the way is not
  // counted as delivered.
  if (!r.waitFor([&] { return r.received - base >= count * p.size(); })) {
    if (!r.bad) res.error = r.stalled ? "echo stalled" : "connection closed";
    return;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  // Payload bytes are counted once although they travel both ways, without pack headers, in units
  // of 10^6 bytes.
  res.mbps = count * p.size() / secs / 1e6;
}

Result runOursPack(const Options& o, const Payload& p) {
  Result res;
  // Declared before the server and the client, so it is destroyed after both of them.
  IoPool pool(2);
  TcpPackServer server(pool);
  std::string host = o.host;
  std::uint16_t port = o.port;
  if (host.empty()) {
    server.setEvents({{}, [&](ConnId id, std::string_view d) { server.send(id, d); }, {}});
    // Port 0 lets the system pick a free port, which is read back below. The comma expression sets
    // the error and then returns res.
    if (!server.start("127.0.0.1", 0)) return res.error = "cannot listen", res;
    host = "127.0.0.1";
    port = server.port();
  }
  // r and next are declared before the client, whose callbacks use them, so they outlive it.
  Receiver r;
  std::size_t next = 0;  // only touched on the client's strand
  TcpPackClient client(pool);
  client.setKeepAlive(0, 0);
  client.setEvents({{},
                    [&](std::string_view body) {
                      // Bodies carry no number; each is compared with the next message expected,
                      // so an echo out of order also counts as a mismatch.
                      const bool ok = body == p.message(next++);
                      r.add(body.size(), 1, ok);
                    },
                    [&](SocketOp, int) { r.close(); }});
  if (!client.start(host, port)) return res.error = "cannot start", res;
  while (client.state() == TcpPackClient::Starting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!client.isConnected()) return res.error = "cannot connect", res;
  drive(o, p, r, [&](std::string_view m) { return client.send(m); }, res);
  res.mismatch = r.bad;
  return res;
}

Result runOursTcp(const Options& o, const Payload& p) {
  Result res;
  IoPool pool(2);
  TcpServer server(pool);
  std::string host = o.host;
  std::uint16_t port = o.port;
  if (host.empty()) {
    server.setEvents({{}, [&](ConnId id, std::string_view d) { server.send(id, d); }, {}});
    if (!server.start("127.0.0.1", 0)) return res.error = "cannot listen", res;
    host = "127.0.0.1";
    port = server.port();
  }
  // The raw client side is our engine without framing.
  Receiver r;
  StreamCheck check(p, false);
  auto engine = detail::TcpEngine::create(pool.context(), std::nullopt);
  std::atomic<bool> up{false};
  engine->setEvents({[&](ConnId) { up = true; },
                     [&](ConnId, std::string_view d) {
                       // A chunk may finish no message or several, so the count is the difference
                       // of whole messages before and after. Going from position 1000 to 1100 with
                       // 1024-byte messages completes one.
                       const std::size_t before = check.position() / p.size();
                       const bool ok = check.feed(d);
                       r.add(d.size(), check.position() / p.size() - before, ok);
                     },
                     [&](ConnId, SocketOp, int) { r.close(); }});
  engine->open();
  std::error_code ec;
  const ConnId id = engine->connect(host, port, {}, 0, 0, ec);
  // Id 0 means that the connect could not be started, and ec then holds the reason.
  if (id == 0) return res.error = ec.message(), res;
  while (!up && engine->connectionCount() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!up) return res.error = "cannot connect", res;
  drive(o, p, r, [&](std::string_view m) { return engine->send(id, m); }, res);
  engine->stop(true);
  res.mismatch = r.bad;
  return res;
}

// ---- plain blocking sockets ----------------------------------------------------------------

bool writeAll(int fd, const char* d, std::size_t n) {
  // send may accept only part of the data, so the loop moves on by what was taken until nothing is
  // left.
  while (n) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE would
    // end the process.
    const ssize_t k = ::send(fd, d, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    d += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

// Returns a connected blocking socket that the caller has to close, or -1. The host has to be a
// dotted IPv4 address, as no name is looked up.
int connectTo(const std::string& host, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Without TCP_NODELAY small messages could be held back until earlier ones are acknowledged,
  // which would distort the round-trip times.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // After this long without data recv returns an error, so a silent peer ends the plain run at the
  // same limit as waitFor uses for ours.
  const timeval stall{static_cast<time_t>(kStallLimit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &stall, sizeof stall);
  return fd;
}

// Our own echo peer returns bytes as they come and knows nothing of packs; framed only changes
// what is sent and what is expected back. The pings run on the calling thread alone, while the
// throughput phase adds a writer thread.
Result runPlain(const Options& o, const Payload& p, bool framed) {
  Result res;
  std::string host = o.host;
  std::uint16_t port = o.port;
  int lfd = -1;
  std::thread echo;
  if (host.empty()) {
    lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The zeroed port makes the system choose one, and getsockname then overwrites a with the real
    // number.
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 1) != 0 ||
        ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return res.error = "cannot listen", res;
    host = "127.0.0.1";
    port = ntohs(a.sin_port);
    // Serves a single connection and ends when the client side shuts down, which is what lets the
    // join at the end return.
    echo = std::thread([lfd] {
      const int c = ::accept(lfd, nullptr, nullptr);
      if (c < 0) return;
      const int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::vector<char> buf(64 * 1024);
      for (;;) {
        const ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
        if (n <= 0 || !writeAll(c, buf.data(), static_cast<std::size_t>(n))) break;
      }
      ::close(c);
    });
  }
  const int fd = connectTo(host, port);
  if (fd < 0) {
    res.error = "cannot connect";
  } else {
    StreamCheck check(p, framed);
    const std::size_t u = check.unitSize();
    std::vector<char> buf(64 * 1024);
    // Never asks for more than the bytes still due, so a read cannot run past the units it was
    // asked for. After a mismatch it goes on reading to the end, which keeps the other side from
    // blocking on full buffers.
    auto readUnits = [&](std::size_t bytes) {
      while (bytes) {
        const ssize_t n = ::recv(fd, buf.data(), std::min(buf.size(), bytes), 0);
        if (n <= 0) return false;
        if (!check.feed({buf.data(), static_cast<std::size_t>(n)})) res.mismatch = true;
        bytes -= static_cast<std::size_t>(n);
      }
      return !res.mismatch;
    };
    for (std::size_t i = 0; i < o.pings && res.error.empty() && !res.mismatch; ++i) {
      // Built before the clock starts, so copying and encoding stay out of the round-trip time.
      const std::string m = check.unit(i);
      const auto t0 = Clock::now();
      if (!writeAll(fd, m.data(), m.size()) || !readUnits(u)) {
        if (!res.mismatch) res.error = "connection lost";
        break;
      }
      res.rttUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    if (res.error.empty() && !res.mismatch) {
      const std::size_t count = std::max<std::size_t>(1, o.bytes / p.size());
      const auto t0 = Clock::now();
      // Writing needs its own thread: if everything were sent before the first read, the echo peer
      // would block on its own full send buffer, stop reading, and both sides would wait for each
      // other.
      std::thread writer([&] {
        for (std::size_t i = 0; i < count; ++i) {
          const std::string m = check.unit(o.pings + i);
          if (!writeAll(fd, m.data(), m.size())) break;
        }
      });
      if (!readUnits(count * u) && !res.mismatch) res.error = "connection lost";
      writer.join();
      res.mbps = count * p.size() / std::chrono::duration<double>(Clock::now() - t0).count() / 1e6;
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  // The client socket is shut down by now, which ends the echo thread's recv. The listening socket
  // is closed only after the thread that uses it has ended.
  if (echo.joinable()) echo.join();
  if (lfd >= 0) ::close(lfd);
  return res;
}

// ---- reliable UDP ---------------------------------------------------------------------------

// Drops and delays datagrams between a client and one server port, in both directions, to
// measure reliable UDP over a lossy long link on loopback without special rights.
class ImpairedRelay {
public:
  // The socket is bound and its port read before the thread starts, so port() is valid as soon as
  // the constructor returns.
  ImpairedRelay(std::uint16_t serverPort, double loss, int delayMs) : serverPort_(serverPort), loss_(loss), delay_(delayMs) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Asks for 8 MiB each way so that bursts are less likely to overflow the socket and add drops
    // beyond the chosen rate; the system may grant less.
    const int buf = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // The thread polls for 5 ms at most, so it soon sees the flag. The socket is closed only after
  // the join, and datagrams still held are discarded.
  ~ImpairedRelay() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

private:
  struct Held {
    Clock::time_point due;
    sockaddr_in to;
    std::string data;
  };
  void run() {
    // The fixed seed makes the drop pattern the same in each run, by order of arrival.
    std::uint64_t rng = 0x2545F4914F6CDD1Dull;
    auto chance = [&] {
      rng ^= rng << 13, rng ^= rng >> 7, rng ^= rng << 17;
      // The top 53 bits divided by 2^53 give a value from 0 up to but not including 1, so a loss
      // of 0 drops nothing and 0.05 drops about one datagram in twenty.
      return (rng >> 11) * (1.0 / 9007199254740992.0);
    };
    sockaddr_in server{}, client{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(serverPort_);
    bool haveClient = false;
    std::deque<Held> held;  // one fixed delay: due times are in arrival order
    std::string buf(70000, '\0');
    while (!stop_) {
      int wait = 5;
      // Sleeps until the oldest datagram is due, within 0 to 5 ms: one due in 20 ms still gives a
      // wait of 5, so that new arrivals and stop_ are noticed in time.
      if (!held.empty())
        wait = static_cast<int>(std::clamp<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(held.front().due - Clock::now()).count(), 0, 5));
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, wait) > 0) {
        // Empties the socket before anything is sent on, so due times are stamped close to the
        // real arrival. MSG_DONTWAIT makes recvfrom return -1 when nothing is left.
        for (;;) {
          sockaddr_in from{};
          socklen_t len = sizeof from;
          const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
          if (n < 0) break;
          // The source address alone gives the direction: what comes from the server goes to the
          // client, and any other sender becomes the client. The relay therefore serves one client
          // at a time, the latest to send.
          const bool fromServer = from.sin_port == server.sin_port && from.sin_addr.s_addr == server.sin_addr.s_addr;
          if (!fromServer) {
            client = from;
            haveClient = true;
          }
          if (chance() < loss_ || (fromServer && !haveClient)) continue;
          // The delay applies to each direction, so 20 ms adds at least 40 ms to a round trip.
          held.push_back({Clock::now() + std::chrono::milliseconds(delay_), fromServer ? client : server,
                          buf.substr(0, static_cast<std::size_t>(n))});
        }
      }
      const auto now = Clock::now();
      // Only the front needs testing, as due times follow arrival order. The relay thus drops and
      // delays datagrams but does not reorder them itself.
      while (!held.empty() && held.front().due <= now) {
        const auto& h = held.front();
        ::sendto(fd_, h.data.data(), h.data.size(), 0, reinterpret_cast<const sockaddr*>(&h.to), sizeof h.to);
        held.pop_front();
      }
    }
  }
  std::uint16_t serverPort_, port_ = 0;
  double loss_;
  int delay_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The service library's defaults, and a setting for long lossy links (what the loss test uses).
ArqSettings arqDefaults(std::size_t msg) {
  ArqSettings a;
  // Only ever raises the limit: a small message size leaves the library's default as it is.
  a.maxMessage = std::max<std::size_t>(a.maxMessage, msg);
  return a;
}
ArqSettings arqWide(std::size_t msg) {
  ArqSettings a = arqDefaults(msg);
  a.nodelay = 1;
  a.intervalMs = 10;
  a.fastResend = 2;
  a.noCongestion = true;
  a.sendWindow = a.receiveWindow = 1024;
  return a;
}

// Server and client get the same settings, so a row compares matching ends. Any loss or delay puts
// a relay in front of the server port on loopback, which is why runArq skips its lossy rows for an
// external host.
Result runOursArq(const Options& o, const Payload& p, const ArqSettings& arq, double loss, int delayMs) {
  Result res;
  IoPool pool(2);
  UdpSettings udp;
  udp.detectAttempts = 0;  // a benchmark must not be cut by detection on a slow link
  ArqServer server(arq, udp, pool);
  std::string host = o.host;
  std::uint16_t port = o.port;
  if (host.empty()) {
    server.onReceive = [&](ConnId id, std::string& m) { server.send(id, m); };
    if (!server.start("127.0.0.1", 0)) return res.error = "cannot listen", res;
    host = "127.0.0.1";
    port = server.localPort();
  }
  std::unique_ptr<ImpairedRelay> relay;
  if (loss > 0 || delayMs > 0) {
    // From here on the client is given the relay's port and the relay the server's, so neither end
    // needs to know of the impairment.
    relay = std::make_unique<ImpairedRelay>(port, loss, delayMs);
    host = "127.0.0.1";
    port = relay->port();
  }
  Receiver r;
  std::size_t next = 0;  // only touched on the client's strand
  std::atomic<bool> up{false};
  ArqClient client(arq, udp, pool);
  client.onConnect = [&] { up = true; };
  client.onReceive = [&](std::string& m) {
    const bool ok = m == p.message(next++);
    r.add(m.size(), 1, ok);
  };
  client.onClose = [&](CloseReason) { r.close(); };
  if (!client.start(host, port)) return res.error = "cannot start", res;
  // UDP may never give any answer, so the handshake wait has a limit of its own.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!up && client.state() != ClientState::Stopped && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!up) return res.error = "no handshake", res;
  drive(o, p, r, [&](std::string_view m) { return client.send(m); }, res);
  res.mismatch = r.bad;
  client.stop();
  return res;
}

// Plain datagrams against a blocking echo thread: the floor under any reliable UDP. Lost
// datagrams are not recovered; they are counted and the run goes on.
Result runPlainUdp(const Options& o, const Payload& p) {
  Result res;
  const int echoFd = ::socket(AF_INET, SOCK_DGRAM, 0), fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(echoFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(echoFd, reinterpret_cast<sockaddr*>(&a), &len);
  // The 200 ms timeout does two jobs: it lets the echo thread wake up to look at stop, and it
  // tells the sending side that an echo is not coming.
  const timeval quiet{0, 200000};
  ::setsockopt(echoFd, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    std::vector<char> buf(70000);
    while (!stop) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      const ssize_t n = ::recvfrom(echoFd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n >= 0) ::sendto(echoFd, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  });
  std::vector<char> buf(70000);
  std::size_t lost = 0;
  for (std::size_t i = 0; i < o.pings; ++i) {
    const auto m = p.message(i);
    const auto t0 = Clock::now();
    ::send(fd, m.data(), m.size(), 0);
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    // A lost ping adds no sample, so the percentiles describe only the echoes that came back.
    if (n < 0) { ++lost; continue; }
    if (std::string_view(buf.data(), static_cast<std::size_t>(n)) != m) res.mismatch = true;
    res.rttUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  // Plain UDP has no flow control, so this window is the only thing that holds the sender back.
  constexpr std::size_t kInFlight = 32;
  const std::size_t count = std::max<std::size_t>(1, o.bytes / p.size());
  std::size_t sent = 0, got = 0;
  const auto t0 = Clock::now();
  while (got + lost < count) {
    while (sent < count && sent - got - lost < kInFlight) {
      const auto m = p.message(sent++);
      ::send(fd, m.data(), m.size(), 0);
    }
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) lost = sent - got;  // silence: whatever is outstanding is gone
    else ++got;
  }
  // Only echoes that came back count towards the rate.
  res.mbps = got * p.size() / std::chrono::duration<double>(Clock::now() - t0).count() / 1e6;
  stop = true;
  // The echo thread leaves its recvfrom within the timeout at the latest; the sockets are closed
  // only after that.
  echo.join();
  ::close(fd);
  ::close(echoFd);
  // print shows either the error or the figures, so the rate is put into the text. runArq does not
  // treat this error as a failed run, because loss is expected here.
  if (lost) res.error = std::to_string(lost) + " datagrams lost (" + std::to_string(res.mbps) + " MB/s)";
  return res;
}

// Declared ahead because runArq uses it before its definition.
void print(const char* name, const Result& r);

/// The ARQ (reliable UDP) mode: our ArqClient against our ArqServer echo (or --connect's), with
/// the library defaults and with wide windows, directly on loopback and through a relay that
/// drops 5 % and delays 20 ms each way; then plain UDP datagrams as the floor.
int runArq(const Options& o) {
  if (o.msgSize == 0 || o.msgSize > 65536) {
    std::fprintf(stderr, "--msg-size must be 1..65536 for arq\n");
    return 64;
  }
  const Payload payload(o.msgSize);
  // With 20 ms each way a ping takes at least 40 ms, so 50 pings need 2 s or more, where the
  // default 2000 would need at least 80 s.
  Options lossy = o;
  lossy.bytes = std::min<std::size_t>(o.bytes, 4u << 20);
  lossy.pings = std::min<std::size_t>(o.pings, 50);
  std::printf("kx-netbench proto=arq msg-size=%zu bytes=%zu pings=%zu peer=%s (lossy rows: bytes=%zu pings=%zu)\n",
              o.msgSize, o.bytes, o.pings,
              o.host.empty() ? "own loopback echo" : (o.host + ":" + std::to_string(o.port)).c_str(), lossy.bytes,
              lossy.pings);
  std::printf("%-22s %10s %10s %10s %10s\n", "", "MB/s", "p50 us", "p90 us", "p99 us");
  bool mismatch = false, failed = false;
  struct Row {
    const char* name;
    ArqSettings arq;
    bool lossy;
  };
  const Row rows[] = {{"arq defaults", arqDefaults(o.msgSize), false},
                      {"arq wide", arqWide(o.msgSize), false},
                      {"arq defaults 5%/20ms", arqDefaults(o.msgSize), true},
                      {"arq wide 5%/20ms", arqWide(o.msgSize), true}};
  for (const auto& row : rows) {
    if (row.lossy && !o.host.empty()) continue;  // the relay sits on loopback in front of our own echo
    const Result r = row.lossy ? runOursArq(lossy, payload, row.arq, 0.05, 20) : runOursArq(o, payload, row.arq, 0, 0);
    print(row.name, r);
    mismatch = mismatch || r.mismatch;
    failed = failed || !r.error.empty();
  }
  if (o.host.empty()) {
    const Result plain = runPlainUdp(o, payload);
    print("plain udp (no arq)", plain);
    mismatch = mismatch || plain.mismatch;
  }
  // A wrong echo outranks a failed run: 1 for a mismatch, else 3 for an error in one of the ARQ
  // rows, else 0.
  if (mismatch) {
    std::printf("FAIL: an echo differed from what was sent\n");
    return 1;
  }
  return failed ? 3 : 0;
}

// ---------------------------------------------------------------------------------------------

void print(const char* name, const Result& r) {
  // A mismatch alone still prints the row, with a mark at its end; the figures may then be
  // incomplete, since drive stops at the first bad echo.
  if (!r.error.empty()) {
    std::printf("%-22s error: %s\n", name, r.error.c_str());
    return;
  }
  std::printf("%-22s %10.1f %10.1f %10.1f %10.1f%s\n", name, r.mbps, percentile(r.rttUs, 0.5),
              percentile(r.rttUs, 0.9), percentile(r.rttUs, 0.99), r.mismatch ? "   ECHO MISMATCH" : "");
}

int usage() {
  std::fprintf(stderr,
               "usage: kx-netbench --proto pack|tcp|arq [--msg-size N] [--bytes N] [--pings N] "
               "[--connect HOST:PORT]\n");
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Every option takes a value, so a flag that stands last, whatever it is, ends in the usage
    // text.
    if (i + 1 >= argc) return usage();
    const std::string v = argv[++i];
    char* end = nullptr;
    if (a == "--proto") {
      o.proto = v;
    } else if (a == "--msg-size" || a == "--bytes" || a == "--pings") {
      const unsigned long long n = std::strtoull(v.c_str(), &end, 10);
      // Refuses a value without digits or with anything after them: "10k" stops at the k.
      if (end == v.c_str() || *end) return usage();
      (a == "--msg-size" ? o.msgSize : a == "--bytes" ? o.bytes : o.pings) = static_cast<std::size_t>(n);
    } else if (a == "--connect") {
      const auto colon = v.rfind(':');
      if (colon == std::string::npos) return usage();
      o.host = v.substr(0, colon);
      const unsigned long port = std::strtoul(v.c_str() + colon + 1, &end, 10);
      // A missing port parses as 0 and is refused here together with trailing text and numbers
      // above 65535.
      if (*end || port == 0 || port > 65535) return usage();
      o.port = static_cast<std::uint16_t>(port);
      in_addr probe{};
      // Host names are refused at this point, because connectTo only converts dotted addresses.
      if (::inet_pton(AF_INET, o.host.c_str(), &probe) != 1) {
        std::fprintf(stderr, "--connect needs a dotted IPv4 address\n");
        return 64;
      }
    } else {
      return usage();
    }
  }
  // Goes first because ARQ has its own size limit, rows and exit code handling.
  if (o.proto == "arq") return runArq(o);
  if (o.proto != "pack" && o.proto != "tcp") return usage();
  // The upper limit comes from the pack format, so it is applied to pack only.
  if (o.msgSize == 0 || (o.proto == "pack" && o.msgSize > kMaxPackBody)) {
    std::fprintf(stderr, "--msg-size must be 1..%u\n", kMaxPackBody);
    return 64;
  }
  const bool framed = o.proto == "pack";
  const Payload payload(o.msgSize);
  std::printf("kx-netbench proto=%s msg-size=%zu bytes=%zu pings=%zu peer=%s\n", o.proto.c_str(), o.msgSize,
              o.bytes, o.pings, o.host.empty() ? "own loopback echo" : (o.host + ":" + std::to_string(o.port)).c_str());
  std::printf("%-22s %10s %10s %10s %10s\n", "", "MB/s", "p50 us", "p90 us", "p99 us");
  const Result ours = framed ? runOursPack(o, payload) : runOursTcp(o, payload);
  print(framed ? "kavrix pack (asio)" : "kavrix tcp (asio)", ours);
  // Runs after ours has finished, so the two do not compete for the processor.
  const Result plain = runPlain(o, payload, framed);
  print("plain blocking socket", plain);
  // Needs a plain rate and plain samples to divide by, so --pings 0 prints no ratios. Above 1
  // means faster for throughput but slower for the round-trip times.
  if (ours.error.empty() && plain.error.empty() && plain.mbps > 0 && !plain.rttUs.empty())
    std::printf("ratio kavrix/plain: throughput %.2fx, p50 %.2fx, p90 %.2fx, p99 %.2fx\n", ours.mbps / plain.mbps,
                percentile(ours.rttUs, 0.5) / percentile(plain.rttUs, 0.5),
                percentile(ours.rttUs, 0.9) / percentile(plain.rttUs, 0.9),
                percentile(ours.rttUs, 0.99) / percentile(plain.rttUs, 0.99));
  if (ours.mismatch || plain.mismatch) {
    std::printf("FAIL: an echo differed from what was sent\n");
    return 1;
  }
  // A mismatch has already returned 1 above; 3 means that one of the two runs ended with an error.
  return ours.error.empty() && plain.error.empty() ? 0 : 3;
}
