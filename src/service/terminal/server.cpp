#include "service/terminal/server.h"

#include "core/codec/codec.h"
#include "core/crypto/crypto.h"
#include "core/proto/envelope.h"
#include "core/proto/tunnel_auth.h"
#include "core/text/text.h"
#include "service/edge/console_api.h"
#include "service/terminal/releases.h"

#include <asio/ip/address_v4.hpp>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <set>
#include <utility>
#include <cstdio>
#include <vector>

namespace kx::service {

using kx::json::str;

namespace {

constexpr int kMaxQueuedPerLink = 64;        // a link that floods faster than we answer is cut
constexpr std::size_t kMaxQueuedBytes = 64u << 20;
constexpr std::int64_t kMeterEveryMs = 2000;  // how often the relays' counters are read
constexpr int kMaxBadFrames = 3;             // consecutive frames that do not open
// Replies waiting for a link's socket: room for the largest pack and then some. A link that does
// not read its replies is cut here instead of holding the service's memory.
constexpr std::size_t kMaxSendQueue = 8u << 20;
// Strong keys remembered against replayed hellos: 8 bytes each, oldest forgotten first.
constexpr std::size_t kMaxStrongKeysRemembered = std::size_t{1} << 20;

std::int64_t nowMs() { return kx::text::localEpochMillis(); }

std::optional<std::int64_t> parseMillis(const std::string& s) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

TerminalServer::TerminalServer(ServiceConfig config)
    : config_(std::move(config)),
      heartbeat_(proto::heartbeatBody(config_.deploy.heartbeatKey, config_.deploy.scramblerKey)),
      pool_(2),
      server_(pool_) {}

TerminalServer::~TerminalServer() { stop(); }

bool TerminalServer::start(std::string& error) {
  try {
    store_ = std::make_unique<db::Store>(config_.dir / db::kDatabaseFileName);
    // A database from an older version gets its new tables and columns; one without any edge
    // server gets this host as its edge.
    store_->initialize({{"节点 1", config_.host, config_.deploy.altDomain}});
    db::ShopStore(store_->database()).initialize();
    store_->takeCommands();  // commands queued while no service ran are stale
    store_->setSessionLimits({std::int64_t{config_.sessionIdleSeconds} * 1000,
                              std::int64_t{config_.sessionLifetimeSeconds} * 1000});
  } catch (const std::exception& e) {
    error = std::string("打开数据库失败：") + e.what();
    return false;
  }
  pictures_.setFiles([dir = config_.dir](std::string_view path) { return releaseFileForPath(dir, path); });
  payment_ = std::make_unique<SimulatedPayment>(std::string(), config_.dir / db::kDatabaseFileName);
  pictures_.addPages("/pay/", [payment = payment_.get()](std::string_view method, std::string_view path) {
    return payment->page(method, path);
  });
  if (!pictures_.start(config_.host, config_.httpPort, error)) return false;
  // Clients reach the service by the host of their deploy.ini, not necessarily by the address
  // it listens on.
  const std::string publicHost = config_.deploy.terminalHost.empty() ? config_.host : config_.deploy.terminalHost;
  mailer_ = std::make_unique<Mailer>(SmtpSettings{config_.smtpUrl, config_.smtpFrom, config_.smtpUser},
                                     config_.dir / db::kDatabaseFileName);
  accounts_ = std::make_unique<AccountService>(*store_, *mailer_, config_);
  releaseBase_ = "http://" + publicHost + ":" + std::to_string(pictures_.port());
  accounts_->setReleaseBase(releaseBase_);
  meter_ = std::make_unique<TrafficMeter>(*store_);
  if (config_.tunnelPort != 0) {
    RelayOptions relay;
    relay.tunnelPort = config_.tunnelPort;
    relay.httpPort = config_.httpRelayPort;
    relay.httpsPort = config_.httpsRelayPort;
    relay.udpIdle = std::chrono::seconds(config_.udpIdleSeconds);
    relay.helloLimit = std::chrono::seconds(config_.helloTimeoutSeconds);
    relay.consolePort = config_.consolePort;
    // Called on a relay's thread (or a control link's): the worker stores it.
    relay.onConsoleBlack = [this](std::int64_t natId, const std::string& address) {
      {
        std::lock_guard lk(consoleMtx_);
        if (consoleBlacks_.size() < 4096) consoleBlacks_.emplace_back(natId, address);
      }
      queueCv_.notify_all();
    };
    // Said once here: without a database, region entries of the lists quietly match nobody.
    if (config_.regionDb.empty()) {
      std::fprintf(stderr, "未设置地区数据库（service.json 的 region_db），黑白名单中的地区条目不会生效\n");
    } else {
      std::string why;
      auto regions = std::make_shared<RegionDb>(config_.regionDb, &why);
      if (regions->open()) relay.regions = std::move(regions);
      else std::fprintf(stderr, "%s，黑白名单中的地区条目不会生效\n", why.c_str());
    }
    relay_ = std::make_unique<RelayServer>(relay);
    localRelay_ = std::make_unique<LocalRelay>(*relay_);
    RemoteEdgeOptions remote;
    remote.host = config_.host;
    remote.port = config_.edgeLinkPort;
    remote.helloLimit = std::chrono::seconds(config_.helloTimeoutSeconds);
    remote.relay = relay;
    remoteEdges_ = std::make_unique<RemoteEdges>(remote);
    std::vector<RelayEdge> local;
    for (const db::Server& s : store_->servers()) {
      asio::error_code ec;
      if (!s.multiId.empty() || asio::ip::make_address_v4(s.ip, ec).is_unspecified() || ec) continue;
      if (s.edgeSecret.empty()) {
        local.push_back({std::to_string(s.id), s.ip});
        relayEdges_.push_back({{std::to_string(s.id), s.ip}, localRelay_.get()});
      } else {
        relayEdges_.push_back({{std::to_string(s.id), s.ip}, &remoteEdges_->edge(std::to_string(s.id), s.edgeSecret)});
      }
    }
    relay_->start(local);
    // The port stays closed until some server is handed to an edge process.
    if (local.size() < relayEdges_.size() && !remoteEdges_->start(error)) {
      pictures_.stop();
      return false;
    }
  }
  RelayHooks hooks;
  if (relay_) {
    auto open = [this](const db::Room& room, bool restart) {
      const auto relayed = relayRoomOf(room, true);
      if (!relayed) return std::string();
      relayOwners_[room.natId] = room.accountId;
      return openOnEdges(*relayed, restart);
    };
    hooks.start = [open](const db::Room& room) { return open(room, false); };
    hooks.restart = [open](const db::Room& room) { return open(room, true); };
    hooks.stop = [this](std::int64_t natId) {
      closeOnEdges(natId);
      relayOwners_.erase(natId);
    };
    hooks.status = [this](const db::Room& room) {
      return room.status == "正常" && room.natMbps != "2" && room.natMbps != "3" && outOfTraffic_.count(room.accountId)
                 ? std::string("流量已用尽")
                 : room.status;
    };
  }
  // The service's own ports are never a room's public port.
  std::set<long> reserved{config_.port,          config_.httpPort,      pictures_.port(),       config_.edgePort,
                          config_.tunnelPort,    config_.httpRelayPort, config_.httpsRelayPort, config_.edgeLinkPort,
                          config_.consolePort};
  reserved.erase(0);
  rooms_ = std::make_unique<RoomService>(
      *store_, "http://" + publicHost + ":" + std::to_string(pictures_.port()) + "/template/", std::move(hooks),
      std::move(reserved));
  fireLists_ = std::make_unique<FireListService>(*store_);
  devices_ = std::make_unique<DeviceService>(*store_, [this](std::int64_t id) { return tunnelOnline(id); });
  payment_->setBaseUrl("http://" + publicHost + ":" + std::to_string(pictures_.port()));
  shop_ = std::make_unique<ShopService>(*store_, *payment_);
  records_ = std::make_unique<RecordService>(*store_);
  messages_ = std::make_unique<MessageService>(*store_);
  identity_ = std::make_unique<IdentityService>(*store_, "http://" + publicHost + ":" + std::to_string(pictures_.port()));
  pictures_.addPages(std::string(IdentityService::kPagePrefix),
                     [this](std::string_view method, std::string_view path) { return identity_->page(method, path); });

  server_.setMaxPackSize(net::kMaxPackBody);
  // Requests are small; larger packs are assembled across reads anyway.
  server_.setReadBufferSize(8 * 1024);
  server_.setMaxSendQueue(kMaxSendQueue);
  server_.setMaxConnectionsPerAddress(static_cast<std::size_t>(config_.maxLinksPerAddress));
  server_.setEvents({[this](net::ConnId id) { onConnect(id); },
                     [this](net::ConnId id, std::string_view body) { onReceive(id, body); },
                     [this](net::ConnId id, net::SocketOp op, int error) {
                       if (op == net::SocketOp::Send && error == net::kSendQueueFullError) {
                         const auto link = find(id);
                         std::fprintf(stderr, "连接 %llu（%s）不接收回复，待发送的数据超过上限，已断开\n",
                                      static_cast<unsigned long long>(id), link ? link->ip.c_str() : "?");
                       }
                       onClose(id);
                     }});
  std::error_code ec;
  if (!server_.start(config_.host, config_.port, &ec)) {
    error = "无法监听 " + config_.host + ":" + std::to_string(config_.port) + "：" + ec.message();
    pictures_.stop();
    return false;
  }
  p2p_ = std::make_unique<P2pService>(
      *store_, visits_,
      P2pHooks{[this](std::int64_t id) { return tunnelOnline(id); },
               [this](std::int64_t id, const Json& m) { pushToTunnel(id, m); },
               [this](std::uint64_t id, const Json& m) { pushToLink(id, m); },
               [this](const std::string& address) { return edgeServes(address); }, config_.edgePort});
  if (config_.edgePort != 0) {
    EdgeOptions edge;
    edge.port = config_.edgePort;
    edge.p2pPrivatePem = config_.p2pPrivatePem;
    edge.heartbeat = heartbeat_;
    edge.regionOf = regionOf;
    // A relayed visit is the room's traffic, metered and charged as its public connections are,
    // held to the same cap and ended when the room stops being relayed.
    if (relay_) {
      edge.onRelayed = [relay = relay_.get()](std::int64_t natId, std::uint64_t toHost, std::uint64_t toVisitor) {
        relay->addTraffic(natId, toHost, toVisitor);
      };
      edge.roomMeter = [relay = relay_.get()](std::int64_t natId) { return relay->meterOf(natId); };
    }
    edge_ = std::make_unique<EdgeServer>(visits_, std::move(edge));
    edge_->start(edgeAddresses());
  }
  if (relay_) {
    // Rooms that were running when the service stopped come back without their owners.
    std::set<std::int64_t> owners;
    for (const char* protocol : {"TCP", "UDP", "HTTP", "HTTPS"})
      for (const db::Room& room : store_->roomsWithProtocol(protocol)) owners.insert(room.accountId);
    for (const std::int64_t owner : owners) syncRelay(owner);
  }
  worker_ = std::jthread([this](std::stop_token st) { work(st); });
  return true;
}

std::optional<RelayRoom> TerminalServer::relayRoomOf(const db::Room& room, bool running) {
  // Both public modes are relayed: "2" adds P2P visits beside the public address.
  if (!relay_ || !running) return std::nullopt;
  const auto device = store_->device(room.accountId, room.sn);
  // The device's q7tunnel, proven by its secret, carries the rooms: a client that closes (and so
  // logs out) leaves them up, as hosting without the client is meant to; stopping q7tunnel, a
  // kick or removing the device ends its tunnel link and so the rooms.
  if (!device || !tunnelOnline(device->id)) return std::nullopt;
  const auto server = store_->server(std::atoll(room.natServerId.c_str()));
  if (!server) return std::nullopt;
  std::set<std::string> members;
  if (server->multiId.empty()) {
    members.insert(std::to_string(server->id));
  } else {
    std::size_t pos = 0;
    while (pos <= server->multiId.size()) {
      auto end = server->multiId.find('|', pos);
      if (end == std::string::npos) end = server->multiId.size();
      members.insert(server->multiId.substr(pos, end - pos));
      pos = end + 1;
    }
  }
  RelayRoom r;
  r.natId = room.natId;
  r.sn = room.sn;
  r.protocol = room.protocol;
  r.target = room.natPort;
  r.proxyVersion = room.proxyProtocol == "2" ? 1 : room.proxyProtocol == "3" ? 2 : 0;
  r.encrypt = room.safeEncrypt == "2";
  r.compress = room.safeCompress == "2";
  r.secret = store_->tunnelSecret(device->id);
  for (const auto& [edge, where] : relayEdges_)
    if (members.count(edge.serverId)) r.edges.emplace_back(edge.serverId, edge.address);
  if (r.edges.empty()) return std::nullopt;
  auto infos = [&](const char* mode) {
    std::vector<std::string> out;
    for (db::FireEntry& e : store_->fireList(room.natId, mode)) out.push_back(std::move(e.info));
    return out;
  };
  const auto account = store_->accountById(room.accountId);
  const db::Plan plan = account ? store_->plan(account->planId) : db::Plan{};
  r.policy = makeRoomPolicy(room.firewallMode, room.safeCycle, room.safeTime, infos("black"), infos("white"), plan.conNum);
  // Bandwidth: "1" the plan's peak, charged; "2" the peak reduced by the server's night_flow
  // percentage, never charged; "3" the peak shared with the server's other busy rooms while the
  // account has traffic, the reduced one when it has none.
  const std::uint64_t peak = plan.mbps > 0 ? mbpsToBytes(static_cast<std::uint64_t>(plan.mbps)) : 0;
  const long night = std::clamp(server->nightFlow.empty() ? 100L : std::atol(server->nightFlow.c_str()), 1L, 100L);
  const std::uint64_t reduced = peak * static_cast<std::uint64_t>(night) / 100;
  const bool exhausted = account && meter_->use(account->id).exhausted();
  if (exhausted) outOfTraffic_.insert(account->id);
  if (room.natMbps == "2" || (room.natMbps == "3" && exhausted)) {
    r.rate.bytesPerSecond = reduced;
  } else if (room.natMbps == "3") {
    r.rate = {peak, true, std::to_string(server->id), mbpsToBytes(static_cast<std::uint64_t>(std::max(server->mbps, 0)))};
  } else {
    if (exhausted) return std::nullopt;
    r.rate.bytesPerSecond = peak;
  }
  // A plan without the console takes it away from tokens already handed out.
  if (const auto t = consoleTokens_.find(room.natId);
      plan.console && t != consoleTokens_.end() && t->second.accountId == room.accountId) {
    r.consoleToken = t->second.token;
    r.consoleExpiry = t->second.expiry;
  }
  return r;
}

void TerminalServer::syncRelay(std::int64_t accountId) {
  if (!relay_) return;
  std::set<std::int64_t> wanted;
  for (const db::Room& room : store_->rooms(accountId)) {
    const auto relayed = relayRoomOf(room, room.status == "正常");
    if (!relayed) continue;
    const std::string error = openOnEdges(*relayed, false);
    if (!error.empty()) {
      std::fprintf(stderr, "房间 %lld 无法启动：%s\n", static_cast<long long>(room.natId), error.c_str());
      store_->setRoomStatus(accountId, room.natId, "已停止");
      continue;
    }
    wanted.insert(room.natId);
    relayOwners_[room.natId] = accountId;
  }
  for (auto it = relayOwners_.begin(); it != relayOwners_.end();) {
    if (it->second == accountId && !wanted.count(it->first)) {
      closeOnEdges(it->first);
      it = relayOwners_.erase(it);
    } else {
      ++it;
    }
  }
  for (const db::Device& device : store_->devices(accountId)) pushTunnelRooms(device);
}

std::vector<EdgeRelay*> TerminalServer::relays() {
  std::vector<EdgeRelay*> out;
  for (const auto& [edge, where] : relayEdges_)
    if (std::find(out.begin(), out.end(), where) == out.end()) out.push_back(where);
  if (localRelay_ && out.empty()) out.push_back(localRelay_.get());
  return out;
}

std::string TerminalServer::openOnEdges(const RelayRoom& room, bool restart) {
  // Each relay gets the room with the edges it serves; one that serves none of them closes it
  // (the room may have moved to another server).
  std::string error;
  for (EdgeRelay* relay : relays()) {
    RelayRoom part = room;
    part.edges.clear();
    for (const auto& [edge, where] : relayEdges_)
      if (where == relay)
        for (const auto& e : room.edges)
          if (e.first == edge.serverId) part.edges.push_back(e);
    if (part.edges.empty() || !error.empty()) {
      relay->closeRoom(room.natId);
      continue;
    }
    error = relay->openRoom(part, restart);
  }
  if (!error.empty()) closeOnEdges(room.natId);
  return error;
}

void TerminalServer::closeOnEdges(std::int64_t natId) {
  for (EdgeRelay* relay : relays()) relay->closeRoom(natId);
}

std::vector<std::int64_t> TerminalServer::openRoomsOnEdges() {
  std::vector<std::int64_t> out;
  for (EdgeRelay* relay : relays())
    for (const std::int64_t id : relay->openRooms()) out.push_back(id);
  return out;
}

RelayCounters TerminalServer::relayCounters(std::int64_t natId) {
  RelayCounters sum;
  for (EdgeRelay* relay : relays()) {
    const RelayCounters c = relay->counters(natId);
    sum.connections += c.connections;
    sum.bytesIn += c.bytesIn;
    sum.bytesOut += c.bytesOut;
    sum.refused += c.refused;
    sum.consoleCharged += c.consoleCharged;
  }
  return sum;
}

std::vector<std::string> TerminalServer::relayLinkedDevices(const std::string& serverId) {
  for (const auto& [edge, where] : relayEdges_)
    if (edge.serverId == serverId) return where->linkedDevices();
  return {};
}

void TerminalServer::refreshPolicy(std::int64_t accountId, std::int64_t natId) {
  if (!relayOwners_.count(natId)) return;
  const auto room = store_->room(accountId, natId);
  if (!room) return;
  if (const auto relayed = relayRoomOf(*room, true)) openOnEdges(*relayed, false);
}

void TerminalServer::pushTunnelRooms(const db::Device& device) {
  if (!relay_) return;
  const auto open = openRoomsOnEdges();
  std::string text;
  for (const db::Room& room : store_->rooms(device.accountId)) {
    if (room.sn != device.sn || std::find(open.begin(), open.end(), room.natId) == open.end()) continue;
    const auto relayed = relayRoomOf(room, true);
    if (!relayed) continue;
    Json o = Json::object();
    o["nat_id"] = std::to_string(room.natId);
    o["protocol"] = room.protocol;
    o["n_ip"] = room.nIp;
    o["n_port"] = room.nPort;
    o["nat_port"] = room.natPort;
    o["proxy_protocol"] = room.proxyProtocol;
    o["safe_encrypt"] = room.safeEncrypt;
    o["safe_compress"] = room.safeCompress;
    constexpr std::string_view kWeb = "[HTTP]";
    o["http_password"] = std::string_view(room.natPassword).starts_with(kWeb) ? room.natPassword.substr(kWeb.size()) : "";
    std::string edges;
    for (const auto& [serverId, address] : relayed->edges) {
      if (!edges.empty()) edges += "|";
      edges += serverId + "@" + address + ":" + std::to_string(config_.tunnelPort);
    }
    o["edges"] = edges;
    if (!text.empty()) text += ",";
    text += kx::json::write(o);
  }
  Json push = Json::object();
  push["type"] = "tunnel_rooms";
  push["text"] = text;
  pushToTunnel(device.id, push);
}

std::vector<std::string> TerminalServer::edgeAddresses() {
  std::vector<std::string> out;
  for (const db::Server& s : store_->servers()) {
    if (!s.multiId.empty()) continue;  // a cluster is served by its members
    // An edge process runs no rendezvous: visits to its server are refused as unavailable.
    if (!s.edgeSecret.empty()) continue;
    asio::error_code ec;
    const auto address = asio::ip::make_address_v4(s.ip, ec);
    if (ec) {
      std::fprintf(stderr, "服务器 #%lld 的地址 %s 不是 IPv4 地址，本机不为它提供 P2P 服务\n",
                   static_cast<long long>(s.id), s.ip.c_str());
      continue;
    }
    out.push_back(address.to_string());
  }
  return out;
}

void TerminalServer::stop() {
  if (edge_) edge_->stop();
  pictures_.stop();
  server_.stop();
  if (worker_.joinable()) {
    worker_.request_stop();
    queueCv_.notify_all();
    worker_.join();
  }
  // After the worker, which may be waiting on the relay's thread or an edge's answer.
  if (remoteEdges_) remoteEdges_->stop();
  if (relay_) {
    relay_->stop();
    // What moved since the last reading is stored before the counters go with the process.
    try {
      readMeters();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "停止时未能记录最后的流量：%s\n", e.what());
    }
  }
}

std::shared_ptr<TerminalServer::Link> TerminalServer::find(net::ConnId id) {
  std::lock_guard lk(linksMtx_);
  const auto it = links_.find(id);
  return it == links_.end() ? nullptr : it->second;
}

void TerminalServer::onConnect(net::ConnId id) {
  auto link = std::make_shared<Link>();
  link->id = id;
  if (auto remote = server_.remoteAddress(id)) link->ip = remote->ip;
  link->openedMs = nowMs();
  link->lastSeenMs = link->openedMs;
  std::lock_guard lk(linksMtx_);
  links_[id] = std::move(link);
}

void TerminalServer::onReceive(net::ConnId id, std::string_view body) {
  const auto link = find(id);
  if (!link) return;
  link->lastSeenMs = nowMs();
  if (body == heartbeat_) return;  // accepted silently, before or after the hello
  {
    std::lock_guard lk(queueMtx_);
    if (link->queued.load() >= kMaxQueuedPerLink || queuedBytes_ + body.size() > kMaxQueuedBytes) {
      server_.disconnect(id, true);
      return;
    }
    ++link->queued;
    queuedBytes_ += body.size();
    queue_.push_back({link, std::string(body)});
  }
  queueCv_.notify_one();
}

void TerminalServer::onClose(net::ConnId id) {
  std::lock_guard lk(linksMtx_);
  const auto it = links_.find(id);
  if (it == links_.end()) return;
  const std::int64_t device = it->second->tunnelDevice.load();
  if (device != 0) {
    const auto tunnel = tunnels_.find(device);
    if (tunnel != tunnels_.end() && tunnel->second == it->second) {
      tunnels_.erase(tunnel);
      closedTunnels_.push_back({device, db::nowText()});
    }
  }
  closedLinks_.push_back(id);
  links_.erase(it);
}

void TerminalServer::work(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::optional<Task> task;
    {
      std::unique_lock lk(queueMtx_);
      queueCv_.wait_for(lk, stop, std::chrono::milliseconds(200), [&] { return !queue_.empty(); });
      if (!queue_.empty()) {
        task = std::move(queue_.front());
        queue_.pop_front();
        queuedBytes_ -= task->body.size();
      }
    }
    takeConsoleBlacks();
    if (task) {
      const auto& link = task->link;
      --link->queued;
      try {
        handleFrame(*link, task->body);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "处理连接 %llu 的数据失败：%s\n", static_cast<unsigned long long>(link->id), e.what());
      }
    }
    if (nowMs() - lastHousekeepingMs_ >= 1000) {
      lastHousekeepingMs_ = nowMs();
      try {
        housekeeping();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "定时任务失败：%s\n", e.what());
      }
    }
  }
}

