/*
 * Keeps one connection to the terminal server alive with two threads. The reconnect thread
 * refreshes the status and, when the client is stopped, chooses a host and starts again; the
 * heartbeat thread sends a prebuilt body while connected. Each new connection sends a hello with a
 * renewed key offer, and requests can be sealed only once those link keys are ready. Outgoing
 * requests pass through signing, then sealing, then the socket.
 */
#include "client/link/terminal_client.h"

#include "client/app/thread_name.h"
#include "core/net/resolver.h"
#include "core/probe/probe.h"

#include <condition_variable>

namespace kx::client {

namespace {

constexpr std::chrono::milliseconds kLastSendLimit{1000};

// Sleeps for one period unless the thread is asked to stop; false when it was.
bool pause(std::stop_token st, std::chrono::milliseconds period) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // Nothing notifies this condition and its predicate is always false, so the wait ends by timeout
  // or stop; stop_requested() tells the two apart.
  return !cv.wait_for(lock, st, period, [] { return false; }) && !st.stop_requested();
}

}  // namespace

TerminalClient::TerminalClient(ClientContext& ctx, TerminalOptions options, Events events)
    : ctx_(ctx),
      options_(std::move(options)),
      events_(std::move(events)),
      chooser_(options_.primaryHost, options_.altDomain,
               options_.resolve ? options_.resolve : Resolver([](const std::string& h) { return net::resolve(h); })) {
  if (!options_.latency) {
    options_.latency = [](const std::string& host) {
      probe::Options o;
      o.kind = probe::Kind::Icmp;
      o.timeoutMs = 1000;
      return probe::latencyTest(host, 0, o);
    };
  }
  heartbeat_ = proto::heartbeatBody(ctx_.deploy().heartbeatKey, ctx_.deploy().scramblerKey);
  // Start-up sets "127.0.0.1" and at once the primary host.
  host_ = options_.primaryHost;

  client_.setKeepAlive(0, 0);  // the heartbeat replaces TCP keep-alive
  client_.setMaxPackSize(0x3FFFFF);
  net::TcpPackClient::Events ev;
  ev.onConnect = [this] {
    ++connections_;
    proto::HelloParams hello;
    hello.clientKeyNumber = ctx_.clientKeyNumber();
    hello.serverPublicPem = ctx_.deploy().serverPublicKey;
    hello.version = std::string(ctx_.version());
    hello.osName = ctx_.osName();
    hello.pid = ctx_.pid();
    hello.defaultScramblerKey = ctx_.deploy().scramblerKey;
    hello.strongKeyOffer = ctx_.linkKeys().renew(ctx_.deploy().serverPublicKey);
    client_.send(proto::buildHello(hello));
  };
  ev.onReceive = [this](std::string_view body) {
    // The copy lets the receiver keep the body after this callback returns.
    if (events_.onFrame) events_.onFrame(std::string(body));
  };
  ev.onClose = [this](net::SocketOp, int) {
    if (events_.onLinkLost) events_.onLinkLost();
  };
  client_.setEvents(std::move(ev));
}

TerminalClient::~TerminalClient() { shutdown(); }

void TerminalClient::startThreads() {
  if (reconnect_.joinable()) return;
  reconnect_ = std::jthread([this](std::stop_token st) { reconnectLoop(st); });
  heartbeat_thread_ = std::jthread([this](std::stop_token st) { heartbeatLoop(st); });
  // Registered after both threads exist, because the callback runs at once if closing has already
  // been requested.
  onClosing_.emplace(ctx_.closing(), std::function<void()>([this] {
                       reconnect_.request_stop();
                       heartbeat_thread_.request_stop();
                     }));
}

void TerminalClient::shutdown() {
  // Removing the callback first waits for one running on another thread, so it cannot touch the
  // threads during the joins. The joins precede the client's stop, or a reconnect pass could open
  // a new connection behind it.
  onClosing_.reset();
  reconnect_.request_stop();
  heartbeat_thread_.request_stop();
  if (reconnect_.joinable()) reconnect_.join();
  if (heartbeat_thread_.joinable()) heartbeat_thread_.join();
  // A logout is usually the last thing sent: let it reach the service, but never hold the
  // close up for long.
  client_.stopAfterSend(kLastSendLimit);
}

std::string TerminalClient::host() const {
  std::lock_guard lock(hostMtx_);
  return host_;
}

bool TerminalClient::startService() {
  client_.stop();
  return client_.start(host(), options_.port, "0.0.0.0", 0);
}

void TerminalClient::reconnectPass() {
  if (client_.state() == net::TcpPackClient::Started) {
    // Measured before the view is updated, since the probe may take a second and would otherwise
    // hold the cell's lock.
    const std::string ms = options_.latency(host());
    view_.update([&](LinkView& v) {
      v.statusText = "服务器正常，延迟 " + ms + " ms";
      v.connected = true;
    });
  } else {
    view_.update([](LinkView& v) {
      v.statusText = std::string(kStatusNoLink);
      v.connected = false;
    });
  }
  // The state is read again, so a link lost during the probe is restarted in this same pass. A
  // connection attempt still under way is left alone.
  if (client_.state() == net::TcpPackClient::Stopped && !updateInProgress_) {
    const std::string current = host();
    // Choosing may block on name lookups, so it happens outside hostMtx_. The chooser has no lock
    // of its own and relies on being used by one thread.
    const std::string next = chooser_.next(current);
    {
      std::lock_guard lock(hostMtx_);
      host_ = next;
    }
    startService();
  }
}

void TerminalClient::reconnectLoop(std::stop_token st) {
  nameThisThread("kx-reconnect");
  do {
    // The first pass runs without delay; the period is counted from the end of each pass.
    reconnectPass();
  } while (pause(st, options_.period));
}

void TerminalClient::heartbeatLoop(std::stop_token st) {
  nameThisThread("kx-heartbeat");
  do {
    if (client_.isConnected()) client_.send(heartbeat_);
  } while (pause(st, options_.period));
}

bool TerminalClient::send(std::string_view requestJson, bool autoFlag) {
  if (!client_.isConnected()) {
    if (!autoFlag) ctx_.threadMessageBox(std::string(kNotConnectedBox));
    return false;
  }
  auto signedText =
      proto::signRequest(requestJson, autoFlag, ctx_.version(), proto::requestTimestamp(serverOffset_.load()));
  // A request that cannot be signed is dropped without a box, even for a user request.
  if (!signedText) return false;
  const std::string body = ctx_.linkKeys().seal(*signedText);
  if (body.empty()) {
    // Until the service has answered the hello the link is not usable yet, as if still connecting.
    if (!autoFlag && ctx_.linkKeys().mode() == proto::ClientLinkKeys::Mode::Pending)
      ctx_.threadMessageBox(std::string(kNotConnectedBox));
    return false;
  }
  return client_.send(body);
}

bool TerminalClient::sendAuthenticated(const proto::Identity& identity, std::string_view requestJson, bool autoFlag) {
  // Identity is merged before send() signs, so the signed text includes it. A failed merge returns
  // false without a box.
  auto merged = proto::addIdentity(identity, requestJson);
  if (!merged) return false;
  return send(*merged, autoFlag);
}

}  // namespace kx::client
