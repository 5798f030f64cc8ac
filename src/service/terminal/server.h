#pragma once
// The terminal server (TCP 2333): pack framing, the hello, the sealed and signed requests, the
// heartbeat, idle links, the pushes an admin asks for, and the tunnel links of hosting devices.
// It also serves the template pictures over HTTP.
#include "core/crypto/crypto.h"
#include "core/json/json.h"
#include "core/net/io_pool.h"
#include "core/net/tcp_server.h"
#include "service/config.h"
#include "service/db/store.h"
#include "service/edge/edge_server.h"
#include "service/edge/relay_server.h"
#include "service/edge/visits.h"
#include "service/terminal/accounts.h"
#include "service/terminal/devices.h"
#include "service/terminal/fire_lists.h"
#include "service/terminal/identity.h"
#include "service/terminal/mailer.h"
#include "service/terminal/messages.h"
#include "service/terminal/meter.h"
#include "service/terminal/p2p.h"
#include "service/terminal/payment.h"
#include "service/terminal/pictures.h"
#include "service/terminal/remote_edges.h"
#include "service/terminal/records.h"
#include "service/terminal/rooms.h"
#include "service/terminal/shop.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kx::service {

class TerminalServer {
public:
  explicit TerminalServer(ServiceConfig config);
  ~TerminalServer();
  TerminalServer(const TerminalServer&) = delete;
  TerminalServer& operator=(const TerminalServer&) = delete;

  /// Listens on config.host:config.port and config.host:config.httpPort (port 0 = any); error in
  /// Chinese.
  bool start(std::string& error);
  void stop();
  std::uint16_t port() const { return server_.port(); }
  std::uint16_t httpPort() const { return pictures_.port(); }
  std::size_t connectionCount() const { return server_.connectionCount(); }
  /// Whether the P2P rendezvous runs on this address.
  bool edgeServes(const std::string& address) const { return edge_ && edge_->serves(address); }
  std::vector<std::string> edgeAddressesServed() const { return edge_ ? edge_->addresses() : std::vector<std::string>{}; }
  std::uint16_t edgePort() const { return config_.edgePort; }
  /// The public relay, when this service runs one.
  RelayServer* relay() { return relay_.get(); }
  /// The edge processes' links; their port is edgeLinkPort (0 = chosen by the system).
  RemoteEdges* remoteEdges() { return remoteEdges_.get(); }
  /// A room's counters over all its edges, as far as the edges have reported them.
  RelayCounters relayCounters(std::int64_t natId);
  /// Devices with a tunnel link to the edge of this server.
  std::vector<std::string> relayLinkedDevices(const std::string& serverId);

private:
  struct Link {
    net::ConnId id = 0;
    std::string ip;
    std::int64_t openedMs = 0;
    std::atomic<std::int64_t> lastSeenMs{0};
    std::atomic<int> queued{0};
    // Owned by the worker thread:
    bool introduced = false;
    bool refused = false;
    std::string keyNumber, linkKey, version, osName;
    // Set when the hello's strong key was taken: linkKey is then that key and our frames count
    // their IVs.
    std::unique_ptr<crypto::NonceSequence> ivs;
    // What the replay memory files this link's seals under: the key number on a classic link,
    // the strong key's digest otherwise.
    std::string sealScope;
    int garbage = 0;
    std::optional<std::int64_t> accountId;
    std::string onlineToken;
    std::string deviceSn;  // device code of the client's login
    std::string tunnelChallenge;  // drawn by tunnel_challenge, spent by the next tunnel_auth
    // The device this link is the tunnel link of, 0 for a client link. Read by onClose.
    std::atomic<std::int64_t> tunnelDevice{0};
  };
  struct ClosedTunnel {
    std::int64_t deviceId;
    std::string time;
  };
  struct Task {
    // The link itself, not its ID: a request that arrived whole is handled even when the peer
    // closed right after it (a logout before the client exits).
    std::shared_ptr<Link> link;
    std::string body;
  };

  void onConnect(net::ConnId id);
  void onReceive(net::ConnId id, std::string_view body);
  void onClose(net::ConnId id);