void TerminalServer::handleFrame(Link& link, const std::string& body) {
  flushTunnelTimes();
  if (link.refused) return;
  if (!link.introduced) {
    const auto hello = kx::json::parse(codec::gbkToUtf8(body));
    if (hello && hello->is_object() && str(*hello, "type") == "auth") handleHello(link, *hello);
    else badFrame(link);
    return;
  }
  // On a strong link only the client's IVs: our own frames reflected back are not requests.
  const bool ivOk = !link.ivs || proto::ivInRange(body, proto::kLinkClientIvs);
  proto::Opened opened = ivOk ? proto::openFrame(body, link.linkKey) : proto::Opened{};
  if (opened.kind != proto::Opened::Kind::Sealed) {
    badFrame(link);
    return;
  }
  link.garbage = 0;
  // A replay is the same sealed bytes again; its IV and tag name it. A fresh seal of an identical
  // request (same sign: same text within one millisecond) is a new request, not a replay.
  handleRequest(link, std::move(opened.message), body.substr(0, 12) + body.substr(body.size() - 16));
}

void TerminalServer::badFrame(Link& link) {
  if (++link.garbage >= kMaxBadFrames) server_.disconnect(link.id, true);
}

void TerminalServer::refuse(Link& link, const std::string& msg) {
  Json reply = Json::object();
  reply["type"] = "auth";
  reply["result"] = "no";
  reply["msg"] = msg;
  server_.send(link.id, codec::utf8ToGbk(kx::json::write(reply)));
  // Without a link key nothing else can be said on this link.
  link.refused = true;
  server_.disconnect(link.id, false);
}

