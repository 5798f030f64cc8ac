/*
 * Paints the choice, switch and weekday buttons from their checked state and keeps label tooltips
 * in step with what fits. The buttons decide nothing themselves: a click flips the checked state
 * as Qt does, and the owning window may set it again from its model. An elided label updates its
 * tooltip on resize, while setTextIfChanged does so on a text change, so text should be written
 * through that helper. Label colours go into both the style sheet and the palette, because the two
 * label kinds read different ones.
 */
#include "ui/rooms/room_widgets.h"

#include "ui/common/flat_button.h"
#include "ui/common/icons.h"
#include "ui/common/style.h"

#include <QPainter>

namespace kx::ui {

using namespace style;

ChoiceCard::ChoiceCard(const QString& caption, QWidget* parent) : QAbstractButton(parent) {
  setText(caption);
  setCheckable(true);
  setAutoExclusive(false);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setFont(uiFont(10));
  setAttribute(Qt::WA_Hover);
}

// Tells just chosen from unchosen; focus and hover are added in paintEvent and do not show in this
// result.
QColor ChoiceCard::frameColour() const { return isChecked() ? kAccent : kFrame; }

// The text area is the width less 56, so 60 extra pixels leave 4 to spare and a card at its hinted
// size is not elided.
QSize ChoiceCard::sizeHint() const { return {fontMetrics().horizontalAdvance(text()) + 60, 48}; }

void ChoiceCard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Moving the edge in by half a pixel puts a 1 pixel pen on whole pixels; otherwise antialiasing
  // would blur the frame over two.
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  // Focus and choice come before hover, so pointing at a chosen card does not dim its frame.
  p.setPen(QPen(hasFocus() || isChecked() ? kAccent : (hot_ ? kTextSecondary : kFrame), 1));
  p.setBrush(hot_ && !isChecked() ? kRaised : kPanelBg);
  p.drawRoundedRect(r, kControlRadius, kControlRadius);
  constexpr int kIcon = 18;
  const QPixmap tick = icons::pixmap(isChecked() ? icons::Icon::Ticked : icons::Icon::Unticked, kIcon,
                                     isChecked() ? kAccent : kTextSecondary);
  p.drawPixmap(14, (height() - kIcon) / 2, tick);
  // Starts at 14 + 18 + 10 = 42 and ends 14 before the right edge: a card 200 wide gives the text
  // 144 pixels, from 42 to 186.
  const QRect textRect(14 + kIcon + 10, 0, width() - kIcon - 38, height());
  p.setPen(isChecked() ? kTextPrimary : kTextSecondary);
  p.setFont(font());
  const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, textRect.width());
  // The tooltip is compared first, so repeated paints of a cut caption do not set it again.
  if (shown != text() && toolTip() != text()) const_cast<ChoiceCard*>(this)->setToolTip(text());
  p.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft, shown);
}

void ChoiceCard::enterEvent(QEnterEvent* e) {
  hot_ = true;
  update();
  QAbstractButton::enterEvent(e);
}
void ChoiceCard::leaveEvent(QEvent* e) {
  hot_ = false;
  update();
  QAbstractButton::leaveEvent(e);
}

SwitchButton::SwitchButton(QWidget* parent) : QAbstractButton(parent) {
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
}

void SwitchButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
  // Half the height makes the ends full half circles at any size.
  const qreal radius = track.height() / 2;
  QColor fill = isChecked() ? kAccent : kRaised;
  // Fades just the fill; a disabled switch still shows by its knob whether it is on.
  if (!isEnabled()) fill.setAlphaF(0.5);
  p.setPen(QPen(hasFocus() ? kAccent : kFrame, 1));
  p.setBrush(fill);
  p.drawRoundedRect(track, radius, radius);
  const qreal d = track.height() - 6;
  // The knob keeps 3 pixels from the track. At 46 x 24 the track is 44 x 22 and the knob 16, so it
  // starts at x = 4 when off and at 45 - 3 - 16 = 26 when on.
  const qreal x = isChecked() ? track.right() - 3 - d : track.left() + 3;
  p.setPen(Qt::NoPen);
  p.setBrush(isChecked() ? kWindowBg : kTextSecondary);
  p.drawEllipse(QRectF(x, track.top() + 3, d, d));
}

