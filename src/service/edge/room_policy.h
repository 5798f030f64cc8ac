#pragma once
// What a room lets in at the edge: its firewall mode with the black and white lists, the days and
// hours of access, the time a connection may take to reach the LAN service, and the plan's limit
// of concurrent visitors. Built by the terminal server from the room, its lists and its plan; the
// edge judges every new outside connection or UDP flow by it.
#include "core/json/json.h"
#include "service/edge/region_db.h"

#include <asio/ip/address.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kx::service {

/// A range of the day in minutes since midnight; `to` before `from` crosses midnight, and equal
/// ends cover the whole day.
struct TimeRange {
  int from = 0, to = 0;
  bool operator==(const TimeRange&) const = default;
};

/// A moment in the service's time zone.
struct LocalTime {
  int weekday = 1;  ///< 1 Monday … 7 Sunday
  int minute = 0;   ///< since midnight
};

/// The local time now.
LocalTime localNow();

inline constexpr int kDefaultOpenTimeoutSeconds = 30;
inline constexpr std::size_t kMaxListEntries = 200;  ///< per room and kind

struct RoomPolicy {
  bool whiteList = false;  ///< firewall_mode "2": only the white list gets in
  std::vector<std::string> black, white;
  std::string days = "1234567";  ///< weekday digits on which access is allowed
  std::vector<TimeRange> hours;  ///< allowed hours; empty: all day
  int openTimeoutSeconds = kDefaultOpenTimeoutSeconds;  ///< to reach the LAN service; 0: no limit
  int maxVisitors = 0;  ///< concurrent outside addresses; 0: no limit
  bool operator==(const RoomPolicy&) const = default;
};

/// safe_time: "[超时=N]" (absent: the default) followed by "H:MM-H:MM" ranges separated by "/".
/// Ranges that do not read are left out.
struct AccessTime {
  int timeoutSeconds = kDefaultOpenTimeoutSeconds;
  std::vector<TimeRange> ranges;
};
AccessTime parseAccessTime(std::string_view safeTime);

/// The policy of a room from its stored fields, its lists and its plan's visitor limit.
RoomPolicy makeRoomPolicy(std::string_view firewallMode, std::string_view safeCycle, std::string_view safeTime,
                          std::vector<std::string> black, std::vector<std::string> white, int maxVisitors);

/// Why an entry cannot go on a list (Chinese, for the reply's msg); empty when it can.
std::string checkListEntry(std::string_view info);
/// Whether the entry (an IPv4 pattern or a region name) names the address.
bool entryMatches(std::string_view entry, const asio::ip::address& address, const Region& region);

enum class Refusal { None, Blacklisted, NotWhitelisted, Day, Hour, Visitors };
/// For the edge's log.
const char* refusalText(Refusal r);

/// The verdict on a new connection from `address`. visitors: distinct outside addresses with a
/// live connection to the room now; returning: whether `address` is one of them.
Refusal judge(const RoomPolicy& policy, const asio::ip::address& address, const LocalTime& now,
              const RegionDb* regions, std::size_t visitors, bool returning);

kx::json::Json toJson(const RoomPolicy& policy);
/// nullopt for anything that is not a policy as toJson writes it, or that is past the bounds.
std::optional<RoomPolicy> policyFromJson(const kx::json::Json& json);

}  // namespace kx::service
