/*
 * Turns messages into numbered segments and back over an unreliable datagram path. send() only
 * cuts a message into sendQueue_; a flush moves segments to sendBuf_ as the window allows, and
 * they stay there for resending until input() sees them acknowledged. Incoming data waits in
 * recvBuf_, sorted and perhaps with gaps, then passes in order to recvQueue_, from which receive()
 * takes whole messages. input() only records the acks and window replies it owes, and the next
 * flush sends them. The clock comes from the caller, so update() must be called regularly for
 * timers to work.
 */
#include "core/net/kcp.h"

#include <algorithm>
#include <cstring>

namespace kx::net {

namespace {

constexpr std::uint32_t kRtoNoDelay = 30, kRtoMin = 100, kRtoMax = 60000;
constexpr std::uint32_t kAskSend = 1, kAskTell = 2;
constexpr std::uint32_t kDefaultReceiveWindow = 128;  // also the floor: a message must fit
constexpr std::uint32_t kThreshMin = 2;
constexpr std::uint32_t kProbeInit = 7000, kProbeLimit = 120000;

// Sequence numbers and clocks wrap; compare by signed distance.
inline std::int32_t diff(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b); }

// Written byte by byte, lowest first, so the wire order does not depend on the host.
inline void put32(std::string& s, std::uint32_t v) {
  const char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
  s.append(b, 4);
}
inline void put16(std::string& s, std::uint16_t v) {
  const char b[2] = {char(v), char(v >> 8)};
  s.append(b, 2);
}
inline std::uint32_t get32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
inline std::uint16_t get16(const unsigned char* p) { return std::uint16_t(p[0] | p[1] << 8); }

}  // namespace

Kcp::Kcp(std::uint32_t conv, std::function<void(std::string_view)> output) : conv_(conv), output_(std::move(output)) {
  out_.reserve(mtu_);
}

// Negative numbers leave a setting as it is, but noCongestion is always applied. A nodelay of 0 or
// more overwrites minRto_, so setMinRto must come after this call to have effect.
void Kcp::setNoDelay(int nodelay, int intervalMs, int fastResend, bool noCongestion) {
  if (nodelay >= 0) {
    nodelay_ = nodelay;
    minRto_ = nodelay ? kRtoNoDelay : kRtoMin;
  }
  if (intervalMs >= 0) interval_ = static_cast<std::uint32_t>(std::clamp(intervalMs, 10, 5000));
  if (fastResend >= 0) fastResend_ = static_cast<std::uint32_t>(fastResend);
  noCongestion_ = noCongestion;
}

// Zero leaves a window unchanged. recvQueue_ holds at most rcvWnd_ segments and peekSize needs all
// fragments there, so a window below the fragment limit could leave a long message incomplete
// forever.
void Kcp::setWindows(std::uint32_t send, std::uint32_t receive) {
  if (send > 0) sndWnd_ = send;
  if (receive > 0) rcvWnd_ = std::max(receive, kDefaultReceiveWindow);
}

bool Kcp::setMtu(std::uint32_t mtu) {
  if (mtu < 50) return false;
  mtu_ = mtu;
  // Messages are cut in send(), so the new size applies only to later ones.
  mss_ = mtu - kHeaderSize;
  out_.reserve(mtu_);
  return true;
}

bool Kcp::send(std::string_view message) {
  if (message.empty()) return false;
  // Rounds up: with mss_ 1376, 3000 bytes make 3 fragments of 1376, 1376 and 248 bytes, with frg
  // 2, 1 and 0. The 0 marks the end of the message.
  const std::size_t count = (message.size() + mss_ - 1) / mss_;
  if (count > kMaxFragments) return false;
  for (std::size_t i = 0; i < count; ++i) {
    Segment seg;
    seg.data.assign(message.substr(i * mss_, mss_));
    seg.frg = static_cast<std::uint8_t>(count - i - 1);
    sendQueue_.push_back(std::move(seg));
  }
  return true;
}

