#pragma once
// One outside connection (TCP) or outside address (UDP) of a room, relayed between its stream
// on an edge link and the room's LAN service. A stream's bytes go to the LAN socket and are
// handed back to the link as credit only once written, and the LAN socket is read only while
// the link takes what was read, so a slow side holds back only its own stream and buffering
// per stream stays bounded by the link's window.
#include <cstddef>

#include "core/relay/mux_link.h"
#include "tunnel/http_gate.h"
#include "tunnel/tunnel_log.h"

#include <asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace kx::tunnel {

struct EdgeAddress {
  std::string serverId;
  std::string host;
  std::uint16_t port = 0;
  std::string key() const { return serverId + "@" + host + ":" + std::to_string(port); }
};

/// A running room as the service pushes it (tunnel_rooms).
struct RelayRoom {
  std::string natId;
  std::uint32_t number = 0;  ///< natId as the room number the edge's Open names
  std::string protocol;      ///< TCP, UDP, HTTP or HTTPS
  std::string lanHost;
  std::uint16_t lanPort = 0;
  std::string natPort;  ///< the public port, or the domain of a web room
  std::uint8_t proxyVersion = 0;
  bool encrypt = false, compress = false;
  std::string httpPassword;
  std::vector<EdgeAddress> edges;
  bool operator==(const RelayRoom& o) const;
};

/// What a stream needs besides its link: supplied by the edge links.
struct FlowServices {
  TunnelLog* log = nullptr;
  /// A LAN service that could not be reached: for a rate-limited log line and the room's status.
  std::function<void(const RelayRoom&, const std::string& why)> lanFailed;
  std::function<void(const RelayRoom&)> lanReached;
  /// Guessing limit of the "[HTTP]" password by outside address.
  std::function<bool(const RelayRoom&, const std::string& address, bool right)> judgePassword;
  std::chrono::milliseconds connectLimit{10000};
  std::size_t maxPendingDatagrams = 64;
};

class Flow {
public:
  virtual ~Flow() = default;
  /// Connects the LAN side and answers the Open; `gone` runs once the stream is over.
  virtual void start(std::function<void()> gone) = 0;
  /// Stream bytes as the link delivers them: valid during the call only.
  virtual void data(std::span<const char> bytes) = 0;
  virtual void datagram(std::string bytes) = 0;
  virtual void writable() = 0;
  virtual void fin() = 0;
  virtual void reset() = 0;
};

/// A network failure in a few Chinese words for the log and the room's status.
std::string describeError(const std::error_code& ec);

/// tls: set for HTTPS rooms (the certificate already checked).
/// The flow runs on the link's strand.
std::shared_ptr<Flow> makeFlow(std::shared_ptr<relay::MuxLink> link, relay::StreamId id, const relay::OpenInfo& info,
                               RelayRoom room, std::shared_ptr<SSL_CTX> tls, const FlowServices& services);

}  // namespace kx::tunnel
