/*
 * Moves bodies from the posting threads to one worker, which takes them in order under the mutex
 * and runs the processor outside it, so a slow body never holds up post().
 */
#include "client/link/terminal_queue.h"

#include "client/app/thread_name.h"

namespace kx::client {

TerminalQueue::TerminalQueue(Processor process, std::stop_token closing) : process_(std::move(process)) {
  thread_ = std::jthread([this](std::stop_token st) { run(st); });
  // Runs right here if closing was already requested, so thread_ must be assigned first.
  onClosing_.emplace(closing, std::function<void()>([this] { thread_.request_stop(); }));
}

TerminalQueue::~TerminalQueue() {
  onClosing_.reset();
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

bool TerminalQueue::post(std::string body) {
  {
    std::lock_guard lock(mtx_);
    if (thread_.get_stop_token().stop_requested()) return false;
    items_.push_back(std::move(body));
  }
  cv_.notify_one();
  return true;
}

void TerminalQueue::run(std::stop_token stop) {
  nameThisThread("kx-termqueue");
  // A stop ends the loop after the current body; bodies still queued are dropped unprocessed.
  while (!stop.stop_requested()) {
    std::string body;
    {
      std::unique_lock lock(mtx_);
      if (!cv_.wait(lock, stop, [&] { return !items_.empty(); })) break;
      body = std::move(items_.front());
      items_.pop_front();
    }
    if (!body.empty()) process_(std::move(body));
  }
}

}  // namespace kx::client
