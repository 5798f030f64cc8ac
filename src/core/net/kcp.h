#pragma once
// KCP, the ARQ protocol that reliable UDP runs on. Written for this project from the protocol
// (segment layout, una/ack/push/window probe, RTO estimation, fragments, congestion window) so
// that it interoperates with the stock C implementation. Message mode only (fragments keep the
// boundaries of each send). Not thread-safe: the owner serialises every call.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kx::net {

class Kcp {
public:
  static constexpr std::size_t kHeaderSize = 24;
  enum Command : std::uint8_t { kPush = 81, kAck = 82, kWindowAsk = 83, kWindowTell = 84 };
  /// Most fragments a message may have (the frg byte counts down from count - 1).
  static constexpr std::uint32_t kMaxFragments = 127;

  /// `output` receives each datagram to send (one or more whole segments, at most MTU bytes).
  Kcp(std::uint32_t conv, std::function<void(std::string_view)> output);

  /// nodelay 0/1/2, flush interval (10..5000 ms), fast resend trigger (0 off), congestion
  /// control off when `noCongestion`. Like the stock call, nodelay resets the minimum RTO.
  void setNoDelay(int nodelay, int intervalMs, int fastResend, bool noCongestion);
  void setWindows(std::uint32_t send, std::uint32_t receive);
  bool setMtu(std::uint32_t mtu);  // false when below 50
  void setMinRto(std::uint32_t ms) { minRto_ = ms; }
  /// Accept segments whatever their conv (each side of reliable UDP sends its own id).
  void setIgnoreConv(bool ignore) { ignoreConv_ = ignore; }

  std::uint32_t conv() const { return conv_; }
  std::uint32_t mss() const { return mss_; }
  std::uint32_t interval() const { return interval_; }

  /// Queues one message; false when it is empty or needs more than kMaxFragments fragments.
  bool send(std::string_view message);
  /// Feeds one received datagram. False (and nothing applied) when it is not a well-formed
  /// sequence of segments.
  bool input(std::string_view datagram);
  /// Size of the next complete message, or -1 when none is complete.
  long peekSize() const;
  /// Takes the next complete message; false when none.
  bool receive(std::string& message);
  /// Drops the next complete message unread (used when it is too large to accept).
  bool discard();

  /// Drives timers; call at least every interval. Flushes when the interval has elapsed.
  void update(std::uint32_t nowMs);
  /// Sends acks, probes and whatever the windows allow right now.
  void flush(std::uint32_t nowMs);
  /// Segments not yet acknowledged or not yet sent.
  std::size_t waitingToSend() const { return sendBuf_.size() + sendQueue_.size(); }
  /// Fragments announced by the first queued message (0 when none) and the bytes of it that
  /// have arrived so far, so that callers can refuse an oversized message before it completes.
  long firstMessageFragments() const;
  std::size_t firstMessageBytesSoFar() const;
  /// Clock for input's RTT samples when input arrives between updates.
  void setClock(std::uint32_t nowMs) { current_ = nowMs; }

private:
  struct Segment {
    std::uint32_t conv = 0, ts = 0, sn = 0, una = 0;
    std::uint8_t cmd = 0, frg = 0;
    std::uint16_t wnd = 0;
    std::uint32_t resendAt = 0, rto = 0, fastAck = 0, xmit = 0;
    std::string data;
  };

  void flushNow();
  void emit(const Segment& seg, std::string_view payload);
  void emitPending();
  void updateRtt(std::int32_t rtt);
  void shrinkBuffer();
  void ackUpTo(std::uint32_t una);
  void ackOne(std::uint32_t sn);
  void countFastAck(std::uint32_t sn, std::uint32_t ts);
  void acceptData(Segment&& seg);
  void moveReadyToQueue();
  std::uint16_t unusedWindow() const;

  std::uint32_t conv_;
  std::function<void(std::string_view)> output_;
  bool ignoreConv_ = false;
  std::uint32_t mtu_ = 1400, mss_ = 1400 - kHeaderSize;
  std::uint32_t sndUna_ = 0, sndNxt_ = 0, rcvNxt_ = 0;
  std::uint32_t ssthresh_ = 2;
  std::int32_t rxRttVal_ = 0, rxSrtt_ = 0, rxRto_ = 200;
  std::uint32_t minRto_ = 100;
  std::uint32_t sndWnd_ = 32, rcvWnd_ = 128, rmtWnd_ = 128, cwnd_ = 0, incr_ = 0;
  std::uint32_t probe_ = 0, probeWait_ = 0, probeAt_ = 0;
  std::uint32_t current_ = 0, interval_ = 100, flushAt_ = 100;
  bool updated_ = false;
  int nodelay_ = 0;
  std::uint32_t fastResend_ = 0, fastLimit_ = 5;
  bool noCongestion_ = false;

  std::deque<Segment> sendQueue_, sendBuf_, recvBuf_, recvQueue_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> acks_;  // sn, ts
  std::string out_;
};

}  // namespace kx::net
