#pragma once
// The live P2P visits: created by apply_p2p_connect on the terminal server, looked up by the edge
// when a channel authenticates, reported on by the visitor, ended by either side. Memory only: a
// visit does not outlive the process that paired it.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kx::service {

struct Visit {
  std::string token;      ///< p2p_token: 32 lower-case hex characters
  std::string keyNumber;  ///< the visit key number as sent (decimal, proto::isKeyNumber)
  std::string key;        ///< the sealing key derived from keyNumber
  std::string mode;       ///< "1" TCP punching, "2" UDP punching
  std::string roomProtocol;  ///< "TCP" or "UDP": what the host relays
  std::int64_t natId = 0, ownerId = 0, hostDeviceId = 0;
  std::string roomNumber;
  std::int64_t visitorId = 0;
  std::string visitorName, visitorIp, visitorLocation;
  std::uint64_t visitorLink = 0;  ///< the visitor's terminal link
  std::string edgeIp;
  std::int64_t createdMs = 0;  ///< steady clock
  bool cmdPaired = false, dataPaired = false;
  bool relay = false;  ///< the room lets the edge carry the visit when the peers cannot meet directly
  // The visitor's reports (online_p2p_info).
  bool online = false;
  std::string protocol, onlineTime, flow = "-", ping = "-";
};

/// Thread-safe: the terminal server's worker and the edge's worker use it at the same time.
class VisitTable {
public:
  void add(Visit visit);
  std::optional<Visit> find(const std::string& token) const;
  /// Applies f to the visit under the lock; false when the token names none.
  bool update(const std::string& token, const std::function<void(Visit&)>& f);
  /// Removes and returns every visit that matches.
  std::vector<Visit> removeIf(const std::function<bool(const Visit&)>& match);
  std::vector<Visit> select(const std::function<bool(const Visit&)>& match) const;
  std::size_t size() const;

private:
  mutable std::mutex mtx_;
  std::unordered_map<std::string, Visit> visits_;
};

/// Milliseconds of the steady clock (visit ages; immune to clock changes).
std::int64_t steadyMs();

}  // namespace kx::service
