#include "client/p2p/local_access.h"

#include "core/json/json.h"

#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace kx::client {

std::string padConnectionId(std::uint64_t id) {
  std::string s = std::to_string(id);
  if (s.size() < 10) s.insert(0, 10 - s.size(), '0');
  return s;
}

std::optional<std::uint64_t> frameConnectionId(std::string_view frame) {
  if (frame.size() < 10) return std::nullopt;
  std::uint64_t id = 0;
  for (char c : frame.substr(0, 10)) {
    if (c < '0' || c > '9') return std::nullopt;
    id = id * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return id;
}

namespace {

net::UdpSettings localUdpSettings() {
  net::UdpSettings s;
  s.maxDatagram = 1500;
  s.detectAttempts = 0;  // a local UDP peer is never timed out
  s.detectIntervalMs = 0;
  return s;
}

std::uint16_t defaultRandomPort() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return static_cast<std::uint16_t>(std::uniform_int_distribution<int>(10000, 60000)(rng));
}

// The host's own bound on the connections of one visit; more local ones would only be refused there.
constexpr std::size_t kMaxLocalConnections = 256;
// How often held-back connections look whether the channel has drained: often enough that a
// fast channel does not run dry meanwhile (it only runs while something is held).
constexpr auto kPacerStep = std::chrono::milliseconds(2);

}  // namespace

// Local connections held back while the transfer channel drains. stop() ends it under its lock,
// so no resume reaches the server after that.
struct LocalAccess::Pacer : std::enable_shared_from_this<Pacer> {
  Pacer(asio::io_context& io, net::TcpServer& tcp, std::function<bool()> busy)
      : timer(asio::make_strand(io)), tcp(tcp), busy(std::move(busy)) {}
  asio::steady_timer timer;
  net::TcpServer& tcp;
  const std::function<bool()> busy;
  std::mutex mtx;
  std::vector<net::ConnId> held;
  bool armed = false, stopped = false;

  void hold(net::ConnId id) {
    std::lock_guard l(mtx);
    if (stopped) return;
    tcp.pauseReceive(id, true);
    held.push_back(id);
    if (!armed) arm();
  }
  void arm() {
    armed = true;
    timer.expires_after(kPacerStep);
    timer.async_wait([self = shared_from_this()](const std::error_code& ec) {
      if (!ec) self->check();
    });
  }
  void check() {
    std::lock_guard l(mtx);
    armed = false;
    if (stopped || held.empty()) return;
    if (busy()) return arm();
    for (const net::ConnId id : held) tcp.pauseReceive(id, false);
    held.clear();
  }
  void setStopped(bool on) {
    std::lock_guard l(mtx);
    stopped = on;
    held.clear();
  }
};

// Local bytes waiting for a slow program: above the high mark the transfer channel is held back,
// below the low mark on every held connection it is read again. Far below the send queue bound,
// so a program that reads at all is slowed, never cut.
constexpr std::size_t kLocalHighWater = 4u << 20;
constexpr std::size_t kLocalLowWater = 1u << 20;

// The transfer channel held back while slow local programs drain what the host already sent.
struct LocalAccess::ChannelHold : std::enable_shared_from_this<ChannelHold> {
  ChannelHold(asio::io_context& io, net::TcpServer& tcp, std::function<void(bool)> hold)
      : timer(asio::make_strand(io)), tcp(tcp), hold(std::move(hold)) {}
  asio::steady_timer timer;
  net::TcpServer& tcp;
  const std::function<void(bool)> hold;
  std::mutex mtx;
  std::vector<net::ConnId> slow;
  bool held = false, stopped = false;

  void watch(net::ConnId id) {
    std::lock_guard l(mtx);
    if (stopped || tcp.pendingBytes(id) <= kLocalHighWater) return;
    if (std::find(slow.begin(), slow.end(), id) == slow.end()) slow.push_back(id);
    if (held) return;
    held = true;
    hold(true);
    arm();
  }
  void arm() {
    timer.expires_after(kPacerStep);
    timer.async_wait([self = shared_from_this()](const std::error_code& ec) {
      if (!ec) self->check();
    });
  }
  void check() {
    std::lock_guard l(mtx);
    if (!held) return;
    // A connection that is gone reports nothing pending.
    std::erase_if(slow, [&](net::ConnId id) { return tcp.pendingBytes(id) <= kLocalLowWater; });
    if (!stopped && !slow.empty()) return arm();
    held = false;
    hold(false);
  }
  void setStopped(bool on) {
    std::lock_guard l(mtx);
    stopped = on;
    slow.clear();
    if (on && held) {
      held = false;
      hold(false);
    }
  }
};

