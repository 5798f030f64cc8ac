/*
 * Paints a push button entirely by itself, from a variant, optional custom colours and the hover,
 * pressed, checked, busy and enabled states. The setters store a value and ask for a repaint;
 * paintEvent() then works out background, text colour and layout afresh. Layout has three paths:
 * right-aligned, with an icon, and text alone. A caption that does not fit is shortened, and the
 * full words go into the tooltip if that is empty.
 */
#include "ui/common/flat_button.h"

#include "ui/common/style.h"

#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>

namespace kx::ui {

using namespace style;

FlatButton::FlatButton(const QString& text, QWidget* parent) : QPushButton(text, parent), radius_(kControlRadius) {
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_Hover);
  setFont(uiFont(10));
}

void FlatButton::setVariant(Variant v) {
  variant_ = v;
  update();
}
void FlatButton::setFillColour(const QColor& c) {
  fill_ = c;
  customFill_ = true;
  update();
}
void FlatButton::setTextColour(const QColor& c) {
  text_ = c;
  customText_ = true;
  update();
}
void FlatButton::setContentAlignment(Qt::Alignment a) {
  align_ = a;
  update();
}
void FlatButton::setTrailingSpace(int px) {
  trailing_ = px;
  update();
}
void FlatButton::setRadius(int r) {
  radius_ = r;
  update();
}

void FlatButton::setBusyCaption(const QString& caption) {
  if (busy_ == caption) return;
  busy_ = caption;
  // paintEvent() fills the tooltip just when it is empty, so the old one is cleared to let the new
  // caption set its own.
  setToolTip({});
  update();
}

QSize FlatButton::sizeHint() const {
  const QFontMetrics fm(font());
  // A 40 px caption with a 16 px icon asks for 40 + 28 + 22 = 90 px. The height never goes below
  // 30.
  return {fm.horizontalAdvance(caption()) + 28 + (icon().isNull() ? 0 : iconSize().width() + 6),
          std::max(fm.height() + 12, 30)};
}

QColor FlatButton::fill() const {
  if (customFill_) return fill_;
  switch (variant_) {
    case Variant::Primary: return kAccent;
    case Variant::Ghost: return Qt::transparent;
    case Variant::Normal: break;
  }
  return kRaised;
}

void FlatButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor bg = fill();
  const bool down = isDown() || isChecked();
  // Darkening or lightening a fully transparent fill would show nothing, so solid colours stand in
  // for pressed and hover.
  if (bg.alpha() == 0) {
    if (down)
      bg = kPanelBg;
    else if (hot_ && isEnabled())
      bg = kRaised;
  } else if (down) {
    bg = bg.darker(115);
  } else if (hot_ && isEnabled() && !isBusy()) {
    bg = bg.lighter(108);
  }
  if (!isEnabled()) bg.setAlphaF(bg.alphaF() * 0.6);
  // The half-pixel inset centres the 1 px focus line on whole pixels, which keeps it sharp.
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(hasFocus() && focusPolicy() != Qt::NoFocus ? QPen(kAccent, 1) : Qt::NoPen);
  p.setBrush(bg);
  p.drawRoundedRect(r, radius_, radius_);

  QColor fg = customText_ ? text_ : (variant_ == Variant::Primary ? kWindowBg : kTextPrimary);
  // Later lines win: disabled or busy overrides even a custom text colour, and a checked ghost
  // button without a custom colour takes the accent in any state.
  if (!isEnabled() || isBusy()) fg = variant_ == Variant::Primary ? kFrame : kTextSecondary;
  if (isChecked() && variant_ == Variant::Ghost && !customText_) fg = kAccent;
  p.setPen(fg);
  p.setFont(font());
  QRect content = rect().adjusted(8, 0, -8 - trailing_, 0);
  const QString text = caption();
  if (align_ & Qt::AlignRight) {
    // Leading spaces only push the caption right; they give way first, then the icon, then the
    // end of the words.
    const QFontMetrics fm = fontMetrics();
    const QString words = text.trimmed();
    const int iconRoom = icon().isNull() ? 0 : iconSize().width() + 6;
    // With 100 px of room and a 16 px icon (22 with its gap), words of 70 px keep the icon at 92.
    // Words of 80 px would need 102, so the icon is dropped and they get the full 100.
    const bool withIcon = iconRoom > 0 && fm.horizontalAdvance(words) + iconRoom <= content.width();
    const int room = content.width() - (withIcon ? iconRoom : 0);
    const QString shown = fm.horizontalAdvance(text) <= room ? text : fm.elidedText(words, Qt::ElideRight, room);
    if (shown != text && toolTip().isEmpty()) const_cast<FlatButton*>(this)->setToolTip(words);
    const int right = content.right();
    if (withIcon) {
      // The icon sits by the words, not by the spaces that push them right.
      const int wordsWidth = fm.horizontalAdvance(shown.trimmed());
      const QSize is = iconSize();
      icon().paint(&p, QRect(right - wordsWidth - 6 - is.width(), (height() - is.height()) / 2, is.width(), is.height()),
                   Qt::AlignCenter, QIcon::Normal, isChecked() ? QIcon::On : QIcon::Off);
    }
    const int width = fm.horizontalAdvance(shown);
    p.drawText(QRect(right - width, 0, width + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, shown);
    return;
  }
  const int textWidth = fontMetrics().horizontalAdvance(text);
  if (!icon().isNull()) {
    const QSize is = iconSize();
    // The text counts at most for the space beside the icon. In 100 px, a 16 px icon and 40 px of
    // text total 62, so a centred pair starts 19 px in.
    const int total = is.width() + (text.isEmpty() ? 0 : 6 + std::min(textWidth, content.width() - is.width() - 6));
    const int x = (align_ & Qt::AlignLeft) ? content.left() + 12 : content.left() + std::max(0, (content.width() - total) / 2);
    icon().paint(&p, QRect(x, (height() - is.height()) / 2, is.width(), is.height()), Qt::AlignCenter, QIcon::Normal,
                 isChecked() ? QIcon::On : QIcon::Off);
    content.setLeft(x + is.width() + 6);
    const QString shown = fontMetrics().elidedText(text, Qt::ElideRight, content.width());
    p.drawText(content, Qt::AlignVCenter | Qt::AlignLeft, shown);
    return;
  }
  const QString shown = fontMetrics().elidedText(text, Qt::ElideRight, content.width());
  // A caption that does not fit is elided; the tooltip then carries the whole of it.
  if (shown != text && toolTip().isEmpty()) const_cast<FlatButton*>(this)->setToolTip(text);
  p.drawText(content.adjusted((align_ & Qt::AlignLeft) ? 12 : 0, 0, 0, 0), Qt::AlignVCenter | (align_ & Qt::AlignLeft ? Qt::AlignLeft : Qt::AlignHCenter), shown);
}

void FlatButton::enterEvent(QEnterEvent* e) {
  hot_ = true;
  update();
  QPushButton::enterEvent(e);
}
void FlatButton::leaveEvent(QEvent* e) {
  hot_ = false;
  update();
  QPushButton::leaveEvent(e);
}

QLabel* addDropArrow(FlatButton* opener) {
  auto* a = new QLabel(QStringLiteral("▼"), opener);
  a->setFont(uiFont(8));
  a->setStyleSheet(QStringLiteral("color: %1;").arg(css(kTextSecondary)));
  // Uses the opener's size at the time of the call, so set its geometry first; the arrow does not
  // follow later resizing. At width 110 it starts at x = 82 and leaves 8 px on the right.
  a->setGeometry(opener->width() - 28, 0, 20, opener->height());
  a->setAlignment(Qt::AlignCenter);
  // Lets clicks on the arrow reach the button underneath.
  a->setAttribute(Qt::WA_TransparentForMouseEvents);
  return a;
}

}  // namespace kx::ui
