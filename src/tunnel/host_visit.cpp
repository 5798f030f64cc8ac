#include "tunnel/host_visit.h"

#include "core/codec/codec.h"
#include "core/crypto/crypto.h"
#include "core/net/arq_client.h"
#include "core/net/io_pool.h"
#include "core/net/resolver.h"
#include "core/net/tcp_agent.h"
#include "core/net/tcp_server.h"
#include "core/proto/envelope.h"
#include "core/proto/p2p_channel.h"
#include "tunnel/lan_link.h"

#include <asio/ip/udp.hpp>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <stop_token>
#include <thread>
#include <vector>

namespace kx::tunnel {

namespace {

using Clock = std::chrono::steady_clock;
using json::Json;

constexpr std::uint64_t kMaxLinkId = 9'999'999'999ULL;  // IDs travel as 10 digits
constexpr std::size_t kFrameIdSize = 10;
constexpr std::size_t kSealOverhead = 28;  // IV + tag
constexpr std::size_t kArqMessage = 4096;  // the peers' maximum ARQ message
constexpr std::size_t kEarlyAccepts = 4;   // connections taken on a punch port before p2p_recon
constexpr std::size_t kEarlyMessages = 16;  // messages kept from each of them meanwhile
constexpr int kMaxLanFailureLines = 10;
constexpr std::size_t kFastChannelBacklog = 4u << 20;  // mode one with the faster transfer channel
constexpr auto kPassiveWait = std::chrono::milliseconds(1000);  // mode two: before our first handshake

bool parsePort(const std::string& text, std::uint16_t& port) {
  unsigned v = 0;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v == 0 || v > 65535) return false;
  port = static_cast<std::uint16_t>(v);
  return true;
}

std::optional<std::uint64_t> linkId(std::string_view text) {
  if (text.empty() || text.size() > kFrameIdSize ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  if (v == 0 || v > kMaxLinkId) return std::nullopt;
  return v;
}

std::string paddedId(std::uint64_t id) {
  std::string s = std::to_string(id);
  return std::string(s.size() < kFrameIdSize ? kFrameIdSize - s.size() : 0, '0') + s;
}

// Channels 0 and 1 go directly to the visitor, 2 and 3 through the edge; even ones signal.
const char* channelName(int ch) {
  static const char* const names[] = {"信号通道", "传输通道", "中转信号通道", "中转传输通道"};
  return names[ch & 3];
}
bool isTransfer(int ch) { return ch % 2 == 1; }
bool isRelay(int ch) { return ch >= 2; }

// ---- What the network threads hand to a visit's thread ----

struct Event {
  enum class Kind { Up, Data, Down, LanUp, LanData, LanDown, End } kind;
  int ch = 0;
  int leg = 0;
  std::uint64_t conn = 0;    // TCP connection ID, ARQ run, or the visitor's LAN connection ID
  std::uint64_t serial = 0;  // LAN link serial
  std::string data;
  int error = 0;
};

enum Leg { kAgent = 0, kServer = 1, kArq = 2 };

class Inbox {
public:
  explicit Inbox(std::size_t maxBytes) : maxBytes_(maxBytes) {}

  void push(Event e) {
    {
      std::lock_guard l(mtx_);
      if (e.kind == Event::Kind::Data || e.kind == Event::Kind::LanData) {
        if (bytes_ + e.data.size() > maxBytes_) {
          overflow_ = true;  // the visit ends; nothing more is kept
          cv_.notify_all();
          return;
        }
        bytes_ += e.data.size();
      }
      events_.push_back(std::move(e));
    }
    cv_.notify_all();
  }

  std::optional<Event> pop(std::stop_token stop, Clock::time_point deadline) {
    std::unique_lock l(mtx_);
    if (!cv_.wait_until(l, stop, deadline, [&] { return !events_.empty() || overflow_; })) return std::nullopt;
    if (events_.empty()) return std::nullopt;
    Event e = std::move(events_.front());
    events_.pop_front();
    bytes_ -= std::min(bytes_, e.data.size());
    return e;
  }

  bool overflowed() {
    std::lock_guard l(mtx_);
    return overflow_;
  }

private:
  std::mutex mtx_;
  std::condition_variable_any cv_;
  std::deque<Event> events_;
  std::size_t bytes_ = 0;
  const std::size_t maxBytes_;
  bool overflow_ = false;
};

}  // namespace

// ---- Parsing p2p_visit ----

std::optional<VisitOrder> VisitOrder::from(const Json& m, std::string& error) {
  VisitOrder o;
  o.token = json::str(m, "p2p_token");
  o.keyNumber = json::str(m, "password");
  o.mode = json::str(m, "p2p_mode");
  o.natId = json::str(m, "nat_id");
  o.protocol = json::str(m, "protocol");
  o.lanHost = json::str(m, "n_ip");
  o.edgeIp = json::str(m, "edge_ip");
  o.visitorLocation = json::str(m, "visitor_location");
  o.relay = json::str(m, "p2p_relay") == "1";
  const bool tokenOk = !o.token.empty() && o.token.size() <= 64 &&
                       std::all_of(o.token.begin(), o.token.end(), [](char c) { return c > ' ' && c < 0x7f; });
  if (!tokenOk) error = "P2P 令牌无效";
  else if (!proto::isKeyNumber(o.keyNumber)) error = "P2P 密钥无效";
  else if (o.mode != "1" && o.mode != "2") error = "P2P 模式无效：" + o.mode.substr(0, 8);
  else if (o.lanHost.empty() || o.lanHost.size() > 255) error = "内网地址无效";
  else if (!parsePort(json::str(m, "n_port"), o.lanPort)) error = "内网端口无效";
  else if (o.edgeIp.empty() || o.edgeIp.size() > 255) error = "边缘服务器地址无效";
  else if (!parsePort(json::str(m, "edge_port"), o.edgePort)) error = "边缘服务器端口无效";
  else return o;
  return std::nullopt;
}

// ---- One visit ----

class HostVisit {
public:
  HostVisit(VisitOrder order, VisitSecrets secrets, VisitLimits limits, TunnelLog& log)
      : order_(std::move(order)), secrets_(std::move(secrets)), limits_(limits), log_(log),
        key_(proto::linkKeyFor(order_.keyNumber)), tag_("P2P 访问 " + maskSecret(order_.token)),
        udp_(order_.mode == "2"), udpRoom_(order_.protocol == "UDP"),
        inbox_(std::make_shared<Inbox>(limits.maxInbox)),
        thread_([this](std::stop_token st) { run(st); }) {}

