/*
 * Creates a service directory, reads one back into a ServiceConfig, and writes the files that edge
 * processes need. initServiceDir produces the RSA keys, deploy.ini, service.json and the database
 * in that order and stops at the first failure, leaving the reason in its result.
 * loadServiceConfig lays service.json over the defaults of ServiceConfig, then adds the private
 * key texts and the settings from deploy.ini. writeEdgeFile works from such a loaded
 * configuration. compareVersions stands apart and shares nothing with the rest.
 */
#include "service/config.h"

#include "core/crypto/crypto.h"
#include "core/json/json.h"
#include "service/db/password.h"
#include "service/db/store.h"

#include <sys/stat.h>

#include <charconv>
#include <fstream>
#include <sstream>

namespace kx::service {

namespace fs = std::filesystem;
using kx::json::Json;

namespace {

// Draws each character separately from an alphabet of 57 that leaves out I, O, l, 0 and 1, which
// are easily misread when a password is typed by hand.
std::string randomAscii(std::size_t n) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  std::string out;
  for (std::size_t i = 0; i < n; ++i)
    out += kAlphabet[static_cast<std::size_t>(crypto::randomInt(0, static_cast<std::int64_t>(kAlphabet.size()) - 1))];
  return out;
}

// Writes to a sibling ".tmp" file and renames it over the target, so a reader finds either the old
// content or the complete new one. The temporary must stay in the same directory: a rename cannot
// cross file systems.
bool writeFile(const fs::path& file, const std::string& data, mode_t mode, std::string& error) {
  const fs::path tmp = file.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) {
      error = "无法写入 " + tmp.string();
      return false;
    }
    // Permissions before the secret goes in.
    ::chmod(tmp.c_str(), mode);
    out << data;
    // The flush brings buffered write errors, such as a full disk, to light before the rename; a
    // failed << above leaves the stream bad and is caught here too. The block then closes the
    // file.
    if (!out.flush()) {
      error = "无法写入 " + tmp.string();
      return false;
    }
  }
  std::error_code ec;
  fs::rename(tmp, file, ec);
  if (ec) {
    error = "无法写入 " + file.string() + "：" + ec.message();
    return false;
  }
  return true;
}

