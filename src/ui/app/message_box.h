#pragma once
/// 窗口程序集_信息框窗口: the client's own message box. It counts down in its title and closes
/// by itself after 10 seconds, which counts as "确认".
#include "ui/common/frameless_window.h"
#include "ui/common/tick_source.h"

#include <functional>
#include <memory>

class QLabel;
class QPlainTextEdit;

namespace kx::ui {

class FlatButton;

class MessageBoxWindow : public FramelessWindow {
  Q_OBJECT
public:
  static constexpr int kSeconds = 10;
  enum Result { Ok = 0, Cancel = 1 };

  /// 窗口程序集_信息框窗口._信息框交互 and 计算合适窗口大小.
  MessageBoxWindow(const QString& title, const QString& text, std::unique_ptr<TickSource> ticks = nullptr,
                   QWidget* parent = nullptr);

  QString titleText() const;
  QString contentText() const;
  FlatButton* okButton() const { return ok_; }
  FlatButton* cancelButton() const { return cancel_; }
  /// -1 until answered.
  int result() const { return result_; }

signals:
  void answered(int result);

private:
  void finish(int result);
  std::unique_ptr<TickSource> ticks_;
  QLabel* title_;
  QPlainTextEdit* content_;
  FlatButton* ok_;
  FlatButton* cancel_;
  int remaining_ = kSeconds;
  int result_ = -1;
};

/// Lines of a message text as the box counts them (CR LF, LF or CR each end a line).
int messageLines(const QString& text);

}  // namespace kx::ui