void TerminalServer::handleHello(Link& link, const Json& hello) {
  // One RSA-2048 block is 344 Base64 characters; a longer ckey would only buy an attacker our CPU.
  const bool plausible = str(hello, "ckey").size() <= 1024;
  const auto info = plausible ? proto::readHello(hello, config_.terminalPrivatePem, config_.deploy.scramblerKey)
                              : std::nullopt;
  if (!info) {
    refuse(link, "客户端密钥校验失败，请从官网下载最新版本客户端");
    return;
  }
  const auto cmp = compareVersions(info->version, config_.minClientVersion);
  if (!cmp || *cmp < 0) {
    refuse(link, "客户端版本过旧，请前往 " + config_.deploy.downloadUrl + " 下载新版本");
    return;
  }
  const bool strong = !info->strongKey.empty();
  if (strong && !rememberStrongKey(info->strongKey)) {
    refuse(link, "客户端密钥校验失败，请从官网下载最新版本客户端");
    return;
  }
  link.introduced = true;
  link.garbage = 0;
  link.keyNumber = info->clientKeyNumber;
  if (strong) {
    link.linkKey = info->strongKey;
    // Our count starts at a random point of our range: should a hello we have forgotten be played
    // again, its key would still not meet the IVs it met before.
    const std::uint64_t span = proto::kLinkServiceIvs.end - proto::kLinkServiceIvs.first;
    const auto start = proto::kLinkServiceIvs.first + static_cast<std::uint64_t>(crypto::randomInt(0, span / 2));
    link.ivs = std::make_unique<crypto::NonceSequence>(start, proto::kLinkServiceIvs.end);
    link.sealScope = "s:" + codec::hexEncode(crypto::sha256(info->strongKey).substr(0, 16));
  } else {
    link.linkKey = proto::linkKeyFor(info->clientKeyNumber);
    link.sealScope = info->clientKeyNumber;
  }
  link.version = info->version;
  link.osName = info->osName;

  Json reply = Json::object();
  reply["type"] = "auth";
  reply["result"] = "yes";
  reply["msg"] = "";
  reply["timestamp"] = kx::text::timestamp13(nowMs());
  if (strong) reply[std::string(proto::kStrongKeyMember)] = "yes";
  sendSealed(link, reply);

  if (const auto release = store_->latestRelease()) {
    const auto newer = compareVersions(info->version, release->version);
    if (newer && *newer < 0) sendSealed(link, AccountService::updateInfo(*release, releaseBase_, link.ivs != nullptr));
  }
}

