// Buying a plan with kavrix-cli against the real service: the order with a coupon, paying on the
// simulated payment page, the new plan in the profile, its room limit in force, and the
// consumption record of the payment.
#include "core/web/web.h"
#include "service_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace kx::e2e {
namespace {

namespace fs = std::filesystem;

std::string lineAfter(const std::string& out, const std::string& prefix) {
  const auto at = out.find(prefix);
  if (at == std::string::npos) return {};
  const auto from = at + prefix.size();
  return out.substr(from, out.find('\n', from) - from);
}

TEST(Cli, BuyAPlanPayOnTheSimulatedPageAndSeeItApply) {
  Service service("127.0.4.150");
  service.start();
  client::testing::TempDir runDir;
  fs::copy_file(service.dir() / "deploy.ini", runDir.path() / "deploy.ini");
  const std::string workdir = runDir.path().string();
  auto cli = [&](std::vector<std::string> args, std::string& out, const std::string& input = {}) {
    args.insert(args.begin(), {KX_CLI_BIN, "--workdir", workdir});
    return run(args, out, input);
  };
  std::string out;
  ASSERT_EQ(cli({"login", service.demoUser(), "--device", "new"}, out, service.demoPassword() + "\n"), 0) << out;

  // The trial plan holds two rooms.
  auto createRoom = [&](const std::string& name) {
    return cli({"room", "create", "--name", name, "--protocol", "TCP", "--lan", "127.0.0.1:2222"}, out);
  };
  ASSERT_EQ(createRoom("房间一"), 0) << out;
  ASSERT_EQ(createRoom("房间二"), 0) << out;
  EXPECT_EQ(createRoom("房间三"), 1) << out;
  EXPECT_NE(out.find("房间数量已达套餐上限"), std::string::npos) << out;

  ASSERT_EQ(cli({"shop"}, out), 0) << out;
  EXPECT_NE(out.find("标准版\t1 个月 9.9 元，3 个月 27 元，12 个月 99 元"), std::string::npos) << out;

  ASSERT_EQ(service.admin({"coupon", "add", service.demoUser(), "20-5", "--kind", "group"}, out), 0) << out;
  const std::string coupon = out.substr(out.find('#') + 1, out.find("：") - out.find('#') - 1);
  ASSERT_EQ(cli({"order", "标准版", "3", "--coupon", coupon}, out), 0) << out;
  EXPECT_NE(out.find("预估支付 22 元"), std::string::npos) << out;
  EXPECT_NE(out.find("实付金额 22 元"), std::string::npos) << out;
  const std::string pid = lineAfter(out, "订单号：");
  const std::string payUrl = lineAfter(out, "支付宝支付链接：");
  ASSERT_FALSE(pid.empty()) << out;
  ASSERT_NE(payUrl.find("/pay/"), std::string::npos) << out;
  EXPECT_NE(out.find("█"), std::string::npos) << out;  // the code as text

  const web::Response page = web::request(web::Method::Get, payUrl);
  ASSERT_TRUE(page.ok) << page.error;
  EXPECT_NE(page.body.find("模拟支付"), std::string::npos);
  const web::Response paid = web::request(web::Method::Post, payUrl);
  ASSERT_TRUE(paid.ok) << paid.error;
  EXPECT_NE(paid.body.find("支付成功"), std::string::npos) << paid.body;

  // The running service takes the paid plan up from its store within a moment, not at once.
  bool planShown = false;
  for (int i = 0; i < 30 && !planShown; ++i) {
    ASSERT_EQ(cli({"whoami"}, out), 0) << out;
    planShown = out.find("套餐：标准版，剩余 90 天") != std::string::npos;
    if (!planShown) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_TRUE(planShown) << out;
  EXPECT_EQ(createRoom("房间三"), 0) << out;

  ASSERT_EQ(cli({"orders"}, out), 0) << out;
  EXPECT_NE(out.find(pid + "\t"), std::string::npos) << out;
  EXPECT_NE(out.find("\t标准版 3 个月\t支付宝 22 元\t满 20-5 元\t预估 "), std::string::npos) << out;

  // A code redeemed shows in the redemption records; a second try is refused.
  ASSERT_EQ(service.admin({"redeem-code", "add", "E2E-GIFT", "--flow", "5"}, out), 0) << out;
  EXPECT_EQ(cli({"redeem", "E2E-GIFT"}, out), 0) << out;
  EXPECT_NE(out.find("兑换成功"), std::string::npos) << out;
  EXPECT_EQ(cli({"redeem", "E2E-GIFT"}, out), 1) << out;
  ASSERT_EQ(cli({"records", "redemption"}, out), 0) << out;
  EXPECT_NE(out.find("\tE2E-GIFT\t流量包 5 GB"), std::string::npos) << out;
  EXPECT_EQ(cli({"records", "nothing"}, out), 2) << out;
}

}  // namespace
}  // namespace kx::e2e
