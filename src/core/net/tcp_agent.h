#pragma once
// TCP pack agent: many outgoing pack connections, each with a connection ID and an integer mark
// (extra). Connections may be bound to a given local address and port with address reuse, so a
// port just used towards the edge server can at once connect to the peer (TCP hole punching).
#include "core/net/io_pool.h"
#include "core/net/tcp_engine.h"

#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace kx::net {

class TcpPackAgent {
public:
  explicit TcpPackAgent(IoPool& pool = IoPool::shared());
  ~TcpPackAgent();  ///< stops
  TcpPackAgent(const TcpPackAgent&) = delete;
  TcpPackAgent& operator=(const TcpPackAgent&) = delete;

  // Settings; they apply to connections made after the next start.
  void setEvents(TcpEvents ev);
  bool setMaxPackSize(std::uint32_t bytes);
  bool setPackHeaderFlag(std::uint16_t flag);
  void setKeepAlive(std::uint32_t timeMs, std::uint32_t intervalMs);
  /// Default 1 (SO_REUSEADDR); the punch endpoint sets 2 (also SO_REUSEPORT).
  void setReusePolicy(ReusePolicy p);

  /// bindAddress: the local address used by connect() calls that give none ("" = any).
  bool start(const std::string& bindAddress = {});
  /// Closes every connection (onClose for each). Waiting as TcpPackClient::stop.
  /// start and stop are meant for one controlling thread at a time; the rest is thread-safe.
  void stop();
  bool isStarted() const;

  /// Starts an asynchronous connect; the ID is valid at once (onConnect or onClose follows).
  /// 0 when not started or when the local bind fails (ec tells why).
  ConnId connect(const std::string& host, std::uint16_t port, const std::string& bindAddress = {},
                 std::uint16_t localPort = 0, std::intptr_t extra = 0, std::error_code* ec = nullptr);

  bool send(ConnId id, std::string_view body);
  /// Without force: queued packs are sent, the send side is shut down, and the connection closes
  /// at the peer's FIN (or after a few seconds at most).
  bool disconnect(ConnId id, bool force = false);
  bool isConnected(ConnId id) const;
  /// Bytes queued on the connection and not yet taken by its socket (for pacing a sender).
  std::size_t pendingBytes(ConnId id) const;
  /// Stops (or resumes) reading the connection, so that its sender is slowed by TCP itself.
  bool pauseReceive(ConnId id, bool paused);
  std::optional<Endpoint> localAddress(ConnId id) const;
  std::optional<Endpoint> remoteAddress(ConnId id) const;
  bool setExtra(ConnId id, std::intptr_t extra);
  std::optional<std::intptr_t> extra(ConnId id) const;
  std::size_t connectionCount() const;

private:
  IoPool& pool_;
  std::shared_ptr<detail::TcpEngine> engine_;
  mutable std::mutex mtx_;
  std::string bindAddress_;
};

}  // namespace kx::net
