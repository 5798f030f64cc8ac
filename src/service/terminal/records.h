#pragma once
// The account's records: get_buy_logs with buy_refund, get_flow_logs with get_flow_info, and
// get_cdk_logs with use_cdk. Every record comes from what happened: paid orders, the meter's
// hourly rows per room, redeemed codes.
#include "service/db/shop_store.h"
#include "service/db/store.h"
#include "service/terminal/accounts.h"
#include "service/terminal/failure_limiter.h"

#include <string>
#include <vector>

namespace kx::service {

/// The part of a paid plan's price that a refund returns, in percent.
inline constexpr int kRefundPercent = 90;

/// One run of a room: consecutive metered hours.
struct TrafficRun {
  std::int64_t natId = 0;
  std::string start, end;  ///< "yyyy-MM-dd hh:mm:ss"
  std::int64_t bytes = 0;
};

/// The runs of the account's rooms whose first hour starts with hourPrefix ("yyyy-MM"), newest
/// first. An hour still running ends now.
std::vector<TrafficRun> trafficRuns(db::Database& db, std::int64_t accountId, const std::string& hourPrefix,
                                    std::time_t now);

/// What a refund of a paid plan order returns now: the refundable part less its share of one
/// day, by the days left of the plan (the client estimates the same figure). Zero once no day is
/// left.
std::int64_t refundCents(const db::Order& order, std::time_t now);

class RecordService {
public:
  explicit RecordService(db::Store& store);

  static bool handles(const std::string& type);
  Outcome handle(const std::string& type, const Json& request, RequestContext& ctx);

private:
  Outcome buyLogs(const Json& request, RequestContext& ctx);
  Outcome refund(const Json& request, RequestContext& ctx);
  Outcome flowLogs(const Json& request, RequestContext& ctx);
  Outcome flowInfo(const Json& request, RequestContext& ctx);
  Outcome cdkLogs(RequestContext& ctx);
  Outcome useCdk(const Json& request, RequestContext& ctx);

  db::Store& store_;
  db::ShopStore shop_;
  // Wrong codes per account and per address: a code is a secret worth guessing.
  FailureLimiter cdkFailures_{10, 10 * 60 * 1000};
};

}  // namespace kx::service
