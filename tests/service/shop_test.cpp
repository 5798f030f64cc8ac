// The plan shop, payment and records over the real wire: products and prices from the database,
// coupon rules, the simulated payment page settling exactly once, ownership of orders and
// records, refunds settled by the admin, redemption codes and the traffic runs of the meter's rows.
#include "harness.h"

#include "service/db/shop_store.h"
#include "service/db/store.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

namespace kx::service::test {
namespace {

using kx::json::str;

// Each test starts a service on its own loopback address, logs accounts in and drives the shop
// through JSON requests on the client link. Payment takes another path: an HTTP POST to the URL
// returned with the order, or the admin command mark-paid. Direct SQL and store calls set up
// states that a client can't reach quickly, such as expired plans or old orders. Results are then
// read back through the client's own profile, coupon and log requests, so the checks see what a
// user would see.
struct Shopper {
  RunningService& svc;
  std::unique_ptr<ClientLink> link;

  Json call(Json request) {
    const auto reply = link->call(request);
    // A missing reply turns into a result of "timeout", which matches neither "yes" nor "no", so
    // the caller's check fails with a readable value.
    return reply ? *reply : Json{{"result", "timeout"}};
  }
  // The price id is the position in the product's price list, not a number of months. An empty
  // coupon id buys without a coupon.
  Json buy(const std::string& product, const std::string& priceId, const std::string& coupon = "") {
    return call({{"type", "shop_buy"}, {"buy_name", product}, {"price_id", priceId}, {"coupon_id", coupon}});
  }
  std::vector<Json> coupons(const std::string& type = "all", const std::string& status = "") {
    return kx::json::splitRecords(
        str(call({{"type", "get_coupon_info"}, {"coupon_type", type}, {"coupon_page", ""}, {"coupon_status", status}}),
            "text"));
  }
  Json profile() { return call({{"type", "get_user_info"}}); }
};

/// The path of a payment URL on the service's HTTP port ("http://host:port/pay/...").
std::string pathOf(const std::string& url) {
  const auto at = url.find("/pay/");
  // A URL without the pay path gives an empty string, which fails the prefix check in the coupon
  // test.
  return at == std::string::npos ? std::string() : url.substr(at);
}

// Creates the coupon through the admin command and cuts its id from the printed text, between '#'
// and the full-width colon: "#12：" yields "12". Callers put the result straight into SQL or a
// purchase, so a change to that output format breaks them.
std::string couponId(RunningService& svc, const std::string& user, const std::string& spec,
                     const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args{"coupon", "add", user, spec};
  args.insert(args.end(), extra.begin(), extra.end());
  std::string out;
  if (svc.admin(args, &out) != 0) return "admin failed: " + out;
  const auto hash = out.find('#');
  return out.substr(hash + 1, out.find("：", hash) - hash - 1);
}

TEST(Shop, ProductsPricesAndCouponRules) {
  RunningService svc("127.0.0.141");
  svc.addAccount("alice");
  svc.addAccount("bob");
  Shopper alice{svc, svc.login("alice")}, bob{svc, svc.login("bob")};
  // Shopper::call dereferences the link unchecked, so a failed login has to end the test here.
  ASSERT_TRUE(alice.link && bob.link);

  const auto groups = kx::json::splitRecords(str(alice.call({{"type", "get_shop_group"}}), "text"));
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(str(groups[0], "group_name"), "标准版");
  // Months and price per option, in order: price id 2 is three months for 27, and id 4 lies past
  // the end.
  EXPECT_EQ(str(groups[0], "group_price"), "1=9.9，3=27，12=99");
  EXPECT_EQ(str(groups[0], "group_coupon"), "true");
  EXPECT_NE(str(groups[0], "group_text").find("房间 10 个"), std::string::npos);
  EXPECT_EQ(str(groups[2], "group_name"), "流量包");
  EXPECT_EQ(str(groups[2], "group_discount_text"), "");

  // The spec reads threshold, then discount: "20-5" takes 5 off a price above 20. Without --kind
  // the coupon fits both plans and traffic packages.
  const std::string big = couponId(svc, "alice", "20-5");
  const std::string huge = couponId(svc, "alice", "0-300.78", {"--kind", "group"});
  const std::string flowOnly = couponId(svc, "alice", "1-1", {"--kind", "flow"});
  const std::string bobs = couponId(svc, "bob", "1-1");
  svc.sql("UPDATE coupons SET timeout = '2001-01-01 00:00:00' WHERE id = " + couponId(svc, "alice", "1-2"));

  EXPECT_EQ(alice.coupons("group").size(), 2u);  // the flow-only and the expired one are not offered
  // The coupon without a kind and the flow-only one; the group coupon is left out.
  EXPECT_EQ(alice.coupons("flow").size(), 2u);
  EXPECT_EQ(alice.coupons("all", "已过期").size(), 1u);
  // Creates one more coupon and marks it used at once, so the earlier counts had to be taken
  // before this line.
  svc.sql("UPDATE coupons SET used = 1 WHERE id = " + couponId(svc, "alice", "2-1"));
  EXPECT_EQ(alice.coupons("all", "已使用").size(), 1u);
  EXPECT_EQ(bob.coupons().size(), 1u);

  struct Case {
    const char* what;
    std::string product, priceId, coupon;
    const char* result;
    const char* pay;
  };
  // All purchases run on alice's account in this order. With the 20-5 coupon, 9.9 is refused and
  // 27 becomes 22; 300.78 off 9.9 doesn't go negative but stops at 0.01. The same coupons return
  // in later rows, and the count after the loop relies on none of these orders being paid.
  const Case cases[] = {
      {"no such product", "旗舰版", "1", "", "no", ""},
      {"option out of range", "标准版", "4", "", "no", ""},
      {"option not a number", "标准版", "1a", "", "no", ""},
      {"plain price", "标准版", "2", "", "yes", "27"},
      {"threshold not exceeded", "标准版", "1", big, "no", ""},
      {"threshold exceeded", "标准版", "2", big, "yes", "22"},
      {"discount beyond the price", "标准版", "1", huge, "yes", "0.01"},
      {"flow coupon on a plan", "标准版", "2", flowOnly, "no", ""},
      {"flow coupon on traffic", "流量包", "2", flowOnly, "yes", "19"},
      {"another account's coupon", "标准版", "2", bobs, "no", ""},
      {"coupon not a number", "标准版", "2", "x", "no", ""},
  };
  for (const Case& c : cases) {
    const Json r = alice.buy(c.product, c.priceId, c.coupon);
    EXPECT_EQ(str(r, "result"), c.result) << c.what << ": " << str(r, "msg");
    if (std::string(c.result) == "yes") {
      EXPECT_EQ(str(r, "pay_rmb"), c.pay) << c.what;
      EXPECT_EQ(str(r, "zfb_sid"), str(r, "pid")) << c.what;
      EXPECT_EQ(pathOf(str(r, "zfb_qrcode")).rfind("/pay/", 0), 0u) << c.what;
    }
  }
  // The newest order replaced the older pending ones; their coupons are free again.
  EXPECT_EQ(alice.coupons("group").size(), 2u);
}

TEST(Shop, SimulatedPaymentSettlesOnceAndAppliesThePlan) {
  RunningService svc("127.0.0.142");
  svc.addAccount("carol");
  Shopper carol{svc, svc.login("carol")};
  ASSERT_TRUE(carol.link);
  const Json order = carol.buy("标准版", "2");
  ASSERT_EQ(str(order, "result"), "yes") << str(order, "msg");
  const std::string pid = str(order, "pid");
  EXPECT_EQ(str(order, "buy_config"), "3 个月");

  // Asks for confirmation before any payment has been made; the same request must succeed once the
  // order is settled.
  const Json early = carol.call({{"type", "success_shop_buy"}, {"pid", pid}});
  EXPECT_EQ(str(early, "result"), "no");  // the client's word is not a payment

  httplib::Client http(svc.host, svc.httpPort);
  const auto page = http.Get(pathOf(str(order, "wx_qrcode")));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("模拟支付"), std::string::npos);
  EXPECT_NE(page->body.find(pid), std::string::npos);
  // A well-formed but unknown token gets 404, and so does a path that tries to climb out to the
  // database file.
  EXPECT_EQ(http.Get("/pay/0123456789abcdef0123456789abcdef/wxpay")->status, 404);
  EXPECT_EQ(http.Get("/pay/../../kavrix.db/wxpay")->status, 404);

