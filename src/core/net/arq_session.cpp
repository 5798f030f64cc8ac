#include "core/net/arq_session.h"

#include <algorithm>
#include <atomic>
#include <chrono>

namespace kx::net::arq {

namespace {

constexpr unsigned char kMagic0 = 0x4F, kMagic1 = 0xBB, kCommand = 0x01;
constexpr std::uint32_t kMaxHandshakeGapMs = 2000;
// A clean client repeats its first handshake at this pace until the server answers.
constexpr std::uint32_t kClientHelloGapMs = 150;
// A handshake with peer 0 on a ready session is a late copy of the first one unless the
// session is older than this; then the peer really restarted.
constexpr std::uint32_t kRestartGraceMs = 10000;

inline std::int32_t diff(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b); }

void put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(char(v >> (8 * i)));
}
std::uint32_t get32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return std::uint32_t(u[0]) | std::uint32_t(u[1]) << 8 | std::uint32_t(u[2]) << 16 | std::uint32_t(u[3]) << 24;
}

}  // namespace

std::string encodeHandshake(const Handshake& h) {
  std::string s;
  s.reserve(kHandshakeSize);
  s.push_back(char(kMagic0));
  s.push_back(char(kMagic1));
  s.push_back(char(kCommand));
  s.push_back(char(h.complete ? 1 : 0));
  put32(s, h.self);
  put32(s, h.peer);
  return s;
}

std::optional<Handshake> decodeHandshake(std::string_view p) {
  if (p.size() != kHandshakeSize) return std::nullopt;
  const auto* u = reinterpret_cast<const unsigned char*>(p.data());
  if (u[0] != kMagic0 || u[1] != kMagic1 || u[2] != kCommand || (u[3] & ~1u) != 0) return std::nullopt;
  Handshake h{u[3] == 1, get32(p.data() + 4), get32(p.data() + 8)};
  if (h.self == 0) return std::nullopt;
  return h;
}

std::uint32_t nextConversationId() {
  static std::atomic<std::uint32_t> counter{static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count())};
  std::uint32_t id;
  do id = ++counter;
  while (id == 0);
  return id;
}

Session::Session(const ArqSettings& settings, std::size_t maxDatagram, bool client, std::uint32_t nowMs,
                 std::function<void(std::string_view)> output)
    : settings_(settings),
      maxMessage_(settings.maxMessage),
      client_(client),
      output_(std::move(output)),
      self_(nextConversationId()),
      created_(nowMs),
      kcp_(self_, output_) {
  kcp_.setIgnoreConv(true);
  retune(settings_);
  kcp_.setMtu(static_cast<std::uint32_t>(settings_.mtu ? settings_.mtu : maxDatagram));
}

void Session::retune(const ArqSettings& s) {
  const unsigned mtu = settings_.mtu, handshakeTimeout = settings_.handshakeTimeoutMs;
  settings_ = s;
  settings_.mtu = mtu;
  settings_.handshakeTimeoutMs = handshakeTimeout;
  maxMessage_.store(s.maxMessage, std::memory_order_relaxed);
  kcp_.setNoDelay(s.nodelay, static_cast<int>(s.intervalMs), s.fastResend, s.noCongestion);
  kcp_.setMinRto(s.minRtoMs);
  kcp_.setWindows(s.sendWindow, s.receiveWindow);
}

void Session::begin(std::uint32_t nowMs) { sendHandshake(nowMs); }

void Session::sendHandshake(std::uint32_t now) {
  output_(encodeHandshake({ready_, self_, peer_}));
  if (ready_) sentComplete_ = true;
  ++sentCount_;
  const std::uint32_t gap = client_ && peer_ == 0
                                ? kClientHelloGapMs
                                : std::min<std::uint32_t>(kcp_.interval() * sentCount_, kMaxHandshakeGapMs);
  nextDue_ = now + gap;
}

void Session::restartHandshake(std::uint32_t now) {
  peer_ = 0;
  peerComplete_ = false;
  nextDue_ = now;
}

