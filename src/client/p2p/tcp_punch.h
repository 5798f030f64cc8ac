#pragma once
// TCP打洞端: the two channels of a mode-one visit on one TCP pack agent. Each channel meets the
// host at the edge server, then reconnects directly to the host from the same local address and
// port. Connection marks: 1 signal and 2 transfer to the edge, 11 and 22 directly to the host.
#include "core/net/tcp_agent.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace kx::client {

class JoinFlow;

/// The connection mark kept in the agent's per-connection value, with the visit it belongs to.
struct ChannelMark {
  int mark = 0;
  std::int64_t visit = 0;
  static std::intptr_t pack(int mark, std::int64_t visit) { return static_cast<std::intptr_t>(visit * 100 + mark); }
  static ChannelMark unpack(std::intptr_t v) { return {static_cast<int>(v % 100), static_cast<std::int64_t>(v / 100)}; }
};

class TcpPunch {
public:
  TcpPunch(JoinFlow& flow, net::IoPool& pool);
  ~TcpPunch();

  /// Opens the signal (mark 1) and transfer (mark 2) channels to the edge server.
  void open(const std::string& edgeAddress, std::uint16_t edgePort);
  /// TCP打洞端_发送数据: text is sealed as GBK text, bytes as they are, under the visit key.
  bool send(std::uint64_t id, std::string_view payload, bool isText);
  /// The unsealed heartbeat on the signal and transfer connections.
  void heartbeat();
  bool isConnected(std::uint64_t id) const;
  /// Bytes waiting on that connection (for pacing what is relayed onto it).
  std::size_t pendingBytes(std::uint64_t id) const { return id == 0 ? 0 : agent_.pendingBytes(id); }
  /// Holds back (or resumes) reading that connection: the host is then slowed by TCP itself.
  bool pauseReceive(std::uint64_t id, bool paused) { return id != 0 && agent_.pauseReceive(id, paused); }
  void disconnect(std::uint64_t id);
  /// Closes the edge connections of the visit (still connecting, or waiting for the host).
  void closeEdge();
  /// P2P复用TCP连接 (mark 11 or 22), on the calling thread: one direct attempt; a refused one is
  /// tried again (closed()) until the visit ends.
  void reconnectDirect(int mark, std::int64_t visit);

private:
  void connected(net::ConnId id);
  void received(net::ConnId id, std::string_view body);
  void closed(net::ConnId id, net::SocketOp op);

  JoinFlow& flow_;
  net::TcpPackAgent agent_;
  std::mutex edgeMtx_;
  std::uint64_t edge_[2] = {0, 0};
};

}  // namespace kx::client
