/*
 * Fills the consumption, traffic and redemption lists from replies and sends the actions on them,
 * such as refunds, detail queries and code redemption. A request writes a loading or busy state
 * into view_, then hands JSON text to env_.send; the dispatcher brings the reply to a handler that
 * rewrites view_. Later actions read order numbers and rooms back from fixed column positions, so
 * row layout and actions must change together. The busy captions also act as locks against a
 * second refund or redemption. The free functions do the arithmetic and text building without
 * touching that state.
 */
#include "client/account/records.h"

#include "client/account/profile.h"
#include "core/json/json.h"
#include "core/text/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace kx::client {

namespace {

// Each value is copied into the JSON object as a string, so the views need to live only for the
// call and numbers go out as text.
std::string request(std::initializer_list<std::pair<const char*, std::string_view>> members) {
  json::Json j = json::Json::object();
  for (const auto& [k, v] : members) j[k] = std::string(v);
  return json::write(j);
}

// Rounds to cents and drops trailing zeros: 12.50 gives "12.5" and 3.00 gives "3". The format
// always writes a point, so stripping zeros stops there and 100.00 keeps its whole part. A tiny
// negative such as -0.001 would end as "-0" and is returned as "0".
std::string twoDecimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", std::round(v * 100.0) / 100.0);
  std::string s = buf;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s == "-0" ? "0" : s;
}

// Reads the leading number and ignores what follows, so "80%" counts as 80. Text without a number,
// infinity and NaN count as 0, which keeps them out of the refund formula.
double number(const std::string& s) {
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  return end == s.c_str() || !std::isfinite(v) ? 0.0 : v;
}

constexpr const char* kFailed = "获取失败，请重新尝试";

}  // namespace

// Reading stops at the first character that is not a digit: " 12.5" gives 12 and "-3" gives -3. A
// value too large for long long gives 0, as does text that starts with a letter.
long long wholeNumber(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  long long v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() ? v : 0;
}

// The stable sort keeps rows with equal keys in the order they arrived, including those that count
// as 0.
void sortRowsNumeric(std::vector<ChoiceRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const ChoiceRow& a, const ChoiceRow& b) { return wholeNumber(a.sort) < wholeNumber(b.sort); });
}

void sortRowsNumeric(std::vector<std::vector<std::string>>& rows, std::size_t column) {
  // A row too short for the column sorts as 0 instead of being read past its end.
  auto at = [column](const std::vector<std::string>& r) { return column < r.size() ? wholeNumber(r[column]) : 0; };
  std::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) { return at(a) < at(b); });
}

// Example: "80，7" with 100 paid two days ago leaves R = 5 days and E = 100 × 80 × 0.01 = 80, so
// the column shows 80 − 80 ÷ 5 = 64. The estimate shrinks as R falls and reaches 0 on the last
// day, when R is 1.
std::string refundColumn(const std::string& refundInfo, const std::string& time, const std::string& payAmount,
                         const std::string& beijingTime) {
  const auto comma = refundInfo.find("，");
  // Only a text with exactly one full-width comma is taken as percentage and days; one with two
  // commas is returned as sent.
  const bool pair = comma != std::string::npos && refundInfo.find("，", comma + 1) == std::string::npos;
  if (pair) {
    const double pct = number(refundInfo.substr(0, comma));
    // The full-width comma takes several bytes in UTF-8, so its own length is skipped rather than
    // one character.
    const double days = number(refundInfo.substr(comma + std::string_view("，").size()));
    const auto bought = parseLocalDateTime(time);
    // Both times go through the same local-time reading, so the client's own clock plays no part
    // in the days left.
    const auto now = parseLocalDateTime(beijingTime);
    if (!bought || !now) return refundInfo;
    const double end = static_cast<double>(*bought) + days * 86400.0;
    // Rounded to whole days, so less than half a day left already counts as none and takes the
    // expired branch below.
    const double r = std::round((end - static_cast<double>(*now)) / 86400.0);
    // The formula divides by the days left; with none left nothing is refundable any more.
    if (r <= 0) return "已过退款期";
    const double e = number(payAmount) * pct * 0.01;
    return "预估 " + twoDecimals(e - e / r) + " 元";
  }
  if (refundInfo == "false") return "不支持";
  return refundInfo;
}

