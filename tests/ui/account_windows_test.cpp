// The account centre as the user drives it: the profile and plan panels with the profile's
// lines, the navigation to the devices page and its list and buttons, the page seam, and the
// main window's account and plan buttons.
#include "client/account/personal_centre.h"
#include "client/rooms/devices.h"
#include "ui/account/personal_window.h"
#include "ui/app/bindings.h"
#include "ui/app/main_window.h"
#include "ui/common/flat_button.h"
#include "ui/common/style.h"

#include <QApplication>
#include <QLabel>
#include <QTest>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include <ctime>

namespace {

using namespace kx;
using client::PersonalPage;

// Drives the account centre window over a Centre fixture, and the main window over bare state
// cells. Opening a panel or clicking a navigation button changes the PersonalCentre view, which
// the window follows and whose hooks ask for the data a page needs. Profile data is put straight
// into the account cell and device rows straight into DeviceList, so no dispatcher takes part.
// Window and widget state is read after settle(), whose repeated passes also deliver events posted
// by other events.
void settle() {
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

/// The account centre over fake sends: every request is recorded and counts as sent.
struct Centre {
  // Mixes two forms: the profile hook adds a bare name, while requests that go through env.send
  // are stored as their full JSON text.
  std::vector<std::string> sent;
  client::RoomsEnv env;
  client::RoomStores stores;
  client::ChoicePopupModel popup;
  client::FormModel form;
  // Built from the four members above it, so it must stay declared after them; members are
  // initialised in declaration order.
  client::DeviceList devices{env, stores, popup, form};
  client::StateCell<client::AccountView> account;
  client::PersonalCentre centre{{}};

  // The hooks capture this, so a Centre must stay where it was built and not be copied or moved.
  Centre() {
    env.send = [this](const std::string& request, bool) {
      sent.push_back(request);
      return true;
    };
    // The same code as the first row in the devices test, which is how that row gets its mark as
    // this machine.
    env.deviceCode = [] { return std::string("DEV-SELF"); };
    env.inlineJobs = true;
    // Runs once the fake send and device code are in place.
    client::completeRoomsEnv(env);
    client::PersonalCentre::Hooks h;
    h.requestProfile = [this] { sent.push_back("get_user_info"); };
    h.requestDevices = [this] { devices.request(false); };
    centre.setHooks(std::move(h));
    // Lets the device list know whether its page is in view: the window must be open and the page
    // must be Devices, since the centre keeps a page value while hidden too.
    devices.setPageShown([this] {
      const auto v = centre.view().get();
      return v.visible && v.page == PersonalPage::Devices;
    });
    account.update([](client::AccountView& a) {
      a.profile.groupName = "标准版";
      // The all-zero time stands for a plan without an end; the plan page shows it as 永久免费.
      a.profile.groupTime = "0000-00-00 00:00:00";
      a.profile.groupNatNum = "10";
      a.profile.groupPortSave = "30";
      a.profile.dayFlow = "5";
      a.profile.dayFlowMax = "10";
      a.profile.dayFlowPercentage = "50";
      a.profile.uid = "10086";
      a.profile.email = "demo@example.com";
      a.profile.authNum = "3";
      // With these 18 characters the page counts the account as verified. The profile test later
      // puts in a 16-character value and expects the unverified text.
      a.profile.idcard = "11010519491231002X";
      a.profile.realName = "张三";
    });
  }
  // Wraps the rows in a successful get_sn_info reply and hands it directly to the device list. The
  // caller writes the row objects itself.
  void list(const std::string& text) {
    json::Json m;
    m["type"] = "get_sn_info";
    m["result"] = "yes";
    m["text"] = text;
    devices.onReply(client::Reply{m, "get_sn_info", true});
  }
};

QString text(QLabel* l) { return l ? l->text() : QStringLiteral("<none>"); }

TEST(PersonalWindow, ProfileAndPlanPanelsShowTheProfile) {
  Centre c;
  ui::PersonalWindow w(c.centre, c.account, c.devices, "Debian GNU/Linux 12 (bookworm)");
  // The window has been built but not shown by the test; the change in the centre's view is what
  // makes it appear.
  c.centre.openPanel(PersonalPage::Profile, {0, 0, 1215, 750});
  settle();
  EXPECT_TRUE(w.isVisible());
  EXPECT_EQ(w.bodySize(), QSize(450, 650));
  EXPECT_EQ(w.currentPage(), 0);
  // Compares the whole list, so opening the profile must ask for the profile once and for nothing
  // else.
  EXPECT_EQ(c.sent, std::vector<std::string>{"get_user_info"});
  const std::pair<const char*, const char*> lines[] = {
      {"dayFlowHeading", "每日流量（标准版）"}, {"dayFlowCard", "5 / 10 GB"},
      {"专属 UID", "10086"},                  {"绑定邮箱", "demo@example.com"},
      {"实名认证", "张三，11010519491231002X"}, {"操作系统", "Debian GNU/Linux 12 (bookworm)"},
  };
  for (const auto& [key, expected] : lines) EXPECT_EQ(text(w.line(QString::fromUtf8(key))), QString::fromUtf8(expected)) << key;
  // The fill is taken from the stored 50 percent and measures 78 pixels.
  EXPECT_EQ(w.dayFlowFill()->width(), 78);
  EXPECT_TRUE(w.button(QStringLiteral("前往认证"))->isHidden()) << "a verified account has nothing to verify";

  // Changes only the cell, with no reopening: the window must redraw from it, show the 3 remaining
  // tries from authNum and bring the button back.
  c.account.update([](client::AccountView& a) { a.profile.idcard = "1101051949123100"; });
  settle();
  EXPECT_EQ(text(w.line(QStringLiteral("实名认证"))), QStringLiteral("未实名，剩余 3 次机会"));
  EXPECT_FALSE(w.button(QStringLiteral("前往认证"))->isHidden());

  QTest::mouseClick(w.button(QStringLiteral("我的套餐")), Qt::LeftButton);
  settle();
  EXPECT_EQ(w.currentPage(), 4);
  // Profile and plan share the narrow body; the devices and shop pages use the one 1000 wide.
  EXPECT_EQ(w.bodySize(), QSize(450, 650));
  EXPECT_EQ(text(w.line(QStringLiteral("planLine"))), QStringLiteral("标准版，永久免费"));
  // The two numbers are groupNatNum, 10, and groupPortSave, 30.
  EXPECT_EQ(text(w.line(QStringLiteral("创建房间"))), QStringLiteral("最多 10 个，超过 30 天未使用自动删除"));

  QTest::mouseClick(w.closeButton(), Qt::LeftButton);
  settle();
  EXPECT_FALSE(w.isVisible());
}

TEST(PersonalWindow, DevicesPageListsMarksAndGreysItsButtons) {
  Centre c;
  ui::PersonalWindow w(c.centre, c.account, c.devices, "");
  c.centre.openPanel(PersonalPage::Profile, {0, 0, 1215, 750});
  settle();
  QTest::mouseClick(w.button(QStringLiteral("我的设备管理")), Qt::LeftButton);
  settle();
  EXPECT_EQ(w.bodySize(), QSize(1000, 650));
  EXPECT_EQ(w.currentPage(), 2);
  // Turning to the page is what sends the request. The assertion stops the test early, as the rows
  // below would otherwise answer a question never asked.
  ASSERT_EQ(c.sent.back(), R"({"type":"get_sn_info"})");
  EXPECT_TRUE(w.devicesStatus()->isVisible());
  EXPECT_EQ(w.devicesStatus()->text(), QStringLiteral("获取中"));

  // The two literals join into one string, so the row objects stand back to back with no comma
  // between them, and the list still has to find two rows.
  c.list(R"({"sn":"DEV-SELF","sn_name":"本机","create_time":"2024-01-01 00:00:00","last_login":"-","status_time":"0000-00-00 00:00:00"})"
         R"({"sn":"DEV-2","sn_name":"书房","create_time":"2024-01-02 00:00:00","last_login":"-","status_time":"0000-00-00 00:00:00"})");
  settle();
  QTreeWidget* list = w.deviceList();
  ASSERT_EQ(list->topLevelItemCount(), 2);
  EXPECT_EQ(list->columnCount(), 6);
  // The first 本机 is the device's own name and the one in brackets is the mark, added because its
  // sn equals deviceCode.
  EXPECT_EQ(list->topLevelItem(0)->text(1), QStringLiteral("本机（本机）"));
  // The fixture puts no rooms into the stores, so the count for this device is 0.
  EXPECT_EQ(list->topLevelItem(1)->text(4), QStringLiteral("房间 0 个"));
  EXPECT_EQ(list->topLevelItem(1)->text(5), QStringLiteral("-"));
  EXPECT_FALSE(w.devicesStatus()->isVisible());
  EXPECT_EQ(w.devicesHeading()->text(), QStringLiteral("我的设备管理，共享账号资源 (2个)"));

  const QString rowButtons[] = {QStringLiteral("复制设备码"), QStringLiteral("编辑"), QStringLiteral("删除"),
                                QStringLiteral("强制下线")};
  // Reads the colours anew on each call, so the same check serves before, during and after a
  // selection.
  auto colours = [&] {
    std::vector<QColor> out;
    for (const QString& b : rowButtons) out.push_back(w.button(b)->textColour());
    return out;
  };
  EXPECT_EQ(colours(), std::vector<QColor>(4, ui::style::kTextSecondary)) << "no row selected: light grey";
  const QRect row = list->visualItemRect(list->topLevelItem(1));
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, row.center());
  settle();
  // Rows count from 0, so the second device is 1; the value is held by the model, and -1 there
  // means no row.
  EXPECT_EQ(c.devices.page().get().selected, 1);
  EXPECT_EQ(colours(), std::vector<QColor>(4, ui::style::kTextPrimary));

  QTest::mouseClick(w.button(QStringLiteral("编辑")), Qt::LeftButton);
  settle();
  // The form opens filled from the selected row: the editable text is the device's name, and the
  // carrier keeps its code so that the answer can be tied to the right device.
  const client::FormView f = c.form.view().get();
  EXPECT_TRUE(f.visible);
  EXPECT_EQ(f.title, "编辑设备码");
  EXPECT_EQ(f.first, "书房");
  EXPECT_EQ(f.carrier, "DEV-2");

  // A press below the rows lets the row go, and the row buttons grey again.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(10, list->viewport()->height() - 5));
  settle();
  EXPECT_EQ(c.devices.page().get().selected, -1);
  EXPECT_EQ(colours(), std::vector<QColor>(4, ui::style::kTextSecondary));
}

TEST(PersonalWindow, PagesOfOtherFeaturesPlugIntoTheirSlots) {
  Centre c;
  ui::PersonalWindow w(c.centre, c.account, c.devices, "");
  auto* shop = new QWidget;
  // The page is put in before the panel opens, and the window gives back the same widget for that
  // slot.
  w.setPage(PersonalPage::Shop, shop);
  EXPECT_EQ(w.page(PersonalPage::Shop), shop);
  c.centre.openPanel(PersonalPage::Profile, {0, 0, 1215, 750});
  settle();
  QTest::mouseClick(w.button(QStringLiteral("购买")), Qt::LeftButton);
  settle();
  // 购买 leads to the slot just filled, index 1, and the body widens for it.
  EXPECT_EQ(w.currentPage(), 1);
  EXPECT_EQ(w.bodySize(), QSize(1000, 650));
  EXPECT_TRUE(shop->isVisible());
  auto* other = new QWidget;
  // The old page pointer is not used after this call.
  w.setPage(PersonalPage::Shop, other);  // replacing the shown page keeps it shown
  settle();
  EXPECT_EQ(w.currentPage(), 1);
  EXPECT_TRUE(other->isVisible());
}

TEST(PersonalWindow, MainWindowAccountAndPlanButtons) {
  ui::MainWindow main;
  client::StateCell<client::LoginView> login;
  client::StateCell<client::AccountView> account;
  ui::bindLogin(main, login);
  // Takes the login cell as well, because the account area depends on both who is logged in and
  // which plan they have.
  ui::bindAccount(main, account, login);
  settle();
  // The narrow logged-out shape, taken before either cell is filled; login then moves the button
  // left to 720 and widens it from 112 to 352.
  EXPECT_EQ(main.accountButton()->geometry().left(), 1040);
  EXPECT_EQ(main.accountButton()->width(), 112);

  login.update([](client::LoginView& v) {
    v.name = "demo";
    v.onlineToken = "t";
    v.onlineTime = "1";
    v.accountLabel = "demo";
  });
  account.update([](client::AccountView& a) { a.profile.groupName = "体验版"; });
  settle();
  EXPECT_EQ(main.accountButton()->geometry().left(), 720);
  EXPECT_EQ(main.accountButton()->width(), 352);
  // Sixty leading spaces are part of the button's text and push the name to the right, so a change
  // of this padding must be made here too.
  EXPECT_EQ(main.accountButton()->text(), QString(60, QLatin1Char(' ')) + QStringLiteral("demo"));
  EXPECT_EQ(main.planButton()->text(), QStringLiteral("体验版"));
  EXPECT_LE(main.planButton()->geometry().right(), 720) << "the plan button stays clear of the wide account button";
  // Together with the check above this fixes the order from left to right as status, plan,
  // account, with no overlap.
  EXPECT_LE(main.statusButton()->geometry().right(), main.planButton()->geometry().left());
}

}  // namespace