void TerminalServer::sendSealed(Link& link, const Json& message) {
  const std::string text = kx::json::write(message);
  const std::string body =
      link.ivs ? crypto::seal(codec::utf8ToGbk(text), link.linkKey, *link.ivs) : proto::sealReply(text, link.linkKey);
  if (!body.empty()) server_.send(link.id, body);
  // Spent IVs: nothing more can be said under this key, so the client must connect afresh.
  else if (link.ivs) server_.disconnect(link.id, true);
}

bool TerminalServer::rememberStrongKey(const std::string& key) {
  const std::string digest = crypto::sha256(key);
  std::uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id = (id << 8) | static_cast<unsigned char>(digest[i]);
  if (!seenStrongKeys_.insert(id).second) return false;
  strongKeyOrder_.push_back(id);
  if (strongKeyOrder_.size() > kMaxStrongKeysRemembered) {
    seenStrongKeys_.erase(strongKeyOrder_.front());
    strongKeyOrder_.pop_front();
  }
  return true;
}

void TerminalServer::handleRequest(Link& link, Json request, const std::string& sealId) {
  const std::string wireType = str(request, "type");
  const std::string type = proto::stripAutoSend(wireType).second;
  auto answer = [&](Json members) {
    Json reply = Json::object();
    reply["type"] = wireType;
    for (auto& [k, v] : members.items()) reply[k] = std::move(v);
    sendSealed(link, reply);
  };

  if (!proto::verifySignature(request)) {
    answer(replyOf(false, "请求签名校验失败，请重新登录后再试"));
    return;
  }
  const auto stamp = parseMillis(str(request, "timestamp"));
  const std::int64_t now = nowMs();
  const std::int64_t tolerance = std::int64_t{config_.clockToleranceSeconds} * 1000;
  if (!stamp || *stamp < now - tolerance || *stamp > now + tolerance) {
    answer(replyOf(false, "请求已过期，请校准系统时间后重试"));
    return;
  }
  // A stale frame is refused above, so seals need remembering only for the tolerance window.
  if (!seenSeals_.emplace(link.sealScope + ":" + sealId, *stamp).second) {
    answer(replyOf(false, "重复的请求已被拒绝"));
    return;
  }

  if (type == "tunnel_challenge") {
    link.tunnelChallenge = proto::drawTunnelChallenge();
    Json reply = replyOf(true);
    reply["challenge"] = link.tunnelChallenge;
    answer(std::move(reply));
    return;
  }
  if (type == "tunnel_auth") {
    Json reply = tunnelAuth(link, request);
    const bool bound = str(reply, "result") == "yes";
    answer(std::move(reply));
    // After the reply, so that q7tunnel knows its link is bound when its rooms arrive: the
    // device's rooms open at the edge now that someone carries them, and q7tunnel hears of them.
    if (bound)
      if (const auto device = store_->deviceBySn(str(request, "sn"))) syncRelay(device->accountId);
    return;
  }
  if (link.tunnelDevice.load() != 0) {
    answer(replyOf(false, "隧道连接不接受该请求"));
    return;
  }

  RequestContext ctx;
  ctx.peerIp = link.ip;
  ctx.deviceName = link.osName;
  ctx.clientVersion = link.version;
  ctx.linkId = link.id;
  ctx.announced = link.ivs != nullptr;
  if (!AccountService::isPublic(type)) {
    // The first online_p2p_info carries its own online_time (the visit's start), which takes the
    // place of the identity member of that name when the client builds the request; the token
    // still proves the session.
    const bool ownOnlineTime = type == "online_p2p_info" && str(request, "first") == "1";
    const auto accountId = store_->checkSession(str(request, "name"), str(request, "online_token"),
                                                str(request, "online_time"), str(request, "online_sn"),
                                                !ownOnlineTime);
    if (!accountId) {
      if (type == "logout") {
        answer(replyOf(true));
        return;
      }
      answer(replyOf(false, "登录状态已失效，请重新登录"));
      // The client keeps sending an identity until told it is gone.
      Json push = Json::object();
      push["type"] = "logout";
      push["result"] = "yes";
      push["msg"] = "";
      addNotice(push, "登录状态已失效，请重新登录", 1, 5);
      sendSealed(link, push);
      link.accountId.reset();
      return;
    }
    ctx.accountId = *accountId;
    ctx.onlineToken = str(request, "online_token");
    ctx.deviceSn = str(request, "online_sn");
    link.accountId = *accountId;
    link.onlineToken = ctx.onlineToken;
    link.deviceSn = ctx.deviceSn;
  }

  if (type == "apply_console_token") {
    answer(applyConsoleToken(*ctx.accountId, request));
    return;
  }
  Outcome out;
  try {
    if (P2pService::handles(type)) out = p2p_->handle(type, request, ctx);
    else if (RoomService::handles(type)) out = rooms_->handle(type, request, ctx);
    else if (FireListService::handles(type)) out = fireLists_->handle(type, request, ctx);
    else if (DeviceService::handles(type)) out = devices_->handle(type, request, ctx);
    else if (ShopService::handles(type)) out = shop_->handle(type, request, ctx);
    else if (RecordService::handles(type)) out = records_->handle(type, request, ctx);
    else if (MessageService::handles(type)) out = messages_->handle(type, request, ctx);
    else if (IdentityService::handles(type)) out = identity_->handle(type, request, ctx);
    else out = accounts_->handle(type, request, ctx);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "处理 %s 请求失败：%s\n", type.c_str(), e.what());
    answer(replyOf(false, "服务器繁忙，请稍后再试"));
    return;
  }
  // A list change is in force at the edge before its owner hears that it was saved.
  if (FireListService::handles(type) && str(out.reply, "result") == "yes")
    refreshPolicy(*ctx.accountId, std::atoll(str(out.reply, "nat_id").c_str()));
  if (out.logoutOthers) pushLogout(*out.logoutOthers, "密码已修改，请重新登录");
  const std::string boundSn = out.bindAccount ? str(out.reply, "sn") : std::string();
  answer(std::move(out.reply));
  if (out.bindAccount) {
    link.accountId = out.bindAccount;
    link.onlineToken = ctx.onlineToken;
    link.deviceSn = boundSn;
  }
  if (out.unbind) link.accountId.reset();
  if (out.push) sendSealed(link, *out.push);
  for (const std::int64_t natId : out.endVisitsOf) p2p_->endRoomVisits(natId);
  if (out.dropDevice) dropDevice(*out.dropDevice);
  // Whatever changes which rooms are up (the rooms, their devices, a login or a logout) is
  // followed at once by the relay and by q7tunnel.
  static const std::set<std::string> kRelayTypes{"save_nat_info", "remove_nat", "change_nat", "restart_nat",
                                                 "kick_sn",       "remove_sn",  "logout",     "login"};
  const auto owner = ctx.accountId ? ctx.accountId : out.bindAccount;
  if (owner && kRelayTypes.count(type)) syncRelay(*owner);
}

