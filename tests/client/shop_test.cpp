// The plan shop, payment page, card pack and records as the client reads the service's replies:
// the estimate's arithmetic, coupon captions, option cards, the pending order, the busy captions,
// the refund estimate, the numeric sort and the traffic report.
#include "client/account/profile.h"
#include "client/account/qr.h"
#include "client/account/records.h"
#include "client/account/shop.h"
#include "core/proto/envelope.h"
#include "fixtures.h"

#include <mutex>

namespace kx::client::testing {
namespace {

// The parse result is dereferenced without a check, so pass only well-formed date literals.
std::time_t at(const char* text) { return *parseLocalDateTime(text); }

// A caption "满 T-D" takes D off a price strictly above T: 100.5 with 100-20 gives 80.5, while 100
// stays 100. The result never falls below 0.01, and a caption that does not fit the pattern leaves
// the price as it is.
TEST(ShopRules, PriceAfterCoupon) {
  const struct {
    const char *price, *caption, *expected;
  } cases[] = {
      {"100", "满 100-20 元，3 天后失效", "100"},     // a price equal to the threshold gets nothing
      {"100.5", "满 100-20 元，3 天后失效", "80.5"},
      {"10", "满 0-300.78 元", "0.01"},               // the discount reaches the price
      {"20", "满 0-20 元", "0.01"},
      {"9.9", "满 5-1.1 元", "8.8"},
      {"27", "请选择你的叠加优惠券", "27"},             // no pattern
      {"27", "满 10-5-1 元", "27"},                    // three parts
      {"27", "满 10 元", "27"},                        // one part
      {"27", "满 abc-5 元", "22"},                     // not a number counts as 0
  };
  for (const auto& c : cases) EXPECT_EQ(priceAfterCoupon(c.price, c.caption), c.expected) << c.price << " " << c.caption;
}

// The first part checks the remaining time in a coupon caption against a fixed now: 30 hours read
// as 1 day and 240 hours as 10. A past date and an unreadable one both fall back to "今天".
TEST(ShopRules, CouponCaptionsAndOptionCards) {
  const std::time_t now = at("2026-12-14 10:00:00");
  const struct {
    const char *timeout, *expected;
  } captions[] = {
      {"2026-12-14 21:59:00", "满 30-5 元，今天后失效"},  // 11 h 59 min
      {"2026-12-15 16:00:00", "满 30-5 元，1 天后失效"},  // 30 h
      {"2026-12-24 10:00:00", "满 30-5 元，10 天后失效"},
      {"2026-12-01 10:00:00", "满 30-5 元，今天后失效"},  // already past
      {"soon", "满 30-5 元，今天后失效"},
  };
  for (const auto& c : captions) EXPECT_EQ(couponCaption("满 30-5 元", c.timeout, now), c.expected) << c.timeout;

  // The empty item between the two commas hides its card but keeps its place, so the three-month
  // option is still the third card.
  const auto skipped = shopOptions("标准版", "1=15，，3=40");
  EXPECT_TRUE(skipped[0].shown);
  EXPECT_EQ(skipped[0].caption, "1 个月");
  EXPECT_EQ(skipped[0].price, "15");
  EXPECT_FALSE(skipped[1].shown);
  EXPECT_EQ(skipped[2].caption, "3 个月");
  EXPECT_EQ(skipped[2].price, "40");
  // The group name decides the unit: the numbers mean GB for 流量包 and months for 标准版.
  const auto flow = shopOptions("流量包", "10=5，50=20，100=35，200=60，500=120，1000=200");
  EXPECT_EQ(flow[0].caption, "10 GB");
  EXPECT_EQ(flow[4].caption, "500 GB");  // a sixth item has no card
}

// With "90，30" a purchase made 10 days ago is estimated at 85.5. After 30 days nothing is left,
// and after 61 days the period is long over, so both give the same text. Info that is not exactly
// two parts is shown as it came, except "false", which has its own wording.
TEST(ShopRules, RefundEstimateAndNumericSort) {
  const struct {
    const char *info, *time, *amount, *now, *expected;
  } cases[] = {
      {"90，30", "2026-12-04 10:00:00", "100", "2026-12-14 10:00:00", "预估 85.5 元"},
      {"90，30", "2026-11-14 10:00:00", "100", "2026-12-14 10:00:00", "已过退款期"},  // R = 0
      {"90，30", "2026-10-14 10:00:00", "100", "2026-12-14 10:00:00", "已过退款期"},
      {"false", "2026-12-04 10:00:00", "100", "2026-12-14 10:00:00", "不支持"},
      {"退款审核中", "2026-12-04 10:00:00", "100", "2026-12-14 10:00:00", "退款审核中"},
      {"90，30，1", "2026-12-04 10:00:00", "100", "2026-12-14 10:00:00", "90，30，1"},
  };
  for (const auto& c : cases) EXPECT_EQ(refundColumn(c.info, c.time, c.amount, c.now), c.expected) << c.info << " " << c.time;

  // As text, "10" would sort before "9". Compared as numbers, 9 comes first, and "abc" goes ahead
  // of both.
  std::vector<ChoiceRow> rows{{"a", "", "10"}, {"b", "", "9"}, {"c", "", "abc"}};
  sortRowsNumeric(rows);
  EXPECT_EQ(rows[0].key + rows[1].key + rows[2].key, "cba");
  // Row w has no second column and must not be read past its end. It ties with the non-numeric z,
  // and the two keep their input order, which gives z, w, y, x.
  std::vector<std::vector<std::string>> table{{"x", "10"}, {"y", "9"}, {"z", "abc"}, {"w"}};
  sortRowsNumeric(table, 1);
  EXPECT_EQ(table[0][0] + table[1][0] + table[2][0] + table[3][0], "zwyx");
}

TEST(ShopRules, TrafficReportAndQrSymbols) {
  // The report gets its captions through callbacks, so it can be tested without stores.
  TrafficReportNames names;
  names.modeCaption = [](const std::string& m) { return m == "1" ? std::string("中转服务器") : std::string("中转 + P2P"); };
  names.bandwidthCaption = [](const std::string&) { return std::string("按流量计费，峰值带宽 10 Mbps"); };
  // An empty name means that the device is unknown; the report then prints the bare code with a
  // note instead of a name.
  names.deviceName = [](const std::string& sn) { return sn == "known" ? std::string("书房电脑") : std::string(); };
  // Values to follow into the text: 1536 bytes become 1.5 KB, and 10:00:00 to 12:30:05 becomes 2
  // hours, 30 minutes and 5 seconds.
  json::Json info = {{"nat_id", "12"},         {"nat_name", "网站"},       {"nat_mode", "1"},
                     {"nat_mbps", "1"},        {"protocol", "TCP"},        {"n_ip", "127.0.0.1"},
                     {"n_port", "80"},         {"server_id", "1"},         {"server_name", "节点 1"},
                     {"server_ip", "10.0.0.1"}, {"nat_port", "12345"},     {"flow", "1536"},
                     {"sn", "gone"},           {"start_time", "2026-12-01 10:00:00"}, {"end_time", "2026-12-01 12:30:05"}};
  EXPECT_EQ(trafficReport(json::write(info), names),
            "房间 ID：12\r\n房间名称：网站\r\n房间模式：中转服务器\r\n带宽模式：按流量计费，峰值带宽 10 Mbps\r\n房间协议：TCP\r\n"
            "内网信息：127.0.0.1:80\r\n\r\n服务器 ID：1\r\n服务器名称：节点 1\r\n公网信息：10.0.0.1:12345\r\n\r\n"
            "消耗流量：1.5 KB\r\n运行设备：设备码不存在，设备码 gone\r\n启动时间：2026-12-01 10:00:00\r\n"
            "结束时间：2026-12-01 12:30:05\r\n运行时长：02 小时 30 分钟 05 秒");
  // For a web protocol nat_port holds a domain. It is printed alone, without the server's address
  // and a colon in front.
  info["protocol"] = "HTTPS";
  info["nat_port"] = "a.example.com";
  info["sn"] = "known";
  const std::string web = trafficReport(json::write(info), names);
  EXPECT_NE(web.find("公网信息：a.example.com\r\n"), std::string::npos);
  EXPECT_NE(web.find("运行设备：书房电脑\r\n"), std::string::npos);
  // A reply that is not JSON must still give some report and never an exception.
  EXPECT_NO_THROW(trafficReport("not json", names));

  EXPECT_FALSE(qrEncode(""));
  const auto m = qrEncode("http://127.0.0.1:2334/pay/0123456789abcdef0123456789abcdef/alipay");
  ASSERT_TRUE(m);
  // 21 modules is the side of the smallest QR symbol.
  EXPECT_GE(m->size, 21);
  // A finder pattern is a 7 by 7 square with a dark border and a light ring inside it. Hence (0,0)
  // and (6,6) are dark and (1,1) is light.
  EXPECT_TRUE(m->at(0, 0) && m->at(6, 6) && !m->at(1, 1));  // the finder pattern's corner
  EXPECT_FALSE(qrText(*m).empty());
}

// Plays the service for the shop and the records. Both share one dispatcher and one send function,
// so a test acts on the client, reads what was sent with sentOf, and answers with reply.
class ShopFixture : public ::testing::Test {
protected:
  void SetUp() override {
    // The deploy files must be in the folder before the context is created from it.
    writeTestDeploy(dir_.path(), "127.0.0.1");
    std::string error;
    ctx_ = ClientContext::create(dir_.path(), ui_, nullptr, error);
    ASSERT_TRUE(ctx_) << error;
    dispatcher_ = std::make_unique<Dispatcher>(*ctx_);
    // Returning false stands for a link that is down, and such a request is not recorded. The lock
    // covers the flag and the list together.
    auto send = [this](const std::string& request, bool autoFlag) {
      std::lock_guard lock(mtx_);
      if (!linkUp_) return false;
      sent_.push_back({json::parse(request).value_or(json::Json{}), autoFlag});
      return true;
    };
    // The clock reads now_ on each call, so dates in the tests are measured from a fixed moment.
    // The pair is a window position, whose 50 returns in the check of the popup's lower edge.
    ShopEnv env{ctx_.get(), send, [this] { return std::chrono::system_clock::from_time_t(now_); },
                [] { return std::pair<int, int>{100, 50}; }, [this] { ++paid_; }};
    shop_ = std::make_unique<PlanShop>(env, *dispatcher_, popup_);
    RecordsEnv renv;
    renv.ctx = ctx_.get();
    // Records requests land in the same list as the shop's, so sentOf finds both.
    renv.send = send;
    renv.now = env.now;
    renv.copy = [this](const std::string& s) { copied_ = s; };
    renv.redeemed = [this] { ++redeemed_; };
    records_ = std::make_unique<AccountRecords>(renv, *dispatcher_, form_);
  }
  // The dispatcher expects a sealed message, so the reply is sealed with this context's own link
  // key and takes the same way in as a real one.
  void reply(json::Json message) { dispatcher_->process(proto::sealReply(json::write(message), ctx_->linkKey())); }
  // Returns copies in the order of sending, so back() is the latest request of that type.
  std::vector<json::Json> sentOf(const std::string& type) {
    std::lock_guard lock(mtx_);
    std::vector<json::Json> out;
    for (const auto& [body, autoFlag] : sent_)
      if (json::str(body, "type") == type) out.push_back(body);
    return out;
  }
  // Joins the objects with commas and no surrounding brackets, the form in which lists arrive in
  // the "text" field. No items give an empty string.
  static std::string records(const std::vector<json::Json>& items) {
    std::string text;
    for (const auto& i : items) text += (text.empty() ? "" : ",") + json::write(i);
    return text;
  }
  // Leaves the shop open with two groups. 标准版 accepts coupons and has two options; 流量包 accepts
  // none and has one.
  void fillShop() {
    shop_->open();
    reply({{"type", "[AutoSend]get_shop_group"},
           {"result", "yes"},
           {"text", records({{{"group_name", "标准版"}, {"group_text", "房间 10 个"}, {"group_price", "1=9.9，3=27"},
                              {"group_discount_text", ""}, {"group_coupon", "true"}},
                             {{"group_name", "流量包"}, {"group_text", "永久有效"}, {"group_price", "10=5"},
                              {"group_discount_text", "多买多省"}, {"group_coupon", "false"}}})}});
  }

