/*
 * Serves many UDP peers over one unconnected socket and gives each remote endpoint a connection
 * ID. A datagram from an unknown endpoint creates the connection, and a close notice, an oversize
 * datagram, long silence or a local call ends it. Two maps, ID to connection and endpoint to ID,
 * change together on the strand under the mutex, so strand code reads them without locking while
 * calls from other threads lock. The outer object swaps in a new core for each start and posts
 * sends and disconnects to its strand.
 */
#include "core/net/udp_server.h"

#include <asio/bind_executor.hpp>

namespace kx::net {
namespace detail {

UdpServerCore::UdpServerCore(asio::io_context& io, const UdpSettings& settings, Hooks hooks, unsigned tickMs)
    : strand_(asio::make_strand(io)),
      socket_(io),
      detectTimer_(io),
      tickTimer_(io),
      settings_(settings),
      hooks_(std::move(hooks)),
      tickMs_(tickMs) {
  // One spare byte tells an oversize datagram from one of exactly the maximum.
  buffer_.resize(settings_.maxDatagram + 1);
}

std::error_code UdpServerCore::start(const asio::ip::udp::endpoint& local) {
  if (!settings_.valid()) return std::make_error_code(std::errc::invalid_argument);
  if (auto ec = openBound(socket_, local, settings_)) return ec;
  std::error_code ec;
  // Read back from the socket because a request for port 0 lets the system choose.
  localPort_ = socket_.local_endpoint(ec).port();
  stopped_ = false;
  asio::post(strand_, [self = shared_from_this()] {
    // A stop may have run between the post and this handler; the socket is then closed and nothing
    // may be armed on it.
    if (self->stoppedNow()) return;
    self->receive();
    self->armDetection();
    self->armTick();
  });
  return {};
}

void UdpServerCore::stop() {
  runSync(strand_, [this] { shutdown(); });
}

void UdpServerCore::shutdown() {
  // The flag goes up before the connections are closed, so a close hook that calls stop again
  // returns here. sendNow refuses from this point on, but closeNow sends its notice directly,
  // which is why the socket is closed last.
  if (stopped_.exchange(true)) return;
  std::error_code ec;
  detectTimer_.cancel();
  tickTimer_.cancel();
  while (!conns_.empty()) closeNow(conns_.begin()->first, CloseReason::Local, true);
  socket_.close(ec);
  // hooks_ stay: one of them may be running right now (stop() called from an event).
}

bool UdpServerCore::contains(ConnId id) const {
  std::lock_guard lock(mu_);
  return conns_.count(id) != 0;
}

std::optional<asio::ip::udp::endpoint> UdpServerCore::remote(ConnId id) const {
  std::lock_guard lock(mu_);
  auto it = conns_.find(id);
  if (it == conns_.end()) return std::nullopt;
  return it->second.remote;
}

void UdpServerCore::receive() {
  socket_.async_receive_from(asio::buffer(buffer_), sender_,
                             asio::bind_executor(strand_, [self = shared_from_this()](std::error_code ec, std::size_t n) {
                               if (self->stoppedNow() || ec == asio::error::operation_aborted) return;
                               // An error does not end the run, unlike in the client: the socket
                               // serves all peers, so the batch is skipped and a new wait starts.
                               if (!ec) {
                                 self->onDatagram(n);
                                 for (int i = 1; i < kReceiveBatch && !self->stoppedNow(); ++i) {
                                   n = self->socket_.receive_from(asio::buffer(self->buffer_), self->sender_, 0, ec);
                                   if (ec) break;  // would block: wait again
                                   self->onDatagram(n);
                                 }
                               }
                               if (!self->stoppedNow()) self->receive();
                             }));
}

void UdpServerCore::onDatagram(std::size_t n) {
  // Looked up before the size and notice checks, so that an oversize datagram or a close notice
  // from an unknown sender is dropped without creating a connection for it.
  const auto known = byRemote_.find(sender_);
  if (n > settings_.maxDatagram) {
    if (known != byRemote_.end()) closeNow(known->second, CloseReason::Oversize, true);
    return;
  }
  const std::string_view data(buffer_.data(), n);
  if (data == kUdpCloseNotice) {
    if (known != byRemote_.end()) closeNow(known->second, CloseReason::Remote, false);
    return;
  }
  ConnId id;
  if (known == byRemote_.end()) {
    // At the limit the sender gets a close notice and no ID. With maxConnections = 2 and two peers
    // open, a third client reads that notice as a Remote close instead of waiting for its timeout.
    if (conns_.size() >= settings_.maxConnections) {
      sendDatagram(socket_, kUdpCloseNotice, &sender_);
      return;
    }
    id = nextConnId();
    {
      std::lock_guard lock(mu_);
      conns_.emplace(id, Conn{sender_, 0});
      byRemote_.emplace(sender_, id);
    }
    ++count_;
    const auto remote = sender_;
    if (hooks_.accept) hooks_.accept(id, remote);
    // The accept hook may have closed this connection or stopped the server. Without the check,
    // conns_[id] below would insert a blank entry under the dead ID.
    if (stoppedNow() || !conns_.count(id)) return;
  } else {
    id = known->second;
  }
  // Data counts as a sign of life just as a probe does. A first datagram with content passes
  // through here too, so it is delivered right after its accept event.
  conns_[id].failures = 0;
  if (n == 0) {
    sendNow(id, {});  // detection: answer empty with empty
    return;
  }
  if (hooks_.datagram) hooks_.datagram(id, std::string(data));
}

void UdpServerCore::sendNow(ConnId id, std::string_view data) {
  auto it = conns_.find(id);
  if (it == conns_.end() || stoppedNow()) return;
  sendDatagram(socket_, data, &it->second.remote);
}

void UdpServerCore::closeNow(ConnId id, CloseReason reason, bool notice) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  // Sent while the entry still exists, since the address is taken from it; for the same reason
  // byRemote_ is erased before conns_ below.
  if (notice) sendDatagram(socket_, kUdpCloseNotice, &it->second.remote);
  {
    std::lock_guard lock(mu_);
    byRemote_.erase(it->second.remote);
    conns_.erase(it);
  }
  --count_;
  // Called after the lock is released and the entry is gone, so the hook can call contains or
  // remote, which take the same mutex, and finds the ID unknown.
  if (hooks_.close) hooks_.close(id, reason);
}

void UdpServerCore::armDetection() {
  if (!settings_.detectionEnabled()) return;
  detectTimer_.expires_after(std::chrono::milliseconds(settings_.effectiveIntervalMs()));
  detectTimer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](std::error_code ec) {
    if (ec || self->stoppedNow()) return;
    // The silent ones are collected first because closeNow erases from conns_, which would break
    // the loop over it. A close hook may end another listed connection meanwhile; closeNow ignores
    // an ID it no longer finds.
    std::vector<ConnId> silent;
    for (auto& [id, c] : self->conns_) {
      // With detectAttempts = 3, a quiet peer goes to 1, 2 and 3 on three expiries and is closed
      // on the fourth. The server sends no probes of its own here; it counts on the peer's.
      if (c.failures >= self->settings_.detectAttempts) silent.push_back(id);
      else ++c.failures;
    }
    for (ConnId id : silent) {
      if (self->stoppedNow()) return;
      self->closeNow(id, CloseReason::Timeout, false);
    }
    if (!self->stoppedNow()) self->armDetection();
  }));
}