Json TerminalServer::tunnelAuth(Link& link, const Json& request) {
  const std::string sn = str(request, "sn");
  const auto device = sn.empty() ? std::nullopt : store_->deviceBySn(sn);
  // One proof per challenge: whatever the outcome, the next try needs a fresh one.
  const std::string challenge = std::exchange(link.tunnelChallenge, std::string());
  const std::string expected = device ? proto::tunnelProof(device->tunnelSecret, challenge, device->sn) : std::string();
  const bool proven = !expected.empty() && crypto::equalSecrets(expected, str(request, "proof"));
  const std::int64_t previous = link.tunnelDevice.load();
  if (previous != 0 && (!proven || device->id != previous)) {
    std::lock_guard lk(linksMtx_);
    const auto it = tunnels_.find(previous);
    if (it != tunnels_.end() && it->second.get() == &link) {
      tunnels_.erase(it);
      closedTunnels_.push_back({previous, db::nowText()});
    }
    link.tunnelDevice = 0;
  }
  if (!device) return replyOf(false, "设备码不存在，请重新登录绑定");
  // The device code is shown in the windows; only the secret beside it proves the device.
  if (!proven) return replyOf(false, "设备认证失败，请在客户端重新登录绑定本机");

  std::shared_ptr<Link> older;
  {
    std::lock_guard lk(linksMtx_);
    const auto self = links_.find(link.id);
    if (self != links_.end()) {  // else the link is gone already: nothing to bind
      auto& slot = tunnels_[device->id];
      if (slot && slot != self->second) older = slot;
      slot = self->second;
      link.tunnelDevice = device->id;
    }
  }
  // A tunnel link speaks for its device, never for an account.
  link.accountId.reset();
  if (older) {
    older->tunnelDevice = 0;
    server_.disconnect(older->id, false);
  }
  return replyOf(true);
}