  ~HostVisit() {
    end("隧道程序退出");
    thread_.request_stop();
    thread_.join();
  }

  void end(const std::string& why) { inbox_->push({Event::Kind::End, 0, 0, 0, 0, why}); }
  bool finished() const { return finished_.load(); }

private:
  enum class Phase { Edge, Punching, Direct, Abandoned };

  struct Channel {
    int index = 0;
    Phase phase = Phase::Edge;
    net::Endpoint local, peer;
    Clock::time_point punchEnd{}, nextTry{}, lastHeard{};
    bool verified = false;
    // Mode one.
    std::unique_ptr<net::TcpPackAgent> agent;
    std::unique_ptr<net::TcpPackServer> server;
    net::ConnId edgeConn = 0, attempt = 0;
    bool attemptOpen = false;
    std::vector<net::ConnId> early;  // accepted on the punch port before p2p_recon
    std::map<net::ConnId, std::vector<std::string>> earlyData;  // what they sent meanwhile
    int directLeg = -1;
    net::ConnId directConn = 0;
    bool fast = false;  // the visitor offered the faster transfer channel and we took it
    // Mode two.
    std::unique_ptr<net::ArqClient> arq;
    std::uint64_t arqRun = 0;
    bool arqStarted = false;
    std::unique_ptr<asio::ip::udp::socket> catcher;
  };

  struct Lan {
    std::shared_ptr<LanLink> link;
    std::uint64_t serial = 0;
    int ch = 1;  // the transfer channel its connect came by, which carries it to the end
  };

  // ---- The thread ----

  void run(std::stop_token stop) {
    started_ = Clock::now();
    log_.line(tag_ + " 开始：房间 " + order_.natId + "，" + (udp_ ? "模式二（UDP）" : "模式一（TCP）") + "，内网服务 " +
              order_.protocol + " " + order_.lanHost + ":" + std::to_string(order_.lanPort) + "，访客所在地 " +
              (order_.visitorLocation.empty() ? "-" : order_.visitorLocation));
    std::string why = open();
    while (why.empty()) {
      auto event = inbox_->pop(stop, nextWake());
      if (stop.stop_requested()) {
        why = "隧道程序退出";
        break;
      }
      if (inbox_->overflowed()) {
        why = "收到的数据积压过多";
        break;
      }
      if (event) {
        Event e = std::move(*event);
        why = handle(e);
      }
      if (why.empty()) why = tick();
    }
    teardown();
    log_.line(tag_ + " 结束：" + why + "；发往访客 " + std::to_string(sent_) + " 字节，来自访客 " +
              std::to_string(received_) + " 字节");
    finished_ = true;
  }

  Clock::time_point nextWake() const {
    const auto now = Clock::now();
    const bool busy = std::any_of(std::begin(ch_), std::end(ch_),
                                  [](const Channel& c) { return c.phase == Phase::Edge || c.phase == Phase::Punching; }) ||
                      channelHeld_;
    // LAN reads held back wait for the channel to drain, and nothing else may wake us meanwhile.
    if (!paused_.empty()) return now + std::chrono::milliseconds(2);
    return now + (busy ? std::chrono::milliseconds(20) : std::chrono::milliseconds(500));
  }

  /// Opens both channels to the edge; a non-empty result ends the visit.
  std::string open() {
    edgeAddress_ = net::resolve(order_.edgeIp);
    if (edgeAddress_ == "0.0.0.0") return "无法解析边缘服务器地址 " + order_.edgeIp;
    const std::string lan = net::resolve(order_.lanHost);
    std::error_code ec;
    lanAddress_ = asio::ip::make_address_v4(lan, ec);
    if (ec || lan == "0.0.0.0") {
      lanAddress_.reset();
      log_.line(tag_ + "：无法解析内网地址 " + order_.lanHost + "，访客的连接将被拒绝");
    }
    for (int i = 0; i < 2; ++i) {
      ch_[i].index = i;
      const std::string why = udp_ ? openArq(ch_[i]) : openTcp(ch_[i]);
      if (!why.empty()) return why;
    }
    for (int i = 2; i < 4; ++i) {
      ch_[i].index = i;
      ch_[i].phase = Phase::Abandoned;
      if (order_.relay) openRelay(ch_[i]);
    }
    return {};
  }

