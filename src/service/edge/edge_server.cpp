#include "service/edge/edge_server.h"

#include "core/codec/codec.h"
#include "core/crypto/crypto.h"
#include "core/json/json.h"
#include "core/proto/envelope.h"

#include <asio/ip/address_v4.hpp>
#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace kx::service {

using kx::json::Json;

namespace {

// A p2p_auth is two RSA-2048 blocks (684 Base64 characters); anything far larger is no p2p_auth
// and would only make us spend RSA work.
constexpr std::size_t kMaxAuthBytes = 2048;
constexpr std::size_t kMaxQueuedEvents = 20000;
constexpr std::size_t kMaxQueuedBytes = 16u << 20;
constexpr std::int64_t kSweepMs = 100;
constexpr std::int64_t kCloseLimitMs = 5000;  // a graceful close the peer does not finish is forced
constexpr std::size_t kMaxReplyBacklog = 64 * 1024;  // a rendezvous channel that does not read its replies

const std::string* textMember(const Json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

/// A LAN address a side announced: a private IPv4 address (RFC 1918 or shared address space)
/// and a port; anything else is ignored, so nobody steers a peer at a public address.
bool lanAddress(const Json& auth, std::string& ip, std::uint16_t& port) {
  const std::string* i = textMember(auth, "lan_ip");
  const std::string* p = textMember(auth, "lan_port");
  if (!i || !p || i->size() > 15 || p->empty() || p->size() > 5) return false;
  std::error_code ec;
  const auto a = asio::ip::make_address_v4(*i, ec);
  unsigned v = 0;
  const auto [end, pec] = std::from_chars(p->data(), p->data() + p->size(), v);
  if (ec || pec != std::errc() || end != p->data() + p->size() || v == 0 || v > 65535) return false;
  const auto b = a.to_bytes();
  const bool priv = b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
                    (b[0] == 100 && (b[1] & 0xC0) == 64);
  if (!priv) return false;
  ip = a.to_string();
  port = static_cast<std::uint16_t>(v);
  return true;
}

}  // namespace

EdgeServer::EdgeServer(VisitTable& visits, EdgeOptions options) : visits_(visits), options_(std::move(options)) {}

EdgeServer::~EdgeServer() { stop(); }

void EdgeServer::start(const std::vector<std::string>& addresses) {
  listeners_.reserve(addresses.size());
  for (const std::string& address : addresses) {
    if (std::any_of(listeners_.begin(), listeners_.end(), [&](const Listener& l) { return l.address == address; }))
      continue;
    const std::size_t index = listeners_.size();
    Listener l;
    l.address = address;
    l.tcp = std::make_unique<net::TcpPackServer>(pool_);
    net::ArqSettings arq;
    arq.mtu = 1350;  // the visitor's signal client takes no datagram above 1350 bytes
    l.arq = std::make_unique<net::ArqServer>(arq, net::UdpSettings{}, pool_);
    // The callbacks reach their servers by pointer: they may run before the listener is stored.
    net::TcpPackServer* tcp = l.tcp.get();
    net::ArqServer* udp = l.arq.get();
    tcp->setMaxPackSize(net::kMaxPackBody);
    tcp->setReadBufferSize(4096);
    // A channel gets a few small replies only. The listener's own cap turns a TCP flood away at
    // accept; the count in opened() still spans both transports.
    // Relay channels carry a visit's traffic: their queue is the default one, paced well below
    // it (relayHighWater); the others are held to a few replies in sweep().
    tcp->setMaxSendQueue(16u << 20);
    tcp->setMaxConnectionsPerAddress(options_.maxChannelsPerSource);
    tcp->setEvents(
        {[this, index, tcp](net::ConnId id) {
           Event e(Event::Kind::Open, {index, false, id});
           if (const auto remote = tcp->remoteAddress(id)) {
             e.ip = remote->ip;
             e.port = remote->port;
           }
           if (!post(std::move(e))) tcp->disconnect(id, true);
         },
         [this, index, tcp](net::ConnId id, std::string_view body) {
           if (forward({index, false, id}, body)) return;
           if (body == options_.heartbeat) return;
           if (!post(Event(Event::Kind::Data, {index, false, id}, std::string(body.substr(0, kMaxAuthBytes + 1)))))
             tcp->disconnect(id, true);
         },
         [this, index](net::ConnId id, net::SocketOp, int) { post(Event(Event::Kind::Closed, {index, false, id})); }});
    udp->onHandshake = [this, index, udp](net::ConnId id) {
      Event e(Event::Kind::Open, {index, true, id});
      if (const auto remote = udp->remoteAddress(id)) {
        e.ip = remote->address().to_string();
        e.port = remote->port();
      }
      if (!post(std::move(e))) udp->disconnect(id);
    };
    udp->onReceive = [this, index, udp](net::ConnId id, std::string& message) {
      if (message == options_.heartbeat) return;
      if (message.size() > kMaxAuthBytes) message.resize(kMaxAuthBytes + 1);
      if (!post(Event(Event::Kind::Data, {index, true, id}, std::move(message)))) udp->disconnect(id);
    };
    udp->onClose = [this, index](net::ConnId id, net::CloseReason) { post(Event(Event::Kind::Closed, {index, true, id})); };

    std::error_code ec;
    if (!l.tcp->start(address, options_.port, &ec)) {
      std::fprintf(stderr, "边缘服务器未在 %s:%u 启动 P2P 服务（TCP）：%s\n", address.c_str(),
                   static_cast<unsigned>(options_.port), ec.message().c_str());
      continue;
    }
    if (!l.arq->start(address, options_.port)) {
      std::fprintf(stderr, "边缘服务器未在 %s:%u 启动 P2P 服务（UDP）：%s\n", address.c_str(),
                   static_cast<unsigned>(options_.port), l.arq->lastError().message().c_str());
      l.tcp->stop();
      continue;
    }
    listeners_.push_back(std::move(l));
  }
  if (!worker_.joinable()) worker_ = std::jthread([this](std::stop_token st) { work(st); });
}

void EdgeServer::stop() {
  for (Listener& l : listeners_) {
    l.tcp->stop();
    l.arq->stop();
  }
  if (worker_.joinable()) {
    worker_.request_stop();
    queueCv_.notify_all();
    worker_.join();
  }
  // The listeners stay (stopped): serves() may still be asked while the terminal server stops.
  channels_.clear();
  waiting_.clear();
  perSource_.clear();
  std::lock_guard l(relayMtx_);
  relays_.clear();
}

bool EdgeServer::serves(const std::string& address) const {
  return std::any_of(listeners_.begin(), listeners_.end(), [&](const Listener& l) { return l.address == address; });
}

std::vector<std::string> EdgeServer::addresses() const {
  std::vector<std::string> out;
  for (const Listener& l : listeners_) out.push_back(l.address);
  return out;
}

bool EdgeServer::post(Event event) {
  {
    std::lock_guard lk(queueMtx_);
    // A close is always taken, so that no channel is kept for ever; the rest is shed under a flood.
    if (event.kind != Event::Kind::Closed &&
        (queue_.size() >= kMaxQueuedEvents || queuedBytes_ + event.data.size() > kMaxQueuedBytes))
      return false;
    queuedBytes_ += event.data.size();
    queue_.push_back(std::move(event));
  }
  queueCv_.notify_one();
  return true;
}

void EdgeServer::work(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::deque<Event> batch;
    {
      std::unique_lock lk(queueMtx_);
      queueCv_.wait_for(lk, stop, std::chrono::milliseconds(kSweepMs), [&] { return !queue_.empty(); });
      batch.swap(queue_);
      queuedBytes_ = 0;
    }
    for (const Event& e : batch) {
      try {
        switch (e.kind) {
          case Event::Kind::Open: opened(e); break;
          case Event::Kind::Data: received(e); break;
          case Event::Kind::Closed: closed(e.ref); break;
        }
      } catch (const std::exception& ex) {
        std::fprintf(stderr, "边缘服务器处理 P2P 通道失败：%s\n", ex.what());
        close(e.ref, false);
      }
    }
    if (steadyMs() - lastSweepMs_ >= kSweepMs) {
      lastSweepMs_ = steadyMs();
      sweep();
    }
  }
}

