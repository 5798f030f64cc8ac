#pragma once
// The actions on an existing room: start and stop (change_nat), restart (restart_nat) and
// delete (remove_nat), with the 10-second rate limit that start, stop, restart and saving share.
#include "client/link/dispatcher.h"
#include "client/rooms/rooms_env.h"

#include <chrono>
#include <optional>
#include <string>

namespace kx::client {

enum class ActionResult {
  Sent,         ///< handed to the link
  RateLimited,  ///< the rate-limit message was shown, nothing sent
  NotSent,      ///< the link refused it
};

/// The shared rate limit: nullopt when the room may be operated at `now` (its last operation
/// time then becomes now), else the message to show.
std::optional<std::string> claimRoomOperation(RoomStores& stores, const std::string& natId,
                                              std::chrono::system_clock::time_point now);

class RoomActions {
public:
  RoomActions(RoomsEnv& env, RoomStores& stores);

  /// The rate limit: nullopt when the room may be operated now (and then its last operation time
  /// is set to now), else the message to show. A room without a time is never limited.
  std::optional<std::string> claim(const std::string& natId);

  /// change_nat with status "online" (start = true) or "offline".
  ActionResult setRunning(const std::string& natId, bool start);
  ActionResult restart(const std::string& natId);
  /// remove_nat (no rate limit). True when handed to the link.
  bool remove(const std::string& natId);

  // Store effects of the replies (the room information window has its own part).
  void onChangeNat(const Reply& r);
  void onRestartNat(const Reply& r);
  void onRemoveNat(const Reply& r);

private:
  RoomsEnv& env_;
  RoomStores& stores_;
};

}  // namespace kx::client
