/*
 * Runs one io_context on a fixed set of threads; a work guard keeps run() from returning while the
 * context is idle, until the destructor stops it and joins the threads.
 */
#include "core/net/io_pool.h"

#include <algorithm>

namespace kx::net {

IoPool::IoPool(unsigned threads) : guard_(asio::make_work_guard(io_)) {
  // A request for 0 threads still gets one; without it no handler would run.
  threads = std::max(1u, threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

IoPool::~IoPool() {
  guard_.reset();
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

bool IoPool::inPool() const {
  const auto self = std::this_thread::get_id();
  return std::any_of(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == self; });
}

IoPool& IoPool::shared() {
  static IoPool pool(2);
  return pool;
}

}  // namespace kx::net
