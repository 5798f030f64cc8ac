/*
 * Keeps a device logged in to its service over one connection at a time, reconnecting after a
 * delay that depends on why the last attempt ended. Network callbacks only queue events; the
 * thread in run() takes them one by one, so the login state needs no lock. Login is a fixed
 * exchange of hello, challenge and proof, and room lists and new visits are acted on only after it
 * succeeds. Room statuses arrive through a callback, wait in maps guarded by statusMtx_, and go
 * out with the heartbeat.
 */
#include "tunnel/service_link.h"

#include "core/codec/codec.h"
#include "core/ini/ini_file.h"
#include "core/ini/run_dir.h"
#include "core/ini/settings.h"
#include "core/json/json.h"
#include "core/net/tcp_client.h"
#include "core/proto/envelope.h"
#include "core/proto/tunnel_auth.h"
#include "core/text/text.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

namespace kx::tunnel {

namespace {

using Clock = std::chrono::steady_clock;
// Also paces room statuses and the reaping of visits, which run on the same tick.
constexpr auto kHeartbeatPeriod = std::chrono::milliseconds(1000);
// A service that accepts the connection but never answers is as good as none.
constexpr auto kReplyLimit = std::chrono::seconds(15);

// Reads a field as text whether it was sent as a string or a number, so "42" and 42 give the same
// result. A missing field, null, boolean, array or object gives an empty string, which callers
// treat as absent.
std::string member(const json::Json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return it->dump();
  return {};
}

// What the network threads hand to the link's thread, in arrival order.
struct Inbox {
  // body is filled for Frame only and error for Closed only.
  struct Event {
    enum Kind { Connected, Frame, Closed } kind;
    std::string body;
    int error = 0;
  };
  std::mutex mtx;
  // The _any variant is needed because only it can wait on a stop_token.
  std::condition_variable_any cv;
  std::deque<Event> events;

  // Unlocks before notifying, so the woken thread does not block at once on the mutex.
  void push(Event e) {
    {
      std::lock_guard lock(mtx);
      events.push_back(std::move(e));
    }
    cv.notify_all();
  }
  /// The next event, or nothing once deadline passes or stop is requested.
  std::optional<Event> pop(std::stop_token stop, Clock::time_point deadline) {
    std::unique_lock lock(mtx);
    // The wait reports whether the queue holds something, not why it ended. An event already
    // queued is therefore returned even when the deadline has passed or stop was requested, and
    // the caller has to check both itself.
    if (!cv.wait_until(lock, stop, deadline, [&] { return !events.empty(); })) return std::nullopt;
    Event e = std::move(events.front());
    events.pop_front();
    return e;
  }
};

// Sleeps for delay but wakes at once on a stop request. Nothing notifies cv and the predicate
// stays false, so spurious wakeups cannot cut the delay short. Returns false when stopping.
bool pause(std::stop_token stop, std::chrono::seconds delay) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, delay, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

// The key number is drawn once per object, so every reconnect of this object uses the same number
// and link key.
ServiceLink::ServiceLink(LinkOptions options, TunnelLog& log)
    : options_(std::move(options)), log_(log), keyNumber_(proto::drawClientKeyNumber()),
      linkKey_(proto::linkKeyFor(keyNumber_)) {
  if (options_.relays) {
    // Two maps with different lives: pending is emptied at each send, latest is kept to be
    // repeated after a reconnect. Both hold one entry per room, so a room that changes twice
    // between two beats sends only its last status.
    options_.relays->onStatus([this](const std::string& natId, const std::string& status) {
      std::lock_guard lock(statusMtx_);
      statusPending_[natId] = status;
      statusLatest_[natId] = status;
    });
  }
}

ServiceLink::~ServiceLink() {
  // The callback captures this, so it is detached before the mutex and maps it uses are destroyed.
  if (options_.relays) options_.relays->onStatus(nullptr);
}

// The less likely a quick retry is to help, the longer the wait. Stopped gives zero, but run()
// leaves before asking for it.
std::chrono::seconds ServiceLink::retryDelay(Outcome outcome) {
  switch (outcome) {
    case Outcome::Kicked: return std::chrono::seconds(60);
    case Outcome::Refused:
    case Outcome::NotConfigured: return std::chrono::seconds(30);
    case Outcome::LinkLost: return std::chrono::seconds(5);
    case Outcome::Stopped: break;
  }
  return std::chrono::seconds(0);
}

void ServiceLink::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    const Outcome outcome = attempt(stop);
    if (outcome == Outcome::Stopped) break;
    const auto delay = retryDelay(outcome);
    log_.line("将在 " + std::to_string(delay.count()) + " 秒后重新连接");
    if (!pause(stop, delay)) break;
  }
}

