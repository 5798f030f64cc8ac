#pragma once
// A check button drawn as a circle: a grey ring when off, an amber ring with an amber dot when on.
#include <QAbstractButton>

namespace kx::ui {

class ToggleIndicator : public QAbstractButton {
  Q_OBJECT
public:
  explicit ToggleIndicator(const QString& text = {}, QWidget* parent = nullptr);
  QSize sizeHint() const override;

protected:
  void paintEvent(QPaintEvent* e) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;

private:
  bool hot_ = false;
};

}  // namespace kx::ui
