/*
 * Carries one reliable session over a UDP client core, both built anew by start() and tied
 * together by hooks. Datagrams and ticks enter through the hooks on the core's strand and pass
 * through the session, and whole messages come out through the user's callbacks. send(),
 * pauseReceive() and retune() copy the shared pointers under mu_, let it go, and post their work
 * to the same strand. A running session therefore needs no lock of its own; only its atomic
 * message limit is touched from other threads.
 */
#include "core/net/arq_client.h"

#include <vector>

namespace kx::net {

ArqClient::ArqClient(ArqSettings arq, UdpSettings udp, IoPool& pool) : pool_(pool), arq_(arq), udp_(udp) {
  if (udp_.socketBuffer == 0) udp_.socketBuffer = 1u << 20;  // KCP sends in bursts of a window
}

ArqClient::~ArqClient() { stop(); }

bool ArqClient::start(const std::string& host, std::uint16_t port, const std::string& bindAddress,
                      std::uint16_t localPort) {
  // The previous run has to end before the two resets below, since its hooks write ready_ and the
  // same pending counter.
  stop();
  ready_ = false;
  pending_->store(0);
  asio::ip::udp::endpoint remote, local;
  if ((lastError_ = detail::resolveClientEndpoints(host, port, bindAddress, localPort, remote, local))) return false;

  // The hooks run on the run's strand and never after stop() returned, so they may use `this`;
  // the session and the core reach each other only through these captures.
  auto coreSlot = std::make_shared<detail::UdpClientCore*>(nullptr);
  // The output callback dereferences the slot unchecked, so the slot must be filled before
  // anything is sent; the first handshake waits for the open hook.
  auto session = std::make_shared<arq::Session>(arq_, udp_.maxDatagram, true, detail::nowMs(),
                                                [coreSlot](std::string_view d) { (*coreSlot)->sendNow(d); });
  auto pending = pending_;
  // Copies, so replacing a callback during a run takes effect only at the next start().
  auto onConnectCb = onConnect;
  auto onReceiveCb = onReceive;
  auto onCloseCb = onClose;

  detail::UdpClientCore::Hooks hooks;
  hooks.open = [session] { session->begin(detail::nowMs()); };
  hooks.datagram = [this, session, coreSlot, pending, onConnectCb, onReceiveCb](std::string&& data) {
    auto* core = *coreSlot;
    std::vector<std::string> messages;
    const auto r = session->onDatagram(data, detail::nowMs(), messages);
    pending->store(session->waitingToSend());
    if (r.becameReady) {
      // Set before the callback, so that a send() made inside onConnect is accepted.
      ready_ = true;
      if (onConnectCb) onConnectCb();
    }
    for (auto& m : messages) {
      // An earlier callback may have called stop(), after which the rest must not be delivered.
      if (core->closedNow()) return;
      if (onReceiveCb) onReceiveCb(m);
    }
    if (core->closedNow()) return;
    if (r.verdict != arq::Session::Verdict::Ok) core->closeNow(r.reason, true);
  };
  // Releasing a hold can free several messages at once, so they are handed out with the same
  // closed checks as in the datagram hook.
  auto hold = [session, coreSlot, onReceiveCb](bool on) {
    auto* core = *coreSlot;
    if (core->closedNow()) return;
    std::vector<std::string> messages;
    const auto r = session->hold(on, detail::nowMs(), messages);
    for (auto& m : messages) {
      if (core->closedNow()) return;
      if (onReceiveCb) onReceiveCb(m);
    }
    if (!core->closedNow() && r.verdict != arq::Session::Verdict::Ok) core->closeNow(r.reason, true);
  };
  hooks.close = [this, onCloseCb](CloseReason reason) {
    ready_ = false;
    if (onCloseCb) onCloseCb(reason);
  };
  hooks.tick = [session, coreSlot, pending] {
    const auto r = session->tick(detail::nowMs());
    pending->store(session->waitingToSend());
    if (r.verdict != arq::Session::Verdict::Ok) (*coreSlot)->closeNow(r.reason, true);
  };
  if (arq_.refusalsBeforeReady) hooks.refusalIsTransient = [session] { return !session->ready(); };
  // KCP flushes on its own interval; the tick only has to be fine enough for the shortest one
  // (10 ms), which a session may be retuned to later.
  const unsigned tickMs = 10;
  auto core = std::make_shared<detail::UdpClientCore>(pool_.context(), udp_, std::move(hooks), tickMs, false);
  *coreSlot = core.get();
  {
    std::lock_guard lock(mu_);
    core_ = core;
    session_ = session;
    hold_ = std::move(hold);
  }
  return !(lastError_ = core->start(remote, local));
}

void ArqClient::stop() {
  std::shared_ptr<detail::UdpClientCore> core;
  {
    std::lock_guard lock(mu_);
    core = core_;
  }
  // Called without mu_, because onClose may call send() or state(), which lock it.
  if (core) core->stop();
}

bool ArqClient::send(std::string_view message) {
  std::shared_ptr<detail::UdpClientCore> core;
  std::shared_ptr<arq::Session> session;
  {
    std::lock_guard lock(mu_);
    core = core_;
    session = session_;
  }
  if (!core || !ready_ || message.empty() || message.size() > session->maxMessage()) return false;
  auto pending = pending_;
  pending->fetch_add(1);  // counted at once so a pacing sender sees its own backlog
  // The text is copied because the caller's view may be gone when the strand gets here. The true
  // returned below means queued, not sent.
  asio::post(core->strand(), [core, session, pending, m = std::string(message)] {
    if (core->closedNow()) return;
    // With maxWaiting 8192 and 8190 segments waiting, a two-segment message still fits; a
    // three-segment one would make 8193 and closes the run.
    if (session->wouldOverflow(m.size())) return core->closeNow(CloseReason::Backlog, true);
    session->send(m, detail::nowMs());
    pending->store(session->waitingToSend());
  });
  return true;
}

void ArqClient::pauseReceive(bool on) {
  std::shared_ptr<detail::UdpClientCore> core;
  std::function<void(bool)> hold;
  {
    std::lock_guard lock(mu_);
    core = core_;
    hold = hold_;
  }
  if (core) asio::post(core->strand(), [hold, on] { hold(on); });
}

void ArqClient::retune(const ArqSettings& settings) {
  std::shared_ptr<detail::UdpClientCore> core;
  std::shared_ptr<arq::Session> session;
  {
    std::lock_guard lock(mu_);
    core = core_;
    session = session_;
  }
  if (!core) return;
  session->setMaxMessage(settings.maxMessage);
  asio::post(core->strand(), [core, session, settings] {
    if (!core->closedNow()) session->retune(settings);
  });
}

ClientState ArqClient::state() const {
  std::lock_guard lock(mu_);
  return core_ ? core_->state() : ClientState::Stopped;
}

std::optional<asio::ip::udp::endpoint> ArqClient::localAddress() const {
  std::lock_guard lock(mu_);
  return core_ ? core_->localEndpoint() : std::nullopt;
}

}  // namespace kx::net
