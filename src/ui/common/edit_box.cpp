/*
 * Keeps the placeholder as the box's actual text and uses holdsPlaceholder_ to tell it from input.
 * Focus and text changes update that flag first, then refreshLook() derives colour and masking
 * from it.
 */
#include "ui/common/edit_box.h"

#include "ui/common/style.h"

namespace kx::ui {

using namespace style;

EditBox::EditBox(const QString& placeholder, QWidget* parent) : QLineEdit(parent), textColour_(kTextPrimary) {
  setFont(uiFont(10));
  setPlaceholder(placeholder);
}

void EditBox::setPlaceholder(const QString& placeholder) {
  const bool wasEmpty = holdsPlaceholder_ || text().isEmpty();
  placeholder_ = placeholder;
  // A focused box keeps its content; the new placeholder appears when focus leaves it empty.
  if (wasEmpty && !hasFocus()) resetToPlaceholder();
}

void EditBox::setRealText(const QString& t) {
  if (t.isEmpty() && !hasFocus()) {
    resetToPlaceholder();
    return;
  }
  holdsPlaceholder_ = false;
  setText(t);
  refreshLook();
}

void EditBox::resetToPlaceholder() {
  // With an empty placeholder the box counts as plainly empty, not as holding one.
  holdsPlaceholder_ = !placeholder_.isEmpty();
  setText(placeholder_);
  refreshLook();
}

void EditBox::setMasked(bool on) {
  masked_ = on;
  refreshLook();
}

void EditBox::setTextColour(const QColor& c) {
  textColour_ = c;
  refreshLook();
}

void EditBox::focusInEvent(QFocusEvent* e) {
  if (holdsPlaceholder_) {
    holdsPlaceholder_ = false;
    clear();
    refreshLook();
  }
  QLineEdit::focusInEvent(e);
}

void EditBox::focusOutEvent(QFocusEvent* e) {
  // The base class runs first, so its editingFinished signal still sees the user's text and not
  // the placeholder.
  QLineEdit::focusOutEvent(e);
  if (text().isEmpty()) resetToPlaceholder();
}

void EditBox::refreshLook() {
  // The placeholder stays readable even in a masked box.
  setEchoMode(masked_ && !holdsPlaceholder_ ? QLineEdit::Password : QLineEdit::Normal);
  const QColor fg = holdsPlaceholder_ ? kPlaceholder : textColour_;
  setStyleSheet(QStringLiteral("QLineEdit { color: %1; background: %2; border: 1px solid %3; border-radius: %4px;"
                               " padding: 4px 8px; selection-background-color: %5; selection-color: %6; }"
                               "QLineEdit:focus { border-color: %5; }")
                    .arg(css(fg), css(kPanelBg), css(kFrame))
                    .arg(kControlRadius)
                    .arg(css(kAccent), css(kWindowBg)));
}

}  // namespace kx::ui
