#pragma once
// The service's storage: accounts, devices, login sessions, plans, rooms, edge servers, room templates,
// the mail outbox with its codes, releases and the admin command table.
#include "service/db/sqlite.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kx::service::db {

inline constexpr char kDatabaseFileName[] = "kavrix.db";
/// A plan expiry that never comes.
inline constexpr char kNoExpiry[] = "0000-00-00 00:00:00";

struct Plan {
  std::int64_t id = 0;
  std::string name;
  int natNum = 0, portSave = 0, conNum = 0, snNum = 0, mbps = 0, dayFlowGb = 0;
  bool p2p = false, multiLink = false, console = false;
};

struct Account {
  std::int64_t id = 0;
  std::string name, email;
  bool emailVerified = true;
  std::string passwordRecord;
  std::int64_t planId = 0;
  std::string planExpires;  ///< "0000-00-00 00:00:00" = no expiry
  std::string foreverFlow, idcard, realName;
  int authNum = 0;
  std::string regTime, regIp, regLocation;
};

struct Device {
  std::int64_t id = 0;
  std::string sn, name;
  std::int64_t accountId = 0;
  std::string created;
  std::string lastLogin;   ///< empty until the first login on the device
  std::string statusTime;  ///< when its tunnel link last closed; empty when it never had one
  /// What q7tunnel proves with (64 hex characters); never shown, only handed over at login.
  std::string tunnelSecret;
};

/// A hosted room: the Mapping record. Every field except the ids is stored and sent as text.
struct Room {
  std::int64_t natId = 0, accountId = 0;
  std::string uidRand, natName, protocol, nIp, nPort, natMode, natType, natServerId, natPort, natMbps, isOpen,
      natPassword, proxyProtocol, firewallMode, safeCycle, safeEncrypt, safeTime, safeCompress, status, sn;
  /// Whether the edge may carry a P2P visit the peers cannot make directly: "1" no; "2" or empty
  /// (rooms from before the setting) yes.
  std::string p2pRelay;
};

/// Member name and field of every text field of a room, in the order of the room object (after
/// `nat_id`). The rooms table names its columns the same.
inline constexpr std::pair<const char*, std::string Room::*> kRoomFields[] = {
    {"uid_rand", &Room::uidRand},         {"nat_name", &Room::natName},
    {"protocol", &Room::protocol},        {"n_ip", &Room::nIp},
    {"n_port", &Room::nPort},             {"nat_mode", &Room::natMode},
    {"nat_type", &Room::natType},         {"nat_server_id", &Room::natServerId},
    {"nat_port", &Room::natPort},         {"nat_mbps", &Room::natMbps},
    {"is_open", &Room::isOpen},           {"nat_password", &Room::natPassword},
    {"proxy_protocol", &Room::proxyProtocol}, {"firewall_mode", &Room::firewallMode},
    {"safe_cycle", &Room::safeCycle},     {"safe_encrypt", &Room::safeEncrypt},
    {"safe_time", &Room::safeTime},       {"safe_compress", &Room::safeCompress},
    {"status", &Room::status},            {"sn", &Room::sn},
    {"p2p_relay", &Room::p2pRelay},
};

/// An entry of a room's black or white list.
struct FireEntry {
  std::int64_t lid = 0;
  std::string remark, info, time;
};

/// An edge server, or a cluster of them when multiId lists member ids ("a|b").
struct Server {
  std::int64_t id = 0;
  std::string name, ip;
  int port = 0;
  std::string protocol, multiId, status, heartbeatStatus, needGroup;
  int mbps = 0;
  std::string portRange, freedomain, nightFlow, dayFlow;
  /// Set when an edge process of its own serves this server: what its control link proves
  /// (64 hex characters). Empty: the service serves it in-process.
  std::string edgeSecret;
};

/// What the terminal last heard from an edge process.
struct EdgeStatus {
  std::int64_t serverId = 0;
  bool online = false;
  std::string since;  ///< when it linked or left
  std::int64_t devices = 0, rooms = 0, connections = 0, bytesIn = 0, bytesOut = 0;
  std::int64_t updatedMs = 0;  ///< when the running service wrote this row
};

/// One hour of a room's relayed traffic ("yyyy-MM-dd HH" in the service's time zone).
struct TrafficHour {
  std::int64_t natId = 0;
  std::string hour;
  std::int64_t bytesIn = 0, bytesOut = 0;
  std::int64_t charged = 0;  ///< of both, what counts against the account's allowance
};

/// Where the meter stopped reading one relay's counters of a room.
struct MeterMark {
  std::string epoch;
  std::int64_t bytesIn = 0, bytesOut = 0;
  std::int64_t consoleBytes = 0;  ///< console logs charged to the owner
};

