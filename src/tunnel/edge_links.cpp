/*
 * Turns pushed room records into RelayRoom values and keeps the tunnel links that carry their
 * streams. setRooms compares the edges the rooms need with the running ones, then stops, prunes or
 * starts Edge objects. Each Edge resolves, connects and retries on its own strand, and hands a
 * connected socket to a MuxLink whose events arrive on pool threads. An opened stream goes through
 * Impl::openStream, which checks the room, builds a Flow and registers it so that later events
 * find it by stream ID. Impl::m guards rooms, statuses and counters, Edge::m guards a link and its
 * flows, and no method here holds both at once.
 */
#include "tunnel/edge_links.h"

#include "core/proto/tunnel_auth.h"
#include "tunnel/tls_terminator.h"

#include <asio/bind_executor.hpp>
#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <charconv>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

namespace kx::tunnel {

namespace {

using Clock = std::chrono::steady_clock;

// A missing key and a value that is not a string both give an empty string, so a JSON number
// counts as absent and the caller's own checks reject it.
std::string member(const json::Json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The whole text must be one number that fits T: "80" passes, while "", "80x", " 80" and an
// overflowing value fail. On failure out may already hold a partial result, so callers drop the
// record or the edge.
template <class T>
bool number(std::string_view s, T& out) {
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

// Text from a peer or the network goes into a log line only without control characters.
std::string printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s.substr(0, 256)) out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
  return out;
}

const char kRunning[] = "运行中";

}  // namespace

// One bad record costs only itself: its reason goes to skipped, if given, and parsing goes on. A
// malformed entry in the edge list is dropped without a reason, and the room is skipped only when
// no entry is left.
std::vector<RelayRoom> parseTunnelRooms(std::string_view text, std::vector<std::string>* skipped) {
  std::vector<RelayRoom> rooms;
  auto skip = [&](const std::string& natId, const std::string& why) {
    if (skipped) skipped->push_back("房间 " + printable(natId) + "：" + why);
  };
  for (const json::Json& r : json::splitRecords(text)) {
    RelayRoom room;
    room.natId = member(r, "nat_id");
    if (!number(room.natId, room.number) || room.number == 0) {
      skip(room.natId, "房间号无效");
      continue;
    }
    room.protocol = member(r, "protocol");
    if (room.protocol != "TCP" && room.protocol != "UDP" && room.protocol != "HTTP" && room.protocol != "HTTPS") {
      skip(room.natId, "协议无效");
      continue;
    }
    room.lanHost = member(r, "n_ip");
    if (room.lanHost.empty() || !number(member(r, "n_port"), room.lanPort) || room.lanPort == 0) {
      skip(room.natId, "内网地址无效");
      continue;
    }
    room.natPort = member(r, "nat_port");
    const std::string proxy = member(r, "proxy_protocol");
    // The record counts from one higher than the room does: "2" becomes version 1, "3" becomes
    // version 2, and everything else, including a missing member, turns the header off.
    room.proxyVersion = proxy == "2" ? 1 : proxy == "3" ? 2 : 0;
    room.encrypt = member(r, "safe_encrypt") == "2";
    room.compress = member(r, "safe_compress") == "2";
    room.httpPassword = member(r, "http_password");
    const std::string edges = member(r, "edges");
    // Walks a list such as "5@host:443|6@[v6]:443". The position moves past the bar before the
    // checks, so their continue statements cannot loop for ever. An empty list makes one pass with
    // an empty entry, which is dropped.
    for (std::size_t at = 0; at <= edges.size();) {
      std::size_t bar = edges.find('|', at);
      if (bar == std::string::npos) bar = edges.size();
      const std::string_view one = std::string_view(edges).substr(at, bar - at);
      at = bar + 1;
      const auto atSign = one.find('@');
      // The last colon is the one before the port, since an IPv6 host has colons of its own. Its
      // brackets are taken off below because the resolver wants the bare host.
      const auto colon = one.rfind(':');
      EdgeAddress e;
      if (atSign == std::string_view::npos || colon == std::string_view::npos || colon < atSign) continue;
      e.serverId = std::string(one.substr(0, atSign));
      e.host = std::string(one.substr(atSign + 1, colon - atSign - 1));
      if (e.host.size() > 2 && e.host.front() == '[' && e.host.back() == ']') e.host = e.host.substr(1, e.host.size() - 2);
      if (e.serverId.empty() || e.host.empty() || !number(one.substr(colon + 1), e.port) || e.port == 0) continue;
      room.edges.push_back(std::move(e));
    }
    if (room.edges.empty()) {
      skip(room.natId, "没有可用的中转服务器");
      continue;
    }
    rooms.push_back(std::move(room));
  }
  return rooms;
}

struct Edge;

// Held by shared_ptr so that flows and edges can keep weak references: a callback that comes after
// EdgeLinks is gone finds nothing and returns.
struct EdgeLinks::Impl : std::enable_shared_from_this<EdgeLinks::Impl> {
  Impl(asio::io_context& io, TunnelLog& log, EdgeLinksOptions o)
      : io(io), log(log), opt(std::move(o)), certs(opt.runDir) {}

