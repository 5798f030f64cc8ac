#pragma once
// TCP servers with connection IDs: TcpPackServer (pack framing; the single-instance listener)
// and TcpServer (a raw byte stream; the local access server of a joined room).
#include "core/net/io_pool.h"
#include "core/net/tcp_engine.h"

#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace kx::net {

/// What both servers share; not used on its own.
class TcpServerBase {
public:
  TcpServerBase(const TcpServerBase&) = delete;
  TcpServerBase& operator=(const TcpServerBase&) = delete;

  /// Callbacks run on the pool's threads and must not block or throw; set them before start.
  void setEvents(TcpEvents ev);
  /// Both 0 turns TCP keep-alive off (default 60 000 / 20 000 ms).
  void setKeepAlive(std::uint32_t timeMs, std::uint32_t intervalMs);
  void setReusePolicy(ReusePolicy p);
  /// Bytes asked for per read and held per connection (default 65 536). The pack server
  /// assembles bodies larger than this across reads; the raw server hands each read over as is.
  void setReadBufferSize(std::size_t bytes);
  /// Bytes one connection may hold queued for sending (default 16 MiB); a send beyond it fails
  /// and closes the connection with kSendQueueFullError.
  void setMaxSendQueue(std::size_t bytes);
  /// Connections open at once from one remote address (default 0: no cap); further ones are
  /// closed at accept, without any event.
  void setMaxConnectionsPerAddress(std::size_t count);

  /// Listens on address:port (empty address = all interfaces, port 0 = any). False when already
  /// started or when the address cannot be bound (ec tells why).
  bool start(const std::string& address, std::uint16_t port, std::error_code* ec = nullptr);
  /// Stops listening and closes every connection (onClose for each). Waiting as TcpPackClient::stop.
  /// start and stop are meant for one controlling thread at a time; the rest is thread-safe.
  void stop();
  bool isStarted() const;
  /// The port listened on (useful after a start on port 0); 0 when stopped.
  std::uint16_t port() const;

  bool send(ConnId id, std::string_view data);
  /// Without force: queued data is sent first, then the send side is shut down.
  bool disconnect(ConnId id, bool force = false);
  bool isConnected(ConnId id) const;
  /// Bytes queued on the connection and not yet taken by its socket (for pacing a sender).
  std::size_t pendingBytes(ConnId id) const;
  /// Stops (or restarts) reading from the connection, to pace it on a slower consumer.
  bool pauseReceive(ConnId id, bool paused);
  std::size_t connectionCount() const;
  std::optional<Endpoint> remoteAddress(ConnId id) const;

protected:
  TcpServerBase(IoPool& pool, std::optional<PackOptions> framing);
  ~TcpServerBase();
  IoPool& pool_;
  std::shared_ptr<detail::TcpEngine> engine_;
};

/// Pack server: each onReceive is one whole pack body; send() frames one body.
class TcpPackServer : public TcpServerBase {
public:
  explicit TcpPackServer(IoPool& pool = IoPool::shared()) : TcpServerBase(pool, PackOptions{}) {}
  bool setMaxPackSize(std::uint32_t bytes);
  bool setPackHeaderFlag(std::uint16_t flag);
};

/// Unframed server: onReceive gets each chunk as read (at most the read buffer size).
class TcpServer : public TcpServerBase {
public:
  explicit TcpServer(IoPool& pool = IoPool::shared()) : TcpServerBase(pool, std::nullopt) {}
};

}  // namespace kx::net
