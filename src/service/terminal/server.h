#pragma once
// The terminal server (TCP 2333): pack framing, the hello, the sealed and signed requests, the
// heartbeat, idle links, and the pushes an admin asks for.
#include "core/json/json.h"
#include "core/net/io_pool.h"
#include "core/net/tcp_server.h"
#include "service/config.h"
#include "service/db/store.h"
#include "service/terminal/accounts.h"
#include "service/terminal/mailer.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace kx::service {

class TerminalServer {
public:
  explicit TerminalServer(ServiceConfig config);
  ~TerminalServer();
  TerminalServer(const TerminalServer&) = delete;
  TerminalServer& operator=(const TerminalServer&) = delete;

  /// Listens on config.host:config.port (port 0 = any); error in Chinese.
  bool start(std::string& error);
  void stop();
  std::uint16_t port() const { return server_.port(); }
  std::size_t connectionCount() const { return server_.connectionCount(); }

private:
  struct Link {
    net::ConnId id = 0;
    std::string ip;
    std::int64_t openedMs = 0;
    std::atomic<std::int64_t> lastSeenMs{0};
    std::atomic<int> queued{0};
    // Owned by the worker thread:
    bool introduced = false;
    bool refused = false;
    std::string keyNumber, linkKey, version, osName;
    int garbage = 0;
    std::optional<std::int64_t> accountId;
    std::string onlineToken;
  };
  struct Task {
    // The link itself, not its ID: a request that arrived whole is handled even when the peer
    // closed right after it (a logout before the client exits).
    std::shared_ptr<Link> link;
    std::string body;
  };

  void onConnect(net::ConnId id);
  void onReceive(net::ConnId id, std::string_view body);
  void onClose(net::ConnId id);

  void work(std::stop_token stop);
  void handleFrame(Link& link, const std::string& body);
  void handleHello(Link& link, const Json& hello);
  void handleRequest(Link& link, Json request);
  void refuse(Link& link, const std::string& msg);
  void badFrame(Link& link);
  void sendSealed(Link& link, const Json& message);
  void pushLogout(std::int64_t accountId, const std::string& text);
  void housekeeping();
  void runCommand(const db::Command& command);

  std::shared_ptr<Link> find(net::ConnId id);

  ServiceConfig config_;
  std::string heartbeat_;  // the heartbeat body: compared, never decoded
  net::IoPool pool_;
  net::TcpPackServer server_;
  std::unique_ptr<db::Store> store_;
  std::unique_ptr<Mailer> mailer_;
  std::unique_ptr<AccountService> accounts_;

  mutable std::mutex linksMtx_;
  std::unordered_map<net::ConnId, std::shared_ptr<Link>> links_;

  std::mutex queueMtx_;
  std::condition_variable_any queueCv_;
  std::deque<Task> queue_;
  std::size_t queuedBytes_ = 0;

  std::unordered_map<std::string, std::int64_t> seenSigns_;  // key number + sign -> timestamp ms
  std::int64_t lastHousekeepingMs_ = 0;
  std::jthread worker_;
};

}  // namespace kx::service
