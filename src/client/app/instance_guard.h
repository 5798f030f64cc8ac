#pragma once
// One client per machine: the first instance holds an flock on a lock file in the temp
// directory (released by the kernel when the process dies, so a crash never blocks the next
// start) and listens for the wake-up of later starts on a local pack server.
#include "core/net/tcp_server.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace kx::client {

/// The 10 bytes a second instance sends (each 0x06).
inline const std::string kWakeUpMessage(10, '\x06');

/// The 16 characters at positions 9-24 of the lower-case hex MD5 of "kavrix".
std::string instanceLockName();

struct InstanceGuardOptions {
  std::filesystem::path lockDir = std::filesystem::temp_directory_path();
  std::string lockName = instanceLockName();
  std::string address = "127.0.0.2";
  std::uint16_t port = 16666;
  int wakeTries = 50;
  std::chrono::milliseconds wakeInterval{100};
};

class InstanceGuard {
public:
  enum class Role { First, Second };

  /// onWake runs on a network thread when a second instance knocks; it must not block.
  InstanceGuard(InstanceGuardOptions options, std::function<void()> onWake);
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  /// First: the lock is held and the wake-up server listens (a port that cannot be bound is
  /// logged in error() and the guard still holds). Second: the first instance was woken (or
  /// could not be reached within the tries); the caller ends the process with code 0.
  Role acquire();
  /// Why the lock or the wake-up server failed, empty when all went well.
  const std::string& error() const { return error_; }

private:
  bool wakeFirst();

  InstanceGuardOptions options_;
  std::function<void()> onWake_;
  int lockFd_ = -1;
  std::unique_ptr<net::TcpPackServer> server_;
  std::string error_;
};

}  // namespace kx::client
