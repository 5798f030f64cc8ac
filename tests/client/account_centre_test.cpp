// The account centre: the profile and plan lines, the account button's fitting, the personal
// information window's navigation, and the devices page with its actions and refusals.
#include "client/account/personal_centre.h"
#include "core/proto/envelope.h"
#include "rooms_fixture.h"

#include <gtest/gtest.h>

#include <ctime>

namespace kx::client {
namespace {

using testing::joinRecords;

// Writes a time in the text form the profile carries, in local time. Tests build their dates from
// the current time with it, so none of them goes stale. The text is 19 characters, well within the
// buffer.
std::string localText(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

Profile sampleProfile(std::time_t now) {
  Profile p;
  p.groupName = "标准版";
  p.groupTime = localText(now + 40 * 3600);
  p.groupNatNum = "10";
  p.groupPortSave = "30";
  p.groupConNum = "20";
  p.snNum = "5";
  p.groupMbps = "8";
  p.groupDayFlow = "10";
  p.groupP2p = "true";
  p.groupMulitLink = "false";
  p.groupConsole = "true";
  p.regTime = localText(now - 100 * 86400 - 11 * 3600);
  p.dayFlow = "1.25";
  p.dayFlowMax = "10";
  p.dayFlowPercentage = "13";
  p.foreverFlow = "5.00 GB";
  p.uid = "10086";
  p.email = "user@example.com";
  p.authNum = "3";
  p.regIp = "127.0.0.1";
  p.regLocation = "本机";
  return p;
}

TEST(ProfileLines, EveryLineOfThePanels) {
  const std::time_t now = std::time(nullptr);
  // The same now goes into the sample and the call, so the day counts can't shift while the test
  // runs.
  const ProfileLines l = profileLines(sampleProfile(now), now, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(l.planCaption, "标准版");
  EXPECT_FALSE(l.trialPlan);
  EXPECT_EQ(l.planLine, "标准版，剩余 2 天");
  EXPECT_EQ(l.expiryLine, "到期时间 " + localText(now + 40 * 3600));
  EXPECT_EQ(l.roomLimitLine, "最多 10 个，超过 30 天未使用自动删除");
  // 20 comes from groupConNum and 5 from snNum.
  EXPECT_EQ(l.visitorsLine, "上限 20 人 / 5 个");
  EXPECT_EQ(l.bandwidthLine, "8 Mbps");
  EXPECT_EQ(l.dayAllowanceLine, "10 GB，每日 00:00 刷新");
  EXPECT_EQ(l.p2pLine, "支持");
  // The multi-link flag comes first and the console flag second, so "false" and "true" read as 不支持
  // / 支持.
  EXPECT_EQ(l.featuresLine, "不支持 / 支持");
  EXPECT_EQ(l.greeting, "亲爱的用户，你已累计入网 100 天");  // 100.46 days
  EXPECT_EQ(l.dayFlowHeading, "每日流量（标准版）");
  EXPECT_EQ(l.dayFlowCard, "1.25 / 10 GB");
  EXPECT_EQ(l.dayFlowBar, 20);  // 13 × 1.56 = 20.28
  EXPECT_EQ(l.foreverFlow, "5.00 GB");
  EXPECT_EQ(l.uid, "10086");
  EXPECT_EQ(l.email, "user@example.com");
  EXPECT_EQ(l.os, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(l.regIp, "127.0.0.1");
  EXPECT_EQ(l.regLocation, "本机");
}

TEST(ProfileLines, PlanDaysVerificationAndTheBar) {
  const std::time_t now = std::time(nullptr);
  struct Case {
    const char* what;
    std::function<void(Profile&)> change;
    std::function<void(const ProfileLines&)> check;
  };
  // Days are rounded to the nearest: 30 hours is 1.25 and shows 1, while 40 hours is 1.67 and
  // shows 2. An expired plan counts below zero. The bar is percent × 1.56 on a track of 156, so 50
  // gives 78, and 250 would give 390 but stops at 156. An identity number counts as verified at 18
  // characters, which is why 17 and 19 are both tried.
  const Case cases[] = {
      {"no expiry", [](Profile& p) { p.groupName = "体验版"; p.groupTime = "0000-00-00 00:00:00"; },
       [](const ProfileLines& l) {
         EXPECT_EQ(l.planLine, "体验版，永久免费");
         EXPECT_TRUE(l.trialPlan);
       }},
      {"30 hours left", [now](Profile& p) { p.groupTime = localText(now + 30 * 3600); },
       [](const ProfileLines& l) { EXPECT_EQ(l.planLine, "标准版，剩余 1 天"); }},
      {"40 hours left", [now](Profile& p) { p.groupTime = localText(now + 40 * 3600); },
       [](const ProfileLines& l) { EXPECT_EQ(l.planLine, "标准版，剩余 2 天"); }},
      {"expired two days ago", [now](Profile& p) { p.groupTime = localText(now - 2 * 86400); },
       [](const ProfileLines& l) { EXPECT_EQ(l.planLine, "标准版，剩余 -2 天"); }},
      {"verified", [](Profile& p) { p.idcard = "11010519491231002X"; p.realName = "张三"; },
       [](const ProfileLines& l) {
         // Once verified, the name and number replace the prompt, and both the button and the line
         // of remaining attempts go away.
         EXPECT_EQ(l.verification, "张三，11010519491231002X");
         EXPECT_FALSE(l.verifyButtonShown);
         EXPECT_EQ(l.attemptsLine, "");
       }},
      {"17 characters", [](Profile& p) { p.idcard = "11010519491231002"; p.realName = "张三"; },
       [](const ProfileLines& l) {
         // A filled name isn't enough when the number is one character short. The 3 attempts come
         // from authNum in the sample.
         EXPECT_EQ(l.verification, "未实名，剩余 3 次机会");
         EXPECT_TRUE(l.verifyButtonShown);
         EXPECT_EQ(l.attemptsLine, "剩余 3 次机会");
       }},
      {"19 characters", [](Profile& p) { p.idcard = "11010519491231002XX"; },
       [](const ProfileLines& l) { EXPECT_TRUE(l.verifyButtonShown); }},
      {"full bar", [](Profile& p) { p.dayFlowPercentage = "100"; },
       [](const ProfileLines& l) { EXPECT_EQ(l.dayFlowBar, 156); }},
      {"half bar", [](Profile& p) { p.dayFlowPercentage = "50"; },
       [](const ProfileLines& l) { EXPECT_EQ(l.dayFlowBar, 78); }},
      {"over the allowance stays on the track", [](Profile& p) { p.dayFlowPercentage = "250"; },
       [](const ProfileLines& l) { EXPECT_EQ(l.dayFlowBar, 156); }},
      {"not a number", [](Profile& p) { p.dayFlowPercentage = "n/a"; },
       [](const ProfileLines& l) { EXPECT_EQ(l.dayFlowBar, 0); }},
      {"no registration time", [](Profile& p) { p.regTime = ""; },
       [](const ProfileLines& l) { EXPECT_EQ(l.greeting, "亲爱的用户，你已累计入网 0 天"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh sample, so no change leaks into the next one.
    Profile p = sampleProfile(now);
    c.change(p);
    c.check(profileLines(p, now, ""));
  }
}

// The caption gets two spaces for each byte it is short of 34: "demo" has 4 bytes, so (34 − 4) × 2
// = 60, 33 bytes give 2, and 34 or more give none. The Chinese name must be measured in the local
// code page, where it has 4 bytes. Its 6 bytes of UTF-8 would give 56. The logged-out caption
// isn't padded and has its own width and place.
TEST(AccountButton, FittedToItsCaption) {
  struct Case {
    std::string text;
    bool loggedOut;
    std::size_t spaces;
    int width, left;
  } cases[] = {
      {"注册 / 登录", true, 0, 112, 1040},
      {"demo", false, 2 * 30, 352, 720},
      {"张三", false, 2 * 30, 352, 720},  // two characters, four bytes of the local code page
      {std::string(33, 'a'), false, 2, 352, 720},
      {std::string(34, 'a'), false, 0, 352, 720},
      {std::string(40, 'a'), false, 0, 352, 720},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const AccountButtonFit fit = fitAccountButton(c.text, c.loggedOut);
    EXPECT_EQ(fit.caption, std::string(c.spaces, ' ') + c.text);
    EXPECT_EQ(fit.width, c.width);
    EXPECT_EQ(fit.left, c.left);
  }
}

// Each hook writes its name into calls, so a test can compare both what was called and in which
// order. Nothing outside the object under test is reached.
class PersonalCentreTest : public ::testing::Test {
protected:
  PersonalCentreTest() {
    PersonalCentre::Hooks h;
    h.requestProfile = [this] { calls.push_back("profile"); };
    h.requestDevices = [this] { calls.push_back("devices"); };
    h.openTrafficLog = [this] { calls.push_back("traffic"); };
    h.changeEmail = [this](const std::string& email) { calls.push_back("email " + email); };
    h.verifyIdentity = [this] { calls.push_back("verify"); };
    h.stopTunnel = [this] { calls.push_back("stop tunnel"); };
    h.logout = [this] { calls.push_back("logout"); };
    h.clearStoredAccount = [this] { calls.push_back("clear"); };
    // Reads the member at every call, so a test moves time forward by changing nowMs, without
    // sleeping.
    h.nowMs = [this] { return nowMs; };
    centre.setHooks(std::move(h));
  }
  std::vector<std::string> calls;
  std::int64_t nowMs = 1000;
  PersonalCentre centre{{}};
  // Left 100, top 50, width 1215 and height 750. The expected positions below are worked out from
  // these.
  const ScreenRect main{100, 50, 1215, 750};
};

TEST_F(PersonalCentreTest, PanelsDropDownAndPagesCentre) {
  centre.openPanel(PersonalPage::Plan, main);
  PersonalView v = centre.view().get();
  EXPECT_TRUE(v.visible);
  EXPECT_EQ(v.page, PersonalPage::Plan);
  EXPECT_EQ(v.width, 450);
  // A panel ends 32 short of the main window's right edge: 100 + 1215 − 450 − 32 = 833. Its top is
  // 64 below the window's, at 114.
  EXPECT_EQ(v.x, 100 + 1215 - 450 - 32);
  EXPECT_EQ(v.y, 50 + 64);
  // Opening a panel asks for the profile once, even when the plan page is the one shown.
  EXPECT_EQ(calls, std::vector<std::string>{"profile"});

  centre.press(PersonalButton::Devices, main);
  v = centre.view().get();
  EXPECT_EQ(v.page, PersonalPage::Devices);
  EXPECT_EQ(v.width, 1000);
  // A page is centred over the main window with whole-number division: 215 / 2 is 107, so x is
  // 207. With a height of 650, y is 100.
  EXPECT_EQ(v.x, 100 + (1215 - 1000) / 2);
  EXPECT_EQ(v.y, 50 + (750 - 650) / 2);
  EXPECT_EQ(calls.back(), "devices");

  // "我的套餐" turns the panel's page without moving it.
  centre.openPanel(PersonalPage::Profile, main);
  centre.press(PersonalButton::Plan, main);
  v = centre.view().get();
  EXPECT_EQ(v.page, PersonalPage::Plan);
  EXPECT_EQ(v.width, 450);
  EXPECT_EQ(v.x, 100 + 1215 - 450 - 32);
}

// Logging out has a fixed order: the tunnel is stopped first, then the session ends, and the
// stored account is cleared last. Comparing whole lists also shows that no button triggers
// another's hook.
TEST_F(PersonalCentreTest, ButtonsThatLeaveTheWindowHideItFirst) {
  const std::pair<PersonalButton, std::vector<std::string>> cases[] = {
      {PersonalButton::TrafficLog, {"traffic"}},
      {PersonalButton::ChangeEmail, {"email user@example.com"}},
      {PersonalButton::Verify, {"verify"}},
      {PersonalButton::Logout, {"stop tunnel", "logout", "clear"}},
  };
  for (const auto& [button, expected] : cases) {
    centre.openPanel(PersonalPage::Profile, main);
    // Opening the panel has just recorded a profile request, which would otherwise stand first in
    // the list.
    calls.clear();
    // The address is passed for every button, but only the change of e-mail hands it on to its
    // hook.
    centre.press(button, main, "user@example.com");
    EXPECT_FALSE(centre.view().get().visible);
    EXPECT_EQ(calls, expected);
  }
}

TEST_F(PersonalCentreTest, OnlyAPanelHidesOnDeactivationAfterItsGrace) {
  centre.openPanel(PersonalPage::Profile, main);
  // Exactly 50 ms after opening is still within the grace, and one more millisecond ends it. The
  // panel opened at 1000, so it stays at 1050 and hides at 1051.
  nowMs += 50;
  centre.deactivated();
  EXPECT_TRUE(centre.view().get().visible);  // the click that opened it
  nowMs += 1;
  centre.deactivated();
  EXPECT_FALSE(centre.view().get().visible);

  // A centred page has no such limit: it stays open even a full second later.
  centre.showPage(PersonalPage::Devices, main);
  nowMs += 1000;
  centre.deactivated();
  EXPECT_TRUE(centre.view().get().visible);
}

// Replaces the page's surroundings with members the tests can set: whether the page shows, how
// questions are answered and where copied text goes.
class DevicesPageTest : public testing::RoomsFixture {
protected:
  void SetUp() override {
    RoomsFixture::SetUp();
    rooms = makeRooms();
    rooms->devices().setPageShown([this] { return pageShown; });
    // The answer comes before the call returns, so a test can check the resulting request on the
    // next line. The question is recorded even when it is declined.
    rooms->devices().setConfirm([this](const std::string& text, std::function<void(bool)> answer) {
      questions.push_back(text);
      answer(answerOk);
    });
    rooms->devices().setClipboard([this](const std::string& text) { clipboard = text; });
  }
  // A result other than "yes" carries an empty text whatever devices are passed, so a refused list
  // can't bring any rows with it.
  void list(const std::vector<json::Json>& devices, const std::string& result = "yes") {
    json::Json reply;
    reply["type"] = "get_sn_info";
    reply["result"] = result;
    reply["text"] = result == "yes" ? joinRecords(devices) : std::string();
    deliver([&](const Reply& r) { rooms->devices().onReply(r); }, reply, true);
  }
  json::Json device(const std::string& sn, const std::string& name) {
    json::Json j;
    j["sn"] = sn;
    j["sn_name"] = name;
    j["create_time"] = "2024-01-01 00:00:00";
    j["last_login"] = "-";
    j["status_time"] = "0000-00-00 00:00:00";
    return j;
  }
  std::unique_ptr<HostedRooms> rooms;
  bool pageShown = true;
  bool answerOk = true;
  std::vector<std::string> questions;
  std::string clipboard;
};

TEST_F(DevicesPageTest, ListStatesHeadingAndRoomCounts) {
  // The room list goes in before the devices because each row counts the rooms held under its
  // code: two for OTHER and none for THIRD.
  rooms->stores().setRoomListText(joinRecords({testing::roomJson("1", "OTHER"), testing::roomJson("2", "OTHER")}));
  rooms->devices().request(false);
  DevicesPageView v = rooms->devices().page().get();
  EXPECT_EQ(v.status, "获取中");
  EXPECT_TRUE(v.statusShown);
  ASSERT_EQ(sentOf("get_sn_info").size(), 1u);
  EXPECT_TRUE(sentOf("get_sn_info")[0].autoFlag);

  list({device(ownCode_, "本机电脑"), device("OTHER", "书房"), device("THIRD", "客厅")});
  v = rooms->devices().page().get();
  EXPECT_EQ(v.heading, "我的设备管理，共享账号资源 (3个)");
  EXPECT_FALSE(v.statusShown);
  ASSERT_EQ(v.rows.size(), 3u);
  // The row whose code equals this device's own gets the suffix （本机）. The stored name itself
  // doesn't contain it.
  EXPECT_EQ(v.rows[0].name, "本机电脑（本机）");
  EXPECT_EQ(v.rows[1].rooms, "房间 2 个");
  EXPECT_EQ(v.rows[2].rooms, "房间 0 个");
  EXPECT_EQ(v.rows[2].status, "-");

  // An empty list that succeeded isn't a failure: it has its own text, asking for a device code to
  // be created.
  list({});
  v = rooms->devices().page().get();
  EXPECT_EQ(v.heading, "我的设备管理，共享账号资源 (0个)");
  EXPECT_EQ(v.status, "请先创建设备码");
  EXPECT_TRUE(v.statusShown);

  // A failed list empties the page and leaves the store and the main window's labels alone.
  list({device("OTHER", "书房")});
  // Taken after a good list, so that the comparison below shows the failed one changed nothing on
  // the main window.
  const auto labelsBefore = rooms->page().view().get();
  list({}, "no");
  v = rooms->devices().page().get();
  EXPECT_TRUE(v.rows.empty());
  EXPECT_EQ(v.status, "获取失败，请重新获取");
  EXPECT_EQ(rooms->stores().deviceName("OTHER"), "书房");
  EXPECT_EQ(rooms->page().view().get(), labelsBefore);

  // While the page does not show, the list only feeds the store.
  pageShown = false;
  list({device("NEW", "新设备")});
  // The rows are still empty from the failed list before. A new row here would mean the hidden
  // page had been filled.
  EXPECT_TRUE(rooms->devices().page().get().rows.empty());
  EXPECT_EQ(rooms->stores().deviceName("NEW"), "新设备");
}

TEST_F(DevicesPageTest, ActionsNeedARowAndRefuseThisDevice) {
  // The list gives the page two rows but selects none, so the first block tests the missing
  // selection and not an empty page.
  list({device(ownCode_, "本机电脑"), device("OTHER", "书房")});
  clearSent();

  // No row selected: nothing happens.
  rooms->devices().removeDevice();
  rooms->devices().kickDevice();
  rooms->devices().copyCode();
  rooms->devices().editDevice(0, 0);
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(questions.empty());
  EXPECT_FALSE(form_.view().get().visible);

  // Row 0 is this device. It is refused with a message box before any question is asked, so
  // questions stays empty as well.
  rooms->devices().select(0);
  rooms->devices().removeDevice();
  rooms->devices().kickDevice();
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(questions.empty());
  const auto boxes = ui_.boxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].text, "不能删除本机设备");
  EXPECT_EQ(boxes[1].text, "不能强制下线本机设备");

  rooms->devices().select(1);
  // Declining must send nothing. The question still counts, which is why three are expected below:
  // the declined removal, the accepted one and the kick.
  answerOk = false;
  rooms->devices().removeDevice();
  EXPECT_TRUE(sent().empty());
  answerOk = true;
  rooms->devices().removeDevice();
  rooms->devices().kickDevice();
  ASSERT_EQ(questions.size(), 3u);
  EXPECT_EQ(questions[1], "确认删除该设备吗，房间将会全部转移到当前本机设备码名下");
  EXPECT_EQ(questions[2], "确认强制下线该设备吗，名下房间会停止并且退出登录");
  const auto removal = sentOf("remove_sn");
  ASSERT_EQ(removal.size(), 1u);
  EXPECT_FALSE(removal[0].autoFlag);
  EXPECT_EQ(json::str(removal[0].body, "sn"), "OTHER");
  // The rooms of a removed device need a new owner, and the request names this device's own code
  // for that.
  EXPECT_EQ(json::str(removal[0].body, "new_sn"), ownCode_);
  const auto kick = sentOf("kick_sn");
  ASSERT_EQ(kick.size(), 1u);
  EXPECT_EQ(json::str(kick[0].body, "sn"), "OTHER");

  rooms->devices().copyCode();
  // The code is copied, not the name shown in the row.
  EXPECT_EQ(clipboard, "OTHER");
  ASSERT_FALSE(ui_.notices().empty());
  EXPECT_EQ(ui_.notices().back().text, "复制设备码成功");

  rooms->devices().select(7);  // past the rows
  // An index past the two rows doesn't keep the former selection but drops it.
  EXPECT_EQ(rooms->devices().page().get().selected, -1);
}

TEST_F(DevicesPageTest, FormsCreateAndRenameAndRepliesRefreshThePage) {
  list({device(ownCode_, "本机电脑"), device("OTHER", "书房")});
  rooms->devices().createDevice(225, 215);
  FormView f = form_.view().get();
  EXPECT_EQ(f.title, "创建设备码");
  EXPECT_EQ(f.firstPrompt, "请填写设备名称，注意不要和已有设备名称重复");
  EXPECT_EQ(f.first, "");
  // Creating a device asks for a name only, so the form shows one field and has no code to carry.
  EXPECT_FALSE(f.twoFields);
  EXPECT_EQ(f.x, 225);
  form_.close();

  rooms->devices().select(1);
  rooms->devices().editDevice(0, 0);
  f = form_.view().get();
  EXPECT_EQ(f.title, "编辑设备码");
  EXPECT_EQ(f.first, "书房");
  // The carrier holds the device's code, which still identifies the device after the name in the
  // form has been changed.
  EXPECT_EQ(f.carrier, "OTHER");

  // A done save_sn, kick_sn or remove_sn lists the devices again over an emptied page.
  for (const char* type : {"save_sn", "kick_sn", "remove_sn"}) {
    SCOPED_TRACE(type);
    // Every turn needs rows to be emptied, and the turn before has just emptied them. It also puts
    // OTHER back into the store.
    list({device(ownCode_, "本机电脑"), device("OTHER", "书房")});
    clearSent();
    json::Json reply;
    reply["type"] = type;
    reply["result"] = "yes";
    reply["msg"] = "";
    reply["sn"] = "OTHER";
    // The sealed reply goes through the dispatcher and not straight into the page, so the test
    // also covers opening it and routing it by type.
    dispatcher().process(proto::sealReply(json::write(reply), ctx_->linkKey()));
    EXPECT_EQ(sentOf("get_sn_info").size(), 1u);
    // The new list request is sent but not answered here, so the page stays in its loading state
    // with no rows.
    EXPECT_EQ(rooms->devices().page().get().status, "获取中");
    EXPECT_TRUE(rooms->devices().page().get().rows.empty());
  }
  // remove_sn took the code out of the store; renaming keeps the old name's way back to the code.
  EXPECT_EQ(rooms->stores().deviceName("OTHER"), "");
  list({device(ownCode_, "本机电脑"), device("OTHER", "客厅")});
  EXPECT_EQ(rooms->stores().deviceName("OTHER"), "客厅");
  // OTHER was removed and came back under a new name, yet looking up the old name must still lead
  // to its code.
  EXPECT_EQ(rooms->stores().deviceCode("书房"), "OTHER");
}

}  // namespace
}  // namespace kx::client