void EdgeServer::opened(const Event& event) {
  std::size_t& open = perSource_[event.ip];
  if (open >= options_.maxChannelsPerSource) {
    if (open == 0) perSource_.erase(event.ip);
    close(event.ref, false);
    return;
  }
  ++open;
  Channel& c = channels_[event.ref];
  c.ref = event.ref;
  c.ip = event.ip;
  c.port = event.port;
  c.openedMs = steadyMs();
}

void EdgeServer::closed(const Ref& ref) {
  relayUnlink(ref);
  const auto it = channels_.find(ref);
  if (it == channels_.end()) return;
  Channel& c = it->second;
  if (c.state == State::Waiting) {
    const auto w = waiting_.find({c.token, c.group, c.mode});
    if (w != waiting_.end() && w->second == ref) waiting_.erase(w);
  }
  const auto src = perSource_.find(c.ip);
  if (src != perSource_.end() && --src->second == 0) perSource_.erase(src);
  channels_.erase(it);
}

void EdgeServer::received(const Event& event) {
  const auto it = channels_.find(event.ref);
  if (it == channels_.end()) return;
  // After the first message the channel only waits; anything more than heartbeats is ignored.
  if (it->second.state == State::Fresh) authenticate(it->second, event.data);
}

void EdgeServer::authenticate(Channel& channel, const std::string& body) {
  auto garbage = [&] {
    channel.state = State::Done;
    close(channel.ref, false);
  };
  if (body.empty() || body.size() > kMaxAuthBytes) return garbage();
  const auto cipher = codec::base64Decode(body);
  if (!cipher || cipher->empty()) return garbage();
  const auto plain = crypto::rsaPrivateDecrypt(options_.p2pPrivatePem, *cipher);
  if (!plain) return garbage();
  const auto auth = kx::json::parse(codec::gbkToUtf8(*plain));
  if (!auth || !auth->is_object()) return garbage();
  const std::string* type = textMember(*auth, "type");
  const std::string* keyNumber = textMember(*auth, "password");
  if (!type || *type != "p2p_auth" || !keyNumber || !proto::isKeyNumber(*keyNumber)) return garbage();

  const std::string* protocol = textMember(*auth, "protocol");
  const std::string* token = textMember(*auth, "p2p_token");
  const std::string* group = textMember(*auth, "group");
  const std::string* mode = textMember(*auth, "mode");
  const bool relay = mode && (*mode == "relay_cmd" || *mode == "relay_data");
  if (!protocol || !token || !group || !mode || (*group != "apply_user" && *group != "apply_host") ||
      (*mode != "cmd" && *mode != "data" && !relay))
    return refuse(channel, *keyNumber, "P2P 认证信息不完整，请更新客户端后重新加入房间");
  const auto visit = token->size() == 32 ? visits_.find(*token) : std::nullopt;
  if (!visit) return refuse(channel, *keyNumber, "P2P 令牌无效或已过期，请重新加入房间");
  if (!crypto::equalSecrets(*keyNumber, visit->keyNumber)) return refuse(channel, *keyNumber, "P2P 密钥校验失败，请重新加入房间");
  const std::string expected = relay ? "TCP" : visit->mode == "1" ? "TCP" : "UDP";
  const std::string transport = channel.ref.udp ? "UDP" : "TCP";
  if (*protocol != expected || *protocol != transport)
    return refuse(channel, *keyNumber, "P2P 模式与加入房间时选择的不一致，请重新加入房间");
  if (relay && !visit->relay) return refuse(channel, *keyNumber, "房主未允许通过服务器中转 P2P 访问");
  if (waiting_.count({*token, *group, *mode}) != 0)
    return refuse(channel, *keyNumber, "该 P2P 通道已在连接中，请勿重复连接");

  channel.token = *token;
  channel.group = *group;
  channel.mode = *mode;
  lanAddress(*auth, channel.lanIp, channel.lanPort);
  const std::string other = *group == "apply_user" ? "apply_host" : "apply_user";
  const auto partner = waiting_.find({*token, other, *mode});
  if (partner != waiting_.end()) {
    const auto peer = channels_.find(partner->second);
    waiting_.erase(partner);
    if (peer != channels_.end()) {
      if (relay) relayPair(peer->second, channel, *visit);
      else pair(peer->second, channel, *visit);
      return;
    }
  }
  channel.state = State::Waiting;
  waiting_[{*token, *group, *mode}] = channel.ref;
}

