#pragma once
// The join state of a visit: process-wide cells written by the reply handler and the endpoints
// and read by every P2P part. Each cell has its own lock; no lock spans several cells.
#include "core/proto/envelope.h"

#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <mutex>
#include <string>

namespace kx::client {

/// A text value with its own lock: get returns a copy, set replaces.
class TextCell {
public:
  std::string get() const {
    std::lock_guard l(mtx_);
    return value_;
  }
  void set(std::string v) {
    std::lock_guard l(mtx_);
    value_ = std::move(v);
  }
  /// The value read as a decimal integer (empty or not a number: 0).
  std::int64_t number() const { return toNumber(get()); }
  static std::int64_t toNumber(const std::string& v) {
    std::int64_t n = 0;
    const char* b = v.data();
    if (!v.empty() && v.front() == '+') ++b;
    std::from_chars(b, v.data() + v.size(), n);
    return n;
  }
  /// Adds to the decimal count held as text; read, add and write under the one lock so that
  /// concurrent updates from several network threads are never lost.
  void add(std::int64_t n) {
    std::lock_guard l(mtx_);
    std::int64_t cur = 0;
    std::from_chars(value_.data(), value_.data() + value_.size(), cur);
    value_ = std::to_string(cur + n);
  }

private:
  mutable std::mutex mtx_;
  std::string value_;
};

/// 加入状态.
class JoinState {
public:
  TextCell punchMode;       ///< "TCP" (mode one) / "UDP" (mode two); empty: no room joined
  TextCell roomProtocol;    ///< the room's service protocol: "TCP" or "UDP"
  TextCell token;           ///< p2p_token
  TextCell keyNumber;       ///< the visit key number (reply field password)
  /// Our share of the visit key's IVs: one counter for every channel and reconnection of the
  /// visit, started afresh with each new key.
  crypto::NonceSequence ivs{proto::kVisitorIvs.first, proto::kVisitorIvs.end};
  std::atomic<int> requestedPort{0};
  TextCell bytesSent, bytesReceived;
  TextCell onlineSince;     ///< "yyyy-MM-dd hh:mm:ss"
  std::atomic<std::int64_t> onlineSinceSeconds{0};  ///< the same moment, seconds of the wall clock
  TextCell heartbeatSent, heartbeatEchoed;          ///< uptime ticks in ms
  std::atomic<std::uint64_t> signalConn{0}, transferConn{0};
  /// The host took the faster transfer channel this visit offered.
  std::atomic<bool> fastTransfer{false};
  /// Entries 1-4 signal (host address, host port, local address, local port), 5-8 transfer.
  std::array<TextCell, 8> punchTable;
  TextCell pendingPassword;
  /// Counts visits: events of network objects carry the visit they belong to, so a late event of
  /// a visit already left cannot end the next one.
  std::atomic<std::int64_t> visit{0};

  /// Where a direct channel goes and the local endpoint it leaves from: the signal channel's
  /// entries for mark 11, the transfer channel's otherwise.
  struct PunchTarget {
    std::string hostAddress;
    std::uint16_t hostPort = 0;
    std::string localAddress;
    std::uint16_t localPort = 0;
  };
  PunchTarget punchTarget(int mark) const {
    const std::size_t base = mark == 11 ? 0 : 4;
    return {punchTable[base].get(), static_cast<std::uint16_t>(punchTable[base + 1].number()),
            punchTable[base + 2].get(), static_cast<std::uint16_t>(punchTable[base + 3].number())};
  }

  /// What the leave routine empties.
  void clearVisit() {
    punchMode.set({});
    roomProtocol.set({});
    token.set({});
    keyNumber.set({});
    requestedPort = 0;
    bytesSent.set({});
    bytesReceived.set({});
    onlineSince.set({});
    onlineSinceSeconds = 0;
    heartbeatSent.set({});
    heartbeatEchoed.set({});
    signalConn = 0;
    transferConn = 0;
    fastTransfer = false;
    for (auto& e : punchTable) e.set({});
  }
};

}  // namespace kx::client
