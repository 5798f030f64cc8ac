#pragma once
// The public relay on the hosting device: from the rooms the service pushes (tunnel_rooms) it
// keeps exactly one tunnel link per edge those rooms are served on, authenticated with a key
// derived per edge from the device's tunnel secret, reconnects each with backoff, closes the
// links no room needs, and relays every stream an edge opens to its room's LAN service.
#include <cstddef>

#include "core/json/json.h"
#include "core/relay/backoff.h"
#include "core/relay/mux_link.h"
#include "tunnel/relay_stream.h"
#include "tunnel/tunnel_log.h"

#include <asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kx::tunnel {

/// The rooms of one tunnel_rooms text; records that cannot be used are skipped with a reason.
std::vector<RelayRoom> parseTunnelRooms(std::string_view text, std::vector<std::string>* skipped = nullptr);

struct EdgeLinksOptions {
  std::filesystem::path runDir;  ///< where ssl/<domain>/ lies
  relay::MuxLink::Options link{};
  relay::Backoff::Settings backoff{};
  std::chrono::milliseconds connectLimit{10000};  ///< TCP connect to an edge
  std::chrono::milliseconds lanConnectLimit{10000};
  std::size_t maxUdpFlows = 1024;  ///< per edge link
  /// "[HTTP]" guessing: this many wrong passwords from one address within guessWindow, and
  /// every request from it is refused until the window ends.
  unsigned guessLimit = 10;
  std::chrono::milliseconds guessWindow{10 * 60 * 1000};
  /// One log line per room per this long for LAN failures and certificate problems.
  std::chrono::milliseconds logEvery{30000};
};

class EdgeLinks {
public:
  EdgeLinks(asio::io_context& io, TunnelLog& log, EdgeLinksOptions options);
  ~EdgeLinks();  ///< closes every link
  EdgeLinks(const EdgeLinks&) = delete;
  EdgeLinks& operator=(const EdgeLinks&) = delete;

  /// A room's status changed (nat_id, Chinese text): for the service. Set before setRooms.
  void onStatus(std::function<void(const std::string& natId, const std::string& status)> f);

  /// The running rooms now, with the credentials the links are keyed by.
  void setRooms(std::vector<RelayRoom> rooms, const std::string& deviceCode, const std::string& secret);
  /// Closes every link and forgets the rooms.
  void clear();

  /// Edges with a link wanted, as "SERVER_ID@HOST:PORT".
  std::vector<std::string> edges() const;
  /// Edges whose link is authenticated now.
  std::size_t linksUp() const;
  /// The latest status text of each room.
  std::vector<std::pair<std::string, std::string>> statuses() const;

  struct Impl;

private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kx::tunnel
