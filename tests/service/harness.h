#pragma once
// A real service on loopback and a client link that speaks the real wire (core TcpPackClient and
// the proto envelope), for the service tests and the load program.
#include "core/json/json.h"
#include "core/net/io_pool.h"
#include "core/net/tcp_client.h"
#include "core/proto/envelope.h"
#include "service/config.h"
#include "service/terminal/server.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kx::service::test {

using kx::json::Json;
using namespace std::chrono_literals;

/// A fresh service directory (init) in a temporary folder, removed at the end.
struct ServiceDir {
  explicit ServiceDir(const std::string& host, std::vector<std::string> edges = {"127.0.0.1"});
  ~ServiceDir();
  std::filesystem::path dir;
  ServiceConfig config;
  std::string demoPassword;
};

/// Waits for a condition; the limit is a safety net against hangs, not a speed expectation.
template <class Pred>
bool eventually(Pred p, std::chrono::milliseconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!p()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

/// The hello a client sends first, under the given key number.
std::string helloBody(const std::string& serverPublicPem, const std::string& scramblerKey, const std::string& version,
                      const std::string& keyNumber);

/// One client link. Frames are collected as they arrive; next() opens them with the link key.
class ClientLink {
public:
  explicit ClientLink(net::IoPool& pool = net::IoPool::shared());
  ~ClientLink();

  bool connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds wait = 3s);
  /// Sends the hello; the key number is drawn unless given.
  bool hello(const std::string& serverPublicPem, const std::string& scramblerKey, const std::string& version = "1.0.7",
             std::string keyNumber = {});
  /// Hello, then waits for the sealed `auth` "yes".
  bool handshake(const ServiceConfig& config);
  bool sendRaw(std::string_view body) { return client_.send(body); }
  bool heartbeat(const ServiceConfig& config);

  /// Signs and seals a request as the client does (identity merged in front when given).
  std::string sealRequest(const Json& request, bool autoFlag = false, std::optional<std::int64_t> timestampMs = {});
  bool request(const Json& request, bool autoFlag = false) { return client_.send(sealRequest(request, autoFlag)); }
  /// Sends the request and waits for the reply of its type.
  std::optional<Json> call(const Json& request, bool autoFlag = false);

  /// The next frame, opened (sealed) or as plain JSON (plain auth); nullopt on time-out.
  std::optional<proto::Opened> nextFrame(std::chrono::milliseconds wait = 5s);
  /// The next frame as it came; nullopt on time-out.
  std::optional<std::string> nextRaw(std::chrono::milliseconds wait = 5s);
  /// The next opened message whose type (without the auto marker) is `type`; others skipped.
  std::optional<Json> next(const std::string& type, std::chrono::milliseconds wait = 5s);
  /// Waits until the service closes the link.
  bool waitClosed(std::chrono::milliseconds wait);
  bool connected() const { return client_.isConnected(); }

  proto::Identity identity;  // merged into requests when name is set
  std::string tunnelSecret;  // of the login's device, as the client keeps it for q7tunnel
  std::string keyNumber;
  bool offerStrongKey = false;  // the hello offers a strong key, as our client's does
  std::string helloBody;        // the last hello sent
  /// The keys the link seals and opens with (the classic link key unless the offer was taken).
  std::unique_ptr<proto::ClientLinkKeys> keys;

private:
  net::TcpPackClient client_;
  std::mutex mtx_;
  std::condition_variable cv_;
  std::deque<std::string> frames_;
  bool connectedOnce_ = false, closed_ = false;
};

/// What q7tunnel does on a fresh link: asks for a challenge, then sends tunnel_auth with the
/// proof under secret. The tunnel_auth reply, or nullopt when a reply did not come.
std::optional<Json> proveTunnel(ClientLink& link, const std::string& sn, const std::string& secret);

/// The service running in this process on host (port chosen by the system). Its edge role is
/// off unless an edge port is given (it binds that port on each edge address).
struct RunningService {
  explicit RunningService(const std::string& host, int idleTimeoutSeconds = 30,
                          std::vector<std::string> edges = {"127.0.0.1"}, std::uint16_t edgePort = 0,
                          const std::function<void(ServiceConfig&)>& adjust = {});
  ServiceDir dir;
  std::unique_ptr<TerminalServer> server;
  std::uint16_t port = 0;
  std::uint16_t httpPort = 0;
  std::string host;

  /// A link that has completed its hello.
  std::unique_ptr<ClientLink> link();
  /// Adds an account (password "password1", e-mail name@example.com) on a plan.
  void addAccount(const std::string& name, const std::string& plan = "体验版");
  /// A link logged in to the account on the device sn ("new" binds a new device); its identity
  /// is set. nullptr when the login fails.
  std::unique_ptr<ClientLink> login(const std::string& name, const std::string& sn = "new");
  /// Runs fixture SQL on the service's database.
  void sql(const std::string& statement);
  /// The newest code the outbox holds for address and purpose.
  std::string codeFor(const std::string& address, const std::string& purpose);
  /// Runs kavrix-service admin in-process; returns its exit code.
  int admin(const std::vector<std::string>& args, std::string* output = nullptr);
};

}  // namespace kx::service::test
