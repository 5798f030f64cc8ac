#pragma once
// Where periodic ticks come from: a Qt timer in the client, a hand-driven clock in tests, so
// countdowns can be checked without waiting.
#include <QObject>
#include <QTimer>

#include <functional>

namespace kx::ui {

class TickSource {
public:
  virtual ~TickSource() = default;
  /// Calls onTick every periodMs until stop(); a second start replaces the first.
  virtual void start(int periodMs, std::function<void()> onTick) = 0;
  virtual void stop() = 0;
  virtual bool running() const = 0;
};

class TimerTickSource : public TickSource {
public:
  TimerTickSource();
  void start(int periodMs, std::function<void()> onTick) override;
  void stop() override { timer_.stop(); }
  bool running() const override { return timer_.isActive(); }

private:
  QTimer timer_;
  std::function<void()> onTick_;
};

/// Ticks only when advanced by hand; counts its starts.
class ManualTickSource : public TickSource {
public:
  void start(int periodMs, std::function<void()> onTick) override {
    period_ = periodMs;
    onTick_ = std::move(onTick);
    running_ = true;
    ++starts_;
  }
  void stop() override { running_ = false; }
  bool running() const override { return running_; }
  /// Fires the ticks that fall into ms; returns how many fired.
  int advance(int ms) {
    int fired = 0;
    for (elapsed_ += ms; running_ && period_ > 0 && elapsed_ >= period_; elapsed_ -= period_, ++fired) onTick_();
    if (!running_) elapsed_ = 0;
    return fired;
  }
  int starts() const { return starts_; }

private:
  std::function<void()> onTick_;
  int period_ = 0, elapsed_ = 0, starts_ = 0;
  bool running_ = false;
};

}  // namespace kx::ui
