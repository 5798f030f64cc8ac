#pragma once
// The room, server, template and device stores and the room-list text: what the service told
// the client about the account's rooms, the edge servers and the room templates. Every access
// takes the one lock; readers get copies and absent items read as empty.
#include "core/json/json.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kx::client {

inline constexpr std::string_view kRoomListPending = "待获取";
inline constexpr std::string_view kServerRemoved = "节点已下架";
inline constexpr std::string_view kServerUnknown = "服务器异常";

using WallClock = std::function<std::chrono::system_clock::time_point()>;
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

/// The password prefix of a room that asks browsers for the password.
inline constexpr std::string_view kHttpMarker = "[HTTP]";
/// The room password as the user typed it: every "[HTTP]" removed.
std::string withoutHttpMarker(std::string password);
/// Bandwidth figures in Mbps without trailing zeros ("25", "12.5"): the plan's peak, and the fixed
/// bandwidth of mode 2 (peak × the server's night_flow percentage).
std::string peakBandwidth(const std::string& planMbps);
std::string fixedBandwidth(const std::string& planMbps, const std::string& nightFlow);

/// Mapping record: one room as the last parse and the local actions left it.
struct RoomRecord {
  std::string natId;
  std::string roomNumber;  ///< nat_id immediately followed by uid_rand
  std::string name, protocol, lanIp, lanPort;
  std::string mode;        ///< nat_mode "1" / "2"
  std::string type;        ///< nat_type "1" / "2"
  std::string serverId, publicPort, bandwidth, visibility, password, proxyProtocol, firewallMode, days,
      encryption, accessTime, compression;
  std::string p2pRelay;    ///< p2p_relay: "1" the edge may not carry P2P visits; "2" or empty it may
  std::string status;      ///< the service's state; "正常" = enabled
  std::string sn;
  std::string publicAddress;  ///< server_ip of its server + ":" + public port
  /// The console token of the edge's console and its expiry (local "yyyy-MM-dd hh:mm:ss").
  std::string consoleToken, consoleTokenTime;
  // Local fields a parse never overwrites.
  std::string localStatus;
  std::optional<std::chrono::system_clock::time_point> lastOperation;
  bool operator==(const RoomRecord&) const = default;
};

/// An edge server or a cluster.
struct ServerRecord {
  std::string id{}, name{}, portRange{}, freeDomain{}, nightFlow{}, dayFlow{}, address{}, port{};
  std::string members{};    ///< multi_id: "|"-separated member ids; empty for a single server
  std::string protocols{};  ///< protocol, e.g. "TCP,UDP,HTTP,HTTPS"
  std::vector<std::string> memberIds() const;
  bool operator==(const ServerRecord&) const = default;
};

struct TemplateRecord {
  std::string id, name, imageUrl, protocol, lanIp, lanPort, publicPort;
  bool operator==(const TemplateRecord&) const = default;
};

/// Current template page, page count and template count.
struct TemplateCounters {
  int page = 1, pages = 0, count = 0;
  bool operator==(const TemplateCounters&) const = default;
};

/// The room fields of one record of a get_nat_info text (local fields left empty).
RoomRecord roomFromJson(const json::Json& room);

class RoomStores {
public:
  // Room-list text: "待获取" from login to the first reply, cleared at logout.
  std::string roomListText() const;
  void setRoomListText(std::string text);

  // Rooms.
  std::optional<RoomRecord> room(std::string_view natId) const;
  std::vector<std::string> roomIds() const;
  /// Overwrites the service's fields of a parsed room (a list without a console token keeps the
  /// one applied for earlier); local status becomes "-" and the last
  /// operation time `now` only when empty; the public address is recomputed from the server store.
  void storeRoom(const RoomRecord& parsed, std::chrono::system_clock::time_point now);
  /// Changes one room under the lock (creating it when absent).
  void updateRoom(std::string_view natId, const std::function<void(RoomRecord&)>& change);
  std::string localStatus(std::string_view natId) const;
  void setLocalStatus(std::string_view natId, std::string status);
  std::optional<std::chrono::system_clock::time_point> lastOperation(std::string_view natId) const;
  void setLastOperation(std::string_view natId, std::chrono::system_clock::time_point when);
  /// Drops every field of a room (after a successful remove_nat).
  void removeRoom(std::string_view natId);
  /// 其他程序集.映射数据取指定设备码: the room objects of the room-list text whose sn equals the
  /// code, in list order, joined by ","; empty when none.
  std::string roomsOfDevice(std::string_view sn) const;
  /// The same rooms as records of the room-list text.
  std::vector<json::Json> roomObjectsOfDevice(std::string_view sn) const;

  // Servers.
  std::optional<ServerRecord> server(std::string_view id) const;
  /// Every stored server id, in id order.
  std::vector<std::string> serverIds() const;
  void storeServer(const ServerRecord& s);
  /// The name a room card shows: "节点已下架" for "-1", "服务器异常" for an id not stored.
  std::string serverName(std::string_view id) const;
  std::string bestTcpServer() const;
  std::string bestUdpServer() const;
  void setBestServers(std::string tcp, std::string udp);

  // Templates.
  std::optional<TemplateRecord> templateById(std::string_view id) const;
  void storeTemplate(const TemplateRecord& t);
  TemplateCounters templateCounters() const;
  void setTemplateCounters(TemplateCounters c);

  // Devices: name by code and code by name.
  void setDevice(const std::string& sn, const std::string& name);
  std::string deviceName(std::string_view sn) const;
  std::string deviceCode(std::string_view name) const;
  /// Drops the code's entry (a successful remove_sn); the name direction keeps old names.
  void removeDevice(std::string_view sn);

private:
  mutable std::mutex mtx_;
  std::string roomListText_;
  std::map<std::string, RoomRecord, std::less<>> rooms_;
  std::map<std::string, ServerRecord, std::less<>> servers_;
  std::string bestTcp_, bestUdp_;
  std::map<std::string, TemplateRecord, std::less<>> templates_;
  TemplateCounters templateCounters_;
  std::map<std::string, std::string, std::less<>> deviceNames_, deviceCodes_;
};

}  // namespace kx::client