std::shared_ptr<TerminalServer::Link> TerminalServer::releaseTunnel(std::int64_t deviceId) {
  std::lock_guard lk(linksMtx_);
  const auto it = tunnels_.find(deviceId);
  if (it == tunnels_.end()) return nullptr;
  auto link = std::move(it->second);
  tunnels_.erase(it);
  closedTunnels_.push_back({deviceId, db::nowText()});
  link->tunnelDevice = 0;
  return link;
}

bool TerminalServer::tunnelOnline(std::int64_t deviceId) {
  std::lock_guard lk(linksMtx_);
  return tunnels_.count(deviceId) != 0;
}

void TerminalServer::flushTunnelTimes() {
  std::vector<ClosedTunnel> closed;
  std::vector<net::ConnId> links;
  {
    std::lock_guard lk(linksMtx_);
    closed.swap(closedTunnels_);
    links.swap(closedLinks_);
  }
  std::set<std::int64_t> owners;
  for (const ClosedTunnel& c : closed) {
    store_->setDeviceStatusTime(c.deviceId, c.time);
    if (const auto device = store_->deviceById(c.deviceId)) owners.insert(device->accountId);
  }
  for (const net::ConnId id : links) p2p_->linkClosed(id);
  // A device whose tunnel link is gone has nobody to carry its rooms: their public sides close.
  for (const std::int64_t owner : owners) syncRelay(owner);
}