DayBox::DayBox(const QString& day, QWidget* parent) : QAbstractButton(parent) {
  setText(day);
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setFont(uiFont(10));
}

QColor DayBox::frameColour() const { return isChecked() ? kAccent : kFrame; }

void DayBox::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(frameColour(), 1));
  p.setBrush(kPanelBg);
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kControlRadius, kControlRadius);
  // Focus gets a dotted inner frame of its own, so a focused box is not mistaken for a lit one.
  if (hasFocus()) {
    p.setPen(QPen(kAccent, 1, Qt::DotLine));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(rect()).adjusted(3.5, 3.5, -3.5, -3.5), 2, 2);
  }
  p.setPen(isChecked() ? kAccent : kTextSecondary);
  p.setFont(font());
  p.drawText(rect(), Qt::AlignCenter, text());
}

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {}

// Draws without QLabel's own painting, so the colour has to come from the palette. Elision affects
// what is drawn and leaves text() whole.
void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setFont(font());
  p.setPen(palette().color(QPalette::WindowText));
  const QRect r = contentsRect();
  p.drawText(r, static_cast<int>(alignment()) | Qt::TextSingleLine,
             fontMetrics().elidedText(text(), Qt::ElideRight, r.width()));
}

// Whether the text fits depends on the width, so the tooltip is worked out again here.
void ElidedLabel::resizeEvent(QResizeEvent* e) {
  QLabel::resizeEvent(e);
  refreshTip();
}

void ElidedLabel::refreshTip() {
  const bool cut = fontMetrics().horizontalAdvance(text()) > contentsRect().width();
  // An empty tooltip turns it off when the text fits again.
  setToolTip(cut ? text() : QString());
}

QLabel* makeLabel(QWidget* parent, const QString& text, const QFont& font, const QColor& colour) {
  auto* l = new QLabel(text, parent);
  l->setFont(font);
  setLabelColour(l, colour);
  l->setAttribute(Qt::WA_TransparentForMouseEvents);
  return l;
}

// Unlike makeLabel, does not let the mouse through, because the label needs the pointer to show
// its tooltip.
ElidedLabel* makeElided(QWidget* parent, const QFont& font, const QColor& colour) {
  auto* l = new ElidedLabel(parent);
  l->setFont(font);
  setLabelColour(l, colour);
  l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  return l;
}

void setLabelColour(QLabel* label, const QColor& colour) {
  const QString sheet = QStringLiteral("color: %1; background: transparent;").arg(css(colour));
  // Compared first because setting a style sheet makes Qt restyle the widget even when it is the
  // same.
  if (label->styleSheet() != sheet) label->setStyleSheet(sheet);
  // ElidedLabel paints with the palette.
  QPalette pal = label->palette();
  if (pal.color(QPalette::WindowText) != colour) {
    pal.setColor(QPalette::WindowText, colour);
    label->setPalette(pal);
  }
}

void setTextIfChanged(QLabel* label, const QString& text) {
  // Leaving early is right for the tooltip too: with the same text it can change just by width,
  // which resizeEvent handles.
  if (label->text() == text) return;
  label->setText(text);
  // Callers often hold an ElidedLabel as a QLabel, and setText() is not virtual, so the real type
  // is looked up here to renew the tooltip.
  if (auto* e = qobject_cast<ElidedLabel*>(label)) {
    const bool cut = e->fontMetrics().horizontalAdvance(text) > e->contentsRect().width();
    e->setToolTip(cut ? text : QString());
  }
}
void setTextIfChanged(QAbstractButton* button, const QString& text) {
  if (button->text() != text) button->setText(text);
}
void setTextIfChanged(QLabel* label, const std::string& text) { setTextIfChanged(label, QString::fromStdString(text)); }
void setTextIfChanged(QAbstractButton* button, const std::string& text) {
  setTextIfChanged(button, QString::fromStdString(text));
}

void showCaption(FlatButton* button, const std::string& caption, std::string_view idle) {
  // An empty caption counts as idle, so a view that is not filled in yet does not blank the
  // button. idle must match the model's idle text exactly, or that text is shown as a busy
  // caption.
  button->setBusyCaption(caption == idle || caption.empty() ? QString() : QString::fromStdString(caption));
}

}  // namespace kx::ui
