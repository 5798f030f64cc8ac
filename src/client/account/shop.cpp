/*
 * Runs a purchase from loading the shop groups through choosing group, option and coupon to
 * placing an order and then cancelling or confirming it; a card pack lists coupons beside it.
 * Network steps mark a state cell as loading or busy, send JSON through env_.send and end in a
 * reply handler that updates the cells. A pending payment comes first: open() leads back to it
 * until a cancel or confirm reply resets it. Coupon replies serve both picker and card pack, told
 * apart by the pickerOpen flag. Busy captions keep an action from being sent twice.
 */
#include "client/account/shop.h"

#include "client/account/profile.h"
#include "client/account/records.h"
#include "core/json/json.h"
#include "core/text/text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kx::client {

namespace {

// Prices are compared as binary fractions, so a difference this small counts as none.
constexpr double kEpsilon = 0.0000001;

// Values are copied into the object as strings, so numbers such as the option go out as text too.
std::string request(std::initializer_list<std::pair<const char*, std::string_view>> members) {
  json::Json j = json::Json::object();
  for (const auto& [k, v] : members) j[k] = std::string(v);
  return json::write(j);
}

/// A number as the estimate reads one: leading blanks, then digits; anything else counts as 0.
double number(const std::string& s) {
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  return end == s.c_str() || !std::isfinite(v) ? 0.0 : v;
}

// Writes six decimals and trims them: 19.500000 gives "19.5" and 20.000000 gives "20". Trimming
// ends at the point, so zeros of the whole part stay.
std::string plainDecimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  std::string s = buf;
  while (s.find('.') != std::string::npos && (s.back() == '0' || s.back() == '.')) {
    const bool dot = s.back() == '.';
    s.pop_back();
    if (dot) break;
  }
  return s == "-0" ? "0" : s;
}

// Empty pieces are kept, so "a，，b" gives three and the positions still count; a text without the
// separator comes back as one piece. The separator must not be empty, or the search would never
// advance.
std::vector<std::string> splitOn(const std::string& s, std::string_view sep) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    const auto at = s.find(sep, from);
    out.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return out;
    from = at + sep.size();
  }
}

// The three tables share one index, the sub-page minus one. The kStatuses texts are also sent to
// the server as coupon_status, so they are more than captions.
constexpr std::array<std::string_view, 3> kStamps = {"未\r\n使\r\n用", "已\r\n使\r\n用", "已\r\n过\r\n期"};
constexpr std::array<std::string_view, 3> kStatuses = {"未使用", "已使用", "已过期"};
constexpr std::array<std::string_view, 3> kEmpty = {"没有可用优惠券", "没有已用优惠券", "没有过期优惠券"};

}  // namespace

// Sub-pages run from 1 to 3; clamping makes 0 read the first entry and 4 the last instead of
// leaving the table.
std::string_view couponStamp(int subPage) { return kStamps[static_cast<std::size_t>(std::clamp(subPage, 1, 3) - 1)]; }
std::string_view couponStatusOf(int subPage) {
  return kStatuses[static_cast<std::size_t>(std::clamp(subPage, 1, 3) - 1)];
}

// Reads "满 X-Y 元" out of the coupon's caption and takes Y off a price above X. With "满 50-10 元" a
// price of 60 gives "50", while 50 itself comes back unchanged. A caption in another form leaves
// the price as it is.
std::string priceAfterCoupon(const std::string& price, const std::string& caption) {
  const auto open = caption.find("满 ");
  if (open == std::string::npos) return price;
  const auto from = open + std::string_view("满 ").size();
  const auto close = caption.find(" 元", from);
  if (close == std::string::npos) return price;
  const auto parts = splitOn(caption.substr(from, close - from), "-");
  if (parts.size() != 2) return price;
  const double p = number(price), x = number(parts[0]), y = number(parts[1]);
  if (p - x <= kEpsilon) return price;
  if (p - y > kEpsilon) return plainDecimal(p - y);
  // A coupon worth as much as the price or more still leaves the smallest payable amount: 8 with
  // "满 5-10 元" gives 0.01.
  return "0.01";
}