  asio::io_context& io;
  TunnelLog& log;
  EdgeLinksOptions opt;
  CertStore certs;

  // Guards every member declared below it. Callbacks and log lines are issued after it is
  // released.
  mutable std::mutex m;
  std::map<std::uint32_t, RelayRoom> rooms;
  std::string device, secret;
  std::map<std::string, std::shared_ptr<Edge>> edges;
  std::function<void(const std::string&, const std::string&)> statusCb;
  // An empty text means the room is known but nothing has been reported for it yet.
  std::map<std::string, std::string> status;
  std::map<std::string, Clock::time_point> lastLog;
  struct Guesses {
    unsigned wrong = 0;
    Clock::time_point since;
  };
  std::map<std::string, Guesses> guesses;

  // The room must list the asking edge, so one edge cannot open streams to a room served only by
  // others. The result is a copy, which stays valid when setRooms replaces the table.
  std::optional<RelayRoom> roomFor(std::uint32_t number, const std::string& serverId) {
    std::lock_guard lock(m);
    const auto it = rooms.find(number);
    if (it == rooms.end()) return std::nullopt;
    for (const auto& e : it->second.edges)
      if (e.serverId == serverId) return it->second;
    return std::nullopt;
  }

  // Unknown rooms are ignored, so a late report from a stream of a removed room does not bring its
  // status back. Unchanged texts are not reported again. The callback runs without the lock
  // because the mutex is not recursive and the callback may ask for statuses().
  void setStatus(const std::string& natId, const std::string& text) {
    std::function<void(const std::string&, const std::string&)> cb;
    {
      std::lock_guard lock(m);
      bool known = false;
      for (const auto& [n, r] : rooms) known = known || r.natId == natId;
      if (!known) return;
      auto& s = status[natId];
      if (s == text) return;
      s = text;
      cb = statusCb;
    }
    if (cb) cb(natId, text);
  }

  // A flood of failing connections must not fill the log: one line per room and kind per period.
  void logLimited(const std::string& key, const std::string& text) {
    {
      std::lock_guard lock(m);
      const auto now = Clock::now();
      auto [it, fresh] = lastLog.try_emplace(key, now);
      if (!fresh) {
        if (now - it->second < opt.logEvery) return;
        it->second = now;
      }
    }
    log.line(text);
  }

