// The join controls, the apply_p2p_connect reply, close_p2p and the link supervisor's rules
// (60-second limit, countdown, the UDP echo rule), with an injected tick clock.
#include "p2p_rig.h"

namespace kx::client::testing {
namespace {

// Compares the text only; title and kill are ignored.
bool hasBox(P2pRig& rig, const std::string& text) {
  for (const auto& b : rig.ui.boxes())
    if (b.text == text) return true;
  return false;
}

TEST(P2pJoin, ASecondClickWhileSearchingSendsNothingAndAFailedSendKeepsTheCaption) {
  P2pRig rig("127.0.0.215", false);
  // A failed send must put the caption back to idle, or the next click would be taken for one made
  // during a search.
  rig.setSendOk(false);
  EXPECT_FALSE(rig.flow->join("12345"));
  EXPECT_EQ(rig.flow->view().get().joinCaption, kJoinIdle);

  rig.setSendOk(true);
  rig.flow->setMode(2);
  rig.flow->setMode(3);  // not a mode: ignored
  EXPECT_TRUE(rig.flow->join("12345"));
  EXPECT_EQ(rig.flow->view().get().joinCaption, kJoinSearching);
  EXPECT_FALSE(rig.flow->join("12345"));
  // Three clicks leave one request: neither the failed send nor the click during the search is
  // listed. Its p2p_mode of "2" also shows that setMode(3) did not replace the earlier choice.
  const auto sent = rig.requestsOfType("apply_p2p_connect");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::write(sent[0]),
            R"({"type":"apply_p2p_connect","roomid":"12345","roomid_password":"","p2p_server":"127.0.0.215","p2p_mode":"2"})");
  // A join comes from a click, so it is not flagged automatic, unlike the supervisor's
  // online_p2p_info reports.
  EXPECT_FALSE(rig.requests()[0].autoFlag);
}

TEST(P2pJoin, PasswordPromptRetriesWithWhatWasTypedAndEmptiesItAfterEachReply) {
  P2pRig rig("127.0.0.216", false);
  ASSERT_TRUE(rig.flow->join("888"));
  // In a refusal, password "1" asks for the prompt; in an accepting reply the same field carries
  // the key number instead.
  rig.serverSays(json::Json{{"type", "apply_p2p_connect"}, {"result", "no"}, {"password", "1"}, {"msg", "房间密码错误"}});
  const auto form = rig.form.view().get();
  EXPECT_TRUE(form.visible);
  EXPECT_EQ(form.title, "请输入正确的房间密码");
  EXPECT_EQ(form.firstPrompt, "房间号：888");
  EXPECT_EQ(rig.flow->view().get().joinCaption, kJoinIdle);

  // Only the password is typed here; the room number 888 has to be remembered from the join that
  // was refused.
  rig.form.submit("secret", "");
  auto sent = rig.requestsOfType("apply_p2p_connect");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(json::str(sent[1], "roomid"), "888");
  EXPECT_EQ(json::str(sent[1], "roomid_password"), "secret");
  rig.serverSays(json::Json{{"type", "apply_p2p_connect"}, {"result", "no"}, {"msg", "房间不存在"}});
  // Emptied even though the reply was a refusal, so the next join does not carry along a password
  // typed for an earlier attempt.
  EXPECT_EQ(rig.flow->state().pendingPassword.get(), "");
  ASSERT_TRUE(rig.flow->join("888"));
  EXPECT_EQ(json::str(rig.requestsOfType("apply_p2p_connect").back(), "roomid_password"), "");
}

TEST(P2pJoin, AMissingEdgeAddressLeavesWithItsBoxAndAllowsJoiningAgain) {
  P2pRig rig("127.0.0.217", false);
  ASSERT_TRUE(rig.flow->join("12345"));
  rig.serverSays(json::Json{{"type", "apply_p2p_connect"}, {"result", "yes"}, {"p2p_mode", "1"}, {"server_id", "99"},
                            {"protocol", "TCP"},          {"p2p_token", rig.token}, {"password", rig.keyNumber}});
  EXPECT_TRUE(hasBox(rig, "边缘服务器信息异常，请尝试重新加入房间"));
  // The leave finishes in its own time, so the test waits for the counter before it reads the
  // captions and the page.
  ASSERT_TRUE(eventually([&] { return rig.flow->leavesDone() == 1; }));
  const auto v = rig.flow->view().get();
  EXPECT_EQ(v.joinCaption, kJoinIdle);
  EXPECT_EQ(v.leaveCaption, kLeaveIdle);
  EXPECT_EQ(v.page, JoinView::Page::Input);
  EXPECT_TRUE(rig.ui.notices().empty()) << "no notice when the input page was shown";
  EXPECT_TRUE(rig.flow->join("12345"));
}

TEST(P2pJoin, CloseP2pLeavesOnlyForThisVisitsToken) {
  P2pRig rig("127.0.0.218", false);
  rig.joinAndReply(1);
  // A well-formed token of another visit: a late close_p2p for an old room must not end the
  // present one.
  rig.serverSays(json::Json{{"type", "close_p2p"}, {"p2p_token", std::string(32, 'e')}});
  // That nothing happens cannot be waited for, so a fixed pause gives a wrong leave time to show
  // before the checks.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rig.flow->view().get().page, JoinView::Page::Room);
  EXPECT_EQ(rig.flow->leavesDone(), 0u);

  rig.serverSays(json::Json{{"type", "close_p2p"}, {"p2p_token", rig.token}});
  ASSERT_TRUE(eventually([&] { return rig.flow->leavesDone() == 1; }));
  const auto v = rig.flow->view().get();
  EXPECT_EQ(v.page, JoinView::Page::Input);
  EXPECT_EQ(v.leaveCaption, kLeaveIdle);
  EXPECT_EQ(rig.flow->forcedLeaves(), 1u);
  EXPECT_EQ(rig.flow->state().token.get(), "");
  // Leaving from the room page does give a notice, unlike the leave above, which never got past
  // the input page.
  EXPECT_EQ(rig.ui.notices().back(), (Notice{"退出房间成功", NoticeColour::Red, 3}));
}

TEST(P2pSupervisor, CountsDownOnceASecondAndGivesUpAfterSixtySeconds) {
  P2pRig rig("127.0.0.219", false);
  rig.joinAndReply(1);  // the edge is there but never answers: no channel comes up
  // A pass moves the injected clock by 10 ms. 99 passes make 0.99 s and leave the plain caption;
  // the 100th completes the first second and shows 59.
  rig.passes(99);
  EXPECT_EQ(rig.flow->view().get().signalStatus, "连接中");
  rig.passes(1);
  EXPECT_EQ(rig.flow->view().get().signalStatus, "连接中，59");
  EXPECT_EQ(rig.flow->view().get().transferStatus, "连接中，59");
  rig.passes(100);
  EXPECT_EQ(rig.flow->view().get().signalStatus, "连接中，58");
  rig.passes(5790);  // 59.9 s: still punching
  EXPECT_EQ(rig.flow->view().get().page, JoinView::Page::Room);
  EXPECT_FALSE(hasBox(rig, std::string(kJoinFailed)));
  // 99 + 1 + 100 + 5790 passes make 59.9 s; 200 ms more bring the clock to 60.1 s, just over the
  // limit, and the next single pass gives up.
  rig.tick += 200;
  // supervisorPass returns false once the visit is over, which tells its caller to stop calling.
  EXPECT_FALSE(rig.flow->supervisorPass());
  EXPECT_TRUE(hasBox(rig, std::string(kJoinFailed)));
  EXPECT_EQ(rig.flow->view().get().page, JoinView::Page::Input);
  EXPECT_EQ(rig.flow->state().punchMode.get(), "");
  EXPECT_TRUE(rig.requestsOfType("online_p2p_info").empty()) << "never connected: nothing to report";
}

TEST(P2pSupervisor, ModeTwoEndsALinkWhoseEchoStopsForTwentySecondsButNotOneThatNeverEchoed) {
  P2pRig rig("127.0.0.220", true);
  rig.joinAndReply(2);
  // The direct hello needs a finished rendezvous, so a fatal failure in the helper must end this
  // test as well.
  ASSERT_NO_FATAL_FAILURE(rig.edgeRendezvous());
  auto [signalConn, transferConn] = rig.directHello("UDP");
  ASSERT_NE(signalConn, 0u);
  // The packets travel in real time while the rules run on the injected clock, so each try also
  // runs one pass.
  ASSERT_TRUE(eventually([&] {
    rig.passes(1);
    return rig.flow->view().get().transferStatus == "UDP" && rig.flow->view().get().signalStatus == "成功";
  }));
  // 30 s without any echo: the link stays.
  rig.passes(3000);
  EXPECT_EQ(rig.flow->view().get().page, JoinView::Page::Room);
  // One echo, then silence.
  ASSERT_TRUE(rig.signalHost.send(signalConn, rig.heartbeat));
  // Silence is measured from a recorded echo, so the clock may only move on once the echo has
  // arrived.
  ASSERT_TRUE(eventually([&] { return rig.flow->state().heartbeatEchoed.number() != 0; }));
  // 1900 passes are 19 s of silence, still within the limit; 300 more make 22 s and end the visit.
  rig.passes(1900);
  EXPECT_EQ(rig.flow->view().get().page, JoinView::Page::Room);
  rig.passes(300);
  EXPECT_EQ(rig.flow->view().get().page, JoinView::Page::Input);
  EXPECT_FALSE(rig.flow->supervisorPass());
  const auto reports = rig.requestsOfType("online_p2p_info");
  // Only the first and last reports are checked, since others may fall between them as the clock
  // runs.
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(json::str(reports.front(), "first"), "1");
  EXPECT_EQ(json::str(reports.back(), "close"), "1");
}

}  // namespace
}  // namespace kx::client::testing
