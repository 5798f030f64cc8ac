#pragma once
// TCP pack client: one outgoing connection at a time, stopped and started again on the same
// object (the terminal link reconnects this way; the second instance's wake-up uses one too).
#include "core/net/io_pool.h"
#include "core/net/tcp_engine.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kx::net {

class TcpPackClient {
public:
  /// Connection state, numbered as the service's library reports it.
  enum State : int { Starting = 0, Started = 1, Stopping = 2, Stopped = 3 };

  /// Callbacks run on the pool's threads, in order, and must not block or throw.
  struct Events {
    std::function<void()> onConnect;                      ///< connection established
    std::function<void(std::string_view body)> onReceive;  ///< one whole pack body
    std::function<void(SocketOp op, int error)> onClose;   ///< error 0 = orderly close
  };

  explicit TcpPackClient(IoPool& pool = IoPool::shared());
  ~TcpPackClient();  ///< stops; see stop()
  TcpPackClient(const TcpPackClient&) = delete;
  TcpPackClient& operator=(const TcpPackClient&) = delete;

  // Settings; they apply from the next start.
  void setEvents(Events ev);
  /// 1 .. 0x3FFFFF (default 0x3FFFFF).
  bool setMaxPackSize(std::uint32_t bytes);
  /// 0 .. 0x3FF (default 0: the flag of received packs is not checked).
  bool setPackHeaderFlag(std::uint16_t flag);
  /// Both 0 turns TCP keep-alive off (default 60 000 / 20 000 ms).
  void setKeepAlive(std::uint32_t timeMs, std::uint32_t intervalMs);
  void setReusePolicy(ReusePolicy p);

  /// Starts an asynchronous connect to host:port (name or dotted IPv4), optionally from
  /// bindAddress / localPort. False when not stopped or when the local bind fails; otherwise the
  /// outcome arrives as onConnect, or as onClose(SocketOp::Connect, error).
  bool start(const std::string& host, std::uint16_t port, const std::string& bindAddress = {},
             std::uint16_t localPort = 0);
  /// Closes the connection (HP_Client_Stop). Called off the pool's threads it returns
  /// after onClose has run and no callback is running. Called from a callback (a pool thread) it
  /// does not wait: callbacks already running elsewhere may finish, none starts afterwards.
  void stop();
  /// Graceful stop, for a last request before closing (the logout): what is queued is sent, the
  /// send side is shut down, and the connection ends at the peer's close, or at once when `limit`
  /// runs out (limit 0 = stop()). Off the pool's threads it returns as stop() does, within about
  /// `limit`. From a callback it does not wait: no callback runs afterwards, the connection
  /// finishes in the background, and state() turns Stopped once it has ended.
  void stopAfterSend(std::chrono::milliseconds limit);

  State state() const { return cell_->state.load(); }
  bool isConnected() const { return state() == Started; }
  /// Sends one pack. False when not connected, or for an empty body or one above the maximum.
  bool send(std::string_view body);
  /// Bytes (framing included) sent but not yet taken by the socket; 0 without a connection.
  std::size_t pendingBytes() const;

  /// The host and port given to the last start (HP_Client_GetRemoteHost).
  std::optional<Endpoint> remoteHost() const;
  std::optional<Endpoint> localAddress() const;

private:
  void halt(std::chrono::milliseconds grace);

  IoPool& pool_;
  std::shared_ptr<detail::TcpEngine> engine_;
  struct Cell {  // shared with the engine's hooks
    std::atomic<State> state{Stopped};
    std::atomic<ConnId> conn{0};
    std::atomic<std::uint64_t> run{0};  // hooks of earlier runs are ignored
  };
  std::shared_ptr<Cell> cell_;
  mutable std::mutex hostMtx_;
  std::optional<Endpoint> host_;
};

}  // namespace kx::net
