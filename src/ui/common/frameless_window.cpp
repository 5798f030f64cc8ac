/*
 * Paints and moves a borderless window whose widget is larger than the visible card by kShadow on
 * each side. The constructor passes the size to setBodySize, which keeps bodySize_, the body_
 * child and the fixed widget size in step; painting, resizing and the close button then work from
 * bodySize_. Left presses that the children leave unhandled reach the window and start a drag,
 * which lasts until the release. keepAbove stands apart and links two native windows.
 */
#include "ui/common/frameless_window.h"

#include "ui/common/flat_button.h"
#include "ui/common/style.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWindow>

namespace kx::ui {

using namespace style;

FramelessWindow::FramelessWindow(QSize size, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint), bodySize_(size), background_(kWindowBg) {
  setAttribute(Qt::WA_TranslucentBackground);
  body_ = new QWidget(this);
  body_->setObjectName(QStringLiteral("body"));
  // body_ has to exist by now, since setBodySize sets its geometry.
  setBodySize(size);
}

void FramelessWindow::setBodySize(QSize size) {
  bodySize_ = size;
  body_->setGeometry(kShadow, kShadow, size.width(), size.height());
  // bodySize_ is set before this, because the resize event it can cause reads it. A 400 × 300 body
  // gives a 420 × 320 widget.
  setFixedSize(size.width() + 2 * kShadow, size.height() + 2 * kShadow);
  if (closeButton_) closeButton_->move(size.width() - closeButton_->width() - 8, 8);
  update();
}

void FramelessWindow::setBackground(const QColor& c) {
  background_ = c;
  update();
}

FlatButton* FramelessWindow::addCloseButton() {
  if (closeButton_) return closeButton_;
  closeButton_ = new FlatButton(QStringLiteral("×"), body_);
  closeButton_->setObjectName(QStringLiteral("closeButton"));
  closeButton_->setVariant(FlatButton::Variant::Ghost);
  closeButton_->setFont(uiFont(14));
  closeButton_->setFixedSize(32, 28);
  closeButton_->setToolTip(QStringLiteral("关闭"));
  closeButton_->move(bodySize_.width() - closeButton_->width() - 8, 8);
  connect(closeButton_, &QAbstractButton::clicked, this, [this] {
    // The signal goes out before the handler runs. closeHandler_ is read at click time, so it may
    // be set after the button was added.
    emit closeRequested();
    if (closeHandler_)
      closeHandler_();
    else
      close();
  });
  return closeButton_;
}

void FramelessWindow::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  body_->setGeometry(kShadow, kShadow, bodySize_.width(), bodySize_.height());
}

void FramelessWindow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF card(kShadow, kShadow, bodySize_.width(), bodySize_.height());
  // Soft shadow: stacked rounded outlines whose alpha fades outwards.
  for (int i = 1; i <= kShadow; ++i) {
    // Falls with the square of the distance: i = 1 gives 60 and a pen alpha of 21, i = 5 gives 21
    // and 8, i = 10 gives 0 and 1.
    const int alpha = 60 * (kShadow - i + 1) * (kShadow - i + 1) / (kShadow * kShadow);
    p.setPen(QPen(QColor(0, 0, 0, alpha / 3 + 1), 1.0));
    p.setBrush(Qt::NoBrush);
    // The top edge reaches i - 2.5 px above the card and the bottom edge i + 0.5 px below it, so
    // the shadow leans downwards.
    p.drawRoundedRect(card.adjusted(-i + 0.5, -i + 2.5, i - 0.5, i + 0.5), kWindowRadius + i, kWindowRadius + i);
  }
  // The card comes last to cover the outlines whose top edge falls inside it (i = 1 and 2).
  p.setPen(Qt::NoPen);
  p.setBrush(background_);
  p.drawRoundedRect(card, kWindowRadius, kWindowRadius);
}

void FramelessWindow::mousePressEvent(QMouseEvent* e) {
  if (draggable_ && e->button() == Qt::LeftButton) {
    dragging_ = true;
    // Grabbed at (150, 120) with the window at (100, 100), the offset is (50, 20); a cursor at
    // (170, 130) then moves the window to (120, 110).
    dragOffset_ = e->globalPosition().toPoint() - frameGeometry().topLeft();
    e->accept();
    return;
  }
  QWidget::mousePressEvent(e);
}

void FramelessWindow::mouseMoveEvent(QMouseEvent* e) {
  if (dragging_ && (e->buttons() & Qt::LeftButton)) {
    move(e->globalPosition().toPoint() - dragOffset_);
    e->accept();
    return;
  }
  QWidget::mouseMoveEvent(e);
}

void FramelessWindow::mouseReleaseEvent(QMouseEvent* e) {
  dragging_ = false;
  QWidget::mouseReleaseEvent(e);
}

void FramelessWindow::showAt(bool visible, QPoint pos, QWidget* focus) {
  if (!visible) {
    if (isVisible()) hide();
    return;
  }
  move(pos - QPoint(kShadow, kShadow));
  // A window already open is just moved; raising it again would take the focus from where the user
  // is typing.
  if (isVisible()) return;
  show();
  raise();
  activateWindow();
  if (focus) focus->setFocus();
}

void keepAbove(QWidget* window, QWidget* owner) {
  // X11 window managers learn the owner only for dialog-type windows (tools, as the popups
  // are, already are); a dialog type also keeps the window out of the task bar, as owned ones are.
  if (window->windowType() == Qt::Window) {
    // setWindowFlags hides the widget, so its visibility is noted first and restored afterwards.
    const bool shown = window->isVisible();
    window->setWindowFlags((window->windowFlags() & ~Qt::WindowType_Mask) | Qt::Dialog);
    if (shown) window->show();
  }
  // winId() forces the native window into being; without it windowHandle() may still be null and
  // no owner would be set.
  window->winId();
  owner->winId();
  if (window->windowHandle() && owner->windowHandle()) window->windowHandle()->setTransientParent(owner->windowHandle());
}

}  // namespace kx::ui
