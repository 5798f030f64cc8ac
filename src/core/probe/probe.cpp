/*
 * Times how long a host takes to answer and reports whole milliseconds, with -1 standing for every
 * kind of failure. latencyMs picks the method: web requests go out with the host name as given,
 * while the other kinds resolve it once and hand the dotted address to a socket probe. Each probe
 * opens its own non-blocking socket, notes a start time on the steady clock and waits through
 * waitFor against a fixed deadline, so interrupted waits and unrelated packets do not lengthen the
 * limit.
 */
#include "core/probe/probe.h"

#include "core/web/web.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <random>

namespace kx::probe {
namespace {

using Clock = std::chrono::steady_clock;

int elapsedMs(Clock::time_point since) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Takes a long long so that callers can multiply or add first: a limit of 300,000,000 ms times ten
// is 3,000,000,000, which comes out as 2,147,483,647 instead of a negative int.
int clampMs(long long ms) { return static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX)); }

// Closes on every path out of a probe.
class Fd {
public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

private:
  int fd_;
};

bool toSockaddr(const std::string& ipv4, int port, sockaddr_in& out) {
  std::memset(&out, 0, sizeof out);
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<uint16_t>(port));
  return ::inet_pton(AF_INET, ipv4.c_str(), &out.sin_addr) == 1 && out.sin_addr.s_addr != INADDR_ANY;
}

bool validPort(int port) { return port > 0 && port <= 65535; }

// Waits for `events` on fd until the deadline; false on time-out or error.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Recomputed on each pass, so a wait cut short by a signal resumes with only the time that is
    // left. The cast drops fractions: 0.4 ms left becomes 0 and polls without blocking, and so
    // does a deadline missed by under a millisecond.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    // poll also reports errors and hang-ups that were not asked for, so true means "look at the
    // socket", not success; the callers learn the outcome from SO_ERROR or the receive call.
    if (n > 0) return true;
    if (n == 0) {
      if (Clock::now() >= deadline) return false;
      continue;
    }
    if (errno != EINTR) return false;
  }
}

// One's complement sum of big-endian 16-bit words. The carry is folded in a loop because folding
// can carry again: 0x1FFFF gives 0x10000, then 1, and the result is 0xFFFE.
uint16_t internetChecksum(const unsigned char* data, size_t len) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) sum += (uint32_t(data[i]) << 8) | data[i + 1];
  if (len & 1) sum += uint32_t(data[len - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

constexpr size_t kEchoPayload = 32;  // what Windows ping sends

}  // namespace

std::string resolveIpv4(std::string_view host) {
  // c_str() would end the name at an embedded NUL and a different, shorter host would be looked
  // up.
  if (host.empty() || host.find('\0') != std::string_view::npos) return {};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps getaddrinfo from listing the same address once per type. The
  // lookup itself is not bounded by a probe's time-out, nor counted in the latency.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (::getaddrinfo(std::string(host).c_str(), nullptr, &hints, &result) != 0 || !result) return {};
  std::string out;
  for (addrinfo* a = result; a; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    if (sin->sin_addr.s_addr == INADDR_ANY) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) {
      out = text;
      break;
    }
  }
  ::freeaddrinfo(result);
  return out;
}

int tcpConnect(const std::string& ipv4, int port, int timeoutMs) {
  sockaddr_in addr;
  if (!validPort(port) || !toSockaddr(ipv4, port, addr)) return -1;
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return -1;
  const auto start = Clock::now();
  // A non-blocking connect may finish at once, notably to a local address; otherwise EINPROGRESS
  // means the handshake is under way.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return elapsedMs(start);
  if (errno != EINPROGRESS) return -1;
  if (!waitFor(fd.get(), POLLOUT, start + std::chrono::milliseconds(timeoutMs))) return -1;
  const int ms = elapsedMs(start);
  int error = 0;
  socklen_t len = sizeof error;
  // A refused connection makes the socket writable too, so only a pending error of 0 proves the
  // connect succeeded. The time was read before this call to leave it out of the result.
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return -1;
  return ms;
}

int udpHeartbeat(const std::string& ipv4, int port, std::string_view payload, int waitMs) {
  sockaddr_in addr;
  if (!validPort(port) || !toSockaddr(ipv4, port, addr)) return -1;
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return -1;
  // Connected, so only the target's datagrams are seen and a closed port fails at once.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  const auto start = Clock::now();
  if (::send(fd.get(), payload.data(), payload.size(), 0) != static_cast<ssize_t>(payload.size())) return -1;
  const auto deadline = start + std::chrono::milliseconds(waitMs);
  char buffer[2048];
  while (waitFor(fd.get(), POLLIN, deadline)) {
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    // Zero counts as well: an empty datagram is still an answer. The content is not examined, so a
    // reply cut off at the buffer size does no harm.
    if (n >= 0) return elapsedMs(start);
    // Readiness can turn out to be false, for instance when the kernel drops a datagram with a bad
    // checksum; those cases wait again. Other errors, such as a refused port, end the probe.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
  }
  return -1;
}