  // Two payments at once: one settles, the other finds it paid.
  std::thread other([&] {
    // The thread has its own client, so its request can overlap the one sent from the main thread.
    httplib::Client c(svc.host, svc.httpPort);
    c.Post(pathOf(str(order, "wx_qrcode")));
  });
  const auto paid = http.Post(pathOf(str(order, "wx_qrcode")));
  // Join before the assertion: an early return with the thread still joinable would terminate the
  // program. It also makes both payments finish before the state is examined.
  other.join();
  ASSERT_TRUE(paid);
  std::string out;
  // Marking a paid order again still exits with 0, so the check on days below is what proves that
  // nothing was added twice.
  EXPECT_EQ(svc.admin({"mark-paid", pid}, &out), 0);
  EXPECT_NE(out.find("订单已支付"), std::string::npos) << out;

  const Json confirmed = carol.call({{"type", "success_shop_buy"}, {"pid", pid}});
  EXPECT_EQ(str(confirmed, "result"), "yes") << str(confirmed, "msg");
  const Json profile = carol.profile();
  EXPECT_EQ(str(profile, "group_name"), "标准版");
  const auto expires = db::parseLocalTime(str(profile, "group_time"));
  ASSERT_TRUE(expires);
  const double days = static_cast<double>(*expires - std::time(nullptr)) / 86400.0;
  // A month counts as 30 days, so three give 90; settling twice would give 180. The tolerance of
  // 0.1 day, about 2.4 hours, absorbs the time the test takes.
  EXPECT_NEAR(days, 90.0, 0.1);  // three months once, not twice