  net::TcpEvents tcpEvents(int ch, int leg) {
    auto in = inbox_;
    return net::TcpEvents{
        [in, ch, leg](net::ConnId id) { in->push({Event::Kind::Up, ch, leg, id, 0, {}}); },
        [in, ch, leg](net::ConnId id, std::string_view body) {
          in->push({Event::Kind::Data, ch, leg, id, 0, std::string(body)});
        },
        [in, ch, leg](net::ConnId id, net::SocketOp, int error) {
          in->push({Event::Kind::Down, ch, leg, id, 0, {}, error});
        }};
  }

  /// A relay channel: one TCP pack connection to the edge's rendezvous port, kept for the visit.
  void openRelay(Channel& c) {
    c.agent = std::make_unique<net::TcpPackAgent>();
    c.agent->setEvents(tcpEvents(c.index, kAgent));
    c.agent->setKeepAlive(0, 0);
    c.agent->setMaxPackSize(net::kMaxPackBody);
    c.agent->start("0.0.0.0");
    std::error_code ec;
    c.edgeConn = c.agent->connect(edgeAddress_, order_.edgePort, {}, 0, c.index, &ec);
    if (c.edgeConn == 0) log_.line(tag_ + "：无法连接边缘服务器的中转通道：" + ec.message());
    else c.phase = Phase::Edge;
  }

  std::string openTcp(Channel& c) {
    auto events = [this, ch = c.index](int leg) { return tcpEvents(ch, leg); };
    c.agent = std::make_unique<net::TcpPackAgent>();
    c.agent->setEvents(events(kAgent));
    c.agent->setKeepAlive(0, 0);
    c.agent->setMaxPackSize(net::kMaxPackBody);
    c.agent->setReusePolicy(net::ReusePolicy::AddressAndPort);
    // Bound explicitly, so the port is ours alone: a port that connect() picks by itself may be
    // shared with other programs' connections to other places, and then listening on it fails.
    c.agent->start("0.0.0.0");
    c.server = std::make_unique<net::TcpPackServer>();
    c.server->setEvents(events(kServer));
    c.server->setKeepAlive(0, 0);
    c.server->setMaxPackSize(net::kMaxPackBody);
    c.server->setReusePolicy(net::ReusePolicy::AddressAndPort);
    std::error_code ec;
    c.edgeConn = c.agent->connect(edgeAddress_, order_.edgePort, {}, 0, c.index == 0 ? 1 : 2, &ec);
    if (c.edgeConn == 0) return "无法连接边缘服务器：" + ec.message();
    return {};
  }

  std::string openArq(Channel& c) {
    c.arq = std::make_unique<net::ArqClient>(proto::p2pArqSettings(c.index == 0), proto::p2pUdpSettings(c.index == 0));
    // Bound to the address that leads to the edge, so that a catcher on the wildcard address
    // of the same port takes only what no channel socket is connected to.
    std::string source;
    {
      std::error_code ec;
      asio::ip::udp::socket probe(net::IoPool::shared().context());
      probe.open(asio::ip::udp::v4(), ec);
      if (!ec) probe.connect({asio::ip::make_address_v4(edgeAddress_, ec), order_.edgePort}, ec);
      if (!ec) source = probe.local_endpoint(ec).address().to_string();
      if (ec) return "无法连接边缘服务器：" + ec.message();
    }
    if (!startArq(c, edgeAddress_, order_.edgePort, source, 0))
      return "无法连接边缘服务器：" + c.arq->lastError().message();
    const auto local = c.arq->localAddress();
    if (!local) return "无法连接边缘服务器";
    c.local = {local->address().to_string(), local->port()};
    // While the two sides switch to each other, a datagram from the visitor may arrive before
    // our channel socket is connected to it; caught here, it is dropped instead of being
    // answered with a port-unreachable that would end the visitor's attempt.
    std::error_code ec;
    c.catcher = std::make_unique<asio::ip::udp::socket>(net::IoPool::shared().context());
    c.catcher->open(asio::ip::udp::v4(), ec);
    const int on = 1;
    if (!ec) c.catcher->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) ::setsockopt(c.catcher->native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    if (!ec) c.catcher->bind({asio::ip::address_v4::any(), c.local.port}, ec);
    if (!ec) c.catcher->non_blocking(true, ec);
    if (ec) c.catcher.reset();  // only a safeguard: the visit goes on without it
    return {};
  }

  bool startArq(Channel& c, const std::string& host, std::uint16_t port, const std::string& bind,
                std::uint16_t localPort) {
    auto in = inbox_;
    const int ch = c.index;
    const std::uint64_t run = ++c.arqRun;
    c.arq->onConnect = [in, ch, run] { in->push({Event::Kind::Up, ch, kArq, run, 0, {}}); };
    c.arq->onReceive = [in, ch, run](std::string& m) { in->push({Event::Kind::Data, ch, kArq, run, 0, std::move(m)}); };
    c.arq->onClose = [in, ch, run](net::CloseReason r) {
      in->push({Event::Kind::Down, ch, kArq, run, 0, {}, static_cast<int>(r)});
    };
    c.arqStarted = c.arq->start(host, port, bind, localPort);
    return c.arqStarted;
  }

  void teardown() {
    for (auto& [id, lan] : lans_) lan.link->close(false);
    lans_.clear();
    for (Channel& c : ch_) {
      if (c.agent) c.agent->stop();
      if (c.server) c.server->stop();
      if (c.arq) c.arq->stop();
      if (c.catcher) {
        std::error_code ec;
        c.catcher->close(ec);
      }
    }
  }

  // ---- Events ----

