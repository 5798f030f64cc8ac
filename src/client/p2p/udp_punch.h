#pragma once
// UDP打洞端: the two channels of a mode-two visit, each a reliable-UDP client. After meeting the
// host at the edge server a client is restarted towards the host, bound to the local address and
// port it used towards the edge, with the mark 11 (signal) or 22 (transfer).
#include "core/net/arq_client.h"

#include <atomic>
#include <mutex>
#include <utility>

#include <cstdint>
#include <string>
#include <string_view>

namespace kx::client {

class JoinFlow;

class UdpPunch {
public:
  UdpPunch(JoinFlow& flow, net::IoPool& pool);
  ~UdpPunch();

  /// Restarts the signal client (mark 1) and the transfer client (mark 2) towards the edge server.
  void open(const std::string& edgeAddress, std::uint16_t edgePort);
  /// UDP打洞端信号_发送数据 / UDP打洞端传输_发送数据.
  bool sendSignal(std::string_view payload, bool isText);
  bool sendTransfer(std::string_view payload, bool isText);
  /// New flow settings for the transfer client's running session (the host took the faster channel).
  void retuneTransfer(const net::ArqSettings& settings);
  /// Segments the transfer client has not yet had acknowledged (for pacing what is relayed).
  std::size_t transferBacklog() const { return transfer_.client.pendingSegments(); }
  /// Stops or resumes taking messages from the transfer client (a slow local program).
  void pauseTransfer(bool on) { transfer_.client.pauseReceive(on); }
  void heartbeat();
  /// Either client stopped (the supervisor's test of a link that is down).
  bool anyStopped() const;
  /// Both clients have completed their handshake with the host (marks 11 and 22).
  bool directUp() const;
  void stop();
  /// P2P复用UDP连接 (mark 11 or 22), on the calling thread.
  void reconnectDirect(int mark, std::int64_t visit);

private:
  struct Channel;
  void connected(Channel& c);
  void received(Channel& c, std::string& body);
  void closed(Channel& c, net::CloseReason reason);

  JoinFlow& flow_;
  struct Channel {
    net::ArqClient client;
    std::atomic<std::int64_t> visit{0};
    std::atomic<bool> up{false};  // the direct run's handshake completed
    Channel(net::ArqSettings a, net::UdpSettings u, net::IoPool& pool) : client(a, u, pool) {}
    int mark() const { return static_cast<int>(client.extra()); }
    std::atomic<bool> direct{false};  // handshake with the host done (mark 11 or 22)
  };
  Channel signal_, transfer_;
  std::mutex edgeMtx_;
  std::string edgeAddress_;  // resolved, for the LAN address the clients announce
  std::uint16_t edgePort_ = 0;
};

}  // namespace kx::client
