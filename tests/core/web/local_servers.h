/*
 * Gives tests real network peers inside the machine. LocalHttp binds its socket in the
 * constructor, then a thread accepts, reads one request, records it under a mutex, calls the
 * handler and sends the bytes it returned; the waits for input go through ready(), which also
 * watches a pipe the destructor writes to. SelfSignedTls makes a certificate, starts the child
 * process and polls its port, so callers check ok() before using it. Both get their ports at run
 * time instead of using fixed ones.
 */
#pragma once
// Loopback servers for the web and probe tests: a small HTTP server on a thread, and a TLS
// server with a self-made certificate (openssl s_server as a child process).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kx::testing {

inline std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

/// A TCP socket bound to 127.0.0.1 on a free port (listening when asked).
inline int bindLoopback(int type, bool listen, int& port) {
  // Close-on-exec keeps the socket out of child processes such as openssl, which would otherwise
  // hold the port open.
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one and getsockname reports it. On failure port
  // is left as it was.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (listen && ::listen(fd, 16) != 0)) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

/// A loopback port with nothing listening on it.
inline int closedPort() {
  int port = 0;
  // Bound but never connected, the port can be bound again right after the close, which
  // SelfSignedTls relies on.
  int fd = bindLoopback(SOCK_STREAM, false, port);
  ::close(fd);
  return port;
}

struct HttpRequest {
  std::string method, target, head, body;
  /// Every value of the header (name compared without case), in order.
  std::vector<std::string> values(const std::string& name) const {
    std::vector<std::string> out;
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
      size_t end = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, end == std::string::npos ? std::string::npos : end - pos - 2);
      auto colon = line.find(':');
      if (colon != std::string::npos && lower(line.substr(0, colon)) == lower(name)) {
        auto v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        out.push_back(v);
      }
      pos = end;
    }
    return out;
  }
  // An absent header and an empty one both give ""; values() tells them apart.
  std::string header(const std::string& name) const {
    auto v = values(name);
    return v.empty() ? std::string() : v.front();
  }
};

struct HttpReply {
  std::string raw;        ///< written as it stands
  bool holdOpen = false;  ///< keep the connection until the client drops it (or the server stops)
};

// extraHeaders must end each line with \r\n, since only the blank line is added after it.
inline HttpReply reply(int status, const std::string& body, const std::string& extraHeaders = {}) {
  return {"HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n" + extraHeaders + "\r\n" + body};
}

/// One connection at a time, one request per connection.
class LocalHttp {
public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  explicit LocalHttp(Handler handler) : handler_(std::move(handler)) {
    listen_ = bindLoopback(SOCK_STREAM, true, port_);
    if (::pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
    // Started last: serve() uses the socket and the pipe at once.
    thread_ = std::thread([this] { serve(); });
  }
  ~LocalHttp() {
    // Nobody reads this byte, so the pipe stays readable and each later ready() returns false. The
    // join comes before the closes because the thread still uses the descriptors.
    if (stop_[1] >= 0) (void)!::write(stop_[1], "x", 1);
    thread_.join();
    ::close(listen_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<HttpRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

private:
  // Waits for fd or the stop pipe; false when stopping.
  bool ready(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    for (;;) {
      int n = ::poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      // Stopping wins over data that is ready. A hang-up also counts as ready, and the recv that
      // follows then reports it.
      return n > 0 && !(p[1].revents & POLLIN);
    }
  }

  void serve() {
    while (ready(listen_)) {
      int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      handle(c);
      ::close(c);
    }
  }

  void handle(int c) {
    std::string data;
    char buf[4096];
    size_t headEnd;
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
      if (!ready(c)) return;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      data.append(buf, n);
    }
    HttpRequest req;
    req.head = data.substr(0, headEnd);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4.
    auto sp1 = req.head.find(' '), sp2 = req.head.find(' ', sp1 + 1);
    req.method = req.head.substr(0, sp1);
    req.target = req.head.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t length = std::strtoul(req.header("Content-Length").c_str(), nullptr, 10);
    req.body = data.substr(headEnd + 4);
    while (req.body.size() < length) {
      if (!ready(c)) return;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      req.body.append(buf, n);
    }
    {
      // Recorded before the reply goes out, so a client that has its answer finds the request in
      // requests(). The lock ends before the handler runs, which may thus call requests() itself.
      std::lock_guard lock(mutex_);
      requests_.push_back(req);
    }
    HttpReply r = handler_(req);
    size_t sent = 0;
    while (sent < r.raw.size()) {
      // send may take only part of the data. MSG_NOSIGNAL turns a dropped client into an error
      // instead of a SIGPIPE that kills the test process.
      ssize_t n = ::send(c, r.raw.data() + sent, r.raw.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += n;
    }
    if (r.holdOpen)
      while (ready(c) && ::recv(c, buf, sizeof buf, 0) > 0) {
      }
  }

  Handler handler_;
  int listen_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  mutable std::mutex mutex_;
  std::vector<HttpRequest> requests_;
  std::thread thread_;
};

/// `openssl s_server -www` on 127.0.0.1 with a fresh self-signed certificate made out for another
/// name: every GET gets "HTTP/1.0 200 ok". ok() is false when openssl is not available.
class SelfSignedTls {
public:
  SelfSignedTls() {
    dir_ = std::filesystem::temp_directory_path() / ("kx-tls-" + std::to_string(::getpid()) + "-" +
                                                    std::to_string(reinterpret_cast<uintptr_t>(this)));
    std::filesystem::create_directories(dir_);
    const std::string key = (dir_ / "key.pem").string(), cert = (dir_ / "cert.pem").string();
    // -nodes leaves the key without a passphrase, so the server start needs no prompt.
    if (run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days",
             "1", "-subj", "/CN=another.name.example"}) != 0)
      return;
    port_ = closedPort();
    pid_ = spawn({"openssl", "s_server", "-quiet", "-www", "-accept", "127.0.0.1:" + std::to_string(port_),
                  "-cert", cert, "-key", key});
    if (pid_ <= 0) return;
    // Up to 200 tries with 50 ms pauses, about 10 seconds.
    for (int i = 0; i < 200 && !ok_; ++i) {  // until it listens
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port_);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ok_ = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (!ok_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~SelfSignedTls() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }

private:
  static pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // The pointers borrow from args, which outlives the spawn call; the list must end in a null
    // pointer.
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
  }
  static int run(const std::vector<std::string>& args) {
    pid_t pid = spawn(args);
    int status = 0;
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    // A child killed by a signal gives -1, so only 0 means success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::filesystem::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool ok_ = false;
};

}  // namespace kx::testing
