/*
 * Decides whether this process is the first instance, and lets a later one wake it. acquire()
 * tries an exclusive lock without waiting: the winner starts a small pack server, while a loser
 * connects to that server, sends the wake-up message and reports Second. Lock file trouble other
 * than a held lock still yields First, with the reason kept in the error text.
 */
#include "client/app/instance_guard.h"

#include "core/codec/codec.h"
#include "core/net/tcp_client.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace kx::client {

std::string instanceLockName() { return codec::md5Hex("kavrix").substr(8, 16); }

InstanceGuard::InstanceGuard(InstanceGuardOptions options, std::function<void()> onWake)
    : options_(std::move(options)), onWake_(std::move(onWake)) {}

InstanceGuard::~InstanceGuard() {
  if (server_) server_->stop();
  if (lockFd_ >= 0) ::close(lockFd_);
}

InstanceGuard::Role InstanceGuard::acquire() {
  const auto path = options_.lockDir / (options_.lockName + ".lock");
  // O_CLOEXEC keeps the descriptor out of programs this process executes; an inherited copy would
  // hold the lock after the client has ended.
  lockFd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd_ < 0) {
    // Without a lock file the guard cannot tell; running twice is better than not at all.
    error_ = "无法打开锁文件 " + path.string() + "：" + std::strerror(errno);
  } else if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    ::close(lockFd_);
    // Marks the descriptor as closed, so the destructor does not close that number again.
    lockFd_ = -1;
    if (errno == EWOULDBLOCK) {
      wakeFirst();
      return Role::Second;
    }
    error_ = "无法锁定 " + path.string() + "：" + std::strerror(errno);
  }

  server_ = std::make_unique<net::TcpPackServer>();
  net::TcpEvents ev;
  ev.onReceive = [this](net::ConnId, std::string_view body) {
    if (body == kWakeUpMessage && onWake_) onWake_();
  };
  server_->setEvents(std::move(ev));
  server_->setMaxConnectionsPerAddress(8);  // a second instance connects once, briefly
  std::error_code ec;
  if (!server_->start(options_.address, options_.port, &ec)) {
    // A lock error may already be stored, so this one is appended after a separator.
    error_ += (error_.empty() ? "" : "；") + std::string("唤醒服务无法监听 ") + options_.address + ":" +
              std::to_string(options_.port) + "：" + ec.message();
  }
  return Role::First;
}

bool InstanceGuard::wakeFirst() {
  net::TcpPackClient client;
  if (!client.start(options_.address, options_.port, options_.address, 0)) return false;
  // The connection is polled: with the defaults, 50 tries 100 ms apart wait about 5 seconds.
  for (int i = 0; i < options_.wakeTries; ++i) {
    if (client.isConnected()) {
      const bool sent = client.send(kWakeUpMessage);
      // Give the bytes a moment to leave before the process ends.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      client.stop();
      return sent;
    }
    if (client.state() == net::TcpPackClient::Stopped) break;
    std::this_thread::sleep_for(options_.wakeInterval);
  }
  client.stop();
  return false;
}

}  // namespace kx::client
