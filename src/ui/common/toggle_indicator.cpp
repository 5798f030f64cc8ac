/*
 * Draws a checkable button as a ring with a caption beside it. QAbstractButton does the toggling
 * and the keyboard handling; paintEvent reads the checked, enabled and focus states and hot_,
 * which the enter and leave events keep up to date.
 */
#include "ui/common/toggle_indicator.h"

#include "ui/common/style.h"

#include <QPainter>

namespace kx::ui {

using namespace style;

namespace {
constexpr int kDiameter = 16;
}

ToggleIndicator::ToggleIndicator(const QString& text, QWidget* parent) : QAbstractButton(parent) {
  setText(text);
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setFont(uiFont(10));
}

QSize ToggleIndicator::sizeHint() const {
  const QFontMetrics fm(font());
  // Ring, 8 px gap, caption and 4 px to spare: a 40 px caption asks for a width of 68. The gap has
  // to match textRect in paintEvent, or the caption is elided at its own preferred size.
  return {kDiameter + 8 + fm.horizontalAdvance(text()) + 4, std::max(fm.height() + 6, kDiameter + 6)};
}

void ToggleIndicator::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF ring(1.5, (height() - kDiameter) / 2.0 + 0.5, kDiameter - 1, kDiameter - 1);
  QColor frame = isChecked() ? kAccent : (hot_ ? kTextSecondary : kFrame);
  // Disabled overrides both the checked and the hover colour of the ring; the dot keeps the
  // accent.
  if (!isEnabled()) frame = kFrame;
  p.setPen(QPen(frame, 1.5));
  p.setBrush(kPanelBg);
  p.drawEllipse(ring);
  if (isChecked()) {
    p.setPen(Qt::NoPen);
    p.setBrush(kAccent);
    // 4 px in from each side of the 15 px ring leaves a 7 px dot.
    p.drawEllipse(ring.adjusted(4, 4, -4, -4));
  }
  const QRect textRect(kDiameter + 8, 0, width() - kDiameter - 8, height());
  p.setPen(isChecked() ? kTextPrimary : kTextSecondary);
  p.setFont(font());
  p.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
             fontMetrics().elidedText(text(), Qt::ElideRight, textRect.width()));
  if (hasFocus()) {
    p.setPen(QPen(kAccent, 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kControlRadius, kControlRadius);
  }
}

void ToggleIndicator::enterEvent(QEnterEvent* e) {
  hot_ = true;
  update();
  QAbstractButton::enterEvent(e);
}
void ToggleIndicator::leaveEvent(QEvent* e) {
  hot_ = false;
  update();
  QAbstractButton::leaveEvent(e);
}

}  // namespace kx::ui
