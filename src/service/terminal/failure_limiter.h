#pragma once
// Counts failed guesses (room passwords, room numbers) per key in fixed windows, so that trying
// at speed gets nowhere. The table is bounded: entries leave when their window passes, and when
// it is full the oldest window makes room.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>

namespace kx::service {

class FailureLimiter {
public:
  FailureLimiter(int maxFailures, std::int64_t windowMs, std::size_t maxEntries = 1u << 16);

  /// True once key has failed maxFailures times in its current window.
  bool limited(const std::string& key, std::int64_t nowMs) const;
  /// Counts one failure; the first one of a key (or after its window passed) opens a window.
  void failed(const std::string& key, std::int64_t nowMs);
  /// Clears the count of key; its window stays, so alternating success and failure gains nothing
  /// in memory.
  void succeeded(const std::string& key);
  /// Drops every entry whose window has passed.
  void expire(std::int64_t nowMs);
  std::size_t size() const { return entries_.size(); }

private:
  struct Entry {
    int failures = 0;
    std::int64_t since = 0;
  };
  bool current(const Entry& e, std::int64_t nowMs) const { return nowMs - e.since < windowMs_; }

  int maxFailures_;
  std::int64_t windowMs_;
  std::size_t maxEntries_;
  std::unordered_map<std::string, Entry> entries_;
  // Window starts in the order they opened; a record whose key has since opened a newer window
  // (or left) is skipped when it reaches the front.
  std::deque<std::pair<std::int64_t, std::string>> order_;
};

}  // namespace kx::service