  std::string handle(Event& e) {
    switch (e.kind) {
      case Event::Kind::End: return e.data.empty() ? "访问结束" : e.data;
      case Event::Kind::LanUp: return {};
      case Event::Kind::LanData: return lanData(e);
      case Event::Kind::LanDown: return lanDown(e);
      default: break;
    }
    Channel& c = ch_[e.ch];
    if (isRelay(c.index)) return relayEvent(c, e);
    if (c.phase == Phase::Abandoned) return {};
    if (e.leg == kArq) {
      if (e.conn != c.arqRun) return {};  // an earlier run of the client
      if (c.phase == Phase::Edge) return edgeEvent(c, e);
      if (e.kind == Event::Kind::Up) return adopt(c, kArq, 0);
      if (e.kind == Event::Kind::Data) return c.phase == Phase::Direct ? direct(c, e.data) : std::string();
      if (c.phase == Phase::Direct) return std::string(channelName(c.index)) + "已断开";
      // Not through yet (the visitor not switched over, or our handshake timed out): again soon.
      c.arqStarted = false;
      c.nextTry = Clock::now() + limits_.retryStep;
      return {};
    }
    const bool edge = e.leg == kAgent && e.conn == c.edgeConn;
    if (edge) return c.phase == Phase::Edge ? edgeEvent(c, e) : std::string();
    const bool isDirect = c.phase == Phase::Direct && e.leg == c.directLeg && e.conn == c.directConn;
    switch (e.kind) {
      case Event::Kind::Up: return tcpUp(c, e.leg, e.conn);
      case Event::Kind::Data:
        if (isDirect) return direct(c, e.data);
        // The visitor may have connected and spoken before its address reached us from the edge.
        if (e.leg == kServer && std::find(c.early.begin(), c.early.end(), e.conn) != c.early.end()) {
          auto& kept = c.earlyData[e.conn];
          if (kept.size() < kEarlyMessages && e.data.size() <= 64 * 1024) kept.push_back(std::move(e.data));
        }
        return {};
      case Event::Kind::Down:
        if (isDirect) return std::string(channelName(c.index)) + "已断开";
        if (e.leg == kAgent && e.conn == c.attempt) {
          c.attemptOpen = false;
        } else if (e.leg == kServer) {
          std::erase(c.early, e.conn);
          c.earlyData.erase(e.conn);
        }
        return {};
      default: return {};
    }
  }

  /// A relay channel: its only connection is the one to the edge, which passes on what we send.
  std::string relayEvent(Channel& c, Event& e) {
    if (e.conn != c.edgeConn || c.phase == Phase::Abandoned) return {};
    if (e.kind == Event::Kind::Up) {
      const std::string body = authBody(c.index == 2 ? "relay_cmd" : "relay_data");
      if (body.empty() || !c.agent->send(c.edgeConn, body)) return relayDown(c);
      c.phase = Phase::Direct;
      c.directLeg = kAgent;
      c.directConn = c.edgeConn;
      c.lastHeard = Clock::now();
      return {};
    }
    if (e.kind == Event::Kind::Down) return relayDown(c);
    if (!c.verified && e.data != secrets_.heartbeat) {
      if (const auto m = openMessage(e.data); m && json::str(*m, "type") == "p2p_auth") {
        log_.line(tag_ + "：边缘服务器不提供中转：" + json::str(*m, "msg"));
        return relayDown(c);
      }
    }
    return direct(c, e.data);
  }

  /// A relay channel is gone. Unused, it is simply dropped; the visit ends with it unless both
  /// direct channels carry it, and the connections it carried end.
  std::string relayDown(Channel& c) {
    const bool used = c.verified;
    c.phase = Phase::Abandoned;
    c.verified = false;
    if (c.agent) c.agent->stop();
    if (!used) return {};
    if (!directUp()) return std::string(channelName(c.index)) + "已断开";
    for (auto it = lans_.begin(); it != lans_.end();) {
      if (isRelay(it->second.ch)) {
        it->second.link->close(false);
        it = lans_.erase(it);
      } else {
        ++it;
      }
    }
    log_.line(tag_ + "：" + channelName(c.index) + "已关闭，访问继续直连");
    return {};
  }

  bool directUp() const { return ch_[0].verified && ch_[1].verified; }
  bool relayUp() const { return ch_[2].verified && ch_[3].verified; }
  bool relayOpen() const { return ch_[2].phase == Phase::Direct && ch_[3].phase == Phase::Direct; }

  /// A direct channel could not be made: the end of the visit, unless the edge carries it.
  std::string failDirect(Channel& c, const std::string& why) {
    if (!relayOpen()) return why;
    log_.line(tag_ + "：" + why + "，访问经服务器中转");
    c.phase = Phase::Abandoned;
    if (c.agent) c.agent->stop();
    if (c.server) c.server->stop();
    if (c.arq) {
      ++c.arqRun;
      c.arq->stop();
    }
    if (c.catcher) {
      std::error_code ec;
      c.catcher->close(ec);
      c.catcher.reset();
    }
    return {};
  }

  std::string authBody(const char* mode) const {
    Json auth = Json::object();
    auth["type"] = "p2p_auth";
    auth["protocol"] = "TCP";
    auth["p2p_token"] = order_.token;
    auth["password"] = order_.keyNumber;
    auth["group"] = "apply_host";
    auth["mode"] = mode;
    const std::string cipher = crypto::rsaPublicEncrypt(secrets_.p2pPublicKey, codec::utf8ToGbk(json::write(auth)));
    return cipher.empty() ? std::string() : codec::base64Encode(cipher);
  }

