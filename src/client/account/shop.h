#pragma once
// The plan shop, the coupon picker, the payment page with its pending order, and the card pack's
// coupon sub-pages: their state and actions. Prices here are only the estimate; the service
// settles every order.
#include "client/app/choice_popup_model.h"
#include "client/app/context.h"
#include "client/app/form_dispatch.h"
#include "client/app/state.h"
#include "client/link/dispatcher.h"

#include <array>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kx::client {

inline constexpr std::string_view kShopLoading = "获取套餐商店信息中";
inline constexpr std::string_view kFetchFailed = "获取失败，请重新尝试";
inline constexpr std::string_view kOrderIdle = "确认下单", kOrderBusy = "下单中";
inline constexpr std::string_view kCancelIdle = "取消支付", kCancelBusy = "取消中";
inline constexpr std::string_view kConfirmIdle = "已完成支付", kConfirmBusy = "审核中";
inline constexpr std::string_view kCouponPrompt = "请选择你的叠加优惠券";
inline constexpr std::string_view kNoCouponStacking = "该商品无法叠加优惠券";
inline constexpr std::string_view kPendingNotice = "你有一笔订单未处理，请先支付或者取消";
inline constexpr std::string_view kAlipayCaption = "支付宝   ", kWechatCaption = "微信支付";
inline constexpr int kShopCards = 8, kShopOptions = 5, kPackCards = 4;

/// Pages of the personal-information window this slice fills.
enum class AccountPage { None = 0, Shop = 1, CardPack = 3, Payment = 5, Consumption = 6 };

/// 其他程序集.取优惠后金额: the price after the coupon whose caption holds "满 X-Y 元".
std::string priceAfterCoupon(const std::string& price, const std::string& couponCaption);
/// The caption of a coupon as the picker and the cards show it: "，今天后失效" under 12 hours
/// left, else "，" + days rounded + " 天后失效".
std::string couponCaption(const std::string& text, const std::string& timeout, std::time_t now);
/// Whole hours left to the timeout (fractions dropped), 0 when it does not parse.
long long couponHoursLeft(const std::string& timeout, std::time_t now);

struct ShopOption {
  std::string caption, price;
  bool shown = false;
  bool operator==(const ShopOption&) const = default;
};
/// group_price cut at "，" and "=" into option cards 1 to 5 (an empty item leaves its card hidden).
std::array<ShopOption, kShopOptions> shopOptions(const std::string& groupName, const std::string& groupPrice);

struct ShopView {
  std::string status{kShopLoading};
  bool statusShown = true;
  std::array<std::string, kShopCards> cards;  ///< group_name; empty = card hidden
  std::array<std::string, kShopCards> groups;  ///< the record texts
  int group = 0;                               ///< 1-8, 0 = none
  std::string groupText;
  std::array<ShopOption, kShopOptions> options;
  int option = 0;  ///< 1-5
  std::string discountLine;
  std::string couponLine{kCouponPrompt};
  bool pickerShown = false;
  bool pickerOpen = false;  ///< the arrow drawn open: coupon replies go to the picker
  std::string couponId;
  std::string estimate;
  std::string orderCaption{kOrderIdle};
  bool operator==(const ShopView&) const = default;
};

/// The payment page and the pending order (the five order variables live for the run only).
struct PaymentView {
  std::string pid, alipaySid, wechatSid, alipayCode, wechatCode;
  /// 购买商品, 购买配置, 商品原价, 商品优惠, 叠加优惠, 退款方式, 订单号, 手续费, 预付款, 有效期.
  std::array<std::string, 10> values;
  std::string amountLine;
  std::array<std::string, 2> methods;  ///< the two method buttons' captions
  int method = 0;                      ///< 1 or 2
  std::string codeText;                ///< what the QR picture shows; empty = the placeholder
  std::string cancelCaption{kCancelIdle}, confirmCaption{kConfirmIdle};
  bool pending() const { return !pid.empty(); }
  bool operator==(const PaymentView&) const = default;
};

struct CouponCard {
  std::string heading, caption, use, origin, stamp;
  bool shown = false;
  bool operator==(const CouponCard&) const = default;
};

