#pragma once
// Reliable-UDP (ARQ) client: one KCP session over the plain UDP client. The UDP punch endpoint
// restarts it towards another address from the same local port, with a new mark (extra).
#include "core/net/arq_session.h"
#include "core/net/io_pool.h"
#include "core/net/udp_client.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kx::net {

/// Events run on the I/O pool's threads, one at a time; set them before start().
class ArqClient {
public:
  explicit ArqClient(ArqSettings arq = {}, UdpSettings udp = {}, IoPool& pool = IoPool::shared());
  ~ArqClient();  // stops
  ArqClient(const ArqClient&) = delete;
  ArqClient& operator=(const ArqClient&) = delete;

  std::function<void()> onConnect;               ///< handshake complete, data may flow
  std::function<void(std::string&)> onReceive;   ///< one whole message
  std::function<void(CloseReason)> onClose;      ///< also raised by stop() of a started run

  ArqSettings& arqSettings() { return arq_; }  ///< applies at the next start()
  UdpSettings& udpSettings() { return udp_; }

  /// Stops a previous run, then connects to host:port from bindAddress:localPort (empty = any,
  /// 0 = any) and starts the handshake. False when the socket cannot be set up.
  bool start(const std::string& host, std::uint16_t port, const std::string& bindAddress = {},
             std::uint16_t localPort = 0);
  /// Close notice and close event; waits. Safe from events.
  void stop();

  /// New flow settings for the running session, in order with the sends before and after it
  /// (ArqSettings of the session; the MTU and the handshake stay). The next start() goes back to
  /// arqSettings().
  void retune(const ArqSettings& settings);
  /// One message of 1 .. maxMessage bytes once connected; false otherwise.
  bool send(std::string_view message);
  /// Stops (true) or resumes (false) delivering messages; while stopped the peer is slowed by
  /// the closing receive window. Applies to the current run.
  void pauseReceive(bool on);
  ClientState state() const;
  bool ready() const { return ready_.load(); }
  std::optional<asio::ip::udp::endpoint> localAddress() const;
  /// KCP segments queued or in flight after the last send or timer pass (for pacing a sender).
  std::size_t pendingSegments() const { return pending_->load(); }
  void setExtra(std::intptr_t v) { extra_ = v; }
  std::intptr_t extra() const { return extra_; }
  std::error_code lastError() const { return lastError_; }

private:
  IoPool& pool_;
  ArqSettings arq_;
  UdpSettings udp_;
  mutable std::mutex mu_;
  std::shared_ptr<detail::UdpClientCore> core_;
  std::shared_ptr<arq::Session> session_;
  std::function<void(bool)> hold_;
  std::atomic<std::intptr_t> extra_{0};
  std::atomic<bool> ready_{false};
  std::shared_ptr<std::atomic<std::size_t>> pending_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::error_code lastError_;
};

}  // namespace kx::net
