#pragma once
// The desktop's UiPort: message boxes and notices asked for by any thread are shown on the UI
// thread, in the client's own box or the standard one as the "美化信息提示框" setting says.
#include "client/app/ui_port.h"
#include "ui/common/tick_source.h"

#include <QObject>
#include <QPointer>

#include <atomic>
#include <functional>
#include <memory>

class QWidget;

namespace kx::ui {

class NotificationBar;

class QtUiPort : public QObject, public client::UiPort {
  Q_OBJECT
public:
  using TickFactory = std::function<std::unique_ptr<TickSource>()>;

  /// ticks feeds the countdown of each own message box (default: a Qt timer).
  explicit QtUiPort(NotificationBar& bar, TickFactory ticks = {});

  /// The window boxes belong to and the notices sit on; until it exists, notices are dropped.
  void setMainWindow(QWidget* main) { main_ = main; }
  /// 其他程序集.美化信息提示框设置: own box (true) or the standard one.
  void setStyledBoxes(bool on) { styled_ = on; }
  bool styledBoxes() const { return styled_; }
  /// Runs after a box with the kill marker was dismissed (closes the client).
  void setKillHandler(std::function<void()> h) { onKill_ = std::move(h); }
  void setShowMainHandler(std::function<void()> h) { onShowMain_ = std::move(h); }

  // UiPort, callable from any thread.
  void messageBox(const std::string& text, const std::string& title, bool kill) override;
  void notice(const std::string& text, client::NoticeColour colour, int seconds) override;
  void showMainWindow() override;

  /// On the UI thread: shows a box with "确认"/"取消"; done(true) for "确认" and for the own box's
  /// time-out. Returns the box window (own or standard) while it shows.
  QWidget* ask(const QString& text, const QString& title, std::function<void(bool ok)> done);
  /// The box shown last, while it is open.
  QWidget* currentBox() const { return current_; }

private:
  NotificationBar& bar_;
  TickFactory ticks_;
  QPointer<QWidget> main_;
  QPointer<QWidget> current_;
  std::atomic<bool> styled_{true};
  std::function<void()> onKill_, onShowMain_;
};

}  // namespace kx::ui