void EdgeServer::refuse(Channel& channel, const std::string& keyNumber, const std::string& msg) {
  Json reply = Json::object();
  reply["type"] = "p2p_auth";
  reply["msg"] = msg;
  // Under the key the sender named: the only one it can open.
  send(channel.ref, crypto::seal(codec::utf8ToGbk(kx::json::write(reply)), proto::linkKeyFor(keyNumber), ivs_));
  channel.state = State::Done;
  channel.closeAtMs = steadyMs() + options_.refusalDelayMs;
}

void EdgeServer::pair(Channel& a, Channel& b, const Visit& visit) {
  auto recon = [&](const Channel& other) {
    Json m = Json::object();
    m["type"] = "p2p_recon";
    m["con_ip"] = other.ip;
    m["con_port"] = std::to_string(other.port);
    if (other.mode == "cmd") m["con_location"] = options_.regionOf ? options_.regionOf(other.ip) : std::string();
    // Both behind one public address: most home routers do not loop a connection back in, but
    // the two can reach each other on their LAN.
    if (a.ip == b.ip && !other.lanIp.empty()) {
      m["con_lan_ip"] = other.lanIp;
      m["con_lan_port"] = std::to_string(other.lanPort);
    }
    return crypto::seal(codec::utf8ToGbk(kx::json::write(m)), visit.key, ivs_);
  };
  const std::string toA = recon(b), toB = recon(a);
  send(a.ref, toA);
  send(b.ref, toB);
  const std::int64_t closeAt = steadyMs() + options_.pairedGraceMs;
  for (Channel* c : {&a, &b}) {
    c->state = State::Done;
    c->closeAtMs = closeAt;
  }
  const bool cmd = a.mode == "cmd";
  visits_.update(visit.token, [cmd](Visit& v) { (cmd ? v.cmdPaired : v.dataPaired) = true; });
}