  // Counts wrong passwords per room and address in a window that starts at the first wrong one and
  // is not extended by later ones. With the defaults, guesses one to nine are just refused, the
  // tenth also writes the single log line, and from then on even the right password fails until
  // ten minutes after the first. A right password before that passes but does not reset the count.
  bool judge(const RelayRoom& room, const std::string& address, bool right) {
    bool limitedNow = false;
    {
      std::lock_guard lock(m);
      const auto now = Clock::now();
      // Entries are made for every address that tries, so once there are more than 4096 the
      // expired ones are swept out before another is added.
      if (guesses.size() > 4096)
        std::erase_if(guesses, [&](const auto& g) { return now - g.second.since > opt.guessWindow; });
      Guesses& g = guesses[room.natId + "|" + address];
      if (g.wrong == 0 || now - g.since > opt.guessWindow) g = {0, now};
      // A limited address gets the same answer as a wrong password, right or not.
      if (g.wrong >= opt.guessLimit) return false;
      if (right) return true;
      limitedNow = ++g.wrong == opt.guessLimit;
    }
    if (limitedNow)
      log.line("房间 " + room.natId + " 的访问密码错误次数过多，来自 " + address + " 的请求暂被拒绝");
    return false;
  }

  // The callbacks hold Impl weakly, because a flow may outlive the set. If Impl is gone,
  // judgePassword answers false, so access is denied rather than granted. The log is passed as a
  // plain pointer and must outlive the flows.
  FlowServices services() {
    FlowServices s;
    s.log = &log;
    s.connectLimit = opt.lanConnectLimit;
    std::weak_ptr<Impl> weak = shared_from_this();
    s.lanFailed = [weak](const RelayRoom& room, const std::string& why) {
      auto self = weak.lock();
      if (!self) return;
      const std::string where = room.lanHost + ":" + std::to_string(room.lanPort);
      self->logLimited(room.natId + "|lan", "房间 " + room.natId + " 的内网服务 " + printable(where) + " 无法连接：" + why);
      self->setStatus(room.natId, "内网服务无法连接：" + where + "（" + why + "）");
    };
    s.lanReached = [weak](const RelayRoom& room) {
      if (auto self = weak.lock()) self->setStatus(room.natId, kRunning);
    };
    s.judgePassword = [weak](const RelayRoom& room, const std::string& address, bool right) {
      auto self = weak.lock();
      return self && self->judge(room, address, right);
    };
    return s;
  }

  // The certificate of an HTTPS room, with its problem logged and reported.
  std::shared_ptr<SSL_CTX> certificate(const RelayRoom& room) {
    const CertStore::Loaded loaded = certs.get(room.natPort);
    if (!loaded.context) {
      logLimited(room.natId + "|cert", "房间 " + room.natId + " 的证书不可用：" + printable(loaded.problem));
      setStatus(room.natId, loaded.problem);
    } else {
      clearCertProblem(room.natId);
    }
    return loaded.context;
  }

  // Files put right clear the room's certificate complaint; a LAN complaint stays its own.
  void clearCertProblem(const std::string& natId) {
    std::string current;
    {
      std::lock_guard lock(m);
      const auto it = status.find(natId);
      if (it != status.end()) current = it->second;
    }
    // Tells the complaints apart by how the text begins, so a certificate problem worded with
    // another beginning would not be cleared here. An empty status also becomes running, which is
    // how a new room gets its first report.
    if (current.empty() || current.starts_with("证书") || current.starts_with("私钥") || current.starts_with("域名"))
      setStatus(natId, kRunning);
  }

  // Defined after Edge, whose members it uses.
  void openStream(const std::shared_ptr<Edge>& edge, relay::StreamId id, const relay::OpenInfo& info);
};

// Owned by Impl::edges and, while work is pending, by its own handlers, so a stopped edge lives
// until they have run. Connecting, retrying and stopping happen on the strand; the link's events
// do not, which is why the link and the flows need the mutex.
struct Edge : std::enable_shared_from_this<Edge> {
  // Members initialise in declaration order, and some use earlier ones: addr must stay before key,
  // strand before timer and resolver, and opt before backoff.
  Edge(std::shared_ptr<EdgeLinks::Impl> impl, EdgeAddress address, std::string device, const std::string& secret)
      : impl(impl), io(impl->io), log(impl->log), opt(impl->opt), addr(std::move(address)), device(std::move(device)),
        key(proto::edgeLinkKey(secret, addr.serverId)), strand(asio::make_strand(impl->io)), timer(strand),
        resolver(strand), backoff(opt.backoff) {}

