/*
 * Keeps a count and a window start per key, beside a queue of window starts in opening order, so
 * that expiry and eviction work from the front without searching the map. The caller supplies the
 * time, which must not run backwards, or the queue loses its order.
 */
#include "service/terminal/failure_limiter.h"

namespace kx::service {

// A bound of 0 becomes 1, so the key that just failed has a place.
FailureLimiter::FailureLimiter(int maxFailures, std::int64_t windowMs, std::size_t maxEntries)
    : maxFailures_(maxFailures), windowMs_(windowMs), maxEntries_(maxEntries == 0 ? 1 : maxEntries) {}

bool FailureLimiter::limited(const std::string& key, std::int64_t nowMs) const {
  const auto it = entries_.find(key);
  return it != entries_.end() && current(it->second, nowMs) && it->second.failures >= maxFailures_;
}

void FailureLimiter::failed(const std::string& key, std::int64_t nowMs) {
  auto it = entries_.find(key);
  if (it != entries_.end() && current(it->second, nowMs)) {
    ++it->second.failures;
    return;
  }
  if (it == entries_.end()) {
    expire(nowMs);
    while (entries_.size() >= maxEntries_ && !order_.empty()) {
      const auto [since, oldest] = std::move(order_.front());
      order_.pop_front();
      const auto victim = entries_.find(oldest);
      // A key with windows opened at 0 and 5000 has two records; the older one must not erase the
      // newer window.
      if (victim != entries_.end() && victim->second.since == since) entries_.erase(victim);
    }
    it = entries_.emplace(key, Entry{}).first;
  }
  it->second = Entry{1, nowMs};
  order_.emplace_back(nowMs, key);
}

void FailureLimiter::succeeded(const std::string& key) {
  const auto it = entries_.find(key);
  if (it != entries_.end()) it->second.failures = 0;
}

void FailureLimiter::expire(std::int64_t nowMs) {
  while (!order_.empty() && nowMs - order_.front().first >= windowMs_) {
    const auto it = entries_.find(order_.front().second);
    if (it != entries_.end() && it->second.since == order_.front().first) entries_.erase(it);
    order_.pop_front();
  }
}

}  // namespace kx::service