void TerminalServer::pushToLink(net::ConnId id, const Json& message) {
  const auto link = find(id);
  if (link && link->introduced) sendSealed(*link, message);
}

void TerminalServer::pushToTunnel(std::int64_t deviceId, const Json& message) {
  std::shared_ptr<Link> tunnel;
  {
    std::lock_guard lk(linksMtx_);
    const auto it = tunnels_.find(deviceId);
    if (it != tunnels_.end()) tunnel = it->second;
  }
  if (tunnel) sendSealed(*tunnel, message);
}

void TerminalServer::dropDevice(const DeviceDrop& drop) {
  // Before the tunnel link goes, so that the host hears of each visit it loses.
  p2p_->endDeviceVisits(drop.deviceId);
  std::vector<std::shared_ptr<Link>> clients;
  {
    std::lock_guard lk(linksMtx_);
    for (auto& [id, link] : links_)
      if (link->introduced && link->accountId == drop.accountId && link->deviceSn == drop.sn) clients.push_back(link);
  }
  Json logout = Json::object();
  logout["type"] = "logout";
  logout["result"] = "yes";
  logout["msg"] = drop.logoutText;
  for (auto& link : clients) {
    sendSealed(*link, logout);
    link->accountId.reset();
  }
  if (relay_)
    for (EdgeRelay* relay : relays()) relay->dropDevice(drop.sn);
  if (const auto tunnel = releaseTunnel(drop.deviceId)) {
    Json kick = Json::object();
    kick["type"] = "tunnel_kick";
    kick["msg"] = "设备已被强制下线";
    sendSealed(*tunnel, kick);
    server_.disconnect(tunnel->id, false);
  }
  flushTunnelTimes();
}

void TerminalServer::pushLogout(std::int64_t accountId, const std::string& text) {
  std::vector<std::shared_ptr<Link>> targets;
  {
    std::lock_guard lk(linksMtx_);
    for (auto& [id, link] : links_)
      if (link->introduced && link->accountId == accountId) targets.push_back(link);
  }
  Json push = Json::object();
  push["type"] = "logout";
  push["result"] = "yes";
  push["msg"] = text;
  for (auto& link : targets) {
    sendSealed(*link, push);
    link->accountId.reset();
  }
}

void TerminalServer::housekeeping() {
  const std::int64_t now = nowMs();
  std::vector<net::ConnId> idle;
  {
    std::lock_guard lk(linksMtx_);
    for (auto& [id, link] : links_) {
      const bool silent = now - link->lastSeenMs.load() > std::int64_t{config_.idleTimeoutSeconds} * 1000;
      const bool mute = !link->introduced && now - link->openedMs > std::int64_t{config_.helloTimeoutSeconds} * 1000;
      if (silent || mute) idle.push_back(id);
    }
  }
  for (net::ConnId id : idle) server_.disconnect(id, true);
  flushTunnelTimes();
  p2p_->expire();

  const std::int64_t unixNow = std::time(nullptr);
  std::erase_if(consoleTokens_, [&](const auto& t) { return t.second.expiry <= unixNow; });

  const std::int64_t keepAfter = now - std::int64_t{config_.clockToleranceSeconds} * 1000;
  std::erase_if(seenSeals_, [&](const auto& entry) { return entry.second < keepAfter; });

  for (const db::Command& command : store_->takeCommands()) runCommand(command);

  // A plan that just ran out takes its limits away from the rooms the relays carry.
  const std::string planNow = db::nowText();
  if (!lastPlanCheck_.empty())
    for (const std::int64_t account : store_->plansEndedBetween(lastPlanCheck_, planNow)) syncRelay(account);
  lastPlanCheck_ = planNow;

  if (relay_ && now - lastMeterMs_ >= kMeterEveryMs) {
    lastMeterMs_ = now;
    meterTraffic();
  }

  // What the edge processes last reported, for `admin edges`.
  if (remoteEdges_ && now - lastEdgeStatusMs_ >= 5000) {
    lastEdgeStatusMs_ = now;
    for (const db::EdgeStatus& status : remoteEdges_->statuses()) store_->saveEdgeStatus(status);
  }
}

