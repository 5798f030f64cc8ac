// The main window as the user drives it: the sidebar, the status button's diagnosis guard and
// the busy join button freed by a lost link.
#include "ui/app/bindings.h"
#include "ui/app/main_window.h"
#include "ui/app/settings_page.h"
#include "ui/common/flat_button.h"

#include <QApplication>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <gtest/gtest.h>

#include <future>

using kx::ui::MainWindow;

// The steps run on one window and build on each other: each click starts from the page the
// previous one left, and the last two calls go through switchPage with no click at all.
TEST(MainWindowShell, SidebarShowsThePageOfTheClickedButton) {
  MainWindow w;
  // Sub-page 2 is chosen up front so that the expectation of sub-page 1 at the end can only pass
  // if opening the settings resets it.
  w.settingsPage()->selectSubPage(2);
  struct Case {
    int code;
    bool home;
  } cases[] = {{MainWindow::JoinRoom, false}, {MainWindow::Messages, false}, {MainWindow::Settings, false},
               {MainWindow::MyRooms, true}};
  QSignalSpy messagesOpened(&w, &MainWindow::messagesPageOpened);
  for (const auto& c : cases) {
    QTest::mouseClick(w.sidebarButton(c.code), Qt::LeftButton);
    // Page codes start at 1 and stack indexes at 0, so code 1 has to show index 0.
    EXPECT_EQ(w.pages()->currentIndex(), c.code - 1);
    EXPECT_EQ(w.onHomePage(), c.home);
    // Checks all four buttons after every click, because the old button must also lose its mark.
    for (int other = 1; other <= 4; ++other)
      EXPECT_EQ(w.sidebarButton(other)->isChecked(), other == c.code) << "page " << c.code << " button " << other;
  }
  EXPECT_EQ(messagesOpened.count(), 1) << "the message list is requested when its page opens";
  w.switchPage(MainWindow::Settings);
  EXPECT_EQ(w.settingsPage()->subPage(), 1) << "settings always open on 本机设置";
  // Code 9 lies outside the four pages, so the window must stay on the settings page opened just
  // above.
  w.switchPage(9);
  EXPECT_EQ(w.page(), MainWindow::Settings) << "an unknown code changes nothing";
}

TEST(MainWindowShell, SecondStatusClickWhileDiagnosingAsksToWait) {
  MainWindow w;
  std::promise<void> release;
  // The shared future can be copied along with the lambda, which std::function requires; a plain
  // future could not. It holds the diagnosis open until the test releases it. This works only
  // while the diagnosis runs off the UI thread, since otherwise the first click would block. An
  // early return from an ASSERT destroys the promise before the window, which also ends the wait.
  auto released = release.get_future().share();
  w.setDiagnosis([released](const std::string& status) {
    released.wait();
    return "终端服务器：DNS 解析正常，延迟 12 ms\r\n" + status;
  });
  QSignalSpy boxes(&w, &MainWindow::messageRequested);
  QTest::mouseClick(w.statusButton(), Qt::LeftButton);
  QTest::mouseClick(w.statusButton(), Qt::LeftButton);
  // One box after two clicks means that the first click started the work silently and only the
  // second was answered.
  ASSERT_EQ(boxes.count(), 1);
  EXPECT_EQ(boxes[0][0].toString(), QStringLiteral("正在诊断中，请等待弹窗"));
  EXPECT_EQ(w.diagnosisText(), "诊断中");

  release.set_value();
  // Spinning the event loop is what lets the report in; without it the second box would not be
  // there to index. In each recorded signal, argument 0 is the text and argument 1 the title.
  ASSERT_TRUE(boxes.wait(10000)) << "the report arrives on the UI thread";
  EXPECT_EQ(boxes[1][1].toString(), QStringLiteral("网络诊断结果"));
  EXPECT_TRUE(boxes[1][0].toString().startsWith(QStringLiteral("终端服务器")));
  EXPECT_EQ(w.diagnosisText(), "") << "a finished diagnosis lets the next click start again";
}

TEST(MainWindowShell, LostLinkRestoresTheBusyJoinButton) {
  MainWindow w;
  kx::client::StateCell<kx::client::LinkView> link(kx::client::LinkView{"服务器正常，延迟 8 ms", true});
  kx::ui::bindLink(w, link);
  // Drains the first delivery of the link state before the button is made busy, so the caption can
  // later change only because of the lost link.
  QApplication::processEvents();
  w.joinButton()->setBusyCaption(QStringLiteral("申请中"));
  ASSERT_EQ(w.joinButton()->caption(), QStringLiteral("申请中"));

  link.update([](kx::client::LinkView& v) {
    v.connected = false;
    v.statusText = "请点击按钮开始网络诊断";
  });
  QApplication::processEvents();
  EXPECT_EQ(w.joinButton()->caption(), QStringLiteral("申请加入房间"));
  EXPECT_EQ(w.statusButton()->text(), QStringLiteral("请点击按钮开始网络诊断"));
}

TEST(MainWindowShell, LoginStateLiftsTheCover) {
  MainWindow w;
  kx::client::StateCell<kx::client::LoginView> login;
  kx::ui::bindLogin(w, login);
  QApplication::processEvents();
  EXPECT_TRUE(w.coverShown());
  EXPECT_EQ(w.accountButton()->text(), QStringLiteral("注册 / 登录"));
  login.update([](kx::client::LoginView& v) {
    v.accountLabel = "demo";
    v.coverShown = false;
  });
  QApplication::processEvents();
  EXPECT_FALSE(w.coverShown());
  EXPECT_EQ(w.accountButton()->text(), QStringLiteral("demo"));
}

TEST(MainWindowShell, MovingCarriesTheDockedWindows) {
  MainWindow w;
  kx::ui::FramelessWindow login(QSize(430, 750));
  QWidget bar;
  bar.resize(1215, 66);
  kx::ui::FramelessWindow detail(QSize(430, 750));
  // The flag is flipped before each move and read by reference, so (100, 80) is checked with the
  // detail window outside and (300, 10) with it inside.
  bool inside = true;
  w.dockRightAligned(&login);
  w.dockTopLeft(&bar);
  w.dockDetail(&detail, [&inside] { return inside; });
  w.show();
  for (QPoint to : {QPoint(100, 80), QPoint(300, 10)}) {
    inside = !inside;
    w.move(to);
    QApplication::processEvents();
    // Compares the bodies in screen coordinates instead of the outer frames, because a body may
    // sit inset in its window. QRect::right() is the last pixel inside, so right() + 1 is the
    // first one beyond the edge, and subtracting 430 from it makes a body 430 wide end flush.
    const QRect visible = w.body()->geometry().translated(w.pos());
    const QRect detailVisible = detail.body()->geometry().translated(detail.pos());
    EXPECT_EQ(detailVisible.top(), visible.top());
    // "详细信息窗口内置": inside the right edge, else 10 px right of it.
    EXPECT_EQ(detailVisible.left(), inside ? visible.right() + 1 - 430 : visible.right() + 1 + 10);
    EXPECT_EQ(login.body()->geometry().translated(login.pos()).right(), visible.right());
    EXPECT_EQ(login.body()->geometry().translated(login.pos()).top(), visible.top());
    EXPECT_EQ(bar.pos(), visible.topLeft());
  }
}
