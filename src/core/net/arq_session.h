#pragma once
// One reliable-UDP session: the 12-byte handshake that pairs the two conversation ids, then
// KCP. Transport-free: datagrams go out through a callback; the owner runs it on one strand.
#include "core/net/kcp.h"
#include "core/net/udp_types.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kx::net {

/// Tuning of the reliable-UDP objects; the defaults are those of the service's library.
struct ArqSettings {
  int nodelay = 0;
  unsigned intervalMs = 60;  ///< KCP flush interval, also the handshake retransmission step
  int fastResend = 0;
  bool noCongestion = false;
  unsigned sendWindow = 128;
  unsigned receiveWindow = 512;
  unsigned minRtoMs = 30;
  unsigned mtu = 0;                 ///< 0 = the UDP max datagram size
  std::size_t maxMessage = 4096;    ///< larger sends fail; larger received messages close
  unsigned handshakeTimeoutMs = 5000;
  /// Segments queued or unacknowledged. A peer that stops acknowledging would otherwise let the
  /// queue grow without end: the send that would pass it closes the session (CloseReason::Backlog).
  /// Senders that relay data pace themselves on the backlog well below it.
  std::size_t maxWaiting = 8192;
  /// Client: a refusal (ICMP port unreachable) before the handshake completes does not end the
  /// run, since a peer punching towards us may not hold its port yet; the handshake time-out
  /// still does. Off by default: the library's client closes on it.
  bool refusalsBeforeReady = false;
};

namespace arq {

inline constexpr std::size_t kHandshakeSize = 12;

struct Handshake {
  bool complete = false;
  std::uint32_t self = 0, peer = 0;
};

std::string encodeHandshake(const Handshake& h);
/// nullopt when the packet is not a valid handshake (magic, command, flag bits, zero id).
std::optional<Handshake> decodeHandshake(std::string_view packet);

/// A fresh non-zero conversation id (process-wide counter seeded from the clock).
std::uint32_t nextConversationId();

class Session {
public:
  enum class Verdict { Ok, Close, Reset };
  struct Result {
    Verdict verdict = Verdict::Ok;
    CloseReason reason = CloseReason::Protocol;
    bool becameReady = false;
  };

  /// `maxDatagram` bounds the MTU when the settings leave it at 0.
  Session(const ArqSettings& settings, std::size_t maxDatagram, bool client, std::uint32_t nowMs,
          std::function<void(std::string_view)> output);

  /// First handshake: the server's {0,S,0} at creation, the client's {0,C,0} at connect.
  void begin(std::uint32_t nowMs);
  /// One datagram from the peer (empty ones and close notices were taken by the UDP layer).
  /// Complete messages are appended to `messages`.
  Result onDatagram(std::string_view data, std::uint32_t nowMs, std::vector<std::string>& messages);
  /// Timers: handshake retransmission and time-out, KCP.
  Result tick(std::uint32_t nowMs);
  /// Queues one message and flushes; false when not ready or the size is outside 1 .. maxMessage.
  bool send(std::string_view message, std::uint32_t nowMs);

  /// Held: complete messages stay in KCP, whose receive window then closes and stops the peer
  /// (the back-pressure of a slow reader). Released: what waited is appended to `messages`.
  Result hold(bool on, std::uint32_t nowMs, std::vector<std::string>& messages);
  bool held() const { return held_; }

  bool ready() const { return ready_; }
  std::uint32_t selfId() const { return self_; }
  std::uint32_t peerId() const { return peer_; }
  std::size_t waitingToSend() const { return kcp_.waitingToSend(); }
  /// Whether queuing a message of this size would pass ArqSettings::maxWaiting.
  bool wouldOverflow(std::size_t messageSize) const {
    const std::size_t segments = (messageSize + kcp_.mss() - 1) / kcp_.mss();
    return kcp_.waitingToSend() + segments > settings_.maxWaiting;
  }
  std::size_t maxMessage() const { return maxMessage_.load(std::memory_order_relaxed); }

  /// Takes new flow settings (nodelay, interval, resend, congestion, windows, minimum RTO, message
  /// and backlog limits) on a live session; the MTU and the handshake stay as they are.
  void retune(const ArqSettings& settings);
  /// The message limit alone, from any thread: a sender's size check right after a retune that
  /// is still on its way sees the new limit.
  void setMaxMessage(std::size_t bytes) { maxMessage_.store(bytes, std::memory_order_relaxed); }

private:
  Result drain(std::vector<std::string>& messages);
  Result onHandshake(std::string_view data, std::uint32_t now);
  void sendHandshake(std::uint32_t now);
  void restartHandshake(std::uint32_t now);

  ArqSettings settings_;
  std::atomic<std::size_t> maxMessage_;  // read by senders on other threads
  bool client_;
  std::function<void(std::string_view)> output_;
  std::uint32_t self_;
  std::uint32_t peer_ = 0;
  std::uint32_t created_;
  bool ready_ = false;
  bool held_ = false;
  bool peerComplete_ = false;  // the peer's flag 1 was seen
  bool sentComplete_ = false;  // we sent flag 1 at least once
  unsigned sentCount_ = 0;
  std::uint32_t nextDue_ = 0;
  Kcp kcp_;
};

}  // namespace arq
}  // namespace kx::net
