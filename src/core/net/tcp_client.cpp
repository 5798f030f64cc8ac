/*
 * Wraps a TcpEngine so that it carries a single outgoing pack connection which can be stopped and
 * started again. start() claims the state, opens an engine run and connects; from then on the
 * engine's hooks write the connection ID and state into the shared cell, where send(),
 * pendingBytes() and localAddress() read the ID. Both ways to stop go through halt(), which
 * decides by the calling thread whether to wait. The setters read the engine's current options,
 * change their part and write them back.
 */
#include "core/net/tcp_client.h"

namespace kx::net {

TcpPackClient::TcpPackClient(IoPool& pool)
    : pool_(pool), cell_(std::make_shared<Cell>()) {
  // The hooks keep the state true to the connection even when callbacks are gated off. They hold
  // only the shared cell, so a hook that runs late is harmless. The connection ID is stored
  // before onConnect runs, so a send from onConnect (the hello) finds it.
  std::weak_ptr<Cell> weak = cell_;
  detail::TcpEngine::Hooks hooks;
  hooks.connected = [weak](ConnId id, std::uint64_t run) {
    if (auto c = weak.lock(); c && c->run == run) {
      c->conn = id;
      // Only Starting may turn into Started: when a stop has set Stopping already, a connect that
      // completes late does not undo it.
      State expected = Starting;
      c->state.compare_exchange_strong(expected, Started);
    }
  };
  hooks.closing = [weak](ConnId, std::uint64_t run) {
    if (auto c = weak.lock(); c && c->run == run) {
      State s = c->state.load();
      while ((s == Starting || s == Started) && !c->state.compare_exchange_weak(s, Stopping)) {
      }
    }
  };
  hooks.closed = [weak](ConnId, std::uint64_t run) {
    if (auto c = weak.lock(); c && c->run == run) c->state.store(Stopped);
  };
  engine_ = detail::TcpEngine::create(pool_.context(), PackOptions{}, std::move(hooks));
}

TcpPackClient::~TcpPackClient() { stop(); }

void TcpPackClient::setEvents(Events ev) {
  TcpEvents e;
  // An empty callback stays empty in TcpEvents, which the engine tests before calling. Wrapped in
  // a lambda it would look set and throw when called.
  if (ev.onConnect) e.onConnect = [f = std::move(ev.onConnect)](ConnId) { f(); };
  if (ev.onReceive) e.onReceive = [f = std::move(ev.onReceive)](ConnId, std::string_view d) { f(d); };
  if (ev.onClose) e.onClose = [f = std::move(ev.onClose)](ConnId, SocketOp op, int err) { f(op, err); };
  engine_->setEvents(std::move(e));
}

bool TcpPackClient::setMaxPackSize(std::uint32_t bytes) {
  auto p = engine_->packOptions().value_or(PackOptions{});
  p.maxBody = bytes;
  return engine_->setPackOptions(p);
}

bool TcpPackClient::setPackHeaderFlag(std::uint16_t flag) {
  auto p = engine_->packOptions().value_or(PackOptions{});
  p.flag = flag;
  return engine_->setPackOptions(p);
}

void TcpPackClient::setKeepAlive(std::uint32_t timeMs, std::uint32_t intervalMs) {
  auto o = engine_->options();
  o.keepAliveTimeMs = timeMs;
  o.keepAliveIntervalMs = intervalMs;
  engine_->setOptions(o);
}

void TcpPackClient::setReusePolicy(ReusePolicy p) {
  auto o = engine_->options();
  o.reuse = p;
  engine_->setOptions(o);
}

bool TcpPackClient::start(const std::string& host, std::uint16_t port, const std::string& bindAddress,
                          std::uint16_t localPort) {
  State expected = Stopped;
  if (!cell_->state.compare_exchange_strong(expected, Starting)) return false;
  {
    std::lock_guard l(hostMtx_);
    host_ = Endpoint{host, port};
  }
  // The run number must be in the cell before connect(): the new session's hooks compare against
  // it and may fire on a pool thread before connect() returns.
  cell_->run = engine_->open();
  std::error_code ec;
  const ConnId id = engine_->connect(host, port, bindAddress, localPort, 0, ec);
  if (id == 0) {
    // Ends the run just opened. The failed attempt left no session whose closed hook could set
    // Stopped, so the next line does.
    engine_->stop(false);
    cell_->state = Stopped;
    return false;
  }
  return true;
}

void TcpPackClient::stop() { halt({}); }

void TcpPackClient::stopAfterSend(std::chrono::milliseconds limit) { halt(limit); }

void TcpPackClient::halt(std::chrono::milliseconds grace) {
  // A pool thread may be inside a callback, and waiting for all callbacks to end would then mean
  // waiting for itself.
  const bool wait = !pool_.inPool();
  State s = cell_->state.load();
  while ((s == Starting || s == Started) && !cell_->state.compare_exchange_weak(s, Stopping)) {
  }
  engine_->stop(wait, grace);
  // Without a live connection nothing else will move the state on.
  if (engine_->connectionCount() == 0) cell_->state = Stopped;
}

bool TcpPackClient::send(std::string_view body) {
  if (cell_->state.load() != Started) return false;
  return engine_->send(cell_->conn.load(), body);
}

std::size_t TcpPackClient::pendingBytes() const { return engine_->pendingBytes(cell_->conn.load()); }

std::optional<Endpoint> TcpPackClient::remoteHost() const {
  std::lock_guard l(hostMtx_);
  return host_;
}

std::optional<Endpoint> TcpPackClient::localAddress() const { return engine_->localAddress(cell_->conn.load()); }

}  // namespace kx::net
