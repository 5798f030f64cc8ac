#pragma once
// Shared machinery of the TCP objects: one session per connection (own strand, write queue,
// optional pack framing), connection IDs, and a gate that keeps callbacks from running after a
// stop. The public classes (TcpPackClient, TcpPackServer, TcpServer, TcpPackAgent) wrap it.
#include "core/net/pack.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>

namespace kx::net {

/// Connection ID: unique among the live connections of one object, never 0, at most 10 digits.
using ConnId = std::uint64_t;

/// The operation during which a connection ended (numbered as the service's library does).
enum class SocketOp : int { Unknown = 0, Accept = 1, Connect = 2, Send = 3, Receive = 4, Close = 5 };

/// Reuse-address policy of local sockets: 0 none, 1 SO_REUSEADDR (default), 2 SO_REUSEADDR and
/// SO_REUSEPORT.
enum class ReusePolicy : int { None = 0, Address = 1, AddressAndPort = 2 };

struct Endpoint {
  std::string ip;
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

/// Local socket settings; applied to each new connection.
struct SocketOptions {
  std::uint32_t keepAliveTimeMs = 60000;     ///< 0 (or interval 0): TCP keep-alive off
  std::uint32_t keepAliveIntervalMs = 20000;
  ReusePolicy reuse = ReusePolicy::Address;
  bool noDelay = true;                       ///< writes are coalesced by the send queue already
  std::size_t readBufferSize = 64 * 1024;    ///< bytes asked for per read
  /// Bytes (framing included) one connection may hold queued for its socket. A peer that stops
  /// reading would otherwise grow the queue without end: the send that would pass the bound
  /// fails and the connection closes with kSendQueueFullError. Senders that relay data pace
  /// themselves on pendingBytes() well below it.
  std::size_t maxSendQueue = 16u << 20;
  /// Listening: connections open at once from one remote address; further ones are closed at
  /// accept without any event. 0 = no cap.
  std::size_t maxPerAddress = 0;
};

/// Error code reported with SocketOp::Receive when a peer breaks the pack framing.
inline constexpr int kBadPackError = EBADMSG;
/// Error code reported with SocketOp::Send when a connection was closed because its peer did not
/// take what was sent fast enough (the send queue reached SocketOptions::maxSendQueue).
inline constexpr int kSendQueueFullError = ENOBUFS;

/// Events of a multi-connection object. Set them before start; they run on the pool's threads,
/// one at a time per connection and in order (connect, receives, close), and must not block or
/// throw. Every connection that was announced by onConnect, and every outgoing attempt, ends
/// with exactly one onClose unless the object is stopped from inside a callback (see stop()).
struct TcpEvents {
  std::function<void(ConnId)> onConnect;                     ///< accepted / outgoing connect done
  std::function<void(ConnId, std::string_view)> onReceive;   ///< one pack body, or a chunk (raw)
  std::function<void(ConnId, SocketOp, int error)> onClose;  ///< error 0 = orderly close
};

namespace detail {

class Session;
struct Acceptor;

class TcpEngine : public std::enable_shared_from_this<TcpEngine> {
public:
  /// Ungated notifications for the wrapping object's own state (not user callbacks).
  struct Hooks {
    std::function<void(ConnId, std::uint64_t run)> connected;
    std::function<void(ConnId, std::uint64_t run)> closing;  ///< before onClose
    std::function<void(ConnId, std::uint64_t run)> closed;   ///< after onClose
  };

  /// framing: pack options, or nullopt for a raw byte stream.
  static std::shared_ptr<TcpEngine> create(asio::io_context& io, std::optional<PackOptions> framing,
                                           Hooks hooks = {});
  TcpEngine(asio::io_context& io, std::optional<PackOptions> framing, Hooks hooks);
  ~TcpEngine();

  // Configuration: takes effect at the next open().
  void setEvents(TcpEvents ev);
  void setOptions(const SocketOptions& o);
  SocketOptions options() const;
  bool setPackOptions(const PackOptions& p);
  std::optional<PackOptions> packOptions() const;

  /// Begins a run: new callbacks belong to it; those of earlier runs are dropped. Returns its number.
  std::uint64_t open();
  bool running() const;

  /// Listens on address:port (port 0 = any). Synchronous; false with ec on failure.
  bool listen(const std::string& address, std::uint16_t port, std::error_code& ec);
  std::uint16_t listenPort() const { return listenPort_.load(); }

  /// Opens and binds a socket at once (bind errors are returned here) and connects in the
  /// background. 0 when not running or on a local failure.
  ConnId connect(const std::string& host, std::uint16_t port, const std::string& bindAddress,
                 std::uint16_t localPort, std::intptr_t extra, std::error_code& ec);

  /// Ends the run and closes every connection. With wait, returns after every onClose has run
  /// and no callback is running; without (required on a pool thread) callbacks stop at once.
  /// With a grace period each connection first sends what is queued, shuts its send side down
  /// and waits for the peer's close, as a graceful disconnect does, but is closed at once when the
  /// period runs out. Received data is dropped meanwhile.
  void stop(bool wait, std::chrono::milliseconds grace = {});

  bool send(ConnId id, std::string_view data);
  /// force: close now; otherwise send what is queued, shut down the send side, then close.
  bool disconnect(ConnId id, bool force);
  bool isConnected(ConnId id) const;
  /// Bytes queued on the connection and not yet taken by its socket (0 for an unknown ID).
  std::size_t pendingBytes(ConnId id) const;
  /// Holds back (or lets go on with) reading from the connection, so a relay can pace a fast
  /// sender on the speed of the far side. A read already under way is still delivered.
  bool pauseReceive(ConnId id, bool paused);
  std::optional<Endpoint> localAddress(ConnId id) const;
  std::optional<Endpoint> remoteAddress(ConnId id) const;
  bool setExtra(ConnId id, std::intptr_t extra);
  std::optional<std::intptr_t> extra(ConnId id) const;
  std::size_t connectionCount() const;

  asio::io_context& io() { return io_; }

private:
  friend class Session;
  friend struct Acceptor;

  std::shared_ptr<Session> find(ConnId id) const;
  ConnId allocateIdLocked();
  void doAccept(const std::shared_ptr<Acceptor>& acc);
  void adopt(asio::ip::tcp::socket&& sock, std::uint64_t run);
  void removeSession(ConnId id, std::uint64_t run);

  // Callback gate.
  bool enter(std::uint64_t run, std::shared_ptr<const TcpEvents>& ev);
  void leave();
  void closeGate(bool wait);

  asio::io_context& io_;
  const Hooks hooks_;

  mutable std::mutex mtx_;  // sessions, run state, configuration
  std::condition_variable drained_;
  std::unordered_map<ConnId, std::shared_ptr<Session>> sessions_;
  std::unordered_map<std::uint32_t, std::size_t> perAddress_;  // accepted, by remote IPv4 address
  ConnId nextId_ = 1;
  bool running_ = false;
  std::shared_ptr<Acceptor> acceptor_;
  std::atomic<std::uint16_t> listenPort_{0};
  TcpEvents events_;
  SocketOptions options_;
  std::optional<PackOptions> framing_;
  std::atomic<std::uint64_t> run_{0};

  std::mutex gateMtx_;
  std::condition_variable gateIdle_;
  bool gateOpen_ = false;
  std::uint64_t gateRun_ = 0;
  int inCallback_ = 0;
  std::shared_ptr<const TcpEvents> activeEvents_;
};

}  // namespace detail
}  // namespace kx::net
