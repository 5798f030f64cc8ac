/*
 * Sets up and tracks peer-to-peer visits to rooms. A visitor's request passes the guess limits,
 * the room password, the room and plan checks and the choice of an edge server; then a visit is
 * stored and its token and key number go to both the host's tunnel and the visitor. The visitor's
 * later reports, found by that token, bring the visit online and refresh its figures for the
 * owner's list. A visit ends by being removed from the shared table first and announced
 * afterwards, whether through a close, a lost link or the periodic expiry.
 */
#include "service/terminal/p2p.h"

#include "core/crypto/crypto.h"
#include "core/proto/envelope.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>

namespace kx::service {

using kx::json::str;

namespace {

constexpr const char* kNoRoom = "房间不存在，请检查房间号";
// Prefix in a stored room password that is not part of what the visitor types.
constexpr std::string_view kWebMarker = "[HTTP]";
constexpr int kMaxWrongPasswords = 10;
constexpr std::int64_t kGuessWindowMs = 10 * 60 * 1000;
// A room number is its sequential id and 4 random digits: without a limit, anyone logged in
// finds a stranger's room within seconds. An honest visitor mistypes a few times at most.
constexpr int kMaxRoomMissesPerAccount = 10;
constexpr int kMaxRoomMissesPerAddress = 20;
// Counts visits still in the table, so one that ended or expired frees its place.
constexpr std::size_t kMaxVisitsPerLink = 8;
constexpr std::size_t kMaxReportChars = 32;

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

/// Room number = nat_id followed by the 4-digit uid_rand.
std::optional<std::pair<std::int64_t, std::string>> parseRoomNumber(std::string text) {
  // A pasted number often brings white space along.
  const auto first = text.find_first_not_of(" \t\r\n");
  // Trims both ends only; white space inside the number still fails the digit check.
  text = first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  // Five characters leave at least one digit for the id. Twenty-two leave 18, which fits a signed
  // 64-bit integer.
  if (!allDigits(text) || text.size() < 5 || text.size() > 22) return std::nullopt;
  const std::string_view id(text.data(), text.size() - 4);
  std::int64_t natId = 0;
  const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), natId);
  if (ec != std::errc() || end != id.data() + id.size() || natId <= 0) return std::nullopt;
  // The last four digits stay text so that leading zeros count: "120042" gives id 12 and "0042".
  return std::pair{natId, text.substr(text.size() - 4)};
}

// Both stored texts must match exactly; any other status or heartbeat value counts as down.
bool isUp(const db::Server& s) { return s.status == "true" && s.heartbeatStatus == "正常"; }

// Each character carries 4 random bits, so the 32 used for a visit token make 128.
std::string randomHex(std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += kHex[crypto::randomInt(0, 15)];
  return out;
}

/// A reported figure as the owner's list shows it: bounded, and without the braces that cut the
/// list's records.
std::string reportText(const Json& request, const char* name, const std::string& fallback) {
  std::string out;
  for (char c : str(request, name)) {
    // Control characters are dropped along with the braces. A value left with nothing becomes the
    // fallback.
    if (c == '{' || c == '}' || static_cast<unsigned char>(c) < 0x20) continue;
    out += c;
  }
  if (out.empty()) return fallback;
  // Cut at a character boundary.
  std::size_t chars = 0, i = 0;
  // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted. The loop stops at
  // the first byte of the 33rd character, so i is the length that keeps 32 whole ones.
  for (; i < out.size(); ++i)
    if ((static_cast<unsigned char>(out[i]) & 0xC0) != 0x80 && ++chars > kMaxReportChars) break;
  out.resize(i);
  return out;
}

Json message(const char* type, const std::string& token) {
  Json m = Json::object();
  m["type"] = type;
  m["p2p_token"] = token;
  return m;
}

}  // namespace

P2pService::P2pService(db::Store& store, VisitTable& visits, P2pHooks hooks)
    : store_(store),
      visits_(visits),
      hooks_(std::move(hooks)),
      wrongPasswords_(kMaxWrongPasswords, kGuessWindowMs),
      roomGuessAccounts_(kMaxRoomMissesPerAccount, kGuessWindowMs),
      roomGuessAddresses_(kMaxRoomMissesPerAddress, kGuessWindowMs) {}

bool P2pService::handles(const std::string& type) {
  return type == "apply_p2p_connect" || type == "online_p2p_info" || type == "get_online_p2p_list" ||
         type == "close_online_p2p";
}