  /// Up, data and close of a channel's leg to the edge.
  std::string edgeEvent(Channel& c, Event& e) {
    if (e.kind == Event::Kind::Down)
      return failDirect(c, std::string("与边缘服务器的") + channelName(c.index) + "连接已断开");
    if (e.kind == Event::Kind::Up) {
      if (!udp_) {
        const auto local = c.agent->localAddress(c.edgeConn);
        if (!local) return "无法取得本地地址";
        c.local = *local;
        // Listening on the port at once: a visitor whose SYN comes before our p2p_recon is handled
        // must find it, or its single attempt is reset.
        std::error_code ec;
        if (!c.server->start(c.local.ip, c.local.port, &ec))
          log_.line(tag_ + "：" + channelName(c.index) + "无法在本地端口监听（" + ec.message() + "），只主动连接访客");
      }
      Json auth = Json::object();
      auth["type"] = "p2p_auth";
      auth["protocol"] = udp_ ? "UDP" : "TCP";
      auth["p2p_token"] = order_.token;
      auth["password"] = order_.keyNumber;
      auth["group"] = "apply_host";
      auth["mode"] = c.index == 0 ? "cmd" : "data";
      // Where a visitor on our own LAN finds this channel (our edge hands it on to such a one).
      auth["lan_ip"] = c.local.ip;
      auth["lan_port"] = std::to_string(c.local.port);
      const std::string cipher = crypto::rsaPublicEncrypt(secrets_.p2pPublicKey, codec::utf8ToGbk(json::write(auth)));
      if (cipher.empty()) return "无法加密 P2P 认证信息，请检查部署配置 p2p_public_key";
      const std::string body = codec::base64Encode(cipher);
      if (!(udp_ ? c.arq->send(body) : c.agent->send(c.edgeConn, body))) return "无法向边缘服务器发送认证信息";
      return {};
    }
    // Data from the edge: its refusal or the visitor's address.
    if (e.data == secrets_.heartbeat) return {};
    const auto m = openMessage(e.data);
    if (!m) return {};
    const std::string type = json::str(*m, "type");
    if (type == "p2p_auth") return "边缘服务器拒绝：" + json::str(*m, "msg");
    if (type != "p2p_recon") return {};
    std::uint16_t port = 0;
    std::error_code ec;
    // A visitor behind our own router is met on the LAN.
    const bool lan = !json::str(*m, "con_lan_ip").empty();
    const std::string ip = json::str(*m, lan ? "con_lan_ip" : "con_ip");
    asio::ip::make_address_v4(ip, ec);
    if (ec || !parsePort(json::str(*m, lan ? "con_lan_port" : "con_port"), port)) return "边缘服务器给出的访客地址无效";
    if (lan) log_.line(tag_ + "：" + channelName(c.index) + "的访客与本机在同一局域网（" + ip + "）");
    c.peer = {ip, port};
    c.phase = Phase::Punching;
    c.punchEnd = Clock::now() + limits_.punchLimit;
    c.nextTry = Clock::now();
    if (udp_) {
      // The client goes from the edge to the visitor on the same local address and port. Where
      // nothing stands between the two, a handshake sent before the visitor's own client is up
      // draws a port-unreachable, and the close notice our client then sends would end the
      // visitor's attempt. So we first listen for the visitor's handshake and answer it; with a
      // NAT in between, its handshakes only get through once we have sent, so after a short wait
      // we go first.
      ++c.arqRun;  // the edge run's close that stop() raises is of no interest
      c.arq->stop();
      c.arqStarted = false;
      c.nextTry = c.catcher ? Clock::now() + kPassiveWait : Clock::now();
      return tick();
    }
    // Our FIN, not a reset: a NAT keeps the mapping of the port for the direct attempt.
    c.agent->disconnect(c.edgeConn);
    for (const net::ConnId id : std::vector<net::ConnId>(c.early)) {
      const std::string why = tcpUp(c, kServer, id);
      if (!why.empty() || c.phase == Phase::Direct) return why;
    }
    return tick();
  }

  std::string tcpUp(Channel& c, int leg, net::ConnId id) {
    auto drop = [&] {
      if (leg == kServer) c.server->disconnect(id, true);
      else c.agent->disconnect(id, true);
      return std::string();
    };
    if (c.phase == Phase::Direct) return drop();
    const auto remote = leg == kServer ? c.server->remoteAddress(id) : c.agent->remoteAddress(id);
    if (c.phase == Phase::Edge) {
      // Only a connection from the visitor is wanted, and its address is not known yet.
      if (leg != kServer || c.early.size() >= kEarlyAccepts) return drop();
      if (std::find(c.early.begin(), c.early.end(), id) == c.early.end()) c.early.push_back(id);
      return {};
    }
    if (!remote || !(*remote == c.peer)) return drop();
    return adopt(c, leg, id);
  }

  /// The first connection with the visitor becomes the channel; the rest goes.
  std::string adopt(Channel& c, int leg, net::ConnId id) {
    c.phase = Phase::Direct;
    c.lastHeard = Clock::now();
    if (udp_) {
      if (c.catcher) {
        std::error_code ec;
        c.catcher->close(ec);
        c.catcher.reset();
      }
    } else {
      c.directLeg = leg;
      c.directConn = id;
      for (const net::ConnId other : c.early)
        if (!(leg == kServer && other == id)) c.server->disconnect(other, true);
      c.early.clear();
      if (leg == kAgent) c.server->stop();  // nobody else is to be taken on this port
      else if (c.attemptOpen) c.agent->disconnect(c.attempt, true);
    }
    log_.line(tag_ + "：" + channelName(c.index) + "已与访客直连（" + (udp_ ? "UDP" : "TCP") + "，" + c.peer.ip + ":" +
              std::to_string(c.peer.port) + "）");
    auto kept = std::move(c.earlyData[id]);
    c.earlyData.clear();
    for (const std::string& m : kept) {
      const std::string why = direct(c, m);
      if (!why.empty()) return why;
    }
    return {};
  }