long long couponHoursLeft(const std::string& timeout, std::time_t now) {
  const auto t = parseLocalDateTime(timeout);
  if (!t) return 0;
  // Whole hours, with the remainder dropped: 59 minutes left counts as 0. Expired coupons give 0
  // or a negative number.
  return static_cast<long long>((*t - now) / 3600);
}

std::string couponCaption(const std::string& text, const std::string& timeout, std::time_t now) {
  const auto t = parseLocalDateTime(timeout);
  const long long hours = couponHoursLeft(timeout, now);
  // Below 12 hours the rounding further down would give 0 days, so the fixed wording takes over.
  // From there it gives at least 1: 12 hours is 0.5 days and rounds to 1, and 36 hours rounds to
  // 2.
  if (!t || hours < 12) return text + "，今天后失效";
  const long long days = std::llround(static_cast<double>(*t - now) / 86400.0);
  return text + "，" + std::to_string(days) + " 天后失效";
}

// Example: "1=10，3=28" gives options of 1 and 3 months priced 10 and 28. The unit depends on the
// group name, and openCouponPicker later looks for it in the caption.
std::array<ShopOption, kShopOptions> shopOptions(const std::string& groupName, const std::string& groupPrice) {
  std::array<ShopOption, kShopOptions> out;
  const auto items = splitOn(groupPrice, "，");
  for (std::size_t i = 0; i < items.size() && i < out.size(); ++i) {
    // The slot stays hidden rather than being closed up, because placeOrder sends the option's
    // position as price_id.
    if (items[i].empty()) continue;
    const auto eq = items[i].find('=');
    // Without an equals sign eq is npos, so the whole piece becomes the quantity and the price
    // stays empty.
    const std::string q = items[i].substr(0, eq);
    out[i].caption = q + (groupName == "流量包" ? " GB" : " 个月");
    out[i].price = eq == std::string::npos ? std::string() : items[i].substr(eq + 1);
    out[i].shown = true;
  }
  return out;
}

// The handlers and the popup callbacks capture this, so the shop must outlive their use by the
// dispatcher and the popup.
PlanShop::PlanShop(ShopEnv env, Dispatcher& dispatcher, ChoicePopupModel& popup)
    : env_(std::move(env)), popup_(popup) {
  if (!env_.now) env_.now = [] { return std::chrono::system_clock::now(); };
  auto on = [&](const char* type, void (PlanShop::*handler)(const Reply&)) {
    dispatcher.on(type, [this, handler](const Reply& r) {
      (this->*handler)(r);
      // Noted after the handler, so a caller waiting on seen_ finds the cells already updated.
      seen_.update([&](SeenReplies& s) { s.note(r); });
    });
  };
  on("get_shop_group", &PlanShop::onShop);
  on("get_coupon_info", &PlanShop::onCoupons);
  on("shop_buy", &PlanShop::onOrder);
  on("remove_shop_buy", &PlanShop::onCancelled);
  on("success_shop_buy", &PlanShop::onConfirmed);
  popup_.setReceiver(ChoiceKind::Coupon, [this](const ChoiceRow& row) { pickCoupon(row); });
  // The picker closes before a picked row arrives, so a pick still ends with its coupon.
  popup_.view().subscribe([this](const ChoicePopupView& v) {
    if (!v.visible) pickerClosed();
  });
}

std::time_t PlanShop::nowT() const { return std::chrono::system_clock::to_time_t(env_.now()); }

void PlanShop::showPage(AccountPage page) {
  pages_.update([&](AccountPageRequest& p) {
    p.page = page;
    // The serial makes a repeated request for the same page differ from the one before.
    ++p.serial;
  });
}

// An unfinished payment must be cancelled or confirmed before the shop can be used again, so it is
// shown instead and no shop request goes out.
void PlanShop::open() {
  if (payment_.get().pending()) {
    showPage(AccountPage::Payment);
    if (env_.ctx) env_.ctx->showNotice(std::string(kPendingNotice), 2, 3);
    return;
  }
  requestShop();
  showPage(AccountPage::Shop);
}

