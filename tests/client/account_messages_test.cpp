// Site messages and identity verification in the client core: replies enter through the
// dispatcher as sealed frames, requests are recorded instead of sent.
#include "client/account/identity_flow.h"
#include "client/account/site_messages.h"
#include "client/link/terminal_client.h"
#include "core/proto/envelope.h"
#include "fixtures.h"

#include <gtest/gtest.h>

#include <map>

namespace kx::client {
namespace {

using testing::RecordingUi;
using testing::TempDir;

// Drives SiteMessages and IdentityFlow through a real Dispatcher and checks the views they
// publish. Both are built with one send callback, which appends each request and its automatic
// flag to sent_ while linkUp_ holds, so tests inspect requests there without a server. reply()
// goes the other way: it seals a JSON message with the context's link key and hands it to the
// dispatcher. The tests read the views straight after reply(), so they rely on the handlers having
// finished by then. IdentityFlow also shares login_, whose page and visibility it changes, and
// account_, from which it shows the remaining attempts.
class AccountFixture : public ::testing::Test {
protected:
  void SetUp() override {
    testing::writeTestDeploy(dir_.path(), "127.0.0.1");
    std::string error;
    ctx_ = ClientContext::create(dir_.path(), ui_, nullptr, error);
    // A fatal assertion here leaves SetUp early and gtest then skips the test body, so the
    // dereferences of ctx_ below never meet a null pointer.
    ASSERT_TRUE(ctx_) << error;
    dispatcher_ = std::make_unique<Dispatcher>(*ctx_);
    TerminalOptions options;
    options.primaryHost = "127.0.0.1";
    options.latency = [](const std::string&) { return std::string("-1"); };
    link_ = std::make_unique<TerminalClient>(*ctx_, options, TerminalClient::Events{});
    login_ = std::make_unique<LoginFlow>(*ctx_, *link_, *dispatcher_, account_);
    // linkUp_ is read on each call, not when the callback is made, so a test can drop the link
    // halfway. A refused request returns false and is not recorded.
    auto send = [this](const std::string& request, bool autoFlag) {
      if (!linkUp_) return false;
      // A request that does not parse is still recorded, as a default Json value, so the number of
      // sends stays right.
      sent_.push_back({json::parse(request).value_or(json::Json{}), autoFlag});
      return true;
    };
    messages_ = std::make_unique<SiteMessages>(send, *dispatcher_);
    identity_ = std::make_unique<IdentityFlow>(send, *dispatcher_, *login_, account_);
  }

  void reply(const json::Json& message) { dispatcher_->process(proto::sealReply(json::write(message), ctx_->linkKey())); }
  // Keeps the order of sending, so index 1 is the second request of that type. The result is a
  // copy: call it again after a later send.
  std::vector<json::Json> sentOf(const std::string& type) const {
    std::vector<json::Json> out;
    for (const auto& [body, autoFlag] : sent_)
      if (json::str(body, "type") == type) out.push_back(body);
    return out;
  }