  // ---- The P2P channel protocol on a direct channel ----

  std::string direct(Channel& c, const std::string& body) {
    c.lastHeard = Clock::now();
    if (body == secrets_.heartbeat) {
      send(c, body);  // echoed as it came, unsealed
      return {};
    }
    auto plain = crypto::open(body, key_);
    if (!plain) return {};  // not sealed with this visit's key: dropped
    if (plain->size() >= kFrameIdSize &&
        std::all_of(plain->begin(), plain->begin() + kFrameIdSize, [](char ch) { return ch >= '0' && ch <= '9'; })) {
      if (isTransfer(c.index) && c.verified) frame(*plain);
      return {};
    }
    const auto m = json::parse(codec::gbkToUtf8(*plain));
    if (!m || !m->is_object()) return {};
    const std::string type = json::str(*m, "type");
    if (type == "p2p_connect") {
      if (!crypto::equalSecrets(json::str(*m, "p2p_token"), order_.token))
        return std::string(channelName(c.index)) + "上的访客令牌不符";
      Json answer = Json::object();
      answer["type"] = "p2p_connect";
      answer["p2p_token"] = order_.token;
      if (isTransfer(c.index)) answer["port"] = std::to_string(order_.lanPort);
      if (c.index == 1 && limits_.acceptSpeed && proto::announcesSpeed(*m)) {
        answer[proto::kSpeedMember] = proto::kSpeedLevel;
        // Before the answer goes: the visitor may use the wider settings as soon as it reads it.
        if (!c.fast && udp_) c.arq->retune(proto::p2pFastArqSettings());
        c.fast = true;
      }
      sendMessage(c, answer);
      if (!c.verified) {
        c.verified = true;
        const bool relay = isRelay(c.index);
        if (relay ? relayUp() : directUp()) log_.line(tag_ + (relay ? "：访客已通过校验（经服务器中转）" : "：访客已通过校验"));
      }
      return {};
    }
    if (!c.verified || !isTransfer(c.index)) return {};
    const auto id = linkId(json::str(*m, "id"));
    if (!id) return {};
    if (type == "connect") openLan(*id, c.index);
    else if (type == "disconnect") closeLan(*id);
    return {};
  }

  std::optional<Json> openMessage(const std::string& body) const {
    const auto plain = crypto::open(body, key_);
    if (!plain) return std::nullopt;
    auto m = json::parse(codec::gbkToUtf8(*plain));
    if (!m || !m->is_object()) return std::nullopt;
    return m;
  }

  bool send(Channel& c, std::string_view body) {
    if (c.phase != Phase::Direct) return false;
    if (udp_ && !isRelay(c.index)) return c.arq->send(body);
    return c.directLeg == kServer ? c.server->send(c.directConn, body) : c.agent->send(c.directConn, body);
  }

  // Under the visit key with our own share of its IVs; once they are spent the visit ends rather
  // than let one come twice.
  std::string sealed(std::string_view plain) {
    std::string body = crypto::seal(plain, key_, ivs_);
    if (body.empty()) end("P2P 密钥的加密次数已用尽");
    return body;
  }

  void sendMessage(Channel& c, const Json& m) {
    const std::string body = sealed(codec::utf8ToGbk(json::write(m)));
    if (!body.empty()) send(c, body);
  }

  /// How far the transfer channel lags: LAN reads wait while it is over its limit.
  bool channelBusy(int ch) {
    Channel& c = ch_[ch];
    if (c.phase != Phase::Direct) return false;
    if (udp_ && !isRelay(ch)) {
      // A wider window keeps more in flight; pausing at the classic mark would leave it half used.
      const std::size_t wide = c.fast ? 2 * std::size_t{proto::p2pFastArqSettings().sendWindow} : 0;
      return c.arq->pendingSegments() > std::max(limits_.maxArqBacklog, wide);
    }
    const std::size_t pending =
        c.directLeg == kServer ? c.server->pendingBytes(c.directConn) : c.agent->pendingBytes(c.directConn);
    // Larger frames come in larger steps; keep a few of them queued.
    return pending > (c.fast ? std::max(limits_.maxChannelBacklog, kFastChannelBacklog) : limits_.maxChannelBacklog);
  }

  void sendDisconnect(std::uint64_t id, int ch) {
    Json m = Json::object();
    m["type"] = "disconnect";
    m["id"] = std::to_string(id);
    sendMessage(ch_[ch], m);
  }

  void frame(std::string& plain) {
    const auto id = linkId(std::string_view(plain).substr(0, kFrameIdSize));
    if (!id) return;
    const auto it = lans_.find(*id);
    if (it == lans_.end()) return;  // a connection that is gone: dropped
    received_ += plain.size() - kFrameIdSize;
    auto& link = *it->second.link;
    plain.erase(0, kFrameIdSize);  // the payload moves on without another buffer
    if (!link.write(std::move(plain))) {
      lanFailure("内网服务接收太慢，已断开连接 " + std::to_string(*id));
      const int ch = it->second.ch;
      link.close(false);
      lans_.erase(it);
      sendDisconnect(*id, ch);
      return;
    }
    // A LAN service that reads slowly holds the visitor back: the channel is no longer read, so
    // its own flow control stops the visitor's sends.
    if (!udpRoom_ && link.pendingBytes() > lanHighWater()) {
      if (std::find(slowLans_.begin(), slowLans_.end(), std::pair{*id, it->second.serial}) == slowLans_.end())
        slowLans_.push_back({*id, it->second.serial});
      holdChannel(true);
    }
  }

