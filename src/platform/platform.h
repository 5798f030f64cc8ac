#pragma once
// The operating-system seam of the client: what the client asks of the machine beyond sockets
// and files. One interface; platform/linux implements it.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kx::platform {

/// Where the seam reports what it did (one line each); may be empty.
using LogSink = std::function<void(const std::string&)>;

class Platform {
public:
  virtual ~Platform() = default;

  /// Ends the tunnel program of the installation in runDir ("end every q7tunnel process"): the
  /// process named by runDir/kavrix/q7tunnel.pid and every process whose executable is
  /// runDir/q7tunnel, each only if its name is "q7tunnel" and it belongs to this user. Returns the
  /// ids signalled; logs each, and logs when none was found.
  virtual std::vector<int> stopTunnelProgram(const std::filesystem::path& runDir) = 0;

  /// 其他程序集.取系统版本_新2: the operating system's long product name, "未知版本" when unknown.
  virtual std::string osName() = 0;

  /// The id of this process.
  virtual long processId() = 0;
};

/// The implementation for this machine.
std::unique_ptr<Platform> makePlatform(LogSink log = {});

}  // namespace kx::platform