  TempDir dir_;
  RecordingUi ui_;
  // The shop and the records are built from the context, the dispatcher and the two models. They
  // are declared after these, so they are destroyed before them.
  std::unique_ptr<ClientContext> ctx_;
  std::unique_ptr<Dispatcher> dispatcher_;
  ChoicePopupModel popup_;
  FormModel form_;
  std::unique_ptr<PlanShop> shop_;
  std::unique_ptr<AccountRecords> records_;
  std::mutex mtx_;
  bool linkUp_ = true;
  std::vector<std::pair<json::Json, bool>> sent_;
  // Coupon and refund dates in the tests are chosen relative to this moment; changing it changes
  // the expected day counts.
  std::time_t now_ = at("2026-12-14 10:00:00");
  std::string copied_;
  int paid_ = 0, redeemed_ = 0;
};

// Follows one estimate through options, coupons and groups. The reply to the opening request
// selects the first group and its first option, so 9.9 shows before anything is clicked.
TEST_F(ShopFixture, ShopCardsOptionsAndCouponStacking) {
  fillShop();
  ASSERT_EQ(sentOf("get_shop_group").size(), 1u);
  EXPECT_EQ(shop_->pageRequest().get().page, AccountPage::Shop);
  ShopView v = shop_->shop().get();
  EXPECT_FALSE(v.statusShown);
  EXPECT_EQ(v.cards[0], "标准版");
  EXPECT_EQ(v.cards[1], "流量包");
  EXPECT_EQ(v.cards[2], "");
  EXPECT_EQ(v.group, 1);
  EXPECT_EQ(v.discountLine, "该商品暂时没有优惠");
  EXPECT_EQ(v.couponLine, "请选择你的叠加优惠券");
  EXPECT_EQ(v.estimate, "预估支付 9.9 元");

  // Options are numbered from 1 here, so this is the 3-month one at 27.
  shop_->selectOption(2);
  EXPECT_EQ(shop_->shop().get().estimate, "预估支付 27 元");
  shop_->openCouponPicker();
  ASSERT_EQ(sentOf("get_coupon_info").size(), 1u);
  // Comparing the written JSON fixes the order of the fields as well as their values.
  EXPECT_EQ(json::write(sentOf("get_coupon_info")[0]),
            R"({"type":"get_coupon_info","coupon_type":"group","coupon_page":"","coupon_status":""})");
  EXPECT_TRUE(popup_.view().get().visible);
  reply({{"type", "[AutoSend]get_coupon_info"},
         {"result", "yes"},
         {"pages", "1"},
         {"all_pages", "1"},
         {"text", records({{{"coupon_id", "7"}, {"coupon_timeout", "2026-12-24 10:00:00"}, {"coupon_text", "满 20-5 元"}},
                           {{"coupon_id", "8"}, {"coupon_timeout", "2026-12-14 15:00:00"}, {"coupon_text", "满 0-2 元"}}})}});
  const ChoicePopupView p = popup_.view().get();
  ASSERT_EQ(p.rows.size(), 2u);
  EXPECT_EQ(p.rows[0].key, "8");  // expires first
  EXPECT_EQ(p.rows[0].text, "满 0-2 元，今天后失效");
  EXPECT_EQ(p.height, choicePopupHeight(2));
  // The lower edge stays at 612 whatever the height, so a popup with more rows grows upward.
  EXPECT_EQ(p.y + p.height, 50 + 562);
  // Row 1 is coupon 7, since the list is ordered by expiry. Its "满 20-5" applies because 27 is
  // above 20, and 27 - 5 = 22.
  popup_.pick(1);
  v = shop_->shop().get();
  EXPECT_EQ(v.couponId, "7");
  EXPECT_EQ(v.estimate, "预估支付 22 元");
  shop_->selectOption(1);
  EXPECT_EQ(shop_->shop().get().estimate, "预估支付 9.9 元");  // the plain price; the coupon stays
  EXPECT_EQ(shop_->shop().get().couponId, "7");
  shop_->cancelStacking();
  EXPECT_EQ(shop_->shop().get().couponLine, "请选择你的叠加优惠券");
  EXPECT_EQ(shop_->shop().get().couponId, "");

  // This group's group_coupon is "false", so the picker disappears and the line says why.
  shop_->selectGroup(2);
  v = shop_->shop().get();
  EXPECT_EQ(v.couponLine, "该商品无法叠加优惠券");
  EXPECT_FALSE(v.pickerShown);
  EXPECT_EQ(v.discountLine, "多买多省");
  EXPECT_EQ(v.options[0].caption, "10 GB");
  shop_->openCouponPicker();
  EXPECT_EQ(sentOf("get_coupon_info").size(), 1u);  // nothing to stack here

  // A refusal without a text of its own gets the default message.
  reply({{"type", "[AutoSend]get_shop_group"}, {"result", "no"}, {"text", ""}});
  EXPECT_EQ(shop_->shop().get().status, "获取失败，请重新尝试");
}

// Takes one order through refusal and cancelling and a second through payment. Each step sets a
// busy state that blocks a repeat until its reply arrives.
TEST_F(ShopFixture, OrderPaymentPageAndThePendingOrder) {
  fillShop();
  EXPECT_TRUE(shop_->placeOrder());
  EXPECT_FALSE(shop_->placeOrder());  // a second click while ordering sends nothing
  ASSERT_EQ(sentOf("shop_buy").size(), 1u);
  EXPECT_EQ(json::write(sentOf("shop_buy")[0]), R"({"type":"shop_buy","buy_name":"标准版","price_id":"1","coupon_id":""})");
  EXPECT_EQ(shop_->shop().get().orderCaption, "下单中");
  // The payment page shows its waiting text as soon as the order is sent, so values of an earlier
  // order cannot be taken for the new one.
  EXPECT_EQ(shop_->payment().get().values[0], "获取中");

  // Only the WeChat code is filled. The payment methods therefore move up, with WeChat first and
  // the second place empty.
  reply({{"type", "shop_buy"},   {"result", "yes"},       {"pid", "KX1"},           {"buy_name", "标准版"},
         {"buy_config", "1 个月"}, {"buy_price", "9.9"},  {"buy_discount", "无"},   {"buy_coupon", "未使用优惠券"},
         {"buy_refund", "-"},     {"zfb_sid", ""},         {"wx_sid", "W1"},         {"commission", "0 元"},
         {"pay_amount", "9.9"},   {"timeout", "2026-12-14 10:30:00"}, {"pay_rmb", "9.9"}, {"zfb_qrcode", ""},
         {"wx_qrcode", "http://pay/wx"}});
  PaymentView p = shop_->payment().get();
  EXPECT_EQ(shop_->shop().get().orderCaption, "确认下单");
  EXPECT_EQ(p.methods[0], "微信支付");
  EXPECT_EQ(p.methods[1], "");
  EXPECT_EQ(p.codeText, "http://pay/wx");
  EXPECT_EQ(p.values[6], "W1");
  EXPECT_EQ(p.values[2], "9.9 元");
  EXPECT_EQ(p.values[9], "2026-12-14 10:30:00 失效");
  EXPECT_EQ(p.amountLine, "实付金额 9.9 元");
  EXPECT_EQ(shop_->pageRequest().get().page, AccountPage::Payment);
  // The second place holds no method, so the selection stays on the first.
  shop_->selectMethod(2);
  EXPECT_EQ(shop_->payment().get().method, 1);

  // While the order is pending the shop is not asked for; the payment page comes back.
  const auto before = sentOf("get_shop_group").size();
  shop_->open();
  EXPECT_EQ(sentOf("get_shop_group").size(), before);
  ASSERT_FALSE(ui_.notices().empty());
  EXPECT_EQ(ui_.notices().back().text, "你有一笔订单未处理，请先支付或者取消");

  linkUp_ = false;
  EXPECT_FALSE(shop_->confirmPayment());
  EXPECT_EQ(shop_->payment().get().confirmCaption, "已完成支付");  // still free to try again
  linkUp_ = true;
  EXPECT_TRUE(shop_->confirmPayment());
  // A confirmation already under way blocks another one, so the service is not asked twice for the
  // same order.
  EXPECT_FALSE(shop_->confirmPayment());
  EXPECT_EQ(shop_->payment().get().confirmCaption, "审核中");
  // A "no" ends only the waiting. The order stays pending and can be confirmed again or cancelled,
  // and the paid callback does not run.
  reply({{"type", "success_shop_buy"}, {"result", "no"}, {"msg", "尚未收到付款"}});
  EXPECT_EQ(shop_->payment().get().confirmCaption, "已完成支付");
  EXPECT_TRUE(shop_->payment().get().pending());
  EXPECT_EQ(paid_, 0);
  // Cancelling names the order by the pid from its reply. The order stops being pending only when
  // the service agrees, and then the shop is asked for again.
  EXPECT_TRUE(shop_->cancelPayment());
  EXPECT_EQ(json::write(sentOf("remove_shop_buy")[0]), R"({"type":"remove_shop_buy","pid":"KX1"})");
  reply({{"type", "remove_shop_buy"}, {"result", "yes"}});
  EXPECT_FALSE(shop_->payment().get().pending());
  EXPECT_EQ(sentOf("get_shop_group").size(), before + 1);  // the shop opens again

  // A paid order: the shop comes back and the plan is fetched again at once.
  EXPECT_TRUE(shop_->placeOrder());
  // A pid and one payment code are enough for a pending order; the fields left out must not break
  // the page.
  reply({{"type", "shop_buy"}, {"result", "yes"}, {"pid", "KX2"}, {"wx_qrcode", "http://pay/wx"}});
  ASSERT_TRUE(shop_->payment().get().pending());
  EXPECT_TRUE(shop_->confirmPayment());
  reply({{"type", "success_shop_buy"}, {"result", "yes"}});
  // The callback runs once for the paid order and did not run for the cancelled one.
  EXPECT_EQ(paid_, 1);
  EXPECT_FALSE(shop_->payment().get().pending());
  EXPECT_EQ(sentOf("get_shop_group").size(), before + 2);
}

TEST_F(ShopFixture, CardPackPagesAndEmptyTexts) {
  shop_->openCardPack();
  ASSERT_EQ(sentOf("get_coupon_info").size(), 1u);
  // The card pack asks for all coupon types by page and status, unlike the picker, which asks for
  // type "group" and leaves both empty.
  EXPECT_EQ(json::write(sentOf("get_coupon_info")[0]),
            R"({"type":"get_coupon_info","coupon_type":"all","coupon_page":"1","coupon_status":"未使用"})");
  std::vector<json::Json> items;
  // Five coupons are one more than the cards can hold, which shows what happens to a reply that is
  // too long.
  for (int i = 1; i <= 5; ++i)
    items.push_back({{"coupon_id", std::to_string(i)}, {"coupon_timeout", "2026-12-24 10:00:00"}, {"coupon_text", "满 1-1 元"},
                     {"coupon_use", "全部商品"}, {"coupon_getmsg", "管理员发放"}});
  reply({{"type", "[AutoSend]get_coupon_info"}, {"result", "yes"}, {"pages", "1"}, {"all_pages", "2"}, {"text", records(items)}});
  CardPackView v = shop_->cardPack().get();
  EXPECT_FALSE(v.statusShown);
  EXPECT_EQ(v.cards[0].heading, "# 1，到期时间 2026-12-24 10:00:00");
  EXPECT_EQ(v.cards[0].caption, "满 1-1 元，10 天后失效");
  EXPECT_EQ(v.cards[0].use, "用途：全部商品");
  EXPECT_EQ(v.cards[0].origin, "获得途径：管理员发放");
  // Line breaks between the characters make the stamp read downwards.
  EXPECT_EQ(v.cards[0].stamp, "未\r\n使\r\n用");
  EXPECT_EQ(v.cards[3].heading.substr(0, 3), "# 5");  // the fifth overwrites the fourth
  EXPECT_EQ(v.pageLabels[0], "1 / 2");
  // False means forward and true means back. Page 2 can be asked for because the reply gave two
  // pages in all.
  EXPECT_TRUE(shop_->turnPage(false));
  EXPECT_EQ(json::str(sentOf("get_coupon_info").back(), "coupon_page"), "2");
  // The second sub-page lists used coupons. Its empty text has its own wording, and the cards of
  // the previous reply have to be hidden.
  EXPECT_TRUE(shop_->selectSubPage(2));
  reply({{"type", "[AutoSend]get_coupon_info"}, {"result", "yes"}, {"pages", "1"}, {"all_pages", "1"}, {"text", ""}});
  v = shop_->cardPack().get();
  EXPECT_TRUE(v.statusShown);
  EXPECT_EQ(v.status, "没有已用优惠券");
  EXPECT_FALSE(v.cards[0].shown);
  EXPECT_TRUE(shop_->turnPage(true));  // previous never goes below page 1
  EXPECT_EQ(json::str(sentOf("get_coupon_info").back(), "coupon_page"), "1");
  // The sub-page's status goes with each page request, so turning pages does not fall back to the
  // unused coupons.
  EXPECT_EQ(json::str(sentOf("get_coupon_info").back(), "coupon_status"), "已使用");
}

TEST_F(ShopFixture, RecordsListsRefundAndRedeem) {
  records_->requestConsumption();
  EXPECT_EQ(records_->view().get().consumption.heading, "我的消费记录，查询中");
  // The purchase lies 10 days before beijing_time, with the same terms and amount as in the refund
  // test, so the last column is again 85.5.
  reply({{"type", "[AutoSend]get_buy_logs"},
         {"result", "yes"},
         {"date", "2026"},
         {"beijing_time", "2026-12-14 10:00:00"},
         {"text", records({{{"pid", "KX9"}, {"time", "2026-12-04 10:00:00"}, {"buy_group", "标准版 1 个月"},
                            {"pay_method", "支付宝"}, {"rmb", "100"}, {"coupon_info", "无"}, {"refund_info", "90，30"},
                            {"pay_amount", "100"}}})}});
  RecordsView v = records_->view().get();
  EXPECT_EQ(v.consumption.heading, "我的消费记录，查询 2026 数据（1 条）");
  ASSERT_EQ(v.consumption.rows.size(), 1u);
  EXPECT_EQ(v.consumption.rows[0],
            (std::vector<std::string>{"KX9", "2026-12-04 10:00:00", "标准版 1 个月", "支付宝 100 元", "无", "预估 85.5 元"}));
  // Copying and refunding both act on the selected order and do nothing without one.
  EXPECT_FALSE(records_->copyOrderNumber());  // no row selected
  EXPECT_FALSE(records_->requestRefund());
  // The first argument chooses the list, 0 for consumption and 1 for traffic; the second is the
  // row.
  records_->select(0, 0);
  EXPECT_TRUE(records_->copyOrderNumber());
  EXPECT_EQ(copied_, "KX9");
  EXPECT_TRUE(records_->requestRefund());
  // The request is blocked until the service answers. The reply frees the button, and on success
  // the list is fetched again, which makes two get_buy_logs with the first one.
  EXPECT_FALSE(records_->requestRefund());
  EXPECT_EQ(records_->view().get().refundCaption, "申请中");
  reply({{"type", "buy_refund"}, {"result", "yes"}});
  EXPECT_EQ(records_->view().get().refundCaption, "申请退款");
  EXPECT_EQ(sentOf("get_buy_logs").size(), 2u);  // reloaded

  // Consumption is queried by year and traffic by month, so the forms open with "2026" and
  // "2026-12".
  records_->openMoreConsumption(0, 0);
  EXPECT_EQ(form_.view().get().first, "2026");
  records_->openMoreTraffic(0, 0);
  EXPECT_EQ(form_.view().get().first, "2026-12");
  EXPECT_EQ(form_.view().get().title, "查询更多流量日志");

  reply({{"type", "[AutoSend]get_cdk_logs"}, {"result", "yes"}, {"text", ""}});
  EXPECT_EQ(records_->view().get().redemption.status, "没有兑换记录");
  EXPECT_TRUE(records_->redeem());
  EXPECT_EQ(json::str(sentOf("use_cdk")[0], "cdk"), "请输入兑换码");  // the placeholder goes as typed
  EXPECT_FALSE(records_->redeem());
  // A failed redemption frees the button for another try but neither reloads the list nor runs the
  // callback.
  reply({{"type", "use_cdk"}, {"result", "no"}});
  EXPECT_EQ(sentOf("get_cdk_logs").size(), 0u);
  // Focus empties the box when it holds only the placeholder, so a typed code is not added to that
  // text.
  records_->codeFocus(true);
  EXPECT_EQ(records_->view().get().codeBox, "");
  records_->setCode("WELCOME");
  EXPECT_TRUE(records_->redeem());
  // Success puts the placeholder back and frees the button, so the same code is not left there to
  // be sent again.
  reply({{"type", "use_cdk"}, {"result", "yes"}});
  v = records_->view().get();
  EXPECT_EQ(v.codeBox, "请输入兑换码");
  EXPECT_TRUE(v.codePlaceholder);
  EXPECT_EQ(v.redeemCaption, "兑换福利");
  EXPECT_EQ(sentOf("get_cdk_logs").size(), 1u);  // the list shows the new redemption
  EXPECT_EQ(redeemed_, 1);

  // This refusal carries a text, which is shown instead of the default message.
  reply({{"type", "[AutoSend]get_flow_logs"}, {"result", "no"}, {"text", "请输入正确的年份-月份"}});
  EXPECT_EQ(records_->view().get().traffic.status, "请输入正确的年份-月份");
  std::vector<json::Json> runs;
  // Each run used 2048 bytes, shown as 2 KB, and lasted 1 day, 1 hour, 1 minute and 1 second,
  // shown as 01:01:01:01.
  for (int i = 0; i < 600; ++i)
    runs.push_back({{"nat_id", std::to_string(i)}, {"nat_name", "r"}, {"nat_port", "1.2.3.4:5"}, {"flow", "2048"},
                    {"start_time", "2026-12-01 10:00:00"}, {"end_time", "2026-12-02 11:01:01"}});
  reply({{"type", "[AutoSend]get_flow_logs"}, {"result", "yes"}, {"date", "2026-12"}, {"text", records(runs)}});
  v = records_->view().get();
  EXPECT_EQ(v.traffic.heading, "我的流量日志，查询 2026-12 数据（600 条）");
  EXPECT_EQ(v.traffic.rows[0][3], "2 KB");
  EXPECT_EQ(v.traffic.rows[0][5], "01:01:01:01");
  // Selecting the last of the 600 rows shows that the whole list is kept and that the row still
  // leads to its own record.
  records_->select(1, 599);
  EXPECT_TRUE(records_->requestDetail());
  // A run is identified by room, public address and start time together, because one room can have
  // many runs.
  EXPECT_EQ(json::write(sentOf("get_flow_info")[0]),
            R"({"type":"get_flow_info","nat_id":"599","nat_port":"1.2.3.4:5","start_time":"2026-12-01 10:00:00"})");
}

}  // namespace
}  // namespace kx::client::testing