struct Template {
  std::int64_t id = 0;
  std::string name, imgUrl, protocol, nIp, nPort, natPort;
};

struct Session {
  std::string token, onlineTime;
};

/// How long a login lasts: idle (moved on by use) and absolute (from the login).
struct SessionLimits {
  std::int64_t idleMs = 24LL * 3600 * 1000;
  std::int64_t lifetimeMs = 30LL * 24 * 3600 * 1000;
};

struct OutboxEntry {
  std::int64_t id = 0;
  std::string address, purpose, code, created;
  bool used = false, mailed = false;
};

struct Command {
  std::int64_t id = 0;
  std::string kind, arg;
};

struct Release {
  std::string version, url, md5;
  bool force = false;
  /// Builds stored by `release add`: url is then a path under the service's HTTP port. The
  /// SHA-256 and the tunnel program's build go only to clients that announced themselves.
  std::string sha256, tunnelUrl, tunnelMd5, tunnelSha256;
};

struct CrashReport {
  std::int64_t id = 0;
  std::string account, deviceSn, md5, created;
  std::int64_t size = 0;
};

struct EdgeServer {
  std::string name, host, region;
};

/// Outcome of asking for a new e-mail code.
enum class CodeIssue { Issued, TooSoon, TooMany };

class Store {
public:
  explicit Store(const std::filesystem::path& file, bool create = false);

  /// Creates or upgrades the schema and adds the seed rows once: plans and room templates; the
  /// edges when the database has no server yet; one cluster of every single server when there
  /// are two or more and no cluster was seeded before. Safe to run at every start.
  void initialize(const std::vector<EdgeServer>& edges);

  // Accounts
  // Accounts are read with the plan in force now: a plan past its expiry reads as the default
  // (trial) plan without expiry; the stored plan stays, so buying it again starts from today.
  std::optional<Account> accountByLogin(const std::string& nameOrEmail);  ///< name or bound e-mail
  std::optional<Account> accountByName(const std::string& name);
  std::optional<Account> accountById(std::int64_t id);
  bool nameTaken(const std::string& name);
  bool emailTaken(const std::string& email);
  /// New account on the default (trial) plan; returns its id.
  std::int64_t createAccount(const std::string& name, const std::string& email, const std::string& passwordRecord,
                             const std::string& ip, const std::string& location);
  void setPassword(std::int64_t accountId, const std::string& passwordRecord);
  void setEmail(std::int64_t accountId, const std::string& email);
  void setEmailVerified(std::int64_t accountId, bool verified);
  Plan plan(std::int64_t planId);
  std::optional<Plan> planByName(const std::string& name);
  /// The default (trial) plan, the starting point of a new one.
  Plan defaultPlan();
  /// Stores the plan under its name: inserted when new, its limits changed otherwise; its id.
  std::int64_t savePlan(const Plan& plan);
  /// Accounts whose plan expiry lies in (after, upTo], both local "yyyy-MM-dd hh:mm:ss".
  std::vector<std::int64_t> plansEndedBetween(const std::string& after, const std::string& upTo);
  /// Moves the account to the plan; expires "0000-00-00 00:00:00" = never.
  void setAccountPlan(std::int64_t accountId, std::int64_t planId, const std::string& expires);

  // Devices
  std::vector<Device> devices(std::int64_t accountId);
  std::optional<Device> device(std::int64_t accountId, const std::string& sn);
  Device createDevice(std::int64_t accountId, const std::string& name);
  /// The device of any account with this code.
  std::optional<Device> deviceBySn(const std::string& sn);
  std::optional<Device> deviceById(std::int64_t deviceId);
  void renameDevice(std::int64_t deviceId, const std::string& name);
  /// Deletes the device with its sessions (its rooms must have moved before).
  void deleteDevice(std::int64_t deviceId);
  void setDeviceStatusTime(std::int64_t deviceId, const std::string& time);
  void closeDeviceSessions(std::int64_t deviceId);
  /// Whether someone is logged in on the device.
  /// The device's tunnel secret, drawn now if it has none yet.
  std::string tunnelSecret(std::int64_t deviceId);

  // Rooms
  std::vector<Room> rooms(std::int64_t accountId);
  std::optional<Room> room(std::int64_t accountId, std::int64_t natId);
  /// A room of any account (a visitor names it by its room number).
  std::optional<Room> roomById(std::int64_t natId);
  /// Every room of every account with this protocol (for port and domain conflicts).
  std::vector<Room> roomsWithProtocol(const std::string& protocol);
  int roomCount(std::int64_t accountId);
  /// Inserts with a fresh nat_id (written back into room).
  void insertRoom(Room& room);
  void updateRoom(const Room& room);
  bool deleteRoom(std::int64_t accountId, std::int64_t natId);
  bool setRoomStatus(std::int64_t accountId, std::int64_t natId, const std::string& status);
  void setDeviceRoomsStatus(std::int64_t accountId, const std::string& sn, const std::string& status);
  void moveRooms(std::int64_t accountId, const std::string& fromSn, const std::string& toSn);

