#pragma once
// The black and white lists of a room: get_fire_list, save_fire_list and remove_fire_list. Only
// the room's owner reads or changes them; the edge takes a change for the next connection.
#include "service/db/store.h"
#include "service/terminal/accounts.h"

#include <string>

namespace kx::service {

class FireListService {
public:
  explicit FireListService(db::Store& store) : store_(store) {}

  static bool handles(const std::string& type);
  /// Handles one request of a logged-in account; type is without the auto marker.
  Outcome handle(const std::string& type, const Json& request, RequestContext& ctx);
  /// Stores an address the owner blacklisted from the room's console, unless the list has it
  /// already (the client also sends save_fire_list) or is full; true when it was added.
  bool addFromConsole(std::int64_t natId, const std::string& address);

private:
  Outcome list(const Json& request, RequestContext& ctx);
  Outcome save(const Json& request, RequestContext& ctx);
  Outcome remove(const Json& request, RequestContext& ctx);

  db::Store& store_;
};

}  // namespace kx::service
