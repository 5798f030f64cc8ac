#pragma once
// The hosted-room features of one run: the stores, the room list of the main window with its
// monitors, the room editor, the room information window, the room actions and the device list,
// the black and white lists and the advanced console, with their reply handlers on the dispatcher.
#include "client/app/choice_popup_model.h"
#include "client/app/form_dispatch.h"
#include "client/link/dispatcher.h"
#include "client/rooms/access_lists.h"
#include "client/rooms/console.h"
#include "client/rooms/devices.h"
#include "client/rooms/room_actions.h"
#include "client/rooms/room_editor.h"
#include "client/rooms/room_info.h"
#include "client/rooms/rooms_page.h"
#include "client/rooms/rooms_env.h"
#include "client/rooms/stores.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace kx::client {

class HostedRooms {
public:
  /// Installs the handlers of get_nat_info, get_server_info, get_template_info, save_nat_info,
  /// remove_nat, change_nat, restart_nat, get_sn_info, remove_sn, the list messages, the console
  /// token and the online P2P list, and the popup receivers of "服务器", "选择设备", "迁移设备",
  /// "选择名单", "选择日志周期" and "选择控制台地址".
  HostedRooms(RoomsEnv env, Dispatcher& dispatcher, ChoicePopupModel& popup, FormModel& form);
  ~HostedRooms();

  RoomsEnv& env() { return env_; }
  RoomStores& stores() { return stores_; }
  RoomsPage& page() { return page_; }
  RoomEditor& editor() { return editor_; }
  RoomInfo& info() { return info_; }
  RoomActions& actions() { return actions_; }
  DeviceList& devices() { return devices_; }
  AccessLists& lists() { return lists_; }
  Console& console() { return console_; }

  /// 其他程序集.获取映射信息数据 / 获取服务器信息 (automatic).
  bool requestRooms();
  bool requestServers();

  /// Login: the room-list text "待获取", the room list, the server list and the device list.
  void loggedIn();
  /// Logout: the room-list text cleared.
  void loggedOut();

  /// How many get_nat_info / get_server_info replies were handled (a waiting caller tells a new
  /// reply from an old one).
  std::uint64_t roomReplies() const { return roomReplies_; }
  std::uint64_t serverReplies() const { return serverReplies_; }

  /// The last reply of each room type handled here (for callers that wait on a request).
  struct ReplyNote {
    std::uint64_t count = 0;
    bool ok = false;
    std::string natId, msg, text;
    std::string sn;  ///< the device code a device reply names
  };
  ReplyNote lastReply(const std::string& type) const;

private:
  RoomsEnv env_;
  RoomStores stores_;
  RoomActions actions_;
  RoomEditor editor_;
  RoomsPage page_;
  RoomInfo info_;
  DeviceList devices_;
  AccessLists lists_;
  Console console_;
  std::atomic<std::uint64_t> roomReplies_{0}, serverReplies_{0};
  void note(const Reply& r);
  mutable std::mutex notesMtx_;
  std::map<std::string, ReplyNote> notes_;
};

}  // namespace kx::client