  std::size_t lanHighWater() const { return limits_.maxLanBacklog / 2; }

  void holdChannel(bool on) {
    Channel& c = ch_[1];
    if (channelHeld_ == on || c.phase != Phase::Direct) return;
    channelHeld_ = on;
    if (udp_) c.arq->pauseReceive(on);
    else if (c.directLeg == kServer) c.server->pauseReceive(c.directConn, on);
    else c.agent->pauseReceive(c.directConn, on);
    c.lastHeard = Clock::now();  // silence while held is our own doing
  }

  /// Reads the channel again once every slow LAN connection has written most of its backlog.
  void releaseChannel() {
    if (!channelHeld_) return;
    std::erase_if(slowLans_, [&](const std::pair<std::uint64_t, std::uint64_t>& s) {
      const auto it = lans_.find(s.first);
      return it == lans_.end() || it->second.serial != s.second ||
             it->second.link->pendingBytes() <= limits_.maxLanBacklog / 8;
    });
    if (slowLans_.empty()) holdChannel(false);
  }

  void lanFailure(const std::string& text) {
    if (lanFailureLines_ < kMaxLanFailureLines) log_.line(tag_ + "：" + text);
    ++lanFailureLines_;
  }

  void openLan(std::uint64_t id, int ch) {
    const auto old = lans_.find(id);
    if (old != lans_.end()) {  // the visitor reuses an ID it has closed: the old link goes quietly
      old->second.link->close(false);
      lans_.erase(old);
    }
    if (!lanAddress_) {
      lanFailure("内网地址 " + order_.lanHost + " 无法解析，拒绝连接 " + std::to_string(id));
      return sendDisconnect(id, ch);
    }
    if (lans_.size() >= limits_.maxLinks) {
      lanFailure("内网连接数已达上限 " + std::to_string(limits_.maxLinks) + "，拒绝连接 " + std::to_string(id));
      return sendDisconnect(id, ch);
    }
    LanLinkOptions o;
    o.udp = udpRoom_;
    // Every read becomes one data frame; over reliable UDP a frame must fit one ARQ message.
    const bool arq = udp_ && !isRelay(ch);
    const bool fast = ch_[ch].fast;
    o.readChunk = arq ? (fast ? proto::kFastArqChunk : limits_.arqChunk) : (fast ? proto::kFastTcpChunk : limits_.tcpChunk);
    o.maxDatagram = arq ? kArqMessage - kFrameIdSize - kSealOverhead : 65507;
    // The channel is held above half of this; what was read from it before the hold took effect
    // is still written, so the bound leaves room for a full inbox rather than cut the connection.
    o.maxPending = limits_.maxLanBacklog + (udpRoom_ ? 0 : limits_.maxInbox);
    auto in = inbox_;
    const std::uint64_t serial = ++lanSerial_;
    LanLink::Events ev;
    ev.connected = [in, id, serial] { in->push({Event::Kind::LanUp, 0, 0, id, serial, {}}); };
    ev.received = [in, id, serial](std::string data) {
      in->push({Event::Kind::LanData, 0, 0, id, serial, std::move(data)});
    };
    ev.closed = [in, id, serial](int error) { in->push({Event::Kind::LanDown, 0, 0, id, serial, {}, error}); };
    auto link = LanLink::create(net::IoPool::shared().context(), o, std::move(ev));
    lans_[id] = {link, serial, ch};
    link->start(*lanAddress_, order_.lanPort);
  }

  void closeLan(std::uint64_t id) {
    const auto it = lans_.find(id);
    if (it == lans_.end()) return;
    it->second.link->close(true);
    lans_.erase(it);
  }

  std::string lanData(Event& e) {
    const auto it = lans_.find(e.conn);
    if (it == lans_.end() || it->second.serial != e.serial) return {};
    std::string plain;
    plain.reserve(kFrameIdSize + e.data.size());
    plain += paddedId(e.conn);
    plain += e.data;
    const std::string body = sealed(plain);
    const int ch = it->second.ch;
    if (!body.empty() && send(ch_[ch], body)) sent_ += e.data.size();
    if (channelBusy(ch)) paused_.push_back({e.conn, e.serial});
    else it->second.link->resume();
    return {};
  }

  std::string lanDown(Event& e) {
    const auto it = lans_.find(e.conn);
    if (it == lans_.end() || it->second.serial != e.serial) return {};
    const int ch = it->second.ch;
    lans_.erase(it);
    if (e.error != 0) {
      lanFailure("内网连接 " + std::to_string(e.conn) + " 结束（" + std::error_code(e.error, std::system_category()).message() +
                 "）");
    }
    sendDisconnect(e.conn, ch);
    return {};
  }

  // ---- Timers ----

