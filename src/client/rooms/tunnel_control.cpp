#include "client/rooms/tunnel_control.h"

#include <algorithm>
#include <fstream>
#include <system_error>

namespace kx::client {

namespace {

namespace fs = std::filesystem;

constexpr int kStartAfterTicks = 10;
constexpr std::string_view kRunning = "运行中，进程ID：";
constexpr std::string_view kCodeMissing = "设备码异常，需要重新登录绑定";

std::string readPidText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  // A pid is a few digits; a large file is not ours and only its start is shown.
  std::string s(64, '\0');
  in.read(s.data(), static_cast<std::streamsize>(s.size()));
  s.resize(static_cast<size_t>(in.gcount()));
  auto blank = [](unsigned char c) { return c <= ' '; };
  while (!s.empty() && blank(s.back())) s.pop_back();
  size_t i = 0;
  while (i < s.size() && blank(s[i])) ++i;
  return s.substr(i);
}

long parsePid(const std::string& text) {
  if (text.empty() || text.size() > 9 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  return std::stol(text);
}

// The first n characters of UTF-8 text (whole characters).
std::string firstChars(std::string_view text, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < text.size() && count < n; ++count) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

}  // namespace

std::string tunnelVersionLine(std::string_view version) {
  return "服务进程状态（q7tunnel " + firstChars(version, 5) + "）";
}

TunnelControl::TunnelControl(Paths paths, platform::Platform& platform, DeviceCodeReader deviceCode,
                             platform::LogSink log)
    : paths_(std::move(paths)), platform_(platform), deviceCode_(std::move(deviceCode)), log_(std::move(log)) {
  view_.update([](TunnelView& v) { v.versionLine = tunnelVersionLine(""); });
}

fs::path TunnelControl::programPath() const { return paths_.installDir / std::string(kTunnelProgramName); }

fs::path TunnelControl::pidFile() const { return paths_.runDir / "kavrix" / "q7tunnel.pid"; }

int TunnelControl::countdownCounter() const {
  std::lock_guard lock(mtx_);
  return counter_;
}

void TunnelControl::log(const std::string& line) const {
  if (log_) log_(line);
}

void TunnelControl::startProgram() {
  const fs::path program = programPath();
  // The installed copy runs for this run directory, so an update that replaces it never leaves
  // a stale copy behind.
  if (!platform_.spawnDetached(program, {"--workdir", paths_.runDir.string()}))
    log("隧道程序: 启动失败 " + program.string());
  const std::string version = platform_.fileVersion(program);
  if (version.empty()) {
    log("隧道程序: 读不到版本 " + program.string());
    return;
  }
  view_.update([&](TunnelView& v) { v.versionLine = tunnelVersionLine(version); });
}

void TunnelControl::watchdogTick() {
  std::unique_lock lock(mtx_);
  const fs::path pid = pidFile();
  std::error_code ec;
  if (fs::exists(pid, ec)) {
    counter_ = 0;
    const std::string text = readPidText(pid);
    view_.update([&](TunnelView& v) { v.status = std::string(kRunning) + text; });
    const long id = parsePid(text);
    bool alive = id > 0 && platform_.processExists(id);
    if (alive) {
      // After a hard stop the id may have gone to another program; that one is not our tunnel.
      const std::string name = platform_.processName(id);
      alive = name.empty() || name == kTunnelProgramName;
    }
    if (!alive) {
      fs::remove(pid, ec);
      log("隧道程序: 进程 " + text + " 已不在运行，删除 pid 文件");
    }
    return;
  }
  if (deviceCode_ ? deviceCode_().empty() : true) {
    view_.update([](TunnelView& v) { v.status = std::string(kCodeMissing); });
    return;
  }
  if (counter_ == kStartAfterTicks && updating_.load() == 0) {
    counter_ = 0;
    lock.unlock();
    startProgram();
    return;
  }
  // Held at the limit while an update runs, so the start follows as soon as the update ends.
  if (counter_ < kStartAfterTicks) ++counter_;
  const int left = std::max(0, kStartAfterTicks - counter_);
  view_.update([&](TunnelView& v) { v.status = "未运行，将在 " + std::to_string(left) + " 秒后启动"; });
}

std::vector<int> TunnelControl::restartProgram() { return platform_.stopTunnelProgram(paths_.runDir); }

bool TunnelControl::setServiceOnly(bool state, bool apply) {
  bool now = false;
  view_.update([&](TunnelView& v) {
    v.serviceOnly = apply ? state : !v.serviceOnly;
    now = v.serviceOnly;
  });
  // The tunnel program's run directory is the client's, which need not be the default one.
  if (!platform_.setAutostart(std::string(kTunnelAutostartId), std::string(kTunnelAutostartName), programPath(), now,
                              true, {"--workdir", paths_.runDir.string()}))
    log(std::string("隧道程序: ") + (now ? "写入" : "删除") + "自启动项失败");
  return now;
}

bool TunnelControl::setClientAutostart(bool on) {
  if (on && paths_.clientExe.empty()) return false;
  const bool ok = platform_.setAutostart(std::string(kClientAutostartId), std::string(kClientAutostartName),
                                         paths_.clientExe, on, false, {"--workdir", paths_.runDir.string()});
  if (!ok) log(std::string("客户端: ") + (on ? "写入" : "删除") + "自启动项失败");
  return ok;
}

}  // namespace kx::client
