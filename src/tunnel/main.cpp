// q7tunnel: serves the rooms of this device's code beside the client. One copy per run
// directory; its process id stays in kavrix/q7tunnel.pid while it runs.
#include "core/args/args.h"
#include "core/ini/run_dir.h"
#include "core/net/fd_limit.h"
#include "core/net/heap.h"
#include "core/net/io_pool.h"
#include "platform/platform.h"
#include "tunnel/edge_links.h"
#include "tunnel/service_link.h"
#include "tunnel/tunnel_log.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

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

struct Args {
  fs::path runDir;
  std::uint16_t port = 2333;
};

std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string s;
  std::getline(in, s);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  CLI::App app("q7tunnel：在本机为设备码的房间提供服务，由客户端启动。", "q7tunnel");
  kx::args::prepare(app, kx_q7tunnel_version_marker + std::strlen(kx::platform::kVersionMarker));
  app.add_option("--workdir", args.runDir, "运行目录（默认 ~/.local/share/kavrix）")->type_name("DIR");
  app.add_option("--port", args.port, "终端服务器端口")->type_name("PORT")->check(CLI::Range(1, 65535).description(""));
  if (const auto done = kx::args::parse(app, argc, argv)) return *done;
  kx::net::holdHeapWhileBusy();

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
  const fs::path runDir = fs::absolute(args.runDir.empty() ? kx::ini::defaultRunDir() : args.runDir, ec);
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