int icmpEcho(const std::string& ipv4, int timeoutMs) {
  sockaddr_in addr;
  if (!toSockaddr(ipv4, 0, addr)) return -1;
  // An unprivileged ping socket where net.ipv4.ping_group_range allows it, else a raw one (root).
  bool raw = false;
  Fd dgram(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP));
  // Opened only when the ping socket was refused. Both descriptors sit in an Fd, so whichever
  // exists is closed on return.
  Fd rawFd(dgram.valid() ? -1 : ::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP));
  int fd = dgram.get();
  if (!dgram.valid()) {
    if (!rawFd.valid()) return -1;
    fd = rawFd.get();
    raw = true;
  }

  // Identifier, sequence and a payload token tell our reply from those of concurrent probes
  // (a raw socket sees every echo reply of the host; a ping socket has the kernel set the id).
  std::random_device rd;
  const uint32_t r1 = rd(), r2 = rd();
  // One random number supplies both fields: 0x12345678 gives id 0x5678 and sequence 0x1234.
  const uint16_t id = static_cast<uint16_t>(r1), seq = static_cast<uint16_t>(r1 >> 16);
  unsigned char packet[8 + kEchoPayload] = {};
  packet[0] = ICMP_ECHO;
  packet[4] = id >> 8, packet[5] = id & 0xFF;
  packet[6] = seq >> 8, packet[7] = seq & 0xFF;
  std::memcpy(packet + 8, &r2, sizeof r2);
  // Fills bytes 12 to 39 with the letters a to w, starting over at a on byte 35.
  for (size_t i = 12; i < sizeof packet; ++i) packet[i] = static_cast<unsigned char>('a' + (i - 12) % 23);
  // Must run while bytes 2 and 3 are still zero and after all other bytes are set, since the sum
  // covers the whole packet.
  const uint16_t sum = internetChecksum(packet, sizeof packet);
  packet[2] = sum >> 8, packet[3] = sum & 0xFF;

  const auto start = Clock::now();
  if (::sendto(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr) !=
      static_cast<ssize_t>(sizeof packet))
    return -1;
  const auto deadline = start + std::chrono::milliseconds(timeoutMs);
  unsigned char buffer[1500];
  while (waitFor(fd, POLLIN, deadline)) {
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return -1;
    }
    if (from.sin_addr.s_addr != addr.sin_addr.s_addr) continue;
    size_t offset = 0;
    if (raw) {
      if (n < 20) continue;
      // A raw socket delivers the IP header first, and its low nibble counts 4-byte words: 0x45
      // means 5 * 4 = 20 bytes to skip. A ping socket delivers the ICMP message directly.
      offset = static_cast<size_t>(buffer[0] & 0x0F) * 4;
    }
    // Guards every read of reply below; with a 20-byte IP header, 60 bytes are needed.
    if (static_cast<size_t>(n) < offset + sizeof packet) continue;
    const unsigned char* reply = buffer + offset;
    // Probing the local host through a raw socket also shows our own request, which this drops.
    if (reply[0] != ICMP_ECHOREPLY || reply[1] != 0) continue;
    // Compared on raw sockets only, because a ping socket's id was replaced by the kernel and
    // would not match the packet built here.
    if (raw && (reply[4] != packet[4] || reply[5] != packet[5])) continue;
    if (reply[6] != packet[6] || reply[7] != packet[7]) continue;
    if (std::memcmp(reply + 8, packet + 8, kEchoPayload) != 0) continue;
    return elapsedMs(start);
  }
  return -1;
}

int latencyMs(std::string_view host, int port, const Options& options) {
  try {
    // Zero and negative limits become 500. Kept as long long so the multiplications below cannot
    // overflow.
    const long long timeout = options.timeoutMs > 0 ? options.timeoutMs : 500;

    if (options.http || options.https) {
      web::RequestOptions request;
      request.timeouts = web::Timeouts::uniform(clampMs(timeout * 10));
      request.headers = {"Kavrix_Ping: True"};
      // The target is the user's own domain, often with a self-made or lapsed certificate, and
      // nothing secret is sent: any answer is the measurement.
      request.verifyCertificates = false;
      request.statusOnly = true;
      const std::string url = std::string(options.https ? "https://" : "http://") + std::string(host);
      const web::Response r = web::request(web::Method::Get, url, {}, request);
      // Status 0 is taken as no answer; an error status from the server still yields a time.
      return r.status != 0 ? static_cast<int>(r.statusAfter.count()) : -1;
    }

    const std::string ip = resolveIpv4(host);
    if (ip.empty()) return -1;
    if (options.udp) return udpHeartbeat(ip, port, options.udpPayload, clampMs(timeout + 500));
    // A blocking connect is not bounded by the receive time-out; a far but live server still
    // answers within ten times the limit (the allowance the HTTP kinds get), a dead one fails then.
    const int connectLimit = clampMs(timeout * 10);
    switch (options.kind) {
      case Kind::Icmp: return icmpEcho(ip, clampMs(timeout));
      case Kind::Tcp: return tcpConnect(ip, port, connectLimit);
      // With the default limit this can take 500 ms for the echo plus 5000 ms for the connect. The
      // connect starts its own clock, so the failed echo is not part of the returned latency.
      default: {
        const int echo = icmpEcho(ip, clampMs(timeout));
        return echo >= 0 ? echo : tcpConnect(ip, port, connectLimit);
      }
    }
  } catch (...) {
    return -1;
  }
}

std::string latencyTest(std::string_view host, int port, const Options& options) {
  return std::to_string(latencyMs(host, port, options));
}

}  // namespace kx::probe