void EdgeServer::sweep() {
  const std::int64_t now = steadyMs();
  std::vector<std::pair<Ref, bool>> toClose;  // ref, graceful
  for (auto& [ref, c] : channels_) {
    if (c.closingSinceMs != 0) {
      // A peer that never finishes a graceful close is cut.
      if (now - c.closingSinceMs >= kCloseLimitMs) toClose.emplace_back(ref, false);
      continue;
    }
    const bool due = c.closeAtMs != 0 && now >= c.closeAtMs;
    const bool unpaired =
        (c.state == State::Fresh || c.state == State::Waiting) && now - c.openedMs >= options_.pairWaitMs;
    const bool orphaned = (c.state == State::Waiting || c.state == State::Relaying) && !visits_.find(c.token);
    if (due || unpaired || orphaned) {
      toClose.emplace_back(ref, true);
      c.closingSinceMs = now;
    } else if (c.state != State::Relaying && !ref.udp && ref.listener < listeners_.size() &&
               listeners_[ref.listener].tcp->pendingBytes(ref.id) > kMaxReplyBacklog) {
      toClose.emplace_back(ref, false);
      c.closingSinceMs = now;
    }
  }
  for (const auto& [ref, graceful] : toClose) close(ref, graceful);
  relaySweep();
}

void EdgeServer::relayPair(Channel& a, Channel& b, const Visit& visit) {
  // Both sides learn that the other is there; what follows is theirs alone, sealed under the
  // visit key, and passed on as it comes.
  Json m = Json::object();
  m["type"] = "p2p_relay";
  const std::string toA = crypto::seal(codec::utf8ToGbk(kx::json::write(m)), visit.key, ivs_);
  const std::string toB = crypto::seal(codec::utf8ToGbk(kx::json::write(m)), visit.key, ivs_);
  for (Channel* c : {&a, &b}) {
    c->state = State::Relaying;
    c->natId = visit.natId;
  }
  {
    std::lock_guard l(relayMtx_);
    relays_[a.ref] = {b.ref, visit.natId, a.group == "apply_user", false};
    relays_[b.ref] = {a.ref, visit.natId, b.group == "apply_user", false};
  }
  send(a.ref, toA);
  send(b.ref, toB);
  const bool cmd = a.mode == "relay_cmd";
  visits_.update(visit.token, [cmd](Visit& v) { (cmd ? v.cmdPaired : v.dataPaired) = true; });
}

