/*
 * Sends and receives raw datagrams synchronously on the test thread, and collects text events that
 * other threads report. RawUdp remembers the last address it sent to or received from, which is
 * where reply() goes. EventLog guards its list with one mutex and wakes waiting tests on each new
 * entry.
 */
#pragma once
// Test helpers for the UDP and ARQ tests: a bare datagram socket that plays a scripted peer,
// and a small event log that a test can wait on.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kx::net::testing {

// Owns the descriptor and closes it once, hence no copying.
class RawUdp {
public:
  explicit RawUdp(const char* address = "127.0.0.1", std::uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    // With port 0 the kernel picks the port, so the real one is read back here.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~RawUdp() { ::close(fd_); }
  RawUdp(const RawUdp&) = delete;
  RawUdp& operator=(const RawUdp&) = delete;

  std::uint16_t port() const { return port_; }

  void sendTo(std::uint16_t port, const std::string& data, const char* address = "127.0.0.1") {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // A reply() straight after this goes to the same target, until a received datagram replaces
    // it.
    lastPeer_ = a;
  }
  /// Answers whoever sent the last received datagram.
  void reply(const std::string& data) {
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&lastPeer_), sizeof lastPeer_);
  }

  /// Next datagram within `timeoutMs`, or nullopt.
  std::optional<std::string> receive(int timeoutMs = 2000) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout and a poll error both end as nullopt.
    if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
    // Larger than any UDP payload over IPv4 (65507 bytes), so nothing is cut off. An empty
    // datagram gives an empty string, not nullopt.
    std::string buf(70000, '\0');
    socklen_t len = sizeof lastPeer_;
    const auto n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&lastPeer_), &len);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
  /// Next datagram for which `accept` holds (others are skipped) within `timeoutMs`.
  std::optional<std::string> receiveMatching(const std::function<bool(const std::string&)>& accept, int timeoutMs = 2000) {
    // One deadline covers the whole search, so a stream of unwanted datagrams cannot extend it.
    // Skipped ones are consumed and also change where reply() goes.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) return std::nullopt;
      auto d = receive(static_cast<int>(left));
      if (!d) return std::nullopt;
      if (accept(*d)) return d;
    }
  }

private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  sockaddr_in lastPeer_{};
};

/// Events recorded from network callbacks, as text lines, with waiting.
class EventLog {
public:
  void add(std::string e) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
    }
    // Notified after the unlock, so a woken waiter does not run straight into a held mutex.
    cv_.notify_all();
  }
  bool waitFor(const std::function<bool(const std::vector<std::string>&)>& pred, int timeoutMs = 5000) {
    std::unique_lock lock(mu_);
    // The predicate is tested before sleeping, so earlier events count. It runs under the lock and
    // must not call the locking methods of this log.
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return pred(events_); });
  }
  bool waitCount(const std::string& prefix, std::size_t n, int timeoutMs = 5000) {
    // Uses the static overload, because the public count() would lock the mutex a second time.
    return waitFor([&](const auto& ev) { return count(ev, prefix) >= n; }, timeoutMs);
  }
  std::vector<std::string> snapshot() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::size_t count(const std::string& prefix) const {
    std::lock_guard lock(mu_);
    return count(events_, prefix);
  }

private:
  static std::size_t count(const std::vector<std::string>& ev, const std::string& prefix) {
    std::size_t n = 0;
    // rfind from position 0 matches at the start alone: "recv" counts "recv 5" but not "no recv".
    for (const auto& e : ev) n += e.rfind(prefix, 0) == 0;
    return n;
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

}  // namespace kx::net::testing
