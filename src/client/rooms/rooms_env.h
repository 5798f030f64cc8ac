#pragma once
// What every part of the hosted-room features reaches outside itself: the authenticated send,
// the login state, the plan, clocks, the probes and fetches (tests inject their own), and the
// shared pop-ups.
#include "client/account/profile.h"
#include "client/app/context.h"
#include "client/rooms/stores.h"

#include <chrono>
#include <functional>
#include <string>

namespace kx::client {

/// The probes and fetches the room features use; empty members take the real ones.
struct RoomProbes {
  /// Server-list latency: ICMP echo then TCP connect, 100 ms. Milliseconds as text or "-1".
  std::function<std::string(const std::string& host, int port)> server;
  /// Room latency by protocol ("TCP", "UDP", "HTTP", "HTTPS") on the public address (host is the
  /// bound domain for HTTP and HTTPS, port then unused); 500 ms.
  std::function<std::string(const std::string& protocol, const std::string& host, int port)> room;
  /// Cluster member: TCP connect, 500 ms.
  std::function<std::string(const std::string& host, int port)> member;
  /// LAN check: TCP connect, 100 ms.
  std::function<std::string(const std::string& host, int port)> lan;
  /// GET of a template image: the body, or empty on failure.
  std::function<std::string(const std::string& url)> fetch;
  /// Name to dotted IPv4, "0.0.0.0" when it does not resolve.
  std::function<std::string(const std::string& host)> resolve;
};

struct RoomsEnv {
  ClientContext* ctx = nullptr;
  /// 其他程序集.添加身份认证发送 with the auto flag as given; false when nothing went out.
  std::function<bool(const std::string& request, bool autoFlag)> send;
  std::function<std::string()> accountName;
  /// This machine's device code (the sn of the login reply).
  std::function<std::string()> deviceCode;
  std::function<AccountView()> account;
  WallClock now;        ///< default: system_clock::now
  SteadyClock steady;   ///< default: steady_clock::now
  RoomProbes probes;
  /// Whether short-lived worker threads (LAN check, template pages, template creation) run on
  /// their own thread; tests may run them inline.
  bool inlineJobs = false;
};

/// Fills every empty member with the real facility (the heartbeat key for the UDP probe comes
/// from the deployment settings).
void completeRoomsEnv(RoomsEnv& env);

}  // namespace kx::client
