/*
 * Runs the visit's signal and transfer channels over two connections to the edge. On connecting,
 * each sends an authentication body; the edge's p2p_relay message is answered with p2p_connect,
 * and the host's own p2p_connect marks that channel as answered. After that, transfer frames go to
 * the local access servers and heartbeat echoes into the shared state. Callbacks compare the visit
 * number packed into each connection with the current one, so events from an earlier visit have no
 * effect on this one. The mutex guards the ids and answers, and calls that lead back into the flow
 * are made without it.
 */
#include "client/p2p/relay_path.h"

#include "client/p2p/join_flow.h"
#include "client/p2p/join_state.h"
#include "client/p2p/local_access.h"
#include "client/p2p/room_log.h"
#include "client/p2p/tcp_punch.h"
#include "core/json/json.h"

#include <algorithm>

namespace kx::client {

namespace {
// Packed with the visit number into each connection's extra value, from which the callbacks learn
// which channel and visit an event belongs to.
constexpr int kSignal = 31, kTransfer = 32;
}

RelayPath::RelayPath(JoinFlow& flow, net::IoPool& pool) : flow_(flow), agent_(pool) {
  agent_.setKeepAlive(0, 0);
  agent_.setMaxPackSize(0x3FFFFF);
  agent_.setPackHeaderFlag(0);
  net::TcpEvents ev;
  ev.onConnect = [this](net::ConnId id) { connected(id); };
  ev.onReceive = [this](net::ConnId id, std::string_view body) { received(id, body); };
  ev.onClose = [this](net::ConnId id, net::SocketOp, int) { closed(id); };
  agent_.setEvents(std::move(ev));
  agent_.start("0.0.0.0");
}

RelayPath::~RelayPath() { agent_.stop(); }

void RelayPath::open(const std::string& edgeAddress, std::uint16_t edgePort) {
  // The exchange lets one caller through even when several arrive together; close() clears the
  // flag again.
  if (opened_.exchange(true)) return;
  lost_ = false;
  const auto visit = flow_.state().visit.load();
  // Held over both connects, so a closed() on another thread waits until the ids are stored.
  // Otherwise it would not recognise an early failure as one of these channels, and the loss would
  // go unnoticed.
  std::lock_guard l(mtx_);
  answered_[0] = answered_[1] = false;
  conn_[0] = agent_.connect(edgeAddress, edgePort, {}, 0, ChannelMark::pack(kSignal, visit));
  conn_[1] = agent_.connect(edgeAddress, edgePort, {}, 0, ChannelMark::pack(kTransfer, visit));
  // An id of 0 means the connection could not be started; one missing channel is enough to make
  // the path unusable.
  if (conn_[0] == 0 || conn_[1] == 0) lost_ = true;
}

bool RelayPath::up() const {
  std::lock_guard l(mtx_);
  return answered_[0] && answered_[1] && !lost_.load();
}

bool RelayPath::transferAnswered() const {
  std::lock_guard l(mtx_);
  return answered_[1] && !lost_.load();
}

bool RelayPath::sendOn(net::ConnId id, std::string_view payload, bool isText) {
  if (id == 0) return false;
  const std::string sealed = flow_.seal(payload, isText);
  // An empty result from seal() counts as a failure, so nothing is sent and the caller gets false.
  return !sealed.empty() && agent_.send(id, sealed);
}

bool RelayPath::sendTransfer(std::string_view payload, bool isText) {
  net::ConnId id;
  {
    std::lock_guard l(mtx_);
    // Only the id is copied under the lock; sealing and sending run without it, so they do not
    // hold up the callbacks.
    id = conn_[1];
  }
  return sendOn(id, payload, isText);
}

std::size_t RelayPath::pendingBytes() const {
  std::lock_guard l(mtx_);
  return conn_[1] == 0 ? 0 : agent_.pendingBytes(conn_[1]);
}

void RelayPath::pauseReceive(bool paused) {
  std::lock_guard l(mtx_);
  if (conn_[1] != 0) agent_.pauseReceive(conn_[1], paused);
}

void RelayPath::heartbeat() {
  std::lock_guard l(mtx_);
  // Nothing is sent until the host has answered on the signal channel; from then on both
  // connections get the heartbeat, unsealed.
  if (!answered_[0]) return;
  for (const auto id : conn_)
    if (id != 0) agent_.send(id, flow_.heartbeatBody());
}

void RelayPath::close() {
  net::ConnId ids[2];
  {
    std::lock_guard l(mtx_);
    // The ids are cleared before disconnecting, so closed() no longer recognises these connections
    // and a deliberate close is not reported as a lost relay.
    ids[0] = std::exchange(conn_[0], 0);
    ids[1] = std::exchange(conn_[1], 0);
    answered_[0] = answered_[1] = false;
  }
  for (const auto id : ids)
    if (id != 0) agent_.disconnect(id, true);
  opened_ = false;
  lost_ = false;
}

void RelayPath::connected(net::ConnId id) {
  const auto m = ChannelMark::unpack(agent_.extra(id).value_or(0));
  // The visit may have changed while the connection was being made; a late one is dropped before
  // it authenticates.
  if (m.visit != flow_.state().visit.load()) {
    agent_.disconnect(id, true);
    return;
  }
  agent_.send(id, flow_.authBody("TCP", m.mark == kSignal ? "relay_cmd" : "relay_data"));
}

void RelayPath::received(net::ConnId id, std::string_view body) {
  const auto m = ChannelMark::unpack(agent_.extra(id).value_or(0));
  auto& st = flow_.state();
  if (m.visit != st.visit.load()) return;
  // Heartbeats travel unsealed, so they are recognised before openMessage() is tried on the body.
  if (body == flow_.heartbeatBody()) {
    // Only the signal channel's echo is timed, and only while the relay carries the visit, so the
    // latency shown belongs to the path in use.
    if (m.mark == kSignal && flow_.onRelay()) st.heartbeatEchoed.set(std::to_string(flow_.tick()));
    return;
  }
  auto msg = flow_.openMessage(body);
  const auto type = msg.object ? json::str(*msg.object, "type") : std::string();
  if (type == "p2p_auth") {
    // The edge does not carry this visit; the direct attempt alone decides.
    flow_.log().add(0, "中转：" + json::str(*msg.object, "msg"));
    lost_ = true;
  } else if (type == "p2p_relay") {
    // The host is on the other end: greet it as a direct channel would.
    sendOn(id, json::write(json::Json{{"type", "p2p_connect"}, {"p2p_token", st.token.get()}, {"protocol", "TCP"}}),
           true);
  } else if (type == "p2p_connect") {
    const bool transfer = m.mark == kTransfer;
    bool fresh = false;
    {
      std::lock_guard l(mtx_);
      // A repeated p2p_connect is passed to hostConnect() again, but only the first one on each
      // channel is logged.
      fresh = !answered_[transfer ? 1 : 0];
      answered_[transfer ? 1 : 0] = true;
    }
    if (fresh) flow_.log().add(0, transfer ? "中转：传输通道连接成功" : "中转：信号通道连接成功");
    flow_.hostConnect(json::str(*msg.object, "p2p_token"), transfer, json::str(*msg.object, "port"), false, m.visit);
  } else if (type == "disconnect") {
    // A negative id is raised to 0 before the cast, which would otherwise turn -1 into the largest
    // unsigned value.
    const auto cid =
        static_cast<std::uint64_t>(std::max<std::int64_t>(0, TextCell::toNumber(json::str(*msg.object, "id"))));
    flow_.log().add(cid, "中转：对方服务器强制踢出");
    flow_.localAccess().kick(cid);
  } else if (m.mark == kTransfer) {
    // What matched no message type above is treated as a data frame, but only on the transfer
    // channel; on the signal channel it is ignored.
    flow_.localAccess().hostFrame(msg.bytes);
  }
}

void RelayPath::closed(net::ConnId id) {
  const auto m = ChannelMark::unpack(agent_.extra(id).value_or(0));
  if (m.visit != flow_.state().visit.load()) return;
  {
    std::lock_guard l(mtx_);
    if (id != conn_[0] && id != conn_[1]) return;
  }
  lost_ = true;
  // Called after the lock is released, because close() and the queries take the same mutex, which
  // cannot be locked twice by one thread.
  flow_.relayLost(m.visit);
}

}  // namespace kx::client
