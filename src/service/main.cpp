// kavrix-service: init | run | edge | admin.
#include "core/net/fd_limit.h"
#include "service/admin.h"
#include "service/config.h"
#include "service/edge/edge_control.h"
#include "service/terminal/server.h"

#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

int usage() {
  std::cerr << "用法：\n"
               "  kavrix-service init --dir D [--host ADDR] [--edge ADDR]... [--alt-domain DOMAIN]\n"
               "                      [--reference-host HOST] [--support-group N] [--download-url URL] [--force]\n"
               "  kavrix-service run --dir D [--host ADDR] [--port N] [--http-port N]\n"
               "  kavrix-service edge --config FILE   （FILE 由 admin edge add 生成）\n"
               "  kavrix-service admin --dir D add-user NAME PASSWORD|- EMAIL | codes | kick NAME | require-email NAME |\n"
               "                       push-update URL MD5 VERSION [--force] |\n"
               "                       plan NAME [--rooms N] [--mbps N] [--day-flow GB] [--visitors N] [--devices N]\n"
               "                            [--p2p yes|no] [--console yes|no] | set-plan USER PLAN [--days N] |\n"
               "                       traffic USER [--add GB] |\n"
               "                       message add TITLE FILE [--to USER|--all] [--highlight]\n";
  return 2;
}

/// Before any thread starts: the stop signals blocked, so only sigwait sees them, and room for
/// many connections.
sigset_t prepareProcess() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  if (const std::string low = kx::net::raiseOpenFileLimit(); !low.empty()) std::cerr << low << std::endl;
  return set;
}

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
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  const std::string command = args[0];
  if (command == "edge") {
    if (args.size() != 3 || args[1] != "--config") return usage();
    return runEdge(args[2]);
  }
  std::string dir;
  std::vector<std::string> rest;
  kx::service::InitOptions init;
  std::string host, port, httpPort;
  for (std::size_t i = 1; i < args.size(); ++i) {
    auto value = [&](std::string& into) {
      if (i + 1 >= args.size()) return false;
      into = args[++i];
      return true;
    };
    const std::string& a = args[i];
    std::string v;
    if (a == "--dir" && rest.empty()) {
      if (!value(dir)) return usage();
    } else if (command == "admin") {
      rest.push_back(a);
    } else if (a == "--host") {
      if (!value(host)) return usage();
    } else if (a == "--port" && command == "run") {
      if (!value(port)) return usage();
    } else if (a == "--http-port" && command == "run") {
      if (!value(httpPort)) return usage();
    } else if (a == "--edge" && command == "init") {
      if (!value(v)) return usage();
      init.edges.push_back(v);
    } else if (a == "--alt-domain" && command == "init") {
      if (!value(init.altDomain)) return usage();
    } else if (a == "--reference-host" && command == "init") {
      if (!value(init.referenceHost)) return usage();
    } else if (a == "--support-group" && command == "init") {
      if (!value(init.supportGroup)) return usage();
    } else if (a == "--download-url" && command == "init") {
      if (!value(init.downloadUrl)) return usage();
    } else if (a == "--force" && command == "init") {
      init.force = true;
    } else {
      return usage();
    }
  }
  if (dir.empty()) return usage();

  if (command == "init") {
    init.dir = dir;
    if (!host.empty()) init.host = host;
    const auto r = kx::service::initServiceDir(init);
    if (!r.ok) {
      std::cerr << r.error << "\n";
      return 1;
    }
    std::cout << "已初始化服务目录 " << dir << "\n"
              << "客户端部署配置：" << (std::filesystem::path(dir) / "deploy.ini").string() << "\n"
              << "演示账号：" << r.demoAccount << "  密码：" << r.demoPassword << "（只显示这一次）\n";
    return 0;
  }
  if (command == "run") {
    std::string error;
    auto config = kx::service::loadServiceConfig(dir, error);
    if (!config) {
      std::cerr << error << "\n";
      return 1;
    }
    if (!host.empty()) config->host = host;
    for (auto [text, into] : {std::pair{&port, &config->port}, std::pair{&httpPort, &config->httpPort}}) {
      if (text->empty()) continue;
      char* end = nullptr;
      const long p = std::strtol(text->c_str(), &end, 10);
      if (*end != '\0' || p < 0 || p > 65535) return usage();
      *into = static_cast<std::uint16_t>(p);
    }
    return runService(std::move(*config));
  }
  if (command == "admin") return kx::service::runAdmin(dir, rest, std::cin, std::cout, std::cerr);
  return usage();
}
