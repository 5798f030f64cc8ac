#pragma once
// kavrix-cli update [--check].
#include <optional>
#include <string>
#include <vector>

namespace kx::cli {

/// Runs `update` when it is the command of args (the program's arguments without argv[0]);
/// nothing when another command is meant. Returns the exit code.
std::optional<int> runUpdateCommand(const std::vector<std::string>& args);

}  // namespace kx::cli