  // Black and white lists of a room (mode "black" or "white"); they go with the room.
  std::vector<FireEntry> fireList(std::int64_t natId, const std::string& mode);
  int fireCount(std::int64_t natId, const std::string& mode);
  /// Adds the entry (lid 0; its lid and time are written back) or changes the one with its lid;
  /// false when that lid is not on this list.
  bool saveFireEntry(std::int64_t natId, const std::string& mode, FireEntry& entry);
  bool removeFireEntry(std::int64_t natId, const std::string& mode, std::int64_t lid);

  // Edge servers and templates
  std::vector<Server> servers();
  std::optional<Server> server(std::int64_t id);
  /// A new server row (a cluster when multiId lists members); its id.
  std::int64_t addServer(const std::string& name, const std::string& ip, const std::string& multiId = {});
  /// Hands the server to an edge process proving `secret`; empty gives it back to the service.
  void setEdgeSecret(std::int64_t serverId, const std::string& secret);
  void saveEdgeStatus(const EdgeStatus& status);
  std::vector<EdgeStatus> edgeStatuses();

  // Traffic
  void addTraffic(std::int64_t accountId, std::int64_t natId, const std::string& hour, std::int64_t bytesIn,
                  std::int64_t bytesOut, std::int64_t charged);
  std::vector<TrafficHour> trafficHours(std::int64_t accountId, const std::string& fromHour);
  std::int64_t chargedSince(std::int64_t accountId, const std::string& fromHour);
  std::map<std::int64_t, MeterMark> meterMarks(const std::string& source);
  void setMeterMark(const std::string& source, std::int64_t natId, const MeterMark& mark);
  /// Drops the source's marks of every epoch but `epoch`.
  void pruneMeterMarks(const std::string& source, const std::string& epoch);
  /// The traffic package's balance in bytes.
  std::int64_t packageBytes(std::int64_t accountId);
  /// Never below zero.
  void addPackageBytes(std::int64_t accountId, std::int64_t delta);
  std::vector<Template> templates();

  // Sessions: one per account and device; a new login on the device replaces the old one.
  void setSessionLimits(SessionLimits limits) { sessionLimits_ = limits; }
  /// The clock of session ages (milliseconds); the local epoch clock unless a test sets another.
  void setSessionClock(std::function<std::int64_t()> clock) { sessionClock_ = std::move(clock); }
  Session openSession(std::int64_t accountId, std::int64_t deviceId);
  /// The account id when name, token, time and device code name one live session. Without
  /// checkTime the time is not compared (a request whose own member took its place). A session
  /// past either limit is deleted and refused; a live one has its idle time moved on.
  std::optional<std::int64_t> checkSession(const std::string& name, const std::string& token,
                                           const std::string& onlineTime, const std::string& sn,
                                           bool checkTime = true);
  void closeSession(std::int64_t accountId, const std::string& token);
  void closeSessions(std::int64_t accountId);

  // Outbox and codes. Codes live 10 minutes and allow 5 wrong tries.
  CodeIssue issueCode(const std::string& address, const std::string& purpose, std::optional<std::int64_t> accountId,
                      const std::string& ip, std::string& code, std::int64_t& outboxId);
  /// True (and the code is spent) when it matches the newest live code for address and purpose.
  bool consumeCode(const std::string& address, const std::string& purpose, const std::string& code);
  std::vector<OutboxEntry> outbox(int limit = 50);
  void markMailed(std::int64_t outboxId);

  // Admin commands, polled by the running service.
  void addCommand(const std::string& kind, const std::string& arg);
  std::vector<Command> takeCommands();

  void addRelease(const Release& release);
  std::optional<Release> latestRelease();

  void saveCrashReport(std::int64_t accountId, const std::string& deviceSn, const std::string& md5,
                       const std::string& data);
  /// Newest first.
  std::vector<CrashReport> crashReports(int limit = 100);
  /// The stored bytes of one report; nothing when there is none.
  std::optional<std::string> crashReportData(std::int64_t id);

  Database& database() { return db_; }

private:
  std::int64_t sessionNow() const;
  std::optional<Account> currentPlan(std::optional<Account> a);

  Database db_;
  SessionLimits sessionLimits_;
  std::function<std::int64_t()> sessionClock_;
};

/// "yyyy-MM-dd hh:mm:ss" of the local clock.
std::string nowText();

}  // namespace kx::service::db
