#pragma once
// Visiting a room by P2P: the join controls of the main window, the apply_p2p_connect reply, the
// close_p2p push, the link supervisor of a visit and leaving the room. It owns the TCP and UDP
// punch endpoints, the local access servers and the room log.
#include "client/app/context.h"
#include "client/app/form_dispatch.h"
#include "client/app/state.h"
#include "client/link/dispatcher.h"
#include "client/p2p/join_view.h"
#include "core/json/json.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kx::net {
class IoPool;
}

namespace kx::client {

class JoinState;
class RoomLog;
class LocalAccess;
class TcpPunch;
class UdpPunch;
class LinkSupervisor;
class RelayPath;

/// What the P2P core needs from the rest of the client.
struct JoinEnv {
  ClientContext* ctx = nullptr;
  /// 其他程序集.添加身份认证发送 (false when not sent).
  std::function<bool(const std::string& request, bool autoFlag)> send;
  /// The terminal connection's remote host, as the connection reports it.
  std::function<std::string()> terminalHost;
  /// The edge server's address and name from the server list; the name follows the list's words
  /// for removed or unknown servers.
  std::function<std::string(const std::string& serverId)> serverAddress;
  std::function<std::string(const std::string& serverId)> serverName;
  /// The form window (password prompt); may be null (no prompt).
  FormModel* form = nullptr;
  /// The main window's top-left corner on screen (the prompt is centred on it); default (0, 0).
  std::function<std::pair<int, int>()> mainWindowOrigin;

  /// Injectable clocks: the uptime tick in ms (60 s limit, echoes) and the wall clock (online time).
  std::function<std::int64_t()> tickMs;
  std::function<std::chrono::system_clock::time_point()> now;
  /// The random local port of a retry (10000-60000 by default).
  std::function<std::uint16_t()> randomPort;
  /// Edge servers' rendezvous port.
  std::uint16_t edgePort = 1124;
  /// Wait after each supervisor pass; tests that drive passes themselves set runSupervisor false.
  std::chrono::milliseconds passWait{10};
  bool runSupervisor = true;
  /// Network objects' I/O pool; null = the shared one.
  net::IoPool* pool = nullptr;
  /// Pacing of local applications: the transfer channel counts as full above these (as the host's
  /// side paces its LAN reads).
  std::size_t maxTransferBacklog = 1u << 20;   ///< mode one: bytes
  std::size_t maxTransferSegments = 256;       ///< mode two: segments
  /// Whether our p2p_connect offers the faster transfer channel (larger frames, and in mode two
  /// wider reliable-UDP windows); off, the visitor speaks exactly as the classic client.
  bool announceSpeed = true;
  /// Where the room allows it, the edge carries the visit when the direct channels are not up
  /// this long after the join reply; the direct attempt goes on, and new connections take it
  /// once it is up.
  std::chrono::milliseconds relayAfter{3000};
  /// Tests: holds each direct attempt back this long after the host's address is known.
  std::chrono::milliseconds directDelay{0};
};

/// The join page's logic. Every method is thread-safe; UI clicks return at once.
class JoinFlow {
public:
  /// Creates the network objects (stopped), starts the room-log writer and installs the handlers
  /// of apply_p2p_connect and close_p2p.
  JoinFlow(JoinEnv env, Dispatcher& dispatcher);
  ~JoinFlow();  ///< close()
  JoinFlow(const JoinFlow&) = delete;
  JoinFlow& operator=(const JoinFlow&) = delete;

  StateCell<JoinView>& view() { return view_; }
  StateCell<RoomLogView>& roomLog();

  /// The clipboard the copy buttons write to (the desktop's; kavrix-cli and tests record).
  void setClipboard(std::function<void(const std::string&)> clipboard);

  /// Where the main window is on screen (the password prompt is centred on it).
  void setMainWindowOrigin(std::function<std::pair<int, int>()> origin);

  /// Whether the local access address of the next join is shared with the LAN (the local setting
  /// 局域网共享本地访问地址; its initial value comes from the settings read at start-up).
  void setShareLocalAccess(bool on);

  /// 选择P2P模式(1 or 2); any other value is ignored.
  void setMode(int mode);
  /// 窗口程序集_启动窗口._超级按钮8_被单击 with the room number field's text: only while the caption is
  /// "申请加入房间"; true when the request went out (caption "正在搜索房间中").
  bool join(const std::string& roomNumberText);
  /// The password prompt's submit (title "请输入正确的房间密码"): stores it and joins again.
  void retryWithPassword(const std::string& password);
  /// 窗口程序集_启动窗口._超级按钮11_被单击: only while the caption is "退出房间"; the leave
  /// routine runs on a thread of its own. True when a leave started.
  bool leave();
  /// The "复制" buttons of the room page.
  void copyRoomNumber();
  void copyLocalAddress();
  /// The "查看区别" button: the box titled "不同模式的区别".
  void showModeDifference();