void UdpServerCore::armTick() {
  if (!tickMs_ || !hooks_.tick) return;
  tickTimer_.expires_after(std::chrono::milliseconds(tickMs_));
  tickTimer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](std::error_code ec) {
    if (ec || self->stoppedNow()) return;
    self->hooks_.tick();
    // The tick may have stopped the server. Arming again only after it returns keeps ticks from
    // overlapping, so the period is tickMs_ plus the time the tick takes.
    if (!self->stoppedNow()) self->armTick();
  }));
}

}  // namespace detail

UdpServer::UdpServer(UdpSettings settings, IoPool& pool) : pool_(pool), settings_(settings) {}

UdpServer::~UdpServer() { stop(); }

std::shared_ptr<detail::UdpServerCore> UdpServer::core() const {
  std::lock_guard lock(mu_);
  return core_;
}

bool UdpServer::start(const std::string& address, std::uint16_t port) {
  stop();
  asio::ip::udp::endpoint local;
  if ((lastError_ = detail::resolveUdp(address, port, local))) return false;
  detail::UdpServerCore::Hooks hooks;
  hooks.accept = onAccept;
  if (onReceive)
    hooks.datagram = [cb = onReceive](ConnId id, std::string&& data) { cb(id, data); };
  hooks.close = onClose;
  auto core = std::make_shared<detail::UdpServerCore>(pool_.context(), settings_, std::move(hooks));
  // The core is stored only once it has started, so after a failure core_ stays empty and
  // running() is false.
  if ((lastError_ = core->start(local))) return false;
  std::lock_guard lock(mu_);
  core_ = std::move(core);
  return true;
}

void UdpServer::stop() {
  std::shared_ptr<detail::UdpServerCore> core;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock but stopped outside it: the stop waits for the strand, where an
    // event handler may be calling a method that needs this mutex. Close events raised by the stop
    // therefore find no core, and a send from them returns false.
    core.swap(core_);
  }
  if (core) core->stop();
}

bool UdpServer::running() const {
  auto c = core();
  return c && c->running();
}

bool UdpServer::send(ConnId id, std::string_view data) {
  auto c = core();
  if (!c || !c->running() || data.empty() || data.size() > c->settings().maxDatagram || !c->contains(id)) return false;
  // True means queued, not sent: the connection may close before the strand gets here, and sendNow
  // then drops the data.
  asio::post(c->strand(), [c, id, d = std::string(data)] { c->sendNow(id, d); });
  return true;
}

bool UdpServer::disconnect(ConnId id) {
  auto c = core();
  if (!c || !c->contains(id)) return false;
  // The strand runs posted work in order, so data sent earlier from the same thread goes out
  // before the close notice.
  asio::post(c->strand(), [c, id] {
    if (!c->stoppedNow()) c->closeNow(id, CloseReason::Local, true);
  });
  return true;
}

std::size_t UdpServer::connectionCount() const {
  auto c = core();
  return c ? c->count() : 0;
}

bool UdpServer::isConnected(ConnId id) const {
  auto c = core();
  return c && c->contains(id);
}

std::optional<asio::ip::udp::endpoint> UdpServer::remoteAddress(ConnId id) const {
  auto c = core();
  return c ? c->remote(id) : std::nullopt;
}

std::uint16_t UdpServer::localPort() const {
  auto c = core();
  return c ? c->localPort() : 0;
}

}  // namespace kx::net
