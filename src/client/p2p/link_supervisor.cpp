/*
 * Takes one visit from punching to its end by calling pass() over and over. In phase one a pass
 * waits for the direct channels or the relay and gives up past the time limit; enterPhaseTwo()
 * then takes copies of the connection ids and token, which the later checks and reports use. In
 * phase two a pass first looks for a direct channel to replace the relay, then for a lost channel,
 * and only then updates figures and reports. Timing inside the phases counts passes rather than
 * clock time, so the wait given to start() sets the real intervals. Once ended_ is set, further
 * passes do nothing.
 */
#include "client/p2p/link_supervisor.h"

#include "client/p2p/join_flow.h"
#include "client/p2p/join_state.h"
#include "client/p2p/local_access.h"
#include "client/p2p/relay_path.h"
#include "client/p2p/room_log.h"
#include "client/p2p/tcp_punch.h"
#include "client/p2p/udp_punch.h"
#include "core/json/json.h"
#include "core/text/text.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

namespace kx::client {

LinkSupervisor::LinkSupervisor(JoinFlow& flow, int mode) : flow_(flow), mode_(mode), start_(flow.tick()) {}

LinkSupervisor::~LinkSupervisor() { stop(); }

void LinkSupervisor::start(std::chrono::milliseconds wait) {
  thread_ = std::jthread([this, wait](std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    while (!st.stop_requested()) {
      if (!pass()) break;
      std::unique_lock l(m);
      // The predicate stays false, so a spurious wakeup does not shorten the wait, while a stop
      // request ends it at once. With a wait of 10 ms, 100 passes take about a second, which is
      // what kPassesPerSecond relies on.
      cv.wait_for(l, st, wait, [] { return false; });
    }
  });
}

void LinkSupervisor::stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    // A thread cannot join itself, so a call from within a pass only requests the stop and the
    // loop ends after that pass.
    if (thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }
}

