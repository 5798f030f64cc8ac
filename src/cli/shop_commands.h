#pragma once
// kavrix-cli shop, order, orders, redeem, records.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kx::cli {

/// The usage lines of these commands.
const char* shopUsage();
/// Runs the command when args (as given after the program name) name one of these; nullopt
/// otherwise, for main to go on with its own.
std::optional<int> runShopCommand(const std::vector<std::string>& args, const std::filesystem::path& defaultRunDir);

}  // namespace kx::cli
