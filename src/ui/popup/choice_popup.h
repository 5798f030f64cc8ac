#pragma once
/// 窗口程序集_选择窗口: the borderless list that drops down under the control that opened it.
/// It draws a ChoicePopupModel and forwards row clicks and focus loss to it.
#include "client/app/choice_popup_model.h"
#include "ui/common/frameless_window.h"

#include <memory>

class QLabel;
class QTreeWidget;

namespace kx::ui {

class ChoicePopup : public FramelessWindow {
  Q_OBJECT
public:
  explicit ChoicePopup(client::ChoicePopupModel& model, QWidget* parent = nullptr);

  QTreeWidget* list() const { return list_; }
  QLabel* status() const { return status_; }
  /// Draws the model's current state (also called after every change, on the UI thread).
  void render();

signals:
  /// A click in the list that hit no row (the server chooser then clears the editor's field).
  void emptyAreaClicked();

protected:
  bool event(QEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

private:
  client::ChoicePopupModel& model_;
  QLabel* status_;
  QTreeWidget* list_;
  std::vector<client::ChoiceRow> shownRows_;
  // Shared with the state observer, which may outlive the window.
};

}  // namespace kx::ui
