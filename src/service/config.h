#pragma once
// The service directory: service.json (its own settings), keys/ (RSA pairs; private keys 0600),
// deploy.ini (what clients of this service must share with it, also the source of the shared
// keys for the service itself) and the SQLite database.
#include "core/ini/deploy.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kx::service {

inline constexpr char kConfigFileName[] = "service.json";
inline constexpr std::uint16_t kTerminalPort = 2333;
inline constexpr std::uint16_t kHttpPort = 2334;  ///< template pictures
inline constexpr std::uint16_t kEdgePort = 1124;  ///< P2P rendezvous of the edge servers
inline constexpr std::uint16_t kTunnelPort = 1125;  ///< q7tunnel's links to the public relay
inline constexpr std::uint16_t kHttpRelayPort = 80;  ///< HTTP rooms, routed by Host
inline constexpr std::uint16_t kHttpsRelayPort = 443;  ///< HTTPS rooms, routed by the TLS server name
inline constexpr std::uint16_t kEdgeLinkPort = 1126;  ///< edge processes' control links to the terminal
inline constexpr std::uint16_t kConsolePort = 1123;  ///< the room console's HTTP API on every edge address

struct ServiceConfig {
  std::filesystem::path dir;
  std::string host = "127.0.0.1";  ///< address the terminal server listens on
  std::uint16_t port = kTerminalPort;
  std::uint16_t httpPort = kHttpPort;  ///< HTTP on the same host; 0 = any free port
  /// P2P rendezvous on every edge address of this host (TCP and UDP); 0 = no edge role here.
  std::uint16_t edgePort = kEdgePort;
  /// The public relay on every edge address: tunnel links (0 = no relay here) and the shared
  /// ports of HTTP and HTTPS rooms (0 = none).
  std::uint16_t tunnelPort = kTunnelPort;
  std::uint16_t httpRelayPort = kHttpRelayPort;
  std::uint16_t httpsRelayPort = kHttpsRelayPort;
  /// Edge processes on other machines link to the terminal here; 0 = none (every edge in-process).
  std::uint16_t edgeLinkPort = kEdgeLinkPort;
  int udpIdleSeconds = 60;  ///< a relayed UDP flow without a datagram for this long ends
  /// The room console on every edge address (0 = none), and how long a console token lasts.
  std::uint16_t consolePort = kConsolePort;
  int consoleTokenMinutes = 120;
  int idleTimeoutSeconds = 30;       ///< a link without any frame for this long is closed
  int helloTimeoutSeconds = 10;      ///< a link must introduce itself within this time
  int clockToleranceSeconds = 300;   ///< how far a request's timestamp may stray from our clock
  int sessionIdleSeconds = 24 * 3600;          ///< a login unused for this long is over
  int sessionLifetimeSeconds = 30 * 24 * 3600;  ///< a login is over this long after it was made
  /// Terminal links open at once from one IP address (clients behind one NAT share it); 0 = no cap.
  int maxLinksPerAddress = 32;
  std::string minClientVersion = "1.0.7";
  std::string smtpUrl, smtpFrom, smtpUser;  ///< mail is sent only when smtpUrl is set
  /// The MaxMind DB file (.mmdb) that places outside addresses in regions; empty = none, and
  /// region entries of black and white lists match nobody.
  std::filesystem::path regionDb;
  std::string terminalPrivatePem, p2pPrivatePem;
  ini::DeploySettings deploy;
};

struct InitOptions {
  std::filesystem::path dir;
  std::string host = "127.0.0.1";
  std::vector<std::string> edges;  ///< edge server addresses; none = the service host itself
  std::string altDomain = "kavrix.test";
  std::string referenceHost = "www.baidu.com";
  std::string supportGroup = "10001";
  std::string downloadUrl;  ///< default http://<host>/download
  bool force = false;       ///< overwrite an existing service directory
};

struct InitResult {
  bool ok = false;
  std::string error;         ///< Chinese
  std::string demoAccount;   ///< name of the demo account
  std::string demoPassword;  ///< shown once, stored only as a hash
};

/// kavrix-service init: keys, service.json, deploy.ini, the database with its seed rows and a
/// demo account.
InitResult initServiceDir(const InitOptions& options);

/// Reads service.json, the private keys and deploy.ini of a service directory; error in Chinese.
std::optional<ServiceConfig> loadServiceConfig(const std::filesystem::path& dir, std::string& error);

/// Writes what the edge process of a server needs (its secret among it) to edges/edge-<id>.json
/// in the service directory, 0600; the file's path, or empty with error.
std::filesystem::path writeEdgeFile(const ServiceConfig& config, std::int64_t serverId, const std::string& address,
                                    const std::string& secret, std::string& error);

/// Dotted numeric version comparison ("1.0.10" > "1.0.9"); nullopt when either is not a version.
std::optional<int> compareVersions(const std::string& a, const std::string& b);

}  // namespace kx::service