// Smooths the round trip and its deviation, then derives the timeout. With interval_ 100, a first
// sample of 100 gives 100 + max(100, 4 * 50) = 300; a next one of 60 gives deviation 47, average
// 95 and timeout 283. An average of 0 means no sample yet, hence the floor of 1.
void Kcp::updateRtt(std::int32_t rtt) {
  if (rxSrtt_ == 0) {
    rxSrtt_ = rtt;
    rxRttVal_ = rtt / 2;
  } else {
    const std::int32_t delta = rtt > rxSrtt_ ? rtt - rxSrtt_ : rxSrtt_ - rtt;
    rxRttVal_ = (3 * rxRttVal_ + delta) / 4;
    rxSrtt_ = std::max<std::int32_t>(1, (7 * rxSrtt_ + rtt) / 8);
  }
  const std::int64_t rto = std::int64_t(rxSrtt_) + std::max<std::int64_t>(interval_, 4 * std::int64_t(rxRttVal_));
  rxRto_ = static_cast<std::int32_t>(std::clamp<std::int64_t>(rto, minRto_, kRtoMax));
}

// Must follow removals from sendBuf_: the send window is counted from sndUna_, the oldest
// unacknowledged segment.
void Kcp::shrinkBuffer() { sndUna_ = sendBuf_.empty() ? sndNxt_ : sendBuf_.front().sn; }

// sendBuf_ is ordered by sn, so the search ends at the first larger number; a repeated ack finds
// nothing.
void Kcp::ackOne(std::uint32_t sn) {
  if (diff(sn, sndUna_) < 0 || diff(sn, sndNxt_) >= 0) return;
  for (auto it = sendBuf_.begin(); it != sendBuf_.end(); ++it) {
    if (it->sn == sn) {
      sendBuf_.erase(it);
      return;
    }
    if (diff(sn, it->sn) < 0) return;
  }
}

// una is the next number the peer expects: everything before it has arrived, una itself has not.
void Kcp::ackUpTo(std::uint32_t una) {
  while (!sendBuf_.empty() && diff(una, sendBuf_.front().sn) > 0) sendBuf_.pop_front();
}

// Adds one skip to each segment older than sn. input() calls this once per datagram with its
// highest ack, so a datagram full of acks still counts as one skip.
void Kcp::countFastAck(std::uint32_t sn, std::uint32_t ts) {
  if (diff(sn, sndUna_) < 0 || diff(sn, sndNxt_) >= 0) return;
  for (auto& seg : sendBuf_) {
    if (diff(sn, seg.sn) < 0) break;
    if (sn != seg.sn) ++seg.fastAck;
  }
}

// Stops at the first gap or when recvQueue_ is full. rcvNxt_ advances only here, and since it is
// sent as una, the peer may drop its copies of everything before it.
void Kcp::moveReadyToQueue() {
  while (!recvBuf_.empty() && recvBuf_.front().sn == rcvNxt_ && recvQueue_.size() < rcvWnd_) {
    recvQueue_.push_back(std::move(recvBuf_.front()));
    recvBuf_.pop_front();
    ++rcvNxt_;
  }
}

void Kcp::acceptData(Segment&& seg) {
  if (diff(seg.sn, rcvNxt_ + rcvWnd_) >= 0 || diff(seg.sn, rcvNxt_) < 0) return;
  // Segments mostly arrive in order: search for the place from the back.
  auto it = recvBuf_.end();
  while (it != recvBuf_.begin()) {
    auto prev = std::prev(it);
    if (prev->sn == seg.sn) return;  // duplicate
    if (diff(seg.sn, prev->sn) > 0) break;
    it = prev;
  }
  recvBuf_.insert(it, std::move(seg));
  moveReadyToQueue();
}

