#pragma once
// The control link between the terminal server and an edge that runs as its own process: the
// edge connects (a MuxLink connector naming itself "edge-<server id>", keyed from the server's
// edge secret) and the terminal tells it its rooms; the edge reports its links and counters back.
#include "core/json/json.h"
#include "core/relay/backoff.h"
#include "core/relay/handshake.h"
#include "core/relay/mux_link.h"
#include "service/edge/relay_server.h"

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <map>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kx::service {

/// A room as the control link carries it. A new member of RelayRoom is added here, both ways.
json::Json relayRoomToJson(const RelayRoom& room);
/// Nullopt when a member is missing or out of bounds.
std::optional<RelayRoom> relayRoomFromJson(const json::Json& message);

/// What an edge reports: devices with a live tunnel link there, and the counters of each room it
/// relayed since it started (monotonic; a new epoch means the edge started again from zero).
struct EdgeReport {
  std::string epoch;
  std::vector<std::string> devices;
  std::map<std::int64_t, RelayCounters> rooms;
};
/// The report as `report` messages, each well inside one Control frame.
std::vector<json::Json> edgeReportPieces(const EdgeReport& report);
/// Adds what one piece names to into (entries that do not read are skipped, and nothing beyond
/// maxEntries devices or rooms is taken); true when the piece starts a report (first "1").
bool readEdgeReportPiece(const json::Json& piece, EdgeReport& into, std::size_t maxEntries);

/// The name an edge process gives in its Hello.
std::string edgeControlName(std::string_view serverId);
/// The server id in such a name; empty when it is not one.
std::string edgeControlServerId(std::string_view name);
/// The pre-shared key of the control link: HMAC-SHA256 under the edge secret's text of
/// "kavrix edge control 1" NUL server id.
relay::Key edgeControlKey(std::string_view secret, std::string_view serverId);

/// What an edge process needs to find and prove itself to its terminal server.
struct EdgeAgentSettings {
  std::string terminalHost;
  std::uint16_t terminalPort = 0;
  std::string serverId;
  std::string address;  ///< the public address this edge listens on
  std::string secret;
  std::chrono::milliseconds reportEvery{5000};
  relay::Backoff::Settings backoff{};
};

/// Reads an edge file (written by `admin edge add`); nullopt with error in Chinese.
std::optional<EdgeAgentSettings> loadEdgeSettings(const std::string& file, std::string& error);

/// The edge process: keeps the control link up and runs the relay as the terminal says.
class EdgeAgent {
public:
  explicit EdgeAgent(EdgeAgentSettings settings);
  ~EdgeAgent();
  EdgeAgent(const EdgeAgent&) = delete;
  EdgeAgent& operator=(const EdgeAgent&) = delete;

  void start();
  void stop();
  bool linked();
  /// The relay, once the terminal has configured it.
  RelayServer* relay();

private:
  void connect();
  void retry(std::chrono::milliseconds upFor);
  void onControl(const json::Json& message);
  void configure(const json::Json& message);
  void report();

  EdgeAgentSettings s_;
  asio::io_context io_;
  asio::steady_timer retryTimer_, reportTimer_;
  relay::Backoff backoff_;
  std::thread thread_;

  std::mutex mtx_;
  std::shared_ptr<relay::MuxLink> link_;
  bool stopping_ = false;
  bool up_ = false;
  std::unique_ptr<RelayServer> relay_;
  RelayOptions relayOptions_;
  std::set<std::int64_t> synced_;  // rooms named since rooms_begin
  bool syncing_ = false;
};

}  // namespace kx::service