std::string trafficReport(const std::string& text, const TrafficReportNames& names) {
  const auto parsed = json::parse(text);
  // Text that does not parse to an object is replaced by an empty one, so the report still comes
  // out with its labels.
  const json::Json o = parsed && parsed->is_object() ? *parsed : json::Json::object();
  auto s = [&](const char* k) { return json::str(o, k); };
  const std::string protocol = s("protocol");
  const std::string device = names.deviceName ? names.deviceName(s("sn")) : std::string();
  const auto start = parseLocalDateTime(s("start_time")), end = parseLocalDateTime(s("end_time"));
  // If either time cannot be read the run counts as 0 seconds, while the start and end lines still
  // show the texts as sent.
  const std::int64_t seconds = start && end ? static_cast<std::int64_t>(*end - *start) : 0;
  std::string r;
  r += "房间 ID：" + s("nat_id") + "\r\n";
  r += "房间名称：" + s("nat_name") + "\r\n";
  // An unset caption function falls back to the raw value from the reply, so the report needs none
  // of the names to be supplied.
  r += "房间模式：" + (names.modeCaption ? names.modeCaption(s("nat_mode")) : s("nat_mode")) + "\r\n";
  r += "带宽模式：" + (names.bandwidthCaption ? names.bandwidthCaption(s("nat_mbps")) : s("nat_mbps")) + "\r\n";
  r += "房间协议：" + protocol + "\r\n";
  r += "内网信息：" + s("n_ip") + ":" + s("n_port") + "\r\n\r\n";
  r += "服务器 ID：" + s("server_id") + "\r\n";
  r += "服务器名称：" + s("server_name") + "\r\n";
  // For HTTP and HTTPS the nat_port member is shown alone, without the server address that other
  // protocols put before it.
  r += "公网信息：" + (protocol == "HTTP" || protocol == "HTTPS" ? s("nat_port") : s("server_ip") + ":" + s("nat_port")) +
       "\r\n\r\n";
  r += "消耗流量：" + text::formatTraffic(s("flow"), 2) + "\r\n";
  r += device.empty() ? "运行设备：设备码不存在，设备码 " + s("sn") + "\r\n" : "运行设备：" + device + "\r\n";
  r += "启动时间：" + s("start_time") + "\r\n";
  r += "结束时间：" + s("end_time") + "\r\n";
  r += "运行时长：" + text::formatDuration(seconds, text::DurationForm::HoursLong);
  return r;
}

// The handlers registered here capture this, so the object must outlive the dispatcher's use of
// them. env_.now falls back to the system clock; a caller can supply its own to fix the time.
AccountRecords::AccountRecords(RecordsEnv env, Dispatcher& dispatcher, FormModel& form)
    : env_(std::move(env)), form_(form) {
  if (!env_.now) env_.now = [] { return std::chrono::system_clock::now(); };
  auto on = [&](const char* type, std::function<void(const Reply&)> handler) {
    // The reply is noted in seen_ after its handler returns, so whoever waits on seen_ finds view_
    // already updated.
    dispatcher.on(type, [this, handler = std::move(handler)](const Reply& r) {
      handler(r);
      seen_.update([&](SeenReplies& s) { s.note(r); });
    });
  };
  on("get_buy_logs", [this](const Reply& r) { onBuyLogs(r); });
  on("get_flow_logs", [this](const Reply& r) { onFlowLogs(r); });
  on("get_cdk_logs", [this](const Reply& r) { onCdkLogs(r); });
  on("get_flow_info", [this](const Reply& r) { onFlowInfo(r); });
  // The button is released on success and failure alike, but the list is fetched again only when a
  // refund went through and its row may have changed.
  on("buy_refund", [this](const Reply& r) {
    view_.update([](RecordsView& v) { v.refundCaption = std::string(kRefundIdle); });
    if (r.ok()) requestConsumption();
  });
  on("apply_pid", [this](const Reply& r) {
    if (r.ok()) requestConsumption();
  });
  on("use_cdk", [this](const Reply& r) {
    // The caption is released on either result. The box goes back to its placeholder only on
    // success, so a refused code stays there to be corrected.
    view_.update([&](RecordsView& v) {
      v.redeemCaption = std::string(kRedeemIdle);
      if (r.ok()) {
        v.codeBox = std::string(kCodePlaceholder);
        v.codePlaceholder = true;
      }
    });
    // The new redemption joins the list at once, and whatever it gave shows.
    if (!r.ok()) return;
    requestRedemption();
    if (env_.redeemed) env_.redeemed();
  });
}