// Fewer than 24 bytes left after the last whole segment are ignored by both passes.
bool Kcp::input(std::string_view datagram) {
  // Validate everything first so that a damaged datagram changes no state.
  {
    std::size_t off = 0;
    if (datagram.size() < kHeaderSize) return false;
    while (datagram.size() - off >= kHeaderSize) {
      const auto* p = reinterpret_cast<const unsigned char*>(datagram.data() + off);
      const std::uint32_t conv = get32(p);
      const std::uint8_t cmd = p[4];
      const std::uint32_t len = get32(p + 20);
      if (!ignoreConv_ && conv != conv_) return false;
      if (cmd < kPush || cmd > kWindowTell) return false;
      // The loop condition guarantees a whole header here, so the subtraction cannot wrap, and a
      // huge len cannot overflow a sum.
      if (len > datagram.size() - off - kHeaderSize) return false;
      off += kHeaderSize + len;
    }
  }

  const std::uint32_t prevUna = sndUna_;
  bool sawAck = false;
  std::uint32_t maxAck = 0, latestTs = 0;
  std::size_t off = 0;
  while (datagram.size() - off >= kHeaderSize) {
    const auto* p = reinterpret_cast<const unsigned char*>(datagram.data() + off);
    Segment seg;
    seg.conv = get32(p);
    seg.cmd = p[4];
    seg.frg = p[5];
    seg.wnd = get16(p + 6);
    seg.ts = get32(p + 8);
    seg.sn = get32(p + 12);
    seg.una = get32(p + 16);
    const std::uint32_t len = get32(p + 20);
    const char* payload = datagram.data() + off + kHeaderSize;
    off += kHeaderSize + len;

    // Window and una count on every segment, whatever its command.
    rmtWnd_ = seg.wnd;
    ackUpTo(seg.una);
    shrinkBuffer();
    switch (seg.cmd) {
      case kAck:
        // An ack stamped later than current_ would give a negative round trip, so it yields no
        // sample.
        if (diff(current_, seg.ts) >= 0) updateRtt(diff(current_, seg.ts));
        ackOne(seg.sn);
        shrinkBuffer();
        if (!sawAck || diff(seg.sn, maxAck) > 0) {
          sawAck = true;
          maxAck = seg.sn;
          latestTs = seg.ts;
        }
        break;
      case kPush:
        // Data already received is acknowledged again, because the earlier ack may have been lost.
        // Data beyond the window gets no ack, so the peer keeps it and resends.
        if (diff(seg.sn, rcvNxt_ + rcvWnd_) < 0) {
          acks_.emplace_back(seg.sn, seg.ts);
          if (diff(seg.sn, rcvNxt_) >= 0) {
            seg.data.assign(payload, len);
            acceptData(std::move(seg));
          }
        }
        break;
      case kWindowAsk:
        probe_ |= kAskTell;
        break;
      default:  // window tell: rmtWnd_ already taken
        break;
    }
  }
  if (sawAck) countFastAck(maxAck, latestTs);

  // The window grows at most once per datagram, and only if sndUna_ moved. Below ssthresh_ it
  // gains a whole segment. Above it, incr_ collects bytes: with mss_ 1376 and cwnd_ 2 it goes
  // 2752, 3526, 4148; the last reaches 3 * 1376 = 4128, so cwnd_ is recomputed, rounding up, as 4.
  if (diff(sndUna_, prevUna) > 0 && cwnd_ < rmtWnd_) {
    if (cwnd_ < ssthresh_) {
      ++cwnd_;
      incr_ += mss_;
    } else {
      if (incr_ < mss_) incr_ = mss_;
      incr_ += (mss_ * mss_) / incr_ + (mss_ / 16);
      if ((cwnd_ + 1) * mss_ <= incr_) cwnd_ = (incr_ + mss_ - 1) / mss_;
    }
    if (cwnd_ > rmtWnd_) {
      cwnd_ = rmtWnd_;
      incr_ = rmtWnd_ * mss_;
    }
  }
  return true;
}

long Kcp::firstMessageFragments() const { return recvQueue_.empty() ? 0 : long(recvQueue_.front().frg) + 1; }

std::size_t Kcp::firstMessageBytesSoFar() const {
  std::size_t total = 0;
  for (const auto& seg : recvQueue_) {
    total += seg.data.size();
    if (seg.frg == 0) break;
  }
  return total;
}

long Kcp::peekSize() const {
  if (recvQueue_.empty()) return -1;
  const auto& first = recvQueue_.front();
  if (first.frg == 0) return static_cast<long>(first.data.size());
  // A first fragment with frg 2 needs 3 queued segments before the message is complete.
  if (recvQueue_.size() < std::size_t(first.frg) + 1) return -1;
  long total = 0;
  for (const auto& seg : recvQueue_) {
    total += static_cast<long>(seg.data.size());
    if (seg.frg == 0) break;
  }
  return total;
}

