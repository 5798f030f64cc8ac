/*
 * Runs a UDP client as a series of one-shot cores: a start builds a new core, which owns the
 * socket, the timers and the receive buffer until it closes. The outer object takes the core
 * pointer under its mutex and posts sends to the core's strand, where datagrams, timers and hooks
 * are handled one at a time. The atomic state goes from Starting through Started and Stopping to
 * Stopped, and strand handlers check it before they go on. Silence is measured by a counter that a
 * timer raises and an arriving datagram clears.
 */
#include "core/net/udp_client.h"

#include <asio/bind_executor.hpp>

namespace kx::net {
namespace detail {

UdpClientCore::UdpClientCore(asio::io_context& io, const UdpSettings& settings, Hooks hooks, unsigned tickMs,
                             bool probeFirst)
    : strand_(asio::make_strand(io)),
      socket_(io),
      detectTimer_(io),
      tickTimer_(io),
      settings_(settings),
      hooks_(std::move(hooks)),
      tickMs_(tickMs),
      probeFirst_(probeFirst) {
  // The extra byte makes oversize visible, as the kernel cuts a datagram to the buffer. With a
  // maximum of 1000, a datagram of 1000 gives n = 1000, while one of 3000 gives n = 1001 and is
  // refused.
  buffer_.resize(settings_.maxDatagram + 1);
}

std::error_code UdpClientCore::start(const asio::ip::udp::endpoint& remote, const asio::ip::udp::endpoint& local) {
  // Failures here go back to the caller and raise no close event; with the state at Stopped, a
  // later stop does nothing.
  auto fail = [this](std::error_code ec) {
    state_ = ClientState::Stopped;
    return ec;
  };
  if (!settings_.valid()) return fail(std::make_error_code(std::errc::invalid_argument));
  if (auto ec = openBound(socket_, local, settings_)) return fail(ec);
  std::error_code ec;
  socket_.connect(remote, ec);
  if (ec) {
    std::error_code ignored;
    socket_.close(ignored);
    return fail(ec);
  }
  local_ = socket_.local_endpoint(ec);
  asio::post(strand_, [self = shared_from_this()] {
    auto expected = ClientState::Starting;
    // A stop that came before this handler has moved the state on, so the exchange fails and open
    // is not raised. Reading and timers are set up before the hook, so that a hook which stops the
    // run finds them there to cancel.
    if (!self->state_.compare_exchange_strong(expected, ClientState::Started)) return;
    self->receive();
    self->armDetection(true);
    self->armTick();
    if (self->hooks_.open) self->hooks_.open();
  });
  return {};
}

std::optional<asio::ip::udp::endpoint> UdpClientCore::localEndpoint() const {
  if (state_.load() == ClientState::Stopped) return std::nullopt;
  return local_;
}

void UdpClientCore::stop() {
  runSync(strand_, [this] { closeNow(CloseReason::Local, true); });
}

void UdpClientCore::closeNow(CloseReason reason, bool notice) {
  // The first caller sees Starting or Started and does the closing; a later one sees Stopping or
  // Stopped, puts that value back and leaves. The test needs those two to be the highest values of
  // the enum.
  const auto prev = state_.exchange(ClientState::Stopping);
  if (prev >= ClientState::Stopping) {
    state_ = prev;
    return;
  }
  std::error_code ec;
  detectTimer_.cancel();
  tickTimer_.cancel();
  if (notice && prev == ClientState::Started) sendDatagram(socket_, kUdpCloseNotice, nullptr);
  socket_.close(ec);
  // Set before the hook runs, so that the owner's close handler already reads Stopped.
  state_ = ClientState::Stopped;
  // A run that never reached open still reports its end, so that the owner always hears once.
  if (hooks_.close) hooks_.close(reason);
}

void UdpClientCore::sendNow(std::string_view data) {
  if (state_.load(std::memory_order_relaxed) != ClientState::Started) return;
  sendDatagram(socket_, data, nullptr);
}

bool UdpClientCore::onDatagram(std::size_t n) {
  failures_ = 0;
  if (n > settings_.maxDatagram) {
    closeNow(CloseReason::Oversize, true);
    return false;
  }
  const std::string_view data(buffer_.data(), n);
  if (data == kUdpCloseNotice) {
    closeNow(CloseReason::Remote, false);
    return false;
  }
  // An empty datagram has done its work by clearing the counter above. It is not answered, or
  // client and server would echo empty datagrams without end.
  if (n > 0 && hooks_.datagram) hooks_.datagram(std::string(data));
  return !closedNow();
}

// On a connected socket an ICMP error (port unreachable) lands here. While two peers punch
// towards each other it only means the other one does not hold its port yet; the owner says
// whether that still holds, and the run then goes on (the kernel has reported it and cleared it).
bool UdpClientCore::socketFailed(const std::error_code& ec) {
  if (ec == asio::error::connection_refused && hooks_.refusalIsTransient && hooks_.refusalIsTransient()) return false;
  closeNow(CloseReason::Error, true);
  return true;
}

void UdpClientCore::receive() {
  socket_.async_receive(asio::buffer(buffer_),
                        asio::bind_executor(strand_, [self = shared_from_this()](std::error_code ec, std::size_t n) {
                          if (self->closedNow() || ec == asio::error::operation_aborted) return;
                          if (ec) {
                            if (self->socketFailed(ec)) return;
                          } else if (!self->onDatagram(n)) {
                            return;
                          }
                          // Starts at 1 because the completed wait counts as the first of the 64;
                          // after the batch, a new wait lets other work on the strand run. A
                          // transient refusal uses up a turn too, so repeated errors cannot hold
                          // the loop.
                          for (int i = 1; i < kReceiveBatch; ++i) {
                            n = self->socket_.receive(asio::buffer(self->buffer_), 0, ec);
                            if (ec == asio::error::would_block || ec == asio::error::try_again) break;
                            if (ec) {
                              if (self->socketFailed(ec)) return;
                              continue;
                            }
                            if (!self->onDatagram(n)) return;
                          }
                          self->receive();
                        }));
}

void UdpClientCore::armDetection(bool first) {
  if (!settings_.detectionEnabled()) return;
  // The server accepts an unknown sender even on an empty datagram, so this probe opens the
  // connection before there is data to send.
  if (first && probeFirst_) sendNow({});
  detectTimer_.expires_after(std::chrono::milliseconds(settings_.effectiveIntervalMs()));
  detectTimer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](std::error_code ec) {
    if (ec || self->closedNow()) return;
    // With detectAttempts = 3, the first three expiries raise the counter to 1, 2 and 3 and send a
    // probe each; if nothing arrives, the fourth closes the run.
    if (self->failures_ >= self->settings_.detectAttempts) {
      self->closeNow(CloseReason::Timeout, false);
      return;
    }
    ++self->failures_;
    self->sendNow({});
    self->armDetection(false);
  }));
}

