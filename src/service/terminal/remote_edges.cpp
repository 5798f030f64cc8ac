/*
 * Lets edge servers on other machines connect to this service and serve its rooms. RemoteEdges
 * listens on its own thread, authenticates each link with the key of the edge it names and hands
 * it to that edge's Remote. Remote keeps the set of rooms the edge should serve whether or not a
 * link is up, sends the whole set on each new link and single changes in between, and keeps the
 * edge's latest report for status and metering. Both classes have their own mutex; where both are
 * held, RemoteEdges' is taken first, and Remote calls its link only after releasing its own.
 */
#include "service/terminal/remote_edges.h"

#include "core/proto/tunnel_auth.h"
#include "core/text/text.h"
#include "service/edge/edge_control.h"

#include <asio/post.hpp>

#include <charconv>
#include <cstdio>
#include <future>

namespace kx::service {

using json::Json;
using json::str;

namespace {

// What one report may name; a bigger one is cut here.
constexpr std::size_t kMaxReported = 100000;


// What an edge says goes into our log and the admin's table: printable, bounded.
std::string clean(std::string_view s, std::size_t max) {
  // The limit counts input bytes, before control characters are dropped. The cast keeps bytes from
  // 0x80 up, and with them UTF-8 text, which a signed char would turn into negative values below
  // 0x20.
  std::string out;
  for (const char c : s.substr(0, max))
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) out += c;
  return out;
}

}  // namespace

class RemoteEdges::Remote : public EdgeRelay {
public:
  Remote(std::string serverId, std::string secret, std::chrono::milliseconds answerLimit, RelayOptions relay)
      : id_(std::move(serverId)), secret_(std::move(secret)), answerLimit_(answerLimit), relay_(relay) {}

  // The key for a link's handshake; nothing while the edge has no secret, so no link can be
  // authenticated for it.
  std::optional<relay::Key> key() {
    std::lock_guard lk(mtx_);
    if (secret_.empty()) return std::nullopt;
    return edgeControlKey(secret_, id_);
  }

  // A link made with the old secret must not outlive it. link_ is left as it is here and is
  // cleared by closed() or replaced by linked().
  void setSecret(const std::string& secret) {
    std::shared_ptr<relay::MuxLink> old;
    {
      std::lock_guard lk(mtx_);
      if (secret == secret_) return;
      secret_ = secret;
      old = link_;
    }
    if (old) old->close("edge secret changed");
  }

  // Returns an empty string when the edge opened the room or its answer is still open, and the
  // edge's message when it refused. It blocks for up to answerLimit_, so it must not run on the
  // thread that delivers control(), or the answer could not arrive.
  std::string openRoom(const RelayRoom& room, bool restart) override {
    RelayRoom r = room;
    // The edge gets the device's key for itself alone: the secret would open its other edges and
    // prove the device to us.
    r.linkKey = proto::edgeLinkKey(r.secret, id_);
    r.secret.clear();
    std::shared_ptr<relay::MuxLink> link;
    std::uint64_t seq = 0;
    {
      std::lock_guard lk(mtx_);
      // Recorded before looking at the link: if there is none, linked() sends the room later, and
      // that counts as no refusal.
      desired_[r.natId] = r;
      if (!link_ || !up_) {
        confirmed_.erase(r.natId);
        return {};
      }
      const auto c = confirmed_.find(r.natId);
      // The edge has already confirmed exactly this room, so nothing is sent unless a restart is
      // asked for.
      if (!restart && c != confirmed_.end() && c->second == r) return {};
      link = link_;
      seq = ++seq_;
      // Creates the empty slot before sending, because control() drops an answer whose seq has no
      // slot.
      answers_[seq];
    }
    Json m = relayRoomToJson(r);
    m["type"] = "room";
    m["seq"] = std::to_string(seq);
    if (restart) m["restart"] = "1";
    link->sendControl(m);
    std::unique_lock lk(mtx_);
    // Ends on an answer, on the time limit, or when the link is lost or replaced, since an answer
    // to this seq can then no longer come.
    const bool answered = cv_.wait_for(lk, answerLimit_, [&] { return answers_[seq].has_value() || link_ != link; });
    const std::optional<std::string> answer = answered ? answers_[seq] : std::nullopt;
    // With the slot gone, an answer that comes late is ignored.
    answers_.erase(seq);
    if (!answer) {
      // Not refused for that: the edge gets the room again with the others when it links anew.
      if (!answered)
        std::fprintf(stderr, "边缘服务器 #%s 未在时限内答复房间 %lld 的启动\n", id_.c_str(), static_cast<long long>(r.natId));
      // Unconfirmed, so the next openRoom sends the room again even if it is unchanged.
      confirmed_.erase(r.natId);
      return {};
    }
    if (answer->empty()) {
      confirmed_[r.natId] = r;
    } else {
      // A refused room leaves the set and is not sent again when the edge links anew.
      desired_.erase(r.natId);
      confirmed_.erase(r.natId);
    }
    return *answer;
  }

