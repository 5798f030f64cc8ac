#pragma once
// The account's devices: get_sn_info, save_sn, remove_sn and kick_sn.
#include "service/db/store.h"
#include "service/terminal/accounts.h"

#include <functional>
#include <string>

namespace kx::service {

class DeviceService {
public:
  /// tunnelOnline: whether the device has a live tunnel link now.
  DeviceService(db::Store& store, std::function<bool(std::int64_t deviceId)> tunnelOnline);

  static bool handles(const std::string& type);
  /// Handles one request of a logged-in account; type is without the auto marker.
  Outcome handle(const std::string& type, const Json& request, RequestContext& ctx);

private:
  Outcome list(RequestContext& ctx);
  Outcome save(const Json& request, RequestContext& ctx);
  Outcome remove(const Json& request, RequestContext& ctx);
  Outcome kick(const Json& request, RequestContext& ctx);

  db::Store& store_;
  std::function<bool(std::int64_t)> tunnelOnline_;
};

}  // namespace kx::service
