// The windows of a visit as the user sees them: the join page's mode selector, the room page's
// figures and captions drawn from the join state, and the room-log box of the more-information
// window appending what the log writes.
#include "client/p2p/join_view.h"
#include "client/rooms/process_picker.h"
#include "ui/app/main_window.h"
#include "ui/common/edit_box.h"
#include "ui/common/flat_button.h"
#include "ui/common/toggle_indicator.h"
#include "ui/p2p/join_binding.h"
#include "ui/p2p/join_page.h"
#include "ui/p2p/room_log_box.h"
#include "ui/rooms/more_info_window.h"
#include "ui/rooms/room_widgets.h"

#include <QApplication>
#include <QLabel>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace kx;
using client::JoinView;
using client::RoomLogView;
using ui::JoinPage;

// The bindings bring state changes to the widgets through the event loop, so call this between an
// update and any check of a widget.
void settle() {
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

/// A join page bound to a view whose mode follows the clicks, as the flow's setMode does.
struct BoundPage {
  // Declared before the page so that it outlives the page bound to it.
  client::StateCell<JoinView> view;
  JoinPage page;
  BoundPage() {
    ui::bindJoinPage(page, view);
    // The page only reports the click. This handler writes the mode into the view, and the binding
    // then draws it on the pictures, which closes the same circle the real flow does.
    QObject::connect(&page, &JoinPage::modeClicked, [this](int mode) {
      view.update([mode](JoinView& v) { v.mode = mode; });
    });
    settle();
  }
  // Gives the checked states in mode order, so {true, false} means mode one is chosen.
  std::vector<bool> pictures() const { return {page.modePicture(1)->isChecked(), page.modePicture(2)->isChecked()}; }
};

TEST(JoinPage, OpensOnTheInputPageWithModeOneAndTheIdleCaptions) {
  BoundPage b;
  EXPECT_EQ(b.page.pages()->currentIndex(), 0);
  EXPECT_EQ(b.pictures(), (std::vector<bool>{true, false}));
  EXPECT_EQ(b.page.joinButton()->caption(), QStringLiteral("申请加入房间"));
  // The hint is the real text of the box and not a Qt placeholder, so text() returns it while
  // nothing has been typed.
  EXPECT_EQ(b.page.roomNumberBox()->text(), QStringLiteral("输入对方房间号")) << "placeholder while empty";
  EXPECT_EQ(b.page.modeButton(1)->text(), QStringLiteral("模式一"));
  EXPECT_EQ(b.page.modeButton(2)->text(), QStringLiteral("模式二"));
  EXPECT_EQ(b.page.differenceButton()->text(), QStringLiteral("查看区别"));
  // The tip is looked up by its object name, so renaming the label breaks this check.
  auto* tip = b.page.findChild<QLabel*>(QStringLiteral("joinTip"));
  ASSERT_NE(tip, nullptr);
  EXPECT_EQ(tip->text(), QStringLiteral("温馨提示：P2P 模式，不一定连接成功，失败只能通过访问地址连接"));
}

TEST(JoinPage, ModeButtonsAndPicturesSwitchTheSelectorPictures) {
  BoundPage b;
  struct Click {
    const char* what;
    QAbstractButton* control;
    std::vector<bool> shown;
  } clicks[] = {
      {"button 模式二", b.page.modeButton(2), {false, true}},
      {"picture of 模式二 again: stays chosen", b.page.modePicture(2), {false, true}},
      {"picture of 模式一", b.page.modePicture(1), {true, false}},
      {"button 模式一 again", b.page.modeButton(1), {true, false}},
      {"picture of 模式二", b.page.modePicture(2), {false, true}},
  };
  for (const Click& c : clicks) {
    c.control->click();
    settle();
    EXPECT_EQ(b.pictures(), c.shown) << c.what;
  }
}

TEST(JoinPage, APictureShowsTheFlowsModeNotTheClick) {
  // Nobody answers the click: the pictures keep what the state says.
  client::StateCell<JoinView> view;
  JoinPage page;
  ui::bindJoinPage(page, view);
  QSignalSpy spy(&page, &JoinPage::modeClicked);
  // A checkable button would normally check itself on a click. Here the signal goes out with mode
  // 2, yet the pictures stay on mode one because the view was not changed.
  page.modePicture(2)->click();
  settle();
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(spy.at(0).at(0).toInt(), 2);
  EXPECT_TRUE(page.modePicture(1)->isChecked());
  EXPECT_FALSE(page.modePicture(2)->isChecked());
}

TEST(JoinPage, RoomPageShowsTheFiguresOfTheState) {
  BoundPage b;
  // Every field gets a different text, so a label bound to the wrong member shows up as a
  // mismatch.
  b.view.update([](JoinView& v) {
    v.page = JoinView::Page::Room;
    v.roomNumber = "52013";
    v.hostLocation = "广东省广州市 电信";
    v.edgeLine = "#101，华东-上海 BGP";
    v.signalStatus = "成功";
    v.transferStatus = "连接中，42";
    v.localAddress = "127.0.0.1:31547";
    v.localConnections = "3 个";
    v.onlineTime = "01h 17min";
    v.latency = "18 ms";
    v.upSpeed = "↑ 36 KB/s";
    v.downSpeed = "↓ 2 MB/s";
    v.traffic = "846 MB";
  });
  settle();
  // Stops here if the page did not switch, as the figures mean little on the wrong page.
  ASSERT_EQ(b.page.pages()->currentIndex(), 1) << "a joined room shows the room page";
  const struct {
    QLabel* label;
    const char* text;
  } fields[] = {
      {b.page.roomNumberValue(), "52013"},         {b.page.hostLocationValue(), "广东省广州市 电信"},
      {b.page.edgeValue(), "#101，华东-上海 BGP"}, {b.page.signalValue(), "成功"},
      {b.page.transferValue(), "连接中，42"},      {b.page.localAddressValue(), "127.0.0.1:31547"},
      {b.page.connectionsValue(), "3 个"},         {b.page.onlineTimeValue(), "01h 17min"},
      {b.page.latencyValue(), "18 ms"},            {b.page.upSpeedValue(), "↑ 36 KB/s"},
      {b.page.downSpeedValue(), "↓ 2 MB/s"},       {b.page.trafficValue(), "846 MB"},
  };
  for (const auto& f : fields) EXPECT_EQ(f.label->text(), QString::fromUtf8(f.text));

  // Leaving resets the view: every field reads "-" and the input page returns.
  b.view.update([](JoinView& v) { v = JoinView{}; });
  settle();
  EXPECT_EQ(b.page.pages()->currentIndex(), 0);
  // The table is used a second time for its labels only. They are the same widgets as before, so
  // old text left in any of them is caught.
  for (const auto& f : fields) EXPECT_EQ(f.label->text(), QStringLiteral("-"));
}

TEST(JoinPage, TheAddressCaptionSaysWhenTheLanSharesIt) {
  BoundPage b;
  // Shared comes first and unshared second, so the caption must also be able to change back.
  for (const bool shared : {true, false}) {
    b.view.update([&](JoinView& v) {
      v.page = JoinView::Page::Room;
      v.localAddress = shared ? "192.168.1.20:31547" : "127.0.0.1:31547";
      v.localShared = shared;
    });
    settle();
    EXPECT_EQ(b.page.localAddressCaption()->text(),
              shared ? QStringLiteral("本地访问地址（局域网共享）") : QStringLiteral("本地访问地址"));
  }
}

TEST(JoinPage, ButtonCaptionsFollowTheState) {
  BoundPage b;
  const struct {
    const char* join;
    // The first row has the join button busy, the second the leave button, and the third returns
    // both to their idle captions.
    const char* leave;
  } states[] = {{"正在搜索房间中", "退出房间"}, {"申请加入房间", "退出房间中"}, {"申请加入房间", "退出房间"}};
  for (const auto& s : states) {
    b.view.update([&](JoinView& v) {
      v.joinCaption = s.join;
      v.leaveCaption = s.leave;
    });
    settle();
    EXPECT_EQ(b.page.joinButton()->caption(), QString::fromUtf8(s.join));
    EXPECT_EQ(b.page.leaveButton()->caption(), QString::fromUtf8(s.leave));
  }
}

TEST(JoinPage, ClicksCarryWhatTheUserTypedAndChose) {
  JoinPage page;
  QSignalSpy join(&page, &JoinPage::joinClicked);
  // setRealText marks the number as typed input, as opposed to the hint the box shows when empty.
  page.roomNumberBox()->setRealText(QStringLiteral("52013"));
  page.joinButton()->click();
  QTest::keyClick(page.roomNumberBox(), Qt::Key_Return);
  ASSERT_EQ(join.count(), 2) << "the button and the Enter key both join";
  EXPECT_EQ(join.at(0).at(0).toString(), QStringLiteral("52013"));

  // Pairs each button with the argument-free signal it must raise, using member pointers so that
  // one loop covers them all.
  const struct {
    QAbstractButton* button;
    void (JoinPage::*signal)();
  } forwards[] = {
      {page.differenceButton(), &JoinPage::differenceClicked},
      {page.leaveButton(), &JoinPage::leaveClicked},
      {page.copyRoomNumberButton(), &JoinPage::copyRoomNumberClicked},
      {page.copyLocalAddressButton(), &JoinPage::copyLocalAddressClicked},
      {page.roomLogButton(), &JoinPage::roomLogClicked},
  };
  for (const auto& f : forwards) {
    // A fresh spy for each row keeps the count at one per button.
    QSignalSpy spy(&page, f.signal);
    f.button->click();
    EXPECT_EQ(spy.count(), 1) << f.button->text().toStdString();
  }
}

TEST(MainWindowJoin, TheJoinPageIsTheSecondPage) {
  ui::MainWindow w;
  w.switchPage(ui::MainWindow::JoinRoom);
  EXPECT_EQ(w.pages()->currentWidget(), w.joinPage());
  // The window hands out the join page's own button, so a busy caption set through either accessor
  // shows on the same widget.
  EXPECT_EQ(w.joinButton(), w.joinPage()->joinButton());
}

/// Adds lines the way the log writer does: append, count, keep the last kMaxLines.
void addLines(client::StateCell<RoomLogView>& log, std::initializer_list<const char*> lines) {
  // All the lines go in within one update, so the box can receive several new lines in a single
  // step.
  log.update([&](RoomLogView& v) {
    for (const char* l : lines) {
      v.lines.emplace_back(l);
      // The counter goes on rising when old lines are dropped at the bound, which lets the box
      // tell new lines from old even though the size no longer changes.
      ++v.appended;
      if (v.lines.size() > RoomLogView::kMaxLines) v.lines.pop_front();
    }
  });
}

class NoPlatform : public platform::Platform {
public:
  std::vector<int> stopTunnelProgram(const std::filesystem::path&) override { return {}; }
  std::string osName() override { return "test"; }
  long processId() override { return 1; }
};

TEST(RoomLogPage, TheBoxAppendsLinesAndANewVisitEmptiesIt) {
  NoPlatform platform;
  client::ProcessPicker picker(platform);
  ui::MoreInfoWindow w(picker);
  client::StateCell<RoomLogView> log;
  w.bindRoomLog(log);
  ui::RoomLogBox* box = w.roomLogBox();
  EXPECT_TRUE(box->isReadOnly());
  EXPECT_DOUBLE_EQ(box->font().pointSizeF(), 9);

  addLines(log, {"[ 2026-12-13 22:30:01 ] [ P2P ] [ 连接ID：0 ] TCP：信号通道连接成功"});
  settle();
  addLines(log, {"[ 2026-12-13 22:30:01 ] [ P2P ] [ 连接ID：0 ] TCP：传输通道连接成功",
                 "[ 2026-12-13 22:30:05 ] [ P2P ] [ 连接ID：7 ] TCP：内网服务器连接成功"});
  settle();
  // Splitting the text gives one entry per line, so a blank or doubled line in the box would fail
  // the comparison.
  EXPECT_EQ(box->toPlainText().split(QLatin1Char('\n')),
            (QStringList{QStringLiteral("[ 2026-12-13 22:30:01 ] [ P2P ] [ 连接ID：0 ] TCP：信号通道连接成功"),
                         QStringLiteral("[ 2026-12-13 22:30:01 ] [ P2P ] [ 连接ID：0 ] TCP：传输通道连接成功"),
                         QStringLiteral("[ 2026-12-13 22:30:05 ] [ P2P ] [ 连接ID：7 ] TCP：内网服务器连接成功")}));

  // A new join empties the box; lines of the new visit may arrive before the box redraws.
  log.update([](RoomLogView& v) { v.lines.clear(); });
  // The clearing leaves the counter alone, so the view now holds one line with four appended in
  // all, while the box still shows three. There is no settle in between, so the box has to work
  // out from those numbers that it must start over.
  addLines(log, {"[ 2026-12-13 23:00:00 ] [ P2P ] [ 连接ID：0 ] UDP：信号通道连接成功"});
  settle();
  EXPECT_EQ(box->toPlainText(), QStringLiteral("[ 2026-12-13 23:00:00 ] [ P2P ] [ 连接ID：0 ] UDP：信号通道连接成功"));
}

TEST(RoomLogPage, RoomLogButtonOpensThePageAndTheCloseButtonOnlyHides) {
  NoPlatform platform;
  client::ProcessPicker picker(platform);
  ui::MoreInfoWindow w(picker);
  JoinPage page;
  // The test makes this connection itself, since no main window is there to join the two.
  QObject::connect(&page, &JoinPage::roomLogClicked, &w, &ui::MoreInfoWindow::openRoomLog);
  page.roomLogButton()->click();
  settle();
  EXPECT_TRUE(w.isVisible());
  EXPECT_EQ(w.currentPage(), ui::MoreInfoWindow::RoomLogPage);
  w.closeButton()->click();
  settle();
  // The window is a local object and still answers after the close click, so closing may hide it
  // but must not delete it.
  EXPECT_FALSE(w.isVisible());
}

TEST(RoomLogPage, PlanAppendsOnlyNewLinesAndRebuildsAfterAnEmptying) {
  // Sets the line count and the counter independently, so states can be built directly that would
  // otherwise take many appends.
  auto view = [](std::size_t lines, std::size_t appended) {
    RoomLogView v;
    for (std::size_t i = 0; i < lines; ++i) v.lines.push_back("l" + std::to_string(i));
    v.appended = appended;
    return v;
  };
  constexpr std::size_t kMax = RoomLogView::kMaxLines;
  const struct {
    const char* what;
    std::size_t shownAppended, shownLines;
    RoomLogView v;
    bool rebuild;
    std::size_t from;
  } cases[] = {
      {"nothing new", 5, 5, view(5, 5), false, 5},
      {"two new lines", 5, 5, view(7, 7), false, 5},
      {"emptied, nothing new", 5, 5, view(0, 5), true, 0},
      {"emptied, then one line", 5, 5, view(1, 6), true, 0},
      {"emptied, then more lines than before", 2, 2, view(3, 5), true, 0},
      {"at the bound, one more", kMax, kMax, view(kMax, kMax + 1), false, kMax - 1},
      {"more new lines than the view keeps", 10, 10, view(kMax, kMax + 50), true, 0},
      {"counter started again", 9, 9, view(2, 2), true, 0},
  };
  for (const auto& c : cases) {
    const ui::RoomLogStep step = ui::planRoomLog(c.shownAppended, c.shownLines, c.v);
    EXPECT_EQ(step.rebuild, c.rebuild) << c.what;
    // The start index matters only when appending; the zeros in the rebuild rows are not checked.
    if (!c.rebuild) EXPECT_EQ(step.from, c.from) << c.what;
  }
}

}  // namespace