// An unmatched type falls through to close, so callers check handles() first.
Outcome P2pService::handle(const std::string& type, const Json& request, RequestContext& ctx) {
  if (type == "apply_p2p_connect") return apply(request, ctx);
  if (type == "online_p2p_info") return report(request, ctx);
  if (type == "get_online_p2p_list") return list(request, ctx);
  return close(request, ctx);
}

// The order of the checks decides what a visitor learns: the room's state, plan and host are
// reported only once the room number and any password have matched.
Outcome P2pService::apply(const Json& request, RequestContext& ctx) {
  const std::string roomNumber = str(request, "roomid");
  const std::string accountKey = std::to_string(*ctx.accountId);
  const std::int64_t now = steadyMs();
  // Once limited, even a real room reads as absent: the answer must not tell the guesser that
  // the limit, rather than the number, stopped it.
  if (roomGuessAccounts_.limited(accountKey, now) || roomGuessAddresses_.limited(ctx.peerIp, now))
    return {replyOf(false, kNoRoom)};
  const auto number = parseRoomNumber(roomNumber);
  auto room = number ? store_.roomById(number->first) : std::nullopt;
  // A malformed number, an unknown id and wrong final digits get the same reply and count as a
  // miss for both the account and the address.
  if (!room || !crypto::equalSecrets(room->uidRand, number->second)) {
    roomGuessAccounts_.failed(accountKey, now);
    roomGuessAddresses_.failed(ctx.peerIp, now);
    return {replyOf(false, kNoRoom)};
  }

  // A view into the room's own string, so room must stay unchanged while it is used. "[HTTP]abc"
  // leaves "abc"; the marker alone leaves nothing, and the room then asks for no password.
  std::string_view password = room->natPassword;
  if (password.starts_with(kWebMarker)) password.remove_prefix(kWebMarker.size());
  if (!password.empty()) {
    // Keyed by account and room together, so mistakes in one room do not block the account from
    // another.
    const std::string key = accountKey + ":" + std::to_string(room->natId);
    if (wrongPasswords_.limited(key, now)) return {replyOf(false, "房间密码错误次数过多，请 10 分钟后再试")};
    const std::string given = str(request, "roomid_password");
    if (given.empty() || !crypto::equalSecrets(given, std::string(password))) {
      // An empty password is the client's first try without one: it is answered with a request for
      // the password and not counted as a wrong guess.
      if (!given.empty()) wrongPasswords_.failed(key, now);
      Outcome out{replyOf(false, given.empty() ? "" : "房间密码错误")};
      out.reply["password"] = "1";
      return out;
    }
    wrongPasswords_.succeeded(key);
  }

  const std::string mode = str(request, "p2p_mode");
  if (mode != "1" && mode != "2") return {replyOf(false, "P2P 模式无效，请选择模式一或模式二后重新加入")};
  if (room->status != "正常") return {replyOf(false, "房间已停止，暂时无法加入")};
  if (room->natMode != "2") return {replyOf(false, "该房间未开启 P2P，无法通过 P2P 加入")};
  const auto owner = store_.accountById(room->accountId);
  // The owner's plan decides, not the visitor's.
  if (!owner || !store_.plan(owner->planId).p2p) return {replyOf(false, "房主的套餐不支持 P2P，无法加入该房间")};
  const auto device = store_.device(room->accountId, room->sn);
  if (!device || !hooks_.tunnelOnline(device->id)) return {replyOf(false, "房主设备不在线，无法建立 P2P 连接")};

  // The edge: the room's server, or for a cluster its first member that is up.
  std::optional<db::Server> edge;
  std::int64_t serverId = 0;
  const auto [end, ec] = std::from_chars(room->natServerId.data(), room->natServerId.data() + room->natServerId.size(),
                                         serverId);
  // The whole field must be a number; otherwise edge stays empty and the visitor is told that no
  // edge is available.
  if (ec == std::errc() && end == room->natServerId.data() + room->natServerId.size())
    edge = store_.server(serverId);
  if (edge && !edge->multiId.empty()) {
    // Copied because the reset below destroys the string it comes from.
    const std::string members = edge->multiId;
    edge.reset();
    std::size_t pos = 0;
    // For "3|8|5" this tries 3, 8 and 5 in turn and stops at the first that is up. After the last
    // piece pos is one past the size, which ends the loop; an empty piece fails to parse and is
    // skipped.
    while (pos <= members.size() && !edge) {
      auto bar = members.find('|', pos);
      if (bar == std::string::npos) bar = members.size();
      std::int64_t id = 0;
      const std::string_view piece(members.data() + pos, bar - pos);
      if (std::from_chars(piece.data(), piece.data() + piece.size(), id).ec == std::errc())
        if (auto member = store_.server(id); member && isUp(*member)) edge = member;
      pos = bar + 1;
    }
  }
  // A single server has not been tested for being up before this point; a cluster member has.
  if (!edge || !isUp(*edge) || hooks_.edgePort == 0 || !hooks_.edgeServes(edge->ip))
    return {replyOf(false, "边缘服务器暂时不可用，请稍后再试")};
  const std::uint64_t link = ctx.linkId;
  if (visits_.select([link](const Visit& v) { return v.visitorLink == link; }).size() >= kMaxVisitsPerLink)
    return {replyOf(false, "加入房间过于频繁，请 1 分钟后再试")};
  const auto visitor = store_.accountById(*ctx.accountId);
  if (!visitor) return {replyOf(false, "登录状态已失效，请重新登录")};

  Visit v;
  // Draws again while the token is in use, as reports and closes find a visit by its token alone.
  do v.token = randomHex(32);
  while (visits_.find(v.token));
  // Long enough that nobody recovers the key by trying numbers; never "1", which in this reply
  // asks the client for the room password.
  v.keyNumber = proto::drawVisitKeyNumber();
  v.key = proto::linkKeyFor(v.keyNumber);
  v.mode = mode;
  v.roomProtocol = room->protocol == "UDP" ? "UDP" : "TCP";  // web rooms relay TCP
  v.natId = room->natId;
  v.ownerId = room->accountId;
  v.hostDeviceId = device->id;
  // Stored as the visitor sent it, white space included, because report() compares it with the
  // text sent then.
  v.roomNumber = roomNumber;
  v.visitorId = visitor->id;
  v.visitorName = visitor->name;
  v.visitorIp = ctx.peerIp;
  v.visitorLocation = regionOf(ctx.peerIp);
  v.visitorLink = link;
  v.edgeIp = edge->ip;
  v.createdMs = steadyMs();
  // The stored field works the other way round from the messages: "1" in the room turns the relay
  // off, while "1" in p2p_relay below says that it is on.
  v.relay = room->p2pRelay != "1";
  // Stored before the host is told, so the token is already known when either side uses it.
  visits_.add(v);

  Json visit = message("p2p_visit", v.token);
  // The host and the visitor get the same number, the one the visit's key was made from.
  visit["password"] = v.keyNumber;
  visit["p2p_mode"] = v.mode;
  visit["nat_id"] = std::to_string(v.natId);
  visit["protocol"] = v.roomProtocol;
  visit["n_ip"] = room->nIp;
  visit["n_port"] = room->nPort;
  visit["edge_ip"] = v.edgeIp;
  visit["edge_port"] = std::to_string(hooks_.edgePort);
  visit["visitor_location"] = v.visitorLocation;
  if (v.relay) visit["p2p_relay"] = "1";
  hooks_.pushToTunnel(v.hostDeviceId, visit);

  Outcome out{replyOf(true)};
  // For a cluster this is the chosen member's id, not the id stored in the room.
  out.reply["server_id"] = std::to_string(edge->id);
  out.reply["protocol"] = v.roomProtocol;
  out.reply["p2p_token"] = v.token;
  out.reply["password"] = v.keyNumber;
  out.reply["p2p_mode"] = v.mode;
  if (v.relay) out.reply["p2p_relay"] = "1";
  return out;
}

