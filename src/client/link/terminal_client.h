#pragma once
// 终端客户端: the one connection to the terminal server. It reconnects by itself with the
// failover over the primary host and its alternates, says hello on every new connection with
// the run's client key number, sends the heartbeat, keeps the status text, and hands every
// received pack to the terminal queue.
#include "client/app/context.h"
#include "client/app/state.h"
#include "core/net/tcp_client.h"
#include "core/proto/envelope.h"
#include "client/link/failover.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace kx::client {

inline constexpr std::string_view kStatusNoLink = "请点击按钮开始网络诊断";
inline constexpr std::string_view kNotConnectedBox = "服务器异常，等 5 秒再试";

/// What the status button and its icon show.
struct LinkView {
  std::string statusText{kStatusNoLink};
  bool connected = false;
  bool operator==(const LinkView&) const = default;
};

struct TerminalOptions {
  std::string primaryHost;   ///< terminal_host of deploy.ini
  std::string altDomain;     ///< alt_domain of deploy.ini
  std::uint16_t port = 2333;
  Resolver resolve;          ///< default: kx::net::resolve
  /// The status latency: milliseconds as text, "-1" on failure. Default: ICMP echo, 1000 ms.
  std::function<std::string(const std::string& host)> latency;
  std::chrono::milliseconds period{1000};
};

class TerminalClient {
public:
  struct Events {
    std::function<void(std::string body)> onFrame;  ///< 终端客户端_接收数据: must only park the body
    std::function<void()> onLinkLost;               ///< 终端客户端_断开连接 (feedback 666, 666)
  };

  TerminalClient(ClientContext& ctx, TerminalOptions options, Events events);
  ~TerminalClient();
  TerminalClient(const TerminalClient&) = delete;
  TerminalClient& operator=(const TerminalClient&) = delete;

  /// Starts 终端客户端_自动重连线程 and 终端客户端_心跳包线程; both end with the closing flag.
  void startThreads();
  /// Ends both threads and the connection (after the closing flag, or when tearing down); what
  /// was sent last gets up to a second to go out first.
  void shutdown();

  /// 终端客户端_发送数据: signs, seals and sends one request. Refused unless connected; a
  /// refused user request shows "服务器异常，等 5 秒再试", a refused auto request is silent.
  bool send(std::string_view requestJson, bool autoFlag);
  /// 其他程序集.添加身份认证发送: the identity members first; nothing is sent (false) while the
  /// account name, token or time is empty.
  bool sendAuthenticated(const proto::Identity& identity, std::string_view requestJson, bool autoFlag);

  /// Server clock offset in ms, set from the sealed auth reply.
  void setServerOffset(std::int64_t ms) { serverOffset_ = ms; }
  std::int64_t serverOffset() const { return serverOffset_; }

  /// Update-in-progress: while set, no reconnection happens.
  void setUpdateInProgress(bool on) { updateInProgress_ = on; }
  /// Closes the current connection (the reconnect thread opens the next one unless held).
  void stopConnection() { client_.stop(); }

  net::TcpPackClient::State state() const { return client_.state(); }
  bool isConnected() const { return client_.isConnected(); }
  std::string host() const;
  /// HP_Client_GetRemoteHost.
  std::optional<net::Endpoint> remoteHost() const { return client_.remoteHost(); }
  /// Number of connections established so far (each said hello).
  std::uint64_t connectionCount() const { return connections_; }
  StateCell<LinkView>& view() { return view_; }

  /// One pass of the reconnect thread (status, host choice, start); exposed for the thread only.
  void reconnectPass();

private:
  bool startService();  // 终端客户端_启动服务
  void heartbeatLoop(std::stop_token st);
  void reconnectLoop(std::stop_token st);

  ClientContext& ctx_;
  TerminalOptions options_;
  Events events_;
  FailoverChooser chooser_;
  net::TcpPackClient client_;
  std::string heartbeat_;
  mutable std::mutex hostMtx_;
  std::string host_;
  std::atomic<std::int64_t> serverOffset_{0};
  std::atomic<bool> updateInProgress_{false};
  std::atomic<std::uint64_t> connections_{0};
  StateCell<LinkView> view_;
  std::jthread reconnect_, heartbeat_thread_;
  std::optional<std::stop_callback<std::function<void()>>> onClosing_;
};

}  // namespace kx::client
