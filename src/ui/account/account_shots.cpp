/*
 * Fills the shop and records models with sample replies, builds the account pages over them,
 * renders each off screen and saves it as a PNG. The replies are sealed and go through the
 * dispatcher, so the models take them in by their usual path. The order of steps matters: a reply
 * must be processed before the page that shows it is saved, and requests or clicks that lead to a
 * reply come before it.
 */
#include "ui/account/account_shots.h"

#include "client/account/records.h"
#include "client/account/shop.h"
#include "core/proto/envelope.h"
#include "ui/account/record_pages.h"
#include "ui/account/shop_pages.h"
#include "ui/common/flat_button.h"
#include "ui/common/style.h"

#include <QApplication>
#include <QDir>
#include <QPixmap>

#include <string>
#include <vector>

namespace kx::ui {

namespace {

// Writes the objects with commas between them and no enclosing brackets, the form the replies
// carry in their "text" string. An empty list gives an empty string.
std::string joined(const std::vector<json::Json>& items) {
  std::string text;
  for (const auto& i : items) text += (text.empty() ? "" : ",") + json::write(i);
  return text;
}

// Handling one event can post others, such as layout and repaint requests, so a single pass may
// not be enough. The fixed number of passes ends even if a page keeps posting.
void settle() {
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

void save(QWidget& w, const QString& dir, const QString& name) {
  // Has to be set before show(): the widget is then laid out and painted as if visible, without a
  // window appearing.
  w.setAttribute(Qt::WA_DontShowOnScreen, true);
  // The rule names the page by its object name, so child widgets keep their own backgrounds, and
  // it is appended so the page's existing rules stay. The card pack page is saved twice and just
  // gets the same rule again.
  w.setStyleSheet(w.styleSheet() + QStringLiteral("#%1{background:%2}").arg(w.objectName(), style::css(style::kWindowBg)));
  w.setAutoFillBackground(true);
  QPalette p = w.palette();
  p.setColor(QPalette::Window, style::kWindowBg);
  w.setPalette(p);
  w.show();
  settle();
  w.grab().save(QDir(dir).filePath(name + QStringLiteral(".png")), "PNG");
  w.hide();
}

}  // namespace

void saveAccountPageShots(const QString& dir, client::ClientContext& ctx, client::Dispatcher& dispatcher,
                          client::PlanShop& shop, client::AccountRecords& records) {
  QDir().mkpath(dir);
  // Sealed under the classic link key: taken before the link starts, so no other key is in use.
  auto reply = [&](const json::Json& m) { dispatcher.process(proto::sealReply(json::write(m), ctx.linkKey())); };
  // Prices are quantity=price pairs parted by full-width commas. The discount text agrees with
  // them: three months at 9.9 would be 29.7, so the price of 27 saves 2.7, and twelve would be
  // 118.8, so 99 saves 19.8.
  const json::Json groups[] = {
      {{"group_name", "标准版"}, {"group_text", "房间 10 个，设备 5 台，访客 10 人，峰值带宽 10 Mbps，每日流量 20 GB，支持 P2P，支持高级控制台"},
       {"group_price", "1=9.9，3=27，12=99"}, {"group_discount_text", "季付立减 2.7 元，年付立减 19.8 元"}, {"group_coupon", "true"}},
      {{"group_name", "专业版"}, {"group_text", "房间 50 个，设备 20 台"}, {"group_price", "1=29.9，3=79，12=299"},
       {"group_discount_text", ""}, {"group_coupon", "true"}},
      {{"group_name", "流量包"}, {"group_text", "流量包永久有效"}, {"group_price", "10=5，50=20，100=35"},
       {"group_discount_text", ""}, {"group_coupon", "true"}}};
  reply({{"type", "[AutoSend]get_shop_group"}, {"result", "yes"}, {"text", joined({groups[0], groups[1], groups[2]})}});
  // Comes after the group reply, so the choice is made among the sample's options.
  shop.selectOption(2);
  {
    // The page lives only inside this block, so it is gone before later replies change the models.
    ShopPage page(shop);
    save(page, dir, QStringLiteral("account-shop"));
  }
  // The order matches the first group's three-month price: 27 less the 5 of the coupon leaves 22
  // to pay.
  reply({{"type", "shop_buy"},      {"result", "yes"},       {"pid", "KX2026121448213907"}, {"buy_name", "标准版"},
         {"buy_config", "3 个月"},   {"buy_price", "27"},     {"buy_discount", "季付立减 2.7 元，年付立减 19.8 元"},
         {"buy_coupon", "满 20-5 元，优惠 5 元"},                 {"buy_refund", "按剩余天数退还优惠券"},
         {"zfb_sid", "KX2026121448213907"}, {"wx_sid", "KX2026121448213907"}, {"commission", "0 元"},
         {"pay_amount", "22"},      {"timeout", "2026-12-14 11:30:00"}, {"pay_rmb", "22"},
         {"zfb_qrcode", "http://127.0.0.1:2334/pay/0123456789abcdef0123456789abcdef/alipay"},
         {"wx_qrcode", "http://127.0.0.1:2334/pay/0123456789abcdef0123456789abcdef/wxpay"}});
  {
    PaymentPage page(shop);
    save(page, dir, QStringLiteral("account-payment"));
  }
  std::vector<json::Json> coupons;
  // Measured from the service time of 2026-12-14 10:00:00 used further down, these end after 10
  // hours, 10 days, 30 days and about eleven weeks, so near and far expiry dates are both in the
  // picture.
  const char* const timeouts[] = {"2026-12-14 20:00:00", "2026-12-24 10:00:00", "2027-01-13 10:00:00", "2027-03-01 00:00:00"};
  const char* const texts[] = {"满 20-5 元", "满 50-10 元", "满 0-3 元", "满 100-30 元"};
  // The ids run from 101 to 104. The second coupon is limited to plans and the third came from a
  // code, so both wordings of each field appear.
  for (int i = 0; i < 4; ++i)
    coupons.push_back({{"coupon_id", std::to_string(101 + i)}, {"coupon_timeout", timeouts[i]}, {"coupon_text", texts[i]},
                       {"coupon_use", i == 1 ? "套餐" : "全部商品"}, {"coupon_getmsg", i == 2 ? "兑换码兑换" : "管理员发放"}});
  shop.openCardPack();
  reply({{"type", "[AutoSend]get_coupon_info"}, {"result", "yes"}, {"pages", "1"}, {"all_pages", "2"}, {"text", joined(coupons)}});
  {
    CardPackPage page(shop, records);
    save(page, dir, QStringLiteral("account-cardpack"));
    // The same page stays alive through the click and the reply, so the second picture relies on
    // it following the model, not on being built over finished data.
    page.subPageButton(4)->click();
    reply({{"type", "[AutoSend]get_cdk_logs"},
           {"result", "yes"},
           {"text", joined({{{"use_time", "2026-12-10 09:12:44"}, {"cdk", "WELCOME-2026"}, {"reward", "流量包 10 GB"}},
                            {{"use_time", "2026-11-02 21:40:03"}, {"cdk", "AUTUMN-GIFT"}, {"reward", "优惠券 满 30-5 元"}}})}});
    save(page, dir, QStringLiteral("account-redemption"));
  }
  // Two orders for two cases: one with a coupon and refund figures, one with no coupon and
  // refund_info set to "false".
  reply({{"type", "[AutoSend]get_buy_logs"},
         {"result", "yes"},
         {"date", "2026"},
         {"beijing_time", "2026-12-14 10:00:00"},
         {"text", joined({{{"pid", "KX2026121448213907"}, {"time", "2026-12-04 10:00:00"}, {"buy_group", "标准版 3 个月"},
                           {"pay_method", "支付宝"}, {"rmb", "22"}, {"coupon_info", "满 20-5 元"}, {"refund_info", "90，90"},
                           {"pay_amount", "22"}},
                          {{"pid", "KX2026110273300164"}, {"time", "2026-11-02 21:45:10"}, {"buy_group", "流量包 50 GB"},
                           {"pay_method", "微信支付"}, {"rmb", "20"}, {"coupon_info", "无"}, {"refund_info", "false"},
                           {"pay_amount", "20"}}})}});
  {
    ConsumptionPage page(records);
    save(page, dir, QStringLiteral("account-consumption"));
  }
  // The flows are round figures in binary units: 3865470566 is about 3.6 × 1024³ and 524288000 is
  // 500 × 1024². The first entry runs past midnight, and the second has a host name without a
  // port.
  reply({{"type", "[AutoSend]get_flow_logs"},
         {"result", "yes"},
         {"date", "2026-12"},
         {"text", joined({{{"nat_id", "1024"}, {"nat_name", "我的世界服务器"}, {"nat_port", "203.0.113.8:42017"},
                           {"flow", "3865470566"}, {"start_time", "2026-12-13 19:00:00"}, {"end_time", "2026-12-14 02:00:00"}},
                          {{"nat_id", "1025"}, {"nat_name", "家庭 NAS"}, {"nat_port", "nas.example.cn"},
                           {"flow", "524288000"}, {"start_time", "2026-12-12 08:00:00"}, {"end_time", "2026-12-12 09:00:00"}}})}});
  {
    TrafficLogPage page(records);
    save(page, dir, QStringLiteral("account-traffic"));
  }
}

}  // namespace kx::ui
