#pragma once
// 窗口程序集_房间信息窗口: one room's settings as they were when the window opened, the copy
// functions and the room actions.
#include "client/app/state.h"
#include "client/link/dispatcher.h"
#include "client/rooms/room_actions.h"
#include "client/rooms/rooms_env.h"

#include <array>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kx::client {

inline constexpr std::string_view kRoomInfoTitle = "房间信息";
inline constexpr std::string_view kEditRoomCaption = "编辑房间";
inline constexpr std::string_view kDeleteIdle = "删除房间", kDeleteBusy = "删除中";
inline constexpr std::string_view kConfirmDelete = "确认删除房间吗？";

struct RoomInfoView {
  bool visible = false;
  std::string natId;
  int card = 0;  ///< the card drawn amber, 1-5
  bool pinned = false;

  // Heading lines.
  std::string roomNumber, name, protocol, lanAddress, publicAddress, serverName, deviceName;

  // The labels.
  std::string bandwidthTitle, bandwidthValue;
  std::string publicType, publicMode, privacy;
  std::string passwordButton;  ///< "复制" / "没有"
  std::string webAccess;       ///< "需要密码" / "无需密码"
  std::string timeout;         ///< N + " 秒"
  std::string firewall;        ///< "黑名单" / "白名单"
  std::string encryption, proxy;
  std::array<bool, 7> days{};  ///< lit (amber) days, Monday first
  std::string accessTime;      ///< "全天可访问" when nothing is limited

  bool switchOn = false;
  bool switchEnabled = true;
  bool restartShown = false;
  std::string editCaption{kEditRoomCaption};
  std::string deleteCaption{kDeleteIdle};

  /// List kind for "设置防火墙": "black" while the firewall label reads "黑名单", else "white".
  std::string accessListKind() const { return firewall == "黑名单" ? "black" : "white"; }
  bool operator==(const RoomInfoView&) const = default;
};

class RoomInfo {
public:
  /// Puts text on the clipboard.
  using Clipboard = std::function<void(const std::string& text)>;
  /// Asks an OK / Cancel question; the answer may come later, on any thread.
  using Confirm = std::function<void(const std::string& text, std::function<void(bool ok)> answer)>;

  RoomInfo(RoomsEnv& env, RoomStores& stores, RoomActions& actions);

  StateCell<RoomInfoView>& view() { return view_; }
  void setClipboard(Clipboard c);
  void setConfirm(Confirm c);
  /// The room cards' frames: called with the amber card (0 = every card normal).
  void setOnCardFrames(std::function<void(int card)> f);
  /// "编辑房间": opens the editor for a room id.
  void setOnEdit(std::function<void(const std::string& natId)> f);

  /// 其他程序集.打开房间信息窗口: card 1-5 and the room id.
  void open(int card, const std::string& natId);
  /// The window lost the focus: hides unless pinned or shown 50 ms ago or less.
  bool focusLost();
  void togglePin();
  void hide();

  /// The copy functions: the text put on the clipboard (empty when nothing was copied).
  std::string copyRoomNumber();
  std::string copyPassword();
  std::string copyAccessAddress();

  /// The switch (only while enabled) and "重启".
  ActionResult toggleSwitch();
  ActionResult restart();
  /// "删除房间": asks, then sends remove_nat.
  void askDelete();
  /// "编辑房间".
  void edit();

  // The window's part of the replies.
  void onChangeNat(const Reply& r);
  void onRemoveNat(const Reply& r);

private:
  /// The "公网地址" line: the web address of an HTTP or HTTPS room, every member's address of a
  /// cluster room, else the public address.
  std::string shownPublicAddress(const RoomRecord& r, const std::optional<ServerRecord>& server) const;

  RoomsEnv& env_;
  RoomStores& stores_;
  RoomActions& actions_;
  StateCell<RoomInfoView> view_;
  std::chrono::steady_clock::time_point shownAt_{};
  std::mutex hooksMtx_;
  Clipboard clipboard_;
  Confirm confirm_;
  std::function<void(int)> cardFrames_;
  std::function<void(const std::string&)> onEdit_;
};

/// 允许访问时间 and 连接超时 of an access time: the time-out marker's N (nullopt without one)
/// and the rest.
struct AccessTimeParts {
  std::string timeout;  ///< empty without a marker
  std::string ranges;
};
AccessTimeParts splitAccessTime(std::string_view accessTime);

}  // namespace kx::client
