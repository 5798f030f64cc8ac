#include "service/terminal/meter.h"

#include "service/db/sqlite.h"

#include <algorithm>
#include <cstdio>

namespace kx::service {

TrafficMeter::TrafficMeter(db::Store& store, Clock clock) : store_(store), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::time(nullptr); };
}

std::string TrafficMeter::hourNow() const {
  const std::time_t now = clock_();
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour);
  return text;
}

std::set<std::int64_t> TrafficMeter::take(const std::string& source, const std::string& epoch,
                                          const std::map<std::int64_t, RelayCounters>& counters, const OwnerOf& ownerOf) {
  std::set<std::int64_t> charged;
  if (epoch.empty()) return charged;  // nothing heard from the relay yet
  const std::string hour = hourNow();
  const std::string dayStart = hour.substr(0, 10) + " 00";
  // Marks and rows move together: a crash between them neither loses nor counts twice.
  db::Transaction tx(store_.database());
  // A relay's readings come in epoch order, so a mark of an earlier epoch is never compared
  // again: the rooms of a relay that started over (deleted ones too) leave no rows behind.
  store_.pruneMeterMarks(source, epoch);
  auto marks = store_.meterMarks(source);
  for (const auto& [natId, c] : counters) {
    const auto in = static_cast<std::int64_t>(c.bytesIn), out = static_cast<std::int64_t>(c.bytesOut);
    const auto console = static_cast<std::int64_t>(c.consoleCharged);
    const auto mark = marks.find(natId);
    std::int64_t dIn = in, dOut = out, dConsole = console;
    // Under the same epoch only the growth is new; a new epoch (or counters that went back) means
    // the relay started again, so all it has is new.
    if (mark != marks.end() && mark->second.epoch == epoch && in >= mark->second.bytesIn &&
        out >= mark->second.bytesOut && console >= mark->second.consoleBytes) {
      dIn = in - mark->second.bytesIn;
      dOut = out - mark->second.bytesOut;
      dConsole = console - mark->second.consoleBytes;
    }
    const bool nothing = dIn == 0 && dOut == 0 && dConsole == 0;
    if (nothing && mark != marks.end() && mark->second.epoch == epoch) continue;
    store_.setMeterMark(source, natId, {epoch, in, out, console});
    if (nothing) continue;
    const auto owner = ownerOf(natId);
    if (!owner) continue;  // a room deleted since: nobody to count it for
    // Console logs beyond the free period are charged whatever the room's bandwidth mode.
    const std::int64_t cost = (owner->charged ? dIn + dOut : 0) + dConsole;
    if (cost > 0) {
      // The day's allowance goes first, the package takes what lies beyond it.
      const std::int64_t before = store_.chargedSince(owner->accountId, dayStart);
      const auto account = store_.accountById(owner->accountId);
      const std::int64_t allowance = account ? store_.plan(account->planId).dayFlowGb * kBytesPerGb : 0;
      const std::int64_t beyond = before + cost - std::max(allowance, before);
      if (beyond > 0) store_.addPackageBytes(owner->accountId, -beyond);
      charged.insert(owner->accountId);
    }
    store_.addTraffic(owner->accountId, natId, hour, dIn, dOut, cost);
  }
  tx.commit();
  return charged;
}

TrafficUse TrafficMeter::use(std::int64_t accountId) {
  TrafficUse u;
  u.today = store_.chargedSince(accountId, hourNow().substr(0, 10) + " 00");
  if (const auto account = store_.accountById(accountId))
    u.allowance = std::int64_t{store_.plan(account->planId).dayFlowGb} * kBytesPerGb;
  u.package = store_.packageBytes(accountId);
  return u;
}

std::string gbText(std::int64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(bytes) / static_cast<double>(kBytesPerGb));
  return text;
}

}  // namespace kx::service
