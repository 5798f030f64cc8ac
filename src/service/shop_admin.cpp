/*
 * Carries out an administrator's shop commands: granting coupons, creating redemption codes,
 * confirming payments and settling refunds. runShopAdmin first decides from the command word and
 * the word count whether the arguments are its own; nullopt hands them back to the caller, while a
 * number is the exit code, 0 when done and 1 after a message on err. The small parsers return
 * nullopt or false for bad input, so coupons and codes are checked in full before they are stored.
 * Approving a refund makes its writes in one transaction.
 */
#include "service/shop_admin.h"

#include "service/db/shop_store.h"
#include "service/terminal/payment.h"

#include "core/text/text.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <ostream>

namespace kx::service {

const char* const kShopAdminUsage =
    "                          coupon add USER X-Y [--days N] [--kind all|group|flow]\n"
    "                               （发放“满 X 元减 Y 元”的优惠券，默认 30 天、全部商品可用）\n"
    "                          redeem-code add CODE --flow GB|--coupon X-Y [--uses N] [--days N]\n"
    "                               （新建兑换码，奖励流量包或优惠券，默认可兑换 1 次、不过期）\n"
    "                          mark-paid ORDER   （按商家订单号确认收款，与在模拟支付页面付款相同）\n"
    "                          refunds   （列出待审核的退款申请）\n"
    "                          refund approve|reject ORDER   （通过则按申请金额返还优惠券并恢复体验版）\n";

namespace {

constexpr std::time_t kDay = 24 * 3600;

// Whole numbers from 1 to max; zero is refused like text that does not parse. Keep max within the
// range of int, or the cast below would change the value.
std::optional<int> positive(const std::string& s, std::uint64_t max = 100000) {
  const auto v = text::parseUnsigned(s, max);
  if (!v || *v == 0) return std::nullopt;
  return static_cast<int>(*v);
}

/// "X-Y" in yuan: the threshold and what comes off; Y must be more than zero.
std::optional<std::pair<std::int64_t, std::int64_t>> parseDiscount(const std::string& s) {
  const auto dash = s.find('-');
  if (dash == std::string::npos) return std::nullopt;
  // Splits at the first dash and keeps both amounts in cents: "30-5" gives 3000 and 500, which is
  // 5 yuan off from 30 yuan.
  const auto x = db::parseYuan(s.substr(0, dash)), y = db::parseYuan(s.substr(dash + 1));
  if (!x || !y || *y <= 0) return std::nullopt;
  return std::make_pair(*x, *y);
}

/// Options after the fixed words: pairs "--name value"; false on an unknown or odd one.
bool options(const std::vector<std::string>& args, std::size_t from, const std::vector<std::string>& known,
             std::map<std::string, std::string>& into) {
  // from must not exceed args.size(), or the unsigned subtraction wraps round. The word counts
  // runShopAdmin checks beforehand guarantee that.
  if ((args.size() - from) % 2 != 0) return false;
  for (std::size_t i = from; i + 1 < args.size(); i += 2) {
    // A name given twice is refused too, so neither value silently wins.
    if (std::find(known.begin(), known.end(), args[i]) == known.end() || into.count(args[i])) return false;
    into[args[i]] = args[i + 1];
  }
  return true;
}

int bad(std::ostream& err, const std::string& why) {
  err << why << "\n";
  return 1;
}

}  // namespace

std::optional<int> runShopAdmin(db::Store& store, const std::vector<std::string>& args, std::ostream& out,
                                std::ostream& err) {
  if (args.empty()) return std::nullopt;
  const std::string& cmd = args[0];
  // The word count is part of the match: mark-paid without an order number is not taken as a shop
  // command and goes back to the caller as nullopt.
  const bool known = (cmd == "coupon" && args.size() >= 4 && args[1] == "add") ||
                     (cmd == "redeem-code" && args.size() >= 5 && args[1] == "add") ||
                     (cmd == "mark-paid" && args.size() == 2) || (cmd == "refunds" && args.size() == 1) ||
                     (cmd == "refund" && args.size() == 3 && (args[1] == "approve" || args[1] == "reject"));
  if (!known) return std::nullopt;
  db::ShopStore shop(store.database());
  shop.initialize();

  if (cmd == "coupon") {
    std::map<std::string, std::string> o;
    if (!options(args, 4, {"--days", "--kind"}, o)) return bad(err, "选项不正确，见 kavrix-service admin 的用法");
    const auto account = store.accountByName(args[2]);
    if (!account) return bad(err, "账号 " + args[2] + " 不存在");
    const auto discount = parseDiscount(args[3]);
    if (!discount) return bad(err, "优惠应写作 X-Y（满 X 元减 Y 元，单位元，最多两位小数），例如 30-5");
    // Left out, the option means 30 days; given but outside 1 to 3650, it yields nullopt and the
    // command fails instead of falling back to 30.
    const auto days = o.count("--days") ? positive(o["--days"], 3650) : std::optional<int>(30);
    if (!days) return bad(err, "--days 的值应为 1 到 3650 的整数");
    db::Coupon c;
    c.accountId = account->id;
    c.kind = o.count("--kind") ? o["--kind"] : "all";
    if (c.kind != "all" && c.kind != "group" && c.kind != "flow") return bad(err, "--kind 的值应为 all、group 或 flow");
    c.thresholdCents = discount->first;
    c.offCents = discount->second;
    // kDay is a time_t, so the product is computed in that type: 30 days add 2,592,000 seconds.
    c.timeout = db::localTimeText(shop.now() + *days * kDay);
    c.use = c.kind == "group" ? "套餐" : c.kind == "flow" ? db::kFlowProduct : "全部商品";
    c.origin = "管理员发放";
    const auto id = shop.addCoupon(c);
    out << "已向 " << account->name << " 发放优惠券 #" << id << "：" << c.text() << "，用途 " << c.use << "，到期时间 "
        << c.timeout << "\n";
    return 0;
  }

  if (cmd == "redeem-code") {
    std::map<std::string, std::string> o;
    // count is 0 or 1 for a map, so equal counts mean that neither reward or both were given;
    // either way the command is refused.
    if (!options(args, 3, {"--flow", "--coupon", "--uses", "--days"}, o) || o.count("--flow") == o.count("--coupon"))
      return bad(err, "须且只能指定 --flow GB 或 --coupon X-Y 之一");
    db::RedeemCode c;
    c.code = args[2];
    // The cast matters: isalnum is undefined for negative values, which bytes of non-ASCII text
    // have where char is signed.
    if (c.code.empty() || c.code.size() > 64 ||
        !std::all_of(c.code.begin(), c.code.end(), [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-'; }))
      return bad(err, "兑换码只能由字母、数字和 - 组成，最长 64 个字符");
    if (shop.redeemCode(c.code)) return bad(err, "兑换码 " + c.code + " 已存在");
    if (o.count("--flow")) {
      const auto gb = positive(o["--flow"], 100000);
      if (!gb) return bad(err, "--flow 的值应为正整数（GB）");
      c.flowGb = *gb;
      c.reward = "流量包 " + std::to_string(*gb) + " GB";
    } else {
      const auto discount = parseDiscount(o["--coupon"]);
      if (!discount) return bad(err, "--coupon 应写作 X-Y，例如 30-5");
      c.thresholdCents = discount->first;
      c.offCents = discount->second;
      c.reward = "优惠券 满 " + db::yuanText(c.thresholdCents) + "-" + db::yuanText(c.offCents) + " 元";
    }
    const auto uses = o.count("--uses") ? positive(o["--uses"], 1000000) : std::optional<int>(1);
    if (!uses) return bad(err, "--uses 的值应为正整数");
    c.usesLeft = *uses;
    // Without --days the expiry stays empty, which the message below shows as no expiry.
    if (o.count("--days")) {
      const auto days = positive(o["--days"], 3650);
      if (!days) return bad(err, "--days 的值应为 1 到 3650 的整数");
      c.expires = db::localTimeText(shop.now() + *days * kDay);
    }
    shop.addRedeemCode(c);
    out << "已新建兑换码 " << c.code << "：" << c.reward << "，可兑换 " << c.usesLeft << " 次"
        << (c.expires.empty() ? std::string("，不过期") : "，到期时间 " + c.expires) << "\n";
    return 0;
  }

  if (cmd == "mark-paid") {
    db::Settle outcome{};
    const std::string said = settleAndNotify(store, args[1], "管理员确认", true, &outcome);
    // An order that was already paid also counts as success, so repeating the command is harmless
    // to a script; only a fresh payment adds the note about the running service.
    if (outcome == db::Settle::Paid || outcome == db::Settle::AlreadyPaid) {
      out << args[1] << "：" << said << (outcome == db::Settle::Paid ? "，运行中的服务将在一秒内生效" : "") << "\n";
      return 0;
    }
    return bad(err, args[1] + "：" + said);
  }

  if (cmd == "refunds") {
    const auto requests = shop.refundRequests();
    if (requests.empty()) out << "没有待审核的退款申请\n";
    for (const db::Order& o : requests) {
      const auto account = store.accountById(o.accountId);
      // A request whose account cannot be found is still listed, with "?" for the name.
      out << o.pid << "  " << (account ? account->name : "?") << "  " << o.productName << " " << o.config << "  实付 "
          << db::yuanText(o.payCents) << " 元  申请退还 " << db::yuanText(o.refundCents) << " 元  支付时间 "
          << o.paidTime << "\n";
    }
    return 0;
  }

  // refund approve|reject ORDER
  const auto order = shop.orderByPid(args[2]);
  if (!order || order->status != "refund_requested") return bad(err, "订单 " + args[2] + " 没有待审核的退款申请");
  if (args[1] == "reject") {
    shop.setOrderStatus(order->id, "refund_requested", "refund_rejected");
    out << args[2] << "：已拒绝退款申请\n";
    return 0;
  }
  {
    db::Transaction tx(store.database());
    // This change is the gate: it succeeds only from refund_requested, so an order settled since
    // the check above leaves here before a coupon is added or anything is committed.
    if (!shop.setOrderStatus(order->id, "refund_requested", "refunded")) return bad(err, "退款申请已被处理");
    db::Coupon c;
    c.accountId = order->accountId;
    c.kind = "all";
    // No minimum purchase, and the whole refund comes off: 1250 cents refunded become a coupon
    // worth 12.50 yuan, valid for 365 days.
    c.thresholdCents = 0;
    c.offCents = order->refundCents;
    c.timeout = db::localTimeText(shop.now() + 365 * kDay);
    c.use = "全部商品";
    c.origin = "订单 " + order->pid + " 退款";
    shop.addCoupon(c);
    // The refunded plan ends now; the account goes back to the trial plan.
    const auto account = store.accountById(order->accountId);
    // An account that has moved to a different plan since this order keeps it.
    if (account && account->planId == order->planId) {
      store.setAccountPlan(account->id, store.defaultPlan().id, "0000-00-00 00:00:00");
      // Queued in the same transaction as the plan change, so neither is committed without the
      // other.
      store.addCommand("plan", std::to_string(account->id));
    }
    tx.commit();
  }
  out << args[2] << "：已通过退款申请，返还 " << db::yuanText(order->refundCents) << " 元优惠券\n";
  return 0;
}

}  // namespace kx::service