  void work(std::stop_token stop);
  void handleFrame(Link& link, const std::string& body);
  void handleHello(Link& link, const Json& hello);
  void handleRequest(Link& link, Json request, const std::string& sealId);
  void refuse(Link& link, const std::string& msg);
  void badFrame(Link& link);
  void sendSealed(Link& link, const Json& message);
  /// Notes a strong key a hello offers; false when one with its digest was offered before.
  bool rememberStrongKey(const std::string& key);
  void pushLogout(std::int64_t accountId, const std::string& text);
  Json tunnelAuth(Link& link, const Json& request);
  /// Forgets the tunnel link of a device (noting when it went) and returns it.
  std::shared_ptr<Link> releaseTunnel(std::int64_t deviceId);
  bool tunnelOnline(std::int64_t deviceId);
  /// Stores the last status time of the tunnel links that closed since the last call.
  void flushTunnelTimes();
  void dropDevice(const DeviceDrop& drop);
  /// Sends a message to a live client link.
  void pushToLink(net::ConnId id, const Json& message);
  /// Sends a message to the tunnel link of a device, when it has one.
  void pushToTunnel(std::int64_t deviceId, const Json& message);
  /// The edge addresses of this service: the single servers of the servers table.
  std::vector<std::string> edgeAddresses();
  void housekeeping();
  void runCommand(const db::Command& command);
  /// The room as the relay serves it here, or nullopt when it is not relayed here now (stopped,
  /// P2P, its device logged out, its server elsewhere).
  std::optional<RelayRoom> relayRoomOf(const db::Room& room, bool running);
  /// Brings the relay in line with the account's rooms and tells its devices' q7tunnel.
  void syncRelay(std::int64_t accountId);
  /// Gives an open room the policy of its stored settings and lists; its connections go on.
  void refreshPolicy(std::int64_t accountId, std::int64_t natId);
  /// tunnel_rooms to the device's tunnel link: the rooms the relay serves for it.
  void pushTunnelRooms(const db::Device& device);
  /// Every relay that serves an edge: the one in this process, the edge processes.
  std::vector<EdgeRelay*> relays();
  /// Opens the room on each relay with the edges it serves (closed on the others); the first
  /// refusal closes it everywhere and is the answer.
  std::string openOnEdges(const RelayRoom& room, bool restart);
  void closeOnEdges(std::int64_t natId);
  std::vector<std::int64_t> openRoomsOnEdges();
  /// Edge processes added or given new secrets by the admin since the start.
  void reloadRemoteEdges();
  /// apply_console_token: the room's console token for its owner.
  Json applyConsoleToken(std::int64_t accountId, const Json& request);
  /// Stores what owners blacklisted from their rooms' consoles since the last call.
  void takeConsoleBlacks();
  /// Reads every relay's counters into the store; rooms of accounts whose traffic ran out stop,
  /// and start again once there is traffic (a new day, a top-up).
  void meterTraffic();
  void readMeters();
  void checkTraffic(std::int64_t accountId);

  std::shared_ptr<Link> find(net::ConnId id);

  ServiceConfig config_;
  std::string heartbeat_;  // the heartbeat body: compared, never decoded
  net::IoPool pool_;
  net::TcpPackServer server_;
  std::unique_ptr<db::Store> store_;
  std::unique_ptr<Mailer> mailer_;
  std::unique_ptr<AccountService> accounts_;
  std::unique_ptr<RoomService> rooms_;
  std::unique_ptr<DeviceService> devices_;
  std::unique_ptr<FireListService> fireLists_;
  std::unique_ptr<SimulatedPayment> payment_;
  std::unique_ptr<ShopService> shop_;
  std::unique_ptr<RecordService> records_;
  std::unique_ptr<MessageService> messages_;
  std::unique_ptr<IdentityService> identity_;
  PictureServer pictures_;
  std::string releaseBase_;  // where stored builds are served: "http://host:port"

  mutable std::mutex linksMtx_;
  std::unordered_map<net::ConnId, std::shared_ptr<Link>> links_;
  std::unordered_map<std::int64_t, std::shared_ptr<Link>> tunnels_;  // device id -> its tunnel link
  std::vector<ClosedTunnel> closedTunnels_;
  std::vector<net::ConnId> closedLinks_;  // for the worker: the visits they made end

  VisitTable visits_;
  std::unique_ptr<EdgeServer> edge_;
  std::unique_ptr<P2pService> p2p_;
  std::unique_ptr<RelayServer> relay_;
  std::unique_ptr<LocalRelay> localRelay_;
  std::unique_ptr<RemoteEdges> remoteEdges_;
  struct EdgeOfServer {
    RelayEdge edge;
    EdgeRelay* relay;
  };
  std::vector<EdgeOfServer> relayEdges_;
  std::int64_t lastEdgeStatusMs_ = 0;
  std::map<std::int64_t, std::int64_t> relayOwners_;  // open room -> its account (worker thread)
  struct ConsoleToken {
    std::int64_t accountId = 0;  // a room number deleted and drawn again is another room
    std::string token;
    std::int64_t expiry = 0;  // Unix seconds
  };
  std::map<std::int64_t, ConsoleToken> consoleTokens_;  // room -> its console token (worker thread)
  std::mutex consoleMtx_;
  std::vector<std::pair<std::int64_t, std::string>> consoleBlacks_;  // from the edges' consoles
  std::unique_ptr<TrafficMeter> meter_;
  std::set<std::int64_t> outOfTraffic_;  // accounts whose charged rooms are held (worker thread)
  std::int64_t lastMeterMs_ = 0;
  std::string lastPlanCheck_;  ///< local time of the last look for plans that ran out

  std::mutex queueMtx_;
  std::condition_variable_any queueCv_;
  std::deque<Task> queue_;
  std::size_t queuedBytes_ = 0;

  std::unordered_map<std::string, std::int64_t> seenSeals_;  // seal scope + IV and tag -> timestamp ms
  // Digests of the strong keys hellos have offered, oldest first: a hello played again must not
  // get our replies under a key and IVs already used.
  std::unordered_set<std::uint64_t> seenStrongKeys_;
  std::deque<std::uint64_t> strongKeyOrder_;
  std::int64_t lastHousekeepingMs_ = 0;
  std::jthread worker_;
};

}  // namespace kx::service
