#pragma once
// How kavrix-cli's commands are put together. Each command file registers its commands through
// one function, void addXxxCommands(CLI::App& app, CliContext& ctx), called from main: it adds
// its subcommands with kx::args::addCommand, binds their options to storage it keeps alive
// (captured by shared_ptr), and in the subcommand's callback sets ctx.run. main parses, builds
// the run directory's client context and then calls ctx.run.
#include "cli_ui.h"
#include "client/app/context.h"
#include "core/args/args.h"

#include <functional>

namespace kx::cli {

/// Exit codes of every command.
enum Exit : int { Ok = 0, Failed = 1, Usage = 2, NeedsDevice = 3, NeedsVerification = 4 };

struct CliContext {
  using Command = std::function<int(client::ClientContext&, CliUi&)>;
  /// The chosen command, set by its subcommand's callback while the arguments are parsed.
  Command run;
};

}  // namespace kx::cli
