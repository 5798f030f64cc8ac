#pragma once
// The one io_context of a process and its small pool of threads. Network objects post their
// work here; callbacks run on these threads and must never block.
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <thread>
#include <vector>

namespace kx::net {

class IoPool {
public:
  explicit IoPool(unsigned threads = 2);
  ~IoPool();  // stops the context and joins the threads
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  asio::io_context& context() { return io_; }
  /// True when called from one of this pool's threads.
  bool inPool() const;

  /// The process-wide pool (created on first use, two threads).
  static IoPool& shared();

private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace kx::net
