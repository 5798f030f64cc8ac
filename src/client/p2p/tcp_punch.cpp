#include "client/p2p/tcp_punch.h"

#include "client/p2p/join_flow.h"
#include "client/p2p/join_state.h"
#include "client/p2p/local_access.h"
#include "client/p2p/room_log.h"
#include "core/json/json.h"
#include "core/proto/p2p_channel.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace kx::client {

namespace {
constexpr auto kDirectRetryStep = std::chrono::milliseconds(200);
}  // namespace

TcpPunch::TcpPunch(JoinFlow& flow, net::IoPool& pool) : flow_(flow), agent_(pool) {
  agent_.setKeepAlive(0, 0);
  agent_.setReusePolicy(net::ReusePolicy::AddressAndPort);
  agent_.setMaxPackSize(0x3FFFFF);
  agent_.setPackHeaderFlag(0);
  net::TcpEvents ev;
  ev.onConnect = [this](net::ConnId id) { connected(id); };
  ev.onReceive = [this](net::ConnId id, std::string_view body) { received(id, body); };
  ev.onClose = [this](net::ConnId id, net::SocketOp op, int) { closed(id, op); };
  agent_.setEvents(std::move(ev));
  agent_.start("0.0.0.0");
}

TcpPunch::~TcpPunch() { agent_.stop(); }

void TcpPunch::open(const std::string& edgeAddress, std::uint16_t edgePort) {
  const auto visit = flow_.state().visit.load();
  const auto signal = agent_.connect(edgeAddress, edgePort, {}, 0, ChannelMark::pack(1, visit));
  const auto transfer = agent_.connect(edgeAddress, edgePort, {}, 0, ChannelMark::pack(2, visit));
  {
    std::lock_guard l(edgeMtx_);
    edge_[0] = signal;
    edge_[1] = transfer;
  }
  // A connection that cannot even start never reaches the edge: the 60-second limit would end
  // the visit, so end it now.
  if (signal == 0 || transfer == 0) flow_.leaveAsync(true, visit);
}

void TcpPunch::closeEdge() {
  std::uint64_t ids[2];
  {
    std::lock_guard l(edgeMtx_);
    ids[0] = std::exchange(edge_[0], 0);
    ids[1] = std::exchange(edge_[1], 0);
  }
  for (auto id : ids)
    if (id != 0) agent_.disconnect(id, true);
}

bool TcpPunch::send(std::uint64_t id, std::string_view payload, bool isText) {
  if (id == 0) return false;
  const std::string sealed = flow_.seal(payload, isText);
  return !sealed.empty() && agent_.send(id, sealed);
}

void TcpPunch::heartbeat() {
  auto& st = flow_.state();
  if (const auto id = st.signalConn.load()) agent_.send(id, flow_.heartbeatBody());
  if (const auto id = st.transferConn.load()) agent_.send(id, flow_.heartbeatBody());
}

bool TcpPunch::isConnected(std::uint64_t id) const { return id != 0 && agent_.isConnected(id); }

void TcpPunch::disconnect(std::uint64_t id) {
  if (id != 0) agent_.disconnect(id, false);
}

void TcpPunch::reconnectDirect(int mark, std::int64_t visit) {
  auto& st = flow_.state();
  if (!flow_.holdDirect(visit)) return;
  const auto [hostAddress, hostPort, localAddress, localPort] = st.punchTarget(mark);
  std::error_code ec;
  // When the attempt fails the agent closes it, and closed() tries again.
  if (agent_.connect(hostAddress, hostPort, localAddress, localPort, ChannelMark::pack(mark, visit), &ec) == 0)
    flow_.directFailed(visit);
}

