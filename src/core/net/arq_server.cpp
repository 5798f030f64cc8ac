/*
 * Serves many reliable sessions over one UDP server core, one session for each connection id. The
 * core calls the hooks on its strand; State feeds datagrams and timer passes to the sessions and
 * raises the user's callbacks. The sessions map belongs to that strand, while the ready set has
 * its own mutex so that isReady() and send() can check an id from any thread. start() copies
 * settings and callbacks into a new State, and stop() detaches it before stopping the core.
 */
#include "core/net/arq_server.h"

#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kx::net {

// Shared by the hooks and by sends still queued, so it can outlive stop(). The pointer back to the
// core is raw because an owning one would close a cycle.
struct ArqServer::State {
  ArqSettings arq;
  std::size_t maxDatagram = 0;
  detail::UdpServerCore* core = nullptr;  // owns the hooks that own this state
  std::function<void(ConnId, const asio::ip::udp::endpoint&)> onAccept;
  std::function<void(ConnId)> onHandshake;
  std::function<void(ConnId, std::string&)> onReceive;
  std::function<void(ConnId, CloseReason)> onClose;

  std::unordered_map<ConnId, std::shared_ptr<arq::Session>> sessions;  // strand only
  mutable std::mutex mu;
  std::unordered_set<ConnId> ready;  // readable off the strand

  // Asked before each delivery, since the callback before it may have stopped the server or closed
  // the id. Comparing the pointer as well rules out a newer session under the same id.
  bool alive(ConnId id, const std::shared_ptr<arq::Session>& s) const {
    if (core->stoppedNow()) return false;
    auto it = sessions.find(id);
    return it != sessions.end() && it->second == s;
  }

  void accept(ConnId id, const asio::ip::udp::endpoint& remote) {
    auto* c = core;
    auto s = std::make_shared<arq::Session>(arq, maxDatagram, false, detail::nowMs(),
                                            [c, id](std::string_view d) { c->sendNow(id, d); });
    sessions[id] = s;
    s->begin(detail::nowMs());
    if (onAccept) onAccept(id, remote);
  }

  void datagram(ConnId id, std::string&& data) {
    auto it = sessions.find(id);
    if (it == sessions.end()) return;
    // Holds its own reference, because close() may erase the map entry while messages are being
    // delivered.
    auto s = it->second;
    std::vector<std::string> messages;
    const auto r = s->onDatagram(data, detail::nowMs(), messages);
    if (r.becameReady) {
      {
        // Inserted before onHandshake so the callback can already send(), and unlocked before it
        // because isReady() takes the same mutex.
        std::lock_guard lock(mu);
        ready.insert(id);
      }
      if (onHandshake) onHandshake(id);
    }
    for (auto& m : messages) {
      if (!alive(id, s)) return;
      if (onReceive) onReceive(id, m);
    }
    if (!alive(id, s)) return;
    // A peer that changed identity is dropped quietly; its next handshake opens a new session.
    if (r.verdict == arq::Session::Verdict::Close) core->closeNow(id, r.reason, true);
    else if (r.verdict == arq::Session::Verdict::Reset) core->closeNow(id, r.reason, false);
  }

  void close(ConnId id, CloseReason reason) {
    sessions.erase(id);
    {
      std::lock_guard lock(mu);
      ready.erase(id);
    }
    if (onClose) onClose(id, reason);
  }

  void tick() {
    const auto now = detail::nowMs();
    // Closing waits until the loop has ended, as close() erases from the map being walked.
    std::vector<std::pair<ConnId, CloseReason>> expired;
    for (auto& [id, s] : sessions) {
      const auto r = s->tick(now);
      if (r.verdict != arq::Session::Verdict::Ok) expired.emplace_back(id, r.reason);
    }
    for (auto [id, reason] : expired) {
      if (core->stoppedNow()) return;
      core->closeNow(id, reason, true);
    }
  }
};

ArqServer::ArqServer(ArqSettings arq, UdpSettings udp, IoPool& pool) : pool_(pool), arq_(arq), udp_(udp) {
  if (udp_.socketBuffer == 0) udp_.socketBuffer = 1u << 20;  // KCP sends in bursts of a window
}

