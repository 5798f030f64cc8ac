// The template picture server beside clients that trickle their request or open too many
// connections: a normal request is still answered, and the slow ones are cut by the deadline.
#include "core/codec/codec.h"
#include "service/terminal/pictures.h"

#include <gtest/gtest.h>

#include <cstddef>  // before Asio: see core/net/io_pool.h

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kx::service::test {
namespace {

using namespace std::chrono_literals;

// Sends a request head one byte every 200 ms and never finishes it, until the server closes the
// connection (a write fails) or the trickler goes away.
class Trickler {
public:
  Trickler(const std::string& host, std::uint16_t port) : socket_(io_) {
    std::error_code ec;
    socket_.connect(asio::ip::tcp::endpoint(asio::ip::make_address(host), port), ec);
    connected_ = !ec;
    if (connected_) thread_ = std::thread([this] { run(); });
  }
  ~Trickler() {
    {
      std::lock_guard lock(mtx_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  bool connected() const { return connected_; }
  bool waitSent(std::size_t bytes, std::chrono::milliseconds wait) {
    std::unique_lock lock(mtx_);
    return cv_.wait_for(lock, wait, [&] { return sent_ >= bytes || closed_; }) && !closed_;
  }
  bool waitClosed(std::chrono::milliseconds wait) {
    std::unique_lock lock(mtx_);
    return cv_.wait_for(lock, wait, [&] { return closed_; });
  }
  bool closed() {
    std::lock_guard lock(mtx_);
    return closed_;
  }

private:
  void run() {
    const std::string head = "GET /template/x.png HTTP/1.1\r\nHost: t\r\n";
    const std::string more = "X-Slow: 1\r\n";
    for (std::size_t i = 0;; ++i) {
      const char c = i < head.size() ? head[i] : more[(i - head.size()) % more.size()];
      std::error_code ec;
      asio::write(socket_, asio::buffer(&c, 1), ec);
      std::unique_lock lock(mtx_);
      if (ec) {
        closed_ = true;
        cv_.notify_all();
        return;
      }
      ++sent_;
      cv_.notify_all();
      if (cv_.wait_for(lock, 200ms, [&] { return stop_; })) return;
    }
  }

  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  bool connected_ = false;
  std::thread thread_;
  std::mutex mtx_;
  std::condition_variable cv_;
  std::size_t sent_ = 0;
  bool closed_ = false, stop_ = false;
};

std::vector<std::unique_ptr<Trickler>> trickle(const std::string& host, std::uint16_t port, int count) {
  std::vector<std::unique_ptr<Trickler>> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(std::make_unique<Trickler>(host, port));
    EXPECT_TRUE(out.back()->connected());
  }
  return out;
}

// One normal fetch of the first template picture; the status, or 0 without an answer.
int fetch(const std::string& host, std::uint16_t port) {
  httplib::Client http(host, port);
  http.set_connection_timeout(5);
  http.set_read_timeout(15);
  http.set_url_encode(false);
  const auto res = http.Get("/template/" + codec::urlEncode(std::string(templatePictures()[0].name)) + ".png");
  if (!res) return 0;
  EXPECT_EQ(res->body, templatePictures()[0].bytes);
  return res->status;
}

constexpr PictureLimits kPatient{60s, 100, 100};

TEST(PictureServer, SlowClientsDoNotHoldUpANormalRequest) {
  const std::string host = "127.0.0.151";
  PictureServer server;
  std::string error;
  ASSERT_TRUE(server.start(host, 0, error, kPatient)) << error;
  auto slow = trickle(host, server.port(), 6);  // more than a small thread pool has
  for (auto& s : slow) ASSERT_TRUE(s->waitSent(2, 10s));

  EXPECT_EQ(fetch(host, server.port()), 200);
  // Answered beside them, not after the deadline had cleared them away.
  for (auto& s : slow) EXPECT_FALSE(s->closed());
}

TEST(PictureServer, TheDeadlineCoversTheWholeRequest) {
  const std::string host = "127.0.0.152";
  PictureServer server;
  std::string error;
  ASSERT_TRUE(server.start(host, 0, error, {1s, 100, 100})) << error;
  // Each byte comes well inside any per-read limit; only a deadline for the whole request ends them.
  auto slow = trickle(host, server.port(), 3);
  for (auto& s : slow) EXPECT_TRUE(s->waitClosed(30s));
  EXPECT_EQ(fetch(host, server.port()), 200);
}

TEST(PictureServer, ConnectionsOverACapAreClosedAndTheirPlacesComeBack) {
  struct Case {
    const char* what;
    const char* host;
    PictureLimits limits;
  };
  const Case cases[] = {
      {"per address", "127.0.0.153", {60s, 100, 2}},
      {"all together", "127.0.0.154", {60s, 2, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PictureServer server;
    std::string error;
    ASSERT_TRUE(server.start(c.host, 0, error, c.limits)) << error;
    auto held = trickle(c.host, server.port(), 2);
    for (auto& s : held) ASSERT_TRUE(s->waitSent(2, 10s));
    Trickler extra(c.host, server.port());
    EXPECT_TRUE(extra.waitClosed(10s));
    for (auto& s : held) EXPECT_FALSE(s->closed());

    held.clear();
    // The server learns of the closes on its own time; the places come back once it has.
    int status = 0;
    for (auto until = std::chrono::steady_clock::now() + 20s; status != 200 && std::chrono::steady_clock::now() < until;) {
      status = fetch(c.host, server.port());
      if (status != 200) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(status, 200);
  }
}

}  // namespace
}  // namespace kx::service::test
