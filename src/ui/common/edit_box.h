#pragma once
// An edit box whose placeholder is real text in grey: focus clears it, losing focus while empty
// puts it back. The features send what the box reads, placeholder included, so text() keeps
// returning it; realText() is the user's input only.
#include <QColor>
#include <QLineEdit>

namespace kx::ui {

class EditBox : public QLineEdit {
  Q_OBJECT
public:
  explicit EditBox(const QString& placeholder = {}, QWidget* parent = nullptr);

  void setPlaceholder(const QString& placeholder);
  const QString& placeholder() const { return placeholder_; }
  bool holdsPlaceholder() const { return holdsPlaceholder_; }
  /// The user's text; empty while the placeholder shows.
  QString realText() const { return holdsPlaceholder_ ? QString() : text(); }
  /// Puts real text in (an empty string puts the placeholder back).
  void setRealText(const QString& t);
  void resetToPlaceholder();

  /// Masked input for passwords; a box holding its placeholder is never masked.
  void setMasked(bool on);
  bool isMasked() const { return masked_; }
  /// Colour of real text (white by default).
  void setTextColour(const QColor& c);

protected:
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;

private:
  void refreshLook();
  QString placeholder_;
  bool holdsPlaceholder_ = false;
  bool masked_ = false;
  QColor textColour_;
};

}  // namespace kx::ui
