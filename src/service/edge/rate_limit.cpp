/*
 * Paces a room's traffic with token buckets that refill from elapsed time whenever they are
 * touched, so no timer runs here. TokenBucket does no locking and keeps no totals; RoomMeter adds
 * a mutex and counts what moved each way. Streams call take() first, give back what they did not
 * use, and ask waitFor() when they got nothing. takeMoved() hands the totals to whoever works out
 * adaptiveCap(), whose result comes back through setRate().
 */
#include "service/edge/rate_limit.h"

#include <algorithm>
#include <cmath>

namespace kx::service {

namespace {
// A burst of 50 ms at the cap: small against the seconds a cap is judged over, large enough that
// reads and writes are not cut into slivers. Never below a full read.
constexpr double kBurstSeconds = 0.05;
constexpr double kMinBurst = 16 * 1024;
// A paced stream waits until this much may move, not for every few bytes.
constexpr double kUsefulPart = 4096;
}  // namespace

void TokenBucket::setRate(std::uint64_t bytesPerSecond, Clock::time_point now) {
  refill(now);
  rate_ = bytesPerSecond;
  // At 1,000,000 bytes per second the burst is 50,000; at 125,000 it would be 6,250, so the floor
  // of 16,384 applies.
  burst_ = std::max(kMinBurst, static_cast<double>(bytesPerSecond) * kBurstSeconds);
  // last_ is still zero only before the first call, so a new bucket starts full while a later
  // change of rate hands out no fresh burst.
  if (last_ == Clock::time_point{}) tokens_ = burst_;
  tokens_ = std::min(tokens_, burst_);
  // Moved on even when refill() did nothing for lack of a cap, or the uncapped time would be paid
  // out as tokens at the new rate.
  last_ = now;
}

void TokenBucket::refill(Clock::time_point now) {
  if (rate_ == 0 || now <= last_) return;
  const double seconds = std::chrono::duration<double>(now - last_).count();
  tokens_ = std::min(burst_, tokens_ + seconds * static_cast<double>(rate_));
  last_ = now;
}

std::size_t TokenBucket::take(std::size_t want, Clock::time_point now) {
  if (rate_ == 0) return want;
  refill(now);
  // Debt left by admit() or spend() is negative, and converting that to an unsigned size would be
  // undefined.
  if (tokens_ < 1) return 0;
  const auto n = std::min(want, static_cast<std::size_t>(tokens_));
  tokens_ -= static_cast<double>(n);
  return n;
}

void TokenBucket::giveBack(std::size_t n) {
  if (rate_ != 0) tokens_ = std::min(burst_, tokens_ + static_cast<double>(n));
}

bool TokenBucket::admit(std::size_t size, Clock::time_point now) {
  if (rate_ == 0) return true;
  refill(now);
  if (tokens_ <= 0) return false;
  tokens_ -= static_cast<double>(size);
  return true;
}

std::chrono::nanoseconds TokenBucket::waitFor(std::size_t want, Clock::time_point now) {
  if (rate_ == 0) return {};
  refill(now);
  // With 96 tokens at 1,000,000 bytes per second, a want of 10,000 needs 4,096 - 96 = 4,000 more,
  // which takes 4 ms.
  const double need = std::min({static_cast<double>(want), kUsefulPart, burst_}) - tokens_;
  if (need <= 0) return {};
  const double seconds = need / static_cast<double>(rate_);
  return std::max(std::chrono::nanoseconds(std::chrono::milliseconds(1)),
                  std::chrono::nanoseconds(static_cast<std::int64_t>(std::ceil(seconds * 1e9))));
}

void TokenBucket::spend(std::size_t n, Clock::time_point now) {
  if (rate_ == 0) return;
  refill(now);
  tokens_ -= static_cast<double>(n);
}

void RoomMeter::setRate(bool in, std::uint64_t bytesPerSecond, Clock::time_point now) {
  std::lock_guard l(mtx_);
  (in ? in_ : out_).setRate(bytesPerSecond, now);
}

std::size_t RoomMeter::take(bool in, std::size_t want, Clock::time_point now) {
  std::lock_guard l(mtx_);
  const std::size_t n = (in ? in_ : out_).take(want, now);
  (in ? movedIn_ : movedOut_) += n;
  return n;
}

void RoomMeter::giveBack(bool in, std::size_t n) {
  if (n == 0) return;
  std::lock_guard l(mtx_);
  (in ? in_ : out_).giveBack(n);
  auto& moved = in ? movedIn_ : movedOut_;
  // takeMoved() may have zeroed the counter since the take(); the clamp keeps the unsigned total
  // from wrapping.
  moved -= std::min<std::uint64_t>(n, moved);
}

std::chrono::nanoseconds RoomMeter::waitFor(bool in, std::size_t want, Clock::time_point now) {
  std::lock_guard l(mtx_);
  return (in ? in_ : out_).waitFor(want, now);
}

bool RoomMeter::admit(bool in, std::size_t size, Clock::time_point now) {
  std::lock_guard l(mtx_);
  if (!(in ? in_ : out_).admit(size, now)) return false;
  (in ? movedIn_ : movedOut_) += size;
  return true;
}

std::chrono::nanoseconds RoomMeter::spend(bool in, std::size_t n, Clock::time_point now) {
  std::lock_guard l(mtx_);
  TokenBucket& b = in ? in_ : out_;
  (in ? movedIn_ : movedOut_) += n;
  if (b.rate() == 0) return {};
  b.spend(n, now);
  // Back when a useful part may move again; until then the debt stands.
  return b.waitFor(n, now);
}

std::pair<std::uint64_t, std::uint64_t> RoomMeter::takeMoved() {
  std::lock_guard l(mtx_);
  return {std::exchange(movedIn_, 0), std::exchange(movedOut_, 0)};
}

std::uint64_t adaptiveCap(std::uint64_t ownCap, std::uint64_t poolBytesPerSecond, std::uint64_t othersUsage,
                          std::size_t busyOthers) {
  if (poolBytesPerSecond == 0) return ownCap;
  const std::uint64_t share = poolBytesPerSecond / (busyOthers + 1);
  const std::uint64_t left = othersUsage >= poolBytesPerSecond ? 0 : poolBytesPerSecond - othersUsage;
  // With a pool of 1,000, three busy others using 900 leave 100, but the equal share is 1,000 / 4
  // = 250 and wins.
  const std::uint64_t cap = std::max(share, left);
  return ownCap == 0 ? cap : std::min(ownCap, cap);
}

}  // namespace kx::service
