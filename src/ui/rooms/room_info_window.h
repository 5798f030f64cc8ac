#pragma once
/// 窗口程序集_房间信息窗口: "房间信息" (430 × 750), one room's settings as they were when it
/// opened, the copy functions and the room actions. It draws RoomInfo's view and forwards
/// clicks and focus loss to it.
#include "ui/rooms/client_rooms.h"
#include "ui/common/frameless_window.h"

#include <array>
#include <functional>

class QLabel;

namespace kx::ui {

class DayBox;
class ElidedLabel;
class SwitchButton;

class RoomInfoWindow : public FramelessWindow {
  Q_OBJECT
public:
  static constexpr int kWidth = 430, kHeight = 750;

  explicit RoomInfoWindow(client::RoomInfo& info, QWidget* parent = nullptr);

  /// Where the window's visible corner goes when it opens (the main window's docking rule).
  void setPlacement(std::function<QPoint()> placement) { placement_ = std::move(placement); }
  void render();

  // What tests click and read.
  QLabel* nameLabel() const { return name_; }
  QLabel* roomNumberLabel() const { return roomNumber_; }
  ElidedLabel* publicAddressLine() const { return publicAddress_; }
  QLabel* bandwidthTitle() const { return bandwidthTitle_; }
  /// Values by their row caption ("公网类型", "连接超时", ...; the bandwidth row is "带宽").
  QLabel* value(const QString& row) const;
  FlatButton* passwordButton() const { return password_; }
  DayBox* dayBox(int day) const { return day >= 1 && day <= 7 ? days_[day - 1] : nullptr; }
  FlatButton* copyRoomButton() const { return copyRoom_; }
  FlatButton* copyAddressButton() const { return copyAddress_; }
  FlatButton* editButton() const { return edit_; }
  FlatButton* deleteButton() const { return delete_; }
  FlatButton* restartButton() const { return restart_; }
  FlatButton* firewallButton() const { return firewallButton_; }
  FlatButton* pinButton() const { return pin_; }
  SwitchButton* runSwitch() const { return switch_; }

signals:
  /// "设置防火墙": the access list editor of the room with list kind "black" or "white".
  void accessListClicked(const QString& natId, const QString& kind);

protected:
  bool event(QEvent* e) override;

private:
  QLabel* addRow(const QString& caption, int y);

  client::RoomInfo& info_;
  std::function<QPoint()> placement_;
  QLabel *tag_, *name_, *roomNumber_;
  ElidedLabel *lanAddress_, *publicAddress_, *serverName_, *deviceName_;
  QLabel* bandwidthTitle_;
  std::vector<std::pair<QString, QLabel*>> values_;
  FlatButton *password_, *firewallButton_, *restart_, *pin_;
  FlatButton *copyRoom_, *copyAddress_, *edit_, *delete_;
  SwitchButton* switch_;
  QLabel* switchState_;
  std::array<DayBox*, 7> days_{};
  std::string shownId_;
  int shownCard_ = 0;
};

}  // namespace kx::ui