bool PlanShop::requestShop() {
  // The cards stay in place under the loading status until the reply replaces them.
  shop_.update([](ShopView& v) {
    v.status = std::string(kShopLoading);
    v.statusShown = true;
  });
  return env_.send(request({{"type", "get_shop_group"}}), true);
}

void PlanShop::onShop(const Reply& r) {
  if (!r.ok()) {
    const std::string text = r.get("text");
    shop_.update([&](ShopView& v) {
      v.status = text.empty() ? std::string(kFetchFailed) : text;
      v.statusShown = true;
    });
    return;
  }
  const auto records = json::splitRecords(r.get("text"));
  shop_.update([&](ShopView& v) {
    // Cleared first, so a reply with fewer groups leaves no card from the previous one.
    v.cards = {};
    v.groups = {};
    for (std::size_t i = 0; i < records.size() && i < v.cards.size(); ++i) {
      v.cards[i] = json::str(records[i], "group_name");
      // The full record is kept as text; selectGroup and placeOrder parse it again when they need
      // more than the name.
      v.groups[i] = json::write(records[i]);
    }
    v.statusShown = false;
  });
  // Called after the update has ended, since selectGroup updates the same cell itself. With no
  // records the first slot is empty text, which does not parse, and the old selection stays.
  selectGroup(1);
}

// Works on the view it is given, so callers can use it inside their own update. The coupon id
// decides whether couponLine is read as a coupon or is merely a prompt.
void PlanShop::showEstimate(ShopView& v) const {
  if (v.option < 1 || v.option > kShopOptions) return;
  const std::string& price = v.options[static_cast<std::size_t>(v.option - 1)].price;
  v.estimate = "预估支付 " + (v.couponId.empty() ? price : priceAfterCoupon(price, v.couponLine)) + " 元";
}

void PlanShop::selectGroup(int n) {
  if (n < 1 || n > kShopCards) return;
  shop_.update([&](ShopView& v) {
    const auto record = json::parse(v.groups[static_cast<std::size_t>(n - 1)]);
    if (!record || !record->is_object()) return;
    v.group = n;
    v.groupText = json::str(*record, "group_text");
    v.options = shopOptions(json::str(*record, "group_name"), json::str(*record, "group_price"));
    // Each group starts on its first option, at the plain price.
    v.option = 1;
    v.estimate = "预估支付 " + v.options[0].price + " 元";
    const std::string discount = json::str(*record, "group_discount_text");
    v.discountLine = discount.empty() ? "该商品暂时没有优惠" : discount;
    v.pickerShown = json::str(*record, "group_coupon") == "true";
    v.couponLine = std::string(v.pickerShown ? kCouponPrompt : kNoCouponStacking);
    // A coupon picked for the previous group would otherwise still be sent with the next order.
    v.couponId.clear();
  });
}

void PlanShop::selectOption(int n) {
  if (n < 1 || n > kShopOptions) return;
  shop_.update([&](ShopView& v) {
    // A hidden option has no entry in the price list, so it cannot be chosen.
    if (!v.options[static_cast<std::size_t>(n - 1)].shown) return;
    v.option = n;
    // A new option shows its plain price even with a coupon chosen, as the page always did.
    v.estimate = "预估支付 " + v.options[static_cast<std::size_t>(n - 1)].price + " 元";
  });
}

void PlanShop::openCouponPicker() {
  const ShopView v = shop_.get();
  // The line text serves as the switch: a group that takes no coupons shows kNoCouponStacking, and
  // the picker stays shut.
  if (v.couponLine == kNoCouponStacking || v.group == 0) return;
  // shopOptions gives traffic packs the GB unit, so the first caption tells which coupon type to
  // ask for.
  const std::string type = v.options[0].caption.find("GB") != std::string::npos ? "flow" : "group";
  // Set before the request, because onCoupons checks this flag to send the reply to the popup
  // rather than to the card pack.
  shop_.update([](ShopView& s) { s.pickerOpen = true; });
  const auto [left, top] = env_.windowOrigin ? env_.windowOrigin() : std::pair<int, int>{0, 0};
  // The picker's bottom edge sits at the window's top + 562 whatever its height.
  ChoicePopupModel::OpenOptions options;
  options.height = 150;
  // At the opening height of 150 the top edge lies 412 below the window's top; onCoupons moves it
  // once the real height is known.
  popup_.open(ChoiceKind::Coupon, left + 32, top + 562 - 150, options);
  popup_.setStatus("获取中");
  requestCoupons(type, "", "");
}

