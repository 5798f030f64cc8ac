#pragma once
// The owner-drawn button of every window: flat fill with normal, hot, pressed and focus
// colours, an accent variant for a window's primary action, and a busy caption that replaces
// the text while a request is on its way.
#include <QColor>
#include <QPushButton>

class QLabel;

namespace kx::ui {

class FlatButton : public QPushButton {
  Q_OBJECT
public:
  enum class Variant {
    Normal,   ///< raised surface, white text
    Primary,  ///< accent fill, dark text
    Ghost,    ///< no fill until hovered (title bar, icon buttons)
  };

  explicit FlatButton(const QString& text = {}, QWidget* parent = nullptr);

  void setVariant(Variant v);
  Variant variant() const { return variant_; }
  /// Overrides the fill at rest; hot and pressed derive from it.
  void setFillColour(const QColor& c);
  void setTextColour(const QColor& c);
  /// The caption colour set by setTextColour (invalid when the variant's own applies).
  QColor textColour() const { return customText_ ? text_ : QColor(); }
  void setRadius(int r);
  /// Qt::AlignLeft puts icon and caption at the left padding (sidebar); centred by default.
  void setContentAlignment(Qt::Alignment a);
  /// Keeps the caption clear of something drawn at the right edge (a chooser's arrow).
  void setTrailingSpace(int px);

  /// Non-empty: shown instead of the text (greyed) while a request is on its way; empty: the
  /// normal caption again. Clicks still arrive: the features test the caption, as their rules say.
  void setBusyCaption(const QString& caption);
  bool isBusy() const { return !busy_.isEmpty(); }
  /// What the user reads: the busy caption while busy, else the text.
  QString caption() const { return isBusy() ? busy_ : text(); }

  QSize sizeHint() const override;

protected:
  void paintEvent(QPaintEvent* e) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;

private:
  QColor fill() const;
  Variant variant_ = Variant::Normal;
  QColor fill_, text_;
  bool customFill_ = false, customText_ = false;
  int radius_;
  int trailing_ = 0;
  Qt::Alignment align_ = Qt::AlignHCenter;
  bool hot_ = false;
  QString busy_;
};

/// The "▼" at the right end of a button that opens a choice popup; clicks pass through to it.
QLabel* addDropArrow(FlatButton* opener);

}  // namespace kx::ui
