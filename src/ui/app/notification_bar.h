#pragma once
/// 窗口程序集_提示框: the coloured strip over the main window's top edge that shows a notice for a
/// few seconds, counts down and fades out.
#include "ui/common/tick_source.h"

#include <QWidget>

#include <memory>

class QLabel;

namespace kx::ui {

class NotificationBar : public QWidget {
  Q_OBJECT
public:
  static constexpr int kWidth = 1215, kHeight = 66;

  explicit NotificationBar(std::unique_ptr<TickSource> ticks = nullptr, QWidget* parent = nullptr);

  /// 其他程序集.显示提示框 on the UI thread. colourCode 0 green, 1 red, else orange; seconds 0
  /// means 3. A notice while the bar shows replaces text, colour and width and keeps the one
  /// running countdown.
  void showNotice(const QString& text, int colourCode, int seconds, QPoint topLeft);

  QString text() const;
  /// The countdown label as the user reads it ("2.9").
  QString countdownText() const;
  /// Remaining time in pixels of the strip (seconds × 100).
  int stripWidth() const { return width_; }
  QColor colour() const { return colour_; }

protected:
  void paintEvent(QPaintEvent* e) override;

private:
  void tick();
  std::unique_ptr<TickSource> ticks_;
  QLabel* message_;
  QLabel* countdown_;
  QColor colour_;
  int width_ = 0;
};

}  // namespace kx::ui
