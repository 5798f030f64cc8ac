/*
 * Builds a RoomPolicy from a room's stored text fields and lists, and judges an outside address
 * against it. Stored text is read leniently, an unreadable part being dropped, while
 * policyFromJson turns down the whole policy for one bad member. Checking a list entry and
 * matching it both go through addressLike and ipPattern, so the two agree on what counts as an
 * address. A verdict takes time first, then the list, then the visitor count, and the first
 * failure is returned. Nothing is remembered between calls: the caller supplies the clock reading
 * and the count.
 */
#include "service/edge/room_policy.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>

namespace kx::service {

namespace {

constexpr std::string_view kTimeoutMarker = "[超时=";
constexpr int kMaxOpenTimeoutSeconds = 3600;
constexpr std::size_t kMaxRanges = 8;
constexpr std::size_t kMaxEntryBytes = 256;
constexpr std::size_t kMaxRegionChars = 32;
constexpr int kMaxVisitorsBound = 1'000'000;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

std::optional<int> number(std::string_view s, std::size_t maxDigits) {
  if (s.empty() || s.size() > maxDigits) return std::nullopt;
  int v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text has to be used up, so "12x" gives nullopt and not 12.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

/// "H:MM" as minutes since midnight.
std::optional<int> clock(std::string_view s) {
  s = trim(s);
  const auto colon = s.find(':');
  // Minutes take exactly two characters: "9:05" gives 545, "9:5" nothing. "24:00" is refused
  // below, so a range up to midnight ends in "0:00".
  if (colon == std::string_view::npos || s.size() - colon - 1 != 2) return std::nullopt;
  const auto h = number(s.substr(0, colon), 2);
  const auto m = number(s.substr(colon + 1), 2);
  if (!h || !m || *h > 23 || *m > 59) return std::nullopt;
  return *h * 60 + *m;
}

// The start is included and the end is not. 22:00-6:00 is held as 1320 to 360: minutes 1400 and
// 100 are inside, 360 is outside.
bool inRange(const TimeRange& r, int minute) {
  if (r.from == r.to) return true;
  if (r.from < r.to) return minute >= r.from && minute < r.to;
  return minute >= r.from || minute < r.to;
}

bool dayAllowed(const std::string& days, int weekday) {
  return days.find(static_cast<char>('0' + weekday)) != std::string::npos;
}

/// An IPv4 pattern: four parts, each "*" or a decimal 0-255 without leading zeros. Each part as
/// -1 for "*".
std::optional<std::array<int, 4>> ipPattern(std::string_view s) {
  std::array<int, 4> out{};
  for (int i = 0; i < 4; ++i) {
    const auto dot = s.find('.');
    // The first three parts need a dot after them and the fourth must have none, which refuses
    // both "1.2.3" and "1.2.3.4.5".
    if ((i < 3) == (dot == std::string_view::npos)) return std::nullopt;
    const std::string_view part = s.substr(0, dot);
    if (part == "*") {
      out[i] = -1;
    } else {
      const auto v = number(part, 3);
      if (!v || *v > 255 || (part.size() > 1 && part.front() == '0')) return std::nullopt;
      out[i] = *v;
    }
    s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  }
  return out;
}

/// Text a user would only type as part of an address.
bool addressLike(std::string_view s) {
  // One digit is enough, so a name with a number in it is read as an address and fails there. The
  // colon sends IPv6 text the same way, where ipPattern refuses it.
  return s.find_first_of("0123456789.*:") != std::string_view::npos;
}

/// Decodes the next UTF-8 sequence; U+FFFD for a broken one.
char32_t nextCodePoint(std::string_view& s) {
  const auto b = static_cast<unsigned char>(s.front());
  // The lead byte gives the length; 0 marks a stray continuation byte or an invalid lead. For "省"
  // (E7 9C 81) the length is 3 and the bits 7, 1C and 01 join to U+7701. Broken input drops one
  // byte only, so a caller's loop still advances. The text must not be empty.
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || static_cast<std::size_t>(len) > s.size()) {
    s.remove_prefix(1);
    return 0xFFFD;
  }
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int i = 1; i < len; ++i) {
    const auto n = static_cast<unsigned char>(s[static_cast<std::size_t>(i)]);
    if ((n & 0xC0) != 0x80) {
      s.remove_prefix(1);
      return 0xFFFD;
    }
    c = (c << 6) | (n & 0x3F);
  }
  s.remove_prefix(static_cast<std::size_t>(len));
  return c;
}

/// A region name is letters: Chinese or other scripts, ASCII letters, and the spaces, hyphens and
/// apostrophes of names such as "New York". Punctuation would mean several entries in one.
bool regionLike(std::string_view s, std::size_t& chars) {
  chars = 0;
  while (!s.empty()) {
    const char32_t c = nextCodePoint(s);
    ++chars;
    if (c < 0x80) {
      const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ' ' || c == '-' || c == '\'';
      if (!letter) return false;
      continue;
    }
    // U+FFFD stands here so that broken UTF-8 is refused too. The gaps between the FF ranges let
    // fullwidth digits and letters through, while the fullwidth comma U+FF0C is caught.
    const bool punctuation = c == 0xFFFD || (c >= 0x2000 && c <= 0x206F) || (c >= 0x3000 && c <= 0x303F) ||
                             (c >= 0xFF00 && c <= 0xFF0F) || (c >= 0xFF1A && c <= 0xFF20) ||
                             (c >= 0xFF3B && c <= 0xFF40) || (c >= 0xFF5B && c <= 0xFF65) || c == 0x00A0;
    if (punctuation) return false;
  }
  return true;
}

/// A region name as compared: ASCII in lower case, without the administrative suffix, so that
/// "浙江" names "浙江省" and "杭州市" names "杭州".
std::string comparable(std::string_view name) {
  // Longer suffixes come before "自治区", because only the first hit is removed: "新疆维吾尔自治区" has to
  // become "新疆", not "新疆维吾尔". A name that is nothing but a suffix is kept whole.
  static constexpr std::string_view kSuffixes[] = {"特别行政区", "维吾尔自治区", "壮族自治区", "回族自治区", "自治区",
                                                   "省", "市"};
  name = trim(name);
  for (const std::string_view suffix : kSuffixes)
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
      name.remove_suffix(suffix.size());
      break;
    }
  std::string out(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

asio::ip::address plain(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

bool anyMatches(const std::vector<std::string>& list, const asio::ip::address& address, const RegionDb* regions,
                std::optional<Region>& region) {
  for (const std::string& entry : list) {
    // The region is looked up at the first entry that needs it and kept in the caller's optional,
    // so a list of addresses costs no lookup and a list of many regions costs one.
    if (!addressLike(entry) && !region) region = regions ? regions->lookup(address) : Region{};
    if (entryMatches(entry, address, region ? *region : Region{})) return true;
  }
  return false;
}

}  // namespace

LocalTime localNow() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  // tm_wday counts Sunday as 0, while policies write it as 7.
  return {tm.tm_wday == 0 ? 7 : tm.tm_wday, tm.tm_hour * 60 + tm.tm_min};
}

// "[超时=60]9:00-18:00/22:00-6:00" gives a timeout of 60 and the ranges {540, 1080} and {1320, 360}.
// The marker counts only at the very start, and a number outside 1 to 3600 leaves the default
// timeout in place.
AccessTime parseAccessTime(std::string_view safeTime) {
  AccessTime out;
  if (safeTime.starts_with(kTimeoutMarker)) {
    const auto close = safeTime.find(']');
    if (close != std::string_view::npos) {
      const auto n = number(safeTime.substr(kTimeoutMarker.size(), close - kTimeoutMarker.size()), 4);
      if (n && *n >= 1 && *n <= kMaxOpenTimeoutSeconds) out.timeoutSeconds = *n;
      safeTime.remove_prefix(close + 1);
    }
  }
  // The limit counts ranges that were read, not pieces of text. policyFromJson has the same limit,
  // so raise both together.
  while (!trim(safeTime).empty() && out.ranges.size() < kMaxRanges) {
    const auto slash = safeTime.find('/');
    const std::string_view range = safeTime.substr(0, slash);
    safeTime = slash == std::string_view::npos ? std::string_view() : safeTime.substr(slash + 1);
    const auto dash = range.find('-');
    if (dash == std::string_view::npos) continue;
    const auto from = clock(range.substr(0, dash)), to = clock(range.substr(dash + 1));
    if (from && to) out.ranges.push_back({*from, *to});
  }
  return out;
}

RoomPolicy makeRoomPolicy(std::string_view firewallMode, std::string_view safeCycle, std::string_view safeTime,
                          std::vector<std::string> black, std::vector<std::string> white, int maxVisitors) {
  RoomPolicy p;
  // Any mode other than "2" means the black list decides.
  p.whiteList = firewallMode == "2";
  p.black = std::move(black);
  p.white = std::move(white);
  // Rooms from before the field existed have no days: they are not limited by day.
  std::string days;
  // Collecting in the order 1 to 7 drops separators and duplicates: "3,1,3" becomes "13". Equal
  // day sets therefore compare equal, and the text stays within the seven characters
  // policyFromJson takes.
  for (char c = '1'; c <= '7'; ++c)
    if (safeCycle.find(c) != std::string_view::npos) days += c;
  if (!days.empty()) p.days = days;
  const AccessTime time = parseAccessTime(safeTime);
  p.hours = time.ranges;
  p.openTimeoutSeconds = time.timeoutSeconds;
  p.maxVisitors = std::max(0, maxVisitors);
  return p;
}

std::string checkListEntry(std::string_view info) {
  info = trim(info);
  if (info.empty()) return "信息不能为空，请填写一个 IP 或地区名字";
  if (addressLike(info)) {
    if (info.size() > 15 || !ipPattern(info))
      return "IP 格式不正确，只能写一个 IPv4 地址，可用 * 代替一段，例如 127.0.0.1、127.*.*.*";
    return {};
  }
  std::size_t chars = 0;
  // The byte limit comes first and bounds the scan. 32 Chinese characters take 96 bytes, so for
  // such names the character limit is the one that decides.
  if (info.size() > kMaxEntryBytes || !regionLike(info, chars)) return "1 条记录只能写一个 IP 或地区名字";
  if (chars > kMaxRegionChars) return "地区名字不能超过 32 个字符";
  return {};
}

bool entryMatches(std::string_view entry, const asio::ip::address& address, const Region& region) {
  entry = trim(entry);
  if (addressLike(entry)) {
    const auto pattern = ipPattern(entry);
    const auto a = plain(address);
    // An IPv6 visitor matches no address entry: a black list entry does not stop it and a white
    // list entry does not admit it.
    if (!pattern || !a.is_v4()) return false;
    const auto bytes = a.to_v4().to_bytes();
    for (int i = 0; i < 4; ++i)
      if ((*pattern)[static_cast<std::size_t>(i)] >= 0 && (*pattern)[static_cast<std::size_t>(i)] != bytes[static_cast<std::size_t>(i)])
        return false;
    return true;
  }
  // An address whose country is unknown counts as neither abroad nor domestic.
  if (entry == "国外" || entry == "海外") return !region.country.empty() && region.country != "CN";
  if (entry == "国内") return region.country == "CN";
  const std::string wanted = comparable(entry);
  if (wanted.empty()) return false;
  // Both sides are reduced in the same way and compared whole, so part of a name does not match.
  return std::any_of(region.names.begin(), region.names.end(), [&](const std::string& n) { return comparable(n) == wanted; });
}

const char* refusalText(Refusal r) {
  switch (r) {
    case Refusal::None: return "";
    case Refusal::Blacklisted: return "地址在黑名单中";
    case Refusal::NotWhitelisted: return "地址不在白名单中";
    case Refusal::Day: return "不在允许访问的日期";
    case Refusal::Hour: return "不在允许访问的时间";
    case Refusal::Visitors: return "访客数已达套餐上限";
  }
  return "";
}

Refusal judge(const RoomPolicy& policy, const asio::ip::address& address, const LocalTime& now,
              const RegionDb* regions, std::size_t visitors, bool returning) {
  if (policy.hours.empty()) {
    if (!dayAllowed(policy.days, now.weekday)) return Refusal::Day;
  } else {
    // A range past midnight belongs to the day it started on.
    const int yesterday = now.weekday == 1 ? 7 : now.weekday - 1;
    // Every range is tried, since overlapping ones may start on different days and one allowed
    // start day is enough. With days "5" and 22:00-6:00, Saturday 1:00 passes as Friday's range,
    // while Friday 1:00 belongs to Thursday and is refused for the day.
    bool inHours = false, onDay = false;
    for (const TimeRange& r : policy.hours) {
      if (!inRange(r, now.minute)) continue;
      inHours = true;
      const bool carriedOver = r.from > r.to && now.minute < r.to;
      onDay = onDay || dayAllowed(policy.days, carriedOver ? yesterday : now.weekday);
    }
    if (!inHours) return Refusal::Hour;
    if (!onDay) return Refusal::Day;
  }
  std::optional<Region> region;
  // Only the list of the current mode is read. An empty white list refuses everyone, an empty
  // black list no one.
  if (policy.whiteList) {
    if (!anyMatches(policy.white, address, regions, region)) return Refusal::NotWhitelisted;
  } else if (anyMatches(policy.black, address, regions, region)) {
    return Refusal::Blacklisted;
  }
  // An address already connected may open more connections in a full room: at a limit of 5 with 5
  // visitors, only a sixth address is refused.
  if (policy.maxVisitors > 0 && !returning && visitors >= static_cast<std::size_t>(policy.maxVisitors))
    return Refusal::Visitors;
  return Refusal::None;
}

// Keys and shapes must stay in step with policyFromJson, which refuses a policy lacking any of
// them. 9:00-18:00 is written as [540, 1080].
kx::json::Json toJson(const RoomPolicy& p) {
  using kx::json::Json;
  Json hours = Json::array();
  for (const TimeRange& r : p.hours) hours.push_back(Json::array({r.from, r.to}));
  return Json{{"white_list", p.whiteList},
              {"black", p.black},
              {"white", p.white},
              {"days", p.days},
              {"hours", std::move(hours)},
              {"open_timeout", p.openTimeoutSeconds},
              {"max_visitors", p.maxVisitors}};
}

std::optional<RoomPolicy> policyFromJson(const kx::json::Json& j) {
  if (!j.is_object()) return std::nullopt;
  RoomPolicy p;
  const auto member = [&](const char* key) -> const kx::json::Json* {
    const auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
  };
  const auto* white = member("white_list");
  const auto* days = member("days");
  const auto* hours = member("hours");
  const auto* timeout = member("open_timeout");
  const auto* visitors = member("max_visitors");
  if (!white || !white->is_boolean() || !days || !days->is_string() || !hours || !hours->is_array() ||
      hours->size() > kMaxRanges || !timeout || !timeout->is_number_integer() || !visitors ||
      !visitors->is_number_integer())
    return std::nullopt;
  p.whiteList = white->get<bool>();
  p.days = days->get<std::string>();
  // Empty days are accepted here and allow no day, whereas makeRoomPolicy turns empty days into
  // all seven.
  if (p.days.size() > 7 || p.days.find_first_not_of("1234567") != std::string::npos) return std::nullopt;
  for (const auto& r : *hours) {
    if (!r.is_array() || r.size() != 2 || !r[0].is_number_integer() || !r[1].is_number_integer()) return std::nullopt;
    const int from = r[0].get<int>(), to = r[1].get<int>();
    if (from < 0 || from >= 24 * 60 || to < 0 || to >= 24 * 60) return std::nullopt;
    p.hours.push_back({from, to});
  }
  // Both are read as 64-bit and checked against their bounds before being narrowed to int.
  const auto t = timeout->get<std::int64_t>(), v = visitors->get<std::int64_t>();
  if (t < 0 || t > kMaxOpenTimeoutSeconds || v < 0 || v > kMaxVisitorsBound) return std::nullopt;
  p.openTimeoutSeconds = static_cast<int>(t);
  p.maxVisitors = static_cast<int>(v);
  // The pointers let one loop fill both lists in p. Entries are checked for type, number and
  // length, not for wording; an address-like entry that does not parse matches nobody later.
  for (auto [key, list] : {std::pair{"black", &p.black}, std::pair{"white", &p.white}}) {
    const auto* entries = member(key);
    if (!entries || !entries->is_array() || entries->size() > kMaxListEntries) return std::nullopt;
    for (const auto& e : *entries) {
      if (!e.is_string() || e.get_ref<const std::string&>().size() > kMaxEntryBytes) return std::nullopt;
      list->push_back(e.get<std::string>());
    }
  }
  return p;
}

}  // namespace kx::service
