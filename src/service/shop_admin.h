#pragma once
// The shop's admin commands: coupons, redemption codes, marking an order paid and settling
// refund requests.
#include "service/db/store.h"

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace kx::service {

/// Usage lines of the commands below, for the admin's help.
extern const char* const kShopAdminUsage;

/// Runs a shop command; nullopt when args are not one (the caller goes on with its own).
std::optional<int> runShopAdmin(db::Store& store, const std::vector<std::string>& args, std::ostream& out,
                                std::ostream& err);

}  // namespace kx::service