// Handles both the visitor's regular figures and its goodbye. An unknown token, another account
// and a different room number all get the same bare refusal.
Outcome P2pService::report(const Json& request, RequestContext& ctx) {
  const std::string token = str(request, "p2p_token");
  const auto visit = visits_.find(token);
  // Only the visitor of a visit speaks for it.
  if (!visit || visit->visitorId != *ctx.accountId || visit->roomNumber != str(request, "roomid"))
    return {replyOf(false)};
  if (str(request, "close") == "1") {
    // The host is told only if this call removed the visit, so one that another path has just
    // removed is not announced twice. The visitor asked for the close and needs no message.
    if (!visits_.removeIf([&](const Visit& v) { return v.token == token; }).empty()) end(*visit, false);
    return {replyOf(true)};
  }
  const bool first = str(request, "first") == "1";
  const std::string flow = reportText(request, "flow", "-"), ping = reportText(request, "ping", "-");
  const std::string protocol = str(request, "protocol") == "UDP" ? "UDP" : "TCP";
  const std::string onlineTime = reportText(request, "online_time", db::nowText());
  visits_.update(token, [&](Visit& v) {
    // The first report sets protocol and start time from the client's values. If a later report
    // arrives while the visit is still offline, the mode decides instead, "2" giving UDP and
    // otherwise TCP, and the time is now. Once online, ordinary reports change just flow and ping.
    if (first || !v.online) {
      v.online = true;
      v.protocol = first ? protocol : (v.mode == "2" ? "UDP" : "TCP");
      v.onlineTime = first ? onlineTime : db::nowText();
    }
    v.flow = flow;
    v.ping = ping;
  });
  return {replyOf(true)};
}