void PlanShop::pickerClosed() {
  shop_.update([&](ShopView& v) {
    // Does nothing unless a coupon pick is open, so a hidden popup that served another choice
    // leaves the coupon alone.
    if (!v.pickerOpen) return;
    v.pickerOpen = false;
    v.couponLine = std::string(kCouponPrompt);
    v.couponId.clear();
    showEstimate(v);
  });
}

void PlanShop::pickCoupon(const ChoiceRow& row) {
  shop_.update([&](ShopView& v) {
    v.pickerOpen = false;
    // The row's text must be stored before showEstimate runs, since the discount is read out of
    // this caption.
    v.couponLine = row.text;
    v.couponId = row.key;
    showEstimate(v);
  });
}

void PlanShop::cancelStacking() {
  shop_.update([&](ShopView& v) {
    // Without this check the no-stacking line would be replaced by the prompt, and
    // openCouponPicker would then let the picker open.
    if (!v.pickerShown) return;
    v.couponLine = std::string(kCouponPrompt);
    v.couponId.clear();
    showEstimate(v);
  });
}

bool PlanShop::placeOrder() {
  const ShopView v = shop_.get();
  if (v.orderCaption != kOrderIdle || v.group == 0) return false;
  const auto record = json::parse(v.groups[static_cast<std::size_t>(v.group - 1)]);
  if (!record) return false;
  // The caption turns busy before the send: a second click while this one goes out finds it so.
  if (!shop_.update([](ShopView& s) {
        // Two callers may both pass the check at the top; only the one whose update changes the
        // caption goes on to send.
        if (s.orderCaption == kOrderIdle) s.orderCaption = std::string(kOrderBusy);
      }))
    return false;
  // Before the send: the reply may be handled on the link's thread before send returns.
  payment_.update([](PaymentView& p) { p.values.fill("获取中"); });
  // price_id is the option's position counted from 1, not its price, and an empty coupon_id means
  // no coupon was chosen.
  const bool sent = env_.send(request({{"type", "shop_buy"},
                                       {"buy_name", json::str(*record, "group_name")},
                                       {"price_id", std::to_string(v.option)},
                                       {"coupon_id", v.couponId}}),
                              false);
  // No reply follows a failed send, so the button is released here.
  if (!sent) {
    shop_.update([](ShopView& s) { s.orderCaption = std::string(kOrderIdle); });
    return false;
  }
  return true;
}

void PlanShop::onOrder(const Reply& r) {
  // Released before the result is looked at, so a refused order can be placed again.
  shop_.update([](ShopView& v) { v.orderCaption = std::string(kOrderIdle); });
  if (!r.ok()) return;
  const std::string zfb = r.get("zfb_sid"), wx = r.get("wx_sid");
  payment_.update([&](PaymentView& p) {
    p.pid = r.get("pid");
    p.alipaySid = zfb;
    p.wechatSid = wx;
    p.alipayCode = r.get("zfb_qrcode");
    p.wechatCode = r.get("wx_qrcode");
    // The order of this list is the order of the payment rows. Entry 6 is the payment number,
    // which selectMethod replaces when the method changes.
    p.values = {r.get("buy_name"),     r.get("buy_config"), r.get("buy_price") + " 元",  r.get("buy_discount"),
                r.get("buy_coupon"),   r.get("buy_refund"), zfb.empty() ? wx : zfb,      r.get("commission"),
                r.get("pay_amount") + " 元", r.get("timeout") + " 失效"};
    p.amountLine = "实付金额 " + r.get("pay_rmb") + " 元";
    // Cleared so that a code from an earlier order does not linger until selectMethod(1) fills in
    // the new one.
    p.codeText.clear();
    // A single method moves into the first slot, which is why selectMethod(1) below works for
    // either.
    if (!zfb.empty() && !wx.empty()) p.methods = {std::string(kAlipayCaption), std::string(kWechatCaption)};
    else if (!zfb.empty()) p.methods = {std::string(kAlipayCaption), std::string()};
    else if (!wx.empty()) p.methods = {std::string(kWechatCaption), std::string()};
  });
  selectMethod(1);
  showPage(AccountPage::Payment);
}

