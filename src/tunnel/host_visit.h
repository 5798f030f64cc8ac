#pragma once
// The hosting device's side of P2P visits. For each p2p_visit the service pushes, a visit opens
// a signal and a transfer channel to the edge server (TCP packs in mode one, reliable UDP in mode
// two), authenticates them as the host, learns the visitor's public address for each
// (p2p_recon) and re-opens each channel directly to the visitor from the same local port. Over
// the direct channels it checks the visitor's token, echoes heartbeats and relays the visitor's
// connections to the room's service on the LAN as data frames tagged with 10-digit IDs.
// Where the room allows it, the visit also keeps a signal and a transfer channel through the edge
// (TCP, whatever the mode): a visitor that cannot reach us directly speaks the same protocol over
// them, and each LAN connection answers on the channel its connect came by.
// Every visit runs on a thread of its own and ends on p2p_close, on the loss of the link to the
// service, when a direct channel closes, or when it cannot be set up in time.
#include "core/json/json.h"
#include "tunnel/tunnel_log.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kx::tunnel {

/// What the service's p2p_visit says about a visit.
struct VisitOrder {
  std::string token;      ///< p2p_token
  std::string keyNumber;  ///< password: the visit key number
  std::string mode;       ///< "1" TCP punching, "2" UDP punching
  std::string natId;
  std::string protocol;   ///< of the room's service: "UDP", otherwise relayed as TCP
  std::string lanHost;    ///< n_ip
  std::uint16_t lanPort = 0;
  std::string edgeIp;
  std::uint16_t edgePort = 0;
  std::string visitorLocation;
  bool relay = false;  ///< p2p_relay "1": the edge may carry the visit when no direct channel comes up

  /// nullopt with error (Chinese, for the log) when a member is missing or unusable.
  static std::optional<VisitOrder> from(const json::Json& message, std::string& error);
};

/// Deployment values a visit needs.
struct VisitSecrets {
  std::string p2pPublicKey;  ///< PEM text the edge decrypts p2p_auth with
  std::string heartbeat;     ///< the heartbeat body
};

/// Bounds and pacing of a visit.
struct VisitLimits {
  std::chrono::milliseconds setupLimit{60000};   ///< both direct channels checked by then
  std::chrono::milliseconds punchLimit{15000};   ///< direct attempts after p2p_recon
  std::chrono::milliseconds retryStep{300};      ///< between direct attempts
  std::chrono::milliseconds idleLimit{60000};    ///< a direct channel silent this long is dead
  std::size_t maxLinks = 256;                    ///< LAN connections per visit
  std::size_t tcpChunk = 16 * 1024;              ///< LAN read size, mode one
  std::size_t arqChunk = 3000;                   ///< LAN read size, mode two (ARQ messages <= 4096)
  std::size_t maxLanBacklog = 8u << 20;          ///< bytes waiting for one LAN connection (channel held above half)
  std::size_t maxChannelBacklog = 1u << 20;      ///< mode one: LAN reads pause above this
  std::size_t maxArqBacklog = 256;               ///< mode two: segments; LAN reads pause above this
  std::size_t maxInbox = 64u << 20;              ///< bytes received and not yet handled
  /// Take the faster transfer channel a visitor offers (larger frames, wider reliable-UDP windows);
  /// off, every visitor is answered as the classic hosts answer.
  bool acceptSpeed = true;
};

class HostVisit;

class HostVisits {
public:
  explicit HostVisits(TunnelLog& log, VisitLimits limits = {}, std::size_t maxVisits = 64);
  ~HostVisits();  ///< ends every visit and waits for them
  HostVisits(const HostVisits&) = delete;
  HostVisits& operator=(const HostVisits&) = delete;

  /// Starts a visit; a token already being served is ignored.
  void start(const VisitOrder& order, const VisitSecrets& secrets);
  /// Ends the visit of this token (if any); why goes to the log.
  void close(const std::string& token, const std::string& why);
  void closeAll(const std::string& why);
  /// Frees visits that have ended.
  void reap();
  /// Visits not yet ended.
  std::size_t active();

private:
  TunnelLog& log_;
  const VisitLimits limits_;
  const std::size_t maxVisits_;
  std::mutex mtx_;
  std::map<std::string, std::unique_ptr<HostVisit>> visits_;
};

}  // namespace kx::tunnel