Session::Result Session::tick(std::uint32_t now) {
  if (!peerComplete_ && diff(now, created_) >= static_cast<std::int32_t>(settings_.handshakeTimeoutMs))
    return {Verdict::Close, CloseReason::Handshake};
  if ((!ready_ || !peerComplete_) && diff(now, nextDue_) >= 0) sendHandshake(now);
  if (ready_) kcp_.update(now);
  return {};
}

Session::Result Session::onHandshake(std::string_view data, std::uint32_t now) {
  const auto h = decodeHandshake(data);
  if (!h) return {Verdict::Close, CloseReason::Protocol};
  Result r;
  if (!ready_) {
    if (peer_ == 0) {
      peer_ = h->self;
      nextDue_ = now;
    } else if (h->self != peer_) {
      return {Verdict::Reset, CloseReason::Protocol};
    }
    if (h->peer == self_) {
      ready_ = true;
      r.becameReady = true;
    } else if (h->peer != 0) {
      return {Verdict::Reset, CloseReason::Protocol};
    }
    if (h->complete) peerComplete_ = true;
    // A peer that is complete already needs our flag 1 now: waiting for our schedule could
    // leave it unanswered if our own timer then sees nothing left to do.
    if ((h->complete && ready_ && !sentComplete_) || diff(now, nextDue_) >= 0) sendHandshake(now);
    return r;
  }

  if (h->self != peer_ || (h->peer != 0 && h->peer != self_)) return {Verdict::Reset, CloseReason::Protocol};
  if (h->peer == 0) {
    if (diff(now, created_) > static_cast<std::int32_t>(kRestartGraceMs)) return {Verdict::Reset, CloseReason::Protocol};
    return r;  // a late copy of the peer's first handshake
  }
  if (!h->complete) {
    // The peer is not ready: our reply naming it was lost. Answer at once (its own timer paces this).
    sendHandshake(now);
  } else {
    // Flag 1 again after we saw one means the peer missed ours; a first flag 1 needs an answer
    // only if we never sent ours. Either rule answers each retransmission once, never in a loop.
    if (peerComplete_ || !sentComplete_) sendHandshake(now);
    peerComplete_ = true;
  }
  return r;
}

Session::Result Session::onDatagram(std::string_view data, std::uint32_t now, std::vector<std::string>& messages) {
  if (data.size() == kHandshakeSize) {
    Result r = onHandshake(data, now);
    if (r.verdict == Verdict::Reset && client_ && !ready_) {
      // Still pairing: start over with whoever answers next.
      restartHandshake(now);
      r = {};
    }
    return r;
  }
  if (data.size() < Kcp::kHeaderSize) return {Verdict::Close, CloseReason::Protocol};
  if (!ready_) return {};  // early data: KCP will resend it once we are ready
  kcp_.setClock(now);
  if (!kcp_.input(data)) return {Verdict::Close, CloseReason::Protocol};
  const Result r = drain(messages);
  kcp_.flush(now);  // acknowledge without waiting for the next interval
  return r;
}

Session::Result Session::drain(std::vector<std::string>& messages) {
  for (;;) {
    if (kcp_.firstMessageFragments() > static_cast<long>(Kcp::kMaxFragments) ||
        kcp_.firstMessageBytesSoFar() > maxMessage())
      return {Verdict::Close, CloseReason::Protocol};
    if (held_) break;
    std::string message;
    if (!kcp_.receive(message)) break;
    messages.push_back(std::move(message));
  }
  return {};
}

Session::Result Session::hold(bool on, std::uint32_t nowMs, std::vector<std::string>& messages) {
  if (held_ == on) return {};
  held_ = on;
  if (on || !ready_) return {};
  const Result r = drain(messages);
  kcp_.setClock(nowMs);
  kcp_.flush(nowMs);  // the reopened window goes out now, not at the peer's next probe
  return r;
}

bool Session::send(std::string_view message, std::uint32_t nowMs) {
  if (!ready_ || message.empty() || message.size() > maxMessage()) return false;
  if (!kcp_.send(message)) return false;
  kcp_.flush(nowMs);
  return true;
}

}  // namespace kx::net::arq
