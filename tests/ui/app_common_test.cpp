// The shared widgets as the user meets them: placeholders that come and go with focus, the
// busy caption, the toggle and the close button of a borderless window.
#include "ui/common/edit_box.h"
#include "ui/common/flat_button.h"
#include "ui/common/frameless_window.h"
#include "ui/common/toggle_indicator.h"

#include <QApplication>
#include <QFocusEvent>
#include <QTest>
#include <gtest/gtest.h>

using namespace kx::ui;

namespace {
// Exercises the shared widgets one at a time, mostly without showing them. Focus changes are sent
// as synthetic events, so the edit box reacts without an active window. The box keeps its
// placeholder as ordinary text, removes it on focus and puts it back when left empty, which is why
// text() and realText() can differ.
void focus(QWidget* w, bool in) {
  QFocusEvent e(in ? QEvent::FocusIn : QEvent::FocusOut, Qt::MouseFocusReason);
  QApplication::sendEvent(w, &e);
}
}  // namespace

TEST(CommonWidgets, EditBoxPlaceholderFollowsFocus) {
  EditBox box(QStringLiteral("请输入兑换码"));
  box.setMasked(true);
  EXPECT_EQ(box.text(), QStringLiteral("请输入兑换码"));
  EXPECT_TRUE(box.holdsPlaceholder());
  EXPECT_EQ(box.echoMode(), QLineEdit::Normal) << "a placeholder is never masked";
  focus(&box, true);
  EXPECT_EQ(box.text(), QString());
  QTest::keyClicks(&box, QStringLiteral("ab"));
  // Masking was asked for at the start but takes effect only once real text is in the box.
  EXPECT_EQ(box.echoMode(), QLineEdit::Password);
  focus(&box, false);
  EXPECT_EQ(box.realText(), QStringLiteral("ab"));
  focus(&box, true);
  box.clear();
  focus(&box, false);
  EXPECT_TRUE(box.holdsPlaceholder());
  // Callers that need the user's input read realText(), which is empty here while text() gives the
  // placeholder.
  EXPECT_EQ(box.realText(), QString());
  EXPECT_EQ(box.text(), QStringLiteral("请输入兑换码"));
}

TEST(CommonWidgets, BusyCaptionReplacesAndRestoresText) {
  FlatButton b(QStringLiteral("登录"));
  b.setBusyCaption(QStringLiteral("登录中"));
  EXPECT_EQ(b.caption(), QStringLiteral("登录中"));
  // An empty busy caption ends the busy state and brings back the button's own text.
  b.setBusyCaption({});
  EXPECT_EQ(b.caption(), QStringLiteral("登录"));
}

TEST(CommonWidgets, ToggleAndCloseButtonRespondToClicks) {
  ToggleIndicator t(QStringLiteral("开机自启"));
  // Never shown or laid out, so it needs a size before a click at its centre can land properly.
  t.resize(t.sizeHint());
  QTest::mouseClick(&t, Qt::LeftButton);
  EXPECT_TRUE(t.isChecked());

  FramelessWindow w(QSize(300, 200));
  int handled = 0;
  w.setCloseHandler([&] { ++handled; });
  w.show();
  QTest::mouseClick(w.addCloseButton(), Qt::LeftButton);
  EXPECT_EQ(handled, 1);
  EXPECT_TRUE(w.isVisible()) << "a close handler replaces the default close";
  EXPECT_EQ(w.size(), QSize(320, 220)) << "shadow margin on each side";
}
