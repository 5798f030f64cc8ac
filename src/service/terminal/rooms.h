#pragma once
// Hosted rooms, edge servers and room templates: get_nat_info, save_nat_info, remove_nat,
// change_nat, restart_nat, get_server_info and get_template_info.
#include "service/config.h"
#include "service/db/store.h"
#include "service/terminal/accounts.h"

#include <functional>
#include <set>
#include <string>

namespace kx::service {

/// What starting and stopping a room does to its public side. start and restart answer why the
/// room could not be opened (Chinese, naming the port), or empty.
struct RelayHooks {
  std::function<std::string(const db::Room&)> start;
  std::function<std::string(const db::Room&)> restart;
  std::function<void(std::int64_t natId)> stop;
  /// The status a room's list entry shows (a running room held for want of traffic); absent: as stored.
  std::function<std::string(const db::Room&)> status;
};

class RoomService {
public:
  /// pictureBaseUrl: where the template pictures are served, ending in "/template/". reserved:
  /// ports of the service itself, never given to a room.
  RoomService(db::Store& store, std::string pictureBaseUrl, RelayHooks relay = {}, std::set<long> reserved = {});

  static bool handles(const std::string& type);
  /// Handles one request of a logged-in account; type is without the auto marker.
  Outcome handle(const std::string& type, const Json& request, RequestContext& ctx);

  /// The room object of get_nat_info: nat_id as a number, every other member as text.
  static Json roomObject(const db::Room& room);

private:
  Outcome roomList(RequestContext& ctx);
  Outcome save(const Json& request, RequestContext& ctx);
  Outcome remove(const Json& request, RequestContext& ctx);
  Outcome change(const Json& request, RequestContext& ctx);
  Outcome restart(const Json& request, RequestContext& ctx);
  Outcome serverList();
  Outcome templateList();

  db::Store& store_;
  std::string pictureBaseUrl_;
  RelayHooks relay_;
  std::set<long> reserved_;
};

}  // namespace kx::service
