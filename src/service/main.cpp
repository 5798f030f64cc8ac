// kavrix-service: init | run | edge | admin.
#include "core/args/args.h"
#include "core/net/fd_limit.h"
#include "core/net/heap.h"
#include "service/admin.h"
#include "service/config.h"
#include "service/edge/edge_control.h"
#include "service/terminal/releases.h"
#include "service/terminal/server.h"

#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

/// Before any thread starts: the stop signals blocked, so only sigwait sees them, and room for
/// many connections.
sigset_t prepareProcess() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Threads inherit the mask of the thread that creates them, so blocking here covers those
  // started later. A SIGTERM that arrives during start-up stays pending until sigwait takes it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // By default a write to a connection the peer has closed would end the whole process; ignored,
  // the signal leaves that write to fail with an error instead.
  std::signal(SIGPIPE, SIG_IGN);
  // Text returned here is only a warning: it is printed and start-up goes on.
  if (const std::string low = kx::net::raiseOpenFileLimit(); !low.empty()) std::cerr << low << std::endl;
  return set;
}

// Runs until SIGINT or SIGTERM and returns the exit code: 1 when the server does not start, 0
// after a stop. prepareProcess has to come before the server exists, because threads created
// earlier would not have the signals blocked.
int runService(kx::service::ServiceConfig config) {
  sigset_t set = prepareProcess();

  kx::service::TerminalServer server(config);
  std::string error;
  if (!server.start(error)) {
    std::cerr << error << "\n";
    return 1;
  }
  std::cout << "Kavrix 终端服务已启动：" << config.host << ":" << server.port() << "，模版图片 http://" << config.host
            << ":" << server.httpPort() << "/template/" << std::endl;
  for (const std::string& address : server.edgeAddressesServed())
    std::cout << "P2P 边缘服务已启动：" << address << ":" << server.edgePort() << "（TCP 与 UDP）" << std::endl;
  if (config.tunnelPort != 0)
    std::cout << "公网中转已启动：隧道端口 " << config.tunnelPort << "，HTTP " << config.httpRelayPort << "，HTTPS "
              << config.httpsRelayPort << std::endl;
  int sig = 0;
  // Holds the main thread here while the server works on its own; a signal already pending makes
  // it return at once.
  sigwait(&set, &sig);
  std::cout << "正在停止服务" << std::endl;
  server.stop();
  return 0;
}

