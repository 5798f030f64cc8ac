#pragma once
// The link supervisor of one visit (TCP打洞端_心跳包线程 / UDP打洞端_心跳包线程): bounds the
// punching to 60 seconds, then keeps the room page's figures current once a second, sends the
// heartbeats and reports the visit to the terminal server about every 50 seconds.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace kx::client {

class JoinFlow;

class LinkSupervisor {
public:
  static constexpr std::int64_t kPunchLimitMs = 60000;
  static constexpr int kPassesPerSecond = 100;
  static constexpr int kPassesPerReport = 5000;
  static constexpr std::int64_t kEchoLimitMs = 20000;

  /// mode 1 (TCP) or 2 (UDP); the start tick is read at once.
  LinkSupervisor(JoinFlow& flow, int mode);
  ~LinkSupervisor();  ///< stop()

  /// Runs passes on a thread of its own, waiting `wait` after each.
  void start(std::chrono::milliseconds wait);
  /// Ends the thread (when one runs) after its current pass.
  void stop();
  /// Gives a running thread up to a second to end by itself (a left visit's last report), then stops it.
  void finish();
  /// One pass; false once the supervisor has ended (its last report sent).
  bool pass();
  bool ended() const { return ended_.load(); }

private:
  bool channelsUp();
  bool channelDown();
  void enterPhaseTwo(bool relayed);
  /// The direct channels came up while the edge carried the visit: new connections take them.
  void moveToDirect();
  void figures();
  void report(bool first, bool close);

  JoinFlow& flow_;
  int mode_;
  std::int64_t start_;
  int phase_ = 1;
  std::atomic<bool> ended_{false};
  std::uint64_t passes_ = 0;
  std::uint64_t reportPasses_ = 0;
  bool firstReportDone_ = false;
  std::string token_;
  std::uint64_t signalConn_ = 0, transferConn_ = 0;
  std::int64_t lastSent_ = 0, lastReceived_ = 0;
  std::jthread thread_;
};

}  // namespace kx::client
