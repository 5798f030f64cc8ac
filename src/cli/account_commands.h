#pragma once
// The account centre's commands of kavrix-cli: profile and device.
#include "cli_context.h"

namespace kx::cli {

void addAccountCommands(CLI::App& app, CliContext& ctx);

}  // namespace kx::cli
