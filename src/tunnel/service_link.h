#pragma once
// The tunnel program's link to the terminal server: it says hello as the client does, names
// this device and proves it (tunnel_challenge, tunnel_auth) with the secret config.ini keeps
// beside the device code, keeps the heartbeat going and reconnects by itself (5 s after a
// lost link, 30 s after a refusal or a missing configuration, 60 s after being sent off).
#include "core/ini/deploy.h"
#include "tunnel/edge_links.h"
#include "tunnel/host_visit.h"
#include "tunnel/tunnel_log.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>

namespace kx::tunnel {

inline constexpr char kTunnelVersion[] = "1.0.7";

struct LinkOptions {
  std::filesystem::path runDir;
  std::uint16_t port = 2333;
  std::string osName;
  long pid = 0;
  /// Where p2p_visit and p2p_close go; none: visits are not served.
  HostVisits* visits = nullptr;
  /// Where tunnel_rooms goes and whose room statuses go back; none: no public relay.
  EdgeLinks* relays = nullptr;
};

class ServiceLink {
public:
  ServiceLink(LinkOptions options, TunnelLog& log);
  ~ServiceLink();
  ServiceLink(const ServiceLink&) = delete;
  ServiceLink& operator=(const ServiceLink&) = delete;

  /// Keeps the link until stop is requested; returns within a second of that.
  void run(std::stop_token stop);

  /// How one attempt ended, and so how long to wait before the next.
  enum class Outcome { Stopped, LinkLost, Refused, Kicked, NotConfigured };
  static std::chrono::seconds retryDelay(Outcome outcome);

private:
  Outcome attempt(std::stop_token stop);
  Outcome session(std::stop_token stop, const ini::DeploySettings& deploy, const std::string& deviceCode,
                  const std::string& secret);

  LinkOptions options_;
  TunnelLog& log_;
  std::string keyNumber_, linkKey_;

  // Room statuses from the relay, sent while the link is online; all again after a new login.
  std::mutex statusMtx_;
  std::map<std::string, std::string> statusPending_, statusLatest_;
};

}  // namespace kx::tunnel
