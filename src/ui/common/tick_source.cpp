/*
 * Runs the callback from a precise QTimer; starting again replaces both callback and period, and
 * an empty callback is skipped.
 */
#include "ui/common/tick_source.h"

namespace kx::ui {

TimerTickSource::TimerTickSource() {
  timer_.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timer_, &QTimer::timeout, [this] {
    if (onTick_) onTick_();
  });
}

void TimerTickSource::start(int periodMs, std::function<void()> onTick) {
  onTick_ = std::move(onTick);
  timer_.start(periodMs);
}

}  // namespace kx::ui