  struct FlowEntry {
    std::shared_ptr<Flow> flow;
    RelayRoom room;
  };

  // Weak, since Impl owns the edges and a strong reference back would keep both alive for ever.
  std::weak_ptr<EdgeLinks::Impl> impl;
  asio::io_context& io;
  TunnelLog& log;
  const EdgeLinksOptions opt;  // a copy: a stopping edge may outlive the set
  EdgeAddress addr;
  std::string device;
  relay::Key key;
  asio::strand<asio::io_context::executor_type> strand;
  // Serves both as the connect limit and as the retry delay. The two never overlap, because the
  // connect handler cancels it before a retry is set.
  asio::steady_timer timer;
  asio::ip::tcp::resolver resolver;
  std::unique_ptr<asio::ip::tcp::socket> connecting;  // strand only
  relay::Backoff backoff;                              // strand only
  bool stopped = false;                                // strand only

  mutable std::mutex m;
  std::shared_ptr<relay::MuxLink> link;
  bool up = false;
  Clock::time_point upSince;
  std::unordered_map<relay::StreamId, FlowEntry> flows;
  std::size_t udpFlows = 0;

  std::string where() const { return addr.host + ":" + std::to_string(addr.port); }

  void start() {
    asio::post(strand, [self = shared_from_this()] { self->attempt(); });
  }

  // Runs on the strand, so it cannot fall between a finished connect and the storing of its link:
  // it either finds the link, or sets stopped before the connect handler looks. The flag comes
  // first so that the handlers cancelled here return without a retry.
  void stop(const std::string& why) {
    asio::post(strand, [self = shared_from_this(), why] {
      self->stopped = true;
      self->timer.cancel();
      self->resolver.cancel();
      if (self->connecting) {
        std::error_code ec;
        self->connecting->close(ec);
      }
      std::shared_ptr<relay::MuxLink> l;
      std::unordered_map<relay::StreamId, FlowEntry> ending;
      {
        std::lock_guard lock(self->m);
        l = self->link;
        // The flows are moved out and reset after unlocking, because a flow's end callback takes
        // this same mutex.
        ending.swap(self->flows);
        self->udpFlows = 0;
      }
      // The link's own end may never reach a stopped edge, so its LAN connections end here.
      for (auto& [id, f] : ending) f.flow->reset();
      if (l) {
        l->close(why);
        self->log.line("已断开中转服务器 " + self->where());
      }
    });
  }

  void attempt() {
    if (stopped) return;
    resolver.async_resolve(addr.host, std::to_string(addr.port),
                           [self = shared_from_this()](std::error_code ec, asio::ip::tcp::resolver::results_type r) {
                             if (self->stopped) return;
                             if (ec) return self->failed(describeError(ec));
                             self->connectTo(r);
                           });
  }

  void connectTo(const asio::ip::tcp::resolver::results_type& r) {
    // The link runs on the pool, not on this edge's strand.
    connecting = std::make_unique<asio::ip::tcp::socket>(io);
    // The limit works by closing the socket, which makes the pending connect finish with an error.
    timer.expires_after(opt.connectLimit);
    timer.async_wait([self = shared_from_this()](std::error_code ec) {
      if (ec || !self->connecting) return;
      std::error_code ignored;
      self->connecting->close(ignored);
    });
    asio::async_connect(*connecting, r,
                        asio::bind_executor(strand, [self = shared_from_this()](std::error_code ec,
                                                                                 const asio::ip::tcp::endpoint&) {
                          self->timer.cancel();
                          // Taking the socket out leaves connecting null, so a timer handler that
                          // was already queued finds nothing to close.
                          auto socket = std::move(self->connecting);
                          if (self->stopped) return;
                          // If the timer closed the socket after the connect had succeeded but
                          // before this handler ran, there is no error code, only a closed socket;
                          // that counts as a timeout.
                          if (ec || !socket || !socket->is_open()) return self->failed(ec ? describeError(ec) : "连接超时");
                          socket->set_option(asio::ip::tcp::no_delay(true), ec);
                          self->linkOver(std::move(*socket));
                        }));
  }

