#pragma once
// Reliable-UDP (ARQ) server: KCP sessions over the plain UDP server, one per remote address.
#include "core/net/arq_session.h"
#include "core/net/io_pool.h"
#include "core/net/udp_server.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kx::net {

/// Events run on the I/O pool's threads, one at a time per server; set them before start().
class ArqServer {
public:
  explicit ArqServer(ArqSettings arq = {}, UdpSettings udp = {}, IoPool& pool = IoPool::shared());
  ~ArqServer();  // stops
  ArqServer(const ArqServer&) = delete;
  ArqServer& operator=(const ArqServer&) = delete;

  std::function<void(ConnId, const asio::ip::udp::endpoint&)> onAccept;  ///< first datagram of an address
  std::function<void(ConnId)> onHandshake;                               ///< session ready for data
  std::function<void(ConnId, std::string&)> onReceive;                   ///< one whole message
  std::function<void(ConnId, CloseReason)> onClose;

  ArqSettings& arqSettings() { return arq_; }  ///< applies at the next start()
  UdpSettings& udpSettings() { return udp_; }

  bool start(const std::string& address, std::uint16_t port);
  void stop();
  bool running() const;

  /// One message of 1 .. maxMessage bytes to a ready session; false otherwise.
  bool send(ConnId id, std::string_view message);
  /// Closes a session with a close notice (asynchronously when called off its events).
  bool disconnect(ConnId id);
  std::size_t connectionCount() const;
  bool isReady(ConnId id) const;
  std::optional<asio::ip::udp::endpoint> remoteAddress(ConnId id) const;
  std::uint16_t localPort() const;
  std::error_code lastError() const { return lastError_; }

  struct State;  // the running server's sessions (internal)

private:
  IoPool& pool_;
  ArqSettings arq_;
  UdpSettings udp_;
  mutable std::mutex mu_;
  std::shared_ptr<detail::UdpServerCore> core_;
  std::shared_ptr<State> state_;
  std::error_code lastError_;
};

}  // namespace kx::net
