#pragma once
// Visiting a room by P2P, the terminal side: apply_p2p_connect (the visit and its p2p_visit push
// to the host's tunnel link), the visitor's online_p2p_info reports, and the owner's
// get_online_p2p_list and close_online_p2p. Ending a visit tells the host (p2p_close) and, when
// the visitor did not end it, the visitor (close_p2p).
#include "service/db/store.h"
#include "service/edge/visits.h"
#include "service/terminal/accounts.h"
#include "service/terminal/failure_limiter.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace kx::service {

/// What the terminal server lends the P2P requests.
struct P2pHooks {
  std::function<bool(std::int64_t deviceId)> tunnelOnline;
  std::function<void(std::int64_t deviceId, const Json& message)> pushToTunnel;
  std::function<void(std::uint64_t linkId, const Json& message)> pushToLink;
  std::function<bool(const std::string& address)> edgeServes;  ///< the rendezvous runs there
  std::uint16_t edgePort = 0;  ///< 0: this service runs no edge
};

class P2pService {
public:
  P2pService(db::Store& store, VisitTable& visits, P2pHooks hooks);

  static bool handles(const std::string& type);
  /// Handles one request of a logged-in account; type is without the auto marker.
  Outcome handle(const std::string& type, const Json& request, RequestContext& ctx);

  /// The room stopped or went away: its visits end on both sides.
  void endRoomVisits(std::int64_t natId);
  /// The hosting device left (kicked or removed): the visits it hosts end on both sides.
  void endDeviceVisits(std::int64_t deviceId);
  /// A terminal link closed: the visits it made end (the host is told).
  void linkClosed(std::uint64_t linkId);
  /// Ends visits that did not pair at the edge, or were never reported online, in time.
  void expire();

  static constexpr std::int64_t kPairLimitMs = 60000;
  /// The visitor reports right after its channels are up, and gives up punching at 60 s.
  static constexpr std::int64_t kOnlineLimitMs = 90000;

private:
  Outcome apply(const Json& request, RequestContext& ctx);
  Outcome report(const Json& request, RequestContext& ctx);
  Outcome list(const Json& request, RequestContext& ctx);
  Outcome close(const Json& request, RequestContext& ctx);
  /// The room a room number names, if it is the account's own.
  std::optional<db::Room> ownRoom(const std::string& roomNumber, std::int64_t accountId);
  void end(const Visit& visit, bool tellVisitor);

  db::Store& store_;
  VisitTable& visits_;
  P2pHooks hooks_;
  FailureLimiter wrongPasswords_;     ///< per visitor and room
  FailureLimiter roomGuessAccounts_;  ///< room numbers that named no room, per visitor account
  FailureLimiter roomGuessAddresses_;  ///< … and per source address
};

}  // namespace kx::service
