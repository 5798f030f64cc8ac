/*
 * Answers an account's requests about its paid orders, metered traffic and redeemed codes, and
 * takes refund requests and new codes. RecordService::handle passes each request type to one
 * private method, which checks the input, reads the stores and builds the Outcome. List replies
 * carry their rows in "text" as JSON objects joined by commas, with no brackets around them. The
 * traffic list and the traffic detail both go through trafficRuns, so a row picked from the list
 * is found again by its room and start time. Counts of wrong codes stay in cdkFailures_ from one
 * request to the next.
 */
#include "service/terminal/records.h"

#include "core/text/text.h"

#include <cmath>
#include <map>

namespace kx::service {

using kx::json::str;

namespace {

constexpr int kMaxRecords = 500;
constexpr int kMaxRedemptions = 100;
constexpr std::size_t kMaxCodeChars = 64;
// One text for every way a code can fail, so the answer does not tell which it was.
constexpr const char* kBadCode = "兑换码无效、已过期或已被使用";

// Completes a metered hour to a full time: "2024-05-01 14" becomes "2024-05-01 14:00:00".
std::string hourStart(const std::string& hour) { return hour + ":00:00"; }

// True for an empty string as well, so callers check the length first.
bool allDigits(std::string_view s) {
  for (const char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::int64_t nowMs() { return kx::text::localEpochMillis(); }

std::string trimmed(std::string s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  // Nothing but blanks gives an empty string; past this point find_last_not_of has a character to
  // find.
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// The public side of a room: natPort alone for HTTP and HTTPS, otherwise "ip:natPort". A server id
// that is not a positive number, or names no stored server, shows "-" in place of the ip.
std::string publicInfo(db::Store& store, const db::Room& room) {
  if (room.protocol == "HTTP" || room.protocol == "HTTPS") return room.natPort;
  std::int64_t serverId = std::atoll(room.natServerId.c_str());
  const auto server = serverId > 0 ? store.server(serverId) : std::nullopt;
  return (server ? server->ip : std::string("-")) + ":" + room.natPort;
}

}  // namespace

std::vector<TrafficRun> trafficRuns(db::Database& db, std::int64_t accountId, const std::string& hourPrefix,
                                    std::time_t now) {
  // The loop below relies on this order: a room's hours must arrive together and ascending for
  // neighbours to join. Only hours matching the prefix are read, so a run that began in the month
  // before shows here from its first hour in this month.
  auto st = db.prepare("SELECT nat_id, hour, bytes_in + bytes_out FROM traffic_hours WHERE account_id = ?1 "
                       "AND substr(hour, 1, length(?2)) = ?2 ORDER BY nat_id, hour");
  st.bind(1, accountId).bind(2, hourPrefix);
  std::vector<TrafficRun> runs;
  // Belongs to the run at the back of runs; it is compared only after the room is known to be the
  // same.
  std::time_t lastHour = 0;
  while (st.step()) {
    const std::int64_t natId = st.integer(0);
    const auto at = db::parseLocalTime(hourStart(st.text(1)));
    // An hour that does not parse is left out together with its bytes.
    if (!at) continue;
    // An hour right after the run's last one carries the run on; a gap starts another.
    if (runs.empty() || runs.back().natId != natId || *at - lastHour > 3600) runs.push_back({natId, db::localTimeText(*at), {}, 0});
    runs.back().bytes += st.integer(2);
    lastHour = *at;
    // The end is the hour's end, but not later than now and not earlier than the hour itself. For
    // the 14:00 hour, a now of 14:20 gives 14:20 and a now of 16:00 gives 15:00.
    runs.back().end = db::localTimeText(std::min<std::time_t>(*at + 3600, std::max<std::time_t>(now, *at)));
  }
  // The times are fixed-width text, so comparing them as strings compares them by date. Runs with
  // the same start keep their nat_id order.
  std::stable_sort(runs.begin(), runs.end(), [](const TrafficRun& a, const TrafficRun& b) { return a.start > b.start; });
  // Cut only after sorting, so the oldest runs are the ones dropped.
  if (runs.size() > static_cast<std::size_t>(kMaxRecords)) runs.resize(kMaxRecords);
  return runs;
}

std::int64_t refundCents(const db::Order& order, std::time_t now) {
  const auto paid = db::parseLocalTime(order.paidTime);
  // Traffic orders and orders without a readable payment time return nothing.
  if (!paid || order.flow()) return 0;
  const std::int64_t days = std::int64_t{order.quantity} * 30;
  // Rounded to whole days: with less than half a day left this is 0 and the refund ends.
  const double left = std::round(static_cast<double>(*paid + days * 86400 - now) / 86400.0);
  if (left <= 0) return 0;
  const double e = static_cast<double>(order.payCents) * kRefundPercent / 100.0;
  // For 3000 cents paid and 20 days left, e is 2700 and the result is 2700 - 135 = 2565. With one
  // day left e - e / 1 is 0, so the last day returns nothing either.
  return static_cast<std::int64_t>(std::floor(e - e / left));
}

RecordService::RecordService(db::Store& store) : store_(store), shop_(store.database()) {}

bool RecordService::handles(const std::string& type) {
  return type == "get_buy_logs" || type == "buy_refund" || type == "get_flow_logs" || type == "get_flow_info" ||
         type == "get_cdk_logs" || type == "use_cdk";
}

// Call only for a type that handles() accepts, since whatever is not matched above the last line
// is treated as a code to redeem. The methods dereference ctx.accountId unchecked, so the account
// must be set by then.
Outcome RecordService::handle(const std::string& type, const Json& request, RequestContext& ctx) {
  if (type == "get_buy_logs") return buyLogs(request, ctx);
  if (type == "buy_refund") return refund(request, ctx);
  if (type == "get_flow_logs") return flowLogs(request, ctx);
  if (type == "get_flow_info") return flowInfo(request, ctx);
  if (type == "get_cdk_logs") return cdkLogs(ctx);
  return useCdk(request, ctx);
}

Outcome RecordService::buyLogs(const Json& request, RequestContext& ctx) {
  const std::string now = db::localTimeText(shop_.now());
  std::string year = trimmed(str(request, "date"));
  if (year.empty()) year = now.substr(0, 4);
  if (year.size() != 4 || !allDigits(year)) return {replyOf(false, "请输入正确的年份，例如 " + now.substr(0, 4))};
  std::string text;
  for (const db::Order& o : shop_.paidOrders(*ctx.accountId, year, kMaxRecords)) {
    Json r = Json::object();
    r["pid"] = o.pid;
    r["time"] = o.paidTime;
    r["buy_group"] = o.productName + " " + o.config;
    r["pay_method"] = o.payMethod;
    r["rmb"] = db::yuanText(o.payCents);
    r["coupon_info"] = o.couponId ? o.couponText : "无";
    // "false" stays only for traffic orders in none of the refund states. A refundable plan gets
    // the percent and the plan's days, such as "90，30" for a quantity of 1, from which the client
    // estimates the refund.
    std::string refund = "false";
    if (o.status == "refund_requested") refund = "退款审核中";
    else if (o.status == "refunded") refund = "已退款 " + db::yuanText(o.refundCents) + " 元";
    else if (o.status == "refund_rejected") refund = "退款未通过";
    else if (!o.flow()) refund = std::to_string(kRefundPercent) + "，" + std::to_string(o.quantity * 30);
    r["refund_info"] = refund;
    r["pay_amount"] = db::yuanText(o.payCents);
    text += (text.empty() ? "" : ",") + kx::json::write(r);
  }
  Outcome out{replyOf(true)};
  out.reply["text"] = text;
  out.reply["date"] = year;
  out.reply["beijing_time"] = now;
  return out;
}

Outcome RecordService::refund(const Json& request, RequestContext& ctx) {
  const auto order = shop_.order(*ctx.accountId, str(request, "pid"));
  // Unpaid and cancelled orders get the same answer as an unknown pid.
  if (!order || order->status == "pending" || order->status == "cancelled") return {replyOf(false, "订单不存在")};
  if (order->flow()) return {replyOf(false, "该商品不支持退款")};
  if (order->status != "paid") return {replyOf(false, "该订单已申请过退款")};
  const std::int64_t cents = refundCents(*order, shop_.now());
  if (cents <= 0) return {replyOf(false, "该订单已超过可退款期限")};
  // The order may have changed since it was read, so the call names the status it expects to
  // replace; a false result is answered like a repeated request.
  if (!shop_.setOrderStatus(order->id, "paid", "refund_requested", cents)) return {replyOf(false, "该订单已申请过退款")};
  return {replyOf(true, "退款申请已提交，审核通过后将返还 " + db::yuanText(cents) + " 元优惠券")};
}

Outcome RecordService::flowLogs(const Json& request, RequestContext& ctx) {
  const std::string now = db::localTimeText(shop_.now());
  std::string month = trimmed(str(request, "date"));
  if (month.empty()) month = now.substr(0, 7);
  // The length test comes first because the index and the substr calls need all seven characters.
  // The month is two digits by then, so comparing it as text with "01" and "12" is a numeric range
  // check.
  const bool valid = month.size() == 7 && month[4] == '-' && allDigits(month.substr(0, 4)) && allDigits(month.substr(5)) &&
                     month.substr(5) >= "01" && month.substr(5) <= "12";
  if (!valid) return {replyOf(false, "请输入正确的年份-月份，例如 " + now.substr(0, 7))};
  std::map<std::int64_t, std::optional<db::Room>> rooms;
  std::string text;
  for (const TrafficRun& run : trafficRuns(store_.database(), *ctx.accountId, month, shop_.now())) {
    // Runs of one room share a single lookup. A deleted room stays empty in the map, is asked for
    // again at its next run, and is listed under a placeholder name.
    auto& room = rooms[run.natId];
    if (!room) room = store_.room(*ctx.accountId, run.natId);
    Json r = Json::object();
    r["nat_id"] = std::to_string(run.natId);
    r["nat_name"] = room ? room->natName : "已删除的房间";
    r["nat_port"] = room ? publicInfo(store_, *room) : "-";
    r["flow"] = std::to_string(run.bytes);
    r["start_time"] = run.start;
    r["end_time"] = run.end;
    text += (text.empty() ? "" : ",") + kx::json::write(r);
  }
  Outcome out{replyOf(true)};
  out.reply["text"] = text;
  out.reply["date"] = month;
  return out;
}

Outcome RecordService::flowInfo(const Json& request, RequestContext& ctx) {
  const std::string start = str(request, "start_time");
  const auto natId = kx::text::parseUnsigned(str(request, "nat_id"), INT64_MAX);
  if (!natId || !db::parseLocalTime(start)) return {replyOf(false, "请选择一条流量记录")};
  const auto room = store_.room(*ctx.accountId, static_cast<std::int64_t>(*natId));
  if (!room) return {replyOf(false, "房间已删除或不属于你，无法查询详细信息")};
  std::optional<TrafficRun> found;
  // Rebuilds the list for the month of the start time, the same one flowLogs showed, and picks the
  // run by exact start. The current run may have gained bytes and a later end since it was listed.
  for (const TrafficRun& run : trafficRuns(store_.database(), *ctx.accountId, start.substr(0, 7), shop_.now()))
    if (run.natId == room->natId && run.start == start) found = run;
  if (!found) return {replyOf(false, "没有找到这条流量记录")};
  const std::int64_t serverId = std::atoll(room->natServerId.c_str());
  const auto server = serverId > 0 ? store_.server(serverId) : std::nullopt;
  Json info = Json::object();
  info["nat_id"] = std::to_string(room->natId);
  info["nat_name"] = room->natName;
  info["nat_mode"] = room->natMode;
  info["nat_mbps"] = room->natMbps;
  info["protocol"] = room->protocol;
  info["n_ip"] = room->nIp;
  info["n_port"] = room->nPort;
  info["server_id"] = room->natServerId;
  info["server_name"] = server ? server->name : "-";
  info["server_ip"] = server ? server->ip : "-";
  info["nat_port"] = room->natPort;
  info["flow"] = std::to_string(found->bytes);
  info["sn"] = room->sn;
  info["start_time"] = found->start;
  info["end_time"] = found->end;
  Outcome out{replyOf(true)};
  out.reply["text"] = kx::json::write(info);
  return out;
}

Outcome RecordService::cdkLogs(RequestContext& ctx) {
  std::string text;
  for (const db::Redemption& r : shop_.redemptions(*ctx.accountId, kMaxRedemptions)) {
    Json o = Json::object();
    o["use_time"] = r.time;
    o["cdk"] = r.code;
    o["reward"] = r.reward;
    text += (text.empty() ? "" : ",") + kx::json::write(o);
  }
  Outcome out{replyOf(true)};
  out.reply["text"] = text;
  return out;
}

Outcome RecordService::useCdk(const Json& request, RequestContext& ctx) {
  const std::string code = trimmed(str(request, "cdk"));
  const std::int64_t now = nowMs();
  // The prefixes keep account ids and addresses apart in the one limiter.
  const std::string byAccount = "a" + std::to_string(*ctx.accountId), byAddress = "i" + ctx.peerIp;
  cdkFailures_.expire(now);
  // A limited caller hears the same answer as a wrong code, so the limit tells a guesser nothing.
  if (cdkFailures_.limited(byAccount, now) || cdkFailures_.limited(byAddress, now)) return {replyOf(false, kBadCode)};
  // An empty or overlong code does not reach the store but still counts as a failure below. The
  // length is in bytes.
  const auto reward = code.empty() || code.size() > kMaxCodeChars ? std::nullopt : shop_.redeem(*ctx.accountId, code);
  if (!reward) {
    cdkFailures_.failed(byAccount, now);
    cdkFailures_.failed(byAddress, now);
    return {replyOf(false, kBadCode)};
  }
  // Only the account's count is cleared; failures from the address go on counting for whoever else
  // uses it.
  cdkFailures_.succeeded(byAccount);
  // A traffic reward lets rooms held for want of traffic run again.
  store_.addCommand("traffic", std::to_string(*ctx.accountId));
  return {replyOf(true, "兑换成功，获得" + *reward)};
}

}  // namespace kx::service
