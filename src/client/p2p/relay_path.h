#pragma once
// The visit's path through the edge server, for when the direct channels cannot be made: a signal
// and a transfer channel, each one TCP pack connection to the edge's rendezvous port that the edge
// pairs with the host's and then only passes on. Over them the visit speaks the channel protocol
// of the direct channels, sealed under the visit key. Marks 31 (signal) and 32 (transfer).
#include "core/net/tcp_agent.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace kx::client {

class JoinFlow;

class RelayPath {
public:
  RelayPath(JoinFlow& flow, net::IoPool& pool);
  ~RelayPath();

  /// Opens both channels to the edge for the current visit (nothing when they are open already).
  void open(const std::string& edgeAddress, std::uint16_t edgePort);
  /// Both channels answered by the host: the visit can run over them.
  bool up() const;
  /// The host answered on the relay's transfer channel.
  bool transferAnswered() const;
  /// A channel was opened and has closed since (the path is gone for this visit).
  bool lost() const { return lost_.load(); }
  bool opened() const { return opened_.load(); }
  bool sendTransfer(std::string_view payload, bool isText);
  std::size_t pendingBytes() const;
  void pauseReceive(bool paused);
  void heartbeat();
  /// Closes both channels; the path can be opened again for the next visit.
  void close();

private:
  void connected(net::ConnId id);
  void received(net::ConnId id, std::string_view body);
  void closed(net::ConnId id);
  bool sendOn(net::ConnId id, std::string_view payload, bool isText);

  JoinFlow& flow_;
  net::TcpPackAgent agent_;
  mutable std::mutex mtx_;
  net::ConnId conn_[2] = {0, 0};
  bool answered_[2] = {false, false};
  std::atomic<bool> opened_{false}, lost_{false};
};

}  // namespace kx::client