Json TerminalServer::applyConsoleToken(std::int64_t accountId, const Json& request) {
  const std::string natText = str(request, "nat_id");
  auto refuse = [&](const std::string& text) {
    Json reply = replyOf(false, {});
    reply["nat_id"] = natText;
    reply["text"] = text;
    return reply;
  };
  std::int64_t natId = 0;
  const auto [end, ec] = std::from_chars(natText.data(), natText.data() + natText.size(), natId);
  const auto room = ec == std::errc() && end == natText.data() + natText.size() && natId > 0
                        ? store_->room(accountId, natId)
                        : std::nullopt;
  if (!room) return refuse("房间不存在，或你不是该房间的房主");
  const auto account = store_->accountById(accountId);
  if (!account || !store_->plan(account->planId).console) return refuse("你的套餐不支持高级控制台，请升级套餐后再试");
  const std::int64_t now = std::time(nullptr);
  auto& token = consoleTokens_[natId];
  // A token with a good while left is handed out again, so a second console of the owner's keeps
  // working; a client asks again only when its own has less than a few minutes left.
  if (token.token.empty() || token.accountId != accountId || token.expiry - now < 10 * 60) {
    const std::string drawn = crypto::randomBytes(16);
    if (drawn.size() != 16) {
      consoleTokens_.erase(natId);
      return refuse("获取失败，请重新尝试");
    }
    token.accountId = accountId;
    token.token = codec::hexEncode(drawn);
    token.expiry = now + std::int64_t{config_.consoleTokenMinutes} * 60;
    refreshPolicy(accountId, natId);
  }
  Json reply = replyOf(true, {});
  reply["nat_id"] = natText;
  reply["console_token"] = token.token;
  reply["timeout"] = consoleTimeText(static_cast<std::time_t>(token.expiry));
  return reply;
}

void TerminalServer::takeConsoleBlacks() {
  std::vector<std::pair<std::int64_t, std::string>> blacks;
  {
    std::lock_guard lk(consoleMtx_);
    blacks.swap(consoleBlacks_);
  }
  for (const auto& [natId, address] : blacks) {
    const auto owner = relayOwners_.find(natId);
    if (owner == relayOwners_.end()) continue;
    try {
      if (fireLists_->addFromConsole(natId, address)) refreshPolicy(owner->second, natId);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "保存控制台拉黑的地址失败：%s\n", e.what());
    }
  }
}

void TerminalServer::meterTraffic() {
  readMeters();
  std::set<std::int64_t> accounts(outOfTraffic_);
  for (const auto& [natId, accountId] : relayOwners_) accounts.insert(accountId);
  for (const std::int64_t accountId : accounts) checkTraffic(accountId);
}

void TerminalServer::readMeters() {
  const auto ownerOf = [this](std::int64_t natId) -> std::optional<TrafficMeter::Owner> {
    const auto room = store_->roomById(natId);
    if (!room) return std::nullopt;
    return TrafficMeter::Owner{room->accountId, room->natMbps != "2"};
  };
  for (EdgeRelay* relay : relays())
    for (const MeterReading& reading : relay->meterReadings())
      meter_->take(relay->meterSource(), reading.epoch, reading.rooms, ownerOf);
}

void TerminalServer::checkTraffic(std::int64_t accountId) {
  const bool out = meter_->use(accountId).exhausted();
  if (out == (outOfTraffic_.count(accountId) != 0)) return;
  if (out) {
    outOfTraffic_.insert(accountId);
    std::fprintf(stderr, "账号 %lld 的每日流量和流量包均已用尽，按流量计费的房间暂停转发\n", static_cast<long long>(accountId));
  } else {
    outOfTraffic_.erase(accountId);
  }
  syncRelay(accountId);
}

void TerminalServer::reloadRemoteEdges() {
  if (!remoteEdges_) return;
  std::set<std::int64_t> owners;
  for (const db::Server& s : store_->servers()) {
    if (!s.multiId.empty() || s.edgeSecret.empty()) continue;
    const std::string id = std::to_string(s.id);
    const auto known = std::find_if(relayEdges_.begin(), relayEdges_.end(),
                                    [&](const EdgeOfServer& e) { return e.edge.serverId == id; });
    if (known != relayEdges_.end() && known->relay == localRelay_.get()) {
      std::fprintf(stderr, "服务器 #%s 改由独立边缘进程服务，重启终端服务后生效\n", id.c_str());
      continue;
    }
    std::string error;
    if (!remoteEdges_->start(error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return;
    }
    EdgeRelay& edge = remoteEdges_->edge(id, s.edgeSecret);
    if (known == relayEdges_.end()) relayEdges_.push_back({{id, s.ip}, &edge});
  }
  // Rooms of the new edges' servers open there.
  for (const char* protocol : {"TCP", "UDP", "HTTP", "HTTPS"})
    for (const db::Room& room : store_->roomsWithProtocol(protocol)) owners.insert(room.accountId);
  for (const std::int64_t owner : owners) syncRelay(owner);
}

void TerminalServer::runCommand(const db::Command& command) {
  if (command.kind == "kick") {
    if (const auto account = store_->accountByName(command.arg)) {
      store_->closeSessions(account->id);
      pushLogout(account->id, "你的账号已被管理员强制下线");
      // Its devices stop hosting too: their q7tunnel links are sent away with the rooms.
      for (const db::Device& device : store_->devices(account->id))
        dropDevice({account->id, device.id, device.sn, "你的账号已被管理员强制下线"});
      syncRelay(account->id);
    }
  } else if (command.kind == "plan") {
    // A plan's limits or an account's plan changed: the relays take the new cap, visitor limit and
    // console in place, so live connections go on; only a room whose relaying itself changed opens again.
    std::set<std::int64_t> owners;
    for (const char* protocol : {"TCP", "UDP", "HTTP", "HTTPS"})
      for (const db::Room& room : store_->roomsWithProtocol(protocol)) {
        const auto account = store_->accountById(room.accountId);
        if (account && (std::to_string(account->id) == command.arg || store_->plan(account->planId).name == command.arg))
          owners.insert(account->id);
      }
    for (const std::int64_t owner : owners) syncRelay(owner);
  } else if (command.kind == "traffic") {
    if (relay_) checkTraffic(std::atoll(command.arg.c_str()));
  } else if (command.kind == "edges") {
    reloadRemoteEdges();
  } else if (command.kind == "update") {
    const auto release = store_->latestRelease();
    if (!release) return;
    std::vector<std::shared_ptr<Link>> targets;
    {
      std::lock_guard lk(linksMtx_);
      for (auto& [id, link] : links_)
        if (link->introduced) targets.push_back(link);
    }
    const Json plain = AccountService::updateInfo(*release, releaseBase_, false);
    const Json extended = AccountService::updateInfo(*release, releaseBase_, true);
    for (auto& link : targets) {
      const auto cmp = compareVersions(link->version, release->version);
      if (!cmp || *cmp < 0) sendSealed(*link, link->ivs ? extended : plain);
    }
  }
}

}  // namespace kx::service
