/*
 * Puts an icon in the system tray and opens a small menu window from it. Tray turns a primary
 * activation into a signal and a context activation into TrayMenu::popupAt(). The menu hides
 * itself after a button click, on losing activation, or when a timer finds the pointer away from
 * its buttons; that timer runs from the Show event to the Hide event.
 */
#include "ui/app/tray.h"

#include "ui/common/flat_button.h"
#include "ui/common/icons.h"
#include "ui/common/style.h"

#include <QCursor>
#include <QEvent>

namespace kx::ui {

using namespace style;

TrayMenu::TrayMenu(QWidget* parent) : FramelessWindow(QSize(150, 120), parent) {
  setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  setAttribute(Qt::WA_TranslucentBackground);
  setBackground(kPanelBg);
  setDraggable(false);
  const char* captions[3] = {"打开设置      ", "切换账号      ", "退出应用      "};
  for (int i = 0; i < 3; ++i) {
    auto* b = new FlatButton(QString::fromUtf8(captions[i]), body());
    b->setVariant(FlatButton::Variant::Ghost);
    b->setGeometry(8, 8 + i * 36, 134, 32);
    connect(b, &QAbstractButton::clicked, this, [this, i] {
      // Hides first, so the menu is already gone when a receiver opens a window or quits.
      hide();
      if (i == 0) emit openSettings();
      if (i == 1) emit switchAccount();
      if (i == 2) emit quit();
    });
    buttons_[i] = b;
  }
  // The menu has no focus chain to lose when the pointer simply wanders off; check by hand.
  pointerCheck_ = new QTimer(this);
  pointerCheck_->setInterval(100);
  connect(pointerCheck_, &QTimer::timeout, this, [this] {
    const QPoint at = QCursor::pos();
    // Compared in screen coordinates. The buttons are 32 px high at a 36 px pitch, so the 4 px
    // gaps between them count as outside.
    for (auto* b : buttons_)
      if (QRect(b->mapToGlobal(QPoint(0, 0)), b->size()).contains(at)) return;
    hide();
  });
}

void TrayMenu::popupAt(QPoint pointer) {
  // The kShadow terms make the offsets count from the visible panel instead of the window edge,
  // which lies further out by the shadow.
  move(pointer.x() - 10 - kShadow, pointer.y() + 10 - height() + kShadow);
  show();
  raise();
  activateWindow();
}

bool TrayMenu::event(QEvent* e) {
  if (e->type() == QEvent::WindowDeactivate) hide();
  if (e->type() == QEvent::Show) pointerCheck_->start();
  if (e->type() == QEvent::Hide) pointerCheck_->stop();
  return FramelessWindow::event(e);
}

Tray::Tray(const QString& version, QObject* parent) : QObject(parent) {
  icon_.setToolTip(QStringLiteral("Kavrix 端口映射 ") + version);
  // The icon must have an image before show() is called below.
  setConnected(false);
  connect(&icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
    // A double click can arrive as Trigger followed by DoubleClick, so receivers may get the
    // signal twice in a row.
    if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::DoubleClick) emit activatedPrimary();
    if (r == QSystemTrayIcon::Context) menu_.popupAt(QCursor::pos());
  });
  icon_.show();
}

void Tray::setConnected(bool connected) {
  connected_ = connected;
  icon_.setIcon(QIcon(icons::pixmap(connected ? icons::Icon::TrayOn : icons::Icon::TrayOff, 32,
                                    connected ? kAccent : kTextSecondary)));
}

}  // namespace kx::ui