  void closeRoom(std::int64_t natId) override {
    std::shared_ptr<relay::MuxLink> link;
    {
      std::lock_guard lk(mtx_);
      const bool known = desired_.erase(natId) != 0;
      confirmed_.erase(natId);
      // With no link, forgetting the room is enough: the next linked() sends the set without it.
      if (!known || !up_) return;
      link = link_;
    }
    Json m = Json::object();
    m["type"] = "room_close";
    m["nat_id"] = std::to_string(natId);
    link->sendControl(m);
  }

  // The rooms the edge should serve, also while it is disconnected or has not confirmed them.
  std::vector<std::int64_t> openRooms() override {
    std::lock_guard lk(mtx_);
    std::vector<std::int64_t> out;
    for (const auto& [id, room] : desired_) out.push_back(id);
    return out;
  }

  void dropDevice(const std::string& sn) override {
    std::shared_ptr<relay::MuxLink> link;
    {
      std::lock_guard lk(mtx_);
      if (!up_) return;
      link = link_;
    }
    Json m = Json::object();
    m["type"] = "drop_device";
    m["sn"] = sn;
    link->sendControl(m);
  }

  std::vector<std::string> linkedDevices() override {
    std::lock_guard lk(mtx_);
    return up_ ? report_.devices : std::vector<std::string>{};
  }

  // Read from the last complete report, which is kept when the link drops; a room it does not name
  // gives zero counters.
  RelayCounters counters(std::int64_t natId) override {
    std::lock_guard lk(mtx_);
    const auto it = report_.rooms.find(natId);
    return it == report_.rooms.end() ? RelayCounters{} : it->second;
  }

  std::vector<MeterReading> meterReadings() override {
    std::lock_guard lk(mtx_);
    // Reports of earlier epochs are handed out once and then forgotten, so the caller must meter
    // what it gets. The current report comes again at each call, marked with its epoch.
    std::vector<MeterReading> out = std::exchange(retired_, {});
    if (!report_.epoch.empty()) out.push_back({report_.epoch, report_.rooms});
    return out;
  }
  std::string meterSource() override { return edgeControlName(id_); }

  db::EdgeStatus status() {
    std::lock_guard lk(mtx_);
    db::EdgeStatus s;
    s.serverId = std::atoll(id_.c_str());
    s.online = up_;
    s.since = since_;
    // Devices count only while the link is up; the connections and bytes below still come from the
    // last report after it drops.
    s.devices = up_ ? static_cast<std::int64_t>(report_.devices.size()) : 0;
    s.rooms = static_cast<std::int64_t>(desired_.size());
    for (const auto& [id, c] : report_.rooms) {
      s.connections += static_cast<std::int64_t>(c.connections);
      s.bytesIn += static_cast<std::int64_t>(c.bytesIn);
      s.bytesOut += static_cast<std::int64_t>(c.bytesOut);
    }
    s.updatedMs = text::localEpochMillis();
    return s;
  }