// Looks the room up under the caller's account, so someone else's room comes back as none even
// when the number is right.
std::optional<db::Room> P2pService::ownRoom(const std::string& roomNumber, std::int64_t accountId) {
  const auto number = parseRoomNumber(roomNumber);
  auto room = number ? store_.room(accountId, number->first) : std::nullopt;
  if (!room || room->uidRand != number->second) return std::nullopt;
  return room;
}

Outcome P2pService::list(const Json& request, RequestContext& ctx) {
  const auto room = ownRoom(str(request, "roomid"), *ctx.accountId);
  if (!room) {
    Outcome out{replyOf(false)};
    out.reply["text"] = "房间不存在，或你不是该房间的房主";
    return out;
  }
  // Visits that have not reported yet are left out of the owner's list.
  auto online = visits_.select([&](const Visit& v) { return v.natId == room->natId && v.online; });
  std::sort(online.begin(), online.end(), [](const Visit& a, const Visit& b) { return a.createdMs < b.createdMs; });
  std::string text;
  for (const Visit& v : online) {
    Json row = Json::object();
    row["p2p_token"] = v.token;
    row["name"] = v.visitorName;
    row["net_info"] = v.visitorIp + " " + v.visitorLocation;
    row["protocol"] = v.protocol;
    row["flow"] = v.flow;
    row["ping"] = v.ping;
    row["online_time"] = v.onlineTime;
    // Records follow one another with no separator, so the braces are what marks where one ends.
    text += kx::json::write(row);
  }
  Outcome out{replyOf(true)};
  out.reply["text"] = text;
  return out;
}

Outcome P2pService::close(const Json& request, RequestContext& ctx) {
  const auto room = ownRoom(str(request, "roomid"), *ctx.accountId);
  if (!room) return {replyOf(false, "房间不存在，或你不是该房间的房主")};
  const std::string token = str(request, "p2p_token");
  const std::int64_t natId = room->natId;
  // A visit that ended meanwhile is what the owner asked for: the list is simply fetched again.
  for (const Visit& v : visits_.removeIf([&](const Visit& v) { return v.token == token && v.natId == natId; }))
    end(v, true);
  return {replyOf(true)};
}

// Callers take the visit out of the table first; this only sends the notices. The host is told in
// every case, the visitor only when asked for.
void P2pService::end(const Visit& visit, bool tellVisitor) {
  hooks_.pushToTunnel(visit.hostDeviceId, message("p2p_close", visit.token));
  if (tellVisitor) hooks_.pushToLink(visit.visitorLink, message("close_p2p", visit.token));
}

void P2pService::endRoomVisits(std::int64_t natId) {
  for (const Visit& v : visits_.removeIf([natId](const Visit& v) { return v.natId == natId; })) end(v, true);
}

void P2pService::endDeviceVisits(std::int64_t deviceId) {
  for (const Visit& v : visits_.removeIf([deviceId](const Visit& v) { return v.hostDeviceId == deviceId; }))
    end(v, true);
}

// The visitor's link is gone, so only the host hears of it.
void P2pService::linkClosed(std::uint64_t linkId) {
  for (const Visit& v : visits_.removeIf([linkId](const Visit& v) { return v.visitorLink == linkId; })) end(v, false);
}

// Drops a visit when the pairing limit passes without both the command and data sides paired, or
// when the online limit passes with no report from the visitor. Age alone does not end a visit
// that is paired and online. The visitor gets no message about it.
void P2pService::expire() {
  const std::int64_t now = steadyMs();
  for (const Visit& v : visits_.removeIf([now](const Visit& v) {
         const std::int64_t age = now - v.createdMs;
         return (age >= kPairLimitMs && !(v.cmdPaired && v.dataPaired)) || (age >= kOnlineLimitMs && !v.online);
       }))
    end(v, false);
  // The same pass hands the current time to the three guess limiters for their own expiry.
  wrongPasswords_.expire(now);
  roomGuessAccounts_.expire(now);
  roomGuessAddresses_.expire(now);
}

}  // namespace kx::service