LocalAccess::LocalAccess(JoinState& state, RoomLog& log, Hooks hooks, net::IoPool& pool)
    : state_(state), log_(log), hooks_(std::move(hooks)), tcp_(pool), udp_(localUdpSettings(), pool) {
  if (!hooks_.randomPort) hooks_.randomPort = defaultRandomPort;
  if (hooks_.channelBusy) pacer_ = std::make_shared<Pacer>(pool.context(), tcp_, hooks_.channelBusy);
  if (hooks_.holdChannel) channelHold_ = std::make_shared<ChannelHold>(pool.context(), tcp_, hooks_.holdChannel);
  tcp_.setKeepAlive(0, 0);
  setReadChunk(kClassicReadChunk);
  tcp_.setMaxConnectionsPerAddress(kMaxLocalConnections);
  net::TcpEvents ev;
  ev.onConnect = [this](net::ConnId id) { entered(id, true); };
  ev.onReceive = [this](net::ConnId id, std::string_view data) {
    received(id, data);
    holdBack(id);
  };
  ev.onClose = [this](net::ConnId id, net::SocketOp op, int error) {
    left(id, true, op == net::SocketOp::Send && error == net::kSendQueueFullError);
  };
  tcp_.setEvents(std::move(ev));
  udp_.onAccept = [this](net::ConnId id, const asio::ip::udp::endpoint&) { entered(id, false); };
  udp_.onReceive = [this](net::ConnId id, std::string& data) {
    // A datagram cannot wait: while the channel is full it is dropped, as a congested path would.
    if (hooks_.channelBusy && hooks_.channelBusy()) return;
    received(id, data);
  };
  udp_.onClose = [this](net::ConnId id, net::CloseReason) { left(id, false); };
}

LocalAccess::~LocalAccess() { stop(); }

void LocalAccess::setReadChunk(std::size_t bytes) { tcp_.setReadBufferSize(bytes); }

std::uint16_t LocalAccess::create(const std::function<bool()>& abandoned, bool* unsupported) {
  for (;;) {
    if ((abandoned && abandoned()) || (hooks_.closing && hooks_.closing())) return 0;
    // Only the first attempt uses the host's requested port.
    const int requested = state_.requestedPort.exchange(0);
    const std::uint16_t port =
        requested > 0 && requested <= 65535 ? static_cast<std::uint16_t>(requested) : hooks_.randomPort();
    const std::string protocol = state_.roomProtocol.get();
    const bool shared = shareWithLan_.load();
    const std::string address = shared ? "0.0.0.0" : "127.0.0.1";
    bool started = false;
    if (protocol == "TCP") {
      tcp_.stop();
      if (pacer_) pacer_->setStopped(false);
      if (channelHold_) channelHold_->setStopped(false);
      started = tcp_.start(address, port);
    } else if (protocol == "UDP") {
      udp_.stop();
      started = udp_.start(address, port);
    } else {
      if (unsupported) *unsupported = !protocol.empty();
      return 0;
    }
    if (started) {
      const std::uint16_t bound = protocol == "TCP" ? tcp_.port() : udp_.localPort();
      state_.requestedPort = bound;
      listeningShared_ = shared;
      port_ = bound;
      if (hooks_.listening) hooks_.listening(bound);
      return bound;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void LocalAccess::stop() {
  if (pacer_) pacer_->setStopped(true);
  if (channelHold_) channelHold_->setStopped(true);
  tcp_.stop();
  udp_.stop();
  if (port_.exchange(0) != 0 && hooks_.listening) hooks_.listening(0);
}

std::size_t LocalAccess::connectionCount() const {
  const std::string protocol = state_.roomProtocol.get();
  if (protocol == "TCP") return tcp_.connectionCount();
  if (protocol == "UDP") return udp_.connectionCount();
  return 0;
}

void LocalAccess::entered(std::uint64_t id, bool tcp) {
  if (hooks_.sendText) hooks_.sendText(json::write(json::Json{{"type", "connect"}, {"id", std::to_string(id)}}));
  log_.add(id, tcp ? "TCP：内网服务器连接成功" : "UDP：内网服务器连接成功");
}

void LocalAccess::holdBack(std::uint64_t id) {
  if (pacer_ && pacer_->busy()) pacer_->hold(id);
}

void LocalAccess::received(std::uint64_t id, std::string_view data) {
  std::string frame;
  frame.reserve(10 + data.size());
  frame.append(padConnectionId(id));  // short enough to stay inline
  frame.append(data);
  if (hooks_.sendFrame) hooks_.sendFrame(frame);
  state_.bytesSent.add(static_cast<std::int64_t>(data.size()));
}

void LocalAccess::left(std::uint64_t id, bool tcp, bool tooSlow) {
  if (tooSlow) log_.add(id, "TCP：本地程序不接收数据，待发送的数据超过上限，已断开连接");
  if (hooks_.sendText) hooks_.sendText(json::write(json::Json{{"type", "disconnect"}, {"id", std::to_string(id)}}));
  log_.add(id, tcp ? "TCP：内网服务器断开连接" : "UDP：内网服务器断开连接");
}

void LocalAccess::hostFrame(std::string_view frame) {
  if (frame.size() < 10) return;  // no connection ID: nothing to deliver, nothing counted
  const auto payload = frame.substr(10);
  if (const auto id = frameConnectionId(frame)) {
    const std::string protocol = state_.roomProtocol.get();
    if (protocol == "TCP" && tcp_.isConnected(*id)) {
      tcp_.send(*id, payload);
      if (channelHold_) channelHold_->watch(*id);
    }
    else if (protocol == "UDP" && udp_.isConnected(*id))
      udp_.send(*id, payload);
  }
  state_.bytesReceived.add(static_cast<std::int64_t>(payload.size()));
}

void LocalAccess::kick(std::uint64_t id) {
  const std::string protocol = state_.roomProtocol.get();
  if (protocol == "TCP")
    tcp_.disconnect(id, false);
  else if (protocol == "UDP")
    udp_.disconnect(id);
}

}  // namespace kx::client
