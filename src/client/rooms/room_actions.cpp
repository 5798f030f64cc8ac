/*
 * Sends start, stop, restart and remove requests for a room and turns successful replies into a
 * local status or a removal in the stores. Starting, stopping and restarting first have to claim
 * the room's operation slot, which limits them together to one in ten seconds. Sending changes no
 * status; that happens in the reply handlers.
 */
#include "client/rooms/room_actions.h"

#include "client/rooms/room_editor.h"

namespace kx::client {

namespace {

std::string natRequest(const char* type, const std::string& natId, const char* status = nullptr) {
  json::Json j;
  j["type"] = type;
  j["nat_id"] = natId;
  if (status) j["status"] = status;
  return json::write(j);
}

}  // namespace

RoomActions::RoomActions(RoomsEnv& env, RoomStores& stores) : env_(env), stores_(stores) {}

std::optional<std::string> claimRoomOperation(RoomStores& stores, const std::string& natId,
                                              std::chrono::system_clock::time_point now) {
  // Whole seconds are compared: after an operation at 12:00:00, a try at 12:00:09.9 counts as 9
  // and is refused, one at 12:00:10 passes. A refused try does not move the stored time, so
  // repeated clicks do not lengthen the wait.
  if (auto last = stores.lastOperation(natId)) {
    const long long elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *last).count();
    // A clock set back counts as no time passed, not as a long time.
    if (elapsed < 10) return rateLimitMessage(elapsed < 0 ? 0 : elapsed);
  }
  stores.setLastOperation(natId, now);
  return std::nullopt;
}

std::optional<std::string> RoomActions::claim(const std::string& natId) {
  return claimRoomOperation(stores_, natId, env_.now());
}

ActionResult RoomActions::setRunning(const std::string& natId, bool start) {
  // The claim is recorded before sending, so a request that ends as NotSent has still used the
  // slot.
  if (auto refused = claim(natId)) {
    env_.ctx->threadMessageBox(*refused);
    return ActionResult::RateLimited;
  }
  return env_.send(natRequest("change_nat", natId, start ? "online" : "offline"), false) ? ActionResult::Sent
                                                                                          : ActionResult::NotSent;
}

ActionResult RoomActions::restart(const std::string& natId) {
  // Shares its slot with setRunning: a restart 4 seconds after a start of the same room is
  // refused.
  if (auto refused = claim(natId)) {
    env_.ctx->threadMessageBox(*refused);
    return ActionResult::RateLimited;
  }
  return env_.send(natRequest("restart_nat", natId), false) ? ActionResult::Sent : ActionResult::NotSent;
}

// Takes no slot, so a room can be removed right after another operation.
bool RoomActions::remove(const std::string& natId) { return env_.send(natRequest("remove_nat", natId), false); }

void RoomActions::onChangeNat(const Reply& r) {
  if (!r.ok()) return;
  const std::string natId = r.get("nat_id");
  if (natId.empty()) return;
  // Any status other than "online" is shown as stopping.
  stores_.setLocalStatus(natId, r.get("status") == "online" ? "启动中" : "停止中");
}

void RoomActions::onRestartNat(const Reply& r) {
  if (!r.ok()) return;
  const std::string natId = r.get("nat_id");
  if (!natId.empty()) stores_.setLocalStatus(natId, "重启中");
}

void RoomActions::onRemoveNat(const Reply& r) {
  if (!r.ok()) return;
  // Every success asks for a fresh room list, but the store entry goes only if the reply names the
  // room; HostedRooms handles a reply without nat_id.
  env_.send(R"({"type":"get_nat_info"})", true);
  const std::string natId = r.get("nat_id");
  if (!natId.empty()) stores_.removeRoom(natId);
}

}  // namespace kx::client
