#pragma once
// What the join page, the room page and the room-log box of the more-information window show.
// The P2P core writes these cells; windows and kavrix-cli only render them.
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace kx::client {

inline constexpr std::string_view kJoinIdle = "申请加入房间";
inline constexpr std::string_view kJoinSearching = "正在搜索房间中";
inline constexpr std::string_view kLeaveIdle = "退出房间";
inline constexpr std::string_view kLeaveBusy = "退出房间中";
inline constexpr std::string_view kRoomNumberPlaceholder = "输入对方房间号";
inline constexpr std::string_view kRoomNumberHeading = "请输入房间号";
inline constexpr std::string_view kJoinTip = "温馨提示：P2P 模式，不一定连接成功，失败只能通过访问地址连接";
inline constexpr std::string_view kModeOne = "模式一";
inline constexpr std::string_view kModeTwo = "模式二";
inline constexpr std::string_view kModeDifferenceButton = "查看区别";
inline constexpr std::string_view kModeDifferenceTitle = "不同模式的区别";
inline constexpr std::string_view kModeDifferenceText =
    "以下两种模式，随便走哪个都可以，延迟都比走中转服务器低\r\n"
    "模式一：采用 TCP 协议，延迟较低，网络速度很快，稳定性较强\r\n"
    "模式二：采用 UDP 协议，延迟很低，网络速度未知，稳定性未知";
inline constexpr std::string_view kRoomPasswordTitle = "请输入正确的房间密码";
inline constexpr std::string_view kEdgeMissing = "边缘服务器信息异常，请尝试重新加入房间";
inline constexpr std::string_view kJoinFailed =
    "加入房间失败，可能原因如下：\r\n\r\n1.你的网络环境不支持 P2P 穿透\r\n2.P2P 穿透时间过长，超过 60 秒\r\n\r\n"
    "你可以再次尝试加入房间，也可以尝试切换模式";
inline constexpr std::string_view kTokenMismatch = "P2P 校验不一致";
inline constexpr std::string_view kProtocolUnsupported = "房间协议不受支持，无法创建本地访问地址，请退出后重新加入房间";
inline constexpr std::string_view kLeftNotice = "退出房间成功";
inline constexpr std::string_view kCopiedRoomNumber = "复制房间号成功";
inline constexpr std::string_view kCopiedLocalAddress = "复制本地访问地址成功";
inline constexpr std::string_view kAddressPending = "地址正在获取中";
inline constexpr std::string_view kStatusConnecting = "连接中";
inline constexpr std::string_view kStatusSignalUp = "成功";
/// Which way the visit's data goes: straight to the host, or carried by the edge server.
inline constexpr std::string_view kPathHeading = "连接方式";
inline constexpr std::string_view kPathDirect = "直连";
inline constexpr std::string_view kPathRelay = "中转";
inline constexpr std::string_view kLocalAddressCaption = "本地访问地址";
/// The caption while the address is shared with the LAN: anyone there reaches the room.
inline constexpr std::string_view kLocalAddressSharedCaption = "本地访问地址（局域网共享）";

/// The join page (input page and room page). Every room-page figure is "-" until known.
struct JoinView {
  enum class Page { Input, Room };

  int mode = 1;                                 ///< 选择P2P模式: 1 (TCP) or 2 (UDP)
  std::string joinCaption{kJoinIdle};           ///< "申请加入房间" / "正在搜索房间中"
  Page page = Page::Input;
  std::string roomNumber = "-";                 ///< "房间号"
  std::string hostLocation = "-";               ///< "房主所在地"
  std::string edgeLine = "-";                   ///< "边缘服务器：" value: "#" + id + "，" + name
  std::string signalStatus = "-";               ///< "信号通道": "连接中", "连接中，N", "成功"
  std::string transferStatus = "-";             ///< "传输通道": "连接中", "连接中，N", "TCP"/"UDP"
  std::string path = "-";                       ///< "连接方式": "直连" / "中转"
  std::string localAddress = "-";               ///< "本地访问地址": "127.0.0.1:" + port
  bool localShared = false;                     ///< listened on every interface: LAN address shown
  std::string localConnections = "-";           ///< "本地连接数": N + " 个"
  std::string onlineTime = "-";                 ///< "在线时长": "01h 02min"
  std::string latency = "-";                    ///< "网络延迟": N + " ms"
  std::string upSpeed = "-";                    ///< "↑ " + traffic + "/s"
  std::string downSpeed = "-";                  ///< "↓ " + traffic + "/s"
  std::string traffic = "-";                    ///< "流量"
  std::string leaveCaption{kLeaveIdle};         ///< "退出房间" / "退出房间中"

  bool operator==(const JoinView&) const = default;
};

/// The room-log box of the more-information window. The box keeps the last kMaxLines lines
/// (the daily file keeps everything); a visit of days would otherwise grow it without bound.
struct RoomLogView {
  static constexpr std::size_t kMaxLines = 2000;
  std::deque<std::string> lines;  ///< each without its "\r\n"
  std::size_t appended = 0;       ///< lines appended since start (a box can append only the new ones)

  /// The box text: every line followed by "\r\n".
  std::string text() const {
    std::string t;
    for (const auto& l : lines) t += l + "\r\n";
    return t;
  }
  bool operator==(const RoomLogView&) const = default;
};

}  // namespace kx::client
