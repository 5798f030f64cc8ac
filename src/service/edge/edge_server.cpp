#include "service/edge/edge_server.h"

#include "core/codec/codec.h"
#include "core/crypto/crypto.h"
#include "core/json/json.h"
#include "core/proto/envelope.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>

namespace kx::service {

using kx::json::Json;

namespace {

constexpr std::size_t kMaxQueuedEvents = 20000;
constexpr std::size_t kMaxQueuedBytes = 16u << 20;
constexpr std::int64_t kSweepMs = 100;
constexpr std::int64_t kCloseLimitMs = 5000;  // a graceful close the peer does not finish is forced
constexpr std::size_t kMaxReplyBacklog = 64 * 1024;  // a rendezvous channel that does not read its replies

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
           if (!post(Event(Event::Kind::Data, {index, false, id}, std::string(body.substr(0, kMaxP2pAuthBytes + 1)))))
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
      if (message.size() > kMaxP2pAuthBytes) message.resize(kMaxP2pAuthBytes + 1);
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
    bool paceDue = false;
    {
      std::unique_lock lk(queueMtx_);
      const auto deadline = std::min(std::chrono::steady_clock::now() + std::chrono::milliseconds(kSweepMs), paceWake_);
      queueCv_.wait_until(lk, stop, deadline, [&] { return !queue_.empty() || paceWake_ < deadline; });
      batch.swap(queue_);
      queuedBytes_ = 0;
      paceDue = std::chrono::steady_clock::now() >= paceWake_;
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
    if (paceDue) relayPace();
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
  if (c.state == State::Waiting) waiting_.leave(c.token, c.group, c.mode, ref);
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
  const auto auth = readP2pAuth(options_.p2pPrivatePem, body);
  if (!auth) {
    channel.state = State::Done;
    close(channel.ref, false);
    return;
  }
  const auto visit = auth->token && auth->token->size() == 32 ? visits_.find(*auth->token) : std::nullopt;
  if (const std::string why = checkP2pAuth(*auth, visit, channel.ref.udp); !why.empty())
    return refuse(channel, auth->keyNumber, why);
  const bool relay = isRelayMode(*auth->mode);
  // A relayed visit is the room's traffic: it goes only while the room is relayed, within its cap.
  if (relay && options_.roomMeter) {
    channel.meter = options_.roomMeter(visit->natId);
    if (!channel.meter) return refuse(channel, auth->keyNumber, p2p_refusal::kNotRelayed);
  }
  for (;;) {
    const auto outcome = waiting_.arrive(*auth->token, *auth->group, *auth->mode, channel.ref);
    if (outcome.kind == P2pWaiting<Ref>::Kind::Duplicate) return refuse(channel, auth->keyNumber, p2p_refusal::kDuplicate);
    channel.token = *auth->token;
    channel.group = *auth->group;
    channel.mode = *auth->mode;
    channel.lanIp = auth->lanIp;
    channel.lanPort = auth->lanPort;
    if (outcome.kind == P2pWaiting<Ref>::Kind::Waits) {
      channel.state = State::Waiting;
      return;
    }
    const auto peer = channels_.find(outcome.partner);
    if (peer == channels_.end()) continue;  // gone meanwhile: this one waits in its place
    if (relay) relayPair(peer->second, channel, *visit);
    else pair(peer->second, channel, *visit);
    return;
  }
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
  // The later side's look-up is the fresher one.
  const std::shared_ptr<RoomMeter> meter = b.meter ? b.meter : a.meter;
  {
    std::lock_guard l(relayMtx_);
    RelayEnd& ea = relays_[a.ref];
    ea.partner = b.ref;
    ea.natId = visit.natId;
    ea.toHost = a.group == "apply_user";
    ea.meter = meter;
    RelayEnd& eb = relays_[b.ref];
    eb.partner = a.ref;
    eb.natId = visit.natId;
    eb.toHost = b.group == "apply_user";
    eb.meter = meter;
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
    RelayEnd& end = it->second;
    to = end.partner;
    auto& moved = relayed_[end.natId];
    (end.toHost ? moved.first : moved.second) += body.size();
    const bool held = end.backlog || end.paced;
    const net::TcpPackServer& out = *listeners_[to.listener].tcp;
    // Not read again until the partner has taken most of it: a slow side slows the other one.
    if (!end.backlog && out.pendingBytes(to.id) > options_.relayHighWater) end.backlog = true;
    // The pack is read already, so it goes; the room's bucket runs into debt and this side is not
    // read again until that is paid, which holds the sender back through its TCP window.
    if (end.meter) {
      const auto now = std::chrono::steady_clock::now();
      if (const auto wait = end.meter->spend(end.toHost, body.size(), now); wait > std::chrono::nanoseconds::zero()) {
        end.resumeAt = end.paced ? std::max(end.resumeAt, now + wait) : now + wait;
        end.paced = true;
        std::lock_guard q(queueMtx_);
        if (end.resumeAt < paceWake_) {
          paceWake_ = end.resumeAt;
          queueCv_.notify_one();
        }
      }
    }
    pause = !held && (end.backlog || end.paced);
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
  endRelayed(partner, true);
}

void EdgeServer::endRelayed(const Ref& ref, bool graceful) {
  if (const auto c = channels_.find(ref); c != channels_.end()) {
    c->second.state = State::Done;
    c->second.closingSinceMs = steadyMs();
  }
  close(ref, graceful);
}

void EdgeServer::relaySweep() {
  std::vector<Ref> resume;
  std::map<std::int64_t, std::pair<std::uint64_t, std::uint64_t>> moved;
  std::map<std::int64_t, std::shared_ptr<RoomMeter>> renewed;  // rooms whose meter was retired
  {
    std::lock_guard l(relayMtx_);
    for (auto& [ref, end] : relays_) {
      if (end.backlog && listeners_[end.partner.listener].tcp->pendingBytes(end.partner.id) <= options_.relayHighWater / 4) {
        end.backlog = false;
        if (!end.paced) resume.push_back(ref);
      }
      if (end.meter && end.meter->retired()) renewed[end.natId];
    }
    moved.swap(relayed_);
  }
  for (const Ref& ref : resume) listeners_[ref.listener].tcp->pauseReceive(ref.id, false);
  if (options_.onRelayed)
    for (const auto& [natId, bytes] : moved) options_.onRelayed(natId, bytes.first, bytes.second);
  if (renewed.empty()) return;
  // The room opened anew (its visits go on under its new meter), or it is no longer relayed: it
  // stopped, or its owner's traffic is used up, and its relayed visits end with its public ones.
  for (auto& [natId, meter] : renewed)
    if (options_.roomMeter) meter = options_.roomMeter(natId);
  std::vector<Ref> ended;
  {
    std::lock_guard l(relayMtx_);
    for (auto& [ref, end] : relays_) {
      if (!end.meter || !end.meter->retired()) continue;
      const auto it = renewed.find(end.natId);
      if (it != renewed.end() && it->second) end.meter = it->second;
      else ended.push_back(ref);
    }
    // Both sides of a pair share the meter, so both are here: neither waits for the other's close.
    for (const Ref& ref : ended) relays_.erase(ref);
  }
  for (const Ref& ref : ended) endRelayed(ref, false);
}

void EdgeServer::relayPace() {
  std::vector<Ref> resume;
  {
    std::lock_guard l(relayMtx_);
    const auto now = std::chrono::steady_clock::now();
    auto next = std::chrono::steady_clock::time_point::max();
    for (auto& [ref, end] : relays_) {
      if (!end.paced) continue;
      if (now >= end.resumeAt) {
        end.paced = false;
        if (!end.backlog) resume.push_back(ref);
      } else {
        next = std::min(next, end.resumeAt);
      }
    }
    std::lock_guard q(queueMtx_);
    paceWake_ = next;
  }
  for (const Ref& ref : resume) listeners_[ref.listener].tcp->pauseReceive(ref.id, false);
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
