#pragma once
// A state object shared between the worker threads and whoever shows it (a window, the cli, a
// test). Writes happen under the cell's lock; a write that changes nothing notifies nobody.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <utility>
#include <vector>

namespace kx::client {

template <class T>
class StateCell {
public:
  using Observer = std::function<void(const T&)>;

  StateCell() = default;
  explicit StateCell(T initial) : value_(std::move(initial)) {}
  StateCell(const StateCell&) = delete;
  StateCell& operator=(const StateCell&) = delete;

  T get() const {
    std::lock_guard lock(mtx_);
    return value_;
  }

  /// Applies f to the value; observers see the new value only when it changed. Returns whether
  /// it changed.
  template <class F>
  bool update(F&& f) {
    T copy;
    std::vector<Observer> observers;
    {
      std::lock_guard lock(mtx_);
      T next = value_;
      f(next);
      if (next == value_) return false;
      value_ = std::move(next);
      copy = value_;
      observers = observers_;
    }
    cv_.notify_all();
    // Outside the lock: an observer may read the cell again (a window re-rendering).
    for (auto& o : observers) o(copy);
    return true;
  }

  /// Observers run on the writing thread and must not block; a UI queues its repaint.
  void subscribe(Observer o) {
    std::lock_guard lock(mtx_);
    observers_.push_back(std::move(o));
  }

  /// Blocks until pred(value) holds, the limit passes or stop is requested; returns pred's last result.
  template <class Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds limit, std::stop_token stop = {}) const {
    std::unique_lock lock(mtx_);
    return cv_.wait_for(lock, stop, limit, [&] { return pred(value_); });
  }

private:
  mutable std::mutex mtx_;
  mutable std::condition_variable_any cv_;
  T value_{};
  std::vector<Observer> observers_;
};

}  // namespace kx::client
