#pragma once
// The client core of one run without windows: the start-up steps that create the long-lived
// objects and threads, and the one shutdown routine. The desktop and kavrix-cli both own one.
#include "client/account/profile.h"
#include "client/app/context.h"
#include "client/link/dispatcher.h"
#include "client/link/terminal_client.h"
#include "client/link/terminal_queue.h"
#include "client/login/login_flow.h"

#include <memory>

namespace kx::client {

struct ClientAppOptions {
  /// Terminal server port (the service's default 2333).
  std::uint16_t terminalPort = 2333;
  Resolver resolve;  ///< default: the system resolver
  std::function<std::string(const std::string&)> latency;  ///< default: ICMP echo
};

class ClientApp {
public:
  /// Start-up (without windows): terminal queue, device code, terminal client, logged-out
  /// state. Nothing connects before start().
  ClientApp(ClientContext& ctx, ClientAppOptions options = {});
  ~ClientApp();
  ClientApp(const ClientApp&) = delete;
  ClientApp& operator=(const ClientApp&) = delete;

  /// Starts the reconnect and heartbeat threads; the first pass connects at once.
  void start();

  struct CloseOptions {
    /// Whether the tunnel program is ended; the desktop passes !serviceOnly.
    bool stopTunnel = true;
  };
  /// 其他程序集.关闭程序: ends the tunnel program (by option), logs out, sets the closing flag and
  /// joins every worker thread. Safe to call twice.
  void close(CloseOptions options);

  ClientContext& context() { return ctx_; }
  TerminalClient& link() { return *link_; }
  Dispatcher& dispatcher() { return dispatcher_; }
  LoginFlow& login() { return *login_; }
  StateCell<AccountView>& account() { return account_; }

private:
  ClientContext& ctx_;
  Dispatcher dispatcher_;
  StateCell<AccountView> account_;
  std::unique_ptr<TerminalQueue> queue_;
  std::unique_ptr<TerminalClient> link_;
  std::unique_ptr<LoginFlow> login_;
  bool closed_ = false;
};

}  // namespace kx::client
