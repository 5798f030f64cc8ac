#pragma once
// Bandwidth caps of rooms at the edge: a token bucket per room and direction. A TCP connection
// asks its bucket how much it may read or write before it does, so a capped room holds its
// sender back through TCP windows; a UDP datagram over the cap is dropped.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kx::service {

/// A room's cap, the same each way.
struct RoomRate {
  std::uint64_t bytesPerSecond = 0;  ///< 0: no cap
  /// Adaptive: the cap while the pool has room; when the pool is loaded the busy rooms share it.
  bool adaptive = false;
  std::string pool;  ///< the room's server id: rooms of one server share its bandwidth
  std::uint64_t poolBytesPerSecond = 0;  ///< the server's bandwidth; 0: not known, no sharing
  bool operator==(const RoomRate&) const = default;
};

/// Mbit/s as bytes per second.
constexpr std::uint64_t mbpsToBytes(std::uint64_t mbps) { return mbps * 1000 * 1000 / 8; }

class TokenBucket {
public:
  using Clock = std::chrono::steady_clock;

  /// 0: no cap. The bucket keeps what it holds up to the new burst.
  void setRate(std::uint64_t bytesPerSecond, Clock::time_point now);
  std::uint64_t rate() const { return rate_; }
  /// How many of `want` bytes of a stream may move now; they are taken from the bucket.
  std::size_t take(std::size_t want, Clock::time_point now);
  /// Puts back bytes taken but not moved (a read that brought fewer).
  void giveBack(std::size_t n);
  /// Whether a datagram of `size` bytes may go: it may run the bucket into debt, which later
  /// datagrams wait out, so datagrams larger than a burst still pass at the cap.
  bool admit(std::size_t size, Clock::time_point now);
  /// How long until a stream could move `want` bytes (or a useful part of them).
  std::chrono::nanoseconds waitFor(std::size_t want, Clock::time_point now);
  /// Bytes that moved without asking first (a whole pack already read): taken even into debt,
  /// which the stream then waits out.
  void spend(std::size_t n, Clock::time_point now);

private:
  void refill(Clock::time_point now);

  std::uint64_t rate_ = 0;
  double tokens_ = 0, burst_ = 0;
  Clock::time_point last_{};
};

/// One room's buckets (in: towards the room, out: from it) and what moved through them since the
/// adaptive share was last worked out. Every path that carries the room's bytes through this edge
/// takes from the same meter: its public connections and the P2P visits the edge relays, so they
/// share one cap. Safe from any thread.
class RoomMeter {
public:
  using Clock = TokenBucket::Clock;

  void setRate(bool in, std::uint64_t bytesPerSecond, Clock::time_point now);
  /// As TokenBucket::take, counted as moved.
  std::size_t take(bool in, std::size_t want, Clock::time_point now);
  /// Puts back bytes taken but not moved.
  void giveBack(bool in, std::size_t n);
  std::chrono::nanoseconds waitFor(bool in, std::size_t want, Clock::time_point now);
  /// As TokenBucket::admit, counted as moved when it may go.
  bool admit(bool in, std::size_t size, Clock::time_point now);
  /// Bytes that already moved: taken even into debt. Returns how long the mover should wait
  /// before it moves more (zero: it need not).
  std::chrono::nanoseconds spend(bool in, std::size_t n, Clock::time_point now);
  /// What moved each way since the last call.
  std::pair<std::uint64_t, std::uint64_t> takeMoved();

  /// The room is no longer relayed through this meter (stopped, out of traffic, opened anew).
  void retire() { retired_ = true; }
  bool retired() const { return retired_; }

private:
  std::mutex mtx_;
  TokenBucket in_, out_;
  std::uint64_t movedIn_ = 0, movedOut_ = 0;
  std::atomic<bool> retired_{false};
};

/// Adaptive sharing: the cap of one room of a pool given what each busy room of the pool moved
/// per second lately. A room gets its own cap while the others leave it room, and never less
/// than an equal share of the pool among the busy rooms (itself counted).
std::uint64_t adaptiveCap(std::uint64_t ownCap, std::uint64_t poolBytesPerSecond, std::uint64_t othersUsage,
                          std::size_t busyOthers);

}  // namespace kx::service
