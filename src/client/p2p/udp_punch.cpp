/*
 * Runs a visit's signal and transfer channels as two UDP clients, each through two stages: first
 * towards the edge server, then directly towards the host. The stage is held as a mark in the
 * client's extra value (1 and 2 for the edge, 11 and 22 for the host), so one set of callbacks
 * serves both stages. An edge connection sends an authentication body; the p2p_recon answer fills
 * the punch table and spawns reconnectDirect(), which restarts that client from the recorded local
 * port. Events are compared with the flow's current visit number, so what a previous visit left
 * behind is dropped.
 */
#include "client/p2p/udp_punch.h"

#include "client/p2p/join_flow.h"
#include "client/p2p/join_state.h"
#include "client/p2p/local_access.h"
#include "client/p2p/room_log.h"
#include "core/json/json.h"
#include "core/net/io_pool.h"
#include "core/net/resolver.h"
#include "core/proto/p2p_channel.h"

#include <asio/ip/udp.hpp>

#include <algorithm>
#include <thread>

namespace kx::client {

namespace {
// The pause before another direct attempt; the time the failed handshake itself took comes on top
// of it.
constexpr auto kDirectRetryStep = std::chrono::milliseconds(200);
}  // namespace

UdpPunch::UdpPunch(JoinFlow& flow, net::IoPool& pool)
    : flow_(flow),
      signal_(proto::p2pArqSettings(true), proto::p2pUdpSettings(true), pool),
      transfer_(proto::p2pArqSettings(false), proto::p2pUdpSettings(false), pool) {
  // The callbacks keep only the channel and read its mark and visit when an event fires. They
  // therefore stay valid when the same client is restarted from the edge towards the host.
  for (Channel* c : {&signal_, &transfer_}) {
    c->client.onConnect = [this, c] { connected(*c); };
    c->client.onReceive = [this, c](std::string& body) { received(*c, body); };
    c->client.onClose = [this, c](net::CloseReason reason) { closed(*c, reason); };
  }
}

UdpPunch::~UdpPunch() { stop(); }

void UdpPunch::open(const std::string& edgeAddress, std::uint16_t edgePort) {
  const auto visit = flow_.state().visit.load();
  {
    // connected() copies the address and port under the same lock, so it gets a matching pair even
    // if another open() is running.
    std::lock_guard l(edgeMtx_);
    edgeAddress_ = net::resolve(edgeAddress);
    edgePort_ = edgePort;
  }
  for (auto [c, mark] : {std::pair{&signal_, 1}, std::pair{&transfer_, 2}}) {
    // The order matters: the old run is stopped first, then visit and mark are set, and only then
    // does the new run start. A connect event that found the old visit would be dropped, and no
    // authentication would be sent.
    c->client.stop();
    c->direct = false;
    c->visit = visit;
    c->client.setExtra(mark);
    if (!c->client.start(edgeAddress, edgePort, "0.0.0.0", 0)) flow_.leaveAsync(true, visit);
  }
}

// An empty result from seal() means there is nothing that may go out, so the call returns false
// without reaching the client.
bool UdpPunch::sendSignal(std::string_view payload, bool isText) {
  const std::string sealed = flow_.seal(payload, isText);
  return !sealed.empty() && signal_.client.send(sealed);
}

void UdpPunch::retuneTransfer(const net::ArqSettings& settings) { transfer_.client.retune(settings); }

bool UdpPunch::sendTransfer(std::string_view payload, bool isText) {
  const std::string sealed = flow_.seal(payload, isText);
  return !sealed.empty() && transfer_.client.send(sealed);
}

// These bodies bypass seal(), which is why received() compares the raw body with the heartbeat
// before it tries to open a message.
void UdpPunch::heartbeat() {
  signal_.client.send(flow_.heartbeatBody());
  transfer_.client.send(flow_.heartbeatBody());
}

bool UdpPunch::anyStopped() const {
  return signal_.client.state() == net::ClientState::Stopped || transfer_.client.state() == net::ClientState::Stopped;
}

bool UdpPunch::directUp() const {
  return signal_.direct.load() && transfer_.direct.load();
}

void UdpPunch::stop() {
  signal_.client.stop();
  transfer_.client.stop();
}

// Restarts one channel towards the host, on the address and port pair that received() stored for
// its mark. holdDirect() decides first whether this visit may still do so; if not, the client is
// left untouched.
void UdpPunch::reconnectDirect(int mark, std::int64_t visit) {
  auto& st = flow_.state();
  if (!flow_.holdDirect(visit)) return;
  const auto [hostAddress, hostPort, localAddress, localPort] = st.punchTarget(mark);
  Channel& c = mark == 11 ? signal_ : transfer_;
  // The close event of this stop still carries mark 1 or 2 and is ignored.
  c.client.stop();
  // Cleared for the new run, so that closed() takes a failure before the next handshake as a
  // reason to retry and not as the end of the visit.
  c.up = false;
  c.direct = false;
  // Set before start(): connected() chooses between authentication and greeting by this mark.
  c.client.setExtra(mark);
  if (!c.client.start(hostAddress, hostPort, localAddress, localPort)) flow_.directFailed(visit);
}

// Handles both stages: an edge connection announces its local address and authenticates, a direct
// one greets the host and updates the page.
void UdpPunch::connected(Channel& c) {
  const int mark = c.mark();
  const auto visit = c.visit.load();
  auto& st = flow_.state();
  if (visit != st.visit.load()) return;
  if (mark == 1 || mark == 2) {
    // The client is bound to the wildcard address: the LAN address is the one that leads to the edge.
    const auto local = c.client.localAddress();
    std::string lanIp;
    std::string edge;
    std::uint16_t edgePort = 0;
    {
      std::lock_guard l(edgeMtx_);
      edge = edgeAddress_;
      edgePort = edgePort_;
    }
    if (local && !edge.empty()) {
      std::error_code ec;
      // Connecting a UDP socket sends no packet; it only makes the system choose a route, and with
      // it a source address. The probe thus supplies the LAN IP, while the port comes from the
      // client's own socket. If a step fails the IP stays empty and the authentication still goes
      // out.
      asio::ip::udp::socket probe(net::IoPool::shared().context());
      probe.open(asio::ip::udp::v4(), ec);
      const auto to = asio::ip::make_address_v4(edge, ec);
      if (!ec) probe.connect({to, edgePort}, ec);
      if (!ec) lanIp = probe.local_endpoint(ec).address().to_string();
      if (ec) lanIp.clear();
    }
    c.client.send(flow_.authBody("UDP", mark == 1 ? "cmd" : "data", lanIp, local ? local->port() : 0));
    return;
  }
  c.direct = mark == 11 || mark == 22;
  const std::string hello = flow_.helloBody("UDP");
  // From here on closed() treats an end of this run as the loss of a working channel and no longer
  // retries.
  c.up = true;
  if (mark == 11) {
    sendSignal(hello, true);
    // Set inside the update only when the status really changes, so a repeated connection does not
    // add a second log line.
    bool changed = false;
    flow_.view().update([&](JoinView& v) {
      if (v.signalStatus != kStatusSignalUp) {
        v.signalStatus = kStatusSignalUp;
        changed = true;
      }
    });
    if (changed) flow_.log().add(0, "UDP：信号通道连接成功");
  } else if (mark == 22) {
    // Offering larger messages means taking them from the moment the host may have heard us.
    if (flow_.announcesSpeed()) c.client.retune(proto::p2pAnnouncedArqSettings());
    sendTransfer(hello, true);
    bool changed = false;
    flow_.view().update([&](JoinView& v) {
      if (v.transferStatus != "UDP") {
        v.transferStatus = "UDP";
        changed = true;
      }
    });
    if (changed) flow_.log().add(0, "UDP：传输通道连接成功");
  }
}

// Sorts a message by stage and type. A body that is not a JSON object has an empty type and, like
// an unknown type, goes to the last branch as a frame for the local connections.
void UdpPunch::received(Channel& c, std::string& body) {
  const int mark = c.mark();
  const auto visit = c.visit.load();
  auto& st = flow_.state();
  if (visit != st.visit.load()) return;
  if (body == flow_.heartbeatBody()) {
    // Only the direct signal channel records an echo; an echo on the transfer channel or from the
    // edge is dropped without a trace.
    if (mark == 11) st.heartbeatEchoed.set(std::to_string(flow_.tick()));
    return;
  }
  auto msg = flow_.openMessage(body);
  const auto type = msg.object ? json::str(*msg.object, "type") : std::string();
  if (type == "p2p_auth") {
    flow_.refused(json::str(*msg.object, "msg"), visit);
  } else if (type == "p2p_recon") {
    // Only the edge names where the host is; a direct channel cannot be redirected by its peer.
    if (mark != 1 && mark != 2) return;
    const auto local = c.client.localAddress();
    // Each channel owns four cells in a row: remote address, remote port, local address, local
    // port. Signal uses 0 to 3 and transfer 4 to 7, so the transfer channel's remote port is in
    // cell 5.
    const std::size_t base = mark == 1 ? 0 : 4;
    // A host behind our own router is met on the LAN (our edge says where).
    const bool lan = !json::str(*msg.object, "con_lan_ip").empty();
    st.punchTable[base].set(json::str(*msg.object, lan ? "con_lan_ip" : "con_ip"));
    st.punchTable[base + 1].set(json::str(*msg.object, lan ? "con_lan_port" : "con_port"));
    if (lan) flow_.log().add(0, "UDP：房主与本机在同一局域网，直接连接其局域网地址");
    st.punchTable[base + 2].set(local ? local->address().to_string() : std::string());
    st.punchTable[base + 3].set(local ? std::to_string(local->port()) : std::string());
    if (mark == 1) {
      const auto location = json::str(*msg.object, "con_location");
      flow_.view().update([&](JoinView& v) { v.hostLocation = location.empty() ? "-" : location; });
      // Spawned and not called here, because reconnectDirect() stops the very client whose
      // callback is running.
      flow_.spawn([this, visit] { reconnectDirect(11, visit); });
    } else {
      flow_.spawn([this, visit] { reconnectDirect(22, visit); });
    }
  } else if (type == "p2p_connect") {
    flow_.hostConnect(json::str(*msg.object, "p2p_token"), mark == 22, json::str(*msg.object, "port"),
                      proto::announcesSpeed(*msg.object), visit);
  } else if (type == "disconnect") {
    // A negative number is raised to 0 before the cast; -1 would otherwise become the largest
    // unsigned ID.
    const auto cid =
        static_cast<std::uint64_t>(std::max<std::int64_t>(0, TextCell::toNumber(json::str(*msg.object, "id"))));
    flow_.log().add(cid, "UDP：对方服务器强制踢出");
    flow_.localAccess().kick(cid);
  } else {
    flow_.localAccess().hostFrame(msg.bytes);
  }
}

void UdpPunch::closed(Channel& c, net::CloseReason reason) {
  const int mark = c.mark();
  c.direct = false;
  // An edge run may end without consequence, since reconnectDirect() stops it on purpose while it
  // still has mark 1 or 2.
  if (mark != 11 && mark != 22) return;
  const auto visit = c.visit.load();
  // Not through yet and ended by nobody: the host may not have reached its side of the punch.
  // Again from the same port until it answers or the visit's time limit leaves the room.
  if (!c.up && (reason == net::CloseReason::Handshake || reason == net::CloseReason::Error)) {
    // The wait happens on a spawned thread, so the client's callback returns at once. The visit is
    // captured here, and holdDirect() checks it again after the pause.
    flow_.spawn([this, mark, visit] {
      std::this_thread::sleep_for(kDirectRetryStep);
      reconnectDirect(mark, visit);
    });
    return;
  }
  flow_.directFailed(visit);
}

}  // namespace kx::client