void PlanShop::selectMethod(int n) {
  if (n != 1 && n != 2) return;
  payment_.update([&](PaymentView& p) {
    if (p.methods[static_cast<std::size_t>(n - 1)].empty()) return;
    p.method = n;
    // The first slot may hold WeChat when it is the only method, so the caption decides which
    // number and code to show, not the position.
    const bool alipay = n == 1 && p.methods[0] == kAlipayCaption;
    p.values[6] = alipay ? p.alipaySid : p.wechatSid;
    p.codeText = alipay ? p.alipayCode : p.wechatCode;
  });
}

bool PlanShop::cancelPayment() {
  const PaymentView p = payment_.get();
  if (p.cancelCaption != kCancelIdle || !p.pending()) return false;
  // Busy before the send: the reply may be handled on the link's thread before send returns.
  payment_.update([](PaymentView& v) { v.cancelCaption = std::string(kCancelBusy); });
  if (env_.send(request({{"type", "remove_shop_buy"}, {"pid", p.pid}}), false)) return true;
  // The send failed, so onCancelled will not run to free the button.
  payment_.update([](PaymentView& v) { v.cancelCaption = std::string(kCancelIdle); });
  return false;
}

bool PlanShop::confirmPayment() {
  const PaymentView p = payment_.get();
  if (p.confirmCaption != kConfirmIdle || !p.pending()) return false;
  // Marked busy before the send for the same reason as in cancelPayment: onConfirmed may run
  // before send returns.
  payment_.update([](PaymentView& v) { v.confirmCaption = std::string(kConfirmBusy); });
  if (env_.send(request({{"type", "success_shop_buy"}, {"pid", p.pid}}), false)) return true;
  payment_.update([](PaymentView& v) { v.confirmCaption = std::string(kConfirmIdle); });
  return false;
}

void PlanShop::onCancelled(const Reply& r) {
  payment_.update([](PaymentView& v) { v.cancelCaption = std::string(kCancelIdle); });
  if (!r.ok()) return;
  // Must come before open(), which would otherwise find the payment still pending and lead back to
  // it.
  payment_.update([](PaymentView& v) { v = PaymentView{}; });
  open();
}

void PlanShop::onConfirmed(const Reply& r) {
  payment_.update([](PaymentView& v) { v.confirmCaption = std::string(kConfirmIdle); });
  if (!r.ok()) return;
  payment_.update([](PaymentView& v) { v = PaymentView{}; });
  // Reported after the payment is reset and before the shop reloads, and only for a confirmed
  // payment; a cancelled one skips it.
  if (env_.paid) env_.paid();
  open();
}

// A busy caption blocks its action, so without this a reply that never arrives would leave the
// order, cancel or confirm button stuck.
void PlanShop::restoreButtons() {
  shop_.update([](ShopView& v) { v.orderCaption = std::string(kOrderIdle); });
  payment_.update([](PaymentView& v) {
    v.cancelCaption = std::string(kCancelIdle);
    v.confirmCaption = std::string(kConfirmIdle);
  });
}

// The picker passes its coupon type with page and status empty; the card pack asks for "all" with
// both filled in.
bool PlanShop::requestCoupons(const std::string& type, const std::string& page, const std::string& status) {
  return env_.send(request({{"type", "get_coupon_info"}, {"coupon_type", type}, {"coupon_page", page},
                            {"coupon_status", status}}),
                   true);
}

void PlanShop::openCardPack() {
  // The sub-page is chosen and its request sent first, so the page opens already in its loading
  // state.
  selectSubPage(1);
  showPage(AccountPage::CardPack);
}