void TcpPunch::connected(net::ConnId id) {
  const auto m = ChannelMark::unpack(agent_.extra(id).value_or(0));
  auto& st = flow_.state();
  if (m.visit != st.visit.load()) {
    agent_.disconnect(id, true);
    return;
  }
  if (m.mark == 1 || m.mark == 2) {
    const auto local = agent_.localAddress(id);
    agent_.send(id, flow_.authBody("TCP", m.mark == 1 ? "cmd" : "data", local ? local->ip : std::string(),
                                   local ? local->port : 0));
  } else if (m.mark == 11 || m.mark == 22) {
    // The cell is set before the greeting: the host's answer may start the local server at once,
    // and its first connect goes out on this connection.
    bool fresh = true;
    if (m.mark == 11) {
      // By the connection cell, not the status: a visit the edge carries already reads "成功".
      fresh = st.signalConn.load() == 0;
      if (fresh) st.signalConn = id;
    } else {
      st.transferConn = id;
    }
    send(id, flow_.helloBody("TCP"), true);
    if (fresh) flow_.log().add(0, m.mark == 11 ? "TCP：信号通道连接成功" : "TCP：传输通道连接成功");
  }
}

void TcpPunch::received(net::ConnId id, std::string_view body) {
  const auto m = ChannelMark::unpack(agent_.extra(id).value_or(0));
  auto& st = flow_.state();
  if (m.visit != st.visit.load()) return;
  if (body == flow_.heartbeatBody()) {
    if (m.mark == 11) st.heartbeatEchoed.set(std::to_string(flow_.tick()));
    return;
  }
  auto msg = flow_.openMessage(body);
  const auto type = msg.object ? json::str(*msg.object, "type") : std::string();
  if (type == "p2p_auth") {
    flow_.refused(json::str(*msg.object, "msg"), m.visit);
  } else if (type == "p2p_recon") {
    // Only the edge names where the host is; a direct channel cannot be redirected by its peer.
    if (m.mark != 1 && m.mark != 2) return;
    const auto local = agent_.localAddress(id);
    const std::size_t base = m.mark == 1 ? 0 : 4;
    // A host behind our own router is met on the LAN (our edge says where).
    const bool lan = !json::str(*msg.object, "con_lan_ip").empty();
    st.punchTable[base].set(json::str(*msg.object, lan ? "con_lan_ip" : "con_ip"));
    st.punchTable[base + 1].set(json::str(*msg.object, lan ? "con_lan_port" : "con_port"));
    if (lan) flow_.log().add(0, "TCP：房主与本机在同一局域网，直接连接其局域网地址");
    st.punchTable[base + 2].set(local ? local->ip : std::string());
    st.punchTable[base + 3].set(local ? std::to_string(local->port) : std::string());
    agent_.disconnect(id, false);
    if (m.mark == 1) {
      const auto location = json::str(*msg.object, "con_location");
      flow_.view().update([&](JoinView& v) { v.hostLocation = location.empty() ? "-" : location; });
      flow_.spawn([this, visit = m.visit] { reconnectDirect(11, visit); });
    } else {
      flow_.spawn([this, visit = m.visit] { reconnectDirect(22, visit); });
    }
  } else if (type == "p2p_connect") {
    flow_.hostConnect(json::str(*msg.object, "p2p_token"), m.mark == 22, json::str(*msg.object, "port"),
                      proto::announcesSpeed(*msg.object), m.visit);
  } else if (type == "disconnect") {
    const auto cid = static_cast<std::uint64_t>(std::max<std::int64_t>(0, TextCell::toNumber(json::str(*msg.object, "id"))));
    flow_.log().add(cid, "TCP：对方服务器强制踢出");
    flow_.localAccess().kick(cid);
  } else {
    flow_.localAccess().hostFrame(msg.bytes);
  }
}

void TcpPunch::closed(net::ConnId id, net::SocketOp op) {
  const auto m = ChannelMark::unpack(agent_.extra(id).value_or(0));
  // The edge legs close by design after p2p_recon; only a direct channel's end ends the visit.
  if (m.mark != 11 && m.mark != 22) return;
  // A connect refused (the host not listening yet, or its own SYN crossing ours) is not the end:
  // again from the same port until it goes through or the visit's time limit leaves the room.
  if (op == net::SocketOp::Connect) {
    flow_.spawn([this, mark = m.mark, visit = m.visit] {
      std::this_thread::sleep_for(kDirectRetryStep);
      reconnectDirect(mark, visit);
    });
    return;
  }
  flow_.directFailed(m.visit);
}

}  // namespace kx::client
