// kavrix-cli shop, order, orders, redeem and records: the plan shop and the account's records
// with the stored account, as the personal-information window shows them.
#include "shop_commands.h"

#include "stored_session.h"

#include "cli_ui.h"
#include "client/account/qr.h"
#include "client/app/client_app.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace kx::cli {

namespace {

using namespace std::chrono_literals;
using client::ClientApp;
using client::SeenReplies;

using Run = StoredSession;

// Prints one line per non-empty card. The reply count is read before the request goes out; read
// afterwards, it could already include the reply being waited for.
int shop(Run& run, CliUi& ui) {
  auto& shop = run.app().shop();
  const auto before = shop.seen().get().count("get_shop_group");
  shop.requestShop();
  if (!run.wait(shop.seen(), "get_shop_group", before)) {
    ui.line(shop.shop().get().status);
    return Failed;
  }
  const auto v = shop.shop().get();
  bool any = false;
  // Group numbers start at 1 while the cards array starts at 0, so group 1 is cards[0]. Empty
  // cards are skipped.
  for (int g = 1; g <= client::kShopCards; ++g) {
    if (v.cards[static_cast<std::size_t>(g - 1)].empty()) continue;
    any = true;
    // Options, discount and coupon support are read for the selected group, so the view is fetched
    // again after each selection; v still holds the state from before it.
    shop.selectGroup(g);
    const auto s = shop.shop().get();
    std::string options;
    for (const auto& o : s.options)
      if (o.shown) options += (options.empty() ? "" : "，") + o.caption + " " + o.price + " 元";
    ui.data(v.cards[static_cast<std::size_t>(g - 1)] + "\t" + options + "\t" + s.discountLine + "\t" +
            (s.pickerShown ? "可叠加优惠券" : "不可叠加优惠券"));
    if (!s.groupText.empty()) ui.data("    " + s.groupText);
  }
  if (!any) ui.line("套餐商店暂无商品");
  return Ok;
}

// Drives the shop through the same steps as a user: load, select group, select option, pick a
// coupon if one is given, then place the order. Each step works on the selection left by the one
// before, so the order matters. Every check that fails returns before placeOrder is reached.
int order(Run& run, CliUi& ui, const std::string& product, const std::string& quantity, const std::string& coupon) {
  auto& shop = run.app().shop();
  const auto before = shop.seen().get().count("get_shop_group");
  shop.requestShop();
  if (!run.wait(shop.seen(), "get_shop_group", before)) {
    ui.line(shop.shop().get().status);
    return Failed;
  }
  const auto v = shop.shop().get();
  int group = 0;
  // Group 0 means not found, as real groups start at 1. The loop does not stop at a match, so if
  // two cards share a name the later one is chosen.
  for (int g = 1; g <= client::kShopCards; ++g)
    if (v.cards[static_cast<std::size_t>(g - 1)] == product) group = g;
  if (group == 0) {
    ui.line("没有名为“" + product + "”的商品，运行 kavrix-cli shop 查看商品");
    return Failed;
  }
  shop.selectGroup(group);
  int option = 0;
  std::string available;
  const auto options = shop.shop().get().options;
  // Hidden options are neither matched nor offered in the error message.
  for (int i = 1; i <= client::kShopOptions; ++i) {
    const auto& o = options[static_cast<std::size_t>(i - 1)];
    if (!o.shown) continue;
    // The quantity is the caption up to its first space: a caption "10 abc" gives "10". Without a
    // space, find returns npos and substr keeps the whole caption.
    available += (available.empty() ? "" : "、") + o.caption.substr(0, o.caption.find(' '));
    if (o.caption.substr(0, o.caption.find(' ')) == quantity) option = i;
  }
  if (option == 0) {
    ui.line("“" + product + "”没有数量 " + quantity + "，可选：" + available);
    return Failed;
  }
  shop.selectOption(option);
  // An empty coupon means none was asked for.
  if (!coupon.empty()) {
    if (!shop.shop().get().pickerShown) {
      ui.line("该商品无法叠加优惠券");
      return Failed;
    }
    // As a pick in the coupon picker: the estimate reads the caption's "满 X-Y 元".
    const auto seen = shop.seen().get().count("get_coupon_info");
    shop.openCouponPicker();
    if (!run.wait(shop.seen(), "get_coupon_info", seen)) return Failed;
    const auto rows = run.app().popup().view().get().rows;
    // rows.size() is one past the last valid index and serves as the "not found" mark; with no
    // rows it is 0 and the check below still holds.
    std::size_t index = rows.size();
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (rows[i].key == coupon) index = i;
    if (index == rows.size()) {
      // The picker was opened above, so it is hidden before giving up.
      run.app().popup().hide();
      ui.line("没有可用于该商品的优惠券 " + coupon);
      return Failed;
    }
    // The pick has to come before the estimate is printed and the order is placed.
    run.app().popup().pick(index);
  }
  ui.line(shop.shop().get().estimate);
  // Counted before placeOrder, for the same reason as the shop request. A false return from
  // placeOrder leaves no reply to wait for, so it ends here.
  const auto seen = shop.seen().get().count("shop_buy");
  if (!shop.placeOrder()) {
    ui.line("下单请求未能发出，请稍后再试");
    return Failed;
  }
  if (!run.wait(shop.seen(), "shop_buy", seen)) return Failed;
  const auto p = shop.payment().get();
  ui.data("订单号：" + p.pid);
  ui.data("购买商品：" + p.values[0] + " " + p.values[1]);
  ui.data(p.amountLine);
  ui.data("有效期：" + p.values[9]);
  // Each payment link is printed only if present, so an order may show one, both or neither.
  if (!p.alipayCode.empty()) ui.data("支付宝支付链接：" + p.alipayCode);
  if (!p.wechatCode.empty()) ui.data("微信支付链接：" + p.wechatCode);
  // When encoding gives no result, the QR code is left out and the command still succeeds, since
  // the order was already placed.
  if (const auto m = client::qrEncode(p.codeText)) {
    ui.data((p.methods[0] == client::kWechatCaption ? std::string("微信支付") : std::string("支付宝")) + "二维码：");
    // The drawing goes straight to stdout rather than through ui, and is flushed at once.
    std::fputs(client::qrText(*m).c_str(), stdout);
    std::fflush(stdout);
  }
  return Ok;
}

/// One line a row: its first `columns` cells, tab-separated.
template <class Rows>
void printRows(CliUi& ui, const Rows& rows, std::size_t columns) {
  for (const auto& r : rows) {
    std::string line;
    // Each row must have at least `columns` cells, as r[i] is read without a size check. The tab
    // goes before every cell but the first: cells a, b, c with columns 3 give a, tab, b, tab, c.
    for (std::size_t i = 0; i < columns; ++i) line += (i ? "\t" : "") + r[i];
    ui.data(line);
  }
}

// Follows the pattern shared by the three record lists: count replies, request, wait, then print a
// snapshot of its own part of the view. No rows still counts as Ok.
int consumption(Run& run, CliUi& ui) {
  auto& records = run.app().records();
  const auto before = records.seen().get().count("get_buy_logs");
  records.requestConsumption();
  if (!run.wait(records.seen(), "get_buy_logs", before)) {
    ui.line(records.view().get().consumption.status);
    return Failed;
  }
  const auto v = records.view().get().consumption;
  ui.line(v.heading);
  if (v.rows.empty()) ui.line("没有消费记录");
  printRows(ui, v.rows, 6);
  return Ok;
}

int traffic(Run& run, CliUi& ui) {
  auto& records = run.app().records();
  const auto before = records.seen().get().count("get_flow_logs");
  records.requestTraffic();
  if (!run.wait(records.seen(), "get_flow_logs", before)) {
    ui.line(records.view().get().traffic.status);
    return Failed;
  }
  const auto v = records.view().get().traffic;
  ui.line(v.heading);
  if (v.rows.empty()) ui.line("没有流量日志");
  printRows(ui, v.rows, 6);
  return Ok;
}

int redemption(Run& run, CliUi& ui) {
  auto& records = run.app().records();
  const auto before = records.seen().get().count("get_cdk_logs");
  records.requestRedemption();
  if (!run.wait(records.seen(), "get_cdk_logs", before)) {
    ui.line(records.view().get().redemption.status);
    return Failed;
  }
  const auto v = records.view().get().redemption;
  // Unlike the other two lists, this one has no heading, and takes its empty-list text from the
  // view's status.
  if (v.rows.empty()) ui.line(v.status);
  printRows(ui, v.rows, 3);
  return Ok;
}

int redeem(Run& run, CliUi& ui, const std::string& code) {
  auto& records = run.app().records();
  // The code is stored first because redeem() takes no argument.
  records.setCode(code);
  const auto before = records.seen().get().count("use_cdk");
  if (!records.redeem()) {
    ui.line("兑换请求未能发出，请稍后再试");
    return Failed;
  }
  // The service's msg is printed by the reply's message box.
  return run.wait(records.seen(), "use_cdk", before) ? Ok : Failed;
}


}  // namespace