  /// The link is authenticated: it replaces the one before, and learns the edge's whole set.
  void linked(const std::shared_ptr<relay::MuxLink>& link) {
    std::shared_ptr<relay::MuxLink> old;
    std::vector<RelayRoom> rooms;
    {
      std::lock_guard lk(mtx_);
      // Swapped before the old link is closed, so closed() for the old one sees a different link_
      // and does not mark the edge as down.
      old = std::exchange(link_, link);
      up_ = true;
      since_ = db::nowText();
      // What the old link confirmed says nothing about this one; each room has to be confirmed
      // again.
      confirmed_.clear();
      for (const auto& [id, room] : desired_) rooms.push_back(room);
    }
    // Wakes openRoom calls that wait on the old link; their rooms are in the set sent below.
    cv_.notify_all();
    if (old) old->close("replaced by a newer link");
    std::fprintf(stderr, "边缘服务器 #%s 已连接\n", id_.c_str());
    Json config = Json::object();
    config["type"] = "edge_config";
    config["tunnel_port"] = std::to_string(relay_.tunnelPort);
    config["http_relay_port"] = std::to_string(relay_.httpPort);
    config["https_relay_port"] = std::to_string(relay_.httpsPort);
    config["udp_idle_seconds"] = std::to_string(relay_.udpIdle.count());
    config["hello_timeout_seconds"] = std::to_string(relay_.helloLimit.count());
    config["console_port"] = std::to_string(relay_.consolePort);
    link->sendControl(config);
    link->sendControl(Json{{"type", "rooms_begin"}});
    // Sent without a seq, so the edge's answers to these are matched by nat_id in control().
    for (const RelayRoom& room : rooms) {
      Json m = relayRoomToJson(room);
      m["type"] = "room";
      link->sendControl(m);
    }
    link->sendControl(Json{{"type", "rooms_end"}});
  }

  // Gives up the link so that stop() can close it. Waiting openRoom calls wake and return, and a
  // later closed() for this link does nothing.
  std::shared_ptr<relay::MuxLink> detach() {
    std::lock_guard lk(mtx_);
    up_ = false;
    cv_.notify_all();
    return std::exchange(link_, nullptr);
  }

  void closed(const std::shared_ptr<relay::MuxLink>& link) {
    {
      std::lock_guard lk(mtx_);
      // RemoteEdges tells every Remote about a closed link; only the one holding it acts.
      if (link_ != link) return;
      link_.reset();
      up_ = false;
      since_ = db::nowText();
      confirmed_.clear();
    }
    cv_.notify_all();
    std::fprintf(stderr, "边缘服务器 #%s 已断开\n", id_.c_str());
  }

  // Called on every Remote for each message; the one whose link it came over handles it.
  void control(const std::shared_ptr<relay::MuxLink>& link, const Json& m) {
    const std::string type = str(m, "type");
    std::unique_lock lk(mtx_);
    if (link_ != link) return;
    if (type == "console_black") {
      // Taken only for a room this edge serves, and only an address.
      const auto natId = text::parseUnsigned(str(m, "nat_id"));
      const std::string address = str(m, "address");
      std::error_code ec;
      // Bounded before it is parsed as an address.
      if (address.size() > 64) return;
      asio::ip::make_address(address, ec);
      if (!natId || ec || !desired_.count(static_cast<std::int64_t>(*natId)) || !relay_.onConsoleBlack) return;
      // The callback runs without the lock, so it may call back into this edge.
      lk.unlock();
      relay_.onConsoleBlack(static_cast<std::int64_t>(*natId), address);
      return;
    }
    if (type == "room_result") {
      const std::string msg = clean(str(m, "msg"), 256);
      if (const auto seq = text::parseUnsigned(str(m, "seq"))) {
        // An empty message means the room was opened; openRoom passes a non-empty one to its
        // caller.
        if (const auto it = answers_.find(*seq); it != answers_.end()) it->second = msg;
        cv_.notify_all();
        return;
      }
      // The answer to a room of the set sent on linking.
      const auto natId = text::parseUnsigned(str(m, "nat_id"));
      if (!natId) return;
      const auto d = desired_.find(static_cast<std::int64_t>(*natId));
      if (d == desired_.end()) return;
      if (msg.empty()) {
        confirmed_[d->first] = d->second;
      } else {
        // Unlike a refusal in openRoom, the room stays in desired_ and is tried again on the next
        // link or call.
        confirmed_.erase(d->first);
        std::fprintf(stderr, "房间 %lld 在边缘服务器 #%s 上无法启动：%s\n", static_cast<long long>(d->first), id_.c_str(),
                     msg.c_str());
      }
    } else if (type == "report") {
      // Pieces gather in partial_ and replace report_ only with the last one, so counters and
      // status do not see half a report.
      readEdgeReportPiece(m, partial_, kMaxReported);
      if (str(m, "last") == "1") {
        // The edge started again: what the old one last said is still to be metered.
        if (!report_.epoch.empty() && partial_.epoch != report_.epoch && retired_.size() < kMaxRetired)
          retired_.push_back({report_.epoch, std::move(report_.rooms)});
        report_ = std::exchange(partial_, EdgeReport{});
      }
    }
  }

private:
  const std::string id_;
  std::string secret_;
  const std::chrono::milliseconds answerLimit_;
  const RelayOptions relay_;

