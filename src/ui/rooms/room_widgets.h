#pragma once
// Small controls shared by the room windows: the option card of a choice group, the start/stop
// switch, the weekday box, a label that elides what does not fit, and the write-if-changed
// helpers the renders use so that a pass that changes nothing repaints nothing.
#include <QAbstractButton>
#include <QColor>
#include <QLabel>
#include <QString>

#include <string>
#include <string_view>

class QFont;

namespace kx::ui {

class FlatButton;

inline QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

/// An option of a choice group: amber frame and a ticked icon while chosen, the unchosen frame
/// and an empty icon otherwise. Not auto-exclusive: the model decides which card is chosen.
class ChoiceCard : public QAbstractButton {
  Q_OBJECT
public:
  explicit ChoiceCard(const QString& caption = {}, QWidget* parent = nullptr);
  QColor frameColour() const;
  QSize sizeHint() const override;

protected:
  void paintEvent(QPaintEvent* e) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;

private:
  bool hot_ = false;
};

/// The start/stop switch: a pill with its knob right and the accent fill when on.
class SwitchButton : public QAbstractButton {
  Q_OBJECT
public:
  explicit SwitchButton(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {46, 24}; }

protected:
  void paintEvent(QPaintEvent* e) override;
};

/// A weekday box "一" … "日": frame and text amber while lit. Read-only boxes let clicks through.
class DayBox : public QAbstractButton {
  Q_OBJECT
public:
  explicit DayBox(const QString& day, QWidget* parent = nullptr);
  QColor frameColour() const;

protected:
  void paintEvent(QPaintEvent* e) override;
};

/// A one-line label that elides its end when the text does not fit and then carries the whole
/// text in its tooltip; text() stays the whole text.
class ElidedLabel : public QLabel {
  Q_OBJECT
public:
  explicit ElidedLabel(QWidget* parent = nullptr);

protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

private:
  void refreshTip();
};

/// A plain label in a colour; click-through so the window drags by it.
QLabel* makeLabel(QWidget* parent, const QString& text, const QFont& font, const QColor& colour);
ElidedLabel* makeElided(QWidget* parent, const QFont& font, const QColor& colour);
/// Sets the label's colour (style sheet) only when it differs.
void setLabelColour(QLabel* label, const QColor& colour);

/// Writes only when the text differs from what shows.
void setTextIfChanged(QLabel* label, const QString& text);
void setTextIfChanged(QAbstractButton* button, const QString& text);
void setTextIfChanged(QLabel* label, const std::string& text);
void setTextIfChanged(QAbstractButton* button, const std::string& text);
/// Shows a caption that may be the busy one: idle clears the busy caption, anything else shows it.
void showCaption(FlatButton* button, const std::string& caption, std::string_view idle);

}  // namespace kx::ui