void UdpClientCore::armTick() {
  if (!tickMs_ || !hooks_.tick) return;
  tickTimer_.expires_after(std::chrono::milliseconds(tickMs_));
  tickTimer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](std::error_code ec) {
    if (ec || self->closedNow()) return;
    self->hooks_.tick();
    if (!self->closedNow()) self->armTick();
  }));
}

}  // namespace detail

UdpClient::UdpClient(UdpSettings settings, IoPool& pool) : pool_(pool), settings_(settings) {}

UdpClient::~UdpClient() { stop(); }

std::shared_ptr<detail::UdpClientCore> UdpClient::core() const {
  std::lock_guard lock(mu_);
  return core_;
}

bool UdpClient::start(const std::string& host, std::uint16_t port, const std::string& bindAddress,
                      std::uint16_t localPort) {
  stop();
  asio::ip::udp::endpoint remote, local;
  if ((lastError_ = detail::resolveClientEndpoints(host, port, bindAddress, localPort, remote, local))) return false;

  detail::UdpClientCore::Hooks hooks;
  hooks.open = onConnect;
  // Wrapped only when set: a lambda around an empty function would pass the core's check and throw
  // when called.
  if (onReceive) hooks.datagram = [cb = onReceive](std::string&& data) { cb(data); };
  hooks.close = onClose;
  auto core = std::make_shared<detail::UdpClientCore>(pool_.context(), settings_, std::move(hooks), 0, true);
  {
    std::lock_guard lock(mu_);
    core_ = core;  // visible (Starting) before the connect event can run
  }
  if ((lastError_ = core->start(remote, local))) return false;
  return true;
}

void UdpClient::stop() {
  if (auto c = core()) c->stop();
}

bool UdpClient::send(std::string_view data) {
  auto c = core();
  if (!c || c->state() != ClientState::Started || data.empty() || data.size() > c->settings().maxDatagram) return false;
  // The data is copied because the caller's view may be gone when the strand gets to it. True
  // therefore means queued, and sendNow checks the state again.
  asio::post(c->strand(), [c, d = std::string(data)] { c->sendNow(d); });
  return true;
}

ClientState UdpClient::state() const {
  auto c = core();
  return c ? c->state() : ClientState::Stopped;
}

std::optional<asio::ip::udp::endpoint> UdpClient::localAddress() const {
  auto c = core();
  return c ? c->localEndpoint() : std::nullopt;
}

}  // namespace kx::net
