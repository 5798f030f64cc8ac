#pragma once
// The room list of the main window: the quick-create tile, five room cards a page, the page
// label, the device selector, and the two monitors that keep them current
// (其他程序集.监控映射信息线程, 其他程序集.监控映射延迟线程).
#include "client/app/choice_popup_model.h"
#include "client/app/form_dispatch.h"
#include "client/app/state.h"
#include "client/rooms/rooms_env.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace kx::client {

inline constexpr int kRoomsPerPage = 5;
inline constexpr std::string_view kJumpRoomPageTitle = "跳转映射页数";
/// The service's status of a switched-on room it holds because the account's traffic ran out.
inline constexpr std::string_view kRoomOutOfTraffic = "流量已用尽";

struct RoomCardView {
  bool shown = false;
  std::string protocol;  ///< the tag
  int nameLeft = 67;     ///< 83 for HTTPS, 75 for HTTP, 67 otherwise
  std::string name;
  std::string address;   ///< n_ip:n_port - server name - public part
  std::string status;    ///< the room's local status
  std::string natId;
  bool selected = false; ///< frame amber RGB(250, 200, 101), else RGB(58, 60, 66)
  bool operator==(const RoomCardView&) const = default;
};

struct RoomsPageView {
  std::string quickCreateCaption{"快速创建房间 ( 0 /  )"};
  std::string pageLabel{"1 / 1"};
  bool loadingShown = true;
  /// The selected device code whose rooms are listed (the hidden label).
  std::string selectedDevice;
  /// The room page's device selector: a device name.
  std::string deviceSelectorText;
  /// The settings page's device line: name + "，" + first 8 + 16 "*" + last 8 of this device's code.
  std::string settingsDeviceText;
  std::array<RoomCardView, kRoomsPerPage> cards{};
  int roomCount = 0;  ///< rooms of the account (every device)
  bool operator==(const RoomsPageView&) const = default;
};

class RoomsPage {
public:
  RoomsPage(RoomsEnv& env, RoomStores& stores, ChoicePopupModel& popup, FormModel& form);
  ~RoomsPage();
  RoomsPage(const RoomsPage&) = delete;
  RoomsPage& operator=(const RoomsPage&) = delete;

  StateCell<RoomsPageView>& view() { return view_; }

  /// Starts both monitors; they end with the closing flag (or the destructor).
  void startMonitors();
  void stopMonitors();
  /// One pass of the room data monitor (re-parses the room-list text into the store and cards).
  void dataPass();
  /// One pass of the latency monitor (only while the home-page flag is 1).
  void latencyPass();
  /// The home-page flag: 1 while the room list is the visible section.
  void setHomePage(bool on) { homePage_ = on ? 1 : 0; }

  int currentPage() const { return page_; }
  /// Previous / next buttons; the loading label shows until the next pass.
  void prevPage();
  void nextPage();
  /// A click on the page label: the form window "跳转映射页数" at (x, y).
  void askJumpPage(int x, int y);
  /// The form's jump (其他程序集.判断页数 with a jump target).
  void jumpPage(std::int64_t target);

  /// The device selector: the choice popup of kind "选择设备" and the device list (quiet).
  void openDeviceChooser(int x, int y);
  /// A row of that popup: its code becomes the selected device, its name (without "（本机）")
  /// the selector text.
  void pickDevice(const ChoiceRow& row);
  /// Written by the device list.
  void setDeviceLabels(const std::string& selectedDevice, const std::string& selectorText,
                       const std::string& settingsText);

  /// Card frames: card (1-5) amber, the others normal; 0 resets all.
  void setSelectedCard(int card);

private:
  void showLoading();
  void dataLoop(std::stop_token st);
  void latencyLoop(std::stop_token st);
  std::string roomStatus(const RoomRecord& room) const;

  RoomsEnv& env_;
  RoomStores& stores_;
  ChoicePopupModel& popup_;
  FormModel& form_;
  StateCell<RoomsPageView> view_;
  std::atomic<int> page_{1};
  std::atomic<int> homePage_{1};
  std::jthread data_, latency_;
};

}  // namespace kx::client
