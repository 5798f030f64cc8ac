#pragma once
// A kavrix-service of its own for one test: initialised in a temporary directory for one
// loopback address, started, killed and restarted as the test needs; and child processes.
#include "fixtures.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace kx::e2e {

/// Spawns argv[0] with its output appended to logFile (or discarded); -1 on failure.
pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& logFile = {});
/// Runs a program to its end; returns its exit status and fills output (stdout and stderr).
int run(const std::vector<std::string>& argv, std::string& output, const std::string& input = {});
/// Reaps a child that ended; true when it did within limit.
bool waitExit(pid_t pid, std::chrono::milliseconds limit, int* status = nullptr);
/// True when a TCP connect to host:port succeeds.
bool accepts(const std::string& host, int port);

class Service {
public:
  explicit Service(std::string host);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  /// Starts `run` and waits until the terminal port accepts connections.
  void start();
  /// SIGKILL, as a crash would end it.
  void kill();
  /// `admin` with the given arguments; output gets what it printed.
  int admin(const std::vector<std::string>& args, std::string& output, const std::string& input = {}) const;
  /// The newest outbox code for an address and purpose, empty when there is none.
  std::string latestCode(const std::string& address, const std::string& purpose) const;

  const std::filesystem::path& dir() const { return dir_.path(); }
  const std::string& host() const { return host_; }
  const std::string& demoUser() const { return demoUser_; }
  const std::string& demoPassword() const { return demoPassword_; }

private:
  client::testing::TempDir dir_;
  std::string host_, demoUser_, demoPassword_;
  pid_t pid_ = -1;
};

}  // namespace kx::e2e
