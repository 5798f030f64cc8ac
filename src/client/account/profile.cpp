/*
 * Copies the account members of a reply into a Profile and turns the plan's expiry text into a
 * line for display. planLine relies on parseLocalDateTime, whose strict reading decides whether
 * days can be counted at all, and neither keeps state between calls.
 */
#include "client/account/profile.h"

#include <cmath>
#include <cstdio>

namespace kx::client {

Profile parseProfile(const json::Json& m) {
  Profile p;
  auto s = [&](const char* key) { return json::str(m, key); };
  p.groupName = s("group_name");
  p.groupTime = s("group_time");
  p.groupNatNum = s("group_nat_num");
  p.groupPortSave = s("group_port_save");
  p.groupConNum = s("group_con_num");
  p.snNum = s("sn_num");
  p.groupMbps = s("group_mbps");
  p.groupDayFlow = s("group_day_flow");
  p.groupP2p = s("group_p2p");
  p.groupMulitLink = s("group_mulit_link");
  p.groupConsole = s("group_console");
  p.regTime = s("reg_time");
  p.dayFlow = s("day_flow");
  p.dayFlowMax = s("day_flow_max");
  p.dayFlowPercentage = s("day_flow_percentage");
  p.foreverFlow = s("forever_flow");
  p.uid = s("uid");
  p.email = s("email");
  p.idcard = s("idcard");
  p.realName = s("real_name");
  p.authNum = s("auth_num");
  p.regIp = s("reg_ip");
  p.regLocation = s("reg_location");
  return p;
}

std::optional<std::time_t> parseLocalDateTime(const std::string& text) {
  std::tm tm{};
  int n = 0;
  // %n stores how many characters were consumed, so text left over after the seconds fails the
  // length test although six fields were read.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &n) != 6 ||
      static_cast<size_t>(n) != text.size())
    return std::nullopt;
  // mktime normalises fields instead of refusing them, so month 13 would otherwise become January
  // of the next year.
  if (tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 || tm.tm_mday > 31) return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // -1 lets mktime work out whether daylight saving applies on that date.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return t;
}

std::string planLine(const Profile& p, std::time_t now) {
  if (p.groupTime == "0000-00-00 00:00:00") return p.groupName + "，永久免费";
  auto expiry = parseLocalDateTime(p.groupTime);
  if (!expiry) return p.groupName;
  // 36 hours left is 1.5 days and shows as 2, since llround takes halves away from zero.
  const double days = std::difftime(*expiry, now) / 86400.0;
  return p.groupName + "，剩余 " + std::to_string(static_cast<long long>(std::llround(days))) + " 天";
}

}  // namespace kx::client
