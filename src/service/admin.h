#pragma once
// kavrix-service admin: works on the database directly; what must reach live links (kick, an
// update push) goes into the admin command table, which the running service reads every second.
#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

namespace kx::service {

/// args: the words after "admin --dir D". Returns the process exit code.
int runAdmin(const std::filesystem::path& dir, const std::vector<std::string>& args, std::istream& in,
             std::ostream& out, std::ostream& err);

}  // namespace kx::service
