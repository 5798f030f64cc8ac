// The shop, payment, card-pack and records pages as the user drives them: cards and options
// from the reply, the estimate after a coupon, one order for two clicks, the payment code's
// picture, the card pack's sub-pages, and the record lists with their grey buttons.
#include "../client/fixtures.h"
#include "client/account/records.h"
#include "client/account/shop.h"
#include "core/proto/envelope.h"
#include "ui/account/record_pages.h"
#include "ui/account/shop_pages.h"
#include "ui/common/edit_box.h"
#include "ui/common/flat_button.h"
#include "ui/common/style.h"

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTest>
#include <QTreeWidget>
#include <gtest/gtest.h>

namespace {

using namespace kx;

// Drives the shop, payment, card-pack and records pages over real client models, with the network
// replaced at both ends. Clicks reach PlanShop or AccountRecords, whose requests are parsed into
// sent_ instead of leaving the process; answers come back through reply(), which seals them as the
// dispatcher expects. The models change their views and the pages redraw from those. Widget checks
// mostly follow settle(), which makes three passes over the event queue so that events posted
// while handling others also get their turn.
void settle() {
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

// Writes the objects one after another with commas and no surrounding brackets, the form in which
// these replies carry their rows inside the "text" field. Two items give {"a":"1"},{"b":"2"}, and
// an empty list gives an empty string.
std::string joined(const std::vector<json::Json>& items) {
  std::string text;
  for (const auto& i : items) text += (text.empty() ? "" : ",") + json::write(i);
  return text;
}

class AccountPages : public ::testing::Test {
protected:
  // Order matters here: the deploy files must be in the directory before the context is created
  // from it, and the dispatcher and both models need the context. If creation fails, the assertion
  // ends SetUp and the test body does not run, so no test meets a null ctx_.
  void SetUp() override {
    client::testing::writeTestDeploy(dir_.path(), "127.0.0.1");
    std::string error;
    ctx_ = client::ClientContext::create(dir_.path(), ui_, nullptr, error);
    ASSERT_TRUE(ctx_) << error;
    dispatcher_ = std::make_unique<client::Dispatcher>(*ctx_);
    // Shared by both models, so sent_ holds the requests of the shop and the records in the order
    // they were made.
    auto send = [this](const std::string& request, bool) {
      // A request that does not parse is still stored, as an empty value, so the list keeps one
      // entry for each send.
      sent_.push_back(json::parse(request).value_or(json::Json{}));
      // Reports success to the model, which then goes on to wait for a reply.
      return true;
    };
    shop_ = std::make_unique<client::PlanShop>(client::ShopEnv{ctx_.get(), send, {}, {}}, *dispatcher_, popup_);
    client::RecordsEnv renv;
    renv.ctx = ctx_.get();
    renv.send = send;
    records_ = std::make_unique<client::AccountRecords>(renv, *dispatcher_, form_);
  }
  // Encrypts with the context's own link key, so the answer takes the dispatcher's normal path and
  // is routed to a model by its "type".
  void reply(const json::Json& m) { dispatcher_->process(proto::sealReply(json::write(m), ctx_->linkKey())); }
  // Counts rather than searches, because several tests must tell one request from two of the same
  // type.
  std::size_t sentOf(const std::string& type) {
    std::size_t n = 0;
    for (const auto& s : sent_) n += json::str(s, "type") == type;
    return n;
  }
  // Opens the shop first and then answers with nine products, one more than the eight cards the
  // page test looks at. Each price list "1=15，，3=40" has an empty middle item: option 0 is 1 month
  // for 15, option 1 has nothing to show, and option 2 is 3 months for 40.
  void fillShop() {
    shop_->open();
    std::vector<json::Json> groups;
    for (int i = 1; i <= 9; ++i)
      groups.push_back({{"group_name", "套餐" + std::to_string(i)}, {"group_text", "说明" + std::to_string(i)},
                        {"group_price", "1=15，，3=40"}, {"group_discount_text", ""}, {"group_coupon", "true"}});
    reply({{"type", "[AutoSend]get_shop_group"}, {"result", "yes"}, {"text", joined(groups)}});
  }

  // Members are destroyed from the bottom up, so the two models go before the dispatcher, the
  // popup, the form and the context they were built on. Keep the models last when adding a member.
  client::testing::TempDir dir_;
  client::testing::RecordingUi ui_;
  std::unique_ptr<client::ClientContext> ctx_;
  std::unique_ptr<client::Dispatcher> dispatcher_;
  client::ChoicePopupModel popup_;
  client::FormModel form_;
  std::vector<json::Json> sent_;
  std::unique_ptr<client::PlanShop> shop_;
  std::unique_ptr<client::AccountRecords> records_;
};

TEST_F(AccountPages, ShopShowsEightProductsTheOptionsAndTheEstimate) {
  ui::ShopPage page(*shop_);
  page.show();
  settle();
  // No reply has arrived yet, so the page shows its loading line.
  EXPECT_EQ(page.status()->text(), QStringLiteral("获取套餐商店信息中"));
  fillShop();
  settle();
  EXPECT_TRUE(page.status()->isHidden());
  // Card i carries product i + 1, so the loop expects 套餐1 to 套餐8.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(page.productCard(i)->text(), QStringLiteral("套餐%1").arg(i + 1));
  // The first product is chosen without a click, and so is its first option, which is why the
  // estimate below already reads 15.
  EXPECT_TRUE(page.productCard(0)->isChecked());
  EXPECT_EQ(page.productCard(0)->frameColour(), ui::style::kAccent);
  EXPECT_EQ(page.productCard(1)->frameColour(), ui::style::kFrame);
  EXPECT_EQ(page.description()->toPlainText(), QStringLiteral("说明1"));
  EXPECT_FALSE(page.optionCard(0)->isHidden());
  EXPECT_TRUE(page.optionCard(1)->isHidden());  // the empty item
  EXPECT_EQ(page.optionCard(2)->text(), QStringLiteral("3 个月"));
  EXPECT_EQ(page.optionPrice(2)->text(), QStringLiteral("40 元"));
  EXPECT_EQ(page.discountLine()->text(), QStringLiteral("该商品暂时没有优惠"));
  EXPECT_EQ(page.estimate()->text(), QStringLiteral("预估支付 15 元"));

  // The option after the gap keeps index 2, since an empty item hides its card instead of moving
  // the later ones up.
  QTest::mouseClick(page.optionCard(2), Qt::LeftButton);
  settle();
  EXPECT_EQ(page.estimate()->text(), QStringLiteral("预估支付 40 元"));
  // Changing the product puts the option back to the first one: the estimate falls from 40 to 15
  // although product 4 has the same price list.
  QTest::mouseClick(page.productCard(3), Qt::LeftButton);
  settle();
  EXPECT_EQ(page.description()->toPlainText(), QStringLiteral("说明4"));
  EXPECT_EQ(page.estimate()->text(), QStringLiteral("预估支付 15 元"));

  // Both clicks come before any reply, so the second one meets an order still under way and must
  // not send another.
  QTest::mouseClick(page.orderButton(), Qt::LeftButton);
  QTest::mouseClick(page.orderButton(), Qt::LeftButton);
  settle();
  EXPECT_EQ(sentOf("shop_buy"), 1u);
  EXPECT_EQ(page.orderButton()->caption(), QStringLiteral("下单中"));
}

TEST_F(AccountPages, PaymentPageShowsTheOrderAndItsCode) {
  ui::PaymentPage page(*shop_);
  page.show();
  fillShop();
  // Orders straight through the model, with the product and option that are selected by default.
  shop_->placeOrder();
  // Carries a serial number and a code address for each of the two payment methods; the page shows
  // one pair at a time.
  reply({{"type", "shop_buy"},  {"result", "yes"},         {"pid", "KX1"},          {"buy_name", "标准版"},
         {"buy_config", "3 个月"}, {"buy_price", "27"},     {"buy_discount", "无"},  {"buy_coupon", "未使用优惠券"},
         {"buy_refund", "-"},    {"zfb_sid", "Z1"},         {"wx_sid", "W1"},        {"commission", "0 元"},
         {"pay_amount", "27"},   {"timeout", "2026-12-14 10:30:00"}, {"pay_rmb", "27"}, {"zfb_qrcode", "http://pay/a"},
         {"wx_qrcode", "http://pay/w"}});
  settle();
  EXPECT_EQ(page.value(0)->text(), QStringLiteral("标准版"));
  // Row 6 follows the chosen method: Z1 from zfb_sid at first, W1 from wx_sid after the click on
  // the second button.
  EXPECT_EQ(page.value(6)->text(), QStringLiteral("Z1"));
  EXPECT_EQ(page.amountLine()->text(), QStringLiteral("实付金额 27 元"));
  EXPECT_EQ(page.methodButton(0)->text(), QStringLiteral("支付宝   "));
  // Must hold before the size and the image are read, as a null pixmap would make the later
  // comparison meaningless.
  ASSERT_FALSE(page.code()->pixmap().isNull());
  EXPECT_EQ(page.code()->pixmap().width(), 184);
  // Kept as an image so that its pixels can be compared after the switch; the two addresses
  // differ, so the pictures must too.
  const QImage alipay = page.code()->pixmap().toImage();
  QTest::mouseClick(page.methodButton(1), Qt::LeftButton);
  settle();
  EXPECT_EQ(page.value(6)->text(), QStringLiteral("W1"));
  EXPECT_NE(page.code()->pixmap().toImage(), alipay);
  QTest::mouseClick(page.confirmButton(), Qt::LeftButton);
  settle();
  EXPECT_EQ(page.confirmButton()->caption(), QStringLiteral("审核中"));
  EXPECT_EQ(sentOf("success_shop_buy"), 1u);
}

TEST_F(AccountPages, CardPackSubPagesAndRedemption) {
  ui::CardPackPage page(*shop_, *records_);
  page.show();
  shop_->openCardPack();
  // Answers the sub-page that openCardPack shows first, with one coupon on page 1 of 3.
  reply({{"type", "[AutoSend]get_coupon_info"},
         {"result", "yes"},
         {"pages", "1"},
         {"all_pages", "3"},
         {"text", joined({{{"coupon_id", "5"}, {"coupon_timeout", "2099-01-01 00:00:00"}, {"coupon_text", "满 30-5 元"},
                           {"coupon_use", "套餐"}, {"coupon_getmsg", "管理员发放"}}})}});
  settle();
  EXPECT_TRUE(page.status()->isHidden());
  EXPECT_EQ(page.cardText(0, 0)->text(), QStringLiteral("# 5，到期时间 2099-01-01 00:00:00"));
  EXPECT_EQ(page.cardText(0, 2)->text(), QStringLiteral("用途：套餐"));
  // The state is written one character a line, which makes it read downwards on the card.
  EXPECT_EQ(page.cardText(0, 4)->text(), QStringLiteral("未\r\n使\r\n用"));
  EXPECT_EQ(page.pageLabel()->text(), QStringLiteral("1 / 3"));
  QTest::mouseClick(page.subPageButton(3), Qt::LeftButton);
  // A successful reply with no rows is not an error: the status line then names what the chosen
  // sub-page lacks, here expired coupons.
  reply({{"type", "[AutoSend]get_coupon_info"}, {"result", "yes"}, {"pages", "1"}, {"all_pages", "1"}, {"text", ""}});
  settle();
  EXPECT_EQ(page.status()->text(), QStringLiteral("没有过期优惠券"));
  EXPECT_TRUE(page.subPageButton(3)->isChecked());

  QTest::mouseClick(page.subPageButton(4), Qt::LeftButton);
  reply({{"type", "[AutoSend]get_cdk_logs"},
         {"result", "yes"},
         {"text", joined({{{"use_time", "2026-12-01 10:00:00"}, {"cdk", "WELCOME"}, {"reward", "流量包 10 GB"}}})}});
  settle();
  EXPECT_EQ(page.subPage(), 4);
  // Stops the test before item 0 is used, since topLevelItem returns null for an index that does
  // not exist.
  ASSERT_EQ(page.redemptionList()->topLevelItemCount(), 1);
  EXPECT_EQ(page.redemptionList()->topLevelItem(0)->text(2), QStringLiteral("流量包 10 GB"));
  EXPECT_EQ(page.codeBox()->text(), QStringLiteral("请输入兑换码"));
  QTest::mouseClick(page.redeemButton(), Qt::LeftButton);
  EXPECT_EQ(json::str(sent_.back(), "cdk"), "请输入兑换码");
}

TEST_F(AccountPages, RecordListsAndButtonsThatNeedARow) {
  // Both pages watch the same records model, so this test also shows that each reply changes only
  // its own list.
  ui::ConsumptionPage consumption(*records_);
  ui::TrafficLogPage traffic(*records_);
  consumption.show();
  traffic.show();
  records_->requestConsumption();
  records_->requestTraffic();
  settle();
  EXPECT_EQ(consumption.heading()->text(), QStringLiteral("我的消费记录，查询中"));
  EXPECT_EQ(traffic.heading()->text(), QStringLiteral("我的流量日志，查询中"));
  reply({{"type", "[AutoSend]get_buy_logs"},
         {"result", "yes"},
         {"date", "2026"},
         {"beijing_time", "2026-12-14 10:00:00"},
         {"text", joined({{{"pid", "KX9"}, {"time", "2026-12-04 10:00:00"}, {"buy_group", "标准版 1 个月"},
                           {"pay_method", "支付宝"}, {"rmb", "100"}, {"coupon_info", "无"}, {"refund_info", "false"},
                           {"pay_amount", "100"}}})}});
  // A refused reply ends the waiting state with a failure text on the traffic page, while the
  // consumption list keeps its row.
  reply({{"type", "[AutoSend]get_flow_logs"}, {"result", "no"}, {"text", ""}});
  settle();
  // The year comes from the reply's "date" and the number in brackets from the rows received.
  EXPECT_EQ(consumption.heading()->text(), QStringLiteral("我的消费记录，查询 2026 数据（1 条）"));
  ASSERT_EQ(consumption.list()->topLevelItemCount(), 1);
  // Column 5 is made from refund_info, where "false" reads as 不支持.
  EXPECT_EQ(consumption.list()->topLevelItem(0)->text(5), QStringLiteral("不支持"));
  EXPECT_TRUE(consumption.list()->isColumnHidden(0));
  EXPECT_EQ(traffic.status()->text(), QStringLiteral("获取失败，请重新尝试"));

  QTest::mouseClick(consumption.copyButton(), Qt::LeftButton);
  EXPECT_TRUE(ui_.notices().empty());  // nothing selected, nothing copied
  // visualItemRect gives viewport coordinates, so the click has to go to the viewport and not to
  // the tree widget itself.
  const QRect row = consumption.list()->visualItemRect(consumption.list()->topLevelItem(0));
  QTest::mouseClick(consumption.list()->viewport(), Qt::LeftButton, {}, row.center());
  settle();
  // The selection lives in the model, where the copy and refund buttons find the order.
  EXPECT_TRUE(records_->view().get().consumption.hasSelection());
  QTest::mouseClick(consumption.copyButton(), Qt::LeftButton);
  ASSERT_FALSE(ui_.notices().empty());
  EXPECT_EQ(ui_.notices().back().text, "复制订单号成功");

  // "申请退款" asks through the app's box; only a "确认" sends the request.
  std::vector<QString> asked;
  // Captured by reference below, so the same hook answers no to the first click and yes to the
  // second.
  bool agree = false;
  consumption.setConfirm([&](const QString& text, std::function<void(bool)> answer) {
    asked.push_back(text);
    answer(agree);
  });
  QTest::mouseClick(consumption.refundButton(), Qt::LeftButton);
  EXPECT_EQ(sentOf("buy_refund"), 0u);
  agree = true;
  QTest::mouseClick(consumption.refundButton(), Qt::LeftButton);
  ASSERT_EQ(sentOf("buy_refund"), 1u);
  EXPECT_EQ(json::str(sent_.back(), "pid"), "KX9");
  // Each click asks again; an earlier refusal is not remembered.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], QStringLiteral("退款的金额会变成优惠券返还到账户，确认退款吗？"));

  QTest::mouseClick(consumption.moreButton(), Qt::LeftButton);
  EXPECT_EQ(form_.view().get().title, "查询更多消费记录");
  // This is the length of the text in the form's first field, not a number of fields.
  EXPECT_EQ(form_.view().get().first.size(), 4u);
}

}  // namespace