  void failed(const std::string& why) {
    const auto delay = backoff.next();
    // The delay is cut to four characters: 1500 ms prints as 1.50.
    log.line("连接中转服务器 " + where() + " 失败：" + printable(why) + "，" + std::to_string(delay.count() / 1000.0).substr(0, 4) +
             " 秒后重试");
    retry(delay);
  }

  void retry(std::chrono::milliseconds delay) {
    timer.expires_after(delay);
    timer.async_wait([self = shared_from_this()](std::error_code ec) {
      if (!ec) self->attempt();
    });
  }

  // The edge owns the link and the link holds these callbacks, so they refer to the edge weakly to
  // avoid a cycle.
  void linkOver(asio::ip::tcp::socket socket) {
    std::weak_ptr<Edge> weak = weak_from_this();
    relay::MuxLink::Events ev;
    ev.onUp = [weak](const std::string&) {
      if (auto self = weak.lock()) {
        {
          std::lock_guard lock(self->m);
          self->up = true;
          self->upSince = Clock::now();
        }
        self->log.line("已连接中转服务器 " + self->where());
      }
    };
    ev.onOpen = [weak](relay::StreamId id, const relay::OpenInfo& info) {
      auto self = weak.lock();
      auto impl = self ? self->impl.lock() : nullptr;
      if (impl) impl->openStream(self, id, info);
    };
    ev.onData = [weak](relay::StreamId id, std::span<const char> b) {
      if (auto f = flowOf(weak, id)) f->data(b);
    };
    ev.onDatagram = [weak](relay::StreamId id, std::span<const char> b) {
      if (auto f = flowOf(weak, id)) f->datagram(std::string(b.data(), b.size()));
    };
    ev.onWritable = [weak](relay::StreamId id) {
      if (auto f = flowOf(weak, id)) f->writable();
    };
    ev.onFin = [weak](relay::StreamId id) {
      if (auto f = flowOf(weak, id)) f->fin();
    };
    ev.onReset = [weak](relay::StreamId id, std::string_view) {
      if (auto f = flowOf(weak, id)) f->reset();
    };
    ev.onClose = [weak](std::string_view reason) {
      if (auto self = weak.lock()) self->closed(std::string(reason));
    };
    // The link is stored before it starts, since openStream drops a stream when the edge has no
    // link yet.
    auto l = relay::MuxLink::connect(std::move(socket), device, key, std::move(ev), opt.link);
    {
      std::lock_guard lock(m);
      link = l;
    }
    l->start();
  }

  // Returns an owning pointer, so the flow stays alive while the caller uses it without the lock.
  // Events for a stream that has already ended get null and are dropped.
  static std::shared_ptr<Flow> flowOf(const std::weak_ptr<Edge>& weak, relay::StreamId id) {
    auto self = weak.lock();
    if (!self) return nullptr;
    std::lock_guard lock(self->m);
    const auto it = self->flows.find(id);
    return it == self->flows.end() ? nullptr : it->second.flow;
  }

  // Called from the link, so the shared state is taken over under the mutex first, and the retry
  // is then posted to the strand, where stopped and backoff may be touched.
  void closed(std::string reason) {
    std::unordered_map<relay::StreamId, FlowEntry> ending;
    bool wasUp = false;
    Clock::duration upFor{};
    {
      std::lock_guard lock(m);
      ending.swap(flows);
      udpFlows = 0;
      link.reset();
      wasUp = up;
      up = false;
      upFor = Clock::now() - upSince;
    }
    for (auto& [id, f] : ending) f.flow->reset();
    asio::post(strand, [self = shared_from_this(), reason = std::move(reason), wasUp, upFor] {
      if (self->stopped) return;
      // The duration means something only for a link that came up; otherwise upSince is unset or
      // left from an earlier link.
      if (wasUp) self->backoff.linkEnded(std::chrono::duration_cast<std::chrono::milliseconds>(upFor));
      const auto delay = self->backoff.next();
      self->log.line("与中转服务器 " + self->where() + " 的连接已断开：" + printable(reason) + "，" +
                     std::to_string(delay.count() / 1000.0).substr(0, 4) + " 秒后重连");
      self->retry(delay);
    });
  }