  // Guards the fields below it and secret_.
  std::mutex mtx_;
  std::condition_variable cv_;
  std::shared_ptr<relay::MuxLink> link_;
  std::vector<MeterReading> retired_;  // last reports of earlier epochs, not metered yet
  static constexpr std::size_t kMaxRetired = 16;
  bool up_ = false;
  std::string since_;
  std::map<std::int64_t, RelayRoom> desired_;    // what the edge is to serve
  std::map<std::int64_t, RelayRoom> confirmed_;  // what it said it opens, as it was sent
  std::uint64_t seq_ = 0;
  // One slot for each openRoom that is waiting, by seq; an empty value means no answer yet.
  std::map<std::uint64_t, std::optional<std::string>> answers_;
  EdgeReport report_, partial_;
};

RemoteEdges::RemoteEdges(RemoteEdgeOptions options) : opt_(std::move(options)) {}

RemoteEdges::~RemoteEdges() { stop(); }

bool RemoteEdges::start(std::string& error) {
  // Port 0 turns remote edges off and counts as success, as does a second start while running.
  if (opt_.port == 0 || thread_.joinable()) return true;
  std::error_code ec;
  const auto ip = asio::ip::make_address(opt_.host, ec);
  // Kept local until listening works, so a failed start leaves acceptor_ as it was.
  auto a = std::make_unique<asio::ip::tcp::acceptor>(io_);
  if (!ec) a->open(ip.is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), ec);
  if (!ec) a->set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) a->bind({ip, opt_.port}, ec);
  if (!ec) a->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error = "无法在 " + opt_.host + ":" + std::to_string(opt_.port) + " 上监听边缘服务器的连接：" + ec.message();
    return false;
  }
  // Read back from the socket, which knows the port in actual use.
  port_ = a->local_endpoint().port();
  acceptor_ = std::move(a);
  accept();
  thread_ = std::thread([this] {
    // Keeps run() going when the acceptor is closed and no link is left; stop() ends it.
    auto guard = asio::make_work_guard(io_);
    io_.run();
  });
  return true;
}

void RemoteEdges::stop() {
  if (!thread_.joinable()) return;
  std::promise<void> done;
  // The acceptor is used on the io thread, so it is closed there. Waiting for it means no new link
  // is admitted afterwards; called on the io thread itself, stop() would wait forever.
  asio::post(io_, [&] {
    std::error_code ignored;
    acceptor_->close(ignored);
    done.set_value();
  });
  done.get_future().wait();
  std::vector<std::shared_ptr<relay::MuxLink>> links;
  {
    std::lock_guard lk(mtx_);
    links.assign(handshaking_.begin(), handshaking_.end());
    for (auto& [id, remote] : edges_)
      if (auto link = remote->detach()) links.push_back(link);
  }
  // Closed after mtx_ is released, because onClose takes it.
  for (auto& link : links) link->close("terminal stopping");
  io_.stop();
  thread_.join();
}

// Creates the edge on first use and afterwards only updates its secret. Links can authenticate
// only for edges made here, and the reference stays valid because no method here erases an entry.
EdgeRelay& RemoteEdges::edge(const std::string& serverId, const std::string& secret) {
  std::lock_guard lk(mtx_);
  auto& slot = edges_[serverId];
  if (!slot) slot = std::make_shared<Remote>(serverId, secret, opt_.answerLimit, opt_.relay);
  else slot->setSecret(secret);
  return *slot;
}