bool Kcp::receive(std::string& message) {
  const long size = peekSize();
  if (size < 0) return false;
  // Read before the removal below, which changes the size.
  const bool wasFull = recvQueue_.size() >= rcvWnd_;
  message.clear();
  message.reserve(static_cast<std::size_t>(size));
  while (!recvQueue_.empty()) {
    Segment seg = std::move(recvQueue_.front());
    recvQueue_.pop_front();
    message += seg.data;
    if (seg.frg == 0) break;
  }
  // The freed room may let segments held in recvBuf_ follow, possibly filling the queue again.
  moveReadyToQueue();
  if (wasFull && recvQueue_.size() < rcvWnd_) probe_ |= kAskTell;  // tell the peer the window reopened
  return true;
}

bool Kcp::discard() {
  // Going through receive() keeps the window handling the same for dropped messages.
  std::string dropped;
  return receive(dropped);
}

// Only recvQueue_ counts as used, not segments waiting behind a gap. The header field has 16 bits,
// hence the cap.
std::uint16_t Kcp::unusedWindow() const {
  const std::size_t used = recvQueue_.size();
  return used < rcvWnd_ ? static_cast<std::uint16_t>(std::min<std::size_t>(rcvWnd_ - used, 0xFFFF)) : 0;
}

void Kcp::emit(const Segment& seg, std::string_view payload) {
  // Segments share a datagram while they fit. With the default MTU a full fragment takes 24 + 1376
  // = 1400 bytes and so travels alone.
  if (out_.size() + kHeaderSize + payload.size() > mtu_) emitPending();
  put32(out_, conv_);
  out_.push_back(char(seg.cmd));
  out_.push_back(char(seg.frg));
  put16(out_, seg.wnd);
  put32(out_, seg.ts);
  put32(out_, seg.sn);
  put32(out_, seg.una);
  put32(out_, static_cast<std::uint32_t>(payload.size()));
  out_.append(payload);
}

void Kcp::emitPending() {
  if (out_.empty()) return;
  // The view points into out_, which is cleared next, so output_ must use or copy it during the
  // call.
  output_(out_);
  out_.clear();
}

void Kcp::update(std::uint32_t nowMs) {
  current_ = nowMs;
  if (!updated_) {
    updated_ = true;
    flushAt_ = nowMs;
  }
  std::int32_t slap = diff(current_, flushAt_);
  // A clock jump of 10 seconds or more either way restarts the schedule and flushes at once.
  if (slap >= 10000 || slap < -10000) {
    flushAt_ = current_;
    slap = 0;
  }
  if (slap >= 0) {
    // Missed intervals are not made up: with interval_ 100, flushAt_ 1000 and time 1250, the step
    // to 1100 is still past, so the next flush is due at 1350.
    flushAt_ += interval_;
    if (diff(current_, flushAt_) >= 0) flushAt_ = current_ + interval_;
    flushNow();
  }
}

void Kcp::flush(std::uint32_t nowMs) {
  current_ = nowMs;
  if (!updated_) {
    updated_ = true;
    // Only a first call sets the schedule; later calls flush in addition to the ones update()
    // makes.
    flushAt_ = nowMs + interval_;
  }
  flushNow();
}