  // Streams of rooms that stopped or changed end now, not when their users leave.
  void dropStale(const std::map<std::uint32_t, RelayRoom>& rooms) {
    std::vector<std::pair<relay::StreamId, std::shared_ptr<Flow>>> stale;
    std::shared_ptr<relay::MuxLink> l;
    {
      std::lock_guard lock(m);
      l = link;
      for (const auto& [id, f] : flows) {
        const auto it = rooms.find(f.room.number);
        // Each flow keeps the room as it was when the stream opened, so a room that is still
        // running but compares unequal now also ends its streams.
        if (it == rooms.end() || !(it->second == f.room)) stale.emplace_back(id, f.flow);
      }
    }
    for (auto& [id, f] : stale) {
      // The link's reset tells the edge and the flow's reset ends the LAN side; both are needed.
      if (l) l->reset(id, "房间已停止");
      f->reset();
    }
  }
};

// The checks run from cheap to costly, and each refusal answers the edge with a reason instead of
// leaving the stream open. Only the absence of a link returns silently, as there is nobody to
// answer.
void EdgeLinks::Impl::openStream(const std::shared_ptr<Edge>& edge, relay::StreamId id, const relay::OpenInfo& info) {
  std::shared_ptr<relay::MuxLink> link;
  {
    std::lock_guard lock(edge->m);
    link = edge->link;
  }
  if (!link) return;
  const auto room = roomFor(info.room, edge->addr.serverId);
  if (!room) return link->refuse(id, "房间未运行");
  const bool udp = info.transport == relay::Transport::Udp;
  // A UDP stream needs a UDP room and every other protocol needs a TCP stream: TCP into an HTTP
  // room passes, UDP into it is refused.
  if (udp != (room->protocol == "UDP")) return link->refuse(id, "传输方式与房间不符");
  std::shared_ptr<SSL_CTX> tls;
  if (room->protocol == "HTTPS") {
    tls = certificate(*room);
    if (!tls) return link->refuse(id, "证书不可用");
  }
  std::weak_ptr<Edge> weak = edge;
  auto flow = makeFlow(link, id, info, *room, std::move(tls), services());
  {
    std::lock_guard lock(edge->m);
    // Checked under the same lock as the increment, so concurrent opens cannot both take the last
    // place. With a limit of 1024, the stream that finds 1023 is accepted and the next one is
    // refused.
    if (udp && edge->udpFlows >= opt.maxUdpFlows) return link->refuse(id, "UDP 会话过多");
    // Registered before start, because a flow that ends at once must find its entry to erase;
    // added afterwards, the entry would stay.
    edge->flows[id] = {flow, *room};
    if (udp) ++edge->udpFlows;
  }
  flow->start([weak, id, udp] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->m);
    // After stop or closed has emptied the map, erase returns 0 and the counter, already zeroed
    // there, is not decremented below zero.
    if (self->flows.erase(id) && udp) --self->udpFlows;
  });
}

EdgeLinks::EdgeLinks(asio::io_context& io, TunnelLog& log, EdgeLinksOptions options)
    : impl_(std::make_shared<Impl>(io, log, std::move(options))) {}

// Does not wait: the stops are only posted, so the io_context must go on running for the links to
// close, and the log must outlive them.
EdgeLinks::~EdgeLinks() { clear(); }

void EdgeLinks::onStatus(std::function<void(const std::string&, const std::string&)> f) {
  std::lock_guard lock(impl_->m);
  impl_->statusCb = std::move(f);
}

