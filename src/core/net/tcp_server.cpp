/*
 * Puts the public TCP server calls on top of a shared engine that holds the connections; calls
 * about one connection pass straight through with its ID. A setter copies the engine's current
 * options, changes its own fields and hands the whole set back, so the other settings survive.
 * Starting opens the engine before listening, and both a stop and a failed listen end in the
 * engine's stop.
 */
#include "core/net/tcp_server.h"

namespace kx::net {

TcpServerBase::TcpServerBase(IoPool& pool, std::optional<PackOptions> framing)
    : pool_(pool), engine_(detail::TcpEngine::create(pool.context(), framing)) {}

TcpServerBase::~TcpServerBase() { stop(); }

void TcpServerBase::setEvents(TcpEvents ev) { engine_->setEvents(std::move(ev)); }

void TcpServerBase::setKeepAlive(std::uint32_t timeMs, std::uint32_t intervalMs) {
  auto o = engine_->options();
  o.keepAliveTimeMs = timeMs;
  o.keepAliveIntervalMs = intervalMs;
  engine_->setOptions(o);
}

void TcpServerBase::setReusePolicy(ReusePolicy p) {
  auto o = engine_->options();
  o.reuse = p;
  engine_->setOptions(o);
}

bool TcpServerBase::start(const std::string& address, std::uint16_t port, std::error_code* ec) {
  std::error_code local;
  // Tested first, so that a second start reports operation_in_progress and leaves the running
  // listener as it is.
  if (engine_->running()) {
    if (ec) *ec = std::make_error_code(std::errc::operation_in_progress);
    return false;
  }
  engine_->open();
  if (!engine_->listen(address, port, local)) {
    // The engine was opened just above, so a failed listen has to undo that. The flag is true only
    // when the caller is not on a pool thread; a stop made from a callback passes false.
    engine_->stop(!pool_.inPool());
    if (ec) *ec = local;
    return false;
  }
  if (ec) ec->clear();
  return true;
}

void TcpServerBase::stop() { engine_->stop(!pool_.inPool()); }
bool TcpServerBase::isStarted() const { return engine_->running(); }
std::uint16_t TcpServerBase::port() const { return engine_->listenPort(); }
bool TcpServerBase::send(ConnId id, std::string_view data) { return engine_->send(id, data); }
bool TcpServerBase::disconnect(ConnId id, bool force) { return engine_->disconnect(id, force); }
bool TcpServerBase::isConnected(ConnId id) const { return engine_->isConnected(id); }
std::size_t TcpServerBase::pendingBytes(ConnId id) const { return engine_->pendingBytes(id); }
bool TcpServerBase::pauseReceive(ConnId id, bool paused) { return engine_->pauseReceive(id, paused); }
std::size_t TcpServerBase::connectionCount() const { return engine_->connectionCount(); }
std::optional<Endpoint> TcpServerBase::remoteAddress(ConnId id) const { return engine_->remoteAddress(id); }

bool TcpPackServer::setMaxPackSize(std::uint32_t bytes) {
  // An engine without pack options starts from the defaults, so only the body limit differs from
  // them.
  auto p = engine_->packOptions().value_or(PackOptions{});
  p.maxBody = bytes;
  return engine_->setPackOptions(p);
}

bool TcpPackServer::setPackHeaderFlag(std::uint16_t flag) {
  auto p = engine_->packOptions().value_or(PackOptions{});
  p.flag = flag;
  return engine_->setPackOptions(p);
}

void TcpServerBase::setReadBufferSize(std::size_t bytes) {
  auto o = engine_->options();
  // A read into a buffer of 0 bytes could not take any data, so 0 becomes 1.
  o.readBufferSize = bytes == 0 ? 1 : bytes;
  engine_->setOptions(o);
}

void TcpServerBase::setMaxSendQueue(std::size_t bytes) {
  auto o = engine_->options();
  o.maxSendQueue = bytes;
  engine_->setOptions(o);
}

void TcpServerBase::setMaxConnectionsPerAddress(std::size_t count) {
  auto o = engine_->options();
  o.maxPerAddress = count;
  engine_->setOptions(o);
}

}  // namespace kx::net
