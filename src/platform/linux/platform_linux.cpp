#include "platform/platform.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

namespace kx::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTunnelName = "q7tunnel";

std::string readSmallFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::string s;
  s.resize(4096);
  in.read(s.data(), static_cast<std::streamsize>(s.size()));
  s.resize(static_cast<size_t>(in.gcount()));
  return s;
}

std::string trim(std::string s) {
  auto blank = [](unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\0'; };
  while (!s.empty() && blank(s.back())) s.pop_back();
  size_t i = 0;
  while (i < s.size() && blank(s[i])) ++i;
  return s.substr(i);
}

bool ownedByUs(int pid) {
  struct stat st {};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return false;
  return st.st_uid == ::geteuid();
}

bool isTunnel(int pid) { return trim(readSmallFile("/proc/" + std::to_string(pid) + "/comm")) == kTunnelName; }

class LinuxPlatform final : public Platform {
public:
  explicit LinuxPlatform(LogSink log) : log_(std::move(log)) {}

  std::vector<int> stopTunnelProgram(const fs::path& runDir) override {
    std::set<int> candidates;
    const fs::path pidFile = runDir / "kavrix" / "q7tunnel.pid";
    const std::string pidText = trim(readSmallFile(pidFile));
    if (!pidText.empty() && std::all_of(pidText.begin(), pidText.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        pidText.size() < 10)
      candidates.insert(std::stoi(pidText));

    std::error_code ec;
    const fs::path exe = fs::weakly_canonical(runDir / kTunnelName, ec);
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
        continue;
      std::error_code e2;
      const fs::path target = fs::read_symlink(entry.path() / "exe", e2);
      if (!e2 && !exe.empty() && target == exe) candidates.insert(std::stoi(name));
    }

    std::vector<int> signalled;
    for (int pid : candidates) {
      // A stale pid file may name a process that is no longer ours or no longer the tunnel.
      if (pid <= 1 || pid == ::getpid() || !isTunnel(pid) || !ownedByUs(pid)) {
        log("隧道程序: 进程 " + std::to_string(pid) + " 不是本机隧道程序，未结束");
        continue;
      }
      if (::kill(pid, SIGTERM) == 0) {
        signalled.push_back(pid);
        log("隧道程序: 已结束进程 " + std::to_string(pid) + " (SIGTERM)");
      } else {
        log("隧道程序: 结束进程 " + std::to_string(pid) + " 失败: " + std::strerror(errno));
      }
    }
    if (signalled.empty() && candidates.empty()) log("隧道程序: 未在运行，无需结束");
    return signalled;
  }

  std::string osName() override {
    std::istringstream in(readSmallFile("/etc/os-release"));
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
      std::string v = trim(line.substr(12));
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
      if (!v.empty()) return v;
    }
    return "未知版本";
  }

  long processId() override { return static_cast<long>(::getpid()); }

private:
  void log(const std::string& line) {
    if (log_) log_(line);
  }
  LogSink log_;
};

}  // namespace

std::unique_ptr<Platform> makePlatform(LogSink log) { return std::make_unique<LinuxPlatform>(std::move(log)); }

}  // namespace kx::platform
