/*
 * Answers a client's requests to list, save, remove, start, stop and restart an account's rooms,
 * and to list servers and room templates. The dispatcher picks a handler by request type; a save
 * copies the sent fields into a room and passes it through a checker that normalises it, refuses
 * it with the editor section to show, or picks its public port or free domain. The store is the
 * record and the relay is reached through optional hooks, so a handler works without them. When a
 * hook reports an error, the room is stored as stopped. Checks run in a fixed order, since later
 * ones use the server and rival rooms that an earlier one looked up.
 */
#include "service/terminal/rooms.h"

#include "core/crypto/crypto.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

namespace kx::service {

using kx::json::str;

namespace {

// The two status texts are stored with the room, and save and restart compare the stored text with
// kRunning. Changing the wording would make rooms already stored as running look stopped to them.
constexpr const char* kRunning = "正常";
constexpr const char* kStopped = "已停止";
constexpr const char* kNoRoom = "房间不存在或已被删除";
// Leads a room password that is asked for on a web page: "[HTTP]abc" means the password "abc" with
// page authentication on. The length limit applies to what follows the marker.
constexpr std::string_view kWebMarker = "[HTTP]";
// Leads safeTime when a connection timeout is set, closed by "]": "[超时=30]9:00-12:00" is 30
// seconds followed by the allowed hours. roomSettings checks the number, advanced checks the rest.
constexpr std::string_view kTimeoutMarker = "[超时=";
constexpr std::size_t kMaxNameChars = 64;
constexpr std::size_t kMaxPasswordChars = 32;
constexpr int kMaxTimeRanges = 3;

/// A refused save: the editor section to show and why.
struct Refusal {
  // When empty, the reply carries no "page" key at all.
  std::string page;
  std::string msg;
};

// Strips spaces, tabs, CR and LF at both ends; text made of nothing else comes back empty, so
// callers can test for blank input with empty().
std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(first, last - first + 1));
}

// Touches ASCII letters only, so the bytes of multi-byte UTF-8 characters pass through unchanged.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