bool EdgeServer::forward(const Ref& from, std::string_view body) {
  Ref to;
  bool pause = false;
  {
    std::lock_guard l(relayMtx_);
    const auto it = relays_.find(from);
    if (it == relays_.end()) return false;
    to = it->second.partner;
    auto& moved = relayed_[it->second.natId];
    (it->second.toHost ? moved.first : moved.second) += body.size();
    const net::TcpPackServer& out = *listeners_[to.listener].tcp;
    // Not read again until the partner has taken most of it: a slow side slows the other one.
    if (!it->second.paused && out.pendingBytes(to.id) > options_.relayHighWater) pause = it->second.paused = true;
  }
  listeners_[to.listener].tcp->send(to.id, body);
  if (pause) listeners_[from.listener].tcp->pauseReceive(from.id, true);
  return true;
}

void EdgeServer::relayUnlink(const Ref& ref) {
  Ref partner;
  {
    std::lock_guard l(relayMtx_);
    const auto it = relays_.find(ref);
    if (it == relays_.end()) return;
    partner = it->second.partner;
    relays_.erase(it);
    relays_.erase(partner);
  }
  // The other side ends too, after what it was sent.
  if (const auto p = channels_.find(partner); p != channels_.end()) {
    p->second.state = State::Done;
    p->second.closingSinceMs = steadyMs();
  }
  close(partner, true);
}

void EdgeServer::relaySweep() {
  std::vector<Ref> resume;
  std::map<std::int64_t, std::pair<std::uint64_t, std::uint64_t>> moved;
  {
    std::lock_guard l(relayMtx_);
    for (auto& [ref, end] : relays_)
      if (end.paused && listeners_[end.partner.listener].tcp->pendingBytes(end.partner.id) <= options_.relayHighWater / 4) {
        end.paused = false;
        resume.push_back(ref);
      }
    moved.swap(relayed_);
  }
  for (const Ref& ref : resume) listeners_[ref.listener].tcp->pauseReceive(ref.id, false);
  if (options_.onRelayed)
    for (const auto& [natId, bytes] : moved) options_.onRelayed(natId, bytes.first, bytes.second);
}

bool EdgeServer::send(const Ref& ref, const std::string& body) {
  if (body.empty() || ref.listener >= listeners_.size()) return false;
  const Listener& l = listeners_[ref.listener];
  return ref.udp ? l.arq->send(ref.id, body) : l.tcp->send(ref.id, body);
}

void EdgeServer::close(const Ref& ref, bool graceful) {
  if (ref.listener >= listeners_.size()) return;
  const Listener& l = listeners_[ref.listener];
  if (ref.udp) l.arq->disconnect(ref.id);
  else l.tcp->disconnect(ref.id, !graceful);
}

}  // namespace kx::service
