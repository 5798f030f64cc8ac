/*
 * Turns requests from any thread into windows on the thread this object lives in. The three UiPort
 * methods queue a call and return at once, so callers never wait for an answer. Boxes go through
 * ask(), which reports the choice to a callback, while notices reuse the one bar, which must
 * outlive this object.
 */
#include "ui/app/qt_ui_port.h"

#include "ui/app/message_box.h"
#include "ui/app/notification_bar.h"
#include "ui/common/style.h"

#include <QMessageBox>
#include <QPushButton>
#include <QWidget>

namespace kx::ui {

QtUiPort::QtUiPort(NotificationBar& bar, TickFactory ticks) : bar_(bar), ticks_(std::move(ticks)) {}

// The texts are copied into the queued call, since the caller's strings may be gone when it runs.
void QtUiPort::messageBox(const std::string& text, const std::string& title, bool kill) {
  // Worker threads only queue; the box opens on the UI thread.
  QMetaObject::invokeMethod(
      this,
      [this, t = QString::fromStdString(text), ti = QString::fromStdString(title), kill] {
        if (main_ && main_->isVisible()) {
          main_->raise();
          main_->activateWindow();
        }
        // The answer is ignored: with kill set, "取消" runs the handler just as "确认" does.
        ask(t, ti.isEmpty() ? QStringLiteral("提示") : ti, [this, kill](bool) {
          if (kill && onKill_) onKill_();
        });
      },
      Qt::QueuedConnection);
}

void QtUiPort::notice(const std::string& text, client::NoticeColour colour, int seconds) {
  QMetaObject::invokeMethod(
      this,
      [this, t = QString::fromStdString(text), c = static_cast<int>(colour), seconds] {
        // Notices while the main window is hidden in the tray are dropped.
        if (!main_ || !main_->isVisible()) return;
        // Skips the shadow margin, so the bar starts at the window's visible corner.
        const QPoint topLeft = main_->mapToGlobal(QPoint(style::kShadow, style::kShadow));
        const bool wasShown = bar_.isVisible();
        bar_.showNotice(t, c, seconds, topLeft);
        // The bar is raised last to end up above the main window. Later notices in a showing bar
        // leave the window order alone.
        if (!wasShown) main_->raise(), bar_.raise();
      },
      Qt::QueuedConnection);
}

void QtUiPort::showMainWindow() {
  QMetaObject::invokeMethod(
      this, [this] {
        if (onShowMain_) onShowMain_();
      },
      Qt::QueuedConnection);
}

QWidget* QtUiPort::ask(const QString& text, const QString& title, std::function<void(bool ok)> done) {
  // Read for each box, so a changed setting applies from the next one.
  if (styled_) {
    auto* box = new MessageBoxWindow(title, text, ticks_ ? ticks_() : nullptr, main_);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &MessageBoxWindow::answered, this, [done](int r) {
      if (done) done(r == MessageBoxWindow::Ok);
    });
    if (main_) box->move(main_->geometry().center() - box->rect().center());
    box->show();
    current_ = box;
    return box;
  }
  auto* box = new QMessageBox(QMessageBox::NoIcon, title, text, QMessageBox::NoButton, main_);
  box->setAttribute(Qt::WA_DeleteOnClose);
  QPushButton* ok = box->addButton(QStringLiteral("确认"), QMessageBox::AcceptRole);
  box->addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
  box->setDefaultButton(ok);
  // Custom buttons give no useful result code, so the clicked button is compared. Closing with Esc
  // therefore reports false.
  connect(box, &QMessageBox::finished, this, [box, ok, done](int) {
    if (done) done(box->clickedButton() == ok);
  });
  // Modality has to be set before show() to take effect; show() returns immediately, unlike
  // exec().
  box->setWindowModality(Qt::ApplicationModal);
  box->show();
  current_ = box;
  return box;
}

}  // namespace kx::ui
