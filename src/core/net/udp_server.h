#pragma once
// Plain UDP server: no framing; each remote address + port is one connection with its own ID.
// Wire behaviour (detection, close notice, oversize) matches the service's networking library.
#include "core/net/io_pool.h"
#include "core/net/udp_detail.h"
#include "core/net/udp_types.h"

#include <asio/steady_timer.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace kx::net {

namespace detail {

/// The socket and connection table of one running server. Everything happens on its strand;
/// the owner (UdpServer or ArqServer) plugs in through Hooks, which are called on the strand.
class UdpServerCore : public std::enable_shared_from_this<UdpServerCore> {
public:
  struct Hooks {
    std::function<void(ConnId, const asio::ip::udp::endpoint&)> accept;
    std::function<void(ConnId, std::string&&)> datagram;  // not empty, not a close notice
    std::function<void(ConnId, CloseReason)> close;
    std::function<void()> tick;  // every tickMs when set
  };

  UdpServerCore(asio::io_context& io, const UdpSettings& settings, Hooks hooks, unsigned tickMs = 0);

  /// Binds and starts receiving. Call once, off the strand.
  std::error_code start(const asio::ip::udp::endpoint& local);
  /// Sends a close notice to every connection, raises close for each, releases the socket. Waits.
  void stop();

  bool running() const { return !stopped_.load(); }
  std::size_t count() const { return count_.load(); }
  bool contains(ConnId id) const;
  std::optional<asio::ip::udp::endpoint> remote(ConnId id) const;
  std::uint16_t localPort() const { return localPort_; }
  Strand& strand() { return strand_; }
  const UdpSettings& settings() const { return settings_; }

  // On the strand only:
  void sendNow(ConnId id, std::string_view data);
  void closeNow(ConnId id, CloseReason reason, bool notice);
  bool stoppedNow() const { return stopped_.load(std::memory_order_relaxed); }

private:
  struct Conn {
    asio::ip::udp::endpoint remote;
    unsigned failures = 0;
  };

  void receive();
  void onDatagram(std::size_t n);
  void armDetection();
  void armTick();
  void shutdown();

  Strand strand_;
  asio::ip::udp::socket socket_;
  asio::steady_timer detectTimer_, tickTimer_;
  UdpSettings settings_;
  Hooks hooks_;
  unsigned tickMs_;
  std::string buffer_;
  asio::ip::udp::endpoint sender_;
  std::uint16_t localPort_ = 0;

  mutable std::mutex mu_;  // guards conns_ for readers off the strand; written only on the strand
  std::unordered_map<ConnId, Conn> conns_;
  std::map<asio::ip::udp::endpoint, ConnId> byRemote_;
  std::atomic<std::size_t> count_{0};
  std::atomic<bool> stopped_{true};
};

}  // namespace detail

/// P2P_UDP内网服务器 (the local access server of UDP rooms) is one of these.
/// Events run on the I/O pool's threads, one at a time per server; set them before start().
class UdpServer {
public:
  explicit UdpServer(UdpSettings settings = {}, IoPool& pool = IoPool::shared());
  ~UdpServer();  // stops
  UdpServer(const UdpServer&) = delete;
  UdpServer& operator=(const UdpServer&) = delete;

  std::function<void(ConnId, const asio::ip::udp::endpoint&)> onAccept;
  std::function<void(ConnId, std::string&)> onReceive;
  std::function<void(ConnId, CloseReason)> onClose;

  /// Changes apply at the next start().
  UdpSettings& settings() { return settings_; }

  /// Listens on address:port ("0.0.0.0" = all interfaces, port 0 = any). Stops a running one first.
  bool start(const std::string& address, std::uint16_t port);
  /// Close notice to every connection, close events, then the socket is released. Safe from events.
  void stop();
  bool running() const;

  /// One datagram of 1 .. maxDatagram bytes to a connection; false when it cannot be sent.
  bool send(ConnId id, std::string_view data);
  /// Closes one connection with a close notice (asynchronously when called off its events).
  bool disconnect(ConnId id);
  std::size_t connectionCount() const;
  bool isConnected(ConnId id) const;
  std::optional<asio::ip::udp::endpoint> remoteAddress(ConnId id) const;
  std::uint16_t localPort() const;
  std::error_code lastError() const { return lastError_; }

private:
  std::shared_ptr<detail::UdpServerCore> core() const;

  IoPool& pool_;
  UdpSettings settings_;
  mutable std::mutex mu_;
  std::shared_ptr<detail::UdpServerCore> core_;
  std::error_code lastError_;
};

}  // namespace kx::net
