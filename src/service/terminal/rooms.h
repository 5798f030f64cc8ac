#pragma once
// Hosted rooms, edge servers and room templates: get_nat_info, save_nat_info, remove_nat,
// change_nat, restart_nat, get_server_info and get_template_info.
#include "service/config.h"
#include "service/db/store.h"
#include "service/terminal/accounts.h"

#include <string>

namespace kx::service {

class RoomService {
public:
  /// pictureBaseUrl: where the template pictures are served, ending in "/template/".
  RoomService(db::Store& store, std::string pictureBaseUrl);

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
};

}  // namespace kx::service
