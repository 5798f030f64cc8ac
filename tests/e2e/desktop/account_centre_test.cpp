// The account centre as a new user walks through it in the desktop, against a real
// kavrix-service: register in the login window, open the account centre from the main window,
// rename the device, buy a plan with a coupon and pay it on the simulated payment page, see the
// new plan and its consumption record, read a site message, and pass the identity check on the
// simulated face page. Qt runs offscreen; only what the windows show is asserted.
#include "client/app/client_app.h"
#include "desktop/desktop_steps.h"
#include "client/rooms/process_picker.h"
#include "core/web/web.h"
#include "fixtures.h"
#include "platform/platform.h"
#include "service_process.h"
#include "ui/account/account_centre.h"
#include "ui/account/personal_window.h"
#include "ui/account/record_pages.h"
#include "ui/account/shop_pages.h"
#include "ui/app/main_window.h"
#include "ui/app/messages_binding.h"
#include "ui/app/messages_page.h"
#include "ui/common/edit_box.h"
#include "ui/common/flat_button.h"
#include "ui/common/style.h"
#include "ui/login/identity_pages.h"
#include "ui/login/login_window.h"
#include "ui/popup/choice_popup.h"
#include "ui/popup/form_window.h"
#include "ui/rooms/more_info_window.h"
#include "ui/rooms/room_widgets.h"

#include <QApplication>
#include <QInputMethodEvent>
#include <QLabel>
#include <QStackedWidget>
#include <QTest>
#include <QTextBrowser>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace kx::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kLimit = kDesktopLimit;

std::string text(const QLabel* l) { return l ? l->text().toStdString() : std::string("<no label>"); }

/// A click on a list row, as the mouse does it.
void clickRow(QTreeWidget* list, int row) {
  QTreeWidgetItem* item = list->topLevelItem(row);
  ASSERT_NE(item, nullptr);
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(item).center());
}

/// The desktop's windows over a fresh client, wired as the program wires them.
class Desktop {
public:
  explicit Desktop(const std::string& host) : service(host) {
    service.start();
    fs::copy_file(service.dir() / "deploy.ini", run.path() / "deploy.ini");
    std::string error;
    ctx = client::ClientContext::create(run.path(), ui, platform::makePlatform(), error);
    EXPECT_TRUE(ctx) << error;
    if (!ctx) return;
    client::ClientAppOptions options;
    options.manageTunnel = false;
    app = std::make_unique<client::ClientApp>(*ctx, std::move(options));
    popup = std::make_unique<ui::ChoicePopup>(app->popup());
    form = std::make_unique<ui::FormWindow>(app->form());
    login = std::make_unique<ui::LoginWindow>(app->login(), app->popup());
    login->bindIdentity(app->identity());
    main = std::make_unique<ui::MainWindow>();
    picker = std::make_unique<client::ProcessPicker>(ctx->platform());
    moreInfo = std::make_unique<ui::MoreInfoWindow>(*picker);
    moreInfo->bindTrafficLog(app->records());
    ui::bindSiteMessages(*main, *moreInfo, app->messages());
    personal = std::make_unique<ui::PersonalWindow>(app->personal(), app->account(), app->rooms().devices(), ctx->osName());
    ui::wireAccountCentre(*personal, *main, *app,
                          {.openTrafficLog = [this] { moreInfo->openTrafficLog(); },
                           .confirm = [](const QString&, std::function<void(bool)> answer) { answer(true); }});
    main->show();
    app->start();
  }
  ~Desktop() {
    if (app) app->close({.stopTunnel = false});
  }

  std::string logs() const { return "service:\n" + readFile(service.dir() / "service.log"); }
  /// The message boxes the client asked for, for failure messages.
  std::string boxes() const {
    std::string all;
    for (const auto& b : ui.boxes()) all += "[" + b.text + "] ";
    return all;
  }

