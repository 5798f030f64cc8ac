// The version button as the user meets it: "版本 1.0.7" asks the service, an optional offer turns
// it into "有新版本", and a click on that asks "确认要更新软件吗？" before anything is fetched.
#include "../client/fixtures.h"
#include "client/update/updater.h"
#include "ui/app/main_window.h"
#include "ui/app/update_binding.h"
#include "ui/common/flat_button.h"
#include "ui/rooms/rooms_page.h"

#include <QApplication>
#include <QTest>
#include <gtest/gtest.h>

namespace kx {
namespace {

void settle() {
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

TEST(UpdateButtons, OfferConfirmationAndVersionCheck) {
  client::testing::TempDir dir;
  client::testing::writeTestDeploy(dir.path(), "127.0.0.1");
  client::testing::RecordingUi recorder;
  std::string error;
  auto ctx = client::ClientContext::create(dir.path(), recorder, nullptr, error);
  ASSERT_TRUE(ctx) << error;
  std::vector<std::string> sent;
  client::Updater::Env env;
  env.ctx = ctx.get();
  env.programDir = dir.path();
  env.send = [&sent](const std::string& r) {
    sent.push_back(r);
    return true;
  };
  client::Updater updater(std::move(env));

  ui::MainWindow main;
  std::vector<QString> asked;
  bool answer = false;
  ui::bindUpdate(main, updater, [&](const QString& text, std::function<void(bool)> done) {
    asked.push_back(text);
    done(answer);
  });
  settle();
  // The sidebar's button and the home page's show and do the same.
  ui::FlatButton* home = main.roomsPage()->versionButton();
  EXPECT_EQ(main.versionButton()->text(), QStringLiteral("版本 1.0.7"));
  EXPECT_EQ(home->text(), QStringLiteral("版本 1.0.7"));

  QTest::mouseClick(main.versionButton(), Qt::LeftButton);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], R"({"type":"check_version","version":"1.0.7"})");
  EXPECT_TRUE(asked.empty());

  json::Json offer = json::Json::object();
  offer["type"] = "update_info";
  offer["url"] = "http://127.0.0.1:9/kavrix";  // nothing listens: an accepted click would only fail
  offer["md5"] = std::string(32, 'a');
  offer["is_close"] = "假";
  offer["new"] = "1.0.8";
  updater.onUpdateInfo(offer);
  settle();
  EXPECT_EQ(main.versionButton()->text(), QStringLiteral("有新版本"));
  EXPECT_EQ(home->text(), QStringLiteral("有新版本"));

  QTest::mouseClick(home, Qt::LeftButton);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], QStringLiteral("确认要更新软件吗？"));
  EXPECT_FALSE(updater.view().get().downloading) << "取消 fetches nothing";
  EXPECT_EQ(sent.size(), 1u) << "a marked button does not ask the service again";

  answer = true;
  QTest::mouseClick(main.versionButton(), Qt::LeftButton);
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_TRUE(updater.view().waitFor([](const client::UpdateView& v) { return v.failures == 1; }, std::chrono::seconds(20)))
      << "确认 starts the download (which fails here)";
  updater.stop();
}

}  // namespace
}  // namespace kx