// nullopt means the file could not be opened; an empty file gives an empty string, which is why
// the key loader checks for both.
std::optional<std::string> readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// Compares part by part as numbers, not as text: "1.0.10" against "1.0.9" is decided by 10 > 9 and
// gives 1. The result is -1, 0 or 1.
std::optional<int> compareVersions(const std::string& a, const std::string& b) {
  auto parts = [](const std::string& v) -> std::optional<std::vector<long>> {
    std::vector<long> out;
    std::size_t pos = 0;
    while (true) {
      const auto dot = v.find('.', pos);
      const std::string_view piece(v.data() + pos, (dot == std::string::npos ? v.size() : dot) - pos);
      long n = 0;
      const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
      // The whole piece must be digits: "1..2", "1.0." and "" fail on an empty piece, "1.0b" on
      // the leftover letter, and a number too large for long on ec.
      if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size() || n < 0) return std::nullopt;
      out.push_back(n);
      if (dot == std::string::npos) break;
      pos = dot + 1;
    }
    return out;
  };
  const auto pa = parts(a), pb = parts(b);
  if (!pa || !pb) return std::nullopt;
  const std::size_t n = std::max(pa->size(), pb->size());
  for (std::size_t i = 0; i < n; ++i) {
    // The shorter version is padded with zeros, so "1.0" equals "1.0.0" and "1.1" is above
    // "1.0.7".
    const long x = i < pa->size() ? (*pa)[i] : 0, y = i < pb->size() ? (*pb)[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

InitResult initServiceDir(const InitOptions& o) {
  InitResult r;
  std::error_code ec;
  fs::create_directories(o.dir / "keys", ec);
  if (ec) {
    r.error = "无法创建目录 " + (o.dir / "keys").string() + "：" + ec.message();
    return r;
  }
  ::chmod((o.dir / "keys").c_str(), 0700);
  // Either file marks the directory as taken. Files in keys/ alone do not, so a run that failed
  // before service.json was written can be repeated without force.
  if (!o.force && (fs::exists(o.dir / kConfigFileName) || fs::exists(o.dir / db::kDatabaseFileName))) {
    r.error = "目录 " + o.dir.string() + " 已初始化过；如需重新生成请加 --force（旧的密钥与账号将全部作废）";
    return r;
  }
  // The -wal and -shm files must go with the database, because SQLite could otherwise apply a
  // leftover journal to the new file. A file that is not there is no error for remove.
  if (o.force) {
    for (const char* name : {db::kDatabaseFileName, "kavrix.db-wal", "kavrix.db-shm"}) fs::remove(o.dir / name, ec);
  }

  // Two independent pairs: the public halves go into deploy.ini for the clients, the private ones
  // stay in keys/ and are read back by loadServiceConfig.
  const auto terminal = crypto::generateRsaKeyPair(2048);
  const auto p2p = crypto::generateRsaKeyPair(2048);
  if (terminal.privatePem.empty() || p2p.privatePem.empty()) {
    r.error = "生成 RSA 密钥失败";
    return r;
  }
  const std::pair<const char*, const std::string*> keyFiles[] = {
      {"terminal_private.pem", &terminal.privatePem},
      {"terminal_public.pem", &terminal.publicPem},
      {"p2p_private.pem", &p2p.privatePem},
      {"p2p_public.pem", &p2p.publicPem},
  };
  for (auto [name, pem] : keyFiles) {
    // The file name decides the mode: names containing "private" get 0600, the public halves 0644.
    const bool secret = std::string_view(name).find("private") != std::string_view::npos;
    if (!writeFile(o.dir / "keys" / name, *pem, secret ? 0600 : 0644, r.error)) return r;
  }

  // These random keys exist only in deploy.ini, which loadServiceConfig reads as well, so both
  // sides use the same values. Another init draws new ones, and clients then need the new
  // deploy.ini.
  ini::DeploySettings d;
  d.terminalHost = o.host;
  d.altDomain = o.altDomain;
  d.serverPublicKey = terminal.publicPem;
  d.p2pPublicKey = p2p.publicPem;
  d.heartbeatKey = randomAscii(21);
  d.scramblerKey = randomAscii(11);
  d.accountFileKey = randomAscii(24);
  d.deviceCodeKey = randomAscii(20);
  d.referenceHost = o.referenceHost;
  d.supportGroup = o.supportGroup;
  d.downloadUrl = o.downloadUrl.empty() ? "http://" + o.host + "/download" : o.downloadUrl;
  if (!ini::writeDeployIni(ini::deployIniPath(o.dir), d, &r.error)) return r;

  // The key names must match those loadServiceConfig looks up, since it replaces a missing number
  // with a default without complaint. console_token_minutes is not written here and so starts at
  // 120. The key paths are relative, which lets the whole directory be moved.
  Json cfg = Json::object();
  cfg["host"] = o.host;
  cfg["port"] = kTerminalPort;
  cfg["http_port"] = kHttpPort;
  cfg["edge_port"] = kEdgePort;
  cfg["tunnel_port"] = kTunnelPort;
  cfg["http_relay_port"] = kHttpRelayPort;
  cfg["https_relay_port"] = kHttpsRelayPort;
  cfg["edge_link_port"] = kEdgeLinkPort;
  cfg["console_port"] = kConsolePort;
  cfg["udp_idle_seconds"] = 60;
  cfg["terminal_private_key"] = "keys/terminal_private.pem";
  cfg["p2p_private_key"] = "keys/p2p_private.pem";
  cfg["idle_timeout_seconds"] = 30;
  cfg["hello_timeout_seconds"] = 10;
  cfg["clock_tolerance_seconds"] = 300;
  cfg["session_idle_seconds"] = 24 * 3600;
  cfg["session_lifetime_seconds"] = 30 * 24 * 3600;
  cfg["max_links_per_address"] = 32;
  cfg["min_client_version"] = "1.0.7";
  cfg["smtp_url"] = "";
  cfg["smtp_from"] = "";
  cfg["smtp_user"] = "";
  cfg["region_db"] = "";
  if (!writeFile(o.dir / kConfigFileName, cfg.dump(2) + "\n", 0600, r.error)) return r;

  // Exceptions from the database steps end here and become r.error, so callers need to check only
  // ok.
  try {
    db::Store store(o.dir / db::kDatabaseFileName, true);
    ::chmod((o.dir / db::kDatabaseFileName).c_str(), 0600);
    std::vector<db::EdgeServer> edges;
    // Names count up from 1: edges {a, b} become "节点 1" at a and "节点 2" at b. With none given, the
    // service host becomes the single edge.
    int n = 1;
    // Web rooms get names under the service's own domain for free.
    for (const std::string& e : o.edges.empty() ? std::vector<std::string>{o.host} : o.edges)
      edges.push_back({"节点 " + std::to_string(n++), e, o.altDomain});
    store.initialize(edges);
    r.demoAccount = "demo";
    // The plain password leaves only through the result; the store receives its hash.
    r.demoPassword = randomAscii(12);
    store.createAccount(r.demoAccount, "demo@" + o.altDomain, db::hashPassword(r.demoPassword), "127.0.0.1", "本机");
  } catch (const std::exception& e) {
    r.error = std::string("初始化数据库失败：") + e.what();
    return r;
  }
  r.ok = true;
  return r;
}

// Stops at the first problem and returns nullopt with error set; a partly filled configuration is
// never handed out.
std::optional<ServiceConfig> loadServiceConfig(const fs::path& dir, std::string& error) {
  ServiceConfig c;
  c.dir = dir;
  const auto text = readFile(dir / kConfigFileName);
  if (!text) {
    error = "找不到 " + (dir / kConfigFileName).string() + "，请先运行 kavrix-service init --dir " + dir.string();
    return std::nullopt;
  }
  const auto cfg = kx::json::parse(*text);
  if (!cfg || !cfg->is_object()) {
    error = (dir / kConfigFileName).string() + " 不是有效的 JSON";
    return std::nullopt;
  }
  // A missing key or a value of another type, such as "2333" in quotes or 2333.5, yields the
  // fallback instead of an error.
  auto integer = [&](const char* key, int fallback) {
    const auto it = cfg->find(key);
    return it != cfg->end() && it->is_number_integer() ? it->get<int>() : fallback;
  };
  c.host = kx::json::str(*cfg, "host", c.host);
  const int port = integer("port", kTerminalPort);
  // Checked as int before the narrowing cast; 70000 would otherwise wrap to port 4464.
  if (port < 1 || port > 65535) {
    error = (dir / kConfigFileName).string() + " 中的 port 无效";
    return std::nullopt;
  }
  c.port = static_cast<std::uint16_t>(port);
  const int httpPort = integer("http_port", kHttpPort);
  if (httpPort < 1 || httpPort > 65535) {
    error = (dir / kConfigFileName).string() + " 中的 http_port 无效";
    return std::nullopt;
  }
  c.httpPort = static_cast<std::uint16_t>(httpPort);
  const int edgePort = integer("edge_port", c.edgePort);
  // Unlike port, 0 is accepted here, since it means that this host has no edge role.
  if (edgePort < 0 || edgePort > 65535) {
    error = (dir / kConfigFileName).string() + " 中的 edge_port 无效";
    return std::nullopt;
  }
  c.edgePort = static_cast<std::uint16_t>(edgePort);
  // Pointers to members let one check serve these ports. The fallback is the field's own default,
  // and 0 passes because it switches the listener off.
  for (auto [key, field] : {std::pair{"tunnel_port", &ServiceConfig::tunnelPort},
                            std::pair{"http_relay_port", &ServiceConfig::httpRelayPort},
                            std::pair{"https_relay_port", &ServiceConfig::httpsRelayPort},
                            std::pair{"edge_link_port", &ServiceConfig::edgeLinkPort},
                            std::pair{"console_port", &ServiceConfig::consolePort}}) {
    const int value = integer(key, c.*field);
    if (value < 0 || value > 65535) {
      error = (dir / kConfigFileName).string() + " 中的 " + key + " 无效";
      return std::nullopt;
    }
    c.*field = static_cast<std::uint16_t>(value);
  }
  // Out-of-range durations are pulled to the nearest limit, not rejected: an idle time of 0
  // becomes 1 second, and a console token of 5 minutes becomes 10, of 20000 becomes 10080 (7
  // days).
  c.udpIdleSeconds = std::max(1, integer("udp_idle_seconds", c.udpIdleSeconds));
  c.consoleTokenMinutes = std::clamp(integer("console_token_minutes", c.consoleTokenMinutes), 10, 7 * 24 * 60);
  c.idleTimeoutSeconds = std::max(1, integer("idle_timeout_seconds", c.idleTimeoutSeconds));
  c.helloTimeoutSeconds = std::max(1, integer("hello_timeout_seconds", c.helloTimeoutSeconds));
  c.clockToleranceSeconds = std::max(1, integer("clock_tolerance_seconds", c.clockToleranceSeconds));
  c.sessionIdleSeconds = std::max(1, integer("session_idle_seconds", c.sessionIdleSeconds));
  c.sessionLifetimeSeconds = std::max(1, integer("session_lifetime_seconds", c.sessionLifetimeSeconds));
  // The lower limit is 0 here, not 1, because 0 stands for no cap.
  c.maxLinksPerAddress = std::max(0, integer("max_links_per_address", c.maxLinksPerAddress));
  c.minClientVersion = kx::json::str(*cfg, "min_client_version", c.minClientVersion);
  c.smtpUrl = kx::json::str(*cfg, "smtp_url");
  c.smtpFrom = kx::json::str(*cfg, "smtp_from");
  c.smtpUser = kx::json::str(*cfg, "smtp_user");
  c.regionDb = kx::json::str(*cfg, "region_db");
  // Relative to the service directory, not the working directory. The empty check matters: an
  // empty path counts as relative, and joining it would turn "none" into the directory itself.
  if (!c.regionDb.empty() && c.regionDb.is_relative()) c.regionDb = dir / c.regionDb;

  for (auto [key, field] : {std::pair{"terminal_private_key", &ServiceConfig::terminalPrivatePem},
                            std::pair{"p2p_private_key", &ServiceConfig::p2pPrivatePem}}) {
    // An absolute path is taken as it is. An empty key file is refused like an unreadable one, but
    // the PEM text is not parsed here.
    fs::path file = kx::json::str(*cfg, key);
    if (file.empty()) {
      error = (dir / kConfigFileName).string() + " 缺少 " + key;
      return std::nullopt;
    }
    if (file.is_relative()) file = dir / file;
    const auto pem = readFile(file);
    if (!pem || pem->empty()) {
      error = "无法读取私钥 " + file.string();
      return std::nullopt;
    }
    c.*field = *pem;
  }

  const auto deploy = ini::loadDeploySettings(ini::deployIniPath(dir));
  if (!deploy.settings) {
    error = deploy.error;
    return std::nullopt;
  }
  c.deploy = *deploy.settings;
  return c;
}

fs::path writeEdgeFile(const ServiceConfig& config, std::int64_t serverId, const std::string& address,
                       const std::string& secret, std::string& error) {
  Json edge = Json::object();
  // The control link listens where the terminal does; a wildcard address is reached by the host
  // the clients use.
  const bool wildcard = config.host == "0.0.0.0" || config.host == "::";
  edge["terminal_host"] = wildcard && !config.deploy.terminalHost.empty() ? config.deploy.terminalHost : config.host;
  edge["edge_link_port"] = std::to_string(config.edgeLinkPort);
  edge["server_id"] = std::to_string(serverId);
  edge["address"] = address;
  edge["secret"] = secret;
  // ec is not examined: if the directory cannot be created, writeFile fails to open its temporary
  // file and reports that.
  std::error_code ec;
  fs::create_directories(config.dir / "edges", ec);
  ::chmod((config.dir / "edges").c_str(), 0700);
  // One file per server id, so id 3 gives edges/edge-3.json, and writing it again replaces the
  // earlier secret.
  const fs::path file = config.dir / "edges" / ("edge-" + std::to_string(serverId) + ".json");
  if (!writeFile(file, edge.dump(2) + "\n", 0600, error)) return {};
  return file;
}

}  // namespace kx::service
