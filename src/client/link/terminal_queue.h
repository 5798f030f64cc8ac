#pragma once
// 终端处理队列: received frames leave the network threads at once and are processed one at a
// time, in arrival order, by a single thread.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace kx::client {

class TerminalQueue {
public:
  using Processor = std::function<void(std::string body)>;

  /// 终端处理队列_创建队列: starts 终端处理队列_维护线程, which ends once closing is requested.
  TerminalQueue(Processor process, std::stop_token closing);
  ~TerminalQueue();
  TerminalQueue(const TerminalQueue&) = delete;
  TerminalQueue& operator=(const TerminalQueue&) = delete;

  /// 终端处理队列_投递任务: parks one body; never blocks on processing. False once closed.
  bool post(std::string body);

private:
  void run(std::stop_token stop);

  Processor process_;
  std::mutex mtx_;
  std::condition_variable_any cv_;
  std::deque<std::string> items_;
  std::jthread thread_;
  std::optional<std::stop_callback<std::function<void()>>> onClosing_;
};

}  // namespace kx::client
