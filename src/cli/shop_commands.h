#pragma once
// kavrix-cli shop, order, orders, redeem, records.
#include "cli_context.h"

namespace kx::cli {

void addShopCommands(CLI::App& app, CliContext& ctx);

}  // namespace kx::cli
