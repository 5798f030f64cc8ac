#pragma once
// The public relay of an edge: tunnel links from q7tunnel on the tunnel port, and for every running
// room served here its public side (a TCP listener or UDP socket on the room's port, or a name on
// the shared HTTP and HTTPS ports). Each outside connection or UDP flow becomes one stream on the
// hosting device's link to this edge.
//
// Threads: one thread of its own runs all sockets and owns all state; the public functions hand
// their work to it and wait, so they may be called from any other thread.
#include <cstddef>

#include "core/relay/handshake.h"
#include "service/edge/rate_limit.h"
#include "service/edge/room_policy.h"

#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kx::service {

/// What the relay needs of a running room. An edge process gets it through relayRoomToJson and
/// relayRoomFromJson (edge_control.h): a new member goes there too.
struct RelayRoom {
  std::int64_t natId = 0;
  std::string sn;        ///< the hosting device
  std::string protocol;  ///< TCP, UDP, HTTP or HTTPS
  std::string target;    ///< the public port, or the domain of an HTTP/HTTPS room (lower case)
  std::uint8_t proxyVersion = 0;
  bool encrypt = false, compress = false;
  /// The edges of the room's server that run here: server id and address.
  std::vector<std::pair<std::string, std::string>> edges;
  std::string secret;  ///< the device's tunnel secret, from which its link keys come
  /// Given instead of the secret to an edge process: the device's link key for that edge alone.
  std::optional<relay::Key> linkKey;
  RoomPolicy policy;   ///< who gets in; a change takes effect without ending live connections
  /// The room's console token and its end (Unix seconds); empty: no console. Changed in place.
  std::string consoleToken;
  std::int64_t consoleExpiry = 0;
  RoomRate rate;       ///< its bandwidth; a change takes effect at once, connections go on
  bool operator==(const RelayRoom&) const = default;
};

/// An edge address this service relays on.
struct RelayEdge {
  std::string serverId;
  std::string address;
};

struct RelayCounters {
  std::uint64_t connections = 0;  ///< outside connections and UDP flows admitted
  std::uint64_t bytesIn = 0;      ///< from outside users towards the room
  std::uint64_t bytesOut = 0;     ///< from the room to outside users
  std::uint64_t refused = 0;      ///< outside connections and UDP flows the room's policy kept out
  std::uint64_t consoleCharged = 0;  ///< bytes of console logs charged to the room's owner
};

struct RelayOptions {
  std::uint16_t tunnelPort = 1125;  ///< 0: no relay at all
  std::uint16_t httpPort = 80;      ///< 0: no shared HTTP listener
  std::uint16_t httpsPort = 443;    ///< 0: no shared HTTPS listener
  std::chrono::seconds udpIdle{60};
  std::chrono::seconds helloLimit{10};  ///< tunnel handshake, and an HTTP/HTTPS head to route by
  std::size_t maxLinksPerSource = 16;   ///< tunnel connections (also unauthenticated) per IP
  std::size_t maxPendingPerSource = 64;  ///< HTTP/HTTPS connections not routed yet, per IP
  std::size_t maxUdpFlowsPerRoom = 1024;
  std::size_t maxHeadBytes = 16 * 1024;  ///< a request head or ClientHello longer than this is refused
  std::shared_ptr<const RegionDb> regions;  ///< for region entries of the lists; none: they match nobody
  std::uint16_t consolePort = 0;  ///< the room console on every edge address; 0: none
  /// An address the room's owner put on the black list from the console (called on the relay's
  /// thread); the edge refuses it from then on, whoever stores it.
  std::function<void(std::int64_t natId, const std::string& address)> onConsoleBlack;
};

class RelayServer {
public:
  explicit RelayServer(RelayOptions options);
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  /// Listens for tunnel links (and on the shared HTTP/HTTPS ports) on every edge address that can
  /// be bound here; the others are skipped with the reason on stderr.
  void start(const std::vector<RelayEdge>& edges);
  void stop();

  /// Opens the room's public side, or re-opens it when its settings changed (its connections end
  /// then); nothing happens when it is open as it is, and a new policy alone is taken in place. Empty when it is open, else why not (Chinese,
  /// naming the port), and the room is closed.
  std::string openRoom(const RelayRoom& room);
  /// Closes the room's public side and ends its live connections.
  void closeRoom(std::int64_t natId);
  /// Closes the room and opens it again.
  std::string restartRoom(const RelayRoom& room);
  /// The rooms open now.
  std::vector<std::int64_t> openRooms();
  /// Ends the device's tunnel links to this edge (kicked or removed devices).
  void dropDevice(const std::string& sn);
  /// Device codes with a live tunnel link here.
  std::vector<std::string> linkedDevices();
  RelayCounters counters(std::int64_t natId);
  /// Bytes the room moved by another way through this edge (a P2P visit it carried).
  void addTraffic(std::int64_t natId, std::uint64_t in, std::uint64_t out);
  /// The buckets of a room relayed here now, for other ways its bytes go through this edge (a
  /// P2P visit it carries): they share the room's cap. Retired when the room closes or opens
  /// anew; null when the room is not relayed here.
  std::shared_ptr<RoomMeter> meterOf(std::int64_t natId);
  /// Every room's counters since this relay started, closed rooms too (until it stops).
  std::map<std::int64_t, RelayCounters> allCounters();
  /// Drawn when the relay starts: counters read under another epoch started again from zero.
  const std::string& epoch() const { return epoch_; }

  /// The clock of access days and hours (the service's local time unless a test sets another).
  void setLocalClock(std::function<LocalTime()> clock);

  struct Impl;

private:
  template <class F>
  auto run(F&& f) -> decltype(f());

  RelayOptions options_;
  std::string epoch_;
  asio::io_context io_;
  std::shared_ptr<Impl> impl_;
  std::thread thread_;
};

}  // namespace kx::service
