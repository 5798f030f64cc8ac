#pragma once
// 其他程序集.监控个人信息线程: once a second while an account is logged in, the 30-second refresh
// of the profile, the room list and the server list, and one tick of the tunnel watchdog.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace kx::client {

/// The largest crash dump sent; the service keeps none larger.
inline constexpr std::uintmax_t kMaxCrashDump = 2u << 20;
inline constexpr std::string_view kUnsentCrashDumpName = "kavrix_crash_unsent.dmp";

/// The get_user_info request with the crash dump (workDir/kavrix_crash.dmp) attached: the file is
/// read whole and deleted, so a dump goes up once; empty members without one. A dump over
/// kMaxCrashDump is not sent: it is kept as kUnsentCrashDumpName and *notice says where.
std::string userInfoRequest(const std::filesystem::path& workDir, std::string* notice = nullptr);

class AccountMonitor {
public:
  struct Hooks {
    std::function<bool()> loggedIn;
    /// The last-refresh time (set at login and after each refresh).
    std::function<std::chrono::steady_clock::time_point()> lastRefresh;
    std::function<void()> markRefreshed;
    std::function<void()> requestProfile;
    std::function<void()> requestRooms;
    std::function<void()> requestServers;
    std::function<void()> watchdogTick;  ///< may be empty (no tunnel program managed)
    std::function<std::chrono::steady_clock::time_point()> now;  ///< default steady_clock::now
    /// Waits the given time, false when stopped meanwhile (default: an interruptible sleep).
    std::function<bool(std::chrono::milliseconds, std::stop_token)> wait;
  };

  explicit AccountMonitor(Hooks hooks);
  ~AccountMonitor();

  /// One pass (without the closing 1000 ms wait).
  void pass(std::stop_token st = {});
  /// The thread: a pass, then 1000 ms, until stopped or the closing flag.
  void start(std::stop_token closing);
  void stop();

private:
  Hooks hooks_;
  std::jthread thread_;
};

}  // namespace kx::client
