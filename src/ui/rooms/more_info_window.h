#pragma once
/// 更多信息窗口: the more-information window (1000 × 650) that hosts several pages; here the
/// local process picker page of the room editor ("选择本机进程"). It draws ProcessPicker's view
/// and forwards sorting, row clicks and closing to it.
#include "ui/common/frameless_window.h"
#include "ui/rooms/client_rooms.h"
#include "ui/rooms/room_widgets.h"

#include <QPointer>

class QLabel;
class QStackedWidget;
class QTreeWidget;

namespace kx::ui {

class MoreInfoWindow : public FramelessWindow {
  Q_OBJECT
public:
  static constexpr int kWidth = 1000, kHeight = 650;

  explicit MoreInfoWindow(client::ProcessPicker& picker, QWidget* parent = nullptr);

  /// The window it opens centred on.
  void setCentreOn(QWidget* w) { centreOn_ = w; }
  void render();

  QLabel* pickerTitle() const { return title_; }
  QLabel* pickerStatus() const { return status_; }
  QTreeWidget* processList() const { return list_; }
  FlatButton* sortByNameButton() const { return byName_; }
  FlatButton* sortByPortButton() const { return byPort_; }

private:
  QWidget* makePickerPage();

  client::ProcessPicker& picker_;
  QPointer<QWidget> centreOn_;
  QStackedWidget* pages_;
  ElidedLabel* title_ = nullptr;
  QLabel* status_ = nullptr;
  QTreeWidget* list_ = nullptr;
  FlatButton *byName_ = nullptr, *byPort_ = nullptr;
  std::vector<client::PickerRow> shownRows_;
};

}  // namespace kx::ui
