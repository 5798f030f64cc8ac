#pragma once
// kavrix-cli update [--check].
#include "cli_context.h"

namespace kx::cli {

void addUpdateCommands(CLI::App& app, CliContext& ctx);

}  // namespace kx::cli
