#pragma once
// Shared vocabulary of the UDP and reliable-UDP (ARQ) objects.
#include <asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kx::net {

using ConnId = std::uint64_t;

/// Why a UDP or ARQ connection ended.
enum class CloseReason {
  Local,      ///< our own stop() or disconnect()
  Remote,     ///< the peer's close notice
  Timeout,    ///< detection: the peer stayed silent
  Oversize,   ///< a datagram above the maximum datagram size
  Protocol,   ///< malformed ARQ datagram, message above the maximum, or the peer changed identity
  Handshake,  ///< ARQ handshake not completed in time
  Error,      ///< socket error
  Backlog,    ///< ARQ: the peer acknowledged too slowly and the send queue reached its bound
};

const char* toString(CloseReason reason);

/// State of a client object, as the network library numbers it.
enum class ClientState { Starting = 0, Started = 1, Stopping = 2, Stopped = 3 };

/// The datagram that closes a connection; the receiver closes without replying.
inline constexpr std::string_view kUdpCloseNotice{"\xBE\xB6\x1F\xEB\xDA\x52\x46\xBA\x92\x33\x59\xDB\xBF\xE6\xC8\xE4", 16};
inline constexpr std::size_t kUdpMaxDatagramLimit = 65536;

struct UdpSettings {
  std::size_t maxDatagram = 1432;      ///< 1 .. 65536; larger datagrams close the connection
  unsigned detectAttempts = 3;         ///< 0 disables detection
  unsigned detectIntervalMs = 60000;   ///< 0 disables detection; otherwise raised to at least 1000
  int reusePolicy = 1;                 ///< 0 none, 1 SO_REUSEADDR, 2 SO_REUSEADDR + SO_REUSEPORT
  std::size_t maxConnections = 10000;  ///< server: datagrams from further addresses get a close notice
  std::size_t socketBuffer = 0;        ///< SO_RCVBUF/SO_SNDBUF; 0 = the system's (ARQ objects use 1 MiB)

  bool detectionEnabled() const { return detectAttempts > 0 && detectIntervalMs > 0; }
  unsigned effectiveIntervalMs() const { return detectIntervalMs < 1000 ? 1000 : detectIntervalMs; }
  bool valid() const { return maxDatagram >= 1 && maxDatagram <= kUdpMaxDatagramLimit && reusePolicy >= 0 && reusePolicy <= 2; }
};

}  // namespace kx::net
