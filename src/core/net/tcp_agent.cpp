/*
 * Puts a thin layer over a shared engine that does the connection work. The layer adds a default
 * bind address, kept under mtx_, and setters that change one option at a time. Settings come
 * first, then start(), then connect(), whose ID the per-connection calls pass on to the engine.
 */
#include "core/net/tcp_agent.h"

namespace kx::net {

TcpPackAgent::TcpPackAgent(IoPool& pool)
    : pool_(pool), engine_(detail::TcpEngine::create(pool.context(), PackOptions{})) {}

TcpPackAgent::~TcpPackAgent() { stop(); }

void TcpPackAgent::setEvents(TcpEvents ev) { engine_->setEvents(std::move(ev)); }

bool TcpPackAgent::setMaxPackSize(std::uint32_t bytes) {
  // Reads the current options and changes one field, so a flag set earlier survives; defaults
  // stand in when the engine has none.
  auto p = engine_->packOptions().value_or(PackOptions{});
  p.maxBody = bytes;
  return engine_->setPackOptions(p);
}

bool TcpPackAgent::setPackHeaderFlag(std::uint16_t flag) {
  auto p = engine_->packOptions().value_or(PackOptions{});
  p.flag = flag;
  return engine_->setPackOptions(p);
}

void TcpPackAgent::setKeepAlive(std::uint32_t timeMs, std::uint32_t intervalMs) {
  // Copies all options and writes them back, so two setters running at once could undo each
  // other's change.
  auto o = engine_->options();
  o.keepAliveTimeMs = timeMs;
  o.keepAliveIntervalMs = intervalMs;
  engine_->setOptions(o);
}

void TcpPackAgent::setReusePolicy(ReusePolicy p) {
  auto o = engine_->options();
  o.reuse = p;
  engine_->setOptions(o);
}

bool TcpPackAgent::start(const std::string& bindAddress) {
  if (engine_->running()) return false;
  {
    // Stored before the engine opens, so a connect() made once it is running finds the new
    // default.
    std::lock_guard l(mtx_);
    bindAddress_ = bindAddress;
  }
  engine_->open();
  return true;
}

// The argument is false on a pool thread, such as inside a callback, because those threads must
// never block.
void TcpPackAgent::stop() { engine_->stop(!pool_.inPool()); }
bool TcpPackAgent::isStarted() const { return engine_->running(); }

ConnId TcpPackAgent::connect(const std::string& host, std::uint16_t port, const std::string& bindAddress,
                             std::uint16_t localPort, std::intptr_t extra, std::error_code* ec) {
  std::string bind = bindAddress;
  if (bind.empty()) {
    // The lock covers only the copy and is released before the engine is called.
    std::lock_guard l(mtx_);
    bind = bindAddress_;
  }
  std::error_code local;
  const ConnId id = engine_->connect(host, port, bind, localPort, extra, local);
  // Written on success too, so an old error in the caller's variable does not remain.
  if (ec) *ec = local;
  return id;
}

bool TcpPackAgent::send(ConnId id, std::string_view body) { return engine_->send(id, body); }
bool TcpPackAgent::disconnect(ConnId id, bool force) { return engine_->disconnect(id, force); }
bool TcpPackAgent::isConnected(ConnId id) const { return engine_->isConnected(id); }
std::size_t TcpPackAgent::pendingBytes(ConnId id) const { return engine_->pendingBytes(id); }
bool TcpPackAgent::pauseReceive(ConnId id, bool paused) { return engine_->pauseReceive(id, paused); }
std::optional<Endpoint> TcpPackAgent::localAddress(ConnId id) const { return engine_->localAddress(id); }
std::optional<Endpoint> TcpPackAgent::remoteAddress(ConnId id) const { return engine_->remoteAddress(id); }
bool TcpPackAgent::setExtra(ConnId id, std::intptr_t extra) { return engine_->setExtra(id, extra); }
std::optional<std::intptr_t> TcpPackAgent::extra(ConnId id) const { return engine_->extra(id); }
std::size_t TcpPackAgent::connectionCount() const { return engine_->connectionCount(); }

}  // namespace kx::net
