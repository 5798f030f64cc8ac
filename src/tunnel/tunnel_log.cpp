/*
 * Appends time-stamped events to a log file, opening it anew for each line, and shortens secrets
 * for display. One lock covers the size check, the rename and the write, so threads cannot
 * interleave them.
 */
#include "tunnel/tunnel_log.h"

#include "core/text/text.h"

#include <cstdio>
#include <fstream>
#include <system_error>

namespace kx::tunnel {

TunnelLog::TunnelLog(std::filesystem::path file, std::uintmax_t limitBytes, bool echo)
    : file_(std::move(file)), limit_(limitBytes), echo_(echo) {
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
}

void TunnelLog::line(std::string_view text) {
  std::string out = text::currentTimeA() + " ";
  // One event, one line: a message from the service must not forge further lines.
  for (char c : text) out += (c == '\n' || c == '\r') ? ' ' : c;
  out += '\n';
  std::lock_guard lock(mtx_);
  std::error_code ec;
  const auto size = std::filesystem::file_size(file_, ec);
  // The roll comes before the line that would pass the limit: at a limit of 1000, a file of 950
  // bytes rolls before a 60-byte line.
  if (!ec && size + out.size() > limit_) {
    std::filesystem::path old = file_;
    old += ".1";
    std::filesystem::rename(file_, old, ec);
  }
  std::ofstream f(file_, std::ios::binary | std::ios::app);
  f << out;
  if (echo_) std::fputs(out.c_str(), stderr);
}

std::string maskSecret(std::string_view secret) {
  // Thirteen characters are the fewest that show eight and still hide five.
  if (secret.size() <= 12) return "****";
  return std::string(secret.substr(0, 4)) + "****" + std::string(secret.substr(secret.size() - 4));
}

}  // namespace kx::tunnel
