// The site message pages and the identity pages of the login window over their real client
// objects; replies enter through the dispatcher as sealed frames, requests are recorded.
#include "../client/fixtures.h"
#include "client/account/identity_flow.h"
#include "client/account/site_messages.h"
#include "client/link/terminal_client.h"
#include "client/rooms/process_picker.h"
#include "core/proto/envelope.h"
#include "ui/app/main_window.h"
#include "ui/app/messages_binding.h"
#include "ui/app/messages_page.h"
#include "ui/common/edit_box.h"
#include "ui/common/flat_button.h"
#include "ui/login/identity_pages.h"
#include "ui/login/login_window.h"
#include "ui/rooms/more_info_window.h"
#include "ui/rooms/room_widgets.h"

#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QStackedWidget>
#include <QTest>
#include <QTextBrowser>

#include <gtest/gtest.h>

namespace kx::ui {
namespace {

// Runs the event loop three times, so work queued by one handler, which may queue more in turn,
// has landed before a test looks at the widgets. Use it after each click, model change or page
// switch that is followed by a check.
void settle() {
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}
std::string s(const QString& q) { return q.toStdString(); }

/// What a user does to an edit box: click into it, then type.
void type(QLineEdit* box, const QString& text) {
  QFocusEvent in(QEvent::FocusIn, Qt::MouseFocusReason);
  QApplication::sendEvent(box, &in);
  for (QChar c : text) {
    // The key code is 0 because the line edit inserts the event's text, which lets characters with
    // no key of their own, such as 王, be typed.
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
    QApplication::sendEvent(box, &press);
  }
}

// A platform with no processes and no sockets, so the process picker that MoreInfoWindow needs can
// be built without the result depending on the machine running the test.
class QuietPlatform : public platform::Platform {
public:
  std::vector<int> stopTunnelProgram(const std::filesystem::path&) override { return {}; }
  std::string osName() override { return "test"; }
  long processId() override { return 1; }
  std::string processName(long) override { return {}; }
  std::vector<platform::SocketRow> tcpTable() override { return {}; }
};

// Builds the client objects afresh for each test, while the deploy directory is written once and
// shared by the suite. Only requests from messages_ and identity_ reach sent_; login_ is wired to
// link_ instead.
class AccountPagesTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = new client::testing::TempDir;
    client::testing::writeTestDeploy(dir_->path(), "127.0.0.1");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    std::string error;
    ctx_ = client::ClientContext::create(dir_->path(), ui_, nullptr, error);
    ASSERT_TRUE(ctx_) << error;
    dispatcher_ = std::make_unique<client::Dispatcher>(*ctx_);
    client::TerminalOptions options;
    options.primaryHost = "127.0.0.1";
    // Gives one fixed answer to every latency query, so nothing is measured during a test.
    options.latency = [](const std::string&) { return std::string("-1"); };
    link_ = std::make_unique<client::TerminalClient>(*ctx_, options, client::TerminalClient::Events{});
    login_ = std::make_unique<client::LoginFlow>(*ctx_, *link_, *dispatcher_, account_);
    // Stands in for the link: it records the request and reports success, so the flows go on to
    // wait for a reply, which the test supplies through reply(). Text that does not parse is
    // recorded as an empty object, so it still counts in sent_.
    auto send = [this](const std::string& request, bool) {
      sent_.push_back(json::parse(request).value_or(json::Json{}));
      return true;
    };
    messages_ = std::make_unique<client::SiteMessages>(send, *dispatcher_);
    identity_ = std::make_unique<client::IdentityFlow>(send, *dispatcher_, *login_, account_);
  }
  // Seals with the key of the same context the dispatcher was built on, so the two match. It
  // settles before returning, so checks can follow directly.
  void reply(const json::Json& message) {
    dispatcher_->process(proto::sealReply(json::write(message), ctx_->linkKey()));
    settle();
  }
  // Returns copies in sending order. sent_ is never cleared within a test, so the sizes are totals
  // since SetUp.
  std::vector<json::Json> sentOf(const std::string& type) const {
    std::vector<json::Json> out;
    for (const auto& body : sent_)
      if (json::str(body, "type") == type) out.push_back(body);
    return out;
  }

  // Members are destroyed in reverse order, so each object stands below those it was given
  // references to: the flows go before account_, link_, dispatcher_ and ctx_. Keep that order when
  // adding one.
  static client::testing::TempDir* dir_;
  client::testing::RecordingUi ui_;
  std::unique_ptr<client::ClientContext> ctx_;
  std::unique_ptr<client::Dispatcher> dispatcher_;
  std::unique_ptr<client::TerminalClient> link_;
  client::StateCell<client::AccountView> account_;
  std::unique_ptr<client::LoginFlow> login_;
  std::unique_ptr<client::SiteMessages> messages_;
  std::unique_ptr<client::IdentityFlow> identity_;
  std::vector<json::Json> sent_;
};
client::testing::TempDir* AccountPagesTest::dir_ = nullptr;