/// Characters, not bytes: the limits are what the user typed.
std::size_t charCount(std::string_view utf8) {
  // Every UTF-8 character has exactly one byte that is not of the form 10xxxxxx, so counting those
  // counts characters: "房间" is 6 bytes but counts as 2.
  return static_cast<std::size_t>(
      std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Empty text is not a number here, which is how blank ports and ids are refused without a test of
// their own.
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Accepts plain digits only, no sign or spaces. The digit limit also rules out overflow, which is
// why the result of from_chars is not examined: 18 digits fit a 64-bit long. Leading zeros count
// towards the limit, so with 5 digits "00080" gives 80 but "000080" gives nothing.
std::optional<long> number(std::string_view s, std::size_t maxDigits) {
  if (!allDigits(s) || s.size() > maxDigits) return std::nullopt;
  long v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// Zero is refused because it never names a stored room; save reads "0" as a request to create one.
std::optional<std::int64_t> roomId(const std::string& s) {
  const auto v = number(s, 18);
  if (!v || *v <= 0) return std::nullopt;
  return *v;
}

bool oneOf(const std::string& v, std::initializer_list<const char*> allowed) {
  return std::any_of(allowed.begin(), allowed.end(), [&](const char* a) { return v == a; });
}

bool validIpv4(const std::string& s) {
  in_addr addr{};
  return ::inet_pton(AF_INET, s.c_str(), &addr) == 1;
}

/// RFC 1123 host name; with needDot a name with at least two labels (a domain to bind).
bool validHostName(const std::string& s, bool needDot) {
  if (s.empty() || s.size() > 253) return false;
  std::size_t labels = 0, pos = 0;
  bool lastNumeric = false;
  // The bound includes s.size() so that a trailing dot yields one more, empty label and is
  // refused. For "a.b" the labels start at 0 and 2, then pos becomes 4 and the loop ends.
  while (pos <= s.size()) {
    const auto dot = std::min(s.find('.', pos), s.size());
    const std::string_view label(s.data() + pos, dot - pos);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    const bool ok = std::all_of(label.begin(), label.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
    if (!ok) return false;
    lastNumeric = allDigits(label);
    ++labels;
    pos = dot + 1;
  }
  // An all-numeric last label is an IPv4 address (or a mistyped one), never a name.
  return !lastNumeric && (!needDot || labels >= 2);
}

/// "H:MM" with H 0-23 and MM 00-59.
bool validClock(std::string_view s) {
  const auto colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  // The hour may have one or two digits, the minute must have two: "9:00" and "09:00" pass, "9:5"
  // does not.
  const auto h = number(s.substr(0, colon), 2);
  const std::string_view mm = s.substr(colon + 1);
  const auto m = mm.size() == 2 ? number(mm, 2) : std::nullopt;
  return h && m && *h <= 23 && *m <= 59;
}

/// "H:MM-H:MM" ranges separated by " / ", at most three; empty = all day.
bool validTimeRanges(std::string_view s) {
  if (s.empty()) return true;
  int count = 0;
  std::size_t pos = 0;
  // Each round takes the text up to the next " / " and steps over its three characters. A trailing
  // separator leaves an empty range, which has no dash and fails. Start and end are not compared,
  // so "22:00-6:00" is accepted.
  while (true) {
    const auto sep = s.find(" / ", pos);
    const std::string_view range = s.substr(pos, sep == std::string_view::npos ? std::string_view::npos : sep - pos);
    const auto dash = range.find('-');
    if (dash == std::string_view::npos || !validClock(range.substr(0, dash)) || !validClock(range.substr(dash + 1)))
      return false;
    if (++count > kMaxTimeRanges) return false;
    if (sep == std::string_view::npos) return true;
    pos = sep + 3;
  }
}

/// Weekday digits 1-7, ascending, each at most once; empty allowed.
bool validCycle(std::string_view s) {
  // Starting below '1' lets the single test against prev enforce both order and uniqueness: "135"
  // passes, "113" and "31" fail.
  char prev = '0';
  for (char c : s) {
    if (c < '1' || c > '7' || c <= prev) return false;
    prev = c;
  }
  return true;
}

/// The protocol names a server's `protocol` text lists ("TCP|UDP|HTTP|HTTPS"), matched whole so
/// that "HTTPS" does not admit HTTP.
bool accepts(const std::string& list, const std::string& protocol) {
  std::size_t pos = 0;
  while (pos <= list.size()) {
    auto end = list.find_first_of("|, /", pos);
    if (end == std::string::npos) end = list.size();
    if (list.compare(pos, end - pos, protocol) == 0 && end - pos == protocol.size()) return true;
    pos = end + 1;
  }
  return false;
}

/// need_group lists plan names separated by "|" or ","; empty = every plan.
bool allowedForPlan(const std::string& needGroup, const std::string& plan) {
  // Unlike the protocol list, this one is not split at spaces; pieces are trimmed instead, so a
  // plan name may contain a space: "A | B C" lists "A" and "B C".
  if (trim(needGroup).empty()) return true;
  std::size_t pos = 0;
  while (pos <= needGroup.size()) {
    auto end = needGroup.find_first_of("|,", pos);
    if (end == std::string::npos) end = needGroup.size();
    if (trim(std::string_view(needGroup).substr(pos, end - pos)) == plan) return true;
    pos = end + 1;
  }
  return false;
}

// Both flags must hold: status is the text "true", and the heartbeat is stored separately as its
// own text.
bool isUp(const db::Server& s) { return s.status == "true" && s.heartbeatStatus == "正常"; }
// A non-blank multiId makes a server a cluster; it holds the members' ids separated by "|".
bool isCluster(const db::Server& s) { return !trim(s.multiId).empty(); }

/// The edge servers a room on this server occupies: the members of a cluster, or itself.
std::set<std::int64_t> footprint(std::int64_t serverId, const std::map<std::int64_t, db::Server>& servers) {
  std::set<std::int64_t> out;
  // A server that is no longer listed still occupies its own id, so rooms left on it keep
  // conflicting with one another.
  const auto it = servers.find(serverId);
  if (it == servers.end() || !isCluster(it->second)) {
    out.insert(serverId);
    return out;
  }
  // For a cluster with multiId "3|5" the result is {3, 5}, without the cluster's own id. Pieces
  // that are not numbers are dropped, and a member is not expanded further even if it is a cluster
  // itself.
  const std::string& ids = it->second.multiId;
  std::size_t pos = 0;
  while (pos <= ids.size()) {
    auto end = ids.find('|', pos);
    if (end == std::string::npos) end = ids.size();
    if (const auto id = number(trim(std::string_view(ids).substr(pos, end - pos)), 18)) out.insert(*id);
    pos = end + 1;
  }
  return out;
}

// Rooms on a cluster {3, 5} and on the single server 5 meet on edge 5, so they cannot share a port
// or domain.
bool overlap(const std::set<std::int64_t>& a, const std::set<std::int64_t>& b) {
  return std::any_of(a.begin(), a.end(), [&](std::int64_t x) { return b.count(x) != 0; });
}

/// "10000-60000", several pieces separated by ","; a piece may be a single port.
std::vector<std::pair<long, long>> portRanges(const std::string& text) {
  // "10000-10002, 20000" gives (10000, 10002) and (20000, 20000). Malformed, reversed or
  // out-of-range pieces are skipped silently, and blank text gives no ranges, which leaves a
  // server with no usable port. Overlapping pieces are not merged.
  std::vector<std::pair<long, long>> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto end = text.find(',', pos);
    if (end == std::string::npos) end = text.size();
    const std::string piece = trim(std::string_view(text).substr(pos, end - pos));
    const auto dash = piece.find('-');
    const auto lo = number(trim(std::string_view(piece).substr(0, dash)), 5);
    const auto hi = dash == std::string::npos ? lo : number(trim(std::string_view(piece).substr(dash + 1)), 5);
    if (lo && hi && *lo >= 1 && *lo <= *hi && *hi <= 65535) out.emplace_back(*lo, *hi);
    pos = end + 1;
  }
  return out;
}

bool inRanges(long port, const std::vector<std::pair<long, long>>& ranges) {
  return std::any_of(ranges.begin(), ranges.end(), [&](const auto& r) { return port >= r.first && port <= r.second; });
}

// Both bounds of randomInt are treated as inclusive, hence the size minus one.
std::string randomLowerAlnum(std::size_t n) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  for (std::size_t i = 0; i < n; ++i)
    out += kAlphabet[static_cast<std::size_t>(crypto::randomInt(0, static_cast<std::int64_t>(kAlphabet.size()) - 1))];
  return out;
}

// Built as text so that leading zeros survive: four digits may be "0042".
std::string randomDigits(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += static_cast<char>('0' + crypto::randomInt(0, 9));
  return out;
}

// Turns a refusal into a failed reply, adding the editor section if there is one.
Outcome refused(const Refusal& r) {
  Outcome out{replyOf(false, r.msg)};
  if (!r.page.empty()) out.reply["page"] = r.page;
  return out;
}

/// Checks and normalises a room as the editor sent it; fills in the public port or domain the
/// service chooses. Everything the account may not do is refused with the section to show.
class RoomCheck {
public:
  // Made for one save. The account, context and reserved ports are held by reference and must
  // outlive the object; the plan and servers are read once here, so every check of a run sees the
  // same ones.
  RoomCheck(db::Store& store, const db::Account& account, const RequestContext& ctx, const std::set<long>& reserved)
      : store_(store), account_(account), plan_(store.plan(account.planId)), ctx_(ctx), reserved_(reserved) {
    for (db::Server& s : store.servers()) servers_.emplace(s.id, std::move(s));
  }

  // The order matters: basic settles the protocol that publicSide relies on, and publicSide sets
  // server_ and taken_ for pickPublicPort, which comes last so that nothing is picked for a room
  // refused on other grounds. The room is edited in place, so after a refusal it may be half
  // normalised and should be discarded.
  std::optional<Refusal> run(db::Room& room) {
    if (auto r = basic(room)) return r;
    if (auto r = publicSide(room)) return r;
    if (!oneOf(room.natMbps, {"1", "2", "3"})) return Refusal{"3", "请选择带宽模式"};
    if (auto r = roomSettings(room)) return r;
    if (auto r = advanced(room)) return r;
    if (auto r = device(room)) return r;
    return pickPublicPort(room);
  }

private:
  std::optional<Refusal> basic(db::Room& room) {
    room.natName = trim(room.natName);
    if (room.natName.empty()) return Refusal{"1", "房间名称不能为空"};
    if (charCount(room.natName) > kMaxNameChars) return Refusal{"1", "房间名称不能超过 64 个字符"};
    if (!oneOf(room.protocol, {"TCP", "UDP", "HTTP", "HTTPS"}))
      return Refusal{"1", "请选择房间协议（TCP、UDP、HTTP 或 HTTPS）"};
    room.nIp = trim(room.nIp);
    if (!validIpv4(room.nIp) && !validHostName(room.nIp, false))
      return Refusal{"1", "内网地址格式不正确，请填写 IPv4 地址（如 127.0.0.1）或主机名"};
    const auto port = number(trim(room.nPort), 5);
    if (!port || *port < 1 || *port > 65535) return Refusal{"1", "内网端口需为 1-65535 之间的数字"};
    // Rewritten from the parsed number so that one port has one spelling: "0080" is stored as
    // "80".
    room.nPort = std::to_string(*port);
    return std::nullopt;
  }

  // The P2P mode and the aggregated link each need the plan's permission. The link type must also
  // match the server: "1" takes a single server, "2" a cluster. server_ and taken_ are set only
  // once the server is accepted, and inUse needs both.
  std::optional<Refusal> publicSide(db::Room& room) {
    if (!oneOf(room.natMode, {"1", "2"})) return Refusal{"2", "请选择公网模式"};
    if (room.natMode == "2" && !plan_.p2p)
      return Refusal{"2", "当前套餐不支持 P2P，请选择“中转服务器”或升级套餐"};
    if (!oneOf(room.natType, {"1", "2"})) return Refusal{"2", "请选择公网类型"};
    if (room.natType == "2" && !plan_.multiLink)
      return Refusal{"2", "当前套餐不支持聚合链路，请选择“单点链路”或升级套餐"};

    const auto id = number(trim(room.natServerId), 18);
    if (!id || *id == 0) return Refusal{"2", "请选择公网服务器"};
    const auto it = servers_.find(*id);
    if (it == servers_.end()) return Refusal{"2", "所选服务器不存在，请重新选择服务器"};
    const db::Server& server = it->second;
    room.natServerId = std::to_string(*id);
    if (!isUp(server)) return Refusal{"2", "所选服务器暂时不可用，请选择其他服务器"};
    if (!accepts(server.protocol, room.protocol))
      return Refusal{"2", "所选服务器不支持 " + room.protocol + " 协议，请选择其他服务器"};
    if (room.natType == "1" && isCluster(server)) return Refusal{"2", "单点链路请选择单个服务器，不能选择服务器集群"};
    if (room.natType == "2" && !isCluster(server)) return Refusal{"2", "聚合链路请选择服务器集群"};
    if (!allowedForPlan(server.needGroup, plan_.name))
      return Refusal{"2", "当前套餐（" + plan_.name + "）不能使用该服务器，请选择其他服务器或升级套餐"};
    // Points into servers_, which must therefore stay unchanged for the rest of the run.
    server_ = &server;
    // Conflicts are sought within one protocol, so a TCP room and a UDP room may hold the same
    // port number.
    taken_ = store_.roomsWithProtocol(room.protocol);

    if (room.protocol == "TCP" || room.protocol == "UDP") {
      const std::string text = trim(room.natPort);
      const auto port = number(text, 5);
      if (!port) return Refusal{"2", "公网端口需为数字，填 0 表示随机分配"};
      // inUse compares ports as text, so the spelling must be uniform: "08080" becomes "8080"
      // before it is compared. A zero stays as "0", the sign for pickPublicPort to choose.
      room.natPort = std::to_string(*port);
      if (*port == 0) return std::nullopt;  // chosen once everything else is right
      if (!inRanges(*port, portRanges(server.portRange)))
        return Refusal{"2", "公网端口需在该服务器的端口范围 " + server.portRange + " 之内"};
      if (reserved_.count(*port) != 0)
        return Refusal{"2", "公网端口 " + room.natPort + " 为服务自用端口，请更换端口或填 0 随机分配"};
      if (inUse(room, room.natPort))
        return Refusal{"2", "公网端口 " + room.natPort + " 已被其他房间占用，请更换端口或填 0 随机分配"};
      return std::nullopt;
    }

    // inUse lowers only the other room's domain, so this side has to be in lower case already.
    room.natPort = lower(trim(room.natPort));
    if (room.natPort.empty()) {
      if (room.protocol == "HTTPS")
        return Refusal{"2", "HTTPS 房间请填写自有域名（证书放在运行房间的设备上）"};
      if (trim(server.freedomain).empty()) return Refusal{"2", "该服务器不提供免费域名，请填写绑定域名"};
      return std::nullopt;  // a free name is chosen at the end
    }
    if (room.natPort.size() > 255 || !validHostName(room.natPort, true))
      return Refusal{"2", "绑定域名格式不正确，请填写如 game.example.com 的域名"};
    if (inUse(room, room.natPort))
      return Refusal{"2", "域名 " + room.natPort + " 已被其他房间绑定，请更换域名"};
    return std::nullopt;
  }

  std::optional<Refusal> roomSettings(db::Room& room) {
    if (!oneOf(room.isOpen, {"1", "2"})) return Refusal{"4", "请选择房间是否公开"};
    const bool web = std::string_view(room.natPassword).starts_with(kWebMarker);
    // The marker is cut off before counting, so turning on page authentication does not use up any
    // of the 32 characters.
    const std::string_view password = std::string_view(room.natPassword).substr(web ? kWebMarker.size() : 0);
    if (charCount(password) > kMaxPasswordChars) return Refusal{"4", "房间密码不能超过 32 个字符"};
    if (web && room.protocol == "UDP") return Refusal{"4", "UDP 房间不支持网页密码认证"};
    if (web && password.empty()) return Refusal{"4", "开启网页密码认证时请设置房间密码"};
    if (std::string_view(room.safeTime).starts_with(kTimeoutMarker)) {
      // The marker contains no "]", so any position found lies at or after its end and the length
      // below cannot go negative. A missing "]" gives no number and is refused like a bad one. At
      // most four digits are read, then limited to 3600.
      const auto close = room.safeTime.find(']');
      const auto seconds = close == std::string::npos
                               ? std::nullopt
                               : number(std::string_view(room.safeTime)
                                            .substr(kTimeoutMarker.size(), close - kTimeoutMarker.size()),
                                        4);
      if (!seconds || *seconds < 1 || *seconds > 3600) return Refusal{"4", "连接超时时间需为 1-3600 秒"};
    }
    return std::nullopt;
  }

  std::optional<Refusal> advanced(db::Room& room) {
    if (!oneOf(room.firewallMode, {"1", "2"})) return Refusal{"5", "请选择防火墙模式（黑名单或白名单拦截）"};
    if (!oneOf(room.proxyProtocol, {"1", "2", "3"})) return Refusal{"5", "请选择代理协议（禁用、一代或二代）"};
    if (!oneOf(room.safeEncrypt, {"1", "2"})) return Refusal{"5", "请选择是否加密数据"};
    // A blank value here becomes "2", and a blank safeCompress below becomes "1", where the other
    // choices in this section refuse a blank.
    if (room.p2pRelay.empty()) room.p2pRelay = "2";
    if (!oneOf(room.p2pRelay, {"1", "2"})) return Refusal{"5", "请选择是否允许中转 P2P 访问"};
    if (room.safeCompress.empty()) room.safeCompress = "1";
    if (!oneOf(room.safeCompress, {"1", "2"})) return Refusal{"5", "请选择是否压缩数据"};
    if (!validCycle(room.safeCycle))
      return Refusal{"5", "允许访问周期需由 1-7 的数字按从小到大排列（1 为周一，7 为周日）"};
    std::string_view ranges = room.safeTime;
    // roomSettings has already refused a timeout marker without "]", so the search succeeds. What
    // remains after "[超时=30]" alone is empty and means all day.
    if (ranges.starts_with(kTimeoutMarker)) ranges.remove_prefix(ranges.find(']') + 1);
    if (!validTimeRanges(ranges))
      return Refusal{"5", "允许访问时间格式不正确，示例：9:00-12:00 / 13:00-18:00 / 19:00-23:00，最多 3 个时间段"};
    return std::nullopt;
  }

  std::optional<Refusal> device(db::Room& room) {
    room.sn = trim(room.sn);
    // Without a device in the request the room goes to the one the request came from. Either way
    // the store must know it under this account.
    if (room.sn.empty()) room.sn = ctx_.deviceSn;
    if (room.sn.empty() || !store_.device(account_.id, room.sn))
      return Refusal{"6", "所选设备不存在，请重新选择运行房间的设备"};
    return std::nullopt;
  }

  /// Whether another room on a server sharing an edge with this one uses the port or domain.
  bool inUse(const db::Room& room, const std::string& value) {
    // The room itself is skipped, so saving it again with its own port or domain is no conflict.
    // Rooms whose server id is not a number are ignored. The value passed in must already be in
    // stored form, with lower-case letters or no leading zeros.
    const auto mine = footprint(server_->id, servers_);
    return std::any_of(taken_.begin(), taken_.end(), [&](const db::Room& other) {
      if (other.natId == room.natId || lower(other.natPort) != value) return false;
      const auto otherServer = number(other.natServerId, 18);
      return otherServer && overlap(mine, footprint(*otherServer, servers_));
    });
  }

  // Does nothing when the user named a port or domain, since publicSide has checked that one. The
  // remaining signs are "0" for TCP and UDP, and an empty name for HTTP.
  std::optional<Refusal> pickPublicPort(db::Room& room) {
    if (room.protocol == "TCP" || room.protocol == "UDP") {
      if (room.natPort != "0") return std::nullopt;
      const auto ranges = portRanges(server_->portRange);
      // Starts from the reserved ports, so a random choice avoids the same ports that publicSide
      // refuses when typed in.
      std::set<long> used = reserved_;
      const auto mine = footprint(server_->id, servers_);
      for (const db::Room& other : taken_) {
        const auto otherServer = number(other.natServerId, 18);
        const auto port = number(other.natPort, 5);
        if (other.natId != room.natId && otherServer && port && overlap(mine, footprint(*otherServer, servers_)))
          used.insert(*port);
      }
      // Counts the free ports, draws an index, then walks the same ranges again to find it. With
      // 10000-10003 and 10001 used, free is 3; index 1 passes 10000, skips 10001 and lands on
      // 10002. Both walks must treat the ranges alike or the index would miss.
      long free = 0;
      for (const auto& [lo, hi] : ranges)
        for (long p = lo; p <= hi; ++p) free += used.count(p) == 0;
      // Tested before the draw, because randomInt(0, free - 1) would otherwise get an upper bound
      // of -1.
      if (free == 0) return Refusal{"2", "所选服务器没有空闲的公网端口，请选择其他服务器"};
      long nth = static_cast<long>(crypto::randomInt(0, free - 1));
      for (const auto& [lo, hi] : ranges)
        for (long p = lo; p <= hi; ++p)
          if (used.count(p) == 0 && nth-- == 0) {
            room.natPort = std::to_string(p);
            return std::nullopt;
          }
      return Refusal{"2", "所选服务器没有空闲的公网端口，请选择其他服务器"};
    }
    if (!room.natPort.empty()) return std::nullopt;
    for (int attempt = 0; attempt < 20; ++attempt) {
      // publicSide lets an empty name through only if the server has a free domain, so the suffix
      // is never blank here.
      const std::string name = randomLowerAlnum(8) + "." + lower(trim(server_->freedomain));
      if (!inUse(room, name)) {
        room.natPort = name;
        return std::nullopt;
      }
    }
    return Refusal{"2", "暂时无法分配免费域名，请稍后再试或填写绑定域名"};
  }

  db::Store& store_;
  const db::Account& account_;
  const db::Plan plan_;
  const RequestContext& ctx_;
  const std::set<long>& reserved_;
  std::map<std::int64_t, db::Server> servers_;
  // Null until publicSide has accepted a server; inUse and pickPublicPort read it without a test.
  const db::Server* server_ = nullptr;
  std::vector<db::Room> taken_;
};

}  // namespace

// Any hook in relay may be left empty; each is tested before it is called.
RoomService::RoomService(db::Store& store, std::string pictureBaseUrl, RelayHooks relay, std::set<long> reserved)
    : store_(store), pictureBaseUrl_(std::move(pictureBaseUrl)), relay_(std::move(relay)), reserved_(std::move(reserved)) {}

// Keep this list in step with handle: a type added here without a branch there would be answered
// with the template list.
bool RoomService::handles(const std::string& type) {
  static const char* const kTypes[] = {"get_nat_info", "save_nat_info", "remove_nat",     "change_nat",
                                       "restart_nat",  "get_server_info", "get_template_info"};
  return std::any_of(std::begin(kTypes), std::end(kTypes), [&](const char* t) { return type == t; });
}

// Expects a type that handles accepts, as whatever matches no branch falls through to the
// templates.
Outcome RoomService::handle(const std::string& type, const Json& request, RequestContext& ctx) {
  if (type == "get_nat_info") return roomList(ctx);
  if (type == "save_nat_info") return save(request, ctx);
  if (type == "remove_nat") return remove(request, ctx);
  if (type == "change_nat") return change(request, ctx);
  if (type == "restart_nat") return restart(request, ctx);
  if (type == "get_server_info") return serverList();
  return templateList();
}

// The table pairs each reply name with a member of Room, and save reads requests through the same
// table, so a new entry shows up in both. The id is not a text member and is added by hand.
Json RoomService::roomObject(const db::Room& room) {
  Json o = Json::object();
  o["nat_id"] = room.natId;
  for (const auto& [name, field] : db::kRoomFields) o[name] = room.*field;
  return o;
}

// Needs ctx.accountId to be set, as do the other handlers that take the context. The rooms are
// sent as one string of JSON objects joined by commas, without brackets; an account with no rooms
// gets an empty string.
Outcome RoomService::roomList(RequestContext& ctx) {
  std::string text;
  for (db::Room& room : store_.rooms(*ctx.accountId)) {
    if (!text.empty()) text += ",";
    // The relay's live status replaces the stored one in this reply only; nothing is written back.
    if (relay_.status) room.status = relay_.status(room);
    text += kx::json::write(roomObject(room));
  }
  Outcome out{replyOf(true)};
  out.reply["text"] = text;
  return out;
}

Outcome RoomService::save(const Json& request, RequestContext& ctx) {
  const auto account = store_.accountById(*ctx.accountId);
  if (!account) return {replyOf(false, "登录状态已失效，请重新登录")};

  db::Room room;
  const std::string natId = trim(str(request, "nat_id"));
  // Only "0" creates a room. Any other text must be the id of a room of this account, so "00" or a
  // blank is answered as not found.
  const bool creating = natId == "0";
  if (creating) {
    const db::Plan plan = store_.plan(account->planId);
    if (store_.roomCount(account->id) >= plan.natNum)
      return {replyOf(false, "房间数量已达套餐上限（" + std::to_string(plan.natNum) + " 个），请删除不用的房间或升级套餐")};
    room.accountId = account->id;
    room.uidRand = randomDigits(4);
    room.status = kRunning;
  } else {
    const auto id = roomId(natId);
    const auto existing = id ? store_.room(account->id, *id) : std::nullopt;
    if (!existing) return {replyOf(false, kNoRoom)};
    // Editing starts from the stored room, so whatever the loop below skips keeps its value.
    room = *existing;
  }
  for (const auto& [name, field] : db::kRoomFields) {
    const std::string_view member = name;
    // Skipping these keeps a client from setting the status through a save; starting and stopping
    // go through change, which involves the relay.
    if (member == "uid_rand" || member == "status") continue;  // the service's own
    // Clients that do not know the setting leave it as it is.
    if (member == "p2p_relay" && !request.contains(name)) continue;
    room.*field = str(request, name);
  }

  // Opened before the check because the check reads which ports are taken and the write below
  // claims one; with the check outside, another save could come between the two. A refusal returns
  // without committing.
  db::Transaction tx(store_.database());
  if (const auto refusal = RoomCheck(store_, *account, ctx, reserved_).run(room)) return refused(*refusal);
  if (creating) store_.insertRoom(room);
  else store_.updateRoom(room);
  tx.commit();

  // A running room takes its new settings at once; one that cannot be opened is stopped, not
  // left seeming up.
  std::string relayError;
  // Reached after the commit, so a relay error does not undo the save: the reply still reports
  // success with the reason appended, and the room is stored as stopped. A stopped room is saved
  // without being started.
  if (room.status == kRunning && relay_.start) relayError = relay_.start(room);
  if (!relayError.empty()) store_.setRoomStatus(account->id, room.natId, kStopped);
  Outcome out{replyOf(true, std::string(creating ? "房间创建成功" : "房间保存成功") +
                                (relayError.empty() ? "" : "，但" + relayError))};
  out.reply["nat_id"] = std::to_string(room.natId);
  return out;
}

Outcome RoomService::remove(const Json& request, RequestContext& ctx) {
  const std::string natId = str(request, "nat_id");
  const auto id = roomId(natId);
  // The deletion is tied to the account and comes first; the relay is stopped and visits are ended
  // only if it succeeded, so an id belonging to another account has no effect on that room.
  const bool removed = id && store_.deleteRoom(*ctx.accountId, *id);
  if (removed && relay_.stop) relay_.stop(*id);
  Outcome out{removed ? replyOf(true, "房间已删除") : replyOf(false, kNoRoom)};
  out.reply["nat_id"] = natId;
  if (removed) out.endVisitsOf.push_back(*id);
  return out;
}

Outcome RoomService::change(const Json& request, RequestContext& ctx) {
  const std::string natId = str(request, "nat_id"), status = str(request, "status");
  const auto id = roomId(natId);
  const auto room = id ? store_.room(*ctx.accountId, *id) : std::nullopt;
  Outcome out;
  std::string relayError;
  // Going online asks the relay before the status is stored, so a room is recorded as running only
  // after the relay took it or when there is no start hook.
  if (room && status == "online" && relay_.start) relayError = relay_.start(*room);
  if (status != "online" && status != "offline") {
    out = replyOf(false, "未知的房间操作，请更新客户端后再试");
  } else if (!room) {
    out = replyOf(false, kNoRoom);
  } else if (!relayError.empty()) {
    // Written even if the room was stored as running before, since the relay has just failed to
    // open it.
    store_.setRoomStatus(*ctx.accountId, *id, kStopped);
    out = replyOf(false, relayError);
  } else if (!store_.setRoomStatus(*ctx.accountId, *id, status == "online" ? kRunning : kStopped)) {
    out = replyOf(false, kNoRoom);
  } else {
    // Going offline works the other way round: the stored status changes first, then the relay
    // lets go and the visits end.
    if (status == "offline" && relay_.stop) relay_.stop(*id);
    out = replyOf(true, status == "online" ? "房间已启动" : "房间已停止");
    if (status == "offline") out.endVisitsOf.push_back(*id);
  }
  out.reply["nat_id"] = natId;
  out.reply["status"] = status;
  return out;
}

Outcome RoomService::restart(const Json& request, RequestContext& ctx) {
  const std::string natId = str(request, "nat_id");
  const auto id = roomId(natId);
  const auto room = id ? store_.room(*ctx.accountId, *id) : std::nullopt;
  Outcome out;
  if (!room) out = replyOf(false, kNoRoom);
  else if (room->status != kRunning) out = replyOf(false, "房间已停止，请先启动房间");
  else if (const std::string error = relay_.restart ? relay_.restart(*room) : std::string(); !error.empty()) {
    // A failed restart leaves the room stored as stopped, so the client has to start it again.
    // Without a restart hook the error is empty and the request counts as done.
    store_.setRoomStatus(*ctx.accountId, room->natId, kStopped);
    out = replyOf(false, error);
  } else {
    out = replyOf(true, "房间正在重启");
  }
  out.reply["nat_id"] = natId;
  return out;
}

// Lists every server, including ones that are down or closed to the account's plan; status and
// need_group go along so the client can tell, and publicSide checks them again on save. Numbers
// are sent as text, and the objects are joined as in roomList.
Outcome RoomService::serverList() {
  std::string text;
  for (const db::Server& s : store_.servers()) {
    Json o = Json::object();
    o["server_id"] = std::to_string(s.id);
    o["server_name"] = s.name;
    o["server_ip"] = s.ip;
    o["server_port"] = std::to_string(s.port);
    o["protocol"] = s.protocol;
    o["multi_id"] = s.multiId;
    o["status"] = s.status;
    o["heartbeat_status"] = s.heartbeatStatus;
    o["need_group"] = s.needGroup;
    o["mbps"] = std::to_string(s.mbps);
    o["port_range"] = s.portRange;
    o["freedomain"] = s.freedomain;
    o["night_flow"] = s.nightFlow;
    o["day_flow"] = s.dayFlow;
    if (!text.empty()) text += ",";
    text += kx::json::write(o);
  }
  Outcome out{replyOf(true)};
  out.reply["text"] = text;
  return out;
}

Outcome RoomService::templateList() {
  std::string text;
  for (const db::Template& t : store_.templates()) {
    Json o = Json::object();
    o["template_id"] = t.id;
    o["template_name"] = t.name;
    // A template without a picture of its own gets the base URL given to the constructor.
    o["template_img_url"] = t.imgUrl.empty() ? pictureBaseUrl_ : t.imgUrl;
    o["template_protocol"] = t.protocol;
    o["template_n_ip"] = t.nIp;
    o["template_n_port"] = t.nPort;
    o["template_nat_port"] = t.natPort;
    if (!text.empty()) text += ",";
    text += kx::json::write(o);
  }
  Outcome out{replyOf(true)};
  out.reply["text"] = text;
  return out;
}

}  // namespace kx::service
