#pragma once
// Reconnect pacing for q7tunnel's edge links: exponential, capped, jittered so that devices cut
// off together (an edge restart) do not return together, and reset once a link proves good.
#include <chrono>
#include <cstdint>
#include <functional>

namespace kx::relay {

class Backoff {
public:
  struct Settings {
    std::chrono::milliseconds first{1000};
    std::chrono::milliseconds cap{60000};
    /// A link that stayed up this long counts as good: the next wait starts from `first` again.
    std::chrono::milliseconds goodAfter{30000};
  };
  /// Random integer in [lo, hi]; the OS generator unless a test gives its own.
  using Random = std::function<std::int64_t(std::int64_t lo, std::int64_t hi)>;

  Backoff() : Backoff(Settings{}) {}
  explicit Backoff(Settings s, Random random = {});

  /// The wait before the next attempt: a base that doubles per failure up to the cap, of which
  /// a random half is taken off ("equal jitter": the wait lies in [base/2, base]).
  std::chrono::milliseconds next();
  /// A link ended after being up for `upFor`; a good one resets the schedule.
  void linkEnded(std::chrono::milliseconds upFor);
  void reset() { failures_ = 0; }
  unsigned failures() const { return failures_; }

private:
  Settings s_;
  Random random_;
  unsigned failures_ = 0;
};

}  // namespace kx::relay