  // Declaration order matters. Members are destroyed in reverse, so the flows go before login_,
  // account_, link_, dispatcher_ and ctx_, from which they were built.
  TempDir dir_;
  RecordingUi ui_;
  std::unique_ptr<ClientContext> ctx_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<TerminalClient> link_;
  StateCell<AccountView> account_;
  std::unique_ptr<LoginFlow> login_;
  std::unique_ptr<SiteMessages> messages_;
  std::unique_ptr<IdentityFlow> identity_;
  std::vector<std::pair<json::Json, bool>> sent_;
  bool linkUp_ = true;
};

/// n messages with ids n … 1 (newest first); every third is highlighted, ids in `read` are read.
json::Json messageList(int n, const std::string& readIds = {}) {
  // The message objects are written one after another with no array brackets or commas between
  // them; the list parser has to split them itself.
  std::string text;
  for (int i = n; i >= 1; --i) {
    json::Json m;
    m["message_id"] = std::to_string(i);
    m["title"] = "通知 " + std::to_string(i);
    m["publish_time"] = "2026-12-01 10:00:00";
    m["is_red"] = i % 3 == 0 ? "true" : "false";
    // is_read is worked out from the same ids that go into read_ids, so the two fields of a
    // generated list agree. is_red uses "true" and "false", is_read uses "1" and "0".
    m["is_read"] = messageIdRead(readIds, std::to_string(i)) ? "1" : "0";
    text += json::write(m);
  }
  // The type has the [AutoSend] prefix here, while the failure replies further down use the bare
  // get_msg_info; the tests expect the view to react to both.
  return json::Json{{"type", "[AutoSend]get_msg_info"}, {"result", "yes"}, {"msg", ""}, {"text", text}, {"read_ids", readIds}};
}

using SiteMessagesTest = AccountFixture;

// With 17 messages the pages hold 8, 8 and 1 cards. showPage() does not clamp: page 4 of 3 is
// shown as asked, empty and with the same status as an empty list. From one card to eight the
// frame grows by 427, which is 7 times 61, while the empty frame's 53 does not fit that step (122
// less 61 would be 61).
TEST_F(SiteMessagesTest, PagesOfEight) {
  struct Case {
    int messages;
    std::int64_t page;
    std::size_t cards;
    int frameHeight;
    const char* label;
    const char* countLine;
  } cases[] = {
      {17, 1, 8, 549, "1 / 3", "（共 17 封，其中 17 封未读）"},
      {17, 3, 1, 122, "3 / 3", "（共 17 封，其中 17 封未读）"},
      {17, 4, 0, 53, "4 / 3", "（共 17 封，其中 17 封未读）"},  // beyond the last page
      {16, 2, 8, 549, "2 / 2", "（共 16 封，其中 16 封未读）"},
      {0, 1, 0, 53, "1 / 0", "（共 0 封，其中 0 封未读）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.messages);
    reply(messageList(c.messages));
    messages_->showPage(c.page);
    const SiteMessagesView v = messages_->view().get();
    EXPECT_EQ(v.cards.size(), c.cards);
    EXPECT_EQ(v.frameHeight, c.frameHeight);
    EXPECT_EQ(v.pageLabel, c.label);
    EXPECT_EQ(v.countLine, c.countLine);
    EXPECT_EQ(v.statusShown, c.cards == 0);
    if (c.cards == 0) {
      EXPECT_EQ(v.status, "这里什么都没有，空空如也");
    }
  }
  reply(messageList(17));
  EXPECT_EQ(messages_->view().get().cards.front().id, "17") << "a new list starts on page 1";
  EXPECT_EQ(messages_->pageCount(), 3);
  // previous() and next() stop at the ends, unlike showPage(). Page 1 stays 1, and three steps
  // forward go to 2, 3 and 3 again. Page 3 starts with id 1 because ids 17 to 10 and 9 to 2 fill
  // the pages before it.
  messages_->previous();
  EXPECT_EQ(messages_->view().get().pageLabel, "1 / 3");
  messages_->next();
  messages_->next();
  messages_->next();
  EXPECT_EQ(messages_->view().get().pageLabel, "3 / 3");
  EXPECT_EQ(messages_->view().get().cards.front().id, "1");
  EXPECT_TRUE(sentOf("get_msg_info").empty()) << "paging asks nothing";
}

TEST_F(SiteMessagesTest, MarksFollowWholeReadIdsAndHighlight) {
  // "123" read must not make "12" read; the unread count comes from is_read alone.
  json::Json list = messageList(13, "123,3,13");
  reply(list);
  const SiteMessagesView v = messages_->view().get();
  // Of the three read ids only 3 and 13 are in the list, so 13 less 2 leaves 11 unread; 123
  // matches no message.
  EXPECT_EQ(v.countLine, "（共 13 封，其中 11 封未读）");
  std::map<std::string, MessageMark> marks;
  for (const auto& c : v.cards) marks[c.id] = c.mark;
  EXPECT_EQ(marks["13"], MessageMark::Read);
  EXPECT_EQ(marks["12"], MessageMark::UnreadHighlight);
  EXPECT_EQ(marks["11"], MessageMark::Unread);
  // Page 1 ends at id 6, so 3 and 1 can only be checked here. The map is cleared first so that
  // marks from page 1 cannot stand in for cards missing on page 2.
  messages_->showPage(2);
  marks.clear();
  for (const auto& c : messages_->view().get().cards) marks[c.id] = c.mark;
  EXPECT_EQ(marks["3"], MessageMark::ReadHighlight);
  EXPECT_EQ(marks["1"], MessageMark::Unread);

  // An id must equal a whole item between commas. An empty item before a leading comma does no
  // harm, which matters because readIds() itself yields ",7" below, and an empty id never counts
  // as read.
  const struct {
    const char* ids;
    const char* id;
    bool read;
  } rules[] = {{"123", "12", false}, {"123", "123", true}, {"5,12", "12", true}, {",12", "12", true},
               {"", "12", false},    {"12", "", false},    {"1,2", "12", false}};
  for (const auto& r : rules) EXPECT_EQ(messageIdRead(r.ids, r.id), r.read) << r.ids << " / " << r.id;
}

TEST_F(SiteMessagesTest, OpeningKeepsThePageAndMarksTheCardRead) {
  messages_->request();
  ASSERT_EQ(sentOf("get_msg_info").size(), 1u);
  EXPECT_TRUE(sent_.back().second) << "the list is an automatic request";
  EXPECT_EQ(messages_->view().get().status, "获取中");
  reply(messageList(17));
  messages_->next();
  // Page 2 begins at id 9, so index 2 is 9, 8, then 7. open() takes the index within the shown
  // page, not an index into the whole list.
  const MessageCard card = messages_->view().get().cards[2];
  ASSERT_EQ(card.id, "7");
  ASSERT_TRUE(messages_->open(2));
  const auto asked = sentOf("get_msg_content");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(json::str(asked[0], "msg_id"), "7");
  EXPECT_FALSE(sent_.back().second) << "opening is the user's request";
  // The message view opens before the content arrives: title and time are copied from the card,
  // and the status stays up until the reply.
  SiteMessagesView v = messages_->view().get();
  EXPECT_EQ(v.viewOpenings, 1u);
  EXPECT_EQ(v.viewTitle, "通知 7");
  EXPECT_EQ(v.viewTime, "发布时间：2026-12-01 10:00:00");
  EXPECT_TRUE(v.viewStatusShown);

  // The text field is JSON written into a string, so the content is parsed a second time after the
  // envelope.
  reply(json::Json{{"type", "get_msg_content"}, {"result", "yes"}, {"msg", ""},
                   {"text", json::write(json::Json{{"content", "正文"}, {"read_count", "5"}})}});
  v = messages_->view().get();
  EXPECT_EQ(v.viewReadCount, "阅读人数：5");
  EXPECT_EQ(v.viewContent, "正文");
  EXPECT_FALSE(v.viewStatusShown);
  EXPECT_EQ(v.pageLabel, "2 / 3");
  // The mark changes locally, through the id added to readIds(), and no new list is fetched.
  // Message 7 is not a multiple of 3, hence Read and not ReadHighlight.
  EXPECT_EQ(v.cards[2].mark, MessageMark::Read);
  EXPECT_EQ(v.countLine, "（共 17 封，其中 17 封未读）") << "the count line waits for the next list";
  EXPECT_EQ(messages_->readIds(), ",7");
  EXPECT_EQ(sentOf("get_msg_info").size(), 1u);
  // A full page has indexes 0 to 7, so 8 is the first one refused.
  EXPECT_FALSE(messages_->open(8)) << "no ninth card";

  linkUp_ = false;
  EXPECT_FALSE(messages_->open(0));
  EXPECT_EQ(messages_->view().get().viewOpenings, 1u) << "nothing opens without a request";
}

TEST_F(SiteMessagesTest, FailuresShowTheirText) {
  reply(messageList(3));
  const struct {
    json::Json reply;
    const char* status;
  } lists[] = {
      {json::Json{{"type", "get_msg_info"}, {"result", "no"}, {"msg", ""}, {"text", ""}}, "获取失败，请重新尝试"},
      {json::Json{{"type", "get_msg_info"}, {"result", "no"}, {"msg", ""}, {"text", "服务器繁忙"}}, "服务器繁忙"},
  };
  for (const auto& l : lists) {
    reply(l.reply);
    const SiteMessagesView v = messages_->view().get();
    EXPECT_TRUE(v.cards.empty());
    EXPECT_TRUE(v.statusShown);
    EXPECT_EQ(v.status, l.status);
  }
  // The failed lists left no cards, so a good list is needed before open(0) has something to open.
  reply(messageList(3));
  ASSERT_TRUE(messages_->open(0));
  reply(json::Json{{"type", "get_msg_content"}, {"result", "no"}, {"msg", ""}, {"text", "站内信不存在或已被删除"}});
  SiteMessagesView v = messages_->view().get();
  EXPECT_EQ(v.viewStatus, "站内信不存在或已被删除");
  EXPECT_EQ(v.viewTitle, "通知 3") << "the fields stay as the card filled them";
  // Only a successful content reply marks a card read. Id 3 is a multiple of 3, so it keeps its
  // unread highlight.
  EXPECT_EQ(v.cards[0].mark, MessageMark::UnreadHighlight);
  reply(json::Json{{"type", "get_msg_content"}, {"result", "no"}, {"msg", ""}, {"text", ""}});
  EXPECT_EQ(messages_->view().get().viewStatus, "获取失败，请重新尝试");
}

using IdentityFlowTest = AccountFixture;

// The reply that opens a check. The clear flag is the string "true" and is left out altogether
// when not wanted.
json::Json opened(bool clear = false) {
  json::Json r{{"type", "auth_face_id"}, {"result", "yes"},       {"msg", ""},          {"auth_id", "FA2026123456789"},
               {"qrcode", "http://127.0.0.1:2334/face/abc"},      {"real_name", "张三"}, {"idcard", "1101**********002X"},
               {"timeout", "2026-12-14 12:00:00"}};
  if (clear) r["clear"] = "true";
  return r;
}

TEST_F(IdentityFlowTest, SubmitSendsTheBoxesAsTheyReadOnlyWhileIdle) {
  login_->showWindow(true, PageIdentity);
  ASSERT_TRUE(identity_->submit());
  // submit() holds the flow busy until a reply comes. The refused call records nothing, which is
  // why the later submission is found at index 1.
  EXPECT_FALSE(identity_->submit()) << "busy: nothing more is sent";
  auto asked = sentOf("auth_face_id");
  ASSERT_EQ(asked.size(), 1u);
  // Untouched boxes hold their placeholder texts, and these are sent as they stand; it is the
  // server's "no" that turns them down.
  EXPECT_EQ(json::str(asked[0], "real_name"), "在此输入真实姓名");
  EXPECT_EQ(json::str(asked[0], "idcard"), "在此输入身份证号");
  EXPECT_EQ(json::str(asked[0], "idcard_type"), "1");
  EXPECT_EQ(identity_->view().get().submitCaption, "提交中");

  reply(json::Json{{"type", "auth_face_id"}, {"result", "no"}, {"msg", "请输入真实姓名"}});
  IdentityView v = identity_->view().get();
  EXPECT_EQ(v.submitCaption, "确认提交人脸认证");
  EXPECT_TRUE(v.authId.empty());
  EXPECT_EQ(login_->view().get().page, PageIdentity);

  identity_->setName("李四");
  identity_->setNumber("440524188001010014");
  // The index counts from 0, so 3 selects the entry numbered 4 and the request carries "4". Index
  // 9 is out of range and leaves the choice unchanged.
  identity_->chooseType(3);
  identity_->chooseType(9);
  EXPECT_EQ(identity_->view().get().documentType, "4.港澳居民居住证");
  ASSERT_TRUE(identity_->submit());
  asked = sentOf("auth_face_id");
  EXPECT_EQ(json::str(asked[1], "real_name"), "李四");
  EXPECT_EQ(json::str(asked[1], "idcard_type"), "4");
  identity_->setName("");
  EXPECT_EQ(identity_->view().get().name, "在此输入真实姓名") << "an emptied box shows its placeholder";
}

TEST_F(IdentityFlowTest, OpenedCheckShowsTheCodeAndEndsByDoneOrGiveUp) {
  // The window starts hidden on another page, so the checks below show that the reply itself
  // brings up the face code page.
  login_->showWindow(false, PageLogin);
  identity_->setName("张三");
  identity_->submit();
  reply(opened());
  IdentityView v = identity_->view().get();
  EXPECT_EQ(v.authId, "FA2026123456789");
  EXPECT_EQ(v.numberLine, "编号：FA2026123456789");
  EXPECT_EQ(v.nameLine, "真实姓名：张三");
  EXPECT_EQ(v.idcardLine, "身份证号：1101**********002X");
  EXPECT_EQ(v.expiryLine, "过期时间：2026-12-14 12:00:00");
  EXPECT_EQ(v.qrShown, "http://127.0.0.1:2334/face/abc");
  EXPECT_EQ(v.refreshCaption, "刷新二维码");
  LoginView lv = login_->view().get();
  EXPECT_TRUE(lv.windowVisible);
  EXPECT_EQ(lv.page, PageFaceCode);

  // "前往认证" returns to the pending check.
  login_->showWindow(false, PageLogin);
  // goVerify() chooses the page by whether a check is pending: the face code while a number is
  // held, the form once it has been cleared.
  identity_->goVerify();
  EXPECT_EQ(login_->view().get().page, PageFaceCode);

  ASSERT_TRUE(identity_->refresh());
  EXPECT_EQ(json::str(sentOf("new_auth_face_id").at(0), "auth_id"), "FA2026123456789");
  v = identity_->view().get();
  // Only the displayed code is blanked during a refresh. The last good one is kept, so a "no" can
  // put it back and a "yes" replaces it.
  EXPECT_TRUE(v.qrShown.empty()) << "the placeholder first";
  EXPECT_EQ(v.refreshCaption, "刷新中");
  reply(json::Json{{"type", "new_auth_face_id"}, {"result", "no"}, {"msg", "认证已失效，请重新提交"}});
  v = identity_->view().get();
  EXPECT_EQ(v.qrShown, "http://127.0.0.1:2334/face/abc") << "a failed refresh shows the code it had";
  EXPECT_EQ(v.refreshCaption, "刷新二维码");
  identity_->refresh();
  reply(json::Json{{"type", "new_auth_face_id"}, {"result", "yes"}, {"msg", ""}, {"qrcode", "http://x/face/new"}});
  EXPECT_EQ(identity_->view().get().qrShown, "http://x/face/new");

  ASSERT_TRUE(identity_->confirm());
  EXPECT_EQ(identity_->view().get().doneCaption, "核验中");
  reply(json::Json{{"type", "auth_face_id_yes"}, {"result", "no"}, {"msg", "尚未完成人脸核验"}});
  EXPECT_EQ(identity_->view().get().authId, "FA2026123456789") << "a failed reply keeps the number";
  EXPECT_EQ(login_->view().get().page, PageFaceCode);

  // The failed reply released the button, so the same check can be confirmed again; success then
  // drops the number, empties the form and hides the window.
  identity_->confirm();
  reply(json::Json{{"type", "auth_face_id_yes"}, {"result", "yes"}, {"msg", "实名认证成功"}});
  v = identity_->view().get();
  EXPECT_TRUE(v.authId.empty() && v.qrcode.empty());
  EXPECT_EQ(v.name, "在此输入真实姓名");
  EXPECT_FALSE(login_->view().get().windowVisible);
  identity_->goVerify();
  EXPECT_EQ(login_->view().get().page, PageIdentity) << "nothing pending: the form";

  identity_->submit();
  reply(opened());
  ASSERT_TRUE(identity_->giveUp());
  EXPECT_EQ(identity_->view().get().giveUpCaption, "取消中");
  // No reply to the first giveUp() arrives, so without this the caption would stay at the busy
  // text. The pending number survives, and the second giveUp() can still end the check.
  identity_->restoreButtons();  // the link dropped meanwhile
  EXPECT_EQ(identity_->view().get().giveUpCaption, "我想取消认证，扣除实名认证次数");
  identity_->giveUp();
  reply(json::Json{{"type", "auth_face_id_no"}, {"result", "yes"}, {"msg", ""}});
  EXPECT_TRUE(identity_->view().get().authId.empty());
  EXPECT_EQ(login_->view().get().page, PageIdentity);
}

TEST_F(IdentityFlowTest, ClearEndsOnAnEmptyFormAndTheProfileGivesTheAttempts) {
  identity_->setName("张三");
  identity_->setNumber("11010519491231002X");
  identity_->submit();
  // The reply carries a number and a code, yet clear wins: neither is kept and the flow returns to
  // the empty form.
  reply(opened(true));
  IdentityView v = identity_->view().get();
  EXPECT_EQ(login_->view().get().page, PageIdentity);
  EXPECT_EQ(v.name, "在此输入真实姓名");
  EXPECT_EQ(v.number, "在此输入身份证号");
  EXPECT_TRUE(v.authId.empty() && v.qrcode.empty());

  identity_->submit();
  reply(json::Json{{"type", "auth_face_id"}, {"result", "no"}, {"msg", "实名认证次数已用完"}, {"clear", "true"}});
  EXPECT_EQ(identity_->view().get().submitCaption, "确认提交人脸认证");

  // No identity reply is involved; the attempts line follows the profile in the shared account_
  // cell.
  account_.update([](AccountView& a) { a.profile.authNum = "2"; });
  EXPECT_EQ(identity_->view().get().attemptsLine, "剩余 2 次机会");
}

}  // namespace
}  // namespace kx::client
