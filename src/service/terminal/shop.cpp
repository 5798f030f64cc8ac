/*
 * Answers the shop requests of a logged-in account: the product list, the coupon list, placing an
 * order, cancelling it and asking whether it was paid. One dispatcher picks the handler by request
 * type; each handler reads string fields from the request, consults shop_ and returns an Outcome
 * carrying the reply. Buying stores the order first and then gets the payment codes for it. The
 * later requests find that order by account and pid and answer from its stored status; no handler
 * here marks an order as paid.
 */
#include "service/terminal/shop.h"

#include "core/text/text.h"

namespace kx::service {

using kx::json::str;

namespace {

constexpr const char* kNoOrder = "订单不存在";

// The unit follows the product kind: 10 gives "10 GB" for a flow product and "10 个月" for the
// others. The text is stored in the order, so later replies repeat it without the product.
std::string optionCaption(const db::Product& p, int quantity) {
  return std::to_string(quantity) + (p.isFlow() ? " GB" : " 个月");
}

}  // namespace

ShopService::ShopService(db::Store& store, PaymentProvider& payment)
    : store_(store), shop_(store.database()), payment_(payment) {}

// Keep this list in step with handle(): a type accepted here without a branch there ends up in
// reconcile().
bool ShopService::handles(const std::string& type) {
  return type == "get_shop_group" || type == "get_coupon_info" || type == "shop_buy" || type == "remove_shop_buy" ||
         type == "success_shop_buy" || type == "apply_pid";
}

// Every handler except groups() dereferences ctx.accountId, so the caller must have set it.
Outcome ShopService::handle(const std::string& type, const Json& request, RequestContext& ctx) {
  if (type == "get_shop_group") return groups();
  if (type == "get_coupon_info") return coupons(request, ctx);
  if (type == "shop_buy") return buy(request, ctx);
  if (type == "remove_shop_buy") return cancel(request, ctx);
  if (type == "success_shop_buy") return confirm(request, ctx);
  return reconcile(request, ctx);
}

Outcome ShopService::groups() {
  // The objects are joined by commas without enclosing brackets and travel as one string; with no
  // products it stays empty and the reply is still a success.
  std::string text;
  for (const db::Product& p : shop_.products()) {
    std::string prices;
    for (const db::ProductOption& o : p.options)
      prices += (prices.empty() ? "" : "，") + std::to_string(o.quantity) + "=" + db::yuanText(o.cents);
    Json o = Json::object();
    o["group_name"] = p.name;
    o["group_text"] = p.text;
    o["group_price"] = prices;
    o["group_discount_text"] = p.discountText;
    o["group_coupon"] = p.coupon ? "true" : "false";
    text += (text.empty() ? "" : ",") + kx::json::write(o);
  }
  Outcome out{replyOf(true)};
  out.reply["text"] = text;
  return out;
}

Outcome ShopService::coupons(const Json& request, RequestContext& ctx) {
  const std::string kind = str(request, "coupon_type"), status = str(request, "coupon_status"),
                    pageText = str(request, "coupon_page");
  // The kind is required, while an empty status passes and goes to the store as it is.
  if (kind != "all" && kind != "group" && kind != "flow") return {replyOf(false, "优惠券类型不正确")};
  if (!status.empty() && status != "未使用" && status != "已使用" && status != "已过期")
    return {replyOf(false, "优惠券状态不正确")};
  // 0 stands for "no page asked for"; a client sending 0 itself is refused below, so the two
  // cannot be confused.
  int page = 0;
  if (!pageText.empty()) {
    const auto n = kx::text::parseUnsigned(pageText, 1000000);
    if (!n || *n == 0) return {replyOf(false, "页数不正确")};
    page = static_cast<int>(*n);
  }
  int total = 0;
  const auto rows = shop_.coupons(*ctx.accountId, kind, status, page, kCouponsPerPage, &total);
  std::string text;
  for (const db::Coupon& c : rows) {
    Json o = Json::object();
    o["coupon_id"] = std::to_string(c.id);
    o["coupon_timeout"] = c.timeout;
    o["coupon_text"] = c.text();
    o["coupon_use"] = c.use;
    o["coupon_getmsg"] = c.origin;
    text += (text.empty() ? "" : ",") + kx::json::write(o);
  }
  Outcome out{replyOf(true)};
  out.reply["text"] = text;
  out.reply["pages"] = std::to_string(page > 0 ? page : 1);
  // Rounds up: with 10 per page, 21 coupons give (21 + 9) / 10 = 3 pages. No coupons give 0, which
  // the next line raises to 1.
  const int pages = page > 0 ? (total + kCouponsPerPage - 1) / kCouponsPerPage : 1;
  out.reply["all_pages"] = std::to_string(pages > 0 ? pages : 1);
  return out;
}

Outcome ShopService::buy(const Json& request, RequestContext& ctx) {
  const auto product = shop_.productByName(str(request, "buy_name"));
  if (!product) return {replyOf(false, "商品不存在或已下架，请刷新套餐商店")};
  const auto index = kx::text::parseUnsigned(str(request, "price_id"), 5);
  const db::ProductOption* option = nullptr;
  // Matches the option's own index, not its position in the list; a price_id that does not parse
  // matches nothing and is refused below.
  for (const db::ProductOption& o : product->options)
    if (index && static_cast<int>(*index) == o.index) option = &o;
  if (!option) return {replyOf(false, "请选择有效的购买时长或数量")};

  db::Order order;
  order.accountId = *ctx.accountId;
  order.productId = product->id;
  order.planId = product->planId;
  order.productName = product->name;
  order.quantity = option->quantity;
  order.config = optionCaption(*product, option->quantity);
  // Prices come from the stored option, never from the request. Both amounts start equal, and only
  // a coupon lowers payCents.
  order.priceCents = option->cents;
  order.payCents = option->cents;

  const std::string couponText = str(request, "coupon_id");
  if (!couponText.empty()) {
    if (!product->coupon) return {replyOf(false, "该商品无法叠加优惠券")};
    const auto id = kx::text::parseUnsigned(couponText, INT64_MAX);
    const auto coupon = id ? shop_.coupon(*ctx.accountId, static_cast<std::int64_t>(*id)) : std::nullopt;
    const auto timeout = coupon ? db::parseLocalTime(coupon->timeout) : std::nullopt;
    // The order of the tests keeps a missing coupon from being dereferenced. A timeout that does
    // not parse counts as expired, as does one equal to the current time.
    if (!coupon || coupon->used || !timeout || *timeout <= shop_.now()) return {replyOf(false, "优惠券不存在、已使用或已过期")};
    if (coupon->kind != "all" && coupon->kind != (product->isFlow() ? "flow" : "group"))
      return {replyOf(false, "该优惠券不能用于此商品")};
    // The price must exceed the threshold: at 5000 cents, an order of 5000 is refused and one of
    // 5001 passes.
    if (option->cents <= coupon->thresholdCents)
      return {replyOf(false, "该优惠券需订单金额超过 " + db::yuanText(coupon->thresholdCents) + " 元才能使用")};
    order.couponId = coupon->id;
    order.couponText = coupon->text();
    order.payCents = db::priceAfterCoupon(option->cents, coupon->thresholdCents, coupon->offCents);
    // Taken as the difference so that payCents plus couponCents equals priceCents: 10000 reduced
    // to 8000 records 2000.
    order.couponCents = option->cents - order.payCents;
  }
  order.timeout = db::localTimeText(shop_.now() + kOrderMinutes * 60);
  // Must come before payment_.open() and the reply, which work from the placed order; its pid is
  // not set anywhere above.
  shop_.placeOrder(order);
  const PaymentCodes codes = payment_.open(order);

  Outcome out{replyOf(true)};
  Json& r = out.reply;
  r["pid"] = order.pid;
  r["buy_name"] = order.productName;
  r["buy_config"] = order.config;
  r["buy_price"] = db::yuanText(order.priceCents);
  r["buy_discount"] = product->discountText.empty() ? "无" : product->discountText;
  r["buy_coupon"] = order.couponId ? order.couponText + "，优惠 " + db::yuanText(order.couponCents) + " 元" : "未使用优惠券";
  r["buy_refund"] = product->isFlow() ? "不支持退款" : "按剩余天数退还优惠券";
  r["zfb_sid"] = codes.alipaySid;
  r["wx_sid"] = codes.wechatSid;
  r["commission"] = "0 元";
  r["pay_amount"] = db::yuanText(order.payCents);
  r["timeout"] = order.timeout;
  r["pay_rmb"] = db::yuanText(order.payCents);
  r["zfb_qrcode"] = codes.alipayCode;
  r["wx_qrcode"] = codes.wechatCode;
  return out;
}

// Cancelling twice succeeds both times. When cancelOrder() fails although the status read was
// pending, the client gets the same answer as for a paid order.
Outcome ShopService::cancel(const Json& request, RequestContext& ctx) {
  const auto order = shop_.order(*ctx.accountId, str(request, "pid"));
  if (!order) return {replyOf(false, kNoOrder)};
  if (order->status == "cancelled") return {replyOf(true, "订单已取消")};
  if (order->status != "pending" || !shop_.cancelOrder(order->id)) return {replyOf(false, "订单已支付，无法取消")};
  return {replyOf(true, "订单已取消")};
}

// Any status other than pending and cancelled counts as paid.
Outcome ShopService::confirm(const Json& request, RequestContext& ctx) {
  // Only the payment records decide; the client's word that it paid changes nothing.
  const auto order = shop_.order(*ctx.accountId, str(request, "pid"));
  if (!order) return {replyOf(false, kNoOrder)};
  if (order->status == "pending") return {replyOf(false, "尚未收到付款，请在支付页面完成支付后再确认")};
  if (order->status == "cancelled") return {replyOf(false, "订单已取消或已过期")};
  return {replyOf(true, "支付成功，" + order->productName + " " + order->config + " 已到账")};
}

// Looks up and judges the order as confirm() does, but gives pending and cancelled orders one
// shared answer. It changes nothing.
Outcome ShopService::reconcile(const Json& request, RequestContext& ctx) {
  const auto order = shop_.order(*ctx.accountId, str(request, "pid"));
  if (!order) return {replyOf(false, "没有找到该商家订单号，请检查后重试")};
  if (order->status == "pending" || order->status == "cancelled")
    return {replyOf(false, "未查询到该订单的付款记录，如已付款请稍后再试")};
  return {replyOf(true, "该订单已支付，" + order->productName + " " + order->config + " 已到账")};
}

}  // namespace kx::service
