// Notices and message boxes with a hand-driven clock: what the user reads while they count down.
#include "ui/app/message_box.h"
#include "ui/app/notification_bar.h"
#include "ui/app/qt_ui_port.h"
#include "ui/common/flat_button.h"

#include <QApplication>
#include <QTest>
#include <gtest/gtest.h>

using namespace kx::ui;

namespace {
/// Ticks until the bar hides; returns how many 10 ms ticks it ran.
int runOut(NotificationBar& bar, ManualTickSource& clock) {
  // Adds up what advance() reports for each 10 ms step. The limit ends the loop if the bar never
  // hides, so a broken countdown fails the comparison and does not hang the run.
  int ticks = 0;
  while (bar.isVisible() && ticks < 100000) ticks += clock.advance(10);
  return ticks;
}
}  // namespace

TEST(NotificationBar, ZeroSecondsRunsThreeAndASecondNoticeRestartsTheStrip) {
  auto owned = std::make_unique<ManualTickSource>();
  // The bar takes ownership of the clock in the next line; this reference stays usable only as
  // long as the bar lives.
  ManualTickSource& clock = *owned;
  NotificationBar bar(std::move(owned));
  // The duration of 0 falls back to three seconds, shown by a full strip of 300 pixels.
  bar.showNotice(QStringLiteral("登录成功"), 0, 0, {});
  EXPECT_TRUE(bar.isVisible());
  EXPECT_EQ(bar.stripWidth(), 300);
  EXPECT_EQ(bar.countdownText(), QStringLiteral("3.0"));

  clock.advance(500);  // 50 px at 1 px a tick
  // 500 ms are 50 ticks, which leaves 250 pixels; at 10 ms a pixel that is 2.5 seconds.
  EXPECT_EQ(bar.countdownText(), QStringLiteral("2.5"));
  // Replaces text and colour and refills the strip while the first countdown is still running.
  bar.showNotice(QStringLiteral("服务器异常"), 1, 0, {});
  EXPECT_EQ(bar.text(), QStringLiteral("服务器异常"));
  EXPECT_EQ(bar.colour(), QColor(196, 66, 52));
  EXPECT_EQ(bar.stripWidth(), 300);
  EXPECT_EQ(clock.starts(), 1) << "the running countdown continues, no second one";

  // 120 ticks of 1 px down to 180, then 60 ticks of 3 px while it fades.
  EXPECT_EQ(runOut(bar, clock), 180);
  EXPECT_FALSE(bar.isVisible());
  bar.showNotice(QStringLiteral("again"), 7, 2, {});
  EXPECT_EQ(bar.colour(), QColor(250, 167, 85)) << "any other code is orange";
  EXPECT_EQ(clock.starts(), 2) << "a hidden bar starts a new countdown";
}

// One way of leaving the box and the answer it must give. A box nobody touches counts as agreed,
// so only 取消 yields false.
struct BoxCase {
  const char* name;
  int clicks;  ///< 0 left alone, 1 "确认", 2 "取消"
  bool expectOk;
};

TEST(MessageBox, AnswersByButtonOrOkAfterItsCountdown) {
  const BoxCase cases[] = {{"left alone", 0, true}, {"确认", 1, true}, {"取消", 2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled by the factory below when the port builds its box. The box owns the clock, and the
    // test keeps this plain pointer to move time by hand.
    ManualTickSource* clock = nullptr;
    NotificationBar bar;
    QtUiPort port(bar, [&clock] {
      auto t = std::make_unique<ManualTickSource>();
      clock = t.get();
      return t;
    });
    int answers = 0;
    bool ok = false;
    // The callback counts its calls as well as keeping the answer, so a second call shows even if
    // it repeats the same value.
    auto* box = qobject_cast<MessageBoxWindow*>(port.ask(QStringLiteral("确认要更新软件吗？"), QStringLiteral("提示"),
                                                         [&](bool r) { ++answers, ok = r; }));
    ASSERT_NE(box, nullptr);
    ASSERT_NE(clock, nullptr);
    EXPECT_EQ(box->titleText(), QStringLiteral("提示"));
    // One second of ten is used up here, so the title says 9 and a further 9000 ms run the box
    // out.
    clock->advance(1000);
    EXPECT_EQ(box->titleText(), QStringLiteral("提示，9 秒后自动关闭"));
    if (c.clicks == 1) QTest::mouseClick(box->okButton(), Qt::LeftButton);
    if (c.clicks == 2) QTest::mouseClick(box->cancelButton(), Qt::LeftButton);
    if (c.clicks == 0) clock->advance(9000);
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(ok, c.expectOk);
    // Moves time far past the end, where a countdown still alive after a click would answer again.
    clock->advance(20000);
    EXPECT_EQ(answers, 1) << "answered once";
  }
}

TEST(MessageBox, GrowsWithItsLinesAndKillClosesAfterDismissal) {
  const QString fiveLines = QStringLiteral("a\r\nb\r\nc\r\nd\r\ne");
  MessageBoxWindow tall(QStringLiteral("提示"), fiveLines);
  // The height grows by 32 for each line on top of 120, so five lines give 280.
  EXPECT_EQ(tall.bodySize(), QSize(550, 32 * 5 + 120));
  // Line ends are brought down to a plain \n, and the line count must not double because of the
  // \r.
  EXPECT_EQ(tall.contentText(), QStringLiteral("a\nb\nc\nd\ne"));
  // By the same sum 5000 lines would need more than 160000 pixels, so the height has to be capped.
  MessageBoxWindow huge(QStringLiteral("提示"), QStringLiteral("x\n").repeated(5000));
  EXPECT_LT(huge.bodySize().height(), 1000) << "a long text scrolls instead of leaving the screen";

  NotificationBar bar;
  QtUiPort port(bar);
  int kills = 0;
  port.setKillHandler([&] { ++kills; });
  // The last argument marks a box that ends the program. The handler must wait for the user to
  // dismiss it: kills is still 0 while the box is open and becomes 1 after the click.
  port.messageBox("账号在别处登录", "", true);
  QApplication::processEvents();
  auto* box = qobject_cast<MessageBoxWindow*>(port.currentBox());
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->contentText(), QStringLiteral("账号在别处登录"));
  EXPECT_EQ(box->windowTitle(), QStringLiteral("提示")) << "an empty title becomes 提示";
  EXPECT_EQ(kills, 0);
  QTest::mouseClick(box->okButton(), Qt::LeftButton);
  EXPECT_EQ(kills, 1);
}

TEST(MessageBox, StandardBoxWhenTheSettingIsOff) {
  NotificationBar bar;
  QtUiPort port(bar);
  port.setStyledBoxes(false);
  // No callback is given, so closing this box has nobody to tell.
  QWidget* box = port.ask(QStringLiteral("内容"), QStringLiteral("标题"), {});
  // The cast fails for any other class, which shows that the port did not build its own styled
  // window.
  EXPECT_EQ(qobject_cast<MessageBoxWindow*>(box), nullptr);
  EXPECT_EQ(box->windowTitle(), QStringLiteral("标题"));
  box->close();
}