ArqServer::~ArqServer() { stop(); }

bool ArqServer::start(const std::string& address, std::uint16_t port) {
  stop();
  asio::ip::udp::endpoint local;
  if ((lastError_ = detail::resolveUdp(address, port, local))) return false;
  auto st = std::make_shared<State>();
  st->arq = arq_;
  st->maxDatagram = udp_.maxDatagram;
  st->onAccept = onAccept;
  st->onHandshake = onHandshake;
  st->onReceive = onReceive;
  st->onClose = onClose;
  detail::UdpServerCore::Hooks hooks;
  hooks.accept = [st](ConnId id, const asio::ip::udp::endpoint& ep) { st->accept(id, ep); };
  hooks.datagram = [st](ConnId id, std::string&& d) { st->datagram(id, std::move(d)); };
  hooks.close = [st](ConnId id, CloseReason r) { st->close(id, r); };
  hooks.tick = [st] { st->tick(); };
  // A third of the flush interval, but at least 10 ms: 60 gives 20, while 20 gives 6 and is raised
  // to 10.
  const unsigned tickMs = std::max(10u, arq_.intervalMs / 3);
  auto core = std::make_shared<detail::UdpServerCore>(pool_.context(), udp_, std::move(hooks), tickMs);
  st->core = core.get();
  if ((lastError_ = core->start(local))) return false;
  std::lock_guard lock(mu_);
  core_ = std::move(core);
  state_ = std::move(st);
  return true;
}

void ArqServer::stop() {
  std::shared_ptr<detail::UdpServerCore> core;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock but stopped outside it, since onClose may call methods that lock
    // mu_; those then find no running server.
    core.swap(core_);
    state_.reset();
  }
  if (core) core->stop();
}

bool ArqServer::running() const {
  std::lock_guard lock(mu_);
  return core_ && core_->running();
}

bool ArqServer::send(ConnId id, std::string_view message) {
  std::shared_ptr<detail::UdpServerCore> core;
  std::shared_ptr<State> st;
  {
    std::lock_guard lock(mu_);
    core = core_;
    st = state_;
  }
  if (!core || message.empty() || message.size() > st->arq.maxMessage || !isReady(id)) return false;
  asio::post(core->strand(), [core, st, id, m = std::string(message)] {
    if (core->stoppedNow()) return;
    // Looked up again because the session may have closed since the check above; the message is
    // then dropped although send() returned true.
    auto it = st->sessions.find(id);
    if (it == st->sessions.end()) return;
    if (it->second->wouldOverflow(m.size())) return core->closeNow(id, CloseReason::Backlog, true);
    it->second->send(m, detail::nowMs());
  });
  return true;
}

bool ArqServer::disconnect(ConnId id) {
  std::shared_ptr<detail::UdpServerCore> core;
  {
    std::lock_guard lock(mu_);
    core = core_;
  }
  // True means the close was requested; the id may already be gone when the strand gets to it.
  if (!core || !core->contains(id)) return false;
  asio::post(core->strand(), [core, id] {
    if (!core->stoppedNow()) core->closeNow(id, CloseReason::Local, true);
  });
  return true;
}

std::size_t ArqServer::connectionCount() const {
  std::lock_guard lock(mu_);
  return core_ ? core_->count() : 0;
}

bool ArqServer::isReady(ConnId id) const {
  std::shared_ptr<State> st;
  {
    std::lock_guard lock(mu_);
    st = state_;
  }
  if (!st) return false;
  // mu_ is already released here, so this method does not hold the two mutexes together.
  std::lock_guard lock(st->mu);
  return st->ready.count(id) != 0;
}

std::optional<asio::ip::udp::endpoint> ArqServer::remoteAddress(ConnId id) const {
  std::lock_guard lock(mu_);
  return core_ ? core_->remote(id) : std::nullopt;
}

std::uint16_t ArqServer::localPort() const {
  std::lock_guard lock(mu_);
  return core_ ? core_->localPort() : 0;
}

}  // namespace kx::net