  client::ClientContext& context() { return *ctx; }
  template <class T>
  T* accountPage(client::PersonalPage p) {
    return static_cast<T*>(personal->page(p));
  }
  /// The account button, then a panel button; false when the window did not show that page.
  bool openFromProfile(const QString& button, client::PersonalPage expected) {
    main->accountButton()->click();
    if (!settleUntil([&] { return personal->isVisible() && personal->currentPage() == 0; })) return false;
    personal->button(button)->click();
    return settleUntil([&] { return personal->isVisible() && personal->currentPage() == static_cast<int>(expected); });
  }
  /// Opens the plan summary until its plan line reads as wanted (the service takes a payment up
  /// within a moment); the line last shown otherwise.
  std::string planLineOnceItReads(const std::string& wanted) {
    std::string shown;
    eventually(
        [&] {
          main->planButton()->click();
          settleUntil([&] { return text(personal->line("planLine")) == wanted; }, 1s);
          shown = text(personal->line("planLine"));
          return shown == wanted;
        },
        kLimit);
    return shown;
  }

  Service service;
  client::testing::TempDir run;
  client::testing::RecordingUi ui;
  std::unique_ptr<client::ClientContext> ctx;
  std::unique_ptr<client::ClientApp> app;
  std::unique_ptr<ui::ChoicePopup> popup;
  std::unique_ptr<ui::FormWindow> form;
  std::unique_ptr<ui::LoginWindow> login;
  std::unique_ptr<ui::MainWindow> main;
  std::unique_ptr<client::ProcessPicker> picker;
  std::unique_ptr<ui::MoreInfoWindow> moreInfo;
  std::unique_ptr<ui::PersonalWindow> personal;
};

