#pragma once
/// The main window's "加入房间" page: the input page (room number, 模式一 / 模式二, "查看区别",
/// "申请加入房间" and the tip) and the room page of a joined room (room number, host location,
/// edge server, both channels, the local access address and the live figures, "退出房间" and
/// "房间日志"). It draws a JoinView and forwards every click; the rules live in JoinFlow.
#include "client/p2p/join_view.h"

#include <QWidget>

class QLabel;
class QStackedWidget;

namespace kx::ui {

class EditBox;
class ElidedLabel;
class FlatButton;
class ToggleIndicator;

class JoinPage : public QWidget {
  Q_OBJECT
public:
  explicit JoinPage(QWidget* parent = nullptr);

  /// Writes only what differs from what shows.
  void render(const client::JoinView& v);

  // Controls, for wiring and for tests.
  EditBox* roomNumberBox() const { return roomNumber_; }
  FlatButton* joinButton() const { return join_; }
  /// The mode buttons (1, 2) and their circular selector pictures.
  FlatButton* modeButton(int mode) const { return mode == 1 || mode == 2 ? modeButtons_[mode - 1] : nullptr; }
  ToggleIndicator* modePicture(int mode) const { return mode == 1 || mode == 2 ? modePictures_[mode - 1] : nullptr; }
  FlatButton* differenceButton() const { return difference_; }
  QStackedWidget* pages() const { return pages_; }
  ElidedLabel* roomNumberValue() const { return roomNumberValue_; }
  ElidedLabel* hostLocationValue() const { return hostLocation_; }
  ElidedLabel* edgeValue() const { return edge_; }
  ElidedLabel* signalValue() const { return signal_; }
  ElidedLabel* transferValue() const { return transfer_; }
  ElidedLabel* localAddressValue() const { return localAddress_; }
  QLabel* localAddressCaption() const { return localAddressCaption_; }
  QLabel* connectionsValue() const { return connections_; }
  QLabel* onlineTimeValue() const { return onlineTime_; }
  QLabel* latencyValue() const { return latency_; }
  QLabel* upSpeedValue() const { return upSpeed_; }
  QLabel* downSpeedValue() const { return downSpeed_; }
  QLabel* trafficValue() const { return traffic_; }
  FlatButton* copyRoomNumberButton() const { return copyRoomNumber_; }
  FlatButton* copyLocalAddressButton() const { return copyAddress_; }
  FlatButton* leaveButton() const { return leave_; }
  FlatButton* roomLogButton() const { return roomLog_; }

signals:
  /// The join button with what the room number field reads.
  void joinClicked(const QString& roomNumberText);
  void modeClicked(int mode);
  void differenceClicked();
  void leaveClicked();
  void copyRoomNumberClicked();
  void copyLocalAddressClicked();
  void roomLogClicked();

private:
  QWidget* buildInputPage();
  QWidget* buildRoomPage();
  void showMode(int mode);

  QStackedWidget* pages_ = nullptr;
  EditBox* roomNumber_ = nullptr;
  FlatButton* join_ = nullptr;
  FlatButton* modeButtons_[2] = {};
  ToggleIndicator* modePictures_[2] = {};
  FlatButton* difference_ = nullptr;
  ElidedLabel *roomNumberValue_ = nullptr, *hostLocation_ = nullptr, *edge_ = nullptr;
  ElidedLabel *signal_ = nullptr, *transfer_ = nullptr, *path_ = nullptr, *localAddress_ = nullptr;
  QLabel* localAddressCaption_ = nullptr;
  QLabel *connections_ = nullptr, *onlineTime_ = nullptr, *latency_ = nullptr;
  QLabel *upSpeed_ = nullptr, *downSpeed_ = nullptr, *traffic_ = nullptr;
  FlatButton *copyRoomNumber_ = nullptr, *copyAddress_ = nullptr;
  FlatButton *leave_ = nullptr, *roomLog_ = nullptr;
  int shownMode_ = 1;
};

}  // namespace kx::ui
