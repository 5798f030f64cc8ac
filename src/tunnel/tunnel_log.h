#pragma once
// The tunnel program's log: one line per event, "yyyy-MM-dd hh:mm:ss text", kept to about a
// megabyte (the older half rolls over to q7tunnel.log.1). Never given the device code or keys.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace kx::tunnel {

class TunnelLog {
public:
  /// file's folder is created when missing. Writes also go to stderr when echo is set.
  explicit TunnelLog(std::filesystem::path file, std::uintmax_t limitBytes = 1u << 20, bool echo = false);

  void line(std::string_view text);

private:
  std::filesystem::path file_;
  std::uintmax_t limit_;
  bool echo_;
  std::mutex mtx_;
};

/// A secret for the log: its first and last 4 characters around "****"; short ones hidden whole.
std::string maskSecret(std::string_view secret);

}  // namespace kx::tunnel
