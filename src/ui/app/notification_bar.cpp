/*
 * Shows a notice whose remaining time is a single number, width_, at 100 units a second.
 * showNotice() sets it, tick() lowers it every 10 ms, and the countdown text, the opacity and the
 * painted strip are all derived from it. At 0 the ticks stop and the bar hides, ready for the next
 * notice.
 */
#include "ui/app/notification_bar.h"

#include "ui/common/style.h"

#include <QLabel>

#include <algorithm>
#include <QPainter>

namespace kx::ui {

using namespace style;

namespace {
constexpr int kTickMs = 10;
constexpr int kFadeFrom = 180;  // pixels (1.8 s) before the end the bar fades and hurries
}  // namespace

NotificationBar::NotificationBar(std::unique_ptr<TickSource> ticks, QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      ticks_(ticks ? std::move(ticks) : std::make_unique<TimerTickSource>()),
      colour_(kNoticeGreen) {
  // A notice must not take the keyboard focus from the window the user is typing in.
  setAttribute(Qt::WA_ShowWithoutActivating);
  setFixedSize(kWidth, kHeight);
  setWindowTitle(QStringLiteral("提示"));
  message_ = new QLabel(this);
  message_->setObjectName(QStringLiteral("noticeText"));
  message_->setFont(uiFont(11, true));
  message_->setGeometry(24, 0, kWidth - 150, kHeight - 6);
  message_->setStyleSheet(QStringLiteral("color: white; background: transparent;"));
  countdown_ = new QLabel(this);
  countdown_->setObjectName(QStringLiteral("noticeCountdown"));
  countdown_->setFont(figureFont(11));
  countdown_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  countdown_->setGeometry(kWidth - 120, 0, 96, kHeight - 6);
  countdown_->setStyleSheet(QStringLiteral("color: white; background: transparent;"));
}

QString NotificationBar::text() const { return message_->text(); }
QString NotificationBar::countdownText() const { return countdown_->text(); }

void NotificationBar::showNotice(const QString& text, int colourCode, int seconds, QPoint topLeft) {
  // The previous notice may have left the window partly faded.
  setWindowOpacity(1.0);
  message_->setText(fontMetrics().elidedText(text, Qt::ElideRight, message_->width()));
  message_->setToolTip(text);
  move(topLeft);
  colour_ = colourCode == 0 ? kNoticeGreen : colourCode == 1 ? kNoticeRed : kNoticeOrange;
  // A very long duration is a caller's slip; the strip cannot grow past the window anyway.
  width_ = std::clamp(seconds <= 0 ? 3 : seconds, 1, 60) * 100;
  countdown_->setText(QString::number(width_ / 100.0, 'f', 1));
  update();
  // The running ticks read width_ afresh, so the new duration applies without a restart.
  if (isVisible() && ticks_->running()) return;
  show();
  raise();
  ticks_->start(kTickMs, [this] { tick(); });
}

// Down to 180 the width falls by 1 a tick, then by 3. A 3 second notice starts at 300, needs 120
// ticks to reach 180 and 60 more to reach 0, so it lasts about 1.8 s. Opacity is exactly 1.0 at
// 180 and about 0.29 at the end, which avoids a jump when fading begins.
void NotificationBar::tick() {
  if (width_ > 0) {
    width_ = std::max(0, width_ - (width_ <= kFadeFrom ? 3 : 1));
    countdown_->setText(QString::number(width_ / 100.0, 'f', 1));
    if (width_ <= kFadeFrom) setWindowOpacity((width_ + 75) / 255.0);
    update();
  }
  if (width_ <= 0) {
    ticks_->stop();
    hide();
  }
}

// The strip is capped at the bar's width: a 20 second notice starts at 2000 and looks full until
// 1215 is left.
void NotificationBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), colour_);
  // The progress strip along the bottom edge: remaining time × 100 pixels.
  p.fillRect(QRect(0, height() - 6, std::min(width_, width()), 6), colour_.lighter(135));
}

}  // namespace kx::ui
