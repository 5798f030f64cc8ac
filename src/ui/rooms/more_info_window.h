#pragma once
/// 更多信息窗口: the more-information window (1000 × 650) that hosts several pages: the local
/// process picker page of the room editor ("选择本机进程"), which draws ProcessPicker's view and
/// forwards sorting, row clicks and closing to it, the room log of a joined room, the list page
/// (black and white lists) and the console page (高级控制台).
#include "ui/common/frameless_window.h"
#include "ui/rooms/client_rooms.h"
#include "ui/rooms/room_widgets.h"

#include <QPointer>

#include <functional>

class QLabel;
class QStackedWidget;
class QTreeWidget;

namespace kx::client {
class AccessLists;
class AccountRecords;
class Console;
struct RoomLogView;
template <class T>
class StateCell;
}  // namespace kx::client

namespace kx::ui {

class AccessListPage;
class ConsolePage;
class TrafficLogPage;
class RoomLogBox;

class MoreInfoWindow : public FramelessWindow {
  Q_OBJECT
public:
  static constexpr int kWidth = 1000, kHeight = 650;
  enum Page { PickerPage = 0, RoomLogPage = 1, ListPage = 2, ConsolePage = 3, TrafficPage = 4 };

  explicit MoreInfoWindow(client::ProcessPicker& picker, QWidget* parent = nullptr);

  /// The window it opens centred on.
  void setCentreOn(QWidget* w) { centreOn_ = w; }
  void render();

  /// Follows the room log from now on (and draws it once).
  void bindRoomLog(client::StateCell<client::RoomLogView>& log);
  /// "房间日志" of the room page: shows the window on its room-log page, centred on the main window.
  void openRoomLog();
  int currentPage() const;

  /// Adds the list page over the lists; the form window for a record opens centred on this window.
  void bindAccessLists(client::AccessLists& lists, std::function<void(bool edit, QPoint topLeft)> openForm);
  /// Adds the console page; the window follows the console's visibility while it shows that page.
  void bindConsole(client::Console& console);
  /// "设置防火墙": the list page, centred on the main window (the list was fetched already).
  void openAccessLists();
  /// "高级控制台": the console page, centred on the main window (the console was opened already).
  void openConsole();
  /// Adds the traffic-log page over the account's records.
  void bindTrafficLog(client::AccountRecords& records);
  /// The traffic log: asks for this month's runs and shows the page, centred on the main window.
  void openTrafficLog();
  TrafficLogPage* trafficLogPage() const { return trafficPage_; }
  /// Adds a page of another feature (after the fixed ones); its index for openPage.
  int addPage(QWidget* page);
  /// Shows the window on that page, centred on the main window.
  void openPage(int index, QWidget* focus = nullptr);
  AccessListPage* accessListPage() const { return listPage_; }
  kx::ui::ConsolePage* consolePage() const { return consolePage_; }

  QLabel* pickerTitle() const { return title_; }
  QLabel* pickerStatus() const { return status_; }
  QTreeWidget* processList() const { return list_; }
  FlatButton* sortByNameButton() const { return byName_; }
  FlatButton* sortByPortButton() const { return byPort_; }
  RoomLogBox* roomLogBox() const { return roomLog_; }

private:
  QWidget* makePickerPage();
  QWidget* makeRoomLogPage();
  QPoint openCorner() const;
  void showPage(int page, QWidget* focus);
  void replacePage(int index, QWidget* page);

  client::ProcessPicker& picker_;
  QPointer<QWidget> centreOn_;
  QStackedWidget* pages_;
  ElidedLabel* title_ = nullptr;
  QLabel* status_ = nullptr;
  QTreeWidget* list_ = nullptr;
  FlatButton *byName_ = nullptr, *byPort_ = nullptr;
  std::vector<client::PickerRow> shownRows_;
  RoomLogBox* roomLog_ = nullptr;
  AccessListPage* listPage_ = nullptr;
  TrafficLogPage* trafficPage_ = nullptr;
  client::AccountRecords* records_ = nullptr;
  kx::ui::ConsolePage* consolePage_ = nullptr;
  client::Console* console_ = nullptr;
};

}  // namespace kx::ui