// Returns year and month, such as "2025-03", in local time; openMoreConsumption cuts it down to
// the year.
std::string AccountRecords::year() const {
  const std::time_t t = std::chrono::system_clock::to_time_t(env_.now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m", &tm);
  return buf;
}

// Any list other than BuyLogs is taken as the traffic log. The heading is kept, unlike in
// requestConsumption and requestTraffic, which replace the whole list.
void AccountRecords::clearForQuery(FormList list) {
  view_.update([&](RecordsView& v) {
    RecordList& l = list == FormList::BuyLogs ? v.consumption : v.traffic;
    l.rows.clear();
    l.selected = -1;
    l.status = "获取中";
    l.statusShown = true;
  });
}

bool AccountRecords::requestConsumption() {
  // A fresh titledList drops the old rows and selection and brings back the loading status in one
  // step. It must come before the send, or a quick reply could be overwritten by the loading
  // state.
  view_.update([](RecordsView& v) {
    v.consumption = titledList("我的消费记录，查询中");
  });
  return env_.send(request({{"type", "get_buy_logs"}}), true);
}

bool AccountRecords::requestTraffic() {
  view_.update([](RecordsView& v) { v.traffic = titledList("我的流量日志，查询中"); });
  return env_.send(request({{"type", "get_flow_logs"}}), true);
}

bool AccountRecords::requestRedemption() {
  // The same reset with an empty heading, since onCdkLogs never sets one.
  view_.update([](RecordsView& v) { v.redemption = titledList(""); });
  return env_.send(request({{"type", "get_cdk_logs"}}), true);
}

void AccountRecords::onBuyLogs(const Reply& r) {
  if (!r.ok()) {
    // The server's own text is preferred and the general message stands in when it is empty. The
    // selection index is left as it was, but hasSelection() refuses it because the rows are gone.
    const std::string text = r.get("text");
    view_.update([&](RecordsView& v) {
      v.consumption.rows.clear();
      v.consumption.status = text.empty() ? std::string(kFailed) : text;
      v.consumption.statusShown = true;
    });
    return;
  }
  // The server's time is handed to each row's refundColumn, so all estimates in one reply use the
  // same moment.
  const std::string now = r.get("beijing_time"), date = r.get("date");
  std::vector<std::vector<std::string>> rows;
  for (const auto& o : json::splitRecords(r.get("text"))) {
    auto s = [&](const char* k) { return json::str(o, k); };
    // Column 0 must stay the order number: copyOrderNumber and requestRefund read it from there.
    rows.push_back({s("pid"), s("time"), s("buy_group"), s("pay_method") + " " + s("rmb") + " 元", s("coupon_info"),
                    refundColumn(s("refund_info"), s("time"), s("pay_amount"), now)});
  }
  view_.update([&](RecordsView& v) {
    // The heading takes its count before the rows are moved away. An empty reply leaves the
    // heading as it was and just hides the status.
    if (!rows.empty())
      v.consumption.heading = "我的消费记录，查询 " + date + " 数据（" + std::to_string(rows.size()) + " 条）";
    v.consumption.rows = std::move(rows);
    v.consumption.selected = -1;
    v.consumption.statusShown = false;
  });
}

void AccountRecords::onFlowLogs(const Reply& r) {
  if (!r.ok()) {
    const std::string text = r.get("text");
    view_.update([&](RecordsView& v) {
      v.traffic.rows.clear();
      v.traffic.status = text.empty() ? std::string(kFailed) : text;
      v.traffic.statusShown = true;
    });
    return;
  }
  const std::string date = r.get("date");
  std::vector<std::vector<std::string>> rows;
  for (const auto& o : json::splitRecords(r.get("text"))) {
    auto s = [&](const char* k) { return json::str(o, k); };
    const auto start = parseLocalDateTime(s("start_time")), end = parseLocalDateTime(s("end_time"));
    const std::int64_t seconds = start && end ? static_cast<std::int64_t>(*end - *start) : 0;
    // requestDetail sends columns 0, 2 and 4 back as room, port and start time, so these positions
    // are fixed.
    rows.push_back({s("nat_id"), s("nat_name"), s("nat_port"), text::formatTraffic(s("flow"), 2), s("start_time"),
                    text::formatDuration(seconds, text::DurationForm::DaysPadded)});
  }
  view_.update([&](RecordsView& v) {
    if (!rows.empty()) v.traffic.heading = "我的流量日志，查询 " + date + " 数据（" + std::to_string(rows.size()) + " 条）";
    v.traffic.rows = std::move(rows);
    v.traffic.selected = -1;
    v.traffic.statusShown = false;
  });
}

void AccountRecords::onCdkLogs(const Reply& r) {
  if (!r.ok()) {
    const std::string text = r.get("text");
    view_.update([&](RecordsView& v) {
      v.redemption.rows.clear();
      v.redemption.status = text.empty() ? std::string(kFailed) : text;
      v.redemption.statusShown = true;
    });
    return;
  }
  std::vector<std::vector<std::string>> rows;
  for (const auto& o : json::splitRecords(r.get("text")))
    rows.push_back({json::str(o, "use_time"), json::str(o, "cdk"), json::str(o, "reward")});
  view_.update([&](RecordsView& v) {
    // Both status fields must be set before the move below, after which rows no longer tells
    // whether there were records.
    v.redemption.statusShown = rows.empty();
    v.redemption.status = rows.empty() ? "没有兑换记录" : "";
    v.redemption.rows = std::move(rows);
  });
}

void AccountRecords::onFlowInfo(const Reply& r) {
  // A failed reply opens no box here; without a context there is nowhere to show the report
  // either.
  if (!r.ok() || !env_.ctx) return;
  env_.ctx->threadMessageBox(trafficReport(r.get("text"), env_.names), "查询结果如下");
}

void AccountRecords::select(int which, int row) {
  view_.update([&](RecordsView& v) {
    RecordList& l = which == 0 ? v.consumption : v.traffic;
    // A row outside the list clears the selection instead of being stored.
    l.selected = row >= 0 && row < static_cast<int>(l.rows.size()) ? row : -1;
  });
}

bool AccountRecords::copyOrderNumber() {
  const RecordsView v = view_.get();
  if (!v.consumption.hasSelection()) return false;
  if (env_.copy) env_.copy(v.consumption.rows[static_cast<std::size_t>(v.consumption.selected)][0]);
  if (env_.ctx) env_.ctx->showNotice("复制订单号成功", 0, 3);
  return true;
}

bool AccountRecords::requestRefund() {
  const RecordsView v = view_.get();
  if (!v.consumption.hasSelection()) return false;
  // The number is copied before the confirmation box opens, so a list refreshed meanwhile cannot
  // swap the order being refunded.
  const std::string pid = v.consumption.rows[static_cast<std::size_t>(v.consumption.selected)][0];
  if (env_.confirm && !env_.confirm(std::string(kRefundQuestion))) return false;
  // Read again rather than from v, because another refund may have started while the box was open.
  if (view_.get().refundCaption != kRefundIdle) return false;
  // Busy before the send: the reply may be handled on the link's thread before send returns.
  view_.update([](RecordsView& s) { s.refundCaption = std::string(kRefundBusy); });
  if (env_.send(request({{"type", "buy_refund"}, {"pid", pid}}), false)) return true;
  // Without a send there will be no reply to release the button, so it is done here.
  view_.update([](RecordsView& s) { s.refundCaption = std::string(kRefundIdle); });
  return false;
}

void AccountRecords::openMakeUp(int left, int top) {
  form_.open("", "申请补单", "商家订单号", "付款后没有在页面确认支付状态，可以尝试输入商家订单号补单", left, top, "", false, "",
             true, "");
}

void AccountRecords::openMoreConsumption(int left, int top) {
  // The first four characters of "2025-03" prefill the form with "2025".
  form_.open(year().substr(0, 4), "查询更多消费记录", "年份", "输入你需要查询的年份", left, top, "", false, "", true, "");
}

void AccountRecords::openMoreTraffic(int left, int top) {
  form_.open(year(), "查询更多流量日志", "年份-月份", "输入你需要查询的年份-月份，注意格式不要错误", left, top, "", false, "",
             true, "");
}

bool AccountRecords::requestDetail() {
  const RecordsView v = view_.get();
  if (!v.traffic.hasSelection()) return false;
  const auto& row = v.traffic.rows[static_cast<std::size_t>(v.traffic.selected)];
  // The three values together name one run; they are taken from the row exactly as the server sent
  // them.
  return env_.send(request({{"type", "get_flow_info"}, {"nat_id", row[0]}, {"nat_port", row[2]}, {"start_time", row[4]}}),
                   false);
}

void AccountRecords::codeFocus(bool in) {
  // The flag, not the text, decides whether the box holds the placeholder, so typed text that
  // happens to match it is kept when focus returns. Leaving an empty box puts the placeholder
  // back.
  view_.update([&](RecordsView& v) {
    if (in && v.codePlaceholder) {
      v.codeBox.clear();
      v.codePlaceholder = false;
    } else if (!in && v.codeBox.empty()) {
      v.codeBox = std::string(kCodePlaceholder);
      v.codePlaceholder = true;
    }
  });
}

void AccountRecords::setCode(const std::string& text) {
  view_.update([&](RecordsView& v) {
    v.codeBox = text;
    // Cleared even for empty text; the placeholder returns once the focus leaves.
    v.codePlaceholder = false;
  });
}

bool AccountRecords::redeem() {
  const RecordsView v = view_.get();
  if (v.redeemCaption != kRedeemIdle) return false;
  // The box's text as it stands, the placeholder included, as the button always sent it.
  view_.update([](RecordsView& s) { s.redeemCaption = std::string(kRedeemBusy); });
  if (env_.send(request({{"type", "use_cdk"}, {"cdk", v.codeBox}}), false)) return true;
  view_.update([](RecordsView& s) { s.redeemCaption = std::string(kRedeemIdle); });
  return false;
}

// A busy caption blocks requestRefund and redeem, so this frees both when no reply will come to do
// it.
void AccountRecords::restoreButtons() {
  view_.update([](RecordsView& v) {
    v.refundCaption = std::string(kRefundIdle);
    v.redeemCaption = std::string(kRedeemIdle);
  });
}

void AccountRecords::sortBy(int which, std::size_t column) {
  view_.update([&](RecordsView& v) {
    RecordList& l = which == 0 ? v.consumption : v.traffic;
    sortRowsNumeric(l.rows, column);
    // The index would point at a different row after sorting, and a refund could then go to the
    // wrong order.
    l.selected = -1;
  });
}

}  // namespace kx::client
