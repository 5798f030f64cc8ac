#pragma once
// A kavrix-service of its own for one test: initialised in a temporary directory for one
// loopback address, started, killed and restarted as the test needs; and child processes.
#include "core/ini/deploy.h"
#include "core/json/json.h"
#include "core/net/tcp_client.h"
#include "fixtures.h"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kx::e2e {

/// Spawns argv[0] with its output appended to logFile (or discarded); -1 on failure.
pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& logFile = {});
/// Runs a program to its end; returns its exit status and fills output (stdout and stderr). One that
/// has not ended after two minutes is killed and reported as -1 with a line saying so.
int run(const std::vector<std::string>& argv, std::string& output, const std::string& input = {});
/// Reaps a child that ended; true when it did within limit.
bool waitExit(pid_t pid, std::chrono::milliseconds limit, int* status = nullptr);
/// True when a TCP connect to host:port succeeds.
bool accepts(const std::string& host, int port);

class Service {
public:
  /// edges: the edge servers' addresses when not the one at host (two or more make a cluster).
  explicit Service(std::string host, const std::vector<std::string>& edges = {});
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

/// A file's whole content; empty when it cannot be read.
std::string readFile(const std::filesystem::path& file);

/// Polls pred every 20 ms until it holds (true) or limit passes (false): a guard against a hang,
/// never a measure of speed.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

/// A bare terminal link that speaks as a client would (hello, signed and sealed requests), for
/// asking the service what an account's client sees. After login() every request carries the
/// identity members of that session.
class ServiceLink {
public:
  ServiceLink(const std::string& host, const ini::DeploySettings& deploy, std::string osName);
  ~ServiceLink();
  ServiceLink(const ServiceLink&) = delete;
  ServiceLink& operator=(const ServiceLink&) = delete;

  /// Waits for the hello's answer, then logs in as a new device of the account.
  bool login(const std::string& name, const std::string& password);
  /// The next received message of this type (the auto marker aside).
  std::optional<json::Json> await(const std::string& type, std::chrono::milliseconds limit = std::chrono::seconds(20));
  /// Sends one request and waits for the answer of its type.
  std::optional<json::Json> request(const json::Json& request, bool withIdentity = true);

private:
  std::string key_, linkKey_;
  json::Json identity_ = json::Json::object();
  net::TcpPackClient client_;
  std::mutex mtx_;
  std::condition_variable cv_;
  std::deque<json::Json> inbox_;
};

}  // namespace kx::e2e