std::vector<db::EdgeStatus> RemoteEdges::statuses() {
  // Copied so that status() runs without holding mtx_.
  std::vector<std::shared_ptr<Remote>> remotes;
  {
    std::lock_guard lk(mtx_);
    for (auto& [id, remote] : edges_) remotes.push_back(remote);
  }
  std::vector<db::EdgeStatus> out;
  for (auto& remote : remotes) out.push_back(remote->status());
  return out;
}

void RemoteEdges::accept() {
  acceptor_->async_accept([this](std::error_code ec, asio::ip::tcp::socket socket) {
    // Ends the chain of accepts on shutdown; any other error falls through to the next accept.
    if (ec == asio::error::operation_aborted || !acceptor_->is_open()) return;
    if (!ec) {
      std::error_code rec;
      const auto remote = socket.remote_endpoint(rec);
      const std::string source = rec ? std::string() : remote.address().to_string();
      bool admitted = false;
      {
        std::lock_guard lk(mtx_);
        // The place is counted before the handshake, so unauthenticated links count as well;
        // onClose gives it back.
        admitted = !rec && linksPerSource_[source] < opt_.maxLinksPerSource;
        if (admitted) ++linksPerSource_[source];
      }
      if (admitted) {
        // The callbacks are built before the link exists, so they reach it through this box,
        // filled in below. It holds a weak pointer because the link owns the callbacks and a
        // shared one would keep it alive forever.
        auto self = std::make_shared<std::weak_ptr<relay::MuxLink>>();
        auto lookup = [this](std::string_view name) -> std::optional<relay::Key> {
          const std::string id = edgeControlServerId(name);
          std::shared_ptr<Remote> r;
          {
            std::lock_guard lk(mtx_);
            const auto it = edges_.find(id);
            if (it != edges_.end()) r = it->second;
          }
          // key() takes the edge's own lock, after mtx_ has been released. An unknown edge gives
          // no key.
          return r ? r->key() : std::nullopt;
        };
        relay::MuxLink::Events ev;
        ev.onUp = [this, self](const std::string& name) {
          auto link = self->lock();
          if (!link) return;
          std::shared_ptr<Remote> r;
          {
            std::lock_guard lk(mtx_);
            // From here the Remote's link_ keeps the link alive instead; the local copy covers the
            // moment between.
            handshaking_.erase(link);
            const auto it = edges_.find(edgeControlServerId(name));
            if (it != edges_.end()) r = it->second;
          }
          if (r) r->linked(link);
          else link->close("authentication failed");
        };
        ev.onOpen = [self](relay::StreamId id, const relay::OpenInfo&) {
          // This link carries control messages only, so streams are turned down.
          if (auto link = self->lock()) link->refuse(id, "control link");
        };
        ev.onControl = [this, self](const Json& m) {
          auto link = self->lock();
          if (!link) return;
          std::vector<std::shared_ptr<Remote>> remotes;
          {
            std::lock_guard lk(mtx_);
            for (auto& [id, remote] : edges_) remotes.push_back(remote);
          }
          for (auto& r : remotes) r->control(link, m);
        };
        ev.onClose = [this, self, source](std::string_view) {
          auto link = self->lock();
          std::vector<std::shared_ptr<Remote>> remotes;
          {
            std::lock_guard lk(mtx_);
            if (link) handshaking_.erase(link);
            // The count is given back even if the link itself is already gone, and the last link
            // from a source removes its entry.
            if (--linksPerSource_[source] == 0) linksPerSource_.erase(source);
            for (auto& [id, remote] : edges_) remotes.push_back(remote);
          }
          if (link)
            for (auto& r : remotes) r->closed(link);
        };
        relay::MuxLink::Options o;
        o.handshakeLimit = opt_.helloLimit;
        o.maxStreams = 0;
        auto link = relay::MuxLink::accept(std::move(socket), lookup, std::move(ev), o);
        *self = link;
        {
          // Held here until it proves itself; an authenticated one is held by its edge.
          std::lock_guard lk(mtx_);
          handshaking_.insert(link);
        }
        // Started last, so the callbacks find self filled in and onUp cannot erase the link from
        // handshaking_ before it was inserted.
        link->start();
      }
    }
    accept();
  });
}

}  // namespace kx::service
