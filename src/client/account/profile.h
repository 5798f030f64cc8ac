#pragma once
// The profile and plan members of a successful login reply and of get_user_info, and the two
// values other features keep from them.
#include "client/app/state.h"
#include "core/json/json.h"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace kx::client {

/// Every member as sent (text); absent members are empty.
struct Profile {
  std::string groupName, groupTime, groupNatNum, groupPortSave, groupConNum, snNum, groupMbps, groupDayFlow,
      groupP2p, groupMulitLink, groupConsole, regTime, dayFlow, dayFlowMax, dayFlowPercentage, foreverFlow, uid,
      email, idcard, realName, authNum, regIp, regLocation;
  bool operator==(const Profile&) const = default;
};

/// 其他程序集.解析个人信息数据 (reading half).
Profile parseProfile(const json::Json& message);

/// What the account state keeps: the profile shown, the plan's room limit (group_nat_num) and
/// bandwidth (group_mbps) read by the room features.
struct AccountView {
  Profile profile;
  std::string roomLimit;
  std::string bandwidth;
  std::string lastRefresh;  ///< local date and time of the last profile refresh
  std::uint64_t profileReplies = 0;  ///< profiles taken (lets a waiting caller see a fresh one)
  bool operator==(const AccountView&) const = default;
};

/// Plan line: "<name>，永久免费" for "0000-00-00 00:00:00", otherwise "<name>，剩余 D 天" with D
/// the days left to group_time rounded to the nearest whole number (0 or negative when expired).
/// An expiry that is not a date-time gives the plan name alone.
std::string planLine(const Profile& p, std::time_t now);

/// "yyyy-MM-dd hh:mm:ss" as local time; nullopt when the text is not one.
std::optional<std::time_t> parseLocalDateTime(const std::string& text);

}  // namespace kx::client
