/*
 * Turns a count of failed attempts into a randomised wait: next() computes the delay and raises
 * the count, and linkEnded() zeroes it after a long enough link.
 */
#include "core/relay/backoff.h"

#include "core/crypto/crypto.h"

#include <algorithm>

namespace kx::relay {

Backoff::Backoff(Settings s, Random random) : s_(s), random_(std::move(random)) {
  if (!random_) random_ = [](std::int64_t lo, std::int64_t hi) { return crypto::randomInt(lo, hi); };
  s_.first = std::max(s_.first, std::chrono::milliseconds(1));
  s_.cap = std::max(s_.cap, s_.first);
}

std::chrono::milliseconds Backoff::next() {
  std::int64_t base = s_.first.count();
  // Doubling stops at the cap; the shift is bounded so it cannot overflow.
  for (unsigned i = 0; i < failures_ && base < s_.cap.count(); ++i) base *= 2;
  base = std::min<std::int64_t>(base, s_.cap.count());
  if (failures_ < 64) ++failures_;
  // A base of 1000 gives half 500 and a wait of 500 to 1000; a base of 1 still waits 1, never 0.
  const std::int64_t half = base / 2;
  return std::chrono::milliseconds(base - half + random_(0, half));
}

void Backoff::linkEnded(std::chrono::milliseconds upFor) {
  if (upFor >= s_.goodAfter) failures_ = 0;
}

}  // namespace kx::relay
