#pragma once
// 其他程序集.获取我的设备 / 其他程序集.解析我的设备: the device list, the device store it fills
// and the main window's device labels; the rows of the device kinds of the choice popup.
#include "client/app/choice_popup_model.h"
#include "client/link/dispatcher.h"
#include "client/rooms/rooms_env.h"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kx::client {

/// One row of the devices page.
struct DevicePageRow {
  std::string sn, name, created, lastLogin, rooms, status;
  bool operator==(const DevicePageRow&) const = default;
};

/// The devices page rows of a get_sn_info text: "（本机）" marks this device, "房间 " + R + " 个"
/// counts every occurrence of the code in the room-list text, "在线" within a minute of
/// status_time (local), else "-".
std::vector<DevicePageRow> devicePageRows(std::string_view text, std::string_view ownCode,
                                          std::string_view roomListText, std::chrono::system_clock::time_point now);

/// The settings page's device line: name + "，" + first 8 + 16 "*" + last 8 characters of code.
std::string maskedDeviceLine(const std::string& name, const std::string& code);

class DeviceList {
public:
  /// labels receives (selected device code, selector text, settings text) after every list.
  using Labels = std::function<void(const std::string& code, const std::string& selector, const std::string& settings)>;

  DeviceList(RoomsEnv& env, RoomStores& stores, ChoicePopupModel& popup);
  void setLabels(Labels labels);

  /// 其他程序集.获取我的设备 (automatic get_sn_info). The devices page's preparation (quiet =
  /// false) belongs to that page.
  bool request(bool quiet = true);
  /// 其他程序集.解析我的设备: popup rows when the popup shows a device kind; otherwise the store
  /// and the main window's labels.
  void onReply(const Reply& r);
  /// remove_sn: the code leaves the store.
  void onRemoved(const Reply& r);

private:
  RoomsEnv& env_;
  RoomStores& stores_;
  ChoicePopupModel& popup_;
  std::mutex mtx_;
  Labels labels_;
};

}  // namespace kx::client