  // Renewing the plan extends it; the traffic package adds exactly its GB once.
  const Json renew = carol.buy("标准版", "1");
  // Pay before buying again, since a newer order replaces one that is still pending.
  ASSERT_EQ(svc.admin({"mark-paid", str(renew, "pid")}), 0);
  const Json flow = carol.buy("流量包", "1");
  ASSERT_EQ(svc.admin({"mark-paid", str(flow, "pid")}), 0);
  // The repeated command succeeds without effect: the balance below stays at 10.00 GB instead of
  // reaching 20.00.
  ASSERT_EQ(svc.admin({"mark-paid", str(flow, "pid")}), 0);
  const Json after = carol.profile();
  // The remaining 90 days plus 30 for the renewal make 120; the traffic package leaves the expiry
  // alone.
  EXPECT_NEAR(static_cast<double>(*db::parseLocalTime(str(after, "group_time")) - std::time(nullptr)) / 86400.0, 120.0, 0.1);
  EXPECT_EQ(str(after, "forever_flow"), "10.00 GB");

  // A cancelled order cannot be paid afterwards.
  const Json dropped = carol.buy("专业版", "1");
  EXPECT_EQ(str(carol.call({{"type", "remove_shop_buy"}, {"pid", str(dropped, "pid")}}), "result"), "yes");
  // The reply is ignored on purpose; the unchanged plan name and the refused apply_pid show that
  // the late payment had no effect.
  http.Post(pathOf(str(dropped, "zfb_qrcode")));
  EXPECT_EQ(str(carol.profile(), "group_name"), "标准版");
  EXPECT_EQ(str(carol.call({{"type", "apply_pid"}, {"pid", str(dropped, "pid")}}), "result"), "no");
  EXPECT_EQ(str(carol.call({{"type", "apply_pid"}, {"pid", pid}}), "result"), "yes");
}

TEST(Shop, AnExpiredPlanGivesTheTrialPlanUntilAPlanIsBoughtAgain) {
  RunningService svc("127.0.0.145");
  svc.addAccount("fred", "专业版");
  Shopper fred{svc, svc.login("fred")};
  ASSERT_TRUE(fred.link);
  std::int64_t trialRooms = 0;
  // Writes the expiry through a second store on the running service's database, and a negative
  // value puts it in the past. The trial plan's room count is read along with it, so the later
  // check follows the stored plan instead of a fixed number.
  auto expireIn = [&](std::time_t seconds) {
    db::Store store(svc.dir.dir / db::kDatabaseFileName);
    trialRooms = store.defaultPlan().natNum;
    store.setAccountPlan(store.accountByName("fred")->id, store.planByName("专业版")->id,
                         db::localTimeText(std::time(nullptr) + seconds));
  };

  expireIn(3600);
  Json profile = fred.profile();
  EXPECT_EQ(str(profile, "group_name"), "专业版");

  // An hour past its expiry the plan's limits are gone; the profile says what is in force.
  expireIn(-3600);
  // The same login is kept, so the lapse must take effect on a live session without signing in
  // again.
  profile = fred.profile();
  EXPECT_EQ(str(profile, "group_name"), "体验版");
  // The all-zero date stands for a plan with no expiry, as the trial plan is shown here.
  EXPECT_EQ(str(profile, "group_time"), "0000-00-00 00:00:00");
  EXPECT_EQ(str(profile, "group_nat_num"), std::to_string(trialRooms));

  // Buying the lapsed plan again runs from today, not from the old expiry.
  const Json renew = fred.buy("专业版", "1");
  ASSERT_EQ(svc.admin({"mark-paid", str(renew, "pid")}), 0);
  profile = fred.profile();
  EXPECT_EQ(str(profile, "group_name"), "专业版");
  const auto expires = db::parseLocalTime(str(profile, "group_time"));
  ASSERT_TRUE(expires) << str(profile, "group_time");
  EXPECT_NEAR(static_cast<double>(*expires - std::time(nullptr)) / 86400.0, 30.0, 0.1);
}

TEST(Shop, OrdersAndRecordsBelongToTheirAccount) {
  RunningService svc("127.0.0.143");
  svc.addAccount("dave");
  svc.addAccount("erin");
  Shopper dave{svc, svc.login("dave")}, erin{svc, svc.login("erin")};
  ASSERT_TRUE(dave.link && erin.link);
  const Json order = dave.buy("专业版", "1");
  const std::string pid = str(order, "pid");
  ASSERT_EQ(svc.admin({"mark-paid", pid}), 0);
  // Leaves one paid and one unpaid order, so the ownership checks below cover both states.
  const Json pending = dave.buy("流量包", "1");

  // Erin sends dave's real order numbers, so knowing a number must not be enough for any of these
  // requests.
  for (const char* type : {"remove_shop_buy", "success_shop_buy", "apply_pid", "buy_refund"}) {
    EXPECT_EQ(str(erin.call({{"type", type}, {"pid", pid}}), "result"), "no") << type;
    EXPECT_EQ(str(erin.call({{"type", type}, {"pid", str(pending, "pid")}}), "result"), "no") << type;
  }
  EXPECT_EQ(str(erin.call({{"type", "get_buy_logs"}}), "text"), "");
  const auto mine = kx::json::splitRecords(str(dave.call({{"type", "get_buy_logs"}}), "text"));
  // Only the paid order is listed; the pending traffic package is absent.
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(str(mine[0], "pid"), pid);
  EXPECT_EQ(str(mine[0], "buy_group"), "专业版 1 个月");
  EXPECT_EQ(str(mine[0], "rmb"), "29.9");
  EXPECT_EQ(str(mine[0], "pay_method"), "管理员确认");
  EXPECT_EQ(str(mine[0], "refund_info"), "90，30");

  // The room and its traffic rows are dave's: erin sees neither.
  svc.sql("INSERT INTO rooms(account_id, sn, uid_rand, nat_name, protocol, n_ip, n_port, nat_mode, nat_server_id, "
          "nat_port, nat_mbps) SELECT id, 'x', 'u', '我的网站', 'TCP', '127.0.0.1', '80', '1', '1', '12345', '1' "
          "FROM accounts WHERE name = 'dave'");
  // The first seven characters are year and month. Using the current month lets get_flow_logs find
  // the rows without a date argument.
  const std::string month = db::localTimeText(std::time(nullptr)).substr(0, 7);
  for (const char* hour : {"-01 10", "-01 11", "-01 13"})
    svc.sql("INSERT INTO traffic_hours SELECT a.id, r.nat_id, '" + month + hour +
            "', 1000, 24, 0 FROM accounts a JOIN rooms r ON r.account_id = a.id WHERE a.name = 'dave'");
  const Json logs = dave.call({{"type", "get_flow_logs"}});
  const auto runs = kx::json::splitRecords(str(logs, "text"));
  ASSERT_EQ(runs.size(), 2u) << str(logs, "text");  // 10-11 is one run, 13 another
  EXPECT_EQ(str(logs, "date"), month);
  // Runs come newest first, so index 1 is the earlier one. Its end is the close of the last hour:
  // a row for 11 ends at 12:00.
  EXPECT_EQ(str(runs[1], "start_time"), month + "-01 10:00:00");
  EXPECT_EQ(str(runs[1], "end_time"), month + "-01 12:00:00");
  EXPECT_EQ(str(runs[1], "flow"), "2048");
  EXPECT_EQ(str(runs[1], "nat_name"), "我的网站");
  // Room id, port and start time together pick out one run. The request is kept in a variable so
  // that erin can send exactly the same one.
  const Json detail = {{"type", "get_flow_info"},
                       {"nat_id", str(runs[1], "nat_id")},
                       {"nat_port", str(runs[1], "nat_port")},
                       {"start_time", str(runs[1], "start_time")}};
  const Json info = dave.call(detail);
  ASSERT_EQ(str(info, "result"), "yes") << str(info, "msg");
  // The text field holds a JSON document of its own, which needs a second parse.
  const auto parsed = kx::json::parse(str(info, "text"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(str(*parsed, "nat_port"), "12345");
  EXPECT_EQ(str(*parsed, "flow"), "2048");
  EXPECT_EQ(str(erin.call(detail), "result"), "no");
  EXPECT_EQ(str(erin.call({{"type", "get_flow_logs"}}), "text"), "");
  // Month 13 and a bare "26" must be refused, not answered with an empty list.
  EXPECT_EQ(str(dave.call({{"type", "get_flow_logs"}, {"date", "2026-13"}}), "result"), "no");
  EXPECT_EQ(str(dave.call({{"type", "get_buy_logs"}, {"date", "26"}}), "result"), "no");
}

TEST(Shop, RefundsAndRedemptionCodes) {
  RunningService svc("127.0.0.144");
  svc.addAccount("fay");
  Shopper fay{svc, svc.login("fay")};
  ASSERT_TRUE(fay.link);
  // Option 3 is twelve months for 99, which at 30 days a month makes the 360 days used below.
  const Json order = fay.buy("标准版", "3");
  const std::string pid = str(order, "pid");
  ASSERT_EQ(svc.admin({"mark-paid", pid}), 0);
  // Bought ten days ago: 360 days in all, 350 left; 90 % of 99 yuan less its 350th.
  svc.sql("UPDATE orders SET paid_time = datetime(paid_time, '-10 days') WHERE pid = '" + pid + "'");
  const Json refund = fay.call({{"type", "buy_refund"}, {"pid", pid}});
  ASSERT_EQ(str(refund, "result"), "yes") << str(refund, "msg");
  // 90 % of 99 is 89.10; a 350th of that is about 0.25, leaving 88.845, which the reply carries as
  // 88.84.
  EXPECT_NE(str(refund, "msg").find("88.84"), std::string::npos) << str(refund, "msg");
  // One order takes one refund request, even while the first still waits for the admin.
  EXPECT_EQ(str(fay.call({{"type", "buy_refund"}, {"pid", pid}}), "result"), "no");
  std::string out;
  ASSERT_EQ(svc.admin({"refunds"}, &out), 0);
  EXPECT_NE(out.find(pid), std::string::npos);
  ASSERT_EQ(svc.admin({"refund", "approve", pid}, &out), 0) << out;
  // A second approval must fail, otherwise the same order could be refunded twice.
  EXPECT_NE(svc.admin({"refund", "approve", pid}), 0);
  EXPECT_EQ(str(fay.profile(), "group_name"), "体验版");
  const auto coupons = fay.coupons();
  ASSERT_EQ(coupons.size(), 1u);
  // The refund is paid out as a coupon with threshold 0, and approval has also ended the plan.
  EXPECT_EQ(str(coupons[0], "coupon_text"), "满 0-88.84 元");
  const auto logs = kx::json::splitRecords(str(fay.call({{"type", "get_buy_logs"}}), "text"));
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(str(logs[0], "refund_info"), "已退款 88.84 元");

  ASSERT_EQ(svc.admin({"redeem-code", "add", "WELCOME-10", "--flow", "10", "--uses", "2"}, &out), 0) << out;
  // An existing code can't be added again, even with another reward, and a code containing a space
  // is rejected.
  EXPECT_NE(svc.admin({"redeem-code", "add", "WELCOME-10", "--flow", "1"}), 0);
  EXPECT_NE(svc.admin({"redeem-code", "add", "BAD CODE", "--flow", "1"}), 0);
  // The blanks around the code are dropped before the lookup.
  const Json redeemed = fay.call({{"type", "use_cdk"}, {"cdk", " WELCOME-10 "}});
  EXPECT_EQ(str(redeemed, "result"), "yes") << str(redeemed, "msg");
  // The code still has one of its two uses left, so this refusal comes from the limit per account;
  // the balance below stays at 10.00 GB.
  EXPECT_EQ(str(fay.call({{"type", "use_cdk"}, {"cdk", "WELCOME-10"}}), "result"), "no");  // once per account
  EXPECT_EQ(str(fay.profile(), "forever_flow"), "10.00 GB");
  const auto cdk = kx::json::splitRecords(str(fay.call({{"type", "get_cdk_logs"}}), "text"));
  ASSERT_EQ(cdk.size(), 1u);
  EXPECT_EQ(str(cdk[0], "cdk"), "WELCOME-10");
  EXPECT_EQ(str(cdk[0], "reward"), "流量包 10 GB");

  // Guessing: after ten wrong codes a good one gets the same refusal.
  ASSERT_EQ(svc.admin({"redeem-code", "add", "LATE", "--coupon", "10-2"}), 0);
  for (int i = 0; i < 10; ++i) fay.call({{"type", "use_cdk"}, {"cdk", "GUESS" + std::to_string(i)}});
  const Json limited = fay.call({{"type", "use_cdk"}, {"cdk", "LATE"}});
  EXPECT_EQ(str(limited, "result"), "no");
  // Equal messages mean the reply doesn't reveal whether a code exists once the limit is reached.
  EXPECT_EQ(str(limited, "msg"), str(fay.call({{"type", "use_cdk"}, {"cdk", "NOPE"}}), "msg"));
}

}  // namespace
}  // namespace kx::service::test