void LinkSupervisor::finish() {
  if (!thread_.joinable()) return;
  // Polls ended_ up to 100 times, 10 ms apart, so that pass() can still send its closing report
  // before stop() cuts the loop short.
  for (int i = 0; i < 100 && !ended_.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop();
}

bool LinkSupervisor::channelsUp() {
  auto& st = flow_.state();
  if (mode_ == 1) return flow_.tcp().isConnected(st.signalConn.load()) && flow_.tcp().isConnected(st.transferConn.load());
  // On the relay, enterPhaseTwo() has already written the "up" texts into the view, so the view
  // test below would take the relay for a direct channel. The punch object is asked instead.
  if (flow_.onRelay()) return flow_.udp().directUp();
  const auto v = flow_.view().get();
  return v.signalStatus == kStatusSignalUp && v.transferStatus == "UDP";
}

bool LinkSupervisor::channelDown() {
  if (flow_.onRelay()) return flow_.relay().lost();
  // Tests the ids copied on entering phase two or moving to direct, not the current ones in the
  // state. Losing either channel counts as down.
  if (mode_ == 1) return !flow_.tcp().isConnected(signalConn_) || !flow_.tcp().isConnected(transferConn_);
  return flow_.udp().anyStopped();
}

void LinkSupervisor::enterPhaseTwo(bool relayed) {
  phase_ = 2;
  passes_ = 0;
  auto& st = flow_.state();
  signalConn_ = st.signalConn.load();
  transferConn_ = st.transferConn.load();
  // Kept as a copy so that the closing report carries this visit's token whatever the state holds
  // by then.
  token_ = st.token.get();
  reportPasses_ = 0;
  firstReportDone_ = false;
  if (flow_.view().get().page == JoinView::Page::Input) return;  // left meanwhile: nothing is up
  flow_.setPath(relayed ? 2 : 1);
  if (!channelDown()) {
    const std::string mode = mode_ == 1 ? "TCP" : "UDP";
    flow_.view().update([&](JoinView& v) {
      v.signalStatus = kStatusSignalUp;
      v.transferStatus = mode;
      v.path = relayed ? kPathRelay : kPathDirect;
    });
    flow_.log().add(0, relayed ? "连接方式：中转（经边缘服务器）" : "连接方式：直连");
  }
}

// The ids are taken again because those copied on entering over the relay may predate the direct
// connections. pass() calls channelDown() right after this, and stale ids would end the visit
// there.
void LinkSupervisor::moveToDirect() {
  auto& st = flow_.state();
  signalConn_ = st.signalConn.load();
  transferConn_ = st.transferConn.load();
  flow_.setPath(1);
  flow_.view().update([](JoinView& v) { v.path = kPathDirect; });
  flow_.log().add(0, "连接方式：已从中转切换到直连，新的连接将直连");
}

bool LinkSupervisor::pass() {
  if (ended_) return false;
  if (phase_ == 1) {
    const std::int64_t elapsed = flow_.tick() - start_;
    // Exactly 60000 ms still continues; 60001 ms leaves the visit, shows the message and ends
    // without a report.
    if (elapsed > kPunchLimitMs) {
      flow_.leaveVisit(true, flow_.state().visit.load());
      flow_.env_.ctx->threadMessageBox(std::string(kJoinFailed));
      ended_ = true;
      return false;
    }
    // opened() stays true after a loss until the relay is closed, so a failed relay is not opened
    // again on every pass.
    if (flow_.relayAllowed() && elapsed >= flow_.env_.relayAfter.count() && !flow_.relay().opened())
      flow_.openRelay();
    // Direct channels are tested before the relay, so they win when both are up. A visit already
    // back on the input page also enters phase two, whose checks below run in this same pass.
    if (channelsUp() || flow_.view().get().page == JoinView::Page::Input) {
      enterPhaseTwo(false);
    } else if (flow_.relay().up()) {
      enterPhaseTwo(true);
    } else {
      if (++passes_ % kPassesPerSecond == 0) {
        // Seconds left of 60, rounded to the nearest: at 12400 ms elapsed, 12.4 rounds to 12 and
        // the text shows 48.
        const std::string countdown =
            "连接中，" + std::to_string(60 - static_cast<std::int64_t>(std::llround(elapsed / 1000.0)));
        flow_.view().update([&](JoinView& v) {
          // A channel that is already up keeps its status; only the one still waiting shows the
          // countdown.
          if (v.signalStatus != kStatusSignalUp) v.signalStatus = countdown;
          if (v.transferStatus != "TCP" && v.transferStatus != "UDP") v.transferStatus = countdown;
        });
      }
      return true;
    }
  }

  if (flow_.onRelay() && channelsUp()) moveToDirect();
  if (flow_.env_.ctx->isClosing() || channelDown()) {
    if (mode_ == 2 || !token_.empty()) report(false, true);
    ended_ = true;
    return false;
  }
  if (++passes_ % kPassesPerSecond == 0) figures();
  // The first pass of phase two is due at once and leaves the counter at 0; after that, every
  // 5000th pass is due.
  const bool due = !firstReportDone_ || ++reportPasses_ >= kPassesPerReport;
  if (due) {
    const bool first = !firstReportDone_;
    firstReportDone_ = true;
    reportPasses_ = 0;
    if (!first || mode_ == 2 || !token_.empty()) report(first, false);
  }
  return true;
}

void LinkSupervisor::figures() {
  auto& st = flow_.state();
  const auto nowSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(flow_.env_.now().time_since_epoch()).count();
  const std::string online =
      text::formatDuration(std::max<std::int64_t>(0, nowSeconds - st.onlineSinceSeconds.load()),
                           text::DurationForm::HoursCompact);
  const std::int64_t sent = st.bytesSent.number();
  const std::int64_t received = st.bytesReceived.number();
  // The difference since the previous call is shown as a rate per second, which holds only while
  // calls come about a second apart. Going from 5000 to 8000 bytes sent shows the text for 3000.
  const std::string up = "↑ " + text::formatTraffic(sent - lastSent_, 0) + "/s";
  const std::string down = "↓ " + text::formatTraffic(received - lastReceived_, 0) + "/s";
  lastSent_ = sent;
  lastReceived_ = received;
  const std::string traffic = text::formatTraffic(sent + received, 0);
  const std::string connections = std::to_string(flow_.localAccess().connectionCount()) + " 个";
  // Compares the last echo with the last heartbeat. Sent at tick 10000 and echoed at 10045 gives
  // 45 ms; if the next one, sent at 11000, has no echo yet, the result is -955 and the old latency
  // stays on the page.
  const std::int64_t diff = st.heartbeatEchoed.number() - st.heartbeatSent.number();
  flow_.view().update([&](JoinView& v) {
    v.onlineTime = online;
    v.upSpeed = up;
    v.downSpeed = down;
    v.traffic = traffic;
    v.localConnections = connections;
    if (diff >= 0) v.latency = std::to_string(diff) + " ms";
  });
  // With the last echo at 10045 and the last heartbeat at 30050, the gap of 20005 ms reaches the
  // limit. A host that has not echoed at all has 0 here and is not judged by this test.
  if (mode_ == 2 && diff < 0 && -diff >= kEchoLimitMs && st.heartbeatEchoed.number() != 0) {
    // The host stopped echoing: the link is dead. The next pass sees the stopped clients.
    flow_.leaveVisit(true, st.visit.load());
    return;
  }
  // An opened relay gets heartbeats even after the move to direct channels, alongside those sent
  // on the direct path below.
  if (flow_.relay().opened()) flow_.relay().heartbeat();
  if (flow_.onRelay()) {
    // The direct channels are not up; the echo comes back through the edge.
  } else if (mode_ == 1) {
    flow_.tcp().heartbeat();
  } else {
    flow_.udp().heartbeat();
  }
  st.heartbeatSent.set(std::to_string(flow_.tick()));
}

void LinkSupervisor::report(bool first, bool close) {
  const auto v = flow_.view().get();
  json::Json r{{"type", "online_p2p_info"}, {"roomid", v.roomNumber}, {"p2p_token", token_}};
  if (close) {
    r["close"] = "1";
  } else {
    if (first) {
      r["first"] = "1";
      r["protocol"] = mode_ == 1 ? "TCP" : "UDP";
      r["online_time"] = flow_.state().onlineSince.get();
    }
    // Traffic and latency go out as the texts shown on the page, so they are as recent as the last
    // figures() call.
    r["flow"] = v.traffic;
    r["ping"] = v.latency;
  }
  if (flow_.env_.send) flow_.env_.send(json::write(r), true);
}

}  // namespace kx::client
