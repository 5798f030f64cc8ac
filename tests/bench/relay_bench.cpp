// Tunnel link throughput: one stream over loopback, edge -> q7tunnel, with the stream's sealing
// off and on (compression off). Prints MB/s and the process's CPU seconds per GiB moved, the
// figures scripts/bench sets beside socat and ssh -R.
//   relay_bench [MiB per run, default 1024]
// KX_RELAY_WINDOW=bytes tries another stream window than the default, KX_RELAY_MAX_WINDOW=bytes
// another limit for a fast stream's window.
#include "core/net/io_pool.h"
#include "core/relay/mux_link.h"

#include <asio/ip/tcp.hpp>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

using namespace kx::relay;

namespace {

// Adds user and system time of the whole process, so both ends of the link and the pool's threads
// are counted.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Run {
  double mbPerSecond = 0, cpuPerGiB = 0;
  bool ok = false;
};

// Runs both ends in this process. A link that isn't up in time or closes early yields a default
// Run, whose ok is false.
Run run(bool encrypt, std::size_t total) {
  kx::net::IoPool pool{2};
  asio::ip::tcp::acceptor listener{pool.context(), {asio::ip::make_address("127.0.0.81"), 0}};
  asio::ip::tcp::socket client(pool.context());
  // The listener already listens, so the connect completes from its backlog before accept is
  // called below. One thread can therefore set up both ends.
  client.connect(listener.local_endpoint());
  const Key key{};

  std::mutex m;
  std::condition_variable cv;
  bool up = false, writable = false, closed = false;
  std::atomic<std::size_t> received{0};
  std::shared_ptr<MuxLink> edge, tunnel;
  // The tunnel's handlers hold only this weak pointer. A shared one captured in its own events
  // would form a cycle and keep the use count above one.
  std::weak_ptr<MuxLink> tunnelWeak;

  MuxLink::Events edgeEv;
  edgeEv.onUp = [&](const std::string&) {
    std::lock_guard l(m);
    up = true;
    cv.notify_all();
  };
  edgeEv.onOpenOk = [&](StreamId) {
    std::lock_guard l(m);
    writable = true;
    cv.notify_all();
  };
  edgeEv.onWritable = edgeEv.onOpenOk;
  edgeEv.onClose = [&](std::string_view) {
    std::lock_guard l(m);
    closed = true;
    cv.notify_all();
  };
  MuxLink::Events tunnelEv;
  tunnelEv.onOpen = [&](StreamId id, const OpenInfo&) {
    if (auto t = tunnelWeak.lock()) t->accept(id);
  };
  // Nothing is stored: the bytes are counted and at once reported as consumed, which keeps the
  // receiver's own cost small.
  tunnelEv.onData = [&](StreamId id, std::span<const char> b) {
    received += b.size();
    if (auto t = tunnelWeak.lock()) t->consumed(id, b.size());
    if (received == total) cv.notify_all();
  };

  MuxLink::Options o;
  if (const char* w = std::getenv("KX_RELAY_WINDOW")) o.window = static_cast<std::uint32_t>(std::strtoul(w, nullptr, 10));
  if (const char* w = std::getenv("KX_RELAY_MAX_WINDOW"))
    o.maxWindow = static_cast<std::uint32_t>(std::strtoul(w, nullptr, 10));
  edge = MuxLink::accept(listener.accept(), [&](std::string_view) { return std::optional<Key>(key); }, edgeEv, o);
  tunnel = MuxLink::connect(std::move(client), "BENCH", key, tunnelEv, o);
  // Must be set before start, or onOpen could find no tunnel and leave the stream unaccepted.
  tunnelWeak = tunnel;
  edge->start();
  tunnel->start();

  std::unique_lock l(m);
  if (!cv.wait_for(l, std::chrono::seconds(10), [&] { return up; })) return {};
  l.unlock();
  const StreamId id = edge->open({1, Transport::Tcp, encrypt, false, 0, asio::ip::make_address("203.0.113.1"), 1,
                                  asio::ip::make_address("198.51.100.1"), 2, 0});
  const std::string block(1 << 20, 'b');
  const double cpu0 = cpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::size_t sent = 0, at = 0;
  while (sent < total) {
    // Never reads past the block or sends past the total. With at = 1,000,000, want is at most
    // 48,576.
    const std::size_t want = std::min(block.size() - at, total - sent);
    const std::size_t n = edge->send(id, std::span(block.data() + at, want));
    sent += n;
    at = (at + n) % block.size();
    // A short send means the link took no more. A wake-up arriving before the wait is kept in the
    // flag, and the timeout just leads to another try.
    if (n < want) {
      l.lock();
      cv.wait_for(l, std::chrono::milliseconds(50), [&] { return writable || closed; });
      writable = false;
      if (closed) return {};
      l.unlock();
    }
  }
  l.lock();
  // All bytes handed over isn't all bytes arrived, so the clock runs until the receiver has
  // counted the total.
  cv.wait_for(l, std::chrono::seconds(120), [&] { return received == total || closed; });
  l.unlock();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpuSeconds() - cpu0;
  Run r;
  r.ok = received == total;
  // MB is decimal and GiB binary: 1024 MiB in 2 s is 536.9 MB/s.
  r.mbPerSecond = total / 1e6 / seconds;
  r.cpuPerGiB = cpu / (static_cast<double>(total) / (1u << 30));
  edge->close("bench over");
  tunnel->close("bench over");
  l.lock();
  cv.wait_for(l, std::chrono::seconds(5), [&] { return closed; });
  l.unlock();
  // The handlers refer to locals of this function, so it waits up to 5 s (500 × 10 ms) for other
  // owners to drop the links.
  for (int i = 0; i < 500 && (edge.use_count() > 1 || tunnel.use_count() > 1); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 1024;
  // Text that isn't a number gives 0 and ends in the usage message.
  if (argc > 1) mib = std::strtoull(argv[1], nullptr, 10);
  if (mib == 0) {
    std::fprintf(stderr, "usage: relay_bench [MiB per run]\n");
    return 64;
  }
  const std::size_t total = mib << 20;
  std::printf("%-12s %10s %14s\n", "stream", "MB/s", "CPU s per GiB");
  for (bool encrypt : {false, true}) {
    const Run r = run(encrypt, total);
    if (!r.ok) {
      std::printf("%-12s failed\n", encrypt ? "encrypted" : "plain");
      return 1;
    }
    std::printf("%-12s %10.1f %14.2f\n", encrypt ? "encrypted" : "plain", r.mbPerSecond, r.cpuPerGiB);
  }
  return 0;
}
