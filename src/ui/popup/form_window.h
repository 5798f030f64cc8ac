#pragma once
/// 设备码窗口 (填表窗口): one or two lines of text and "确认提交", which acts by the title.
/// It draws a FormModel and hands the typed text to its submit.
#include "client/app/form_dispatch.h"
#include "ui/common/frameless_window.h"

#include <memory>

class QLabel;

namespace kx::ui {

class EditBox;

class FormWindow : public FramelessWindow {
  Q_OBJECT
public:
  explicit FormWindow(client::FormModel& model, QWidget* parent = nullptr);

  EditBox* firstBox() const { return first_; }
  EditBox* secondBox() const { return second_; }
  FlatButton* submitButton() const { return submit_; }
  QLabel* titleLabel() const { return title_; }
  QLabel* hintLabel() const { return hint_; }
  void render();

private:
  client::FormModel& model_;
  QLabel *title_, *firstPrompt_, *secondPrompt_, *hint_;
  EditBox *first_, *second_;
  FlatButton* submit_;
  client::FormView shown_;
  // Shared with the state observer, which may outlive the window.
};

}  // namespace kx::ui