  std::string tick() {
    const auto now = Clock::now();
    for (Channel& c : ch_) {
      if (c.phase == Phase::Punching) {
        if (now >= c.punchEnd) {
          const std::string why = failDirect(c, std::string(channelName(c.index)) + "未能与访客直连（超时）");
          if (!why.empty()) return why;
          continue;
        }
        if (udp_ && !c.arqStarted && heardFromPeer(c)) c.nextTry = now;
        if (now >= c.nextTry) tryDirect(c, now);
      } else if (c.phase == Phase::Direct && !(c.index == 1 && channelHeld_) && now - c.lastHeard > limits_.idleLimit) {
        // A relay channel the visitor never took up is the edge's to close.
        if (isRelay(c.index) && !c.verified) continue;
        if (isRelay(c.index) && directUp()) {
          const std::string why = relayDown(c);
          if (!why.empty()) return why;
          continue;
        }
        return std::string(channelName(c.index)) + "长时间没有收到访客的数据";
      }
    }
    if (!directUp() && !relayUp() && now - started_ > limits_.setupLimit) return "未能在限定时间内与访客建立连接";
    releaseChannel();
    if (!paused_.empty()) {
      std::erase_if(paused_, [&](const std::pair<std::uint64_t, std::uint64_t>& p) {
        const auto it = lans_.find(p.first);
        if (it == lans_.end() || it->second.serial != p.second) return true;
        if (channelBusy(it->second.ch)) return false;
        it->second.link->resume();
        return true;
      });
    }
    return {};
  }

  /// Whether the catcher has taken a datagram from the visitor (what it took is dropped).
  bool heardFromPeer(Channel& c) {
    if (!c.catcher) return false;
    bool heard = false;
    char buf[2048];
    for (int i = 0; i < 64; ++i) {
      asio::ip::udp::endpoint from;
      std::error_code ec;
      c.catcher->receive_from(asio::buffer(buf), from, 0, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec) continue;  // an ICMP report or a truncated datagram
      if (from.address().to_string() == c.peer.ip && from.port() == c.peer.port) heard = true;
    }
    return heard;
  }

  /// One more attempt at the visitor from the channel's local port, unless one is under way.
  void tryDirect(Channel& c, Clock::time_point now) {
    c.nextTry = now + limits_.retryStep;
    if (udp_) {
      if (!c.arqStarted) startArq(c, c.peer.ip, c.peer.port, c.local.ip, c.local.port);
      return;
    }
    // A SYN that a NAT drops silently keeps the attempt open (the kernel repeats it); one that is
    // reset closes it, and the next comes a step later.
    if (c.attemptOpen) return;
    std::error_code ec;
    c.attempt = c.agent->connect(c.peer.ip, c.peer.port, c.local.ip, c.local.port, c.index == 0 ? 11 : 22, &ec);
    c.attemptOpen = c.attempt != 0;
  }

  const VisitOrder order_;
  const VisitSecrets secrets_;
  const VisitLimits limits_;
  TunnelLog& log_;
  const std::string key_, tag_;
  crypto::NonceSequence ivs_{proto::kHostIvs.first, proto::kHostIvs.end};
  const bool udp_, udpRoom_;
  std::shared_ptr<Inbox> inbox_;

  // Owned by the thread.
  Clock::time_point started_{};
  std::string edgeAddress_;
  std::optional<asio::ip::address_v4> lanAddress_;
  Channel ch_[4];
  std::map<std::uint64_t, Lan> lans_;
  std::uint64_t lanSerial_ = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> paused_;  // id, serial
  std::vector<std::pair<std::uint64_t, std::uint64_t>> slowLans_;  // holding the channel: id, serial
  bool channelHeld_ = false;
  std::uint64_t sent_ = 0, received_ = 0;
  int lanFailureLines_ = 0;

  std::atomic<bool> finished_{false};
  std::jthread thread_;  // last: starts when everything above is ready
};

// ---- The set of visits ----

HostVisits::HostVisits(TunnelLog& log, VisitLimits limits, std::size_t maxVisits)
    : log_(log), limits_(limits), maxVisits_(maxVisits) {}

HostVisits::~HostVisits() {
  std::map<std::string, std::unique_ptr<HostVisit>> all;
  {
    std::lock_guard l(mtx_);
    all.swap(visits_);
  }
  for (auto& [token, v] : all) v->end("隧道程序退出");
  all.clear();  // each waits for its thread
}

void HostVisits::start(const VisitOrder& order, const VisitSecrets& secrets) {
  reap();
  std::lock_guard l(mtx_);
  if (visits_.count(order.token) != 0) return;
  if (visits_.size() >= maxVisits_) {
    log_.line("P2P 访问 " + maskSecret(order.token) + " 被拒绝：同时进行的访问已达上限 " + std::to_string(maxVisits_));
    return;
  }
  visits_.emplace(order.token, std::make_unique<HostVisit>(order, secrets, limits_, log_));
}

void HostVisits::close(const std::string& token, const std::string& why) {
  std::lock_guard l(mtx_);
  const auto it = visits_.find(token);
  if (it != visits_.end()) it->second->end(why);
}

void HostVisits::closeAll(const std::string& why) {
  std::lock_guard l(mtx_);
  for (auto& [token, v] : visits_) v->end(why);
}

void HostVisits::reap() {
  std::vector<std::unique_ptr<HostVisit>> done;
  {
    std::lock_guard l(mtx_);
    for (auto it = visits_.begin(); it != visits_.end();) {
      if (it->second->finished()) {
        done.push_back(std::move(it->second));
        it = visits_.erase(it);
      } else {
        ++it;
      }
    }
  }
  done.clear();  // joined outside the lock
}

std::size_t HostVisits::active() {
  std::lock_guard l(mtx_);
  return static_cast<std::size_t>(
      std::count_if(visits_.begin(), visits_.end(), [](const auto& v) { return !v.second->finished(); }));
}

}  // namespace kx::tunnel