struct CardPackView {
  int subPage = 1;  ///< 1 未使用, 2 已使用, 3 已过期, 4 福利兑换记录
  std::string status{"获取中"};
  bool statusShown = true;
  std::array<CouponCard, kPackCards> cards;
  std::array<std::string, 3> pageLabels{"1 / 1", "1 / 1", "1 / 1"};
  bool operator==(const CardPackView&) const = default;
};

/// Which page of the personal-information window to bring up; serial counts the requests.
struct AccountPageRequest {
  AccountPage page = AccountPage::None;
  std::uint64_t serial = 0;
  bool operator==(const AccountPageRequest&) const = default;
};

/// Replies seen per type and whether the last one succeeded: what kavrix-cli and tests wait on.
struct SeenReplies {
  std::map<std::string, std::uint64_t> counts;
  std::map<std::string, bool> ok;
  std::uint64_t count(const std::string& type) const {
    const auto it = counts.find(type);
    return it == counts.end() ? 0 : it->second;
  }
  void note(const Reply& r) {
    ++counts[r.type];
    ok[r.type] = r.ok();
  }
  bool operator==(const SeenReplies&) const = default;
};

struct ShopEnv {
  ClientContext* ctx = nullptr;
  /// The authenticated send with the auto flag as given; false when nothing went out.
  std::function<bool(const std::string& request, bool autoFlag)> send;
  std::function<std::chrono::system_clock::time_point()> now;  ///< default: system clock
  /// The personal-information window's left and top (the coupon picker sits against it).
  std::function<std::pair<int, int>()> windowOrigin;
  /// A confirmed payment changed the plan or the traffic: what shows it is fetched again now
  /// rather than at the account monitor's next pass.
  std::function<void()> paid;
};

class PlanShop {
public:
  PlanShop(ShopEnv env, Dispatcher& dispatcher, ChoicePopupModel& popup);

  StateCell<ShopView>& shop() { return shop_; }
  StateCell<PaymentView>& payment() { return payment_; }
  StateCell<CardPackView>& cardPack() { return pack_; }
  StateCell<AccountPageRequest>& pageRequest() { return pages_; }
  StateCell<SeenReplies>& seen() { return seen_; }

  /// "更换套餐 / 续费套餐 / 了解套餐" or "购买": the payment page while an order is pending,
  /// else the shop is requested.
  void open();
  /// 其他程序集.获取套餐商店信息 (also the shop's refresh button).
  bool requestShop();
  void selectGroup(int n);
  void selectOption(int n);
  /// A click on the coupon line, its frame or its arrow.
  void openCouponPicker();
  /// The picker closed (a picked row follows): the coupon line starts over.
  void pickerClosed();
  void cancelStacking();
  /// "确认下单".
  bool placeOrder();
  /// The method buttons (1 or 2); a button without a caption does nothing.
  void selectMethod(int n);
  /// "取消支付" and "已完成支付".
  bool cancelPayment();
  bool confirmPayment();
  /// Link lost: the busy captions return to idle.
  void restoreButtons();

  /// Card pack: opening (sub-page 1), the sub-page buttons 1 to 3, previous and next.
  void openCardPack();
  bool selectSubPage(int k);
  bool turnPage(bool previous);

private:
  void onShop(const Reply& r);
  void onCoupons(const Reply& r);
  void onOrder(const Reply& r);
  void onCancelled(const Reply& r);
  void onConfirmed(const Reply& r);
  void pickCoupon(const ChoiceRow& row);
  bool requestCoupons(const std::string& type, const std::string& page, const std::string& status);
  void showEstimate(ShopView& v) const;
  void showPage(AccountPage page);
  std::time_t nowT() const;

  ShopEnv env_;
  ChoicePopupModel& popup_;
  StateCell<ShopView> shop_;
  StateCell<PaymentView> payment_;
  StateCell<CardPackView> pack_;
  StateCell<AccountPageRequest> pages_;
  StateCell<SeenReplies> seen_;
};

/// The card pack's stamp and empty text by sub-page (1 to 3).
std::string_view couponStamp(int subPage);
std::string_view couponStatusOf(int subPage);

}  // namespace kx::client