// Returns NotConfigured before any network use if the deploy settings, device code or secret are
// missing, so a login in the client is picked up at the next retry.
ServiceLink::Outcome ServiceLink::attempt(std::stop_token stop) {
  // Both files are read afresh every time: the client writes the code at login.
  const ini::DeployLoad deploy = ini::loadDeploySettings(ini::findDeployIni(options_.runDir, ini::programDir()));
  if (!deploy.settings) {
    log_.line("部署配置不可用：" + deploy.error);
    return Outcome::NotConfigured;
  }
  ini::IniFile config(options_.runDir / "kavrix" / "config.ini", ini::Encoding::Gbk);
  const std::string code = ini::DeviceCodeStore(config, deploy.settings->deviceCodeKey).read();
  if (code.empty()) {
    log_.line("设备码为空，请在客户端登录绑定本机");
    return Outcome::NotConfigured;
  }
  const std::string secret =
      ini::DeviceCodeStore(config, deploy.settings->deviceCodeKey, ini::kKeyTunnelSecret).read();
  if (secret.empty()) {
    log_.line("设备密钥为空，请在客户端重新登录绑定本机");
    return Outcome::NotConfigured;
  }
  return session(stop, *deploy.settings, code, secret);
}

// Runs one connection from connect to its end and returns why it ended. Once the client has
// started, every exit goes through end(), which stops it and closes the visits.
ServiceLink::Outcome ServiceLink::session(std::stop_token stop, const ini::DeploySettings& deploy,
                                          const std::string& deviceCode, const std::string& secret) {
  // Shared with the callbacks, so the queue lives as long as any of them and does not depend on
  // this stack frame.
  auto inbox = std::make_shared<Inbox>();
  net::TcpPackClient client;
  client.setKeepAlive(0, 0);  // the heartbeat does this job
  client.setMaxPackSize(0x3FFFFF);
  net::TcpPackClient::Events ev;
  ev.onConnect = [inbox] { inbox->push({Inbox::Event::Connected, {}}); };
  ev.onReceive = [inbox](std::string_view body) { inbox->push({Inbox::Event::Frame, std::string(body)}); };
  ev.onClose = [inbox](net::SocketOp, int error) { inbox->push({Inbox::Event::Closed, {}, error}); };
  client.setEvents(std::move(ev));

  const std::string& host = deploy.terminalHost;
  log_.line("连接服务器 " + host + ":" + std::to_string(options_.port) + "，设备 " + maskSecret(deviceCode));
  if (!client.start(host, options_.port)) {
    log_.line("无法发起连接");
    return Outcome::LinkLost;
  }

  // Moves forward only, one step per accepted reply. A login reply that arrives in another phase
  // matches no branch and is ignored.
  enum class Phase { Connecting, Hello, Challenged, Naming, Online } phase = Phase::Connecting;
  proto::ClientLinkKeys keys(linkKey_);
  const std::string heartbeat = proto::heartbeatBody(deploy.heartbeatKey, deploy.scramblerKey);
  std::int64_t offsetMs = 0;
  Clock::time_point deadline = Clock::now() + kReplyLimit;
  // max() means no heartbeat until the connection is up.
  Clock::time_point nextBeat = Clock::time_point::max();

  // Visits live on this link: the service cannot end them once it is gone.
  auto end = [&](Outcome o) {
    client.stop();
    // A lost link leaves the rooms to the edges (they keep serving until the service says
    // otherwise); a device sent off or no longer recognised serves nothing.
    if (options_.relays && (o == Outcome::Kicked || o == Outcome::Refused)) options_.relays->clear();
    if (options_.visits) options_.visits->closeAll(o == Outcome::Stopped ? "隧道程序退出" : "与服务器的连接已断开");
    return o;
  };
  // False if signing, sealing or sending fails. The timestamp is corrected by offsetMs, which is
  // zero until the auth reply has supplied the server's clock.
  auto sendRequest = [&](const json::Json& request) {
    const auto signedText = proto::signRequest(json::write(request), false, kTunnelVersion,
                                               proto::requestTimestamp(offsetMs));
    if (!signedText) return false;
    const std::string body = keys.seal(*signedText);
    return !body.empty() && client.send(body);
  };

  // Swaps the map out under the lock and sends without it, so a status callback never waits for
  // the network.
  auto sendStatuses = [&] {
    std::map<std::string, std::string> pending;
    {
      std::lock_guard lock(statusMtx_);
      pending.swap(statusPending_);
    }
    for (const auto& [natId, status] : pending) {
      json::Json request = json::Json::object();
      request["type"] = "tunnel_status";
      request["nat_id"] = natId;
      request["status"] = status;
      sendRequest(request);
    }
  };

  for (;;) {
    // Sleeps until whichever comes first. Just after the hello the reply is due in 15 s and the
    // beat in 1 s, so it wakes after 1 s; once online only the beat counts.
    const auto wake = std::min(phase == Phase::Online ? Clock::time_point::max() : deadline, nextBeat);
    const auto event = inbox->pop(stop, wake);
    // Checked before the event is used, since pop() can return one even while stopping.
    if (stop.stop_requested()) return end(Outcome::Stopped);
    const auto now = Clock::now();
    // Done before the event is handled, so a steady flow of frames cannot hold back the heartbeat.
    // The next beat counts from now: one due at 3.0 s but sent at 3.4 s is followed at 4.4 s,
    // without a burst to catch up.
    if (now >= nextBeat) {
      client.send(heartbeat);
      nextBeat = now + kHeartbeatPeriod;
      if (options_.visits) options_.visits->reap();
      if (phase == Phase::Online) sendStatuses();
    }
    if (!event) {
      // Reached only with an empty queue, so a reply already queued when the time runs out still
      // counts.
      if (phase != Phase::Online && now >= deadline) {
        log_.line("服务器没有应答");
        return end(Outcome::LinkLost);
      }
      continue;
    }
    switch (event->kind) {
      case Inbox::Event::Connected: {
        proto::HelloParams hello;
        hello.clientKeyNumber = keyNumber_;
        hello.serverPublicPem = deploy.serverPublicKey;
        hello.version = kTunnelVersion;
        hello.osName = options_.osName;
        hello.pid = options_.pid;
        hello.defaultScramblerKey = deploy.scramblerKey;
        hello.strongKeyOffer = keys.renew(deploy.serverPublicKey);
        client.send(proto::buildHello(hello));
        phase = Phase::Hello;
        deadline = now + kReplyLimit;
        nextBeat = now + kHeartbeatPeriod;
        break;
      }
      case Inbox::Event::Closed:
        log_.line(phase == Phase::Connecting ? "连接服务器失败" : "与服务器的连接已断开");
        return end(Outcome::LinkLost);
      case Inbox::Event::Frame: {
        const proto::Opened opened = keys.open(event->body);
        const json::Json& m = opened.message;
        if (opened.kind == proto::Opened::Kind::PlainAuth) {
          // An unsealed auth is the service turning the hello down.
          if (member(m, "result") == "yes") break;
          log_.line("服务器拒绝连接：" + member(m, "msg"));
          return end(Outcome::Refused);
        }
        if (opened.kind != proto::Opened::Kind::Sealed) break;
        const std::string type = proto::stripAutoSend(member(m, "type")).second;
        const bool yes = member(m, "result") == "yes";
        if (type == "auth" && phase == Phase::Hello) {
          if (!yes) {
            log_.line("服务器拒绝连接：" + member(m, "msg"));
            return end(Outcome::Refused);
          }
          const std::string ts = member(m, "timestamp");
          std::int64_t server = 0;
          const auto [p, ec] = std::from_chars(ts.data(), ts.data() + ts.size(), server);
          // The offset is taken only if the whole text parses as a number and is 13 characters
          // long; otherwise it stays zero. With server time 1700000000000 and local time
          // 1699999998500 it becomes 1500, which later requests pass to requestTimestamp.
          if (ec == std::errc() && p == ts.data() + ts.size() && ts.size() == 13)
            offsetMs = server - text::localEpochMillis();
          json::Json request = json::Json::object();
          request["type"] = "tunnel_challenge";
          request["sn"] = deviceCode;
          if (!sendRequest(request)) {
            log_.line("发送设备认证失败");
            return end(Outcome::LinkLost);
          }
          phase = Phase::Challenged;
          deadline = now + kReplyLimit;
        } else if (type == "tunnel_challenge" && phase == Phase::Challenged) {
          // The secret stays here: only a proof bound to this link's challenge goes out.
          const std::string proof = proto::tunnelProof(secret, member(m, "challenge"), deviceCode);
          // An empty proof ends the attempt as refused even if the service said yes, so
          // tunnel_auth is never sent without one.
          if (!yes || proof.empty()) {
            log_.line("设备认证失败：" + member(m, "msg"));
            return end(Outcome::Refused);
          }
          json::Json request = json::Json::object();
          request["type"] = "tunnel_auth";
          request["sn"] = deviceCode;
          request["tunnel_version"] = kTunnelVersion;
          request["proof"] = proof;
          if (!sendRequest(request)) {
            log_.line("发送设备认证失败");
            return end(Outcome::LinkLost);
          }
          phase = Phase::Naming;
          deadline = now + kReplyLimit;
        } else if (type == "tunnel_auth" && phase == Phase::Naming) {
          if (!yes) {
            log_.line("设备认证失败：" + member(m, "msg"));
            return end(Outcome::Refused);
          }
          // From here the reply deadline no longer applies.
          phase = Phase::Online;
          log_.line("设备已上线");
          {
            // The new link has not been told any status yet, so all known ones are queued for the
            // next beat. Overwriting pending loses no current status, because the callback writes
            // each one to both maps.
            std::lock_guard lock(statusMtx_);
            statusPending_ = statusLatest_;
          }
        } else if (type == "tunnel_kick") {
          // Obeyed in any phase, and leads to the longest retry delay.
          log_.line("服务器要求下线：" + member(m, "msg"));
          return end(Outcome::Kicked);
        } else if (type == "tunnel_rooms" && phase == Phase::Online && options_.relays) {
          std::vector<std::string> skipped;
          auto rooms = parseTunnelRooms(member(m, "text"), &skipped);
          for (const auto& why : skipped) log_.line("无法中转" + why);
          log_.line("运行中的房间：" + std::to_string(rooms.size()) + " 个");
          {
            // Statuses of rooms that stopped are of no more interest.
            std::lock_guard lock(statusMtx_);
            // With statuses for rooms A and B and a new list holding only B, A is dropped and will
            // not be repeated after a reconnect.
            std::erase_if(statusLatest_, [&](const auto& s) {
              return std::none_of(rooms.begin(), rooms.end(), [&](const RelayRoom& r) { return r.natId == s.first; });
            });
          }
          // Comes last because rooms is moved away here, while the count and the clean-up above
          // still read it.
          options_.relays->setRooms(std::move(rooms), deviceCode, secret);
        } else if (type == "p2p_visit" && phase == Phase::Online && options_.visits) {
          std::string error;
          const auto order = VisitOrder::from(m, error);
          if (!order) {
            // A bad order costs only that visit; the link stays up.
            log_.line("无法接待 P2P 访问：" + error);
            break;
          }
          options_.visits->start(*order, {deploy.p2pPublicKey, heartbeat});
        } else if (type == "p2p_close" && options_.visits) {
          options_.visits->close(member(m, "p2p_token"), "服务器结束了这次访问");
        }
        // Anything else is for later forms of this program.
        break;
      }
    }
  }
}

}  // namespace kx::tunnel
