#pragma once
// 其他程序集.获取我的设备 / 其他程序集.解析我的设备: the device list, the device store it fills
// and the main window's device labels; the rows of the device kinds of the choice popup.
#include "client/app/choice_popup_model.h"
#include "client/app/form_dispatch.h"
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

inline constexpr std::string_view kDevicesHeading = "我的设备管理";
inline constexpr std::string_view kDeviceFormPrompt = "请填写设备名称，注意不要和已有设备名称重复";

/// The devices page of the personal information window (tab 2).
struct DevicesPageView {
  std::string heading{kDevicesHeading};
  std::string status;  ///< "获取中", "获取失败，请重新获取" or "请先创建设备码"
  bool statusShown = false;
  std::vector<DevicePageRow> rows;
  int selected = -1;  ///< row index; -1: none, and the row buttons are drawn light grey
  bool operator==(const DevicesPageView&) const = default;
};

class DeviceList {
public:
  /// labels receives (selected device code, selector text, settings text) after every list.
  using Labels = std::function<void(const std::string& code, const std::string& selector, const std::string& settings)>;

  using Confirm = std::function<void(const std::string& text, std::function<void(bool ok)> answer)>;

  DeviceList(RoomsEnv& env, RoomStores& stores, ChoicePopupModel& popup, FormModel& form);
  void setLabels(Labels labels);
  /// Whether the personal information window shows the devices page (the list's second reader).
  void setPageShown(std::function<bool()> shown);
  /// The OK/Cancel question before a removal or a forced logout.
  void setConfirm(Confirm confirm);
  void setClipboard(std::function<void(const std::string&)> copy);

  /// 其他程序集.获取我的设备 (automatic get_sn_info). Not quiet: the devices page first shows
  /// "获取中" over an empty list.
  bool request(bool quiet = true);
  /// 其他程序集.解析我的设备: popup rows when the popup shows a device kind; else the devices page
  /// when it shows; then the store and the main window's labels.
  void onReply(const Reply& r);
  /// remove_sn: the code leaves the store.
  void onRemoved(const Reply& r);

  StateCell<DevicesPageView>& page() { return page_; }
  /// A row clicked (-1: outside the rows, or the list lost focus).
  void select(int row);
  /// "创建设备码" / "编辑": the form window with its corner at left, top.
  void createDevice(int left, int top);
  void editDevice(int left, int top);
  /// "删除": its rooms go to this device; this device itself is refused.
  void removeDevice();
  /// "强制下线"; this device is refused.
  void kickDevice();
  /// "复制设备码".
  void copyCode();

private:
  std::string selectedCode() const;

  RoomsEnv& env_;
  RoomStores& stores_;
  ChoicePopupModel& popup_;
  FormModel& form_;
  std::mutex mtx_;
  Labels labels_;
  std::function<bool()> pageShown_;
  Confirm confirm_;
  std::function<void(const std::string&)> clipboard_;
  StateCell<DevicesPageView> page_;
};

}  // namespace kx::client
