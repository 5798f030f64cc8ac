// Pieces the hosting-side end-to-end tests share: child programs that end with the test, the
// room's service on a LAN address, and a P2P room created with kavrix-cli.
#pragma once

#include "core/net/tcp_server.h"
#include "core/net/udp_server.h"

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kx::e2e {

class Service;

/// A program started by a test and killed with it when it is still running.
class Child {
public:
  /// Output goes to log (appended), or nowhere when log is empty.
  explicit Child(const std::vector<std::string>& argv, std::filesystem::path log = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  std::string output() const;
  void signal(int sig);
  /// The raw wait status once it ended; nullopt when it did not end within limit.
  std::optional<int> waitStatus(std::chrono::milliseconds limit = std::chrono::seconds(20));
  /// The exit code (128 + signal when a signal ended it); -1 when it did not end in time.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  /// SIGTERM, then waitStatus.
  std::optional<int> terminate();

private:
  std::filesystem::path log_;
  pid_t pid_;
  bool ended_ = false;
};

/// An IPv4 socket address.
sockaddr_in ipv4(const std::string& host, int port);

/// One visitor's blocking connection to a public address, optionally from a chosen source address.
class Outside {
public:
  Outside(const std::string& host, int port, const std::string& from = {});
  ~Outside();
  Outside(const Outside&) = delete;
  Outside& operator=(const Outside&) = delete;

  bool ok() const { return ok_; }
  int localPort() const;
  bool send(std::string_view data);
  /// Up to n bytes: fewer when the connection ended or limit passed without data.
  std::string read(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20));
  /// True when the far end closed or reset the connection within the limit.
  bool endsWithin(std::chrono::milliseconds limit = std::chrono::seconds(20));

private:
  int fd_ = -1;
  bool ok_ = false;
};

/// The room's service on the LAN: a TCP echo (that closes on "quit") or a UDP echo.
class LanEcho {
public:
  LanEcho(const std::string& ip, bool udp);
  ~LanEcho();
  std::uint16_t port() const { return port_; }

private:
  net::TcpServer tcpServer_;
  std::unique_ptr<net::UdpServer> udpServer_;
  std::uint16_t port_ = 0;
};

/// A LAN web server answering every request with its own page (kept alive).
class LanWeb {
public:
  LanWeb(const std::string& ip, std::string page);
  ~LanWeb();
  std::uint16_t port() const { return server_.port(); }

private:
  net::TcpServer server_;
  std::string page_;
  std::mutex m_;
  std::map<net::ConnId, std::string> pending_;
};

/// A room with P2P created by kavrix-cli in runDir, logged in there first as a new device of the
/// demo account. Failures are reported as test failures; number is empty then.
struct CliRoom {
  std::string natId, number;
};
CliRoom createP2pRoom(const Service& service, const std::filesystem::path& runDir, const std::string& protocol,
                      const std::string& lanIp, std::uint16_t lanPort);

}  // namespace kx::e2e
