// q7tunnel: serves the rooms of this device's code beside the client. One copy per run
// directory; its process id stays in kavrix/q7tunnel.pid while it runs.
#include "core/net/fd_limit.h"
#include "core/net/io_pool.h"
#include "platform/platform.h"
#include "tunnel/edge_links.h"
#include "tunnel/service_link.h"
#include "tunnel/tunnel_log.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

// Read from the file by the client (its version line) without running the program.
extern "C" __attribute__((used)) const char kx_q7tunnel_version_marker[] = "KXVERSION:1.0.7";

namespace {

constexpr std::string_view kUsage = "用法：q7tunnel [--workdir 目录] [--port 端口] [--version]\n";

struct Args {
  fs::path runDir;
  std::uint16_t port = 2333;
  bool version = false;
  std::string error;
};

Args parseArgs(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--version") {
      a.version = true;
    } else if (arg == "--workdir" && i + 1 < argc) {
      a.runDir = argv[++i];
    } else if (arg == "--port" && i + 1 < argc) {
      const std::string_view v = argv[++i];
      unsigned port = 0;
      const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
      if (ec != std::errc() || p != v.data() + v.size() || port == 0 || port > 65535) {
        a.error = "端口无效：" + std::string(v);
        return a;
      }
      a.port = static_cast<std::uint16_t>(port);
    } else {
      a.error = "未知参数：" + std::string(arg);
      return a;
    }
  }
  return a;
}

fs::path ownDirectory() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path(ec) : exe.parent_path();
}

std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string s;
  std::getline(in, s);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = parseArgs(argc, argv);
  if (!args.error.empty()) {
    std::fprintf(stderr, "%s\n%s", args.error.c_str(), kUsage.data());
    return 2;
  }
  if (args.version) {
    std::printf("%s\n", kx_q7tunnel_version_marker + std::strlen(kx::platform::kVersionMarker));
    return 0;
  }

  // Signals are taken by one thread with sigwait; every other thread (the network pool
  // included) inherits the blocked mask from here.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::error_code ec;
  const fs::path runDir = fs::absolute(args.runDir.empty() ? ownDirectory() : args.runDir, ec);
  const fs::path workDir = runDir / "kavrix";
  fs::create_directories(workDir / "logs", ec);
  kx::tunnel::TunnelLog log(workDir / "logs" / "q7tunnel.log");

  const fs::path lockFile = workDir / "q7tunnel.lock";
  const int lockFd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lockFd < 0) {
    log.line("无法打开锁文件 " + lockFile.string() + "：" + std::strerror(errno));
    return 1;
  }
  if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    // The client starts us at every start-up; one copy already serves this directory.
    return 0;
  }

  const long pid = static_cast<long>(::getpid());
  const fs::path pidFile = workDir / "q7tunnel.pid";
  {
    const fs::path tmp = pidFile.string() + ".tmp";
    std::ofstream(tmp, std::ios::binary | std::ios::trunc) << pid;
    fs::rename(tmp, pidFile, ec);
    if (ec) log.line("无法写入 pid 文件：" + ec.message());
  }
  auto platform = kx::platform::makePlatform();
  log.line("隧道程序 " + std::string(kx::tunnel::kTunnelVersion) + " 已启动，进程 " + std::to_string(pid) +
           "，目录 " + runDir.string());
  if (const std::string low = kx::net::raiseOpenFileLimit(); !low.empty()) log.line(low);

  std::stop_source stopping;
  std::thread signals([&] {
    int sig = 0;
    while (sigwait(&stopSignals, &sig) != 0) {
    }
    log.line(std::string("收到信号 ") + strsignal(sig) + "，正在退出");
    stopping.request_stop();
  });

  {
    // One thread carries every edge link: a link's reads, seals and writes then stay on the
    // thread that is already awake, where two threads handed each completion across and cost
    // about a sixth more CPU per relayed byte.
    kx::net::IoPool pool(1);
    kx::tunnel::EdgeLinksOptions relayOptions;
    relayOptions.runDir = runDir;
    kx::tunnel::EdgeLinks relays(pool.context(), log, relayOptions);
    kx::tunnel::HostVisits visits(log);
    kx::tunnel::LinkOptions options;
    options.visits = &visits;
    options.relays = &relays;
    options.runDir = runDir;
    options.port = args.port;
    options.osName = platform->osName();
    options.pid = pid;
    kx::tunnel::ServiceLink link(options, log);
    link.run(stopping.get_token());
  }

  // Another copy may have been started over a stale lock-less directory; its file is its own.
  if (readText(pidFile) == std::to_string(pid)) fs::remove(pidFile, ec);
  log.line("隧道程序已退出");
  signals.join();
  ::close(lockFd);
  return 0;
}
