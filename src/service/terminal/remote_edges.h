#pragma once
// Where the terminal's rooms are relayed: the relay in this process, or an edge process on its
// control link. The terminal speaks to both through EdgeRelay and does not care which it is.
#include "core/relay/mux_link.h"
#include "service/db/store.h"
#include "service/edge/relay_server.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kx::service {

/// A relay's counters of every room it relayed since its epoch began.
struct MeterReading {
  std::string epoch;
  std::map<std::int64_t, RelayCounters> rooms;
};

/// The rooms of some edges. A room given here names only the edges this relay serves.
class EdgeRelay {
public:
  virtual ~EdgeRelay() = default;
  /// Empty when the room is open (or will be once the edge is there), else why not.
  virtual std::string openRoom(const RelayRoom& room, bool restart) = 0;
  virtual void closeRoom(std::int64_t natId) = 0;
  /// The rooms this relay serves or is to serve.
  virtual std::vector<std::int64_t> openRooms() = 0;
  virtual void dropDevice(const std::string& sn) = 0;
  virtual std::vector<std::string> linkedDevices() = 0;
  virtual RelayCounters counters(std::int64_t natId) = 0;
  /// Traffic metering: the last counters of epochs that ended since the last call (an edge process
  /// that started again), then the current ones; none while nothing has been heard.
  virtual std::vector<MeterReading> meterReadings() = 0;
  /// Names the relay for the meter's marks: "local", or "edge-" and the server id.
  virtual std::string meterSource() = 0;
};

class LocalRelay : public EdgeRelay {
public:
  explicit LocalRelay(RelayServer& relay) : relay_(relay) {}
  std::string openRoom(const RelayRoom& room, bool restart) override {
    return restart ? relay_.restartRoom(room) : relay_.openRoom(room);
  }
  void closeRoom(std::int64_t natId) override { relay_.closeRoom(natId); }
  std::vector<std::int64_t> openRooms() override { return relay_.openRooms(); }
  void dropDevice(const std::string& sn) override { relay_.dropDevice(sn); }
  std::vector<std::string> linkedDevices() override { return relay_.linkedDevices(); }
  RelayCounters counters(std::int64_t natId) override { return relay_.counters(natId); }
  std::vector<MeterReading> meterReadings() override { return {{relay_.epoch(), relay_.allCounters()}}; }
  std::string meterSource() override { return "local"; }

private:
  RelayServer& relay_;
};

struct RemoteEdgeOptions {
  std::string host;               ///< the terminal's address, where edges link to
  std::uint16_t port = 0;         ///< 0: no edge processes
  std::chrono::seconds helloLimit{10};
  std::chrono::milliseconds answerLimit{5000};  ///< an open or restart waits this long for the edge
  std::size_t maxLinksPerSource = 8;
  RelayOptions relay;             ///< handed to every edge process
};

/// The edge processes: their control links and, per edge, the rooms it is to serve.
class RemoteEdges {
public:
  explicit RemoteEdges(RemoteEdgeOptions options);
  ~RemoteEdges();
  RemoteEdges(const RemoteEdges&) = delete;
  RemoteEdges& operator=(const RemoteEdges&) = delete;

  /// Error in Chinese when the port cannot be bound.
  bool start(std::string& error);
  void stop();
  std::uint16_t port() const { return port_; }

  /// The edge of server id, proving secret (an edge already known gets the new secret; its link,
  /// made under the old one, is closed). The reference stays valid until the end.
  EdgeRelay& edge(const std::string& serverId, const std::string& secret);
  /// Status rows of every edge known here.
  std::vector<db::EdgeStatus> statuses();

  class Remote;

private:
  void accept();

  RemoteEdgeOptions opt_;
  asio::io_context io_;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::thread thread_;
  std::uint16_t port_ = 0;

  std::mutex mtx_;
  std::map<std::string, std::shared_ptr<Remote>> edges_;
  std::map<std::string, std::size_t> linksPerSource_;
  std::set<std::shared_ptr<relay::MuxLink>> handshaking_;
};

}  // namespace kx::service