void Kcp::flushNow() {
  Segment ctl;
  ctl.wnd = unusedWindow();
  ctl.una = rcvNxt_;

  ctl.cmd = kAck;
  for (const auto& [sn, ts] : acks_) {
    ctl.sn = sn;
    ctl.ts = ts;
    emit(ctl, {});
  }
  // Each ack is sent once. If it is lost, a later una covers it or the peer's resend brings a new
  // one.
  acks_.clear();
  ctl.sn = ctl.ts = 0;

  // Probe a closed remote window with growing patience.
  if (rmtWnd_ == 0) {
    // The first flush that sees a closed window only starts the timer. The first question goes out
    // 7000 ms later, the next 10500 ms after that, then 15750, up to 120000.
    if (probeWait_ == 0) {
      probeWait_ = kProbeInit;
      probeAt_ = current_ + probeWait_;
    } else if (diff(current_, probeAt_) >= 0) {
      probeWait_ = std::max(probeWait_, kProbeInit);
      probeWait_ = std::min(probeWait_ + probeWait_ / 2, kProbeLimit);
      probeAt_ = current_ + probeWait_;
      probe_ |= kAskSend;
    }
  } else {
    probeAt_ = probeWait_ = 0;
  }
  if (probe_ & kAskSend) {
    ctl.cmd = kWindowAsk;
    emit(ctl, {});
  }
  if (probe_ & kAskTell) {
    ctl.cmd = kWindowTell;
    emit(ctl, {});
  }
  probe_ = 0;

  std::uint32_t window = std::min(sndWnd_, rmtWnd_);
  if (!noCongestion_) window = std::min(window, cwnd_);

  // Unsigned addition and signed distance keep the test right when sequence numbers wrap.
  while (diff(sndNxt_, sndUna_ + window) < 0 && !sendQueue_.empty()) {
    Segment seg = std::move(sendQueue_.front());
    sendQueue_.pop_front();
    seg.cmd = kPush;
    seg.wnd = ctl.wnd;
    seg.ts = current_;
    seg.sn = sndNxt_++;
    seg.una = rcvNxt_;
    seg.resendAt = current_;
    seg.rto = static_cast<std::uint32_t>(rxRto_);
    seg.fastAck = seg.xmit = 0;
    sendBuf_.push_back(std::move(seg));
  }

  // With fast resend off, the trigger is a count that fastAck does not reach in practice.
  const std::uint32_t resendTrigger = fastResend_ > 0 ? fastResend_ : 0xFFFFFFFFu;
  // Without nodelay the first timeout gets an eighth more: 200 ms becomes 225.
  const std::uint32_t rtoExtra = nodelay_ == 0 ? static_cast<std::uint32_t>(rxRto_) >> 3 : 0;
  bool lost = false, fastResent = false;
  for (auto& seg : sendBuf_) {
    bool send = false;
    if (seg.xmit == 0) {
      send = true;
      seg.xmit = 1;
      seg.rto = static_cast<std::uint32_t>(rxRto_);
      seg.resendAt = current_ + seg.rto + rtoExtra;
    } else if (diff(current_, seg.resendAt) >= 0) {
      send = true;
      ++seg.xmit;
      // Backoff per timeout: from 200 ms, mode 0 at least doubles to 400, mode 1 adds half the
      // segment's own timeout (300, then 450), and higher modes add half the current estimate.
      if (nodelay_ == 0) {
        seg.rto += std::max(seg.rto, static_cast<std::uint32_t>(rxRto_));
      } else {
        const std::uint32_t step = nodelay_ < 2 ? seg.rto : static_cast<std::uint32_t>(rxRto_);
        seg.rto += step / 2;
      }
      seg.resendAt = current_ + seg.rto;
      lost = true;
    } else if (seg.fastAck >= resendTrigger && (seg.xmit <= fastLimit_ || fastLimit_ == 0)) {
      // Later segments were acknowledged often enough to presume this one lost. Its timeout does
      // not grow, and after more than fastLimit_ sends only the timer resends it.
      send = true;
      ++seg.xmit;
      seg.fastAck = 0;
      seg.resendAt = current_ + seg.rto;
      fastResent = true;
    }
    if (send) {
      // Refreshed on each send: the ack echoes ts, so the round trip is measured from this
      // transmission.
      seg.ts = current_;
      seg.wnd = ctl.wnd;
      seg.una = rcvNxt_;
      emit(seg, seg.data);
    }
  }
  emitPending();

  if (fastResent) {
    // With 20 segments in flight and a trigger of 2, ssthresh_ becomes 10 and cwnd_ 12. A timeout
    // in the same flush overrides this below, so the order matters.
    const std::uint32_t inflight = sndNxt_ - sndUna_;
    ssthresh_ = std::max(inflight / 2, kThreshMin);
    cwnd_ = ssthresh_ + resendTrigger;
    incr_ = cwnd_ * mss_;
  }
  if (lost) {
    ssthresh_ = std::max(window / 2, kThreshMin);
    cwnd_ = 1;
    incr_ = mss_;
  }
  // cwnd_ starts at 0, so with congestion control the first flush sends no data and only opens the
  // window to 1.
  if (cwnd_ < 1) {
    cwnd_ = 1;
    incr_ = mss_;
  }
}

}  // namespace kx::net
