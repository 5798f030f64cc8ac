#pragma once
// The account centre's commands of kavrix-cli: profile and device.
#include "cli_ui.h"
#include "client/app/context.h"

#include <string>
#include <vector>

namespace kx::cli {

/// Whether the words name an account-centre command with its arguments.
bool isAccountCommand(const std::vector<std::string>& rest);
int runAccountCommand(client::ClientContext& ctx, CliUi& ui, const std::vector<std::string>& rest);
/// The usage lines of these commands.
const char* accountUsage();

}  // namespace kx::cli