// Writes n notices from the highest id down to 1, as JSON objects back to back with no separator.
// Ids 1 and 2 are marked red and all carry is_read "0", so a read mark has to come from elsewhere.
std::string messageText(int n) {
  std::string text;
  for (int i = n; i >= 1; --i)
    text += json::write(json::Json{{"message_id", std::to_string(i)},
                                   {"title", "通知 " + std::to_string(i)},
                                   {"publish_time", "2026-12-01 10:00:00"},
                                   {"is_red", i == 1 || i == 2 ? "true" : "false"},
                                   {"is_read", "0"}});
  return text;
}

QColor labelColour(QLabel* l) {
  // The colour the label's style sheet sets, as the label paints it.
  l->ensurePolished();
  // A style sheet reaches the palette only when the label is polished; read earlier, this could
  // give a default colour.
  return l->palette().color(QPalette::WindowText);
}

TEST_F(AccountPagesTest, MessagePageShowsCardsMarksAndOpensTheView) {
  MainWindow main;
  QuietPlatform platform;
  client::ProcessPicker picker(platform);
  MoreInfoWindow more(picker);
  more.setCentreOn(&main);
  // Bound before the page is opened, since opening it is what sends the list request counted
  // below.
  bindSiteMessages(main, more, *messages_);
  main.show();
  main.switchPage(MainWindow::Messages);
  settle();
  ASSERT_EQ(sentOf("get_msg_info").size(), 1u) << "opening the page asks for the list";
  MessagesPage* page = main.messagesPage();
  ASSERT_TRUE(page);
  EXPECT_EQ(s(page->status()->text()), "获取中");
  EXPECT_TRUE(page->status()->isVisibleTo(page));

  // The list reply carries a prefixed type, unlike the plain get_msg_info that was sent. Notice 16
  // is read only through read_ids.
  reply(json::Json{{"type", "[AutoSend]get_msg_info"}, {"result", "yes"}, {"msg", ""}, {"text", messageText(17)}, {"read_ids", "16"}});
  EXPECT_EQ(s(page->countLine()->text()), "（共 17 封，其中 17 封未读）");
  // Eight cards fill a page, so 17 notices split into 8, 8 and 1.
  EXPECT_EQ(s(page->pageLabel()->text()), "1 / 3");
  EXPECT_FALSE(page->status()->isVisibleTo(page));
  EXPECT_EQ(page->frame()->height(), 549);
  EXPECT_EQ(s(page->cards()[0]->titleLabel()->text()), "通知 17");
  EXPECT_EQ(labelColour(page->cards()[0]->titleLabel()), QColor(255, 255, 255));
  EXPECT_EQ(labelColour(page->cards()[1]->titleLabel()), QColor(128, 128, 128)) << "16 was read";
  EXPECT_EQ(labelColour(page->cards()[1]->timeLabel()), QColor(128, 128, 128));

  page->nextButton()->click();
  page->nextButton()->click();
  settle();
  EXPECT_EQ(s(page->pageLabel()->text()), "3 / 3");
  // Notice 1 is alone on the last page. Seven cards fewer take 427 off the full height of 549, 61
  // for each.
  EXPECT_EQ(page->frame()->height(), 122);
  EXPECT_TRUE(page->cards()[0]->isVisibleTo(page));
  EXPECT_FALSE(page->cards()[1]->isVisibleTo(page));
  EXPECT_EQ(labelColour(page->cards()[0]->titleLabel()), QColor(255, 85, 85)) << "an unread notice of note";

  // Where the time shows: any part of the card opens it.
  QTest::mouseClick(page->cards()[0], Qt::LeftButton, {}, page->cards()[0]->timeLabel()->geometry().center());
  settle();
  const auto asked = sentOf("get_msg_content");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(json::str(asked[0], "msg_id"), "1");
  EXPECT_TRUE(more.isVisible());
  auto* view = more.findChild<MessageViewPage*>();
  ASSERT_TRUE(view);
  EXPECT_EQ(more.currentPage(), more.findChild<QStackedWidget*>()->indexOf(view));
  // The time is already there before the content reply, while the status line still shows that the
  // body is awaited.
  EXPECT_EQ(s(view->timeLine()->text()), "发布时间：2026-12-01 10:00:00");
  EXPECT_TRUE(view->status()->isVisibleTo(view));

  // The text field is itself a JSON document written as a string, so it is encoded twice.
  reply(json::Json{{"type", "get_msg_content"}, {"result", "yes"}, {"msg", ""},
                   {"text", json::write(json::Json{{"content", "<b>不是标记</b>\n第二行"}, {"read_count", "3"}})}});
  EXPECT_EQ(s(view->readCountLine()->text()), "阅读人数：3");
  // Markup in a notice has to appear as typed, not be rendered.
  EXPECT_EQ(s(view->content()->toPlainText()), "<b>不是标记</b>\n第二行");
  EXPECT_FALSE(view->status()->isVisibleTo(view));
  EXPECT_EQ(s(page->pageLabel()->text()), "3 / 3");
  EXPECT_EQ(labelColour(page->cards()[0]->titleLabel()), QColor(128, 128, 128)) << "read at once";
  // The card turned grey and the page stayed at 3 without the list being fetched again.
  EXPECT_EQ(sentOf("get_msg_info").size(), 1u);
}

