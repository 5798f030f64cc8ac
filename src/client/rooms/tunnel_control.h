#pragma once
// The client's side of the tunnel program: starting the copy installed beside the client, the
// once-a-second watchdog on its pid file, restarting it, and its autostart entry in the
// service-only mode. The client never talks to the tunnel program; they share config.ini, the
// pid file and the autostart entry.
#include "client/app/state.h"
#include "platform/platform.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kx::client {

inline constexpr std::string_view kTunnelProgramName = "q7tunnel";
/// Autostart entries: fixed file ids and the names the desktop shows.
inline constexpr std::string_view kTunnelAutostartId = "kavrix-q7tunnel";
inline constexpr std::string_view kTunnelAutostartName = "Kavrix 隧道程序";
inline constexpr std::string_view kClientAutostartId = "kavrix";
inline constexpr std::string_view kClientAutostartName = "Kavrix 端口映射";

/// What the settings page shows of the tunnel program.
struct TunnelView {
  std::string status;       ///< "运行中，进程ID：…", "未运行，将在 N 秒后启动", "设备码异常，需要重新登录绑定"
  std::string versionLine;  ///< "服务进程状态（q7tunnel " + first 5 characters of the version + "）"
  bool serviceOnly = false; ///< the switch "仅以服务方式运行（无任务栏图标）"
  bool operator==(const TunnelView&) const = default;
};

/// "服务进程状态（q7tunnel " + the first 5 characters of version + "）".
std::string tunnelVersionLine(std::string_view version);

class TunnelControl {
public:
  struct Paths {
    std::filesystem::path runDir;      ///< what q7tunnel serves (--workdir): runDir/kavrix/q7tunnel.pid
    std::filesystem::path installDir;  ///< the folder of the running client, holding q7tunnel
    std::filesystem::path clientExe;   ///< the client's executable, for its own autostart entry
  };
  /// Reads this device's code from config.ini (section 隧道配置, key 设备码); empty when none.
  using DeviceCodeReader = std::function<std::string()>;

  /// platform must outlive this object. log receives what failed (never shown to the user).
  TunnelControl(Paths paths, platform::Platform& platform, DeviceCodeReader deviceCode,
                platform::LogSink log = {});

  StateCell<TunnelView>& view() { return view_; }
  const Paths& paths() const { return paths_; }
  std::filesystem::path programPath() const;  ///< installDir/q7tunnel
  std::filesystem::path pidFile() const;      ///< runDir/kavrix/q7tunnel.pid

  /// 其他程序集.启动服务程序: starts installDir/q7tunnel detached with --workdir runDir and
  /// shows its version. Does not check whether it already runs (the program itself refuses a second
  /// copy). Failures are only logged.
  void startProgram();

  /// One pass of the tunnel branch of the account monitor (其他程序集.监控个人信息线程), called
  /// once a second while an account is logged in: pid file check, stale pid file removal, the
  /// 10-second start countdown, nothing started while an update runs.
  void watchdogTick();

  /// "重启服务进程": stops the tunnel program and nothing else (the watchdog brings it back).
  /// Returns the ids signalled.
  std::vector<int> restartProgram();

  /// 其他程序集.服务运行设置 (tunnel half): apply = true sets the switch to state, false toggles
  /// it. On: registers the "Kavrix 隧道程序" autostart entry (machine-wide when allowed); off:
  /// removes it. Returns the new state. config.ini and the client's own autostart switch are the
  /// settings page's part (it calls setClientAutostart).
  bool setServiceOnly(bool state, bool apply);

  /// The client's own autostart entry "Kavrix 端口映射" (其他程序集.开机自启设置's effect).
  bool setClientAutostart(bool on);

  /// Set to 1 by the self-updater while an update runs: the watchdog then starts nothing.
  std::atomic<int>& updateFlag() { return updating_; }
  /// The watchdog counter (seconds seen not running), for tests and diagnosis.
  int countdownCounter() const;

private:
  void log(const std::string& line) const;

  Paths paths_;
  platform::Platform& platform_;
  DeviceCodeReader deviceCode_;
  platform::LogSink log_;
  StateCell<TunnelView> view_;
  std::atomic<int> updating_{0};
  mutable std::mutex mtx_;  ///< guards counter_ and the start sequence
  int counter_ = 0;
};

}  // namespace kx::client