bool PlanShop::selectSubPage(int k) {
  if (k < 1 || k > 3) return false;
  pack_.update([&](CardPackView& v) {
    v.subPage = k;
    v.status = "获取中";
    v.statusShown = true;
  });
  // Choosing a sub-page starts again at page 1, whatever its stored label says.
  return requestCoupons("all", "1", std::string(couponStatusOf(k)));
}

bool PlanShop::turnPage(bool previous) {
  const CardPackView v = pack_.get();
  if (v.subPage < 1 || v.subPage > 3) return false;
  // The label written by onCoupons, such as "2 / 5", is the only record of the current page. A
  // result of "0" means there is no page to turn to, and nothing is sent.
  const std::string page = text::decidePage(previous, v.pageLabels[static_cast<std::size_t>(v.subPage - 1)], false);
  if (page == "0") return false;
  pack_.update([](CardPackView& p) {
    p.status = "获取中";
    p.statusShown = true;
  });
  return requestCoupons("all", page, std::string(couponStatusOf(v.subPage)));
}

void PlanShop::onCoupons(const Reply& r) {
  // Read once when the reply arrives, so one reply goes wholly to the picker or wholly to the card
  // pack.
  const bool picker = shop_.get().pickerOpen;
  if (!r.ok()) {
    const std::string text = r.get("text").empty() ? std::string(kFetchFailed) : r.get("text");
    if (picker) {
      popup_.setStatus(text);
    } else {
      pack_.update([&](CardPackView& v) {
        v.status = text;
        v.statusShown = true;
      });
    }
    return;
  }
  const auto records = json::splitRecords(r.get("text"));
  // One moment serves the whole reply, so captions and sort values agree with each other.
  const std::time_t now = nowT();
  if (picker) {
    std::vector<ChoiceRow> rows;
    for (const auto& o : records) {
      rows.push_back({json::str(o, "coupon_id"),
                      couponCaption(json::str(o, "coupon_text"), json::str(o, "coupon_timeout"), now),
                      std::to_string(couponHoursLeft(json::str(o, "coupon_timeout"), now))});
    }
    // The hours left are the sort value, which puts the coupon that lapses first at the top.
    sortRowsNumeric(rows);
    if (rows.empty()) {
      popup_.setStatus("没有可用优惠券");
    } else {
      // Taken before the rows are moved into the popup. A height of 300 then puts the top edge at
      // 562 − 300 = 262 below the window's top, keeping the bottom edge in place.
      const int height = choicePopupHeight(rows.size());
      const std::pair<int, int> origin = env_.windowOrigin ? env_.windowOrigin() : std::pair<int, int>{0, 0};
      popup_.setRows(std::move(rows));
      popup_.view().update([&](ChoicePopupView& p) {
        p.x = origin.first + 32;
        p.y = origin.second + 562 - height;
      });
    }
    return;
  }
  pack_.update([&](CardPackView& v) {
    const std::size_t sub = static_cast<std::size_t>(std::clamp(v.subPage, 1, 3) - 1);
    // Hidden first, so a page with fewer coupons than the last shows no leftovers.
    for (auto& c : v.cards) c.shown = false;
    for (std::size_t i = 0; i < records.size(); ++i) {
      const auto& o = records[i];
      // The index stops at the last card, so a longer reply cannot write past the array; further
      // records overwrite that card.
      CouponCard& c = v.cards[std::min<std::size_t>(i, kPackCards - 1)];
      c.heading = "# " + json::str(o, "coupon_id") + "，到期时间 " + json::str(o, "coupon_timeout");
      c.caption = couponCaption(json::str(o, "coupon_text"), json::str(o, "coupon_timeout"), now);
      c.use = "用途：" + json::str(o, "coupon_use");
      c.origin = "获得途径：" + json::str(o, "coupon_getmsg");
      c.stamp = std::string(kStamps[sub]);
      c.shown = true;
    }
    if (records.empty()) {
      v.status = std::string(kEmpty[sub]);
      v.statusShown = true;
    } else {
      // Stored per sub-page, so each keeps its own position for turnPage. An empty reply leaves
      // the label as it was.
      v.pageLabels[sub] = r.get("pages") + " / " + r.get("all_pages");
      v.statusShown = false;
    }
  });
}

}  // namespace kx::client
