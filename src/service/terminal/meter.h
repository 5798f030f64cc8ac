#pragma once
// Traffic of relayed rooms: the relays' counters read into hourly rows per room and account, the
// day's charged use against the plan's allowance, and the traffic package taking what goes beyond.
#include "service/db/store.h"
#include "service/edge/relay_server.h"

#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace kx::service {

inline constexpr std::int64_t kBytesPerGb = 1024LL * 1024 * 1024;

/// An account's traffic today.
struct TrafficUse {
  std::int64_t today = 0;      ///< charged bytes since midnight
  std::int64_t allowance = 0;  ///< the plan's day allowance in bytes
  std::int64_t package = 0;    ///< the package's balance in bytes
  bool exhausted() const { return today >= allowance && package <= 0; }
};

class TrafficMeter {
public:
  /// Seconds since the epoch; the system clock unless a test sets another. Days and hours are
  /// those of the service's time zone.
  using Clock = std::function<std::time_t()>;
  explicit TrafficMeter(db::Store& store, Clock clock = {});

  struct Owner {
    std::int64_t accountId = 0;
    bool charged = true;  ///< counts against the allowance
  };
  using OwnerOf = std::function<std::optional<Owner>(std::int64_t natId)>;

  /// Counts what one relay moved since it was last read (source names the relay; epoch changes
  /// when its counters started again from zero). Returns the accounts that were charged.
  std::set<std::int64_t> take(const std::string& source, const std::string& epoch,
                              const std::map<std::int64_t, RelayCounters>& counters, const OwnerOf& ownerOf);
  TrafficUse use(std::int64_t accountId);
  /// "yyyy-MM-dd HH" now.
  std::string hourNow() const;

private:
  db::Store& store_;
  Clock clock_;
};

/// A byte count as GB with two decimals ("1.50").
std::string gbText(std::int64_t bytes);

}  // namespace kx::service