void addShopCommands(CLI::App& app, CliContext& ctx) {
  using kx::args::addCommand;
  using client::ClientContext;
  // Every command here logs in with the stored account first.
  auto bind = [&ctx](CLI::App* cmd, std::function<int(Run&, CliUi&)> body) {
    cmd->callback([&ctx, body] {
      ctx.run = [body](ClientContext& c, CliUi& ui) {
        Run run(c, ui);
        // A failed login ends the command before its body runs.
        if (!run.login()) return int(Failed);
        return body(run, ui);
      };
    });
  };
  bind(addCommand(app, "shop", "列出套餐商店的商品：名称、可选数量、折扣"), [](Run& r, CliUi& ui) { return shop(r, ui); });

  struct OrderArgs {
    std::string product, quantity;
    std::optional<std::string> coupon;
  };
  // The option values are written during parsing, after this function has returned, so they live
  // in a shared_ptr that the lambdas keep alive. The code and kind values below are held the same
  // way.
  auto o = std::make_shared<OrderArgs>();
  CLI::App* order = addCommand(app, "order", "下单购买商品，显示订单号、支付链接与二维码");
  order->add_option("PRODUCT", o->product, "商品名称（kavrix-cli shop 可列出）")->required();
  order->add_option("QTY", o->quantity, "数量")->required();
  order->add_option_function<std::string>("--coupon", [o](const std::string& v) { o->coupon = v; }, "使用的优惠券")
      ->type_name("ID");
  // The full name is needed because the local variable `order` hides the function. A missing
  // --coupon becomes an empty string, which order() takes as no coupon.
  bind(order, [o](Run& r, CliUi& ui) { return kx::cli::order(r, ui, o->product, o->quantity, o->coupon.value_or("")); });

  bind(addCommand(app, "orders", "列出消费记录"), [](Run& r, CliUi& ui) { return consumption(r, ui); });

  auto code = std::make_shared<std::string>();
  CLI::App* redeemCmd = addCommand(app, "redeem", "兑换一个兑换码");
  redeemCmd->add_option("CODE", *code, "兑换码")->required();
  bind(redeemCmd, [code](Run& r, CliUi& ui) { return redeem(r, ui, *code); });

  auto kind = std::make_shared<std::string>();
  CLI::App* recordsCmd = addCommand(app, "records", "列出消费记录、流量日志或兑换记录");
  recordsCmd->add_option("KIND", *kind, "consumption 消费记录，traffic 流量日志，redemption 兑换记录")
      ->required()
      ->check(CLI::IsMember({"consumption", "traffic", "redemption"}));
  bind(recordsCmd, [kind](Run& r, CliUi& ui) {
    if (*kind == "consumption") return consumption(r, ui);
    if (*kind == "traffic") return traffic(r, ui);
    // IsMember has already rejected other words, so what remains here is "redemption".
    return redemption(r, ui);
  });
}

}  // namespace kx::cli