// Works on the difference to the current set. If room 1 uses edges A and B, room 2 uses B and C,
// and room 1 goes, then A is stopped while B and C keep their links and B ends only room 1's
// streams. Of two rooms with the same number the later one wins.
void EdgeLinks::setRooms(std::vector<RelayRoom> rooms, const std::string& deviceCode, const std::string& secret) {
  std::map<std::uint32_t, RelayRoom> table;
  for (auto& r : rooms) table[r.number] = std::move(r);
  std::set<std::string> wanted;
  std::map<std::string, EdgeAddress> addresses;
  for (const auto& [n, r] : table)
    for (const auto& e : r.edges) {
      wanted.insert(e.key());
      addresses.emplace(e.key(), e);
    }

  std::vector<std::shared_ptr<Edge>> stopping, starting, keeping;
  {
    std::lock_guard lock(impl_->m);
    // Another device code or secret means other keys: every link starts over.
    const bool rekey = deviceCode != impl_->device || secret != impl_->secret;
    impl_->device = deviceCode;
    impl_->secret = secret;
    for (auto it = impl_->edges.begin(); it != impl_->edges.end();) {
      if (rekey || !wanted.count(it->first)) {
        stopping.push_back(it->second);
        it = impl_->edges.erase(it);
      } else {
        keeping.push_back(it->second);
        ++it;
      }
    }
    for (const auto& k : wanted) {
      if (impl_->edges.count(k)) continue;
      auto e = std::make_shared<Edge>(impl_, addresses[k], deviceCode, secret);
      impl_->edges.emplace(k, e);
      starting.push_back(e);
    }
    std::erase_if(impl_->status, [&](const auto& s) {
      for (const auto& [n, r] : table)
        if (r.natId == s.first) return false;
      return true;
    });
    for (const auto& [n, r] : table) {
      if (!impl_->status.count(r.natId)) impl_->status[r.natId];  // reported below
    }
    // Stored before edges start and statuses are set, since streams and setStatus both look rooms
    // up here. It is a copy because the table is still read after the lock is released.
    impl_->rooms = table;
  }
  for (auto& e : stopping) e->stop("房间已停止");
  for (auto& e : keeping) e->dropStale(table);
  for (auto& e : starting) e->start();
  // A certificate problem shows when the room arrives, not only when a visitor comes.
  for (const auto& [n, r] : table) {
    if (r.protocol == "HTTPS")
      impl_->certificate(r);
    else
      impl_->clearCertProblem(r.natId);
  }
}

// Credentials and password counters stay, so stopping and restarting the rooms does not lift a
// limit on an address. With the rooms gone, streams that still arrive are refused and late
// statuses ignored.
void EdgeLinks::clear() {
  std::vector<std::shared_ptr<Edge>> stopping;
  {
    std::lock_guard lock(impl_->m);
    for (auto& [k, e] : impl_->edges) stopping.push_back(e);
    impl_->edges.clear();
    impl_->rooms.clear();
    impl_->status.clear();
  }
  for (auto& e : stopping) e->stop("房间已停止");
}

std::vector<std::string> EdgeLinks::edges() const {
  std::lock_guard lock(impl_->m);
  std::vector<std::string> out;
  for (const auto& [k, e] : impl_->edges) out.push_back(k);
  return out;
}

// The edges are copied first, so that their mutexes are taken after the set's own is released.
std::size_t EdgeLinks::linksUp() const {
  std::vector<std::shared_ptr<Edge>> all;
  {
    std::lock_guard lock(impl_->m);
    for (const auto& [k, e] : impl_->edges) all.push_back(e);
  }
  std::size_t n = 0;
  for (const auto& e : all) {
    std::lock_guard lock(e->m);
    n += e->up ? 1 : 0;
  }
  return n;
}

std::vector<std::pair<std::string, std::string>> EdgeLinks::statuses() const {
  std::lock_guard lock(impl_->m);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, v] : impl_->status)
    if (!v.empty()) out.emplace_back(k, v);
  return out;
}

}  // namespace kx::tunnel
