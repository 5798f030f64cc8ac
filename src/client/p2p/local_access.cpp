#include "client/p2p/local_access.h"

#include "core/json/json.h"

#include <chrono>
#include <random>
#include <thread>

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

}  // namespace

LocalAccess::LocalAccess(JoinState& state, RoomLog& log, Hooks hooks, net::IoPool& pool)
    : state_(state), log_(log), hooks_(std::move(hooks)), tcp_(pool), udp_(localUdpSettings(), pool) {
  if (!hooks_.randomPort) hooks_.randomPort = defaultRandomPort;
  tcp_.setKeepAlive(0, 0);
  tcp_.setReadBufferSize(1024);  // bounds each data frame's payload from a TCP application
  net::TcpEvents ev;
  ev.onConnect = [this](net::ConnId id) { entered(id, true); };
  ev.onReceive = [this](net::ConnId id, std::string_view data) { received(id, data); };
  ev.onClose = [this](net::ConnId id, net::SocketOp, int) { left(id, true); };
  tcp_.setEvents(std::move(ev));
  udp_.onAccept = [this](net::ConnId id, const asio::ip::udp::endpoint&) { entered(id, false); };
  udp_.onReceive = [this](net::ConnId id, std::string& data) { received(id, data); };
  udp_.onClose = [this](net::ConnId id, net::CloseReason) { left(id, false); };
}

LocalAccess::~LocalAccess() { stop(); }

std::uint16_t LocalAccess::create(const std::function<bool()>& abandoned, bool* unsupported) {
  for (;;) {
    if ((abandoned && abandoned()) || (hooks_.closing && hooks_.closing())) return 0;
    // Only the first attempt uses the host's requested port.
    const int requested = state_.requestedPort.exchange(0);
    const std::uint16_t port =
        requested > 0 && requested <= 65535 ? static_cast<std::uint16_t>(requested) : hooks_.randomPort();
    const std::string protocol = state_.roomProtocol.get();
    bool started = false;
    if (protocol == "TCP") {
      tcp_.stop();
      started = tcp_.start("0.0.0.0", port);
    } else if (protocol == "UDP") {
      udp_.stop();
      started = udp_.start("0.0.0.0", port);
    } else {
      if (unsupported) *unsupported = !protocol.empty();
      return 0;
    }
    if (started) {
      const std::uint16_t bound = protocol == "TCP" ? tcp_.port() : udp_.localPort();
      state_.requestedPort = bound;
      port_ = bound;
      if (hooks_.listening) hooks_.listening(bound);
      return bound;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void LocalAccess::stop() {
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

void LocalAccess::received(std::uint64_t id, std::string_view data) {
  std::string frame = padConnectionId(id);
  frame.append(data);
  if (hooks_.sendFrame) hooks_.sendFrame(frame);
  state_.bytesSent.add(static_cast<std::int64_t>(data.size()));
}

void LocalAccess::left(std::uint64_t id, bool tcp) {
  if (hooks_.sendText) hooks_.sendText(json::write(json::Json{{"type", "disconnect"}, {"id", std::to_string(id)}}));
  log_.add(id, tcp ? "TCP：内网服务器断开连接" : "UDP：内网服务器断开连接");
}

void LocalAccess::hostFrame(std::string_view frame) {
  if (frame.size() < 10) return;  // no connection ID: nothing to deliver, nothing counted
  const auto payload = frame.substr(10);
  if (const auto id = frameConnectionId(frame)) {
    const std::string protocol = state_.roomProtocol.get();
    if (protocol == "TCP" && tcp_.isConnected(*id))
      tcp_.send(*id, payload);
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
