#pragma once
// The one io_context of a process and its small pool of threads. Network objects post their
// work here; callbacks run on these threads and must never block.
//
// A standard header must come before the first Asio header in every translation unit: Asio
// 1.22 decides between aligned_alloc and operator new by a libstdc++ macro that only exists
// once such a header is in, and translation units that decide differently free each other's
// memory the wrong way.
#include <cstddef>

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