  /// apply_p2p_connect replies handled so far (a waiting caller tells a new reply from an old one).
  std::uint64_t joinReplies() const;
  /// Leaves started by anything but leave() since start (close_p2p, refusal, timeout, a channel down).
  std::uint64_t forcedLeaves() const;
  /// The local access server's port, 0 while none listens.
  std::uint16_t localPort() const;
  /// Leave routines run to their end (a waiting caller tells when a leave is complete).
  std::uint64_t leavesDone() const;

  /// 其他程序集.删除P2P内网端, on the calling thread.
  void leaveNow();
  /// One pass of the link supervisor (tests drive passes when runSupervisor is false): false once
  /// the supervisor of the current visit has ended.
  bool supervisorPass();

  /// The closing flag was set: leaves a joined room, ends the supervisor and the log writer.
  void close();

  // Parts for the endpoints and tests.
  JoinState& state();
  RoomLog& log();
  LocalAccess& localAccess();
  TcpPunch& tcp();
  UdpPunch& udp();
  RelayPath& relay();

private:
  friend class TcpPunch;
  friend class UdpPunch;
  friend class LocalAccess;
  friend class LinkSupervisor;
  friend class RelayPath;

  /// A message opened with the visit key: a JSON object, or else the opened bytes (a data frame).
  struct Opened {
    std::optional<json::Json> object;
    std::string bytes;
  };

  void onJoinReply(const Reply& r);
  void onClosePush(const Reply& r);
  /// The leave routine of a visit (0: whatever is joined) on a thread of its own; an event of a
  /// visit already left does nothing.
  void leaveAsync(bool forced, std::int64_t visit = 0);
  void leaveVisit(bool forced, std::int64_t visit);
  void openPasswordPrompt(const std::string& roomNumber);
  void startSupervisor();
  void stopSupervisor();
  /// Runs fn on a thread of its own; close() waits for every one.
  void spawn(std::function<void()> fn);

  // For the endpoints.
  std::string seal(std::string_view payload, bool isText);
  std::string visitKey() const;
  Opened openMessage(std::string_view body) const;
  const std::string& heartbeatBody() const { return heartbeat_; }
  /// lanIp/lanPort: the channel's own address on its LAN, announced for a host behind the same router.
  std::string authBody(const std::string& protocol, const std::string& mode, const std::string& lanIp = {},
                       std::uint16_t lanPort = 0) const;
  /// Our p2p_connect on a direct channel.
  std::string helloBody(const std::string& protocol) const;
  bool announcesSpeed() const { return env_.announceSpeed; }
  std::int64_t tick() const { return env_.tickMs(); }
  /// The edge refused the visit (p2p_auth with msg).
  void refused(const std::string& msg, std::int64_t visit);
  /// The host's p2p_connect: token check, and on the transfer channel the local access server.
  /// fast: the host's answer took the faster transfer channel we offered.
  void hostConnect(const std::string& token, bool transfer, const std::string& port, bool fast, std::int64_t visit);
  /// Sending on the transfer channel of the punch mode (Part of the relay).
  bool sendTransfer(std::string_view payload, bool isText);
  bool transferBusy() const;
  /// A direct channel failed (or closed): the visit ends, unless the edge may carry it and it has
  /// not moved to the direct channels yet.
  void directFailed(std::int64_t visit);
  /// Waits out env.directDelay (tests), false when the visit was left meanwhile.
  bool holdDirect(std::int64_t visit);
  /// The relay path closed: a visit running on it ends; one that moved on loses the connections
  /// that still used it.
  void relayLost(std::int64_t visit);
  /// Whether the relay may be used for this visit, and opening it (once per visit).
  bool relayAllowed() const;
  void openRelay();
  /// The path the visit's new connections take: 0 none yet, 1 direct, 2 relay.
  int path() const;
  void setPath(int path);
  bool onRelay() const { return path() == 2; }

  JoinEnv env_;
  std::string heartbeat_;
  StateCell<JoinView> view_;
  std::unique_ptr<JoinState> state_;
  std::unique_ptr<RoomLog> log_;
  std::unique_ptr<LocalAccess> local_;
  std::unique_ptr<TcpPunch> tcp_;
  std::unique_ptr<UdpPunch> udp_;
  std::unique_ptr<RelayPath> relay_;
  std::unique_ptr<LinkSupervisor> supervisor_;
  struct Shared;
  std::unique_ptr<Shared> shared_;
  // The visit key of the last key number seen: derived once, not for every frame.
  mutable std::mutex keyMtx_;
  mutable std::string keyNumber_, key_;
};

}  // namespace kx::client