TEST(DesktopAccount, ANewUserRenamesTheDeviceBuysAPlanReadsAMessageAndVerifiesIdentity) {
  Desktop d("127.0.4.170");
  ASSERT_TRUE(d.ctx && d.app);
  const std::string user = "walker2026", email = "walker@kavrix.test";

  // Register in the login window, which the account button opens while logged out.
  ASSERT_TRUE(settleUntil([&] { return d.app->login().view().get().authReplies > 0; }));
  d.main->accountButton()->click();
  ASSERT_TRUE(settleUntil([&] { return d.login->isVisible(); }));
  d.login->registerLink()->click();
  ASSERT_TRUE(settleUntil([&] { return d.login->pages()->currentIndex() == client::PageRegister; }));
  retype(d.login->registerBox(0), QString::fromStdString(user));
  retype(d.login->registerBox(1), QStringLiteral("walk-2026-pass"));
  retype(d.login->registerBox(2), QString::fromStdString(email));
  d.login->codeButtons()[0]->click();
  std::string code;
  ASSERT_TRUE(settleUntil([&] { return !(code = d.service.latestCode(email, "register")).empty(); })) << d.logs();
  retype(d.login->registerBox(3), QString::fromStdString(code));
  d.login->registerButton()->click();
  ASSERT_TRUE(settleUntil([&] { return d.app->login().view().get().loggedIn(); })) << d.logs();

  // The account centre: the profile of a new account on the trial plan.
  ASSERT_TRUE(settleUntil([&] { return !d.login->isVisible(); }));
  d.main->accountButton()->click();
  ASSERT_TRUE(settleUntil([&] { return d.personal->isVisible() && !text(d.personal->line("专属 UID")).empty(); }));
  EXPECT_EQ(text(d.personal->line("绑定邮箱")), email);
  EXPECT_EQ(text(d.personal->line("dayFlowHeading")), "每日流量（体验版）");

  // Rename this device in the form window from the devices page; the list marks it as this one.
  ASSERT_TRUE(d.openFromProfile(QStringLiteral("我的设备管理"), client::PersonalPage::Devices));
  QTreeWidget* devices = d.personal->deviceList();
  ASSERT_TRUE(settleUntil([&] { return devices->topLevelItemCount() == 1; })) << text(d.personal->devicesStatus());
  clickRow(devices, 0);
  d.personal->button(QStringLiteral("编辑"))->click();
  ASSERT_TRUE(settleUntil([&] { return d.form->isVisible(); }));
  retype(d.form->firstBox(), QStringLiteral("书房电脑"));
  d.form->submitButton()->click();
  ASSERT_TRUE(settleUntil([&] {
    return devices->topLevelItemCount() == 1 && devices->topLevelItem(0)->text(1) == QStringLiteral("书房电脑（本机）");
  })) << d.boxes() << " row: " << devices->topLevelItem(0)->text(1).toStdString()
      << " typed: " << d.form->firstBox()->text().toStdString();

  // The shop from the plan summary: 标准版 for three months with the coupon the admin gave.
  std::string out;
  ASSERT_EQ(d.service.admin({"coupon", "add", user, "20-5", "--kind", "group"}, out), 0) << out;
  ASSERT_TRUE(d.openFromProfile(QStringLiteral("我的套餐"), client::PersonalPage::Plan));
  EXPECT_EQ(text(d.personal->line("planLine")), "体验版，永久免费");
  d.personal->button(QStringLiteral("更换套餐 / 续费套餐 / 了解套餐"))->click();
  auto* shop = d.accountPage<ui::ShopPage>(client::PersonalPage::Shop);
  ASSERT_TRUE(settleUntil([&] { return d.personal->currentPage() == 1 && shop->status()->isHidden(); })) << text(shop->status());
  ASSERT_EQ(shop->productCard(0)->text(), QStringLiteral("标准版"));
  shop->optionCard(1)->click();
  EXPECT_EQ(text(shop->estimate()), "预估支付 27 元");
  shop->couponLine()->click();
  ASSERT_TRUE(settleUntil([&] { return d.popup->isVisible() && d.popup->list()->topLevelItemCount() == 1; }))
      << text(d.popup->status());
  // The picker sits against the account window: 32 in from its left, its bottom at top + 562.
  const client::PersonalView pv = d.app->personal().view().get();
  const client::ChoicePopupView popupView = d.app->popup().view().get();
  EXPECT_EQ(popupView.x, pv.x + 32);
  EXPECT_EQ(popupView.y + popupView.height, pv.y + 562);
  clickRow(d.popup->list(), 0);
  ASSERT_TRUE(settleUntil([&] { return shop->couponLine()->text().startsWith(QStringLiteral("满 20-5 元，")); }))
      << shop->couponLine()->text().toStdString();
  EXPECT_EQ(text(shop->estimate()), "预估支付 22 元");
  shop->orderButton()->click();

  // The payment page, paid on the simulated page its code leads to, then "已完成支付".
  auto* payment = d.accountPage<ui::PaymentPage>(client::PersonalPage::Payment);
  ASSERT_TRUE(settleUntil([&] { return d.personal->currentPage() == 5 && !payment->codeText().empty(); })) << d.logs();
  EXPECT_EQ(text(payment->value(0)), "标准版");
  EXPECT_EQ(text(payment->value(1)), "3 个月");
  EXPECT_EQ(text(payment->amountLine()), "实付金额 22 元");
  EXPECT_FALSE(payment->code()->pixmap().isNull());
  const std::string payUrl = payment->codeText();
  const web::Response page = web::request(web::Method::Get, payUrl);
  ASSERT_TRUE(page.ok) << page.error;
  EXPECT_NE(page.body.find("模拟支付"), std::string::npos) << page.body;
  const web::Response paid = web::request(web::Method::Post, payUrl);
  ASSERT_TRUE(paid.ok) << paid.error;
  EXPECT_NE(paid.body.find("支付成功"), std::string::npos) << paid.body;
  payment->confirmButton()->click();
  ASSERT_TRUE(settleUntil([&] { return d.personal->currentPage() == 1; })) << "the shop opens again once confirmed";

  // The new plan in the plan summary, and its record among the consumption records.
  EXPECT_EQ(d.planLineOnceItReads("标准版，剩余 90 天"), "标准版，剩余 90 天") << d.logs();
  EXPECT_EQ(text(d.personal->line("expiryLine")).rfind("到期时间 ", 0), 0u);
  ASSERT_TRUE(d.openFromProfile(QStringLiteral("我的消费记录"), client::PersonalPage::Consumption));
  auto* consumption = d.accountPage<ui::ConsumptionPage>(client::PersonalPage::Consumption);
  ASSERT_TRUE(settleUntil([&] { return consumption->list()->topLevelItemCount() == 1; })) << text(consumption->status());
  const QTreeWidgetItem* record = consumption->list()->topLevelItem(0);
  EXPECT_EQ(record->text(2), QStringLiteral("标准版 3 个月"));
  EXPECT_TRUE(record->text(3).contains(QStringLiteral("22 元"))) << record->text(3).toStdString();
  EXPECT_TRUE(record->text(4).contains(QStringLiteral("满 20-5 元"))) << record->text(4).toStdString();

  // A site message on the main window's message page, read in the more-information window.
  const fs::path body = d.run.path() / "message.txt";
  std::ofstream(body) << "欢迎使用 Kavrix 端口映射，祝你使用愉快。";
  ASSERT_EQ(d.service.admin({"message", "add", "欢迎新用户", body.string(), "--to", user}, out), 0) << out;
  d.main->sidebarButton(ui::MainWindow::Messages)->click();
  ui::MessagesPage* messages = d.main->messagesPage();
  ui::MessageCardWidget* card = messages->cards()[0];
  ASSERT_TRUE(settleUntil([&] { return !card->isHidden(); })) << text(messages->status());
  EXPECT_EQ(text(messages->countLine()), "（共 1 封，其中 1 封未读）");
  EXPECT_EQ(card->titleLabel()->text(), QStringLiteral("欢迎新用户"));
  const QString unread = card->titleLabel()->styleSheet();
  QTest::mouseClick(card, Qt::LeftButton);
  auto* view = d.moreInfo->findChild<ui::MessageViewPage*>();
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(settleUntil([&] { return d.moreInfo->isVisible() && view->content()->toPlainText().contains("祝你使用愉快"); }))
      << text(view->status());
  EXPECT_EQ(text(view->readCountLine()), "阅读人数：1");
  EXPECT_TRUE(settleUntil([&] { return card->titleLabel()->styleSheet() != unread; })) << "the opened message reads as read";

  // Identity verification: the form, the face page its code leads to ("核验通过"), then done.
  d.main->accountButton()->click();
  ASSERT_TRUE(settleUntil([&] { return d.personal->isVisible() && d.personal->currentPage() == 0; }));
  ASSERT_TRUE(text(d.personal->line("实名认证")).starts_with("未实名，剩余 ")) << text(d.personal->line("实名认证"));
  d.personal->button(QStringLiteral("前往认证"))->click();
  ui::IdentityFormPage* identity = d.login->identityForm();
  ASSERT_TRUE(settleUntil([&] { return d.login->isVisible() && d.login->pages()->currentWidget() == identity; }));
  retype(identity->nameBox(), QStringLiteral("张三"));
  retype(identity->numberBox(), QStringLiteral("11010519491231002X"));
  identity->submitButton()->click();
  ui::FaceCheckPage* face = d.login->faceCheck();
  ASSERT_TRUE(settleUntil([&] { return d.login->pages()->currentWidget() == face && !face->qrText().empty(); }))
      << d.logs();
  EXPECT_EQ(text(face->line(1)), "真实姓名：张三");
  EXPECT_EQ(text(face->line(2)), "身份证号：1101**********002X");  // the number is never shown whole
  const web::Response facePage = web::request(web::Method::Get, face->qrText());
  ASSERT_TRUE(facePage.ok) << facePage.error;
  EXPECT_NE(facePage.body.find("核验通过"), std::string::npos) << facePage.body;
  const web::Response passed = web::request(web::Method::Post, face->qrText() + "/pass");
  ASSERT_TRUE(passed.ok) << passed.error;
  EXPECT_NE(passed.body.find("人脸核验通过"), std::string::npos) << passed.body;
  face->doneButton()->click();
  ASSERT_TRUE(settleUntil([&] { return !d.login->isVisible(); })) << d.logs();
  d.main->accountButton()->click();
  EXPECT_TRUE(settleUntil([&] { return text(d.personal->line("实名认证")) == "张三，1101**********002X"; }))
      << text(d.personal->line("实名认证"));
  EXPECT_TRUE(d.personal->button(QStringLiteral("前往认证"))->isHidden());

  // "换绑邮箱" opens the login window's change-e-mail page with the address bound now.
  d.personal->button(QStringLiteral("换绑邮箱"))->click();
  ASSERT_TRUE(settleUntil([&] { return d.login->isVisible() && d.login->pages()->currentIndex() == client::PageChangeEmail; }));
  EXPECT_FALSE(d.personal->isVisible());
  EXPECT_EQ(d.login->boundEmailBox()->text().toStdString(), email);
}

}  // namespace
}  // namespace kx::e2e
