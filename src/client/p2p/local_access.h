#pragma once
// The local access servers of a joined room (P2P_TCP内网服务器 / P2P_UDP内网服务器): the address
// the visitor's applications use. Each local connection is announced to the host and relayed as
// data frames tagged with its 10-digit connection ID.
#include "client/p2p/join_state.h"
#include "client/p2p/room_log.h"
#include "core/net/tcp_server.h"
#include "core/net/udp_server.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kx::client {

/// 其他程序集.连接ID补位: the decimal ID zero-padded on the left to 10 digits.
std::string padConnectionId(std::uint64_t id);
/// The connection ID of a data frame: its first 10 bytes as decimal digits; nullopt when the
/// frame is shorter or they are not all digits.
std::optional<std::uint64_t> frameConnectionId(std::string_view frame);

class LocalAccess {
public:
  struct Hooks {
    /// Sends on the transfer channel of the visit's punch mode: JSON text (sealed as text) or a
    /// data frame (sealed as bytes).
    std::function<bool(const std::string& json)> sendText;
    std::function<bool(const std::string& frame)> sendFrame;
    /// The port now listened on (0 after stop).
    std::function<void(std::uint16_t port)> listening;
    std::function<std::uint16_t()> randomPort;  ///< 10000-60000 by default
    std::function<bool()> closing;
    /// The transfer channel holds more than it should: local connections stop being read (UDP
    /// datagrams are dropped) until it has drained, so a fast application cannot pile up memory.
    std::function<bool()> channelBusy;
    /// The other way round: a local program reads slower than the host sends, so the transfer
    /// channel stops (true) or resumes (false) being read and TCP slows the host down.
    std::function<void(bool held)> holdChannel;
  };

  LocalAccess(JoinState& state, RoomLog& log, Hooks hooks, net::IoPool& pool);
  ~LocalAccess();

  /// 其他程序集.创建P2P内网端: the requested port first, then random ones every 10 ms until a
  /// server listens, the room is left (empty protocol, or abandoned() says so) or the program
  /// closes. Returns the port, 0 when it gave up. A protocol other than TCP or UDP can never
  /// listen: it gives up at once (unsupported is set) instead of retrying until the user leaves.
  std::uint16_t create(const std::function<bool()>& abandoned = {}, bool* unsupported = nullptr);
  /// Whether the next create() listens on every interface instead of 127.0.0.1 only: then anyone
  /// on the visitor's LAN reaches the host's room without its password.
  /// Bounds each data frame's payload from a TCP program, as the other peers expect.
  static constexpr std::size_t kClassicReadChunk = 1024;

  void setShareWithLan(bool on) { shareWithLan_ = on; }
  /// Bytes of one read from a local TCP program, so of one data frame's payload: 1024 unless the
  /// host took larger frames. Applies to connections made after the call.
  void setReadChunk(std::size_t bytes);
  /// The server that listens now does so on every interface.
  bool sharedWithLan() const { return listeningShared_.load(); }
  /// Stops the server of the room protocol (both, to be safe).
  void stop();
  /// Local connections on the server of the room protocol.
  std::size_t connectionCount() const;
  std::uint16_t port() const { return port_.load(); }

  /// 其他程序集.处理P2P客户数据事件: a frame from the host.
  void hostFrame(std::string_view frame);
  /// 其他程序集.处理P2P客户踢出事件: the host ended that connection.
  void kick(std::uint64_t id);

private:
  void entered(std::uint64_t id, bool tcp);
  void received(std::uint64_t id, std::string_view data);
  void left(std::uint64_t id, bool tcp, bool tooSlow = false);
  void holdBack(std::uint64_t id);

  JoinState& state_;
  RoomLog& log_;
  Hooks hooks_;
  net::TcpServer tcp_;
  net::UdpServer udp_;
  std::atomic<std::uint16_t> port_{0};
  std::atomic<bool> shareWithLan_{false}, listeningShared_{false};
  struct Pacer;
  std::shared_ptr<Pacer> pacer_;
  struct ChannelHold;
  std::shared_ptr<ChannelHold> channelHold_;
};

}  // namespace kx::client
