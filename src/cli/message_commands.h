#pragma once
// kavrix-cli messages [read ID]: the account's site messages.
#include "cli_ui.h"
#include "client/app/client_app.h"

#include <string>
#include <vector>

namespace kx::cli {

/// args: the words after "messages" (none, or "read" and an id). The app is logged in.
int runMessages(client::ClientApp& app, CliUi& ui, const std::vector<std::string>& args);
/// Whether the words after "messages" form a command.
bool messagesArgsValid(const std::vector<std::string>& args);

}  // namespace kx::cli