TEST_F(AccountPagesTest, IdentityPagesSubmitShowTheCodeAndReset) {
  client::ChoicePopupModel popup;
  LoginWindow window(*login_, popup);
  window.bindIdentity(*identity_);
  identity_->goVerify();
  settle();
  ASSERT_EQ(window.pages()->currentWidget(), window.identityForm());
  EXPECT_EQ(s(window.titleLabel()->text()), "Kavrix 端口映射 - 实名");
  IdentityFormPage* form = window.identityForm();
  EXPECT_EQ(s(form->nameBox()->text()), "在此输入真实姓名");
  EXPECT_EQ(s(form->typeField()->text()), "1.大陆身份证");

  // Changes the shared account cell directly, with no reply involved, to show that the form
  // follows it.
  account_.update([](client::AccountView& a) { a.profile.authNum = "3"; });
  settle();
  EXPECT_EQ(s(form->attemptsLine()->text()), "剩余 3 次机会");

  form->typeField()->click();
  settle();
  ASSERT_TRUE(popup.view().get().visible);
  ASSERT_EQ(popup.view().get().rows.size(), 6u);
  EXPECT_EQ(s(form->typeArrow()->text()), "▲");
  // Rows count from 0 while the types count from 1, so row 5 is "6." in the field and "6" in the
  // request.
  popup.pick(5);
  settle();
  EXPECT_EQ(s(form->typeField()->text()), "6.外国人永久居留证");

  type(form->nameBox(), QStringLiteral("王五"));
  form->submitButton()->click();
  settle();
  auto asked = sentOf("auth_face_id");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(json::str(asked[0], "real_name"), "王五");
  // This box was never typed into, so its prompt text is what gets sent.
  EXPECT_EQ(json::str(asked[0], "idcard"), "在此输入身份证号");
  EXPECT_EQ(json::str(asked[0], "idcard_type"), "6");
  EXPECT_EQ(s(form->submitButton()->caption()), "提交中");

  reply(json::Json{{"type", "auth_face_id"}, {"result", "yes"}, {"msg", ""}, {"auth_id", "FA1"},
                   {"qrcode", "http://127.0.0.1:2334/face/0123456789abcdef0123456789abcdef"}, {"real_name", "王五"},
                   {"idcard", "ABC1**********9012"}, {"timeout", "2026-12-14 12:00:00"}});
  FaceCheckPage* face = window.faceCheck();
  ASSERT_EQ(window.pages()->currentWidget(), face);
  EXPECT_EQ(face->qrText(), "http://127.0.0.1:2334/face/0123456789abcdef0123456789abcdef");
  EXPECT_EQ(face->qrPicture()->size(), QSize(210, 210));
  EXPECT_EQ(s(face->line(0)->text()), "编号：FA1");
  EXPECT_EQ(s(face->line(2)->text()), "身份证号：ABC1**********9012");
  EXPECT_EQ(s(face->refreshButton()->caption()), "刷新二维码");
  // The reply also gives the submit button its normal caption back, though the form is no longer
  // the current page.
  EXPECT_EQ(s(form->submitButton()->caption()), "确认提交人脸认证");

  face->giveUpButton()->click();
  settle();
  // Giving up only sends the request; the form comes back once the reply below arrives.
  EXPECT_EQ(sentOf("auth_face_id_no").size(), 1u);
  EXPECT_EQ(s(face->giveUpButton()->caption()), "取消中");
  reply(json::Json{{"type", "auth_face_id_no"}, {"result", "yes"}, {"msg", ""}});
  EXPECT_EQ(window.pages()->currentWidget(), form);
  EXPECT_EQ(s(form->nameBox()->text()), "在此输入真实姓名") << "the form is reset";
  EXPECT_EQ(s(face->giveUpButton()->caption()), "我想取消认证，扣除实名认证次数");
}

}  // namespace
}  // namespace kx::ui
