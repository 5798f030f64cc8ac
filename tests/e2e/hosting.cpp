/*
 * Runs the real programs and plays the network peers around them for the end-to-end tests: child
 * processes, an outside TCP client, and echo and web servers on a LAN address. The servers bind to
 * port 0 and publish the port they were given, which a test then passes to createP2pRoom so that
 * the room points at them. createP2pRoom drives the command-line client in one working directory,
 * logging in first, then creating the room, then reading its number back from the list. Setup
 * failures are recorded as gtest expectations rather than thrown, so a test carries on after them.
 */
#include "hosting.h"

#include "service_process.h"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

namespace kx::e2e {

Child::Child(const std::vector<std::string>& argv, std::filesystem::path log)
    : log_(std::move(log)), pid_(spawn(argv, log_)) {}

Child::~Child() {
  // Once waitStatus has collected the exit, the system may give the pid to another process, so
  // ended_ keeps the kill from reaching a stranger.
  if (pid_ > 0 && !ended_) {
    ::kill(pid_, SIGKILL);
    waitExit(pid_, std::chrono::seconds(10));
  }
}

std::string Child::output() const { return log_.empty() ? std::string() : readFile(log_); }

void Child::signal(int sig) { ::kill(pid_, sig); }

std::optional<int> Child::waitStatus(std::chrono::milliseconds limit) {
  int status = 0;
  if (!waitExit(pid_, limit, &status)) return std::nullopt;
  ended_ = true;
  return status;
}

int Child::wait(std::chrono::milliseconds limit) {
  const auto status = waitStatus(limit);
  if (!status) return -1;
  // A child ended by SIGKILL (9) gives 137, as a shell would report it.
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
}

std::optional<int> Child::terminate() {
  signal(SIGTERM);
  return waitStatus();
}

sockaddr_in ipv4(const std::string& host, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  return a;
}

Outside::Outside(const std::string& host, int port, const std::string& from) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!from.empty()) {
    // Port 0 fixes only the source address; the kernel still picks the local port.
    const auto src = ipv4(from, 0);
    ::bind(fd_, reinterpret_cast<const sockaddr*>(&src), sizeof src);
  }
  const auto a = ipv4(host, port);
  ok_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

Outside::~Outside() {
  if (fd_ >= 0) ::close(fd_);
}

int Outside::localPort() const {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

bool Outside::send(std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into a
    // false return instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string Outside::read(size_t n, std::chrono::milliseconds limit) {
  // 1500 ms becomes 1 s and 500000 µs. The timeout restarts with each recv, so a trickling peer
  // can hold the call longer than limit, and a limit of 0 means no timeout at all.
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    // Asking for no more than is still missing leaves later bytes in the socket for the next read.
    const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

bool Outside::endsWithin(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // Slices of 200 ms let the loop look at the deadline again, so it can overrun by about one
    // slice.
    timeval tv{0, 200000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    const ssize_t got = ::recv(fd_, &c, 1, 0);
    // Zero is an orderly close and an error other than a timeout is a reset. Data that arrives is
    // consumed and thrown away, so read what matters beforehand.
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
  }
  return false;
}

LanEcho::LanEcho(const std::string& ip, bool udp) {
  if (udp) {
    net::UdpSettings s;
    s.detectAttempts = 0;
    s.detectIntervalMs = 0;
    s.maxDatagram = 65536;
    udpServer_ = std::make_unique<net::UdpServer>(s);
    udpServer_->onReceive = [this](net::ConnId id, std::string& d) { udpServer_->send(id, d); };
    EXPECT_TRUE(udpServer_->start(ip, 0));
    port_ = udpServer_->localPort();
  } else {
    tcpServer_.setEvents({nullptr,
                          [this](net::ConnId id, std::string_view d) {
                            // The comparison is with one received chunk: "quit" joined to other
                            // bytes is echoed like the rest.
                            if (d == "quit") tcpServer_.disconnect(id);
                            else tcpServer_.send(id, d);
                          },
                          nullptr});
    EXPECT_TRUE(tcpServer_.start(ip, 0));
    port_ = tcpServer_.port();
  }
}

LanEcho::~LanEcho() {
  // The receive handlers capture this, so the servers are stopped before the members go.
  if (udpServer_) udpServer_->stop();
  tcpServer_.stop();
}

LanWeb::LanWeb(const std::string& ip, std::string page) : page_(std::move(page)) {
  server_.setEvents({nullptr,
                     [this](net::ConnId id, std::string_view d) {
                       std::lock_guard lock(m_);
                       // A request head may arrive split over several chunks, so the unfinished
                       // part is kept per connection.
                       std::string& buf = pending_[id];
                       buf.append(d);
                       // One chunk may complete several requests, and each gets its own reply.
                       // After one full head followed by "GET", one reply goes out and "GET" stays
                       // buffered.
                       for (auto end = buf.find("\r\n\r\n"); end != std::string::npos; end = buf.find("\r\n\r\n")) {
                         buf.erase(0, end + 4);
                         server_.send(id, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                              std::to_string(page_.size()) + "\r\n\r\n" + page_);
                       }
                     },
                     [this](net::ConnId id, net::SocketOp, int) {
                       std::lock_guard lock(m_);
                       pending_.erase(id);
                     }});
  EXPECT_TRUE(server_.start(ip, 0));
}

LanWeb::~LanWeb() { server_.stop(); }

CliRoom createP2pRoom(const Service& service, const std::filesystem::path& runDir, const std::string& protocol,
                      const std::string& lanIp, std::uint16_t lanPort) {
  const std::string workdir = runDir.string();
  CliRoom room;
  std::string out;
  EXPECT_EQ(run({KX_CLI_BIN, "--workdir", workdir, "login", service.demoUser(), "--device", "new"}, out,
                service.demoPassword() + "\n"),
            0)
      << out;
  EXPECT_EQ(run({KX_CLI_BIN, "--workdir", workdir, "room", "create", "--name", "联机房间", "--protocol", protocol,
                 "--lan", lanIp + ":" + std::to_string(lanPort), "--mode", "2"},
                out),
            0)
      << out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  // With the trailing line ends stripped, this takes the last line. For single-line output rfind
  // gives npos, and npos + 1 wraps to 0, taking it whole.
  room.natId = out.substr(out.rfind('\n') + 1);
  // The room number is the first column of the room's line in the list.
  EXPECT_EQ(run({KX_CLI_BIN, "--workdir", workdir, "rooms"}, out), 0) << out;
  // The tabs on both sides make the whole column match, so an ID that is part of a longer one is
  // not mistaken for it.
  const auto at = out.find("\t" + room.natId + "\t");
  if (at != std::string::npos) {
    const auto start = out.rfind('\n', at);
    const auto from = start == std::string::npos ? 0 : start + 1;
    // In "h\n1001\tabc\t" the match is at 6 and the line starts at 2, giving "1001".
    room.number = out.substr(from, at - from);
  }
  EXPECT_FALSE(room.number.empty()) << out;
  return room;
}

}  // namespace kx::e2e
