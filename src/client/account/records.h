#pragma once
// The account's records: consumption (with refunds and make-up orders), the traffic log (with
// the detail report of one run) and redemption (with redeeming a code); and the numeric column
// sort the lists share.
#include "client/account/shop.h"
#include "client/app/choice_popup_model.h"
#include "client/app/context.h"
#include "client/app/form_dispatch.h"
#include "client/app/state.h"
#include "client/link/dispatcher.h"

#include <array>
#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kx::client {

inline constexpr std::string_view kRefundIdle = "申请退款", kRefundBusy = "申请中";
inline constexpr std::string_view kRedeemIdle = "兑换福利", kRedeemBusy = "兑换中";
inline constexpr std::string_view kCodePlaceholder = "请输入兑换码";
inline constexpr std::string_view kRefundQuestion = "退款的金额会变成优惠券返还到账户，确认退款吗？";
inline constexpr std::string_view kRedemptionNote = "仅展示最近 100 条兑换记录";

/// 其他程序集.CompareFunc: both texts as whole numbers (not a number counts as 0).
long long wholeNumber(std::string_view text);
/// 其他程序集.排序列表 for the rows of a choice list: ascending by the sort column.
void sortRowsNumeric(std::vector<ChoiceRow>& rows);
/// The same for table rows by one column.
void sortRowsNumeric(std::vector<std::vector<std::string>>& rows, std::size_t column);

/// Column 5 of a consumption row: "预估 " + E − E ÷ R + " 元" for "pct，days"; "不支持" for
/// "false"; any other text as sent. With no day left (R ≤ 0) nothing is refundable: "已过退款期".
std::string refundColumn(const std::string& refundInfo, const std::string& time, const std::string& payAmount,
                         const std::string& beijingTime);

/// The traffic report of one run (the get_flow_info text), lines ended by CRLF but the last.
struct TrafficReportNames {
  std::function<std::string(const std::string& mode)> modeCaption;          ///< 中转服务器 / 中转 + P2P
  std::function<std::string(const std::string& mbps)> bandwidthCaption;    ///< the editor's current captions
  std::function<std::string(const std::string& sn)> deviceName;            ///< empty when unknown
};
std::string trafficReport(const std::string& text, const TrafficReportNames& names);

struct RecordList {
  std::string heading;
  std::string status{"获取中"};
  bool statusShown = true;
  std::vector<std::vector<std::string>> rows;
  int selected = -1;
  bool hasSelection() const { return selected >= 0 && selected < static_cast<int>(rows.size()); }
  bool operator==(const RecordList&) const = default;
};

inline RecordList titledList(std::string heading) {
  RecordList l;
  l.heading = std::move(heading);
  return l;
}

struct RecordsView {
  RecordList consumption = titledList("我的消费记录，查询中");
  RecordList traffic = titledList("我的流量日志，查询中");
  RecordList redemption;
  std::string refundCaption{kRefundIdle};
  std::string codeBox{kCodePlaceholder};
  bool codePlaceholder = true;  ///< the box shows its grey placeholder
  std::string redeemCaption{kRedeemIdle};
  bool operator==(const RecordsView&) const = default;
};

struct RecordsEnv {
  ClientContext* ctx = nullptr;
  std::function<bool(const std::string& request, bool autoFlag)> send;
  std::function<std::chrono::system_clock::time_point()> now;
  /// Copies to the clipboard (the desktop's; kavrix-cli and tests keep their own).
  std::function<void(const std::string&)> copy;
  /// OK/Cancel box owned by the main window; true on OK. Default: OK.
  std::function<bool(const std::string& text)> confirm;
  /// A redeemed code added traffic or a coupon: the profile is fetched again now.
  std::function<void()> redeemed;
  TrafficReportNames names;
};

class AccountRecords {
public:
  AccountRecords(RecordsEnv env, Dispatcher& dispatcher, FormModel& form);

  StateCell<RecordsView>& view() { return view_; }
  StateCell<SeenReplies>& seen() { return seen_; }

  /// Opening the records page, the traffic log and the redemption sub-page.
  bool requestConsumption();
  bool requestTraffic();
  bool requestRedemption();
  /// The form window emptied a list before its query went out.
  void clearForQuery(FormList list);

  void select(int which, int row);  ///< which: 0 consumption, 1 traffic
  /// "复制订单号".
  bool copyOrderNumber();
  /// "申请退款" after its confirmation box.
  bool requestRefund();
  /// "申请补单" and the two "查询更多": the form window centred at (left, top).
  void openMakeUp(int left, int top);
  void openMoreConsumption(int left, int top);
  void openMoreTraffic(int left, int top);
  /// "详细信息".
  bool requestDetail();
  /// The code box's focus and text, and "兑换福利".
  void codeFocus(bool in);
  void setCode(const std::string& text);
  bool redeem();
  void restoreButtons();
  /// Sorts the consumption or traffic list by a column as whole numbers.
  void sortBy(int which, std::size_t column);

private:
  void onBuyLogs(const Reply& r);
  void onFlowLogs(const Reply& r);
  void onCdkLogs(const Reply& r);
  void onFlowInfo(const Reply& r);
  std::string year() const;

  RecordsEnv env_;
  FormModel& form_;
  StateCell<RecordsView> view_;
  StateCell<SeenReplies> seen_;
};

}  // namespace kx::client