int runEdge(const std::string& file) {
  sigset_t set = prepareProcess();
  std::string error;
  auto settings = kx::service::loadEdgeSettings(file, error);
  if (!settings) {
    std::cerr << error << "\n";
    return 1;
  }
  // Printed before the agent is built, because the settings are moved into the agent on the next
  // step and must not be read afterwards.
  std::cout << "边缘服务器 #" << settings->serverId << "（" << settings->address << "）已启动，终端服务 "
            << settings->terminalHost << ":" << settings->terminalPort << std::endl;
  kx::service::EdgeAgent agent(std::move(*settings));
  agent.start();
  int sig = 0;
  sigwait(&set, &sig);
  std::cout << "正在停止边缘服务" << std::endl;
  agent.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::umask(077);  // keys, database and its journal files stay private to the service user
  CLI::App app("kavrix-service：Kavrix 参考服务（终端服务器与边缘服务器）。", "kavrix-service");
  kx::args::prepare(app, KX_VERSION);
  app.require_subcommand(1);

  // The parser writes into these variables by reference, so they are declared here and have to
  // live until parsing is over.
  kx::service::InitOptions init;
  // Shared by init and run, as dir below is by run and admin. Exactly one subcommand is accepted
  // per call, so the two never compete for the value.
  std::string host;
  CLI::App* initCmd = kx::args::addCommand(app, "init", "生成密钥、service.json、deploy.ini、数据库和演示账号");
  initCmd->add_option("--dir", init.dir, "服务目录")->type_name("DIR")->required();
  initCmd->add_option("--host", host, "终端服务器地址")->type_name("ADDR");
  // One value per --edge: a second address needs a second --edge, and a stray word after the first
  // is not swallowed as another address.
  initCmd->add_option("--edge", init.edges, "边缘服务器地址（可多次给出）")->type_name("ADDR")->allow_extra_args(false);
  initCmd->add_option("--alt-domain", init.altDomain, "备用服务器的域名")->type_name("DOMAIN");
  initCmd->add_option("--reference-host", init.referenceHost, "网络诊断的参照网站")->type_name("HOST");
  initCmd->add_option("--support-group", init.supportGroup, "客服群号")->type_name("N");
  initCmd->add_option("--download-url", init.downloadUrl, "下载页地址")->type_name("URL");
  initCmd->add_flag("--force", init.force, "覆盖已有的服务目录");

  std::string dir;
  // Optional, so that a port left out can be told from one that was given, and the value in
  // service.json then stays.
  std::optional<std::uint16_t> port, httpPort;
  CLI::App* runCmd = kx::args::addCommand(app, "run", "运行终端服务器和本机的边缘服务器");
  runCmd->add_option("--dir", dir, "服务目录")->type_name("DIR")->required();
  runCmd->add_option("--host", host, "监听地址（默认取 service.json）")->type_name("ADDR");
  runCmd->add_option("--port", port, "终端服务器端口")->type_name("PORT");
  runCmd->add_option("--http-port", httpPort, "模版图片的 HTTP 端口")->type_name("PORT");

  std::string edgeConfig;
  CLI::App* edgeCmd = kx::args::addCommand(app, "edge", "作为独立进程运行一台边缘服务器");
  edgeCmd->add_option("--config", edgeConfig, "admin edge add 生成的 edge-ID.json")->type_name("FILE")->required();

  std::vector<std::string> adminArgs;
  CLI::App* adminCmd = kx::args::addCommand(
      app, "admin", "管理账号、套餐、边缘服务器与集群（kavrix-service admin --dir D 列出全部管理命令）");
  adminCmd->add_option("--dir", dir, "服务目录")->type_name("DIR")->required();
  // The admin commands keep their own words: everything after --dir goes to them as given.
  adminCmd->prefix_command();

  struct Release {
    std::string dir, file, version, tunnel;
    bool mandatory = false;
  } release;
  CLI::App* releaseCmd = kx::args::addCommand(app, "release", "发布客户端新版本");
  releaseCmd->require_subcommand(1);
  CLI::App* releaseAdd =
      kx::args::addCommand(*releaseCmd, "add", "保存新版本、计算摘要，并推送给在线的客户端");
  releaseAdd->add_option("--dir", release.dir, "服务目录")->type_name("DIR")->required();
  releaseAdd->add_option("FILE", release.file, "新版本的 kavrix")->required();
  releaseAdd->add_option("VERSION", release.version, "版本号，如 1.0.8")->required();
  releaseAdd->add_flag("--mandatory", release.mandatory, "强制更新");
  releaseAdd->add_option("--tunnel", release.tunnel, "同时发布的 q7tunnel")->type_name("FILE");

  // A value from parse is the exit code and ends the program before any command runs.
  if (const auto done = kx::args::parse(app, argc, argv)) return *done;
  // Only the two commands that keep running ask for this; the others do their work and exit.
  if (*runCmd || *edgeCmd) kx::net::holdHeapWhileBusy();

  if (*releaseCmd) {
    // Puts the parsed values back into the word list runRelease reads: FILE app, VERSION 1.0.8 and
    // --mandatory in directory D become add, --dir, D, app, 1.0.8, --mandatory. No other case is
    // needed, as add is the only subcommand of release.
    std::vector<std::string> args{"add", "--dir", release.dir, release.file, release.version};
    if (release.mandatory) args.push_back("--mandatory");
    if (!release.tunnel.empty()) args.insert(args.end(), {"--tunnel", release.tunnel});
    return kx::service::runRelease(args, std::cout, std::cerr);
  }

  if (*edgeCmd) return runEdge(edgeConfig);
  if (*initCmd) {
    if (!host.empty()) init.host = host;
    const auto r = kx::service::initServiceDir(init);
    if (!r.ok) {
      std::cerr << r.error << "\n";
      return 1;
    }
    std::cout << "已初始化服务目录 " << init.dir.string() << "\n"
              << "客户端部署配置：" << (std::filesystem::path(init.dir) / "deploy.ini").string() << "\n"
              << "演示账号：" << r.demoAccount << "  密码：" << r.demoPassword << "（只显示这一次）\n";
    return 0;
  }
  if (*runCmd) {
    std::string error;
    auto config = kx::service::loadServiceConfig(dir, error);
    if (!config) {
      std::cerr << error << "\n";
      return 1;
    }
    // The command line wins over service.json, for this run only: the changes are made to the
    // loaded copy and not written back here.
    if (!host.empty()) config->host = host;
    if (port) config->port = *port;
    if (httpPort) config->httpPort = *httpPort;
    return runService(std::move(*config));
  }
  // Only admin gets this far, since one subcommand is required and the others have returned.
  // remaining() holds the words the parser left alone.
  return kx::service::runAdmin(dir, adminCmd->remaining(), std::cin, std::cout, std::cerr);
}
