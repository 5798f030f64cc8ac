// The login window over a real LoginFlow: replies enter through the dispatcher as sealed
// frames; the link is never connected, so a send shows the "not connected" box.
#include "../client/fixtures.h"
#include "client/app/choice_popup_model.h"
#include "client/link/dispatcher.h"
#include "client/link/terminal_client.h"
#include "client/login/login_flow.h"
#include "core/proto/envelope.h"
#include "ui/common/edit_box.h"
#include "ui/common/flat_button.h"
#include "ui/login/login_window.h"

#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QStackedWidget>
#include <QTreeWidget>

#include <gtest/gtest.h>

namespace kx::ui {
namespace {

using client::testing::Box;

// Converts to UTF-8 so that widget texts compare directly with the plain literals and print
// readably when a check fails.
std::string s(const QString& q) { return q.toStdString(); }

/// What a user does to an edit box: click into it, then type.
void type(QLineEdit* box, const QString& text) {
  // The focus event is sent by hand because a test window need not have the real focus, and it has
  // to come before the keys, as it would for a user.
  QFocusEvent in(QEvent::FocusIn, Qt::MouseFocusReason);
  QApplication::sendEvent(box, &in);
  for (QChar c : text) {
    // The key code can be 0 because a QLineEdit inserts the text carried by the event.
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
    QApplication::sendEvent(box, &press);
  }
}

void settle() { QCoreApplication::processEvents(); }

class LoginWindowTest : public ::testing::Test {
protected:
  // The deploy folder is written once and shared by the whole suite, while SetUp builds a new
  // context, link, flow and window for every test.
  static void SetUpTestSuite() {
    dir_ = new client::testing::TempDir;
    client::testing::writeTestDeploy(dir_->path(), "127.0.0.1");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Each object is built on the ones before it, and the fields below are declared so that the
  // window is destroyed first and the context after everything that refers to it.
  void SetUp() override {
    std::string error;
    ctx_ = client::ClientContext::create(dir_->path(), ui_, nullptr, error);
    ASSERT_TRUE(ctx_) << error;
    dispatcher_ = std::make_unique<client::Dispatcher>(*ctx_);
    client::TerminalOptions options;
    options.primaryHost = "127.0.0.1";
    // Answers the latency probe with a fixed "-1", so no test has to measure a real connection.
    options.latency = [](const std::string&) { return std::string("-1"); };
    link_ = std::make_unique<client::TerminalClient>(*ctx_, options, client::TerminalClient::Events{});
    flow_ = std::make_unique<client::LoginFlow>(*ctx_, *link_, *dispatcher_, account_);
    window_ = std::make_unique<LoginWindow>(*flow_, popup_);
    // The window is shown through the flow and not directly, so it is opened by the view state it
    // is bound to.
    flow_->showWindow(true);
    settle();
  }

  // Seals the JSON with the context's own link key, so the reply passes through the dispatcher's
  // normal opening step, and then lets the window catch up.
  void reply(const std::string& json) {
    dispatcher_->process(proto::sealReply(json, ctx_->linkKey()));
    settle();
  }
  std::vector<std::string> codeCaptions() const {
    std::vector<std::string> out;
    for (auto* b : window_->codeButtons()) out.push_back(s(b->caption()));
    return out;
  }

  static client::testing::TempDir* dir_;
  client::testing::RecordingUi ui_;
  std::unique_ptr<client::ClientContext> ctx_;
  std::unique_ptr<client::Dispatcher> dispatcher_;
  std::unique_ptr<client::TerminalClient> link_;
  client::StateCell<client::AccountView> account_;
  std::unique_ptr<client::LoginFlow> flow_;
  client::ChoicePopupModel popup_;
  std::unique_ptr<LoginWindow> window_;
};
client::testing::TempDir* LoginWindowTest::dir_ = nullptr;

TEST_F(LoginWindowTest, LinksAndModesSwitchPageAndTitle) {
  EXPECT_EQ(window_->bodySize(), QSize(430, 750));
  EXPECT_EQ(s(window_->titleLabel()->text()), "Kavrix 端口映射 - 登录");

  // The steps depend on their order, since some act on whatever page is current. Those take the
  // last FlatButton found on the page, which has to be the one leading back to the login; another
  // FlatButton added after it would break them.
  const std::pair<std::function<void()>, const char*> steps[] = {
      {[&] { window_->registerLink()->click(); }, "Kavrix 端口映射 - 注册"},
      {[&] { window_->pages()->currentWidget()->findChildren<FlatButton*>().back()->click(); }, "Kavrix 端口映射 - 登录"},
      {[&] { window_->forgotLink()->click(); }, "Kavrix 端口映射 - 改密"},
      {[&] { window_->changeMode(client::PageVerifyEmail); }, "Kavrix 端口映射 - 校验"},
      {[&] { window_->changeMode(client::PageChangeEmail); }, "Kavrix 端口映射 - 换绑"},
      {[&] { window_->changeMode(client::PageIdentity); }, "Kavrix 端口映射 - 实名"},
      {[&] { window_->changeMode(client::PageFaceCode); }, "Kavrix 端口映射 - 扫码"},
      {[&] { window_->pages()->currentWidget()->findChildren<FlatButton*>().back()->click(); }, "Kavrix 端口映射 - 登录"},
  };
  for (const auto& [act, title] : steps) {
    act();
    settle();
    EXPECT_EQ(s(window_->titleLabel()->text()), title);
    EXPECT_EQ(s(window_->windowTitle()), title);
    // The stack index and the page number in the flow's view must agree, so window and flow cannot
    // drift apart.
    EXPECT_EQ(window_->pages()->currentIndex(), flow_->view().get().page);
  }
}

TEST_F(LoginWindowTest, CodeCountdownRunsOnAllFiveButtonsAndIgnoresClicks) {
  window_->registerLink()->click();
  settle();
  type(window_->registerBox(2), "a@example.com");
  window_->codeButtons()[0]->click();  // no link: refused, caption unchanged
  settle();
  EXPECT_EQ(ui_.boxes(), (std::vector<Box>{{"服务器异常，等 5 秒再试", "提示", false}}));
  // Comparing with a vector of five also fixes the number of code buttons.
  EXPECT_EQ(codeCaptions(), std::vector<std::string>(5, "发送验证码"));

  // The countdown starts from the server's reply and not from the click, so it runs here although
  // the earlier send was refused.
  reply(R"({"type":"get_email_code","result":"yes","msg":""})");
  EXPECT_EQ(codeCaptions(), std::vector<std::string>(5, "59 秒后重试  "));
  EXPECT_TRUE(window_->codeTimerActive());

  // The test is the clock: one call per second of the window's timer.
  ui_.clear();
  // The caption starts at 59, so 59 ticks bring it to 0, which still counts as waiting. Only the
  // sixtieth tick, further down, restores the caption and stops the timer.
  for (int i = 0; i < 59; ++i) window_->codeTimerTick();
  // Uses a different button from the one clicked at first, since the countdown is shared by all of
  // them. With no link, an attempted send would show a box, so an empty list proves that none was
  // made.
  window_->codeButtons()[3]->click();
  settle();
  EXPECT_TRUE(ui_.boxes().empty()) << "a click during the countdown must not send";
  EXPECT_EQ(codeCaptions(), std::vector<std::string>(5, "0 秒后重试  "));
  window_->codeTimerTick();
  EXPECT_EQ(codeCaptions(), std::vector<std::string>(5, "发送验证码"));
  EXPECT_FALSE(window_->codeTimerActive());
}

TEST_F(LoginWindowTest, BusyLoginCaptionReturnsWhenTheLinkDrops) {
  // What a successful send leaves behind (there is no service in window tests).
  flow_->view().update([](client::LoginView& v) { v.loginCaption = std::string(client::kLoginBusy); });
  settle();
  EXPECT_EQ(s(window_->loginButton()->caption()), "登录中");
  window_->loginButton()->click();
  settle();
  EXPECT_TRUE(ui_.boxes().empty()) << "a busy button does nothing";

  // Restoring the buttons must undo the busy caption set straight into the view above; otherwise
  // the button would go on ignoring clicks.
  flow_->restoreButtons();  // the lost-link handler
  settle();
  EXPECT_EQ(s(window_->loginButton()->caption()), "安全登录");
}

TEST_F(LoginWindowTest, DeviceChooserRowAppearsWithTheReplyAndPicksAnSn) {
  // The device list in sn_text is itself JSON inside a string, hence the escaped quotes.
  reply(R"({"type":"login","result":"no","msg":"","max":"0","sn_text":"{\"sn\":\"A1\",\"sn_name\":\"家里\"}"})");
  EXPECT_TRUE(window_->deviceRow()->isVisibleTo(window_.get()));
  // The chooser row pushes the controls below it down by 104: the button goes from 248 to 352 and
  // the link from 328 to 432.
  EXPECT_EQ(window_->loginButton()->y(), 352);
  EXPECT_EQ(window_->forgotLink()->y(), 432);

  window_->deviceChooser()->click();
  settle();
  EXPECT_EQ(s(window_->deviceArrow()->text()), "▲");
  auto v = popup_.view().get();
  ASSERT_TRUE(v.visible);
  // One device in the reply gives two rows, because the entry for creating a new device code is
  // put in front of it.
  ASSERT_EQ(v.rows.size(), 2u);
  EXPECT_EQ(v.rows[0].text, "创建一个新的设备码");
  // Row 0 is that extra entry, so the stored label is "new" and not a device code such as A1.
  popup_.pick(0);
  settle();
  EXPECT_EQ(s(window_->deviceChooser()->text()), "new  创建一个新的设备码");
  EXPECT_EQ(flow_->view().get().deviceLabel, "new");
  EXPECT_EQ(s(window_->deviceArrow()->text()), "▼");

  // Going back to the login page must drop the chooser row and return the controls to their
  // original places.
  window_->changeMode(client::PageLogin);
  settle();
  EXPECT_FALSE(window_->deviceRow()->isVisibleTo(window_.get()));
  EXPECT_EQ(window_->loginButton()->y(), 248);
  EXPECT_EQ(window_->forgotLink()->y(), 328);
}

TEST_F(LoginWindowTest, PasswordIsMaskedOnlyWhileHiddenAndHoldingRealText) {
  auto* box = window_->passwordBox();
  auto* eye = window_->pages()->widget(0)->findChild<QAbstractButton*>("showPassword");
  ASSERT_TRUE(eye);
  EXPECT_EQ(s(box->text()), "在此输入密码");
  // The hint is held as ordinary text, so masking it would show dots where the user should read
  // what to enter.
  EXPECT_EQ(box->echoMode(), QLineEdit::Normal);
  type(box, "secret");
  EXPECT_EQ(box->echoMode(), QLineEdit::Password);
  eye->click();
  EXPECT_EQ(box->echoMode(), QLineEdit::Normal);
  eye->click();
  EXPECT_EQ(box->echoMode(), QLineEdit::Password);

  // The typed fields are what the login button sends.
  type(window_->accountBox(), "bob");
  window_->loginButton()->click();
  settle();
  // The send itself cannot succeed without a link, but the flow has to take over the typed account
  // and password all the same.
  EXPECT_EQ(flow_->view().get().account, "bob");
  EXPECT_EQ(flow_->view().get().password, "secret");
}

// An accepted login carries the profile, the bound address among it; only a refused one asks
// for that address to be verified.
TEST_F(LoginWindowTest, LoginReplyEmailAwaitsVerificationOnlyWhenRefused) {
  struct Case {
    const char* reply;
    bool loggedIn;
    int page;
    const char* awaiting;
  } cases[] = {
      {R"({"type":"login","result":"yes","msg":"","name":"bob","online_token":"t","online_time":"1","sn":"S1",)"
       R"("email":"bob@example.com","group_name":"免费版"})",
       true, client::PageLogin, ""},
      {R"({"type":"login","result":"no","msg":"","email":"bob@example.com"})", false, client::PageVerifyEmail,
       "bob@example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // Logs out and reopens the window so the second case does not inherit the session that the
    // first one leaves behind.
    flow_->loggedOut();
    flow_->showWindow(true);
    reply(c.reply);
    const client::LoginView v = flow_->view().get();
    EXPECT_EQ(v.loggedIn(), c.loggedIn);
    EXPECT_EQ(v.page, c.page);
    EXPECT_EQ(v.emailAwaiting, c.awaiting);
    // lastLoginEmail follows the same rule as emailAwaiting: empty after an accepted login, filled
    // when the login is refused.
    EXPECT_EQ(v.lastLoginEmail, c.awaiting);
    // An accepted login closes the window, while a refused one keeps it open on the verification
    // page.
    EXPECT_EQ(v.windowVisible, !c.loggedIn);
  }
  // Checked after both rounds, so the address is present in spite of the logout that opened the
  // second one.
  EXPECT_EQ(account_.get().profile.email, "bob@example.com") << "the profile keeps the bound address";
}

}  // namespace
}  // namespace kx::ui
