/*
 * Keeps the client's shared copy of rooms, servers, templates and devices, and turns service
 * records into the forms stored here. roomFromJson reads one room, and storeRoom merges it into
 * the map, keeping what only the client knows and joining in the server's address. Servers should
 * therefore be stored before the rooms that refer to them. One non-recursive mutex guards the
 * data, so code that holds it must use the maps directly and not the public methods. Filtering
 * rooms by device goes back to the raw list text, not to the room map.
 */
#include "client/rooms/stores.h"

#include <charconv>
#include <cstdio>
#include <cmath>

namespace kx::client {

namespace {

// A leading number is enough: "25M" gives 25, while text that does not start with a number gives
// 0.
double toNumber(const std::string& s) {
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() ? v : 0;
}

std::string figure(double v) {
  char buf[64];
  // The fixed two decimals put a point in the text, which stops the zero stripping: "100.00"
  // shrinks to "100." and then to "100", keeping its own zeros.
  std::snprintf(buf, sizeof buf, "%.2f", std::round(v * 100) / 100);
  std::string s = buf;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// Empty parts are dropped, so "12||15|" yields "12" and "15", and an empty text yields nothing.
std::vector<std::string> splitBar(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t bar = text.find('|', start);
    const std::string_view part = text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
    if (!part.empty()) out.emplace_back(part);
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return out;
}

}  // namespace

std::string withoutHttpMarker(std::string password) {
  // Each search starts again from the beginning, so a marker that forms when another is cut out
  // goes too: "[HT[HTTP]TP]" ends up empty.
  for (std::size_t at; (at = password.find(kHttpMarker)) != std::string::npos;) password.erase(at, kHttpMarker.size());
  return password;
}

std::string peakBandwidth(const std::string& planMbps) { return figure(toNumber(planMbps)); }

std::string fixedBandwidth(const std::string& planMbps, const std::string& nightFlow) {
  // A plan of "50" with a night flow of "30" gives 50 * 30 * 0.01, shown as "15"; if either figure
  // is unreadable the result is "0".
  return figure(toNumber(planMbps) * toNumber(nightFlow) * 0.01);
}

std::vector<std::string> ServerRecord::memberIds() const { return splitBar(members); }

// publicAddress stays empty as well, because it depends on the server store; storeRoom fills it
// in.
RoomRecord roomFromJson(const json::Json& o) {
  auto s = [&](const char* key) { return json::str(o, key); };
  RoomRecord r;
  r.natId = s("nat_id");
  r.roomNumber = r.natId + s("uid_rand");
  r.name = s("nat_name");
  r.protocol = s("protocol");
  r.lanIp = s("n_ip");
  r.lanPort = s("n_port");
  r.mode = s("nat_mode");
  r.type = s("nat_type");
  r.serverId = s("nat_server_id");
  r.publicPort = s("nat_port");
  r.bandwidth = s("nat_mbps");
  r.visibility = s("is_open");
  r.password = s("nat_password");
  r.proxyProtocol = s("proxy_protocol");
  r.firewallMode = s("firewall_mode");
  r.days = s("safe_cycle");
  r.encryption = s("safe_encrypt");
  r.accessTime = s("safe_time");
  r.compression = s("safe_compress");
  r.p2pRelay = s("p2p_relay");
  r.status = s("status");
  r.sn = s("sn");
  r.consoleToken = s("nat_console_token");
  r.consoleTokenTime = s("nat_console_token_time");
  return r;
}

std::string RoomStores::roomListText() const {
  std::lock_guard lock(mtx_);
  return roomListText_;
}

void RoomStores::setRoomListText(std::string text) {
  std::lock_guard lock(mtx_);
  roomListText_ = std::move(text);
}

std::optional<RoomRecord> RoomStores::room(std::string_view natId) const {
  std::lock_guard lock(mtx_);
  auto it = rooms_.find(natId);
  if (it == rooms_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> RoomStores::roomIds() const {
  std::lock_guard lock(mtx_);
  std::vector<std::string> out;
  for (const auto& [id, r] : rooms_) out.push_back(id);
  return out;
}

void RoomStores::storeRoom(const RoomRecord& parsed, std::chrono::system_clock::time_point now) {
  // Without an id there is no key to store the room under, so the record is dropped silently.
  if (parsed.natId.empty()) return;
  std::lock_guard lock(mtx_);
  // For a new room this creates an empty record, so the values saved below are empty and the
  // defaults further down apply.
  RoomRecord& r = rooms_[parsed.natId];
  const std::string localStatus = r.localStatus;
  const auto lastOperation = r.lastOperation;
  std::string token = r.consoleToken, tokenTime = r.consoleTokenTime;
  // Replaces the whole record, which is why the local fields and the token had to be copied out
  // first. Any further local field needs the same treatment or each parse would wipe it.
  r = parsed;
  // The token and its expiry are restored as a pair, so an old token is not left with the expiry
  // of another one.
  if (r.consoleToken.empty()) {
    r.consoleToken = std::move(token);
    r.consoleTokenTime = std::move(tokenTime);
  }
  r.localStatus = localStatus.empty() ? "-" : localStatus;
  r.lastOperation = lastOperation ? lastOperation : now;
  // Searches the map directly because server() would lock the mutex a second time. An unknown
  // server leaves just the port, such as ":8080", until the room is stored again after its server.
  auto server = servers_.find(parsed.serverId);
  r.publicAddress = (server == servers_.end() ? std::string() : server->second.address) + ":" + parsed.publicPort;
}

void RoomStores::updateRoom(std::string_view natId, const std::function<void(RoomRecord&)>& change) {
  if (natId.empty()) return;
  std::lock_guard lock(mtx_);
  auto it = rooms_.find(natId);
  if (it == rooms_.end()) {
    it = rooms_.emplace(std::string(natId), RoomRecord{}).first;
    it->second.natId = std::string(natId);
  }
  // Runs with the mutex held, so the callback must be short and must not call any method of the
  // stores, which would lock again.
  change(it->second);
}

std::string RoomStores::localStatus(std::string_view natId) const {
  std::lock_guard lock(mtx_);
  auto it = rooms_.find(natId);
  return it == rooms_.end() ? std::string() : it->second.localStatus;
}

void RoomStores::setLocalStatus(std::string_view natId, std::string status) {
  // An unknown id creates a room, so a status set after removeRoom brings back a record holding
  // little more than its id and that status.
  updateRoom(natId, [&](RoomRecord& r) { r.localStatus = std::move(status); });
}

std::optional<std::chrono::system_clock::time_point> RoomStores::lastOperation(std::string_view natId) const {
  std::lock_guard lock(mtx_);
  auto it = rooms_.find(natId);
  return it == rooms_.end() ? std::nullopt : it->second.lastOperation;
}

void RoomStores::setLastOperation(std::string_view natId, std::chrono::system_clock::time_point when) {
  updateRoom(natId, [&](RoomRecord& r) { r.lastOperation = when; });
}

void RoomStores::removeRoom(std::string_view natId) {
  std::lock_guard lock(mtx_);
  if (auto it = rooms_.find(natId); it != rooms_.end()) rooms_.erase(it);
}

std::vector<json::Json> RoomStores::roomObjectsOfDevice(std::string_view sn) const {
  std::vector<json::Json> out;
  // The lock is held only while the text is copied; splitting and filtering work on that snapshot.
  for (auto& room : json::splitRecords(roomListText())) {
    if (json::str(room, "sn") == sn) out.push_back(std::move(room));
  }
  return out;
}

std::string RoomStores::roomsOfDevice(std::string_view sn) const {
  std::string out;
  for (const auto& room : roomObjectsOfDevice(sn)) {
    // The comma goes before each room except the first, so none trails, and no enclosing brackets
    // are added.
    if (!out.empty()) out += ",";
    out += json::write(room);
  }
  return out;
}

std::optional<ServerRecord> RoomStores::server(std::string_view id) const {
  std::lock_guard lock(mtx_);
  auto it = servers_.find(id);
  if (it == servers_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> RoomStores::serverIds() const {
  std::lock_guard lock(mtx_);
  std::vector<std::string> out;
  for (const auto& [id, s] : servers_) out.push_back(id);
  return out;
}

void RoomStores::storeServer(const ServerRecord& s) {
  if (s.id.empty()) return;
  std::lock_guard lock(mtx_);
  // Nothing of the old record survives, unlike in storeRoom. Public addresses already written into
  // rooms keep the old server address until those rooms are stored again.
  servers_[s.id] = s;
}

std::string RoomStores::serverName(std::string_view id) const {
  // Answered ahead of the lookup, so this id needs no lock and no stored entry can override it.
  if (id == "-1") return std::string(kServerRemoved);
  std::lock_guard lock(mtx_);
  auto it = servers_.find(id);
  if (it == servers_.end()) return std::string(kServerUnknown);
  return it->second.name;
}

std::string RoomStores::bestTcpServer() const {
  std::lock_guard lock(mtx_);
  return bestTcp_;
}

std::string RoomStores::bestUdpServer() const {
  std::lock_guard lock(mtx_);
  return bestUdp_;
}

void RoomStores::setBestServers(std::string tcp, std::string udp) {
  std::lock_guard lock(mtx_);
  bestTcp_ = std::move(tcp);
  bestUdp_ = std::move(udp);
}

std::optional<TemplateRecord> RoomStores::templateById(std::string_view id) const {
  std::lock_guard lock(mtx_);
  auto it = templates_.find(id);
  if (it == templates_.end()) return std::nullopt;
  return it->second;
}

void RoomStores::storeTemplate(const TemplateRecord& t) {
  if (t.id.empty()) return;
  std::lock_guard lock(mtx_);
  // Replaces the template with this id and leaves the others, so entries from an earlier, longer
  // list remain.
  templates_[t.id] = t;
}

TemplateCounters RoomStores::templateCounters() const {
  std::lock_guard lock(mtx_);
  return templateCounters_;
}

void RoomStores::setTemplateCounters(TemplateCounters c) {
  std::lock_guard lock(mtx_);
  templateCounters_ = c;
}

void RoomStores::setDevice(const std::string& sn, const std::string& name) {
  std::lock_guard lock(mtx_);
  // Both directions are written together. After a rename the old name still leads to the code, and
  // when two devices share a name, the one set last owns it.
  deviceNames_[sn] = name;
  deviceCodes_[name] = sn;
}

std::string RoomStores::deviceName(std::string_view sn) const {
  std::lock_guard lock(mtx_);
  auto it = deviceNames_.find(sn);
  return it == deviceNames_.end() ? std::string() : it->second;
}

std::string RoomStores::deviceCode(std::string_view name) const {
  std::lock_guard lock(mtx_);
  auto it = deviceCodes_.find(name);
  return it == deviceCodes_.end() ? std::string() : it->second;
}

void RoomStores::removeDevice(std::string_view sn) {
  std::lock_guard lock(mtx_);
  if (auto it = deviceNames_.find(sn); it != deviceNames_.end()) deviceNames_.erase(it);
}

}  // namespace kx::client
