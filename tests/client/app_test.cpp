// Start-up pieces that need no server: the single-instance guard and the terminal queue.
#include "client/app/instance_guard.h"
#include "core/codec/codec.h"
#include "fixtures.h"
#include "client/link/terminal_queue.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace kx::client {
namespace {

using namespace std::chrono_literals;

// Covers the guard that lets one instance run at a time and the queue that passes terminal frames
// to a consumer thread. The guard tests use a real lock directory and a loopback port, over which
// a second start wakes the first. The queue test checks order, the single consumer thread and
// refusal after the stop request.
TEST(InstanceGuard, LockNameIsTheMd5Slice) {
  // md5("kavrix") characters 9-24.
  EXPECT_EQ(instanceLockName().size(), 16u);
  // Offset 8 counts from zero, so the slice starts at the ninth character.
  EXPECT_EQ(instanceLockName(), codec::md5Hex("kavrix").substr(8, 16));
}

TEST(InstanceGuard, SecondStartWakesTheFirst) {
  testing::TempDir dir;
  InstanceGuardOptions o;
  o.lockDir = dir.path();
  o.address = "127.0.4.240";
  o.port = 16666;
  // The wake callback may run on another thread, so the counter is guarded. These locals come
  // before the guards and therefore outlive them.
  std::mutex m;
  std::condition_variable cv;
  int wakes = 0;
  InstanceGuard first(o, [&] {
    std::lock_guard lock(m);
    ++wakes;
    cv.notify_all();
  });
  ASSERT_EQ(first.acquire(), InstanceGuard::Role::First) << first.error();
  ASSERT_TRUE(first.error().empty()) << first.error();

  InstanceGuard second(o, [] { ADD_FAILURE() << "the second instance must not listen"; });
  EXPECT_EQ(second.acquire(), InstanceGuard::Role::Second);
  std::unique_lock lock(m);
  // The predicate also covers a wake that arrived before this wait began.
  EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return wakes == 1; }));
}

TEST(InstanceGuard, LockIsFreedWithItsOwner) {
  testing::TempDir dir;
  InstanceGuardOptions o;
  o.lockDir = dir.path();
  // A different loopback address from the test above, so the two cannot collide on the shared
  // port.
  o.address = "127.0.4.241";
  o.port = 16666;
  {
    // Leaving this scope destroys the first guard, which must release the lock for the next one to
    // become First.
    InstanceGuard first(o, {});
    ASSERT_EQ(first.acquire(), InstanceGuard::Role::First);
  }
  InstanceGuard again(o, {});
  EXPECT_EQ(again.acquire(), InstanceGuard::Role::First);
}

TEST(TerminalQueue, OneConsumerInArrivalOrderUntilClosing) {
  std::stop_source closing;
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> seen;
  std::thread::id consumer;
  bool oneThread = true;
  TerminalQueue queue(
      [&](std::string body) {
        std::lock_guard lock(m);
        // The first frame fixes the consumer's thread id; every later frame is compared with it.
        if (seen.empty()) consumer = std::this_thread::get_id();
        oneThread = oneThread && consumer == std::this_thread::get_id();
        seen.push_back(std::move(body));
        cv.notify_all();
      },
      closing.get_token());
  std::vector<std::string> sent;
  for (int i = 0; i < 200; ++i) sent.push_back("frame " + std::to_string(i));
  for (const auto& s : sent) ASSERT_TRUE(queue.post(s));
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return seen.size() == sent.size(); }));
    EXPECT_EQ(seen, sent);
    EXPECT_TRUE(oneThread);
  }
  closing.request_stop();
  // The stop request alone makes post() refuse, while the queue object still exists.
  EXPECT_FALSE(queue.post("after closing"));
}

}  // namespace
}  // namespace kx::client
