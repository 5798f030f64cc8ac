#pragma once
// Plain UDP client: a connected datagram socket with the library's detection and close notice.
#include "core/net/io_pool.h"
#include "core/net/udp_detail.h"
#include "core/net/udp_types.h"

#include <asio/steady_timer.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kx::net {

namespace detail {

/// One run of a client (start .. close); a restart builds a new one. Everything happens on
/// its strand; the owner (UdpClient or ArqClient) plugs in through Hooks, called on the strand.
class UdpClientCore : public std::enable_shared_from_this<UdpClientCore> {
public:
  struct Hooks {
    std::function<void()> open;                    // socket connected
    std::function<void(std::string&&)> datagram;   // not empty, not a close notice
    std::function<void(CloseReason)> close;        // once, whatever ended the run
    std::function<void()> tick;                    // every tickMs when set
    std::function<bool()> refusalIsTransient;      // unset or false: ICMP port unreachable ends the run
  };

  /// `probeFirst`: send one empty datagram right after connecting (the plain client does;
  /// the ARQ client starts with its handshake instead).
  UdpClientCore(asio::io_context& io, const UdpSettings& settings, Hooks hooks, unsigned tickMs, bool probeFirst);

  /// Binds to `local`, connects to `remote`, then raises open on the strand. Call once.
  std::error_code start(const asio::ip::udp::endpoint& remote, const asio::ip::udp::endpoint& local);
  /// Close notice, close event, socket released. Waits; safe from the hooks.
  void stop();

  ClientState state() const { return state_.load(); }
  std::optional<asio::ip::udp::endpoint> localEndpoint() const;
  Strand& strand() { return strand_; }
  const UdpSettings& settings() const { return settings_; }

  // On the strand only:
  void sendNow(std::string_view data);
  void closeNow(CloseReason reason, bool notice);
  bool closedNow() const { return state_.load(std::memory_order_relaxed) >= ClientState::Stopping; }

private:
  void receive();
  bool socketFailed(const std::error_code& ec);  // true when the run ended
  bool onDatagram(std::size_t n);  // false once the run has closed
  void armDetection(bool first);
  void armTick();

  Strand strand_;
  asio::ip::udp::socket socket_;
  asio::steady_timer detectTimer_, tickTimer_;
  UdpSettings settings_;
  Hooks hooks_;
  unsigned tickMs_;
  bool probeFirst_;
  unsigned failures_ = 0;
  std::string buffer_;
  asio::ip::udp::endpoint local_;
  std::atomic<ClientState> state_{ClientState::Starting};
};

}  // namespace detail

/// Events run on the I/O pool's threads, one at a time; set them before start().
class UdpClient {
public:
  explicit UdpClient(UdpSettings settings = {}, IoPool& pool = IoPool::shared());
  ~UdpClient();  // stops
  UdpClient(const UdpClient&) = delete;
  UdpClient& operator=(const UdpClient&) = delete;

  std::function<void()> onConnect;
  std::function<void(std::string&)> onReceive;
  std::function<void(CloseReason)> onClose;

  UdpSettings& settings() { return settings_; }  ///< applies at the next start()

  /// Stops a previous run, then connects to host:port from bindAddress:localPort
  /// (empty address = any, port 0 = any). The connect event follows on the pool.
  bool start(const std::string& host, std::uint16_t port, const std::string& bindAddress = {},
             std::uint16_t localPort = 0);
  void stop();
  /// One datagram of 1 .. maxDatagram bytes.
  bool send(std::string_view data);
  ClientState state() const;
  std::optional<asio::ip::udp::endpoint> localAddress() const;
  void setExtra(std::intptr_t v) { extra_ = v; }
  std::intptr_t extra() const { return extra_; }
  std::error_code lastError() const { return lastError_; }

private:
  std::shared_ptr<detail::UdpClientCore> core() const;

  IoPool& pool_;
  UdpSettings settings_;
  mutable std::mutex mu_;
  std::shared_ptr<detail::UdpClientCore> core_;
  std::atomic<std::intptr_t> extra_{0};
  std::error_code lastError_;
};

}  // namespace kx::net
